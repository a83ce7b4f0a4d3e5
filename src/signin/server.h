#pragma once
// The panel server's sign-in endpoints over HTTPS, and the address of its
// hand-off page. Every call blocks; no call retries; no token or ticket ever
// reaches a log line.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/json.h"
#include "platform/http.h"

namespace tovra::signin {

// The failure of one server call.
enum class NetErr : std::uint8_t {
  Unauthorized = 0,  // the server answered 401 or 403
  Unavailable = 1,   // not built or sent, no answer in time, or another status
  BadReply = 2,      // a 2xx whose body cannot be read or lacks a required field
};

template <class T>
class NetResult {
 public:
  NetResult(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  NetResult(NetErr e) : v_(e) {}                // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  NetErr error() const { return std::get<1>(v_); }

 private:
  std::variant<T, NetErr> v_;
};

inline constexpr std::string_view USER_AGENT = "TovraDesktop-Signin/0.1.0";

// The settings of the sign-in client: 4 s to connect, 8 s per request.
platform::HttpOptions signin_http_options();
// When the client above cannot be built: 30 s per request, no connect
// time-out and no User-Agent of its own (still https only, verified, no
// redirects).
platform::HttpOptions fallback_http_options();

// The HTTP client of the sign-in calls plus the server's origin (no path, no
// trailing slash).
struct SigninClient {
  platform::HttpClient http;
  std::string origin;
};

// Builds the client from `options`, falling back to fallback_http_options()
// (keeping the CA override); ends the process when neither can be built.
SigninClient make_signin_client(std::string origin, const platform::HttpOptions& options);

// 401/403 -> Unauthorized (body not read); 2xx -> the body as any JSON value
// (unreadable or not JSON -> BadReply); anything else -> Unavailable.
NetResult<Json> read_json_reply(const platform::HttpReply& reply);

struct SessionTokens {
  std::string user_id;
  std::string token;
  std::string refresh_token;
};
struct RefreshedTokens {
  std::string token;
  std::string refresh_token;
};

// POST /api/sso/ticket with "Authorization: Bearer <access>"; the reply's
// "ticket" must be a string of at least 16 bytes. An access token that cannot
// be a header value fails unsent (Unavailable).
NetResult<std::string> mint_ticket(const SigninClient& client, const std::string& access);
// POST /api/sso/client-session {"ticket"}; needs "user"."id" (non-empty),
// "token" and "refreshToken" strings.
NetResult<SessionTokens> client_session(const SigninClient& client, const std::string& ticket);
// POST /api/auth/refresh {"refreshToken"}; needs "token" and "refreshToken".
NetResult<RefreshedTokens> refresh_session(const SigninClient& client, const std::string& refresh_token);
// POST /api/auth/logout {"everywhere": true, "refreshToken"}; best effort:
// nothing is read or reported.
void logout_everywhere(const SigninClient& client, const std::string& refresh_token);

// Keeps ASCII letters, digits and - . _ ~; every other byte becomes %XX
// (upper-case hex).
std::string percent_encode_component(std::string_view text);
// <origin>/api/sso/session?ticket=<encoded ticket>&next=<encoded next>
std::string session_url(std::string_view origin, std::string_view ticket, std::string_view next);
// Reduces any address to a path on the panel's own origin that starts with
// exactly one '/'.
std::string sanitize_next(std::string_view text);

}  // namespace tovra::signin
