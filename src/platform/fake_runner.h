#pragma once
// A scripted Runner for unit tests: it records every call and answers from a
// list of rules, the first matching rule in the order they were added. A call
// that no rule matches answers "program not found", as a tool that is not
// installed does.
//
//   FakeRunner fake;
//   fake.on({"which", "spd-say"}, FakeRunner::exited(0, "/usr/bin/spd-say\n"));
//   fake.on({"spd-say"}, err("..."));
//   ... code under test calls fake.run(...) ...
//   EXPECT_EQ(fake.calls().at(0).argv[0], "which");

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tovra::platform {

class FakeRunner final : public Runner {
 public:
  using Matcher = std::function<bool(const RunOptions&)>;
  using Responder = std::function<Result<RunOutput>(const RunOptions&)>;

  // A call matches when its argv starts with prefix.
  FakeRunner& on(std::vector<std::string> prefix, Result<RunOutput> answer);
  FakeRunner& on(Matcher match, Result<RunOutput> answer);
  // The answer computed from the call (to echo stdin, look at env, ...).
  FakeRunner& on(Matcher match, Responder respond);

  Result<RunOutput> run(const RunOptions& options) override;
  // Answers like run(): an error stays an error, any output becomes a fresh
  // pid (from 100000 upwards; no process exists behind it).
  Result<int> spawn(const RunOptions& options) override;

  std::vector<RunOptions> calls() const;   // run() calls, in order
  std::vector<RunOptions> spawns() const;  // spawn() calls, in order
  // Convenience: the argv of every run() call.
  std::vector<std::vector<std::string>> argvs() const;

  // A normal exit with the given code and output.
  static RunOutput exited(int code, std::string out = {}, std::string err = {});

 private:
  struct Rule {
    Matcher match;
    Responder respond;
  };
  Result<RunOutput> answer(const RunOptions& options) const;

  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<RunOptions> calls_;
  std::vector<RunOptions> spawns_;
  int next_pid_ = 100000;
};

}  // namespace tovra::platform
