// The commands through a real command context in the system monitor's own
// product (this program links its identity): set-up's record over the live
// system, real answers, real children and the real GPU sampler thread.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "command_context.h"
#include "platform/process.h"
#include "support.h"
#include "system_monitor/commands.h"
#include "system_monitor/processes.h"

namespace tovra::system_monitor {
namespace {

using testing::call;

// Drives the registered commands against the live system: one application context is built for the
// whole suite, its state is made by the set-up code, and each test sends requests through call and
// compares the ok or err answer. Because the context is shared, state carries over from one test
// to the next. The ending test works on a child process it starts itself, and the GPU test must
// make the first sysmon_gpus request of the program, as that request starts the sampler.
Json ok(Json v) { return {{"ok", std::move(v)}}; }
Json fail(std::string text) { return {{"err", std::move(text)}}; }

class Product : public ::testing::Test {
 protected:
  // Building the record reads the live system, so it is done once for the suite and not before
  // each test.
  static void SetUpTestSuite() {
    app_ = new webview::App(webview::AppConfig{});
    register_system_monitor_record(*app_);
  }
  static void TearDownTestSuite() { delete app_; }
  static webview::App* app_;
};
webview::App* Product::app_ = nullptr;

TEST_F(Product, SetUpMakesTheRecord) {
  ASSERT_TRUE(require_system_monitor_app().ok());
  // The later tests need this state in the context; an assertion stops here and avoids a null
  // record further on.
  ASSERT_NE(app_->try_state<SystemMonitorState>(), nullptr);

  const Json snap = call(*app_, "sysmon_snapshot", sysmon_snapshot);
  ASSERT_TRUE(snap.contains("ok")) << snap;
  std::string keys;
  for (const auto& [k, v] : snap["ok"].items()) keys += k + " ";
  // Each key is followed by a space, hence the one at the end. An added, missing or renamed block
  // changes the text.
  EXPECT_EQ(keys, "cpu disks load memory networks os processes temps ");

  const Json list = call(*app_, "sysmon_processes", sysmon_processes);
  ASSERT_TRUE(list.contains("ok")) << list;
  EXPECT_EQ(list["ok"].size(), 2u);
  EXPECT_EQ(list["ok"]["self"], static_cast<std::uint32_t>(::getpid()));
  // The snapshot counts the table of the latest process refresh.
  EXPECT_EQ(call(*app_, "sysmon_snapshot", sysmon_snapshot)["ok"]["processes"],
            list["ok"]["processes"].size());
}

TEST_F(Product, EndingAndPriorities) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The child sleeps far longer than the test needs, so it is still alive when its priority is
  // changed and when it is ended.
  const pid_t child = testing::start_child({"sleep", "60"});
  // Must stop the test on failure: the pid is handed to the kill command below, and a value of -1
  // would turn into a huge unsigned pid.
  ASSERT_GT(child, 0);
  const auto pid = static_cast<std::uint32_t>(child);
  const std::string cannot(CANNOT_END_TEXT);
  const std::string not_allowed(NOT_ALLOWED_TEXT);
  // The order matters: the refusals leave the child alone, then its priority is lowered, and the
  // ending comes last because nothing can follow it. A null "tree" is accepted and ends one
  // process, like a missing one.
  const std::pair<std::pair<std::string, Json>, Json> cases[] = {
      {{"sysmon_kill", {{"pid", self}}}, fail(cannot)},
      {{"sysmon_kill", {{"pid", static_cast<std::uint32_t>(::getppid())}}}, fail(cannot)},
      {{"sysmon_kill", {{"pid", 2}, {"tree", true}}}, fail(cannot)},
      {{"sysmon_priority", {{"pid", 3}, {"level", "low"}}}, fail(not_allowed)},
      {{"sysmon_priority", {{"pid", self}, {"level", "low"}}}, fail(not_allowed)},
      {{"sysmon_priority", {{"pid", pid}, {"level", "below"}}}, ok(nullptr)},
      {{"sysmon_kill", {{"pid", pid}, {"tree", nullptr}}}, ok({{"asked", 1}, {"ended", 1}})},
  };
  for (const auto& [request, answer] : cases) {
    const auto& [command, args] = request;
    auto handler = command == "sysmon_kill" ? sysmon_kill : sysmon_priority;
    // Just before the child is ended, its nice value, field 19 of its stat file, must be 10. This
    // proves that the "below" request reached the system and did not merely answer ok.
    if (command == "sysmon_kill" && args["pid"] == pid) {
      EXPECT_EQ(testing::stat_field("/proc/" + std::to_string(child) + "/stat", 19), "10");
    }
    EXPECT_EQ(call(*app_, command, handler, args), answer) << command << " " << args;
  }
  // The signal shows that the child was killed and did not finish its sleep; reaping it also
  // leaves no zombie behind.
  EXPECT_EQ(testing::reap(child), SIGKILL);
}

TEST_F(Product, ListsAndRun) {
  // With PowerShell installed the lists would hold whatever the host has, so fixed answers are
  // compared only where it is missing.
  if (!platform::find_program("powershell")) {
    EXPECT_EQ(call(*app_, "sysmon_services", sysmon_services), ok({{"services", Json::array()}}));
    EXPECT_EQ(call(*app_, "sysmon_startup", sysmon_startup), ok({{"startup", Json::array()}}));
    EXPECT_EQ(call(*app_, "sysmon_app_windows", sysmon_app_windows), ok({{"pids", Json::array()}}));
  }
  // Text of nothing but white space is refused as "empty" before any program is looked up.
  EXPECT_EQ(call(*app_, "sysmon_run", sysmon_run, {{"cmd", " \t "}}), fail("empty"));
  EXPECT_EQ(call(*app_, "sysmon_run", sysmon_run, {{"cmd", "no-such-program-here --x"}}),
            fail("program not found"));
  // The answer is null on a successful start; it carries no exit code, as the command is not
  // waited for.
  EXPECT_EQ(call(*app_, "sysmon_run", sysmon_run, {{"cmd", "true"}}), ok(nullptr));
}

TEST_F(Product, GpuSnapshotsFromTheSampler) {
  // The first call starts the sampler and answers the value before any reading.
  EXPECT_EQ(call(*app_, "sysmon_gpus", sysmon_gpus),
            ok({{"gpus", Json::array()}, {"procs", Json::object()}}));
  // The sampler's first stored reading carries its time.
  Json later;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        // Kept outside the lambda so that a timeout prints the last answer received.
        later = call(*app_, "sysmon_gpus", sysmon_gpus);
        return later["ok"].contains("t");
      },
      std::chrono::seconds(60)))
      << later;
  EXPECT_TRUE(later["ok"]["gpus"].is_array());
  EXPECT_TRUE(later["ok"]["procs"].is_object());
  // The lower bound shows that the reading carries a calendar time and not a count since the
  // sampler's start.
  EXPECT_GT(later["ok"]["t"].get<std::uint64_t>(), 1700000000u);
}

}  // namespace
}  // namespace tovra::system_monitor
