/*
 * Checks the fake that other tests use in place of the real process runner. Rules are added with
 * on() and tried in order, and both run() and spawn() answer from them. Each request is recorded,
 * in calls() for runs and in spawns() for spawns, whether or not a rule matched.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/fake_runner.h"

namespace tovra::platform {
namespace {

RunOptions call(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  return o;
}

TEST(PlatformFakeRunner, AnswersFromTheFirstMatchingRule) {
  FakeRunner fake;
  // A rule matches the beginning of argv, so the longer one must come first: {"which", "spd-say"}
  // gets exit code 0, while {"which", "other"} falls through to the next rule and gets 1.
  fake.on({"which", "spd-say"}, FakeRunner::exited(0, "/usr/bin/spd-say\n"))
      .on({"which"}, FakeRunner::exited(1))
      .on([](const RunOptions& o) { return o.stdin_data.has_value(); },
          FakeRunner::Responder([](const RunOptions& o) {
            return Result<RunOutput>(FakeRunner::exited(0, *o.stdin_data));
          }))
      .on({"broken"}, err("Permission denied (os error 13)"));

  struct Case {
    RunOptions options;
    std::optional<int> exit_code;  // nullopt: an error is expected
    std::string out_or_error;
  };
  RunOptions echo = call({"cat"});
  // No rule names "cat"; this request is matched by the predicate that looks for stdin data, and
  // the responder computes the reply from the request.
  echo.stdin_data = "echoed";
  const Case cases[] = {
      {call({"which", "spd-say"}), 0, "/usr/bin/spd-say\n"},
      {call({"which", "other"}), 1, ""},
      {call({"which"}), 1, ""},
      {echo, 0, "echoed"},
      {call({"broken", "x"}), std::nullopt, "Permission denied (os error 13)"},
      {call({"spd-say"}), std::nullopt, "program not found"},  // no rule
      {call({}), std::nullopt, "program not found"},
  };
  for (const auto& c : cases) {
    auto r = fake.run(c.options);
    ASSERT_EQ(r.ok(), c.exit_code.has_value()) << testing::PrintToString(c.options.argv);
    if (r.ok()) {
      EXPECT_EQ(r->exit_code, *c.exit_code);
      EXPECT_EQ(r->out, c.out_or_error);
    } else {
      EXPECT_EQ(r.error(), c.out_or_error);
    }
  }
  // Requests that ended in an error are counted as well, so the indexes below follow the order of
  // the table.
  ASSERT_EQ(fake.calls().size(), std::size(cases));
  EXPECT_EQ(fake.argvs()[1], (std::vector<std::string>{"which", "other"}));
  EXPECT_EQ(fake.calls()[3].stdin_data, "echoed");
  EXPECT_TRUE(fake.spawns().empty());
}

// The same kind of rule serves spawn, where an exit result turns into a made-up pid that differs
// per call. The spawn without a rule fails but is still recorded, and none of the three shows up
// among the runs.
TEST(PlatformFakeRunner, SpawnsAnswerPidsOrErrors) {
  FakeRunner fake;
  fake.on({"xdg-open"}, FakeRunner::exited(0));
  auto first = fake.spawn(call({"xdg-open", "/tmp/a"}));
  auto second = fake.spawn(call({"xdg-open", "/tmp/b"}));
  auto missing = fake.spawn(call({"explorer"}));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "program not found");
  ASSERT_EQ(fake.spawns().size(), 3u);
  EXPECT_EQ(fake.spawns()[1].argv[1], "/tmp/b");
  EXPECT_TRUE(fake.calls().empty());
}

TEST(PlatformFakeRunner, RecordsCallsFromManyThreads) {
  FakeRunner fake;
  fake.on({"tool"}, FakeRunner::exited(0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread writes its number as the argument, so the 1600 records can be counted per
    // thread: a lost record lowers one count and a mixed-up one shifts two.
    threads.emplace_back([&fake, t] {
      for (int i = 0; i < 200; ++i) (void)fake.run(call({"tool", std::to_string(t)}));
    });
  }
  for (auto& th : threads) th.join();
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 8u * 200u);
  std::vector<int> per_thread(8, 0);
  for (const auto& c : calls) ++per_thread.at(std::stoi(c.argv.at(1)));
  for (int n : per_thread) EXPECT_EQ(n, 200);
}

}  // namespace
}  // namespace tovra::platform
