// Sign-out and the start-up hand-off against the loopback stand-in server,
// with an in-memory vault: every outcome, its log line and what happens to
// the record, the stamp and the lock.

#include <gtest/gtest.h>

#include "signin_fixture.h"

namespace tovra::signin {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::SigninFixture;
using testing::write_file;
using testing::OLD_TOKEN;
using testing::NEW_TOKEN;
using testing::START;

using StartupHandoff = SigninFixture;

TEST_F(StartupHandoff, OffTouchesNothing) {
  ::setenv("TOVRA_SHARED_SIGNIN", " 0 ", 1);
  // The blanks around the 0 in the variable don't stop it from switching the hand-off off.
  // Everything set up here would leave a trace if it were used: the stamp would load 99, and the
  // failing vault would change the log line.
  std::filesystem::create_directories(dir());
  write_file(dir() / "signed-out-at", "99\n");
  store_record("u1", OLD_TOKEN);
  vault_.set_failure("must not be asked");
  EXPECT_EQ(startup_signin_handoff(START, deps_), START);
  EXPECT_EQ(log_, std::vector<std::string>{"start: off"});
  EXPECT_EQ(last_signed_out_at().load(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(StartupHandoff, FullSuccess) {
  std::filesystem::create_directories(dir());
  write_file(dir() / "signed-out-at", "1234\n");
  store_record("u1", OLD_TOKEN);
  refresh_ok("fresh-access");
  ticket_ok("TICKET-0123456789+/");
  // The clock is fixed so that updated_at of the rewritten record can be compared exactly.
  clock_ = 1'700'000'000'999;

  const std::string address = startup_signin_handoff(START, deps_);
  // Both parameters are percent-encoded: "+" becomes %2B and "/" becomes %2F. The start address
  // goes into next without scheme and host, and its own "?", "=" and "&" are encoded too; a bare
  // "&" would cut off sv as a parameter of the session address.
  EXPECT_EQ(address, server_.origin() +
                         "/api/sso/session?ticket=TICKET-0123456789%2B%2F"
                         "&next=%2Fapp%2Fvantu%3Fstandalone%3D1%26sv%3D1.1.0.18");
  EXPECT_EQ(log_, std::vector<std::string>{"start: shared session \xE2\x86\x92 ticket hand-off"});
  // The stamp is read from the file into the process-wide value, even when the hand-off succeeds.
  EXPECT_EQ(last_signed_out_at().load(), 1234);

  auto record = stored();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->user_id, "u1");
  // The refresh replaces the token, so the record must now hold the new one, under the same user.
  EXPECT_EQ(record->refresh_token, NEW_TOKEN);
  EXPECT_EQ(record->updated_at, 1'700'000'000'999);

  auto refresh = server_.requests_to("/api/auth/refresh");
  ASSERT_EQ(refresh.size(), 1u);
  // The old refresh token travels in the body with no authorization header. The access token from
  // the reply is then the bearer for the ticket request.
  EXPECT_EQ(refresh[0]["body"], R"({"refreshToken":")" + OLD_TOKEN + R"("})");
  EXPECT_FALSE(refresh[0]["headers"].contains("authorization"));
  auto ticket = server_.requests_to("/api/sso/ticket");
  ASSERT_EQ(ticket.size(), 1u);
  EXPECT_EQ(ticket[0]["headers"]["authorization"], "Bearer fresh-access");
  EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock")) << "the lock is released";
  EXPECT_EQ(read_file(dir() / "signed-out-at"), "1234\n") << "the stamp is not touched";
}

TEST_F(StartupHandoff, EveryOtherOutcomeKeepsTheStartAddress) {
  // Kept means the old token is still stored, Rewritten the new one, Deleted that the entry is
  // gone, and None that there was no usable record to begin with.
  enum class Rec { Kept, Deleted, Rewritten, None };
  // The rows follow one rule: a 401 or 403 from the server deletes the record, while any other
  // failure leaves it. What it holds then depends on how far the run got, the old token before the
  // refreshed one is stored and the new one after. The last field counts requests, so 1 means the
  // ticket was not asked for.
  struct Case {
    const char* what;
    std::function<void(SigninFixture&)> arrange;
    const char* word;
    Rec record;
    std::size_t requests;
  } cases[] = {
      {"no record", [](SigninFixture&) {}, "no-record", Rec::None, 0},
      {"invalid record",
       [](SigninFixture& f) { f.vault_.put(vault_ids(), R"({"v":2,"user_id":"u1","refresh_token":"x"})"); },
       "no-record", Rec::None, 0},
      {"vault fails",
       [](SigninFixture& f) {
         f.store_record("u1", OLD_TOKEN);
         f.vault_.set_failure("locked");
       },
       "no-vault", Rec::Kept, 0},
      {"refresh 401",
       [](SigninFixture& f) {
         f.store_record("u1", OLD_TOKEN);
         f.server_.reply("/api/auth/refresh", 401, {});
       },
       "refused", Rec::Deleted, 1},
      {"refresh 403",
       [](SigninFixture& f) {
         f.store_record("u1", OLD_TOKEN);
         f.server_.reply("/api/auth/refresh", 403, {});
       },
       "refused", Rec::Deleted, 1},
      {"refresh 500",
       [](SigninFixture& f) {
         f.store_record("u1", OLD_TOKEN);
         // The body holds both tokens, yet the outcome is "offline": the status is decisive, not
         // the content.
         f.server_.reply("/api/auth/refresh", 500, {{"token", "a"}, {"refreshToken", NEW_TOKEN}});
       },
       "offline", Rec::Kept, 1},
      {"refresh without refreshToken",
       [](SigninFixture& f) {
         f.store_record("u1", OLD_TOKEN);
         // A 200 lacking the new refresh token counts as a failed refresh, so the old token stays
         // and no ticket is requested.
         f.server_.reply("/api/auth/refresh", 200, {{"token", "a"}});
       },
       "offline", Rec::Kept, 1},
      {"refresh not json",
       [](SigninFixture& f) {
         f.store_record("u1", OLD_TOKEN);
         f.server_.reply_text("/api/auth/refresh", 200, "<html>");
       },
       "offline", Rec::Kept, 1},
      {"too short new refresh token",
       [](SigninFixture& f) {
         f.store_record("u1", OLD_TOKEN);
         // Ten characters are too few for a record. The token is turned down on storing, hence
         // "no-vault" with the old record intact and no ticket request.
         f.refresh_ok("a", "0123456789");
       },
       "no-vault", Rec::Kept, 1},
      {"vault write fails",
       [](SigninFixture& f) {
         f.store_record("u1", OLD_TOKEN);
         // If the new token can't be stored, the run stops before asking for a ticket.
         f.vault_.set_write_failure("read-only");
         f.refresh_ok();
       },
       "no-vault", Rec::Kept, 1},
      {"ticket 403",
       [](SigninFixture& f) {
         f.store_record("u1", OLD_TOKEN);
         f.refresh_ok();
         // The refresh has worked and its token is stored, but a refusal at this step still
         // deletes the record.
         f.server_.reply("/api/sso/ticket", 403, {});
       },
       "refused", Rec::Deleted, 2},
      {"ticket 500",
       [](SigninFixture& f) {
         f.store_record("u1", OLD_TOKEN);
         f.refresh_ok();
         f.server_.reply("/api/sso/ticket", 500, {});
       },
       "offline", Rec::Rewritten, 2},
      {"ticket of 15 bytes",
       [](SigninFixture& f) {
         f.store_record("u1", OLD_TOKEN);
         f.refresh_ok();
         // One letter and fourteen digits make 15 bytes, which is turned down. The 17 bytes of
         // "TICKET-0123456789" are accepted in another test, so the lower limit lies between them.
         f.ticket_ok("T12345678901234");
       },
       "offline", Rec::Rewritten, 2},
      {"access token that cannot be a header",
       [](SigninFixture& f) {
         f.store_record("u1", OLD_TOKEN);
         // A line break can't go into a header value, so the ticket request is not sent although a
         // good reply is waiting. The refresh itself succeeded, so its new token is stored.
         f.refresh_ok("bad\naccess");
         f.ticket_ok();
       },
       "offline", Rec::Rewritten, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so failures and the record left by the case before are cleared
    // first.
    vault_.set_failure(std::nullopt);
    vault_.set_write_failure(std::nullopt);
    (void)vault_.remove(vault_ids());
    // The counters run on through the loop, so each case compares the difference.
    const std::size_t writes_before = vault_.writes();
    const std::size_t requests_before = server_.requests().size();
    log_.clear();
    c.arrange(*this);

    EXPECT_EQ(startup_signin_handoff(START, deps_), START);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0], std::string("start: own sign-in (") + c.word + ")");
    EXPECT_EQ(server_.requests().size() - requests_before, c.requests);
    EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
    // Lifted before reading back, so that the check sees the stored entry and not the failure
    // arranged for the run.
    vault_.set_failure(std::nullopt);
    auto record = stored();
    switch (c.record) {
      case Rec::Kept:
        ASSERT_TRUE(record);
        EXPECT_EQ(record->refresh_token, OLD_TOKEN);
        break;
      case Rec::Rewritten:
        ASSERT_TRUE(record);
        EXPECT_EQ(record->refresh_token, NEW_TOKEN);
        EXPECT_EQ(record->user_id, "u1");
        break;
      case Rec::Deleted:
      case Rec::None:
        // An invalid entry may stay in the vault in the None cases, so this only demands that no
        // valid record is left. The check after the switch is stricter for Deleted: there the
        // entry itself must be gone.
        EXPECT_FALSE(vault_.peek(vault_ids()) && record && record->valid());
        break;
    }
    if (c.record == Rec::Deleted) {
      EXPECT_FALSE(vault_.peek(vault_ids()));
    }
    // The end state doesn't show whether the new token was stored before the delete; the write
    // count does.
    if (std::string(c.what) == "ticket 403") {
      EXPECT_EQ(vault_.writes() - writes_before, 1u) << "rewritten first, then deleted";
    }
  }
}

TEST_F(StartupHandoff, SilenceIsOffline) {
  store_record("u1", OLD_TOKEN);
  server_.route("/api/auth/refresh", Json{{"action", "silence"}});
  // The server accepts the request and stays silent, so this limit is what ends the wait and keeps
  // the test short.
  deps_.http.total_timeout = 1s;
  EXPECT_EQ(startup_signin_handoff(START, deps_), START);
  EXPECT_EQ(log_, std::vector<std::string>{"start: own sign-in (offline)"});
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->refresh_token, OLD_TOKEN);
}

TEST_F(StartupHandoff, ALockHeldElsewhereIsBusy) {
  store_record("u1", OLD_TOKEN);
  refresh_ok();
  ticket_ok();
  // The holder is this same process, which shows that a matching process id doesn't let a second
  // taker in.
  auto held = acquire_device_lock(folder(), 0s);
  ASSERT_TRUE(std::holds_alternative<DeviceLock>(held));
  write_file(dir() / "signed-out-at", "77");
  EXPECT_EQ(startup_signin_handoff(START, deps_), START);
  EXPECT_EQ(log_, std::vector<std::string>{"start: own sign-in (busy)"});
  EXPECT_EQ(last_signed_out_at().load(), 77) << "stored before the lock is tried";
  // Good replies are ready, so the absence of requests shows that the token isn't spent without
  // the lock.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(stored()->refresh_token, OLD_TOKEN);
  EXPECT_TRUE(std::filesystem::exists(dir() / "device.lock")) << "the holder's lock stays";
}

TEST_F(StartupHandoff, AStartAddressWithoutPathGivesTheRootAsNext) {
  store_record("u1", OLD_TOKEN);
  refresh_ok();
  ticket_ok("TICKET-0123456789");
  // Only the path goes into next: scheme and host are dropped, leaving /index.html. The second
  // address has no path at all, so next becomes "/", encoded as %2F.
  EXPECT_EQ(startup_signin_handoff("tovra://localhost/index.html", deps_),
            server_.origin() + "/api/sso/session?ticket=TICKET-0123456789&next=%2Findex.html");
  // The first hand-off replaced the stored token, so the record is put back to its starting state.
  store_record("u1", OLD_TOKEN);
  EXPECT_EQ(startup_signin_handoff("panel.tovra.example", deps_),
            server_.origin() + "/api/sso/session?ticket=TICKET-0123456789&next=%2F");
}

using SignOut = SigninFixture;

// Builds a new context from deps at each call, so changes a test made to them beforehand, such as
// another panel origin, take effect.
SigninContext context_for(const SigninDeps& deps) { return make_context(deps); }

TEST_F(SignOut, WithARecordTellsTheServerDeletesAndStamps) {
  store_record("u1", OLD_TOKEN);
  server_.reply("/api/auth/logout", 200, {});
  clock_ = 5000;
  auto r = sign_out(context_for(deps_), deps_);
  ASSERT_TRUE(std::holds_alternative<bool>(r));
  // The bool says whether there was a record to sign out. False is a success as well; failures
  // come back as a SigninFailure instead.
  EXPECT_TRUE(std::get<bool>(r));
  EXPECT_FALSE(vault_.peek(vault_ids()));
  EXPECT_EQ(read_file(dir() / "signed-out-at"), "5000\n");
  auto logout = server_.requests_to("/api/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0]["body"], R"({"everywhere":true,"refreshToken":")" + OLD_TOKEN + R"("})");
  EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
}

TEST_F(SignOut, WithoutARecordStillStampsAndRemovesAnInvalidEntry) {
  vault_.put(vault_ids(), "not json at all");
  clock_ = 5000;
  auto r = sign_out(context_for(deps_), deps_);
  ASSERT_TRUE(std::holds_alternative<bool>(r));
  EXPECT_FALSE(std::get<bool>(r));
  // The entry can't be read as a record, so it counts as none, but sign-out still clears it from
  // the vault.
  EXPECT_FALSE(vault_.peek(vault_ids()));
  EXPECT_TRUE(server_.requests().empty()) << "no logout without a record";
  EXPECT_EQ(read_signed_out_at(folder()), 5000);

  // The same millisecond again, then a stamp from the future.
  EXPECT_FALSE(std::get<bool>(sign_out(context_for(deps_), deps_)));
  EXPECT_EQ(read_signed_out_at(folder()), 5001);
  write_file(dir() / "signed-out-at", "9000000000000\n");
  (void)sign_out(context_for(deps_), deps_);
  EXPECT_EQ(read_signed_out_at(folder()), 9000000000001);
}

TEST_F(SignOut, WorksOffline) {
  store_record("u1", OLD_TOKEN);
  deps_.panel_origin = "https://127.0.0.1:1";  // nobody listens
  // The logout request can't reach a server, yet the result is a success: the local delete doesn't
  // depend on the reply.
  auto r = sign_out(context_for(deps_), deps_);
  ASSERT_TRUE(std::holds_alternative<bool>(r));
  EXPECT_TRUE(std::get<bool>(r));
  EXPECT_FALSE(vault_.peek(vault_ids()));
}

TEST_F(SignOut, FailuresLeaveRecordAndStampAlone) {
  // The two rows pin the order of the steps. A failed read stops before the server is told; a
  // failed delete comes after the logout request but before the stamp is written, so 42 stays in
  // both cases.
  struct Case {
    const char* what;
    std::function<void(SigninFixture&)> arrange;
    SigninFailure failure;
    bool logout_sent;
  } cases[] = {
      {"vault read fails", [](SigninFixture& f) { f.vault_.set_failure("locked"); }, SigninFailure::NoVault, false},
      {"vault delete fails", [](SigninFixture& f) { f.vault_.set_remove_failure("denied"); },
       SigninFailure::NoVault, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store_record("u1", OLD_TOKEN);
    std::filesystem::create_directories(dir());
    write_file(dir() / "signed-out-at", "42\n");
    const std::size_t before = server_.requests_to("/api/auth/logout").size();
    c.arrange(*this);
    auto r = sign_out(context_for(deps_), deps_);
    ASSERT_TRUE(std::holds_alternative<SigninFailure>(r));
    EXPECT_EQ(std::get<SigninFailure>(r), c.failure);
    // Both are cleared so that the next case can store its record normally.
    vault_.set_failure(std::nullopt);
    vault_.set_remove_failure(std::nullopt);
    EXPECT_TRUE(vault_.peek(vault_ids()));
    EXPECT_EQ(read_file(dir() / "signed-out-at"), "42\n");
    EXPECT_EQ(server_.requests_to("/api/auth/logout").size() - before, c.logout_sent ? 1u : 0u);
    EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
  }
}

TEST_F(SignOut, BusyWhileAnotherHoldsTheLock) {
  store_record("u1", OLD_TOKEN);
  auto held = acquire_device_lock(folder(), 0s);
  ASSERT_TRUE(std::holds_alternative<DeviceLock>(held));
  auto r = sign_out(context_for(deps_), deps_);
  ASSERT_TRUE(std::holds_alternative<SigninFailure>(r));
  EXPECT_EQ(std::get<SigninFailure>(r), SigninFailure::Busy);
  // With the lock taken, sign-out gives up before touching anything: the record is still there and
  // no stamp file appears.
  EXPECT_TRUE(vault_.peek(vault_ids()));
  EXPECT_FALSE(std::filesystem::exists(dir() / "signed-out-at"));
}

TEST(SigninWords, EveryOutcomeHasItsWord) {
  struct Case {
    SigninFailure f;
    const char* word;
  } cases[] = {
      {SigninFailure::Busy, "busy"},          {SigninFailure::Refused, "refused"},
      {SigninFailure::Unavailable, "unavailable"}, {SigninFailure::BadReply, "bad-reply"},
      {SigninFailure::NoVault, "no-vault"},   {SigninFailure::BadToken, "bad-token"},
      {SigninFailure::BadTicket, "bad-ticket"}, {SigninFailure::NoRecord, "no-record"},
      {SigninFailure::Offline, "offline"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_word(c.f), c.word);
  // These three outcomes stay distinct here, whereas the start-up log gives "offline" both for a
  // 500 and for a reply that isn't JSON.
  EXPECT_EQ(command_failure(NetErr::Unauthorized), SigninFailure::Refused);
  EXPECT_EQ(command_failure(NetErr::Unavailable), SigninFailure::Unavailable);
  EXPECT_EQ(command_failure(NetErr::BadReply), SigninFailure::BadReply);
}

}  // namespace
}  // namespace tovra::signin
