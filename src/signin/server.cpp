/*
 * Wraps the panel server's sign-in calls and builds the address of its hand-off page. Each call
 * posts JSON through post_json; all but the logout then pass the reply through read_json_reply,
 * which sorts the status and parses the body, and pick out the required strings with string_field.
 * Failures travel up unchanged as NetErr, so a caller can tell a refusal from an outage. The calls
 * share only the SigninClient passed in and keep nothing between them.
 */
#include "signin/server.h"

#include <cstdio>
#include <cstdlib>

#include "common/text.h"

namespace tovra::signin {
namespace {

constexpr std::string_view JSON_CONTENT_TYPE = "application/json";

// Sends one POST with a JSON body; every failure to get a status is
// Unavailable.
NetResult<platform::HttpReply> post_json(const SigninClient& client, std::string_view path,
                                         const Json& body,
                                         std::vector<platform::HttpHeader> headers = {}) {
  platform::HttpRequest request;
  request.url = client.origin + std::string(path);
  request.headers = std::move(headers);
  request.headers.push_back({"Content-Type", std::string(JSON_CONTENT_TYPE), false});
  request.body = dump(body);
  auto reply = client.http.post(request);
  // Only a transport failure ends here; a reply with status 500 is still returned, and
  // read_json_reply judges it.
  if (!reply.ok()) return NetErr::Unavailable;
  return std::move(reply).value();
}

// The result points into j and is valid only while j lives, so callers copy the string before
// their parsed body goes out of scope. Null covers a non-object, an absent key and a value of
// another type.
const Json* string_field(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  return &*it;
}

}  // namespace

platform::HttpOptions signin_http_options() {
  platform::HttpOptions o;
  o.connect_timeout = std::chrono::seconds(4);
  o.total_timeout = std::chrono::seconds(8);
  o.user_agent = std::string(USER_AGENT);
  return o;
}

platform::HttpOptions fallback_http_options() {
  platform::HttpOptions o;
  o.connect_timeout.reset();
  o.total_timeout = std::chrono::seconds(30);
  o.user_agent.clear();
  return o;
}

SigninClient make_signin_client(std::string origin, const platform::HttpOptions& options) {
  auto http = platform::HttpClient::create(options);
  if (!http.ok()) {
    auto fallback = fallback_http_options();
    // The fallback starts from its own settings, so the caller's CA file and body limit have to be
    // carried over by hand; time-outs and User-Agent are deliberately not.
    fallback.ca_file = options.ca_file;
    fallback.max_body = options.max_body;
    http = platform::HttpClient::create(fallback);
  }
  // This tests the second attempt when the first one failed, because http was reassigned above.
  if (!http.ok()) {
    std::fprintf(stderr, "the sign-in HTTPS client cannot be built: %s\n", http.error().c_str());
    std::abort();
  }
  return SigninClient{std::move(http).value(), std::move(origin)};
}

NetResult<Json> read_json_reply(const platform::HttpReply& reply) {
  // The status is judged before the body, so a 401 with a cut-off or non-JSON body still counts as
  // Unauthorized rather than BadReply.
  if (reply.status == 401 || reply.status == 403) return NetErr::Unauthorized;
  if (reply.status < 200 || reply.status > 299) return NetErr::Unavailable;
  if (!reply.body_complete) return NetErr::BadReply;
  Json j = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return NetErr::BadReply;
  return j;
}

NetResult<std::string> mint_ticket(const SigninClient& client, const std::string& access) {
  // A token that cannot be a header value (a line break, any control
  // character) makes the request unbuildable; it is never sent.
  const std::string value = "Bearer " + access;
  if (!platform::header_value_ok(value)) return NetErr::Unavailable;
  auto reply = post_json(client, "/api/sso/ticket", Json{{"panel", "pexa-desktop"}},
                         {{"Authorization", value, true}});
  if (!reply.ok()) return reply.error();
  auto body = read_json_reply(reply.value());
  if (!body.ok()) return body.error();
  const Json* ticket = string_field(body.value(), "ticket");
  // The null test must come first, as the size is read through the pointer. The size counts bytes:
  // 15 is a BadReply, 16 passes.
  if (ticket == nullptr || ticket->get_ref<const std::string&>().size() < 16) return NetErr::BadReply;
  return ticket->get<std::string>();
}

NetResult<SessionTokens> client_session(const SigninClient& client, const std::string& ticket) {
  auto reply = post_json(client, "/api/sso/client-session", Json{{"ticket", ticket}});
  if (!reply.ok()) return reply.error();
  auto body = read_json_reply(reply.value());
  if (!body.ok()) return body.error();
  const Json& j = body.value();
  // find needs an object here, and the body may be any JSON value, such as an array or a number.
  if (!j.is_object()) return NetErr::BadReply;
  auto user = j.find("user");
  if (user == j.end() || !user->is_object()) return NetErr::BadReply;
  const Json* id = string_field(*user, "id");
  if (id == nullptr || id->get_ref<const std::string&>().empty()) return NetErr::BadReply;
  const Json* token = string_field(j, "token");
  const Json* refresh = string_field(j, "refreshToken");
  // Unlike the user id, these two strings may be empty; only their presence and type are tested.
  if (token == nullptr || refresh == nullptr) return NetErr::BadReply;
  return SessionTokens{id->get<std::string>(), token->get<std::string>(), refresh->get<std::string>()};
}

NetResult<RefreshedTokens> refresh_session(const SigninClient& client,
                                           const std::string& refresh_token) {
  auto reply = post_json(client, "/api/auth/refresh", Json{{"refreshToken", refresh_token}});
  if (!reply.ok()) return reply.error();
  auto body = read_json_reply(reply.value());
  if (!body.ok()) return body.error();
  const Json* token = string_field(body.value(), "token");
  const Json* refresh = string_field(body.value(), "refreshToken");
  // Length and alphabet of the new refresh token are not tested here. handoff_locked does that
  // through SharedRecord::create before it stores the token.
  if (token == nullptr || refresh == nullptr) return NetErr::BadReply;
  return RefreshedTokens{token->get<std::string>(), refresh->get<std::string>()};
}

void logout_everywhere(const SigninClient& client, const std::string& refresh_token) {
  (void)post_json(client, "/api/auth/logout",
                  Json{{"everywhere", true}, {"refreshToken", refresh_token}});
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII text as well. "a
  // b/é" becomes "a%20b%2F%C3%A9", one escape for each UTF-8 byte.
  for (unsigned char c : text) {
    const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::string session_url(std::string_view origin, std::string_view ticket, std::string_view next) {
  std::string url(origin);
  url += "/api/sso/session?ticket=";
  url += percent_encode_component(ticket);
  url += "&next=";
  // Encoding keeps a '&' or '#' inside next from ending the parameter early: "/a?b=1&c" is sent as
  // "%2Fa%3Fb%3D1%26c".
  url += percent_encode_component(next);
  return url;
}

std::string sanitize_next(std::string_view raw) {
  std::string_view s = text::trim(raw);
  if (auto scheme_end = s.find("://"); scheme_end != std::string_view::npos) {
    s.remove_prefix(scheme_end + 3);
  }
  const auto start = s.find_first_of("/?#");
  if (start == std::string_view::npos) return "/";
  std::string out(s.substr(start));
  // A query or fragment directly after the host gets a root path: "host?x=1" becomes "/?x=1".
  if (out.front() != '/') out.insert(out.begin(), '/');
  // Leading slashes shrink to one, because an address that starts with "//" names a host, not a
  // path. The size test stops the scan before the last character, so "///" leaves "/".
  std::size_t slashes = 0;
  while (out.size() - slashes >= 2 && out[slashes] == '/' && out[slashes + 1] == '/') ++slashes;
  out.erase(0, slashes);
  if (out.empty()) out = "/";
  return out;
}

}  // namespace tovra::signin
