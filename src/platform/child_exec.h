#pragma once
// Starting a child program: what the process runner and the pseudo terminal
// share. Between fork and exec the child of a threaded process may only make
// async-signal-safe calls, so everything it needs is prepared before the fork
// and the child only reads it. Internal to the platform layer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tovra::platform::child {

// execvp's search path when the environment has no PATH.
inline constexpr std::string_view DEFAULT_PATH = "/bin:/usr/bin";

// What the child reports through its close-on-exec pipe when it cannot exec.
enum class Stage : int { Setup = 1, Chdir = 2, Exec = 3 };
struct Report {
  int stage;
  int error;
};

bool has_nul(std::string_view s);

// Calls f(candidate) for name joined to each absolute entry of a PATH text
// (an empty or relative entry would resolve against the current folder);
// stops when f returns true.
template <class F>
void for_each_on_path(std::string_view path, std::string_view name, F&& f) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find(':', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view dir = path.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (f(std::move(candidate))) return;
  }
}

// The argument vector, the environment and the folder of one child. The
// pointer arrays point into the text vectors' elements, which keep their
// place when the plan itself moves.
struct ExecPlan {
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;  // "NAME=value"
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<std::string> candidates;  // paths to try in order, as execvp does
  std::string cwd;                      // empty: keep ours
};

// argv[0] is looked up on the environment's PATH (absolute entries only: an
// empty or relative one would resolve against the current folder) unless it
// holds a '/'. "program not found" for an empty name or no candidate; a NUL
// byte anywhere is EINVAL.
Result<ExecPlan> make_exec_plan(std::vector<std::string> argv, std::vector<std::string> env,
                                std::string cwd);

// In the child: reports the failed stage and ends the child.
[[noreturn]] void fail(int report_fd, Stage stage, int error);
// In the child, first: every handler and ignored signal back to default.
void reset_signal_dispositions();
// In the child, once 0, 1 and 2 are in place: marks every other descriptor
// close-on-exec, lifts the signal mask, changes folder and execs the
// candidates in order. Never returns.
[[noreturn]] void exec_plan(const ExecPlan& plan, int report_fd);

// The error text of a child's report: "program not found" when no candidate
// could be executed, else the system's text.
std::string report_text(const Report& r);

}  // namespace tovra::platform::child
