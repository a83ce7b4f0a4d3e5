#pragma once
// The settings of sign-in work, the outcome words, sign-out and the start-up
// hand-off.
//
// Dependencies go through SigninDeps so that tests pass a fake vault, a
// local server with its own CA, another clock or a shorter lock wait;
// production_deps() gives the real ones.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/http.h"
#include "platform/vault.h"
#include "signin/folder.h"
#include "signin/record.h"
#include "signin/server.h"

namespace tovra::signin {

// The outcome words of sign-in work.
enum class SigninFailure {
  Busy,
  Refused,
  Unavailable,
  BadReply,
  NoVault,
  BadToken,
  BadTicket,
  NoRecord,  // start-up hand-off only
  Offline,   // start-up hand-off only
};
std::string_view failure_word(SigninFailure failure);
// The word a command gives for a failed server call.
SigninFailure command_failure(NetErr e);

inline constexpr std::string_view LOG_PREFIX = "[tovra-signin] ";

struct SigninDeps {
  platform::Vault* vault = nullptr;  // null: the Secret Service
  std::string panel_origin;          // the server's origin
  std::string panel_url;             // where forget_here sends its window
  platform::HttpOptions http;
  std::function<std::int64_t()> clock;  // null: now_ms
  std::chrono::nanoseconds lock_wait = LOCK_WAIT;
  std::chrono::milliseconds watch_interval{1500};
  // One call per log line, without the prefix; null: standard error.
  std::function<void(std::string_view)> log;

  platform::Vault& vault_ref() const;
  std::int64_t now() const;
  void write_log(std::string_view message) const;
};

// The build's settings: Secret Service, PANEL_ORIGIN, PANEL_URL, the sign-in
// client's options, the system clock, 3 s lock wait, 1.5 s watch interval.
SigninDeps production_deps();

// The settings of one piece of sign-in work; each user builds its own.
struct SigninContext {
  VaultIds vault;
  SigninFolder dir;
  std::chrono::nanoseconds lock_wait;
  SigninClient client;
};
// vault_ids(), signin_dir() (worked out now), the deps' lock wait and a new
// client.
SigninContext make_context(const SigninDeps& deps);

// Signs the shared record out everywhere: under the device lock, tells the
// server (best effort), deletes the vault entry and writes a new, larger
// sign-out stamp. True when a record existed, false when there was none;
// fails only with Busy or NoVault, leaving entry and stamp as they were.
std::variant<bool, SigninFailure> sign_out(const SigninContext& context, const SigninDeps& deps);

// Set-up's hand-off: with a valid shared record that the server refreshes,
// stores the new refresh token, mints a one-time ticket and gives the server's
// hand-off address (next page: the start address's path, query and
// fragment). In every other case gives `start`. Logs one line either way and
// stores the current sign-out stamp as the last one seen (when on).
std::string startup_signin_handoff(const std::string& start, const SigninDeps& deps);
std::string startup_signin_handoff(const std::string& start);

}  // namespace tovra::signin
