// The sign-in server calls against the loopback TLS stand-in: what each call
// sends, and how every kind of answer is classified.

#include <gtest/gtest.h>

#include "signin/server.h"
#include "standin.h"

namespace tovra::signin {
namespace {

using namespace std::chrono_literals;
using testing::StandIn;

SigninClient client_for(const StandIn& server, std::chrono::milliseconds total = 8s) {
  auto o = signin_http_options();
  o.ca_file = server.ca_file();
  o.total_timeout = total;
  return make_signin_client(server.origin(), o);
}

TEST(SigninClientSettings, TimeOutsAndUserAgent) {
  const auto o = signin_http_options();
  EXPECT_EQ(o.connect_timeout, 4s);
  EXPECT_EQ(o.total_timeout, 8s);
  EXPECT_EQ(o.user_agent, "TovraDesktop-Signin/0.1.0");
  // The fallback options set no connect limit of their own and no user agent; the 30 seconds cover
  // the whole call.
  const auto f = fallback_http_options();
  EXPECT_FALSE(f.connect_timeout);
  EXPECT_EQ(f.total_timeout, 30s);
  EXPECT_TRUE(f.user_agent.empty());
}

// The status is judged before the body: 403 is Unauthorized even when its text is not JSON, and a
// redirect counts as Unavailable. For a 2xx status the body must be complete and parse, so 204
// with nothing in it is a BadReply, as is well-formed JSON marked incomplete. Arrays and plain
// strings pass, because the shape is left to the individual calls.
TEST(ReadJsonReply, StatusAndBodyClassification) {
  struct Case {
    long status;
    std::string body;
    bool complete;
    // No value means that the reply is accepted.
    std::optional<NetErr> err;
  } cases[] = {
      {401, "{}", true, NetErr::Unauthorized},
      {403, "not json", true, NetErr::Unauthorized},
      {404, "{}", true, NetErr::Unavailable},
      {500, "{}", true, NetErr::Unavailable},
      {302, "", true, NetErr::Unavailable},
      {200, "not json", true, NetErr::BadReply},
      {200, R"({"a":1})", false, NetErr::BadReply},
      {204, "", true, NetErr::BadReply},
      {200, "[1,2]", true, std::nullopt},
      {299, "\"text\"", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_json_reply({c.status, c.body, c.complete});
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.status << " " << c.body;
      EXPECT_EQ(r.error(), *c.err) << c.status << " " << c.body;
    } else {
      EXPECT_TRUE(r.ok()) << c.status << " " << c.body;
    }
  }
}

// Makes the four calls one after another and then compares the recorded requests by position, so
// the order of the calls here must match the expect table.
TEST(SigninCalls, WhatEachCallSends) {
  StandIn server;
  server.reply("/api/sso/ticket", 200, {{"ticket", "T123456789012345"}});
  server.reply("/api/sso/client-session", 200,
               {{"user", {{"id", "u1"}}}, {"token", "at"}, {"refreshToken", "rt"}});
  server.reply("/api/auth/refresh", 200, {{"token", "at2"}, {"refreshToken", "rt2"}});
  server.reply("/api/auth/logout", 500, {});
  const auto c = client_for(server);

  auto ticket = mint_ticket(c, "  access with spaces ");
  ASSERT_TRUE(ticket.ok());
  EXPECT_EQ(ticket.value(), "T123456789012345");
  auto session = client_session(c, "T123456789012345");
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session.value().user_id, "u1");
  EXPECT_EQ(session.value().token, "at");
  EXPECT_EQ(session.value().refresh_token, "rt");
  auto refreshed = refresh_session(c, "old-refresh");
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(refreshed.value().token, "at2");
  EXPECT_EQ(refreshed.value().refresh_token, "rt2");
  logout_everywhere(c, "old-refresh");  // a 500 is ignored

  auto seen = server.requests();
  // An exact count also catches a repeated request, such as a retry of the logout after its 500.
  ASSERT_EQ(seen.size(), 4u);
  struct Expect {
    const char* path;
    const char* body;
  } expect[] = {
      {"/api/sso/ticket", R"({"panel":"pexa-desktop"})"},
      {"/api/sso/client-session", R"({"ticket":"T123456789012345"})"},
      {"/api/auth/refresh", R"({"refreshToken":"old-refresh"})"},
      {"/api/auth/logout", R"({"everywhere":true,"refreshToken":"old-refresh"})"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i]["method"], "POST");
    EXPECT_EQ(seen[i]["path"], expect[i].path);
    // Bodies are compared as text, so the order of keys matters: "everywhere" comes before
    // "refreshToken".
    EXPECT_EQ(seen[i]["body"], expect[i].body);
    EXPECT_EQ(seen[i]["headers"]["content-type"], "application/json");
    EXPECT_EQ(seen[i]["headers"]["user-agent"], "TovraDesktop-Signin/0.1.0");
    // The ticket call, at index 0, is the one that carries the access token; the others put their
    // ticket or refresh token in the body.
    EXPECT_EQ(seen[i]["headers"].contains("authorization"), i == 0) << expect[i].path;
  }
  // The token goes out untrimmed: the separator after "Bearer" plus the token's own two leading
  // spaces make three, and its trailing space survives.
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer   access with spaces ");
}

TEST(SigninCalls, ReplyRules) {
  StandIn server;
  const auto c = client_for(server);
  struct Case {
    const char* what;
    int status;
    std::string body;
    // Holds the expected error, or no value where the call should succeed.
    std::optional<NetErr> ticket;
  } tickets[] = {
      {"401", 401, R"({"ticket":"T123456789012345"})", NetErr::Unauthorized},
      {"403", 403, "", NetErr::Unauthorized},
      {"404", 404, "{}", NetErr::Unavailable},
      {"500", 500, "{}", NetErr::Unavailable},
      {"not json", 200, "<html>", NetErr::BadReply},
      {"15 bytes", 200, R"({"ticket":"T12345678901234"})", NetErr::BadReply},
      {"not a string", 200, R"({"ticket":1234567890123456789})", NetErr::BadReply},
      {"missing", 200, R"({"tickets":"T123456789012345"})", NetErr::BadReply},
      {"16 bytes", 200, R"({"ticket":"T123456789012345","x":1})", std::nullopt},
  };
  // A ticket must be a string of at least 16 bytes, which the 15-byte and 16-byte rows pin down.
  // The numeric ticket has 19 digits, so it fails for its type and not its length. Unknown extra
  // fields are accepted, and a 401 wins over a usable ticket in its body.
  for (const auto& t : tickets) {
    server.reply_text("/api/sso/ticket", t.status, t.body);
    auto r = mint_ticket(c, "access");
    EXPECT_EQ(r.ok(), !t.ticket) << t.what;
    // The second condition keeps *t.ticket from being read when a row that expects success fails;
    // the expectation above has already reported that.
    if (!r.ok() && t.ticket) {
      EXPECT_EQ(r.error(), *t.ticket) << t.what;
    }
  }

  // The user id must be a string that is not empty, whereas the access token may be empty but has
  // to be there. A null or missing token field spoils the whole reply.
  struct SessionCase {
    std::string body;
    bool ok;
  } sessions[] = {
      {R"({"user":{"id":"u"},"token":"","refreshToken":"r"})", true},
      {R"({"user":{"id":""},"token":"t","refreshToken":"r"})", false},
      {R"({"user":{"id":7},"token":"t","refreshToken":"r"})", false},
      {R"({"user":"u","token":"t","refreshToken":"r"})", false},
      {R"({"user":{"id":"u"},"refreshToken":"r"})", false},
      {R"({"user":{"id":"u"},"token":"t","refreshToken":null})", false},
  };
  for (const auto& s : sessions) {
    server.reply_text("/api/sso/client-session", 200, s.body);
    auto r = client_session(c, "ticket");
    EXPECT_EQ(r.ok(), s.ok) << s.body;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), NetErr::BadReply) << s.body;
    }
  }

  server.reply_text("/api/auth/refresh", 200, R"({"token":"t"})");
  auto missing = refresh_session(c, "r");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), NetErr::BadReply);
  server.reply_text("/api/auth/refresh", 200, R"({"token":"","refreshToken":""})");
  EXPECT_TRUE(refresh_session(c, "r").ok()) << "empty strings are strings";
}

// A carriage return and line feed inside the token would end the Authorization header and start
// another one. Such tokens, and those with other control characters, are refused before a
// connection is used, so the error is Unavailable without the server having seen anything.
TEST(SigninCalls, AnAccessTokenThatCannotBeAHeaderIsNeverSent) {
  StandIn server;
  server.reply("/api/sso/ticket", 200, {{"ticket", "T123456789012345"}});
  const auto c = client_for(server);
  for (const char* access : {"a\r\nX-Evil: 1", "line\nbreak", "nul\x01", "tab\there"}) {
    auto r = mint_ticket(c, access);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), NetErr::Unavailable);
  }
  EXPECT_TRUE(server.requests().empty());
}

// Tells two kinds of time-out apart. With no answer at all there is no status to judge, which
// gives Unavailable; with a 200 whose body breaks off after {"ticket":" the status is good but the
// body incomplete, which gives BadReply.
TEST(SigninCalls, SilenceAndStalledBodies) {
  StandIn server;
  server.route("/api/auth/refresh", Json{{"action", "silence"}});
  server.route("/api/sso/ticket", Json{{"status", 200}, {"body", R"({"ticket":")"}, {"action", "stall-body"}});
  // The calls here can end just by running out of time, so one second in place of eight keeps the
  // test short.
  const auto c = client_for(server, 1s);
  auto silent = refresh_session(c, "r");
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), NetErr::Unavailable);
  auto stalled = mint_ticket(c, "a");
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), NetErr::BadReply);
  logout_everywhere(c, "r");  // returns, whatever the server does
}

}  // namespace
}  // namespace tovra::signin
