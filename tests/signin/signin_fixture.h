#pragma once
// The common fixture of the sign-in tests: a sign-in folder of its own
// (TOVRA_SIGNIN_DIR), the loopback stand-in server, an in-memory vault, a
// settable clock, a short lock wait and the log lines collected.

#include <gtest/gtest.h>

#include <mutex>

#include "signin/signin.h"
#include "standin.h"

namespace tovra::signin::testing {

using namespace std::chrono_literals;

inline const std::string START = "https://panel.tovra.example/app/vantu?standalone=1&sv=1.1.0.18";
inline const std::string OLD_TOKEN = "old-refresh-token-0123";
inline const std::string NEW_TOKEN = "new-refresh-token-4567";

class SigninFixture : public ::testing::Test {
 public:
  // env_ is the first member, so it saves both variables before the body changes them and restores
  // them after the other members are destroyed.
  SigninFixture() : env_({"TOVRA_SIGNIN_DIR", "TOVRA_SHARED_SIGNIN"}) {
    ::setenv("TOVRA_SIGNIN_DIR", (folder_tmp_ / "signin").c_str(), 1);
    ::unsetenv("TOVRA_SHARED_SIGNIN");
    deps_.vault = &vault_;
    deps_.panel_origin = server_.origin();
    deps_.panel_url = START;
    deps_.http = signin_http_options();
    deps_.http.ca_file = server_.ca_file();
    deps_.clock = [this] { return clock_; };
    deps_.lock_wait = 300ms;
    deps_.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    // The last seen stamp outlives a single test; without this reset, a high value left by one
    // test would make a later stamp such as 5 look old.
    last_signed_out_at().store(0);
  }

  std::filesystem::path dir() const { return folder_tmp_ / "signin"; }
  SigninFolder folder() const { return {dir(), false}; }
  void store_record(const std::string& user, const std::string& token, std::int64_t at = 5) {
    vault_.put(vault_ids(), SharedRecord{1, user, token, at}.to_json());
  }
  std::optional<SharedRecord> stored() const {
    auto text = vault_.peek(vault_ids());
    if (!text) return std::nullopt;
    return parse_record(*text);
  }
  void refresh_ok(const std::string& access = "fresh-access", const std::string& token = NEW_TOKEN) {
    server_.reply("/api/auth/refresh", 200, {{"token", access}, {"refreshToken", token}});
  }
  void ticket_ok(const std::string& ticket = "TICKET-0123456789+/") {
    server_.reply("/api/sso/ticket", 200, {{"ticket", ticket}});
  }

  EnvGuard env_;
  TempDir folder_tmp_;
  StandIn server_;
  platform::MemoryVault vault_;
  SigninDeps deps_;
  std::int64_t clock_ = 1'700'000'000'000;
  // Copies under the mutex, since a watcher thread may be appending.
  std::vector<std::string> log() const {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  mutable std::mutex log_mu_;
  std::vector<std::string> log_;
};

}  // namespace tovra::signin::testing
