// The record over the live system: the snapshot and the process list of this
// machine, ending real children (alone and as a tree) and changing a real
// child's priority.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <fstream>

#include "support.h"
#include "system_monitor/processes.h"
#include "system_monitor/snapshot.h"

namespace tovra::system_monitor {
namespace {

namespace si = platform::sysinfo;
using testing::fs::directory_iterator;

std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testing::stat_field(e.path().string() + "/stat", 4) == std::to_string(parent)) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

class Live : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { state_ = new SystemMonitorState(si::live_source()); }
  static void TearDownTestSuite() { delete state_; }
  static SystemMonitorState* state_;
};
SystemMonitorState* Live::state_ = nullptr;

TEST_F(Live, SnapshotAndListOfThisMachine) {
  const Json snap = take_snapshot(*state_, Clock::now());
  for (const char* key :
       {"cpu", "memory", "disks", "networks", "temps", "load", "os", "processes"}) {
    EXPECT_TRUE(snap.contains(key)) << key;
  }
  EXPECT_EQ(snap["cpu"]["logical"], ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GT(snap["memory"]["total"].get<std::uint64_t>(), 0u);
  EXPECT_GT(snap["processes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(snap["load"].size(), 3u);
  EXPECT_TRUE(snap["os"]["uptime"].is_number_unsigned());

  const Json list = list_processes(*state_, self());
  EXPECT_EQ(list["self"], self());
  int mine = 0;
  for (const auto& row : list["processes"]) {
    if (row["pid"] == self()) {
      ++mine;
      EXPECT_EQ(row["ppid"], static_cast<std::uint32_t>(::getppid()));
      EXPECT_EQ(row["status"], "running");
    }
  }
  EXPECT_EQ(mine, 1);
}

TEST_F(Live, EndsARealChild) {
  const pid_t child = testing::start_child({"sleep", "60"});
  ASSERT_GT(child, 0);
  auto r =
      end_processes(*state_, static_cast<std::uint32_t>(child), false, self(), end_process_linux);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{{"asked", 1}, {"ended", 1}}));
  EXPECT_EQ(testing::reap(child), SIGKILL);
}

TEST_F(Live, EndsARealTree) {
  // Orphans come back to us, so the test can reap the grandchildren too.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The root of the tree outlives its children: a shell that waited for them
  // would end by itself once they were killed, before its own turn came.
  const pid_t shell = testing::start_child({"sh", "-c", "sleep 60 & sleep 60 & exec sleep 60"});
  ASSERT_GT(shell, 0);
  ASSERT_TRUE(testing::wait_until([&] { return children_of(shell).size() == 2; }));
  const auto sleepers = children_of(shell);

  auto r =
      end_processes(*state_, static_cast<std::uint32_t>(shell), true, self(), end_process_linux);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{{"asked", 3}, {"ended", 3}}));
  testing::reap(shell);
  // The sleepers came back to us when their parent ended, and are reaped here.
  for (pid_t s : sleepers) {
    EXPECT_TRUE(testing::wait_until([&] { return ::waitpid(s, nullptr, WNOHANG) == s; })) << s;
    EXPECT_EQ(::kill(s, 0), -1) << s;
  }
}

// "ended" counts processes that were running and are gone: a zombie in the
// table takes the signal and stays as it was.
TEST_F(Live, AZombieIsNotEnded) {
  const pid_t child = testing::start_child({"true"});
  ASSERT_GT(child, 0);
  const std::string stat = "/proc/" + std::to_string(child) + "/stat";
  ASSERT_TRUE(testing::wait_until([&] { return testing::stat_field(stat, 3) == "Z"; }));
  auto r =
      end_processes(*state_, static_cast<std::uint32_t>(child), false, self(), end_process_linux);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Json{{"asked", 1}, {"ended", 0}}));
  EXPECT_EQ(testing::reap(child), 0);
}

TEST_F(Live, RefusesTheShellAndItsParent) {
  int called = 0;
  const ProcessEnder count = [&](const si::Process&) { return ++called, false; };
  for (std::uint32_t pid : {0u, 1u, 4u, self(), static_cast<std::uint32_t>(::getppid())}) {
    auto r = end_processes(*state_, pid, true, self(), count);
    ASSERT_FALSE(r.ok()) << pid;
    EXPECT_EQ(r.error(), CANNOT_END_TEXT) << pid;
  }
  EXPECT_EQ(called, 0);
}

TEST(LivePriority, NiceOfARealChild) {
  const pid_t child = testing::start_child({"sleep", "60"});
  ASSERT_GT(child, 0);
  const auto pid = static_cast<std::uint32_t>(child);
  const auto nice_now = [&] {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(child));
  };
  ASSERT_TRUE(change_priority(pid, "below", self(), set_priority_linux).ok());
  EXPECT_EQ(nice_now(), 10);
  ASSERT_TRUE(change_priority(pid, "efficiency", self(), set_priority_linux).ok());
  EXPECT_EQ(nice_now(), 19);
  // Going back up needs the right to raise priorities.
  auto up = change_priority(pid, "high", self(), set_priority_linux);
  if (::geteuid() == 0) {
    ASSERT_TRUE(up.ok()) << up.error();
    EXPECT_EQ(nice_now(), -10);
  } else {
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.error(), MORE_RIGHTS_TEXT);
  }
  ::kill(child, SIGKILL);
  testing::reap(child);

  auto gone = change_priority(pid, "low", self(), set_priority_linux);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), MORE_RIGHTS_TEXT);
}

}  // namespace
}  // namespace tovra::system_monitor
