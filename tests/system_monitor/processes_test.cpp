// Process rows, the list, the choice of processes to end and the priority
// classes on the fixture tree; the Windows forms through a fake runner.

#include "system_monitor/processes.h"

#include <gtest/gtest.h>

#include "platform/fake_runner.h"
#include "support.h"

namespace tovra::system_monitor {
namespace {

namespace si = platform::sysinfo;
using platform::FakeRunner;
using testing::FixtureTree;

// These tests feed hand-built processes, the "machine" fixture tree and a fake runner to the row,
// list, ending and priority code, and compare whole answers. Row tests call process_row directly,
// while list and ending tests go through a SystemMonitorState that reads the tree. Endings and
// priority changes take a callback that does the real work, so the tests pass recorders and see
// exactly which pids would be touched. The account table holds uid 1000 twice on purpose: the rows
// expect "alice", so the first match wins.
const std::vector<si::User> USERS = {{"0", "root"}, {"1000", "alice"}, {"1000", "shadow"}};

// Fills in just the pid and the two name sources; the other fields keep their defaults, so a test
// sets what it wants to see in the row.
si::Process process(std::string name, std::optional<std::string> exe) {
  si::Process p;
  p.pid = 42;
  p.name = std::move(name);
  p.exe = std::move(exe);
  return p;
}

// The executable replaces the name only when the name is exactly 15 bytes long and the file name
// begins with it. "fourteen-bytes" has 14 bytes and stays as it is, and a file name that merely
// ends in the 15 bytes does not count.
TEST(ProcessRow, NamesFromTheExecutable) {
  struct Case {
    std::string name;
    std::optional<std::string> exe;
    std::string shown;
  };
  // The path "/" has no file name and so falls back to the process name, while a path without a
  // slash is a file name as a whole. Bytes that are not UTF-8 come out as U+FFFD, from either
  // source.
  const Case cases[] = {
      // The kernel cut the name at 15 bytes: the executable's file name completes it.
      {"fixture-long-pr", "/opt/app/fixture-long-process-name", "fixture-long-process-name"},
      {"fixture-long-pr", "/opt/app/fixture-long-pr", "fixture-long-pr"},
      {"fourteen-bytes", "/usr/bin/fourteen-bytes-and-more", "fourteen-bytes"},
      {"abcdefghijklmno", "/usr/bin/zzz-abcdefghijklmno", "abcdefghijklmno"},
      {"abcdefghijklmno", std::nullopt, "abcdefghijklmno"},
      {"abcdefghijklmno", "/", "abcdefghijklmno"},
      {"abcdefghijklmno", "abcdefghijklmnop", "abcdefghijklmnop"},
      {"abcdefghijklmno", "/x/abcdefghijklmno\xff", "abcdefghijklmno\uFFFD"},
      {"bad\xfe", std::nullopt, "bad\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process_row(process(c.name, c.exe), USERS, 1)["name"], c.shown) << c.name;
  }
}

TEST(ProcessRow, EveryField) {
  si::Process p = process("fixture-long-pr", "/opt/app/fixture-long-process-name");
  p.parent = 1;
  // Arguments are joined with single spaces and get no quotes, so the argument boundaries in
  // "value with space" are lost in the row.
  p.cmd = {"fixture-long-process-name", "--flag", "value with space"};
  p.owner = "1000";
  // Processor use is divided by the core count: 50 over the 4 cores passed below gives 12.5.
  p.cpu = 50;
  p.memory = 1024;
  p.virtual_memory = 4096;
  p.state = si::ProcessState::Idle;
  p.start_time = 1700000200;
  p.run_time = 4800;
  p.read_bytes = 7000;
  p.previous_read_bytes = 5000;
  p.written_bytes = 10;
  // The earlier count is above the present one (30 against 10), so the row must show 0 written
  // bytes and not a wrapped unsigned difference. Reading gives the plain difference, 7000 - 5000 =
  // 2000.
  p.previous_written_bytes = 30;
  const Json expected = {{"pid", 42},
                         {"ppid", 1},
                         {"name", "fixture-long-process-name"},
                         {"cpu", 12.5},
                         {"mem", 1024},
                         {"vmem", 4096},
                         {"status", "sleeping"},
                         {"start", 1700000200},
                         {"run", 4800},
                         {"user", "alice"},
                         {"exe", "/opt/app/fixture-long-process-name"},
                         {"cmd", "fixture-long-process-name --flag value with space"},
                         {"read", 2000},
                         {"written", 0}};
  EXPECT_EQ(process_row(p, USERS, 4), expected);

  // Values that are not known become null, but a missing command line becomes an empty text. Uid
  // 4242 is in no account, which gives the same null user as having no owner at all.
  si::Process bare = process("x", std::nullopt);
  bare.owner = "4242";
  bare.cpu = 30;
  const Json row = process_row(bare, USERS, 0);  // cores below 1 count as 1
  EXPECT_EQ(row["ppid"], nullptr);
  EXPECT_EQ(row["user"], nullptr);
  EXPECT_EQ(row["exe"], nullptr);
  EXPECT_EQ(row["cmd"], "");
  EXPECT_EQ(row["cpu"], 30.0);
  EXPECT_EQ(process_row(process("x", std::nullopt), USERS, 1)["user"], nullptr);

  // Idle and Sleeping share one word, so the page cannot tell them apart.
  const std::pair<si::ProcessState, std::string> words[] = {
      {si::ProcessState::Running, "running"},   {si::ProcessState::Idle, "sleeping"},
      {si::ProcessState::Sleeping, "sleeping"}, {si::ProcessState::Stopped, "stopped"},
      {si::ProcessState::Zombie, "zombie"},     {si::ProcessState::Dead, "dead"},
      {si::ProcessState::Other, "other"},
  };
  for (const auto& [state, word] : words) EXPECT_EQ(state_word(state), word);
}

TEST(ProcessList, RowsOfTheTable) {
  FixtureTree tree("machine");
  SystemMonitorState state(tree.config());
  // The second argument is the pid taken as the shell's own; it comes back as "self" and does not
  // filter the list, which still has 300.
  const Json answer = list_processes(state, 300);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer["self"], 300);
  std::vector<std::uint32_t> pids;
  for (const auto& row : answer["processes"]) pids.push_back(row["pid"]);
  // Rows come in ascending pid order. The index lookups below rely on it: [2] is 300, [3] is 301,
  // [4] is 302 and [6] is 304.
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{1, 200, 300, 301, 302, 303, 304}));
  const Json& row = answer["processes"][2];
  EXPECT_EQ(row["name"], "fixture-long-process-name");
  EXPECT_EQ(row["user"], "alice");
  EXPECT_EQ(row["status"], "running");
  EXPECT_EQ(row["start"], 1700000200);
  EXPECT_EQ(answer["processes"][3]["user"], "bob");
  EXPECT_EQ(answer["processes"][4]["user"], nullptr);  // uid 4242 has no account
  EXPECT_EQ(answer["processes"][6]["status"], "other");

  // A process that started after the record was made has no owner or command line.
  tree.write("proc/305/stat", "305 (late) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 46000 4096 1\n");
  // Uid 1000 would resolve to "alice", so the null user expected below shows that the owner of a
  // late process is not looked up.
  tree.write("proc/305/status", "Uid:\t1000\t1000\t1000\t1000\n");
  // The explicit length keeps the closing NUL, which ends each argument in a cmdline file; a plain
  // literal would stop before it.
  tree.write("proc/305/cmdline", std::string("late\0", 5));
  // The same state is listed again, so the table is refreshed while the owners and command lines
  // known from its start are kept.
  const Json later = list_processes(state, 300);
  ASSERT_EQ(later["processes"].size(), 8u);
  EXPECT_EQ(later["processes"][7]["pid"], 305);
  EXPECT_EQ(later["processes"][7]["user"], nullptr);
  EXPECT_EQ(later["processes"][7]["cmd"], "");
}

TEST(ProcessEnd, ChoosesAndOrdersTheTargets) {
  // Fixture tree: 300 has the children 301 and 302; 303 is a child of 301.
  FixtureTree tree("machine");
  // One state serves all the cases. The callbacks only record, so the fixture processes stay in
  // the table and no case affects the next.
  SystemMonitorState state(tree.config());
  struct Case {
    std::uint32_t pid;
    bool tree;
    std::uint32_t own;
    Json answer;
    std::vector<std::uint32_t> ended;
  };
  // A refusal is an error and calls nothing, unlike a pid that does not exist, which is a success
  // with 1 asked and 0 ended.
  const Json refused = {{"err", std::string(CANNOT_END_TEXT)}};
  const auto counts = [](int asked, int ended) {
    return Json{{"ok", {{"asked", asked}, {"ended", ended}}}};
  };
  // The fields are the requested pid, whether to take its descendants, and the shell's own pid.
  // With 303 as the shell, ending the tree of 300 leaves it out and asks for 3. Pid 5 passes the
  // check that refuses 4, but the tree has no such process.
  const Case cases[] = {
      {0, false, 12345, refused, {}},
      {4, true, 12345, refused, {}},
      {300, false, 300, refused, {}},
      // 300 is the parent of the shell (301).
      {300, true, 301, refused, {}},
      {999, false, 12345, counts(1, 0), {}},
      {999, true, 12345, counts(1, 0), {}},
      {302, false, 12345, counts(1, 1), {302}},
      // Deepest first, the requested process last.
      {300, true, 12345, counts(4, 4), {303, 302, 301, 300}},
      // The shell itself is never a target, nor reached through.
      {300, true, 303, counts(3, 3), {302, 301, 300}},
      {5, true, 12345, counts(1, 0), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> ended;
    auto r = end_processes(state, c.pid, c.tree, c.own, [&](const si::Process& p) {
      ended.push_back(p.pid);
      return true;
    });
    // Success and refusal are folded into one Json value, so a single comparison covers both the
    // kind of answer and its content.
    const Json got = r.ok() ? Json{{"ok", *r}} : Json{{"err", r.error()}};
    EXPECT_EQ(got, c.answer) << c.pid << " tree " << c.tree << " own " << c.own;
    EXPECT_EQ(ended, c.ended) << c.pid << " tree " << c.tree << " own " << c.own;
  }

  // A failed ending only lowers the count.
  int tries = 0;
  // The callback fails for 301, which comes third in the order 303, 302, 301, 300. Four tries show
  // that 300 is still attempted after the failure.
  auto r = end_processes(state, 300, true, 12345, [&](const si::Process& p) {
    ++tries;
    return p.pid != 301;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Json{{"asked", 4}, {"ended", 3}}));
  EXPECT_EQ(tries, 4);
}

// Only exit code 0 counts as ended. A failing taskkill and a missing one both give false, without
// an error text.
TEST(ProcessEnd, TheWindowsForm) {
  si::Process p = process("x", std::nullopt);
  p.pid = 4321;
  struct Case {
    std::optional<int> exit;  // nullopt: no such program
    bool ended;
  };
  for (const Case& c : {Case{0, true}, Case{128, false}, Case{std::nullopt, false}}) {
    FakeRunner fake;
    // With no rule registered the fake runner has no such program, yet it still records the
    // attempt, so the argument check below holds for every case.
    if (c.exit) fake.on({"taskkill.exe"}, FakeRunner::exited(*c.exit));
    EXPECT_EQ(end_process_taskkill(fake, p), c.ended);
    ASSERT_EQ(fake.argvs().size(), 1u);
    EXPECT_EQ(fake.argvs()[0], (std::vector<std::string>{"taskkill.exe", "/PID", "4321", "/F"}));
  }
}

TEST(Priority, LevelsAndRefusals) {
  // Levels match exactly and with case: "Low", the empty text and "realtime" all fall back to
  // Normal instead of being refused.
  const std::pair<std::string, PriorityClass> levels[] = {
      {"low", PriorityClass::Idle},          {"efficiency", PriorityClass::Idle},
      {"below", PriorityClass::BelowNormal}, {"above", PriorityClass::AboveNormal},
      {"high", PriorityClass::High},         {"normal", PriorityClass::Normal},
      {"Low", PriorityClass::Normal},        {"", PriorityClass::Normal},
      {"realtime", PriorityClass::Normal},
  };
  for (const auto& [level, cls] : levels) {
    // Starts empty so that a setter that was never called shows up as a mismatch, even where
    // Normal is expected.
    std::optional<PriorityClass> seen;
    auto r =
        change_priority(777, level, 10, [&](std::uint32_t pid, PriorityClass c) -> Result<void> {
          EXPECT_EQ(pid, 777u);
          seen = c;
          return {};
        });
    EXPECT_TRUE(r.ok()) << level;
    EXPECT_EQ(seen, cls) << level;
  }
  // Pids 0 and 4 and the shell's own pid, 10, are refused before the setter runs, so nothing is
  // changed on the way to the error.
  for (std::uint32_t pid : {0u, 4u, 10u}) {
    bool called = false;
    auto r = change_priority(pid, "high", 10, [&](std::uint32_t, PriorityClass) -> Result<void> {
      called = true;
      return {};
    });
    ASSERT_FALSE(r.ok()) << pid;
    EXPECT_EQ(r.error(), NOT_ALLOWED_TEXT) << pid;
    EXPECT_FALSE(called) << pid;
  }
  // The parent of the shell is not protected here.
  EXPECT_TRUE(change_priority(5, "low", 10, [](std::uint32_t, PriorityClass) -> Result<void> {
                return {};
              }).ok());
}

TEST(Priority, ThePowerShellForm) {
  struct Case {
    std::optional<std::string> out;  // nullopt: no such program
    std::optional<std::string> error;
  };
  // Success is read from the output: "ok" anywhere in it is enough, even after a broken byte.
  // Other output means missing rights, and a program that cannot start keeps the runner's own
  // error.
  const Case cases[] = {
      {"ok\r\n", std::nullopt},
      {"\xff ok", std::nullopt},
      {"", std::string(MORE_RIGHTS_TEXT)},
      {"Cannot find a process with the process identifier 9.\r\n", std::string(MORE_RIGHTS_TEXT)},
      {std::nullopt, "program not found"},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    // The exit code is 1 in all cases, including the successful ones, which shows that neither it
    // nor the error output decides the result.
    if (c.out) fake.on({"powershell"}, FakeRunner::exited(1, *c.out, "error text"));
    auto r = set_priority_powershell(fake, 9, PriorityClass::BelowNormal);
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional<std::string>(r.error()), c.error);
    ASSERT_EQ(fake.argvs().size(), 1u);
    // The script prints ok only if the assignment succeeded, since $? holds the success of the
    // last statement. This is the word the cases above look for.
    EXPECT_EQ(fake.argvs()[0],
              (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-Command",
                                        "(Get-Process -Id 9).PriorityClass='BelowNormal'; "
                                        "if($?){'ok'}"}));
  }
}

}  // namespace
}  // namespace tovra::system_monitor
