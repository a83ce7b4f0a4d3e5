// The five sign-in commands: own-page refusals, the switch, the blocking
// tasks' outcomes, words and log lines, and the framework's argument errors.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_window.h"
#include "signin/commands.h"
#include "signin_fixture.h"

namespace tovra::signin {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindow;
using testing::OLD_TOKEN;
using testing::read_file;
using testing::START;
using testing::write_file;

// Passes the own-page check only together with the label "main"; own() below pairs the two.
const std::string OWN_URL = "https://panel.tovra.example/app/vantu?standalone=1";

// Runs blocking work on threads of its own, joined when the test ends.
class Threads {
 public:
  ~Threads() {
    // Destroying a thread that is still joinable would end the whole process.
    for (auto& t : threads_) t.join();
  }
  Spawn spawn() {
    // The returned function holds a pointer to this object, so it may not be called after the
    // object is gone.
    return [this](std::function<void()> fn) { threads_.emplace_back(std::move(fn)); };
  }

 private:
  std::vector<std::thread> threads_;
};

// The answer of one command, waited for with a generous limit.
class Waiter {
 public:
  Answer answer() {
    // Holds a pointer to the waiter, which has to outlive the command. The count goes up before
    // the promise is set, because setting a promise twice throws and the second answer would
    // otherwise go uncounted.
    return [this](Result<Json> r) {
      std::lock_guard lock(mu_);
      ++answers_;
      promise_.set_value(r.ok() ? "ok:" + dump(r.value()) : "err:" + r.error());
    };
  }
  std::string get() {
    // A promise hands out its future once, so get() may be called once for each waiter.
    auto f = promise_.get_future();
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "(no answer)";
    return f.get();
  }
  int answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }

 private:
  std::mutex mu_;
  int answers_ = 0;
  std::promise<std::string> promise_;
};

class SigninCommands : public testing::SigninFixture {
 public:
  static context::CallingPage own() { return {"main", OWN_URL}; }
  static std::shared_ptr<FakeWindow> window_of(const context::CallingPage& caller) {
    return std::make_shared<FakeWindow>(caller.label, caller.url);
  }

  std::string mint(const context::CallingPage& caller, const std::string& access) {
    Threads threads;
    Waiter waiter;
    // The helper's Threads object joins its workers on return, so by the time a test looks at the
    // vault, the log or the server, the command's work has ended. The other helpers below rely on
    // the same.
    signin_mint(caller, access, deps_, threads.spawn(), waiter.answer());
    return waiter.get();
  }
  std::string share(const context::CallingPage& caller, const std::string& ticket) {
    Threads threads;
    Waiter waiter;
    signin_share(caller, ticket, deps_, threads.spawn(), waiter.answer());
    return waiter.get();
  }
  std::string forget() {
    Threads threads;
    Waiter waiter;
    signin_forget(deps_, threads.spawn(), waiter.answer());
    return waiter.get();
  }
  std::string forget_here(const context::CallingPage& caller, const std::shared_ptr<webview::Window>& w) {
    Threads threads;
    Waiter waiter;
    signin_forget_here(caller, w, deps_, threads.spawn(), waiter.answer());
    return waiter.get();
  }
  std::string state(const context::CallingPage& caller) {
    // This command returns its result directly and needs no worker or waiter; the text has the
    // same form as in the other helpers.
    auto r = signin_state(caller, deps_);
    return r.ok() ? "ok:" + dump(r.value()) : "err:" + r.error();
  }
  // The user id and the refresh token are the two parts of this reply that the tests expect to
  // find in the stored record.
  void session_ok(const std::string& user = "u-7", const std::string& refresh = "session-refresh-0001") {
    server_.reply("/api/sso/client-session", 200,
                  {{"user", {{"id", user}}}, {"token", "session-token"}, {"refreshToken", refresh}});
  }
};

TEST_F(SigninCommands, OnlyTheOwnMainPageMayAsk) {
  // With a record in place, a sign-out that slipped past the check would show as an empty vault,
  // and a state call let through would answer true.
  store_record("u1", OLD_TOKEN);
  struct Case {
    const char* what;
    context::CallingPage caller;
    std::shared_ptr<FakeWindow> window;
  } cases[] = {
      {"secondary window", {"gate", OWN_URL}, nullptr},
      {"main window on another host", {"main", "https://other.example/app/vantu"}, nullptr},
      {"main window over http", {"main", "http://panel.tovra.example/app/vantu"}, nullptr},
      {"main window on the local page", {"main", "tovra://localhost/index.html"}, nullptr},
      // The window already shows the panel's address: a navigation there has
      // started but the calling page is still the other origin's.
      {"main window with a navigation to the panel pending",
       {"main", "https://globe.tovra.example/app"},
       std::make_shared<FakeWindow>("main", OWN_URL)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a window of its own, a case gets one that shows the caller's page. Only in the last
    // case do the two differ, which shows that the calling page decides and not the window's
    // address.
    if (!c.window) c.window = window_of(c.caller);
    EXPECT_EQ(state(c.caller), "err:no");
    EXPECT_EQ(mint(c.caller, "access"), "err:no");
    EXPECT_EQ(share(c.caller, "ticket"), "err:no");
    EXPECT_EQ(forget_here(c.caller, c.window), "err:no");
    EXPECT_EQ(c.window->clears(), 0);
    EXPECT_TRUE(c.window->navigations().empty());
  }
  EXPECT_EQ(forget_here(own(), nullptr), "err:no") << "the own page whose window has gone";
  // The refusals come before any work: no request was sent and the record is still there.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(vault_.peek(vault_ids()));
  // The counterpart to the refusals: with the same vault and server, the own page gets a real
  // answer.
  EXPECT_EQ(state(own()), R"(ok:{"signed_in":true})");
  // forget has no own-page check: the capability alone decides.
  EXPECT_EQ(forget(), "ok:true");
}

// The value "\t0 " still switches sharing off, so white space around it does not count. Being off
// is not an error: the commands answer false, even with a record in the vault.
TEST_F(SigninCommands, SwitchedOff) {
  ::setenv("TOVRA_SHARED_SIGNIN", "\t0 ", 1);
  store_record("u1", OLD_TOKEN);
  auto w = window_of(own());
  EXPECT_EQ(state(own()), R"(ok:{"signed_in":false})");
  EXPECT_EQ(mint(own(), "access"), "ok:false");
  EXPECT_EQ(share(own(), "ticket"), "ok:false");
  EXPECT_EQ(forget(), "ok:false");
  EXPECT_TRUE(vault_.peek(vault_ids())) << "nothing was signed out";
  EXPECT_EQ(forget_here(own(), w), "ok:false");
  EXPECT_TRUE(vault_.peek(vault_ids()));
  EXPECT_EQ(w->clears(), 1) << "forget_here still clears this window";
  EXPECT_EQ(w->navigations(), std::vector<std::string>{START});
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir())) << "no lock, no stamp";
}

TEST_F(SigninCommands, StateReadsTheVaultWithoutLockOrServer) {
  auto w = own();
  EXPECT_EQ(state(w), R"(ok:{"signed_in":false})");
  store_record("u1", OLD_TOKEN);
  // The wait of zero seconds takes the lock at once or not at all. It stays held to the end of the
  // test.
  auto lock = acquire_device_lock(folder(), 0s);  // held: state does not care
  EXPECT_EQ(state(w), R"(ok:{"signed_in":true})");
  // A record that is present but not accepted reads as signed out, not as an error.
  vault_.put(vault_ids(), R"({"v":1,"user_id":"u.1","refresh_token":"old-refresh-token-0123"})");
  EXPECT_EQ(state(w), R"(ok:{"signed_in":false})");
  vault_.set_failure("locked");
  EXPECT_EQ(state(w), R"(ok:{"signed_in":false})") << "a vault failure is not reported";
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SigninCommands, MintStoresTheSessionsRecord) {
  // Minting takes two requests: the access token is exchanged for a ticket, and the ticket for a
  // session whose user id and refresh token become the record.
  server_.reply("/api/sso/ticket", 200, {{"ticket", "TICKET-0123456789"}});
  session_ok("u-7", "session-refresh-0001");
  clock_ = 1234;
  EXPECT_EQ(mint(own(), "  access token "), "ok:true");
  auto r = stored();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->user_id, "u-7");
  EXPECT_EQ(r->refresh_token, "session-refresh-0001");
  // The record's time comes from the fixture's clock, set to 1234 above.
  EXPECT_EQ(r->updated_at, 1234);
  // Three spaces follow "Bearer": one of the header's own and two from the front of the token.
  // White space matters only when deciding whether the token is empty.
  EXPECT_EQ(server_.requests_to("/api/sso/ticket").at(0)["headers"]["authorization"],
            "Bearer   access token ") << "sent untrimmed";
  EXPECT_EQ(server_.requests_to("/api/sso/client-session").at(0)["body"], R"({"ticket":"TICKET-0123456789"})");
  EXPECT_EQ(log(), std::vector<std::string>{"mint: shared record written"});
  // The lock file does not stay behind once the command is done.
  EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
}

TEST_F(SigninCommands, MintFailures) {
  struct Case {
    const char* what;
    std::function<void(SigninCommands&)> arrange;
    const char* access;
    const char* word;
    std::size_t requests;
  } cases[] = {
      {"white space only", [](SigninCommands&) {}, " \t\n", "bad-token", 0},
      {"ticket 401", [](SigninCommands& f) { f.server_.reply("/api/sso/ticket", 401, {}); }, "a", "refused", 1},
      {"ticket 500", [](SigninCommands& f) { f.server_.reply("/api/sso/ticket", 500, {}); }, "a", "unavailable", 1},
      {"ticket not json", [](SigninCommands& f) { f.server_.reply_text("/api/sso/ticket", 200, "<html>"); }, "a",
       "bad-reply", 1},
      {"session 403",
       [](SigninCommands& f) {
         f.server_.reply("/api/sso/ticket", 200, {{"ticket", "TICKET-0123456789"}});
         f.server_.reply("/api/sso/client-session", 403, {});
       },
       "a", "refused", 2},
      {"user id of 65 bytes",
       [](SigninCommands& f) {
         f.server_.reply("/api/sso/ticket", 200, {{"ticket", "TICKET-0123456789"}});
         // The server accepts this session, but an id of 65 bytes does not make a valid record, so
         // the answer is the same word as for a failed vault write.
         f.session_ok(std::string(65, 'u'));
       },
       "a", "no-vault", 2},
      {"vault write fails",
       [](SigninCommands& f) {
         f.server_.reply("/api/sso/ticket", 200, {{"ticket", "TICKET-0123456789"}});
         f.session_ok();
         f.vault_.set_write_failure("locked");
       },
       "a", "no-vault", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one fixture, so each puts the earlier record back before it runs.
    store_record("previous", OLD_TOKEN);
    // The server's list of requests grows over the whole loop, so a case is judged by the
    // difference.
    const auto before = server_.requests().size();
    log_.clear();
    c.arrange(*this);
    EXPECT_EQ(mint(own(), c.access), std::string("err:") + c.word);
    EXPECT_EQ(server_.requests().size() - before, c.requests);
    EXPECT_EQ(log(), std::vector<std::string>{std::string("mint: ") + c.word});
    EXPECT_EQ(stored()->user_id, "previous") << "a failure leaves the record as it was";
    EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
    if (c.requests == 0) {
      // Holds only while the white-space case comes first: the later ones take the lock and may
      // leave the folder behind.
      EXPECT_FALSE(std::filesystem::exists(dir())) << "the empty token never touched the lock";
    }
    // The failure would otherwise last into the next case and its setup.
    vault_.set_write_failure(std::nullopt);
  }
}

TEST_F(SigninCommands, MintAndShareAreBusyWhileTheLockIsHeld) {
  // The server could answer both steps, so "busy" with no request sent shows that the lock is
  // tried before the network.
  server_.reply("/api/sso/ticket", 200, {{"ticket", "TICKET-0123456789"}});
  session_ok();
  auto lock = acquire_device_lock(folder(), 0s);
  EXPECT_EQ(mint(own(), "a"), "err:busy");
  EXPECT_EQ(share(own(), "TICKET-0123456789"), "err:busy");
  EXPECT_EQ(forget(), "err:busy");
  EXPECT_TRUE(server_.requests().empty());
  // Share writes its log lines under the name "adopt".
  EXPECT_EQ(log(), (std::vector<std::string>{"mint: busy", "adopt: busy", "forget: busy"}));
}

TEST_F(SigninCommands, ShareAdoptsATicketAsGiven) {
  // White space alone counts as no ticket and is refused before any request.
  EXPECT_EQ(share(own(), "  "), "err:bad-ticket");
  EXPECT_TRUE(server_.requests().empty());
  session_ok("u-9", "adopted-refresh-0001");
  EXPECT_EQ(share(own(), " TICKET "), "ok:true");
  // The spaces around the ticket are sent along; trimming serves only the check for an empty one.
  EXPECT_EQ(server_.requests_to("/api/sso/client-session").at(0)["body"], R"({"ticket":" TICKET "})");
  // Share starts from a ticket, so it skips the first of mint's two requests.
  EXPECT_TRUE(server_.requests_to("/api/sso/ticket").empty());
  EXPECT_EQ(stored()->user_id, "u-9");
  EXPECT_EQ(log(), (std::vector<std::string>{"adopt: bad-ticket", "adopt: shared record written"}));
}

TEST_F(SigninCommands, ForgetSignsOutAndLeavesTheWatcherToAct) {
  // This value is shared by the whole process, so an earlier test may have changed it.
  last_signed_out_at().store(0);
  EXPECT_EQ(forget(), "ok:false");
  store_record("u1", OLD_TOKEN);
  EXPECT_EQ(forget(), "ok:true");
  EXPECT_FALSE(vault_.peek(vault_ids()));
  EXPECT_EQ(log(), (std::vector<std::string>{"forget: no record", "forget: record removed"}));
  // Forget ran twice but only one logout was sent: the first call found no record and had nothing
  // to report to the server.
  EXPECT_EQ(server_.requests_to("/api/auth/logout").size(), 1u);
  // The folder now holds a stamp newer than the last one seen, which is still 0.
  EXPECT_GT(read_signed_out_at(folder()), 0);
  EXPECT_EQ(last_signed_out_at().load(), 0) << "forget leaves the last seen stamp alone";
}

TEST_F(SigninCommands, ForgetHereClearsThisWindowAfterItsSignOut) {
  store_record("u1", OLD_TOKEN);
  clock_ = 777;
  auto w = window_of(own());
  EXPECT_EQ(forget_here(own(), w), "ok:true");
  EXPECT_EQ(last_signed_out_at().load(), 777) << "this sign-out's stamp is already seen";
  EXPECT_EQ(w->clears(), 1);
  EXPECT_EQ(w->navigations(), std::vector<std::string>{START});
  // The order matters here: the sign-out comes first, and the window is cleared after it.
  EXPECT_EQ(log(), (std::vector<std::string>{"forget: record removed", "forget: this app clears its cookies now"}));

  // Busy: the window keeps its data and its page.
  auto lock = acquire_device_lock(folder(), 0s);
  auto w2 = window_of(own());
  // Unlike the switched-off case, which answers false and still clears the window, a busy lock
  // ends the command before the window is touched.
  EXPECT_EQ(forget_here(own(), w2), "err:busy");
  EXPECT_EQ(w2->clears(), 0);
  EXPECT_TRUE(w2->navigations().empty());
}

TEST_F(SigninCommands, AWorkerWithoutAnOutcomeAnswersWorker) {
  // Two ways in which a task never runs: the function is destroyed without a call, or the spawn
  // itself throws. The caller must get an answer in both.
  struct Case {
    const char* what;
    Spawn spawn;
  } cases[] = {
      {"dropped unrun", [](std::function<void()>) {}},
      {"refused", [](std::function<void()>) { throw std::runtime_error("pool is shutting down"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Waiter forget_waiter;
    signin_forget(deps_, c.spawn, forget_waiter.answer());
    EXPECT_EQ(forget_waiter.get(), "err:worker");
    Waiter mint_waiter;
    signin_mint(own(), "a", deps_, c.spawn, mint_waiter.answer());
    EXPECT_EQ(mint_waiter.get(), "err:worker");
    // When the spawn throws, the task is also dropped unrun, so two paths could each report the
    // failure; only one answer may get through.
    EXPECT_EQ(mint_waiter.answers(), 1);
  }
  Waiter thrown;
  // Here the task does run, at once and on this thread, and throws. The callback then gets no
  // outcome, which the lambda turns into the "worker" error.
  run_blocking([](std::function<void()> fn) { fn(); }, []() -> TaskOutcome { throw std::runtime_error("x"); },
               [&](std::optional<TaskOutcome> o) { thrown.answer()(o ? Result<Json>(Json(true)) : err("worker")); });
  EXPECT_EQ(thrown.get(), "err:worker");
}

// The handlers on a real (display-less) application: arguments are read
// before the own-page check and answered with the framework's texts.
class RecordingResponder final : public webview::Responder {
 public:
  void resolve(Json value) override {
    // Only the first claim sets the promise; setting it twice would throw.
    if (claim()) done.set_value("ok:" + dump(value));
  }
  void reject(std::string text) override {
    if (claim()) done.set_value("err:" + text);
  }
  std::promise<std::string> done;
};

webview::App& headless_app() {
  static webview::App app(webview::AppConfig{});
  return app;
}

std::string call(void (*handler)(webview::CommandContext&), const std::string& command, Json args) {
  auto responder = std::make_shared<RecordingResponder>();
  auto answer = responder->done.get_future();
  webview::Invoke invoke;
  invoke.command = command;
  invoke.payload = std::move(args);
  // The label is the right one, but the invocation carries no page address, so a handler with good
  // arguments stops at the own-page check.
  invoke.window_label = "main";
  invoke.responder = responder;
  webview::CommandContext ctx(headless_app(), std::move(invoke));
  handler(ctx);
  // A handler may answer from another thread after it has returned, hence the wait.
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "(no answer)";
  return answer.get();
}

// A missing argument gives the argument error and not "no", although the page check would fail as
// well: this shows which comes first.
TEST(SigninHandlers, ArgumentsFirstThenTheOwnPage) {
  struct Case {
    void (*handler)(webview::CommandContext&);
    const char* command;
    Json args;
    std::string answer;
  } cases[] = {
      {tovra_signin_mint, "tovra_signin_mint", Json::object(),
       "err:invalid args `access` for command `tovra_signin_mint`: command tovra_signin_mint missing required key "
       "access"},
      {tovra_signin_share, "tovra_signin_share", Json{{"ticket", 5}}, ""},
      {tovra_signin_mint, "tovra_signin_mint", Json{{"access", "a"}}, "err:no"},
      {tovra_signin_share, "tovra_signin_share", Json{{"ticket", "t"}}, "err:no"},
      {tovra_signin_state, "tovra_signin_state", Json::object(), "err:no"},
      {tovra_signin_forget_here, "tovra_signin_forget_here", Json::object(), "err:no"},
  };
  for (const auto& c : cases) {
    const std::string got = call(c.handler, c.command, c.args);
    // An empty answer marks the case of a ticket given as a number, where only the start of the
    // message is fixed and the description of the wrong type is left open.
    if (c.answer.empty()) {
      EXPECT_EQ(got.rfind("err:invalid args `ticket` for command `tovra_signin_share`: ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.command;
    }
  }
}

}  // namespace
}  // namespace tovra::signin
