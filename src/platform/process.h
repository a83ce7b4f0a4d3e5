#pragma once
// Child processes: always an argument vector, never a shell. Every descriptor
// we create is close-on-exec and the child receives only 0, 1 and 2; stdin is
// /dev/null unless data is given; both output pipes are drained together by
// one poll loop; every child is reaped.
//
// Families take a Runner& so their tests can pass a FakeRunner
// (platform/fake_runner.h); production passes system_runner().

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tovra::platform {

// The text every runner answers when the program cannot be started because it
// is not there (or is not executable).
inline constexpr std::string_view PROGRAM_NOT_FOUND = "program not found";

struct RunOptions {
  // argv[0] is looked up on PATH when it contains no '/'. The PATH used is the
  // child's: the given or inherited environment after env_changes. Empty and
  // relative PATH entries are skipped, so a bare name never resolves into the
  // current folder.
  std::vector<std::string> argv;
  // Whole environment as "K=V"; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  // Set (value) or unset (nullopt) on top of the inherited or given
  // environment, in order.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  // nullopt: stdin from /dev/null. Written while both outputs are read.
  std::optional<std::string> stdin_data;
  bool capture_stdout = true;  // false: /dev/null
  bool capture_stderr = true;  // false: /dev/null
  // run() only: the child gets SIGKILL once this is exceeded and timed_out is
  // set; run() then returns without waiting for the pipes to close (a
  // grandchild may hold them).
  std::optional<std::chrono::milliseconds> timeout;
  std::string cwd;  // empty: inherit
  // Bytes kept per stream; the rest is drained and dropped.
  std::size_t max_output = std::size_t{64} << 20;
  // true: the child shares our stdout and stderr, and our stdin unless
  // stdin_data is given (for a program instance we start). The capture flags
  // are then ignored.
  bool inherit_stdio = false;
  // true: the child leads a session of its own (setsid), so it has no
  // controlling terminal and outlives the end of ours.
  bool new_session = false;
};

struct RunOutput {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;  // raw bytes
  std::string err;
  bool success() const { return exit_code == 0 && !timed_out; }
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Starts the program, feeds stdin, drains both pipes together, waits and
  // reaps. Errors: PROGRAM_NOT_FOUND when argv is empty, when argv[0] is not
  // on PATH, or when it does not exist or is not executable; otherwise
  // "<strerror> (os error N)" (a cwd that cannot be entered, an argument or
  // variable holding a NUL byte, an exec format error, ...). Safe to call
  // from many threads at once.
  virtual Result<RunOutput> run(const RunOptions& options) = 0;
  // Starts the program and does not wait: returns its pid. A reaper collects
  // the child when it ends, so the pid must not be waited for by the caller.
  // stdout and stderr go to /dev/null unless inherit_stdio; stdin_data, when
  // given, is written by the reaper before it waits. The timeout and
  // max_output do not apply. Same errors as run().
  virtual Result<int> spawn(const RunOptions& options) = 0;
};

// The Linux implementation (one process-wide instance).
Runner& system_runner();

// Finds a program on our PATH as the runner does: a name with '/' is taken as
// it is; otherwise the first absolute PATH entry holding an executable regular
// file of that name. nullopt when absent.
std::optional<std::string> find_program(std::string_view name);

// Path of the running program (/proc/self/exe), or the OS error text.
Result<std::string> current_exe();

}  // namespace tovra::platform
