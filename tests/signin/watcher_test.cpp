// The signed-out watcher with a fake window, and the command-line modes'
// lines and exit codes with an in-memory vault.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_window.h"
#include "signin/startup.h"
#include "signin/watcher.h"
#include "signin_fixture.h"

namespace tovra::signin {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindow;
using testing::OLD_TOKEN;
using testing::START;
using testing::write_file;

const std::string WALL_LINE = "signed out elsewhere: clearing this app's cookies and showing the sign-in wall";

// Adds to the common fixture what the watcher needs: an existing sign-in folder, a short polling
// interval and a window already showing the panel.
class SignedOutWatcher : public testing::SigninFixture {
 public:
  SignedOutWatcher() {
    // The base fixture only names the folder; stamp() opens a file in it, and an output stream
    // does not create missing parent folders.
    std::filesystem::create_directories(dir());
    deps_.watch_interval = 50ms;
  }
  void stamp(const std::string& text) { write_file(dir() / "signed-out-at", text); }
  std::shared_ptr<FakeWindow> window() {
    return std::make_shared<FakeWindow>("main", "https://panel.tovra.example/app/vantu#signed-in");
  }
  template <class Pred>
  bool eventually(Pred pred) {
    // The deadline uses the real steady clock, not the fixture's clock_, which stands still unless
    // a test changes it.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last try after the deadline, in case the condition came true during the final sleep.
    return pred();
  }
};

// The steps run in order on one window, and clears and navigations are running totals: from a last
// seen value of 100, the step to 101 raises both to 1 and the repeat of 101 leaves them there.
TEST_F(SignedOutWatcher, ActsOnceOnANewerStamp) {
  auto w = window();
  last_signed_out_at().store(100);
  struct Step {
    const char* stamp;
    int clears;
    std::size_t navigations;
    std::int64_t seen;
  } steps[] = {
      {"100\n", 0, 0, 100},  // equal: nothing
      {"99", 0, 0, 100},     // older: nothing
      {"garbage", 0, 0, 100},
      {"101\n", 1, 1, 101},  // newer: acts
      {"101\n", 1, 1, 101},  // the same stamp again: nothing
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.stamp);
    stamp(s.stamp);
    // True is expected even where nothing was done: the result tells whether the window still
    // answers, not whether a sign-out was handled.
    EXPECT_TRUE(signout_elsewhere_check(*w, START, deps_));
    EXPECT_EQ(w->clears(), s.clears);
    EXPECT_EQ(w->navigations().size(), s.navigations);
    EXPECT_EQ(last_signed_out_at().load(), s.seen);
  }
  EXPECT_EQ(w->navigations(), std::vector<std::string>{START});
  EXPECT_EQ(log(), std::vector<std::string>{WALL_LINE});

  // The last seen value is 101 here, so a missing file, read as 0, is older and must not clear the
  // window again.
  std::filesystem::remove(dir() / "signed-out-at");
  EXPECT_TRUE(signout_elsewhere_check(*w, START, deps_));
  EXPECT_EQ(w->clears(), 1) << "a deleted stamp reads as 0";
}

// The fixture resets the last seen value to 0, so a stamp of 5 is newer. Clearing the cookies must
// not depend on having a usable address to go to.
TEST_F(SignedOutWatcher, AWallThatIsNoAddressClearsButGoesNowhere) {
  auto w = window();
  stamp("5");
  EXPECT_TRUE(signout_elsewhere_check(*w, "not an address", deps_));
  EXPECT_EQ(w->clears(), 1);
  EXPECT_TRUE(w->navigations().empty());
}

TEST_F(SignedOutWatcher, AClosedWindowEndsTheCheckAndTheThread) {
  auto w = window();
  (void)w->close();
  // Checked both without a stamp and with a new one, because the closed window has to be noticed
  // even when there is no sign-out to act on.
  EXPECT_FALSE(signout_elsewhere_check(*w, START, deps_));
  stamp("5");
  EXPECT_FALSE(signout_elsewhere_check(*w, START, deps_));

  auto open = window();
  // The destructor of a std::async future waits for its thread, so what the lambda captures by
  // reference outlives the thread. Closing the window below is what lets the thread end.
  auto done = std::async(std::launch::async, [&] { signout_watch_thread(open, START, deps_); });
  // 6 is above the 5 written earlier, so it is newer whatever value the checks on the closed
  // window left behind.
  stamp("6");
  // The thread clears and then navigates: both are awaited.
  ASSERT_TRUE(eventually([&] { return !open->navigations().empty(); }));
  EXPECT_EQ(open->clears(), 1);
  EXPECT_EQ(open->navigations(), std::vector<std::string>{START});
  // 200 ms is four polling intervals of 50 ms, enough for the thread to have met the same stamp
  // again without ending.
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "it goes on while the window answers";
  (void)open->close();
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
}

TEST_F(SignedOutWatcher, InstalledOnlyWhenSharedSignInIsOn) {
  ::setenv("TOVRA_SHARED_SIGNIN", "0", 1);
  auto off = window();
  install_signout_watch(off, START, deps_);
  EXPECT_EQ(off->focus_handlers(), 0u);
  EXPECT_EQ(off.use_count(), 1) << "no thread holds the window";

  ::unsetenv("TOVRA_SHARED_SIGNIN");
  // With an hour between polls, a clear seen right after gain_focus() can be put down to the focus
  // handler.
  deps_.watch_interval = 1h;  // only the focus hook acts within this test
  deps_.log = nullptr;        // the thread outlives this fixture
  auto on = window();
  install_signout_watch(on, START, deps_);
  EXPECT_EQ(on->focus_handlers(), 1u);
  EXPECT_TRUE(eventually([&] { return on.use_count() == 2; })) << "the watcher thread holds the window";
  // 9 is above the reset value of 0, so the first focus acts; the second finds the same stamp
  // already seen and leaves the count at 1.
  stamp("9");
  on->gain_focus();
  EXPECT_EQ(on->clears(), 1);
  EXPECT_EQ(on->navigations(), std::vector<std::string>{START});
  on->gain_focus();
  EXPECT_EQ(on->clears(), 1);
  (void)on->close();
}

using CommandLine = testing::SigninFixture;

// The state switch wins over the sign-out switch in either order, so a command line with both
// changes nothing. Switches must match a whole argument exactly: other case, a leading space, a
// single dash or an added "=1" all give None.
TEST(CommandLineSwitches, ModeSelection) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    CliMode mode;
  } cases[] = {
      {{"tovra-vantu"}, CliMode::None},
      {{"tovra-vantu", "--tovra-signin-state"}, CliMode::State},
      {{"tovra-vantu", "--tovra-signout"}, CliMode::Signout},
      {{"tovra-vantu", "--tovra-signout", "--tovra-signin-state"}, CliMode::State},
      {{"tovra-vantu", "--tovra-signin-state", "--tovra-signout"}, CliMode::State},
      {{"tovra-vantu", "https://panel.tovra.example/app/x", "--tovra-signout"}, CliMode::Signout},
      {{"--tovra-signout"}, CliMode::Signout},  // the program path counts
      {{"tovra-vantu", "--TOVRA-SIGNOUT"}, CliMode::None},
      {{"tovra-vantu", "--tovra-signout=1"}, CliMode::None},
      {{"tovra-vantu", "-tovra-signout"}, CliMode::None},
      {{"tovra-vantu", " --tovra-signout"}, CliMode::None},
      {{}, CliMode::None},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(cli_signin_mode(c.args), c.mode) << shown;
  }
  EXPECT_TRUE(cli_has_switch({"a", "b"}, "b"));
  EXPECT_FALSE(cli_has_switch({"a", "bb"}, "b"));
}

// The state mode has no failure result: no record, a value that is JSON but not a record, and a
// vault that cannot be read all print "signed out" with exit code 0.
TEST_F(CommandLine, StateLines) {
  struct Case {
    std::function<void(testing::SigninFixture&)> arrange;
    const char* line;
  } cases[] = {
      {[](testing::SigninFixture& f) { f.store_record("u1", OLD_TOKEN); }, "shared sign-in: signed in\n"},
      {[](testing::SigninFixture&) {}, "shared sign-in: signed out\n"},
      {[](testing::SigninFixture& f) { f.vault_.put(vault_ids(), "[1]"); }, "shared sign-in: signed out\n"},
      {[](testing::SigninFixture& f) {
         // The record is stored before the failure is switched on, so the case shows that a record
         // which is present but unreadable counts as signed out.
         f.store_record("u1", OLD_TOKEN);
         f.vault_.set_failure("locked");
       },
       "shared sign-in: signed out\n"},
  };
  for (const auto& c : cases) {
    // The cases share one vault, so the failure and the record left by the case before are cleared
    // first.
    vault_.set_failure(std::nullopt);
    (void)vault_.remove(vault_ids());
    c.arrange(*this);
    const auto o = signin_state_mode(deps_);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, c.line);
    EXPECT_EQ(o.err, "");
  }
  // The state comes from the vault alone; no case may contact the server.
  EXPECT_TRUE(server_.requests().empty());
}

// Signing out twice is no error: the second run finds no record, says so and still exits with 0.
// Failures exit with 2 and write to stderr only, with the reason in brackets.
TEST_F(CommandLine, SignOutLines) {
  store_record("u1", OLD_TOKEN);
  auto removed = signout_mode(deps_);
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.out, "shared sign-in: signed out (record removed)\n");
  EXPECT_EQ(removed.err, "");
  auto none = signout_mode(deps_);
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "shared sign-in: signed out (no record)\n");

  vault_.set_failure("locked");
  auto no_vault = signout_mode(deps_);
  EXPECT_EQ(no_vault.exit_code, 2);
  EXPECT_EQ(no_vault.out, "");
  EXPECT_EQ(no_vault.err, "shared sign-in: sign-out failed (no-vault)\n");

  // The vault works again here, so the failure that follows can only come from the lock.
  vault_.set_failure(std::nullopt);
  // The lock stays held in this variable until the test ends, so signout_mode() gives up after the
  // fixture's lock wait of 300 ms and reports busy.
  auto lock = acquire_device_lock(folder(), 0s);
  auto busy = signout_mode(deps_);
  EXPECT_EQ(busy.exit_code, 2);
  EXPECT_EQ(busy.err, "shared sign-in: sign-out failed (busy)\n");
}

}  // namespace
}  // namespace tovra::signin
