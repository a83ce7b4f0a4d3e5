// The HTTPS client against a loopback TLS stand-in with its own CA.

#include <gtest/gtest.h>

#include "platform/http.h"
#include "standin.h"

namespace tovra::platform {
namespace {

using namespace std::chrono_literals;
using signin::testing::StandIn;

HttpOptions trusting(const StandIn& server) {
  HttpOptions o;
  o.connect_timeout = 4s;
  o.total_timeout = 8s;
  o.user_agent = "TestAgent/1";
  o.ca_file = server.ca_file();
  return o;
}

// Throws instead of using ASSERT, which needs a function returning void; gtest reports the
// exception as a failure of the running test.
HttpClient client(HttpOptions o) {
  auto c = HttpClient::create(std::move(o));
  if (!c.ok()) throw std::runtime_error(c.error());
  return std::move(c).value();
}

TEST(HttpClient, PostsBodyAndHeadersOverVerifiedTls) {
  StandIn server;
  server.reply_text("/echo", 200, "hello");
  auto reply = client(trusting(server)).post(
      {server.origin() + "/echo", {{"Content-Type", "application/json"}, {"X-Token", "abc", true}},
       R"({"a":1})"});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
  EXPECT_TRUE(reply->body_complete);
  auto seen = server.requests_to("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["body"], R"({"a":1})");
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "TestAgent/1");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen[0]["headers"]["x-token"], "abc");
  // With an Expect header a client may hold the body back until the server sends an interim reply,
  // which would delay each post.
  EXPECT_FALSE(seen[0]["headers"].contains("expect"));
}

TEST(HttpClient, WithoutAUserAgentNoneIsSent) {
  StandIn server;
  server.reply_text("/p", 200, "");
  auto o = trusting(server);
  o.user_agent.clear();
  ASSERT_TRUE(client(o).post({server.origin() + "/p", {}, ""}).ok());
  EXPECT_FALSE(server.requests_to("/p").at(0)["headers"].contains("user-agent"));
}

// A line break in a value would end its header and start another one: "Bearer a\r\nX-Evil: 1"
// would arrive as two headers. Such requests must be refused before sending, not cleaned up and
// sent.
TEST(HttpClient, RefusesWhatItMustNotSend) {
  StandIn server;
  server.reply_text("/p", 200, "x");
  const auto c = client(trusting(server));
  struct Case {
    std::string what;
    HttpRequest request;
  } cases[] = {
      {"plain http", {"http://127.0.0.1:1/p", {}, ""}},
      {"line break in a value", {server.origin() + "/p", {{"Authorization", "Bearer a\r\nX-Evil: 1", true}}, ""}},
      {"line feed in a value", {server.origin() + "/p", {{"Authorization", "Bearer a\nb", true}}, ""}},
      {"tab in a value", {server.origin() + "/p", {{"X", "a\tb"}}, ""}},
      {"bad header name", {server.origin() + "/p", {{"X Y", "1"}}, ""}},
  };
  for (const auto& c2 : cases) {
    auto r = c.post(c2.request);
    ASSERT_FALSE(r.ok()) << c2.what;
    // An error text may end up in a log or a message, so it must not carry the credential that the
    // refused header held.
    EXPECT_EQ(r.error().find("Bearer"), std::string::npos) << "the value is never quoted";
  }
  EXPECT_TRUE(server.requests().empty()) << "nothing reached the server";
}

TEST(HttpClient, AnUntrustedCertificateFails) {
  StandIn server;
  server.reply_text("/p", 200, "x");
  auto o = trusting(server);
  o.ca_file.clear();  // the system's trust store does not know the test CA
  EXPECT_FALSE(client(o).post({server.origin() + "/p", {}, ""}).ok());
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RedirectsAreNotFollowed) {
  StandIn server;
  // The target route exists, so a client that followed the redirect would leave a request there.
  // The 302 itself counts as a successful exchange, and the caller judges the status.
  server.route("/from", Json{{"status", 302}, {"body", ""}, {"headers", {{"Location", server.origin() + "/to"}}}});
  server.reply_text("/to", 200, "x");
  auto r = client(trusting(server)).post({server.origin() + "/from", {}, ""});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  EXPECT_TRUE(server.requests_to("/to").empty());
}

TEST(HttpClient, BodiesAreBoundedAndOnlyReadFor2xx) {
  StandIn server;
  server.reply_text("/big", 200, std::string(5000, 'b'));
  server.reply_text("/err", 500, "details");
  auto o = trusting(server);
  // The 5000-byte body passes this bound of 4096. The reply stays ok with its status, and only
  // body_complete tells that the body was cut.
  o.max_body = 4096;
  const auto c = client(o);
  auto big = c.post({server.origin() + "/big", {}, ""});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->status, 200);
  EXPECT_FALSE(big->body_complete);
  auto e = c.post({server.origin() + "/err", {}, ""});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->status, 500);
  // The server did send "details", but the body of a reply outside 2xx is left empty.
  EXPECT_TRUE(e->body.empty());
}

TEST(HttpClient, TimeOutsEndSilentServersAndStalledBodies) {
  StandIn server;
  server.route("/silent", Json{{"action", "silence"}});
  server.route("/stall", Json{{"status", 200}, {"body", "{\"a\":"}, {"action", "stall-body"}});
  auto o = trusting(server);
  // Lowered from 8 seconds, since both requests below run until this limit. Without a status the
  // result is an error; once the status has arrived the reply is ok and body_complete is false.
  o.total_timeout = 1s;
  const auto c = client(o);
  EXPECT_FALSE(c.post({server.origin() + "/silent", {}, ""}).ok());
  auto stalled = c.post({server.origin() + "/stall", {}, ""});
  ASSERT_TRUE(stalled.ok()) << "the status arrived";
  EXPECT_EQ(stalled->status, 200);
  EXPECT_FALSE(stalled->body_complete);
}

// The TCP connection already fails, so no CA file is needed to reach the error.
TEST(HttpClient, NothingListeningIsAnError) {
  HttpOptions o;
  o.connect_timeout = 2s;
  o.total_timeout = 4s;
  // Port 1 on loopback: nobody listens there.
  EXPECT_FALSE(client(o).post({"https://127.0.0.1:1/p", {}, ""}).ok());
}

}  // namespace
}  // namespace tovra::platform
