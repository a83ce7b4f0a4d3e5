/*
 * Prepares a program start before the fork and carries it out in the child. make_exec_plan does
 * the work that allocates: it refuses NUL bytes, finds candidate files and builds null-terminated
 * pointer arrays. exec_plan then only reads that plan and makes system calls; either the new
 * program takes over, or fail() sends a Report through report_fd and ends the child. report_text
 * turns such a Report into the error text. Signal dispositions must be reset before exec_plan,
 * which lifts the signal mask.
 */
#include "platform/child_exec.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"
#include "platform/process.h"

namespace tovra::platform::child {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

namespace {

std::string_view path_of(const std::vector<std::string>& env) {
  // The first PATH entry wins. An empty "PATH=" does not fall back to the default: it gives no
  // candidates. The result points into env, which must outlive it.
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) return std::string_view(e).substr(5);
  }
  return DEFAULT_PATH;
}

}  // namespace

Result<ExecPlan> make_exec_plan(std::vector<std::string> argv, std::vector<std::string> env,
                                std::string cwd) {
  if (argv.empty() || argv[0].empty()) return err(std::string(PROGRAM_NOT_FOUND));
  for (const auto& a : argv) {
    if (has_nul(a)) return err(text::os_error(EINVAL));
  }
  for (const auto& e : env) {
    if (has_nul(e)) return err(text::os_error(EINVAL));
  }
  if (has_nul(cwd)) return err(text::os_error(EINVAL));

  ExecPlan plan;
  // Refers into argv, so it may only be used until argv is moved into the plan.
  const std::string& name = argv[0];
  if (name.find('/') != std::string::npos) {
    plan.candidates.push_back(name);
  } else {
    for_each_on_path(path_of(env), name, [&](std::string candidate) {
      struct stat st {};
      // Only existence is checked here; whether a file can be executed is left to execve.
      // Returning false keeps the search going, so later entries remain as fallbacks.
      if (::stat(candidate.c_str(), &st) == 0) plan.candidates.push_back(std::move(candidate));
      return false;
    });
    if (plan.candidates.empty()) return err(std::string(PROGRAM_NOT_FOUND));
  }

  plan.argv_text = std::move(argv);
  plan.env_text = std::move(env);
  plan.cwd = std::move(cwd);
  // Pointers are taken only once the strings are in the plan. A copied plan would still point at
  // the strings of the plan it was copied from.
  for (auto& a : plan.argv_text) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env_text) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  return plan;
}

// Ends with _exit, so exit handlers and stdio buffers inherited from the parent are not run or
// flushed a second time.
void fail(int report_fd, Stage stage, int error) {
  const Report r{static_cast<int>(stage), error};
  ssize_t n;
  do {
    n = ::write(report_fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

void reset_signal_dispositions() {
  // Handlers and ignored signals (SIGPIPE above all) go back to default
  // before the mask the parent set for the fork is lifted.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
}

// Descriptors are marked rather than closed, so report_fd still works if a later step fails and
// closes by itself when exec succeeds.
void exec_plan(const ExecPlan& plan, int report_fd) {
  // Only 0, 1 and 2 survive exec, whatever other code in this process opened.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < (1 << 16); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Comes before the candidates are tried, so a relative name such as "./run" is resolved in the
  // new folder.
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) fail(report_fd, Stage::Chdir, errno);

  // The order of errors follows execvp: a missing file moves on to the next
  // entry, a permission error is remembered, anything else ends the search.
  bool denied = false;
  int last = ENOENT;
  for (const auto& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
    last = errno;
    if (last == EACCES) {
      denied = true;
    } else if (last != ENOENT && last != ENOTDIR && last != ESTALE && last != ENODEV &&
               last != ETIMEDOUT) {
      fail(report_fd, Stage::Exec, last);
    }
  }
  // A denied candidate outweighs later misses: EACCES followed by ENOENT is reported as EACCES.
  fail(report_fd, Stage::Exec, denied ? EACCES : last);
}

std::string report_text(const Report& r) {
  // The stage matters: ENOENT from chdir means a missing folder and keeps the system's text.
  if (static_cast<Stage>(r.stage) == Stage::Exec &&
      (r.error == ENOENT || r.error == EACCES || r.error == ENOTDIR)) {
    return std::string(PROGRAM_NOT_FOUND);
  }
  return text::os_error(r.error);
}

}  // namespace tovra::platform::child
