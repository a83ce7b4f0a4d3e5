/*
 * Answers run and spawn requests from scripted rules instead of starting programs. on() appends
 * rules; run() and spawn() first record the options, then let answer() pick a rule, so requests
 * that match nothing are recorded too. One mutex guards the rules, both records and the pid
 * counter, and is released before a matcher or responder is called.
 */
#include "platform/fake_runner.h"

#include <algorithm>
#include <utility>

namespace tovra::platform {

FakeRunner& FakeRunner::on(std::vector<std::string> prefix, Result<RunOutput> answer) {
  return on(
      [prefix = std::move(prefix)](const RunOptions& o) {
        // The size test must come first, since std::equal reads prefix.size() elements of argv. An
        // empty prefix matches every request.
        return o.argv.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), o.argv.begin());
      },
      std::move(answer));
}

FakeRunner& FakeRunner::on(Matcher match, Result<RunOutput> answer) {
  return on(std::move(match),
            Responder([answer = std::move(answer)](const RunOptions&) { return answer; }));
}

FakeRunner& FakeRunner::on(Matcher match, Responder respond) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(match), std::move(respond)});
  return *this;
}

Result<RunOutput> FakeRunner::answer(const RunOptions& options) const {
  // The rules are matched outside the lock, so a responder may use the fake.
  std::vector<Rule> rules;
  {
    std::lock_guard lock(mutex_);
    // Works on a copy: a rule added by a responder counts from the next request on.
    rules = rules_;
  }
  for (const auto& rule : rules) {
    // The earliest matching rule wins, so a narrow prefix has to be added before a broader one.
    if (rule.match(options)) return rule.respond(options);
  }
  return err(std::string(PROGRAM_NOT_FOUND));
}

Result<RunOutput> FakeRunner::run(const RunOptions& options) {
  {
    // The lock ends with this block because answer() takes mutex_ itself.
    std::lock_guard lock(mutex_);
    calls_.push_back(options);
  }
  return answer(options);
}

Result<int> FakeRunner::spawn(const RunOptions& options) {
  {
    std::lock_guard lock(mutex_);
    spawns_.push_back(options);
  }
  auto a = answer(options);
  // A failed answer uses up no pid; a successful one only lets the spawn pass, and its output is
  // dropped.
  if (!a) return std::move(a).take_error();
  std::lock_guard lock(mutex_);
  return next_pid_++;
}

std::vector<RunOptions> FakeRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<RunOptions> FakeRunner::spawns() const {
  std::lock_guard lock(mutex_);
  return spawns_;
}

// Covers requests made through run() only, in the order they were recorded.
std::vector<std::vector<std::string>> FakeRunner::argvs() const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<std::string>> out;
  out.reserve(calls_.size());
  for (const auto& c : calls_) out.push_back(c.argv);
  return out;
}

RunOutput FakeRunner::exited(int code, std::string out, std::string err) {
  RunOutput r;
  r.exit_code = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

}  // namespace tovra::platform
