#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "common/text.h"
#include "platform/child_exec.h"
#include "platform/fd.h"

extern char** environ;

namespace tovra::platform {
namespace {

using Clock = std::chrono::steady_clock;
using text::os_error;

constexpr std::size_t CHUNK = 64 * 1024;

using child::ExecPlan;
using child::Stage;

void apply_change(std::vector<std::string>& env, const std::string& key,
                  const std::optional<std::string>& value) {
  const std::string prefix = key + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  if (value) env.push_back(prefix + *value);
}

Result<ExecPlan> make_plan(const RunOptions& o) {
  std::vector<std::string> env;
  if (o.env) {
    env = *o.env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& [key, value] : o.env_changes) {
    if (key.empty() || key.find('=') != std::string::npos || child::has_nul(key) ||
        (value && child::has_nul(*value))) {
      return err(os_error(EINVAL));
    }
    apply_change(env, key, value);
  }
  return child::make_exec_plan(o.argv, std::move(env), o.cwd);
}

// The child side between fork and exec: async-signal-safe calls only.
// std_fds[i] is the descriptor to install as i, or -1 to keep ours.
[[noreturn]] void child_exec(const ExecPlan& plan, const int (&std_fds)[3], bool new_session,
                             int report_fd) {
  child::reset_signal_dispositions();
  if (new_session && ::setsid() < 0) child::fail(report_fd, Stage::Setup, errno);

  int fds[3] = {std_fds[0], std_fds[1], std_fds[2]};
  // A source that already sits on 0..2 could be overwritten by an earlier dup2.
  for (int& fd : fds) {
    if (fd >= 0 && fd < 3) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) child::fail(report_fd, Stage::Setup, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (fds[i] >= 0) {
      if (::dup2(fds[i], i) < 0) child::fail(report_fd, Stage::Setup, errno);
    } else {
      ::fcntl(i, F_SETFD, 0);  // shared with us; may be closed, which is fine
    }
  }
  child::exec_plan(plan, report_fd);
}

pid_t wait_retry(pid_t pid, int* status, int flags) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, flags);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Owns a started child until it has been reaped: on any early exit (an error
// or an exception) the child is killed and reaped, so no zombie is left.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill();
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  void kill() const { ::kill(pid_, SIGKILL); }  // not reaped yet, so the pid is still ours
  // The wait status, or nullopt when the child was collected elsewhere (a
  // process that ignores SIGCHLD has its children reaped by the kernel).
  std::optional<int> wait() {
    int status = 0;
    const bool ok = wait_retry(pid_, &status, 0) == pid_;
    pid_ = -1;
    if (!ok) return std::nullopt;
    return status;
  }
  pid_t release() { return std::exchange(pid_, -1); }

 private:
  pid_t pid_;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return err(os_error(errno));
  return Pipe{Fd(p[0]), Fd(p[1])};
}

Result<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return err(os_error(errno));
  return {};
}

// A started child with the parent's ends of its pipes.
struct Started {
  std::unique_ptr<Child> child;
  Fd in;   // write end of the child's stdin, when stdin_data was given
  Fd out;  // read end of the child's stdout, when captured
  Fd err;  // read end of the child's stderr, when captured
};

Result<Started> start(const RunOptions& o, bool capture) {
  auto plan = make_plan(o);
  if (!plan) return std::move(plan).take_error();

  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return err(os_error(errno));

  Started s;
  Fd child_ends[3];
  int std_fds[3] = {-1, -1, -1};
  if (o.stdin_data) {
    auto p = make_pipe();
    if (!p) return std::move(p).take_error();
    s.in = std::move(p->write);
    child_ends[0] = std::move(p->read);
    std_fds[0] = child_ends[0].get();
  } else if (!o.inherit_stdio) {
    std_fds[0] = null_fd.get();
  }
  const bool wants[3] = {false, capture && o.capture_stdout, capture && o.capture_stderr};
  Fd* parent_ends[3] = {nullptr, &s.out, &s.err};
  for (int i = 1; i < 3; ++i) {
    if (o.inherit_stdio) continue;
    if (!wants[i]) {
      std_fds[i] = null_fd.get();
      continue;
    }
    auto p = make_pipe();
    if (!p) return std::move(p).take_error();
    *parent_ends[i] = std::move(p->read);
    child_ends[i] = std::move(p->write);
    std_fds[i] = child_ends[i].get();
  }
  auto report = make_pipe();
  if (!report) return std::move(report).take_error();

  // Signals stay blocked across fork so that no handler of ours runs in the
  // child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) child_exec(*plan, std_fds, o.new_session, report->write.get());
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return err(os_error(fork_error));
  s.child = std::make_unique<Child>(pid);

  for (auto& fd : child_ends) fd.reset();
  report->write.reset();
  // End of file here means exec succeeded (the pipe closed on exec).
  child::Report r{};
  ssize_t n;
  do {
    n = ::read(report->read.get(), &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof r)) {
    s.child->wait();
    return err(child::report_text(r));
  }
  return s;
}

int to_poll_ms(Clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<decltype(ms)>(std::max<decltype(ms)>(ms, 0), 1 << 30));
}

// Keeps SIGPIPE blocked on this thread while we write to a child's stdin: a
// child that exits without reading gives EPIPE instead of ending us. A SIGPIPE
// raised by our writes is taken off the thread before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (raised_ && !was_pending_) {
      const timespec zero{};
      while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void note_epipe() { raised_ = true; }

 private:
  sigset_t set_{}, old_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

void fill_status(std::optional<int> wait_status, RunOutput& out) {
  if (!wait_status) return;
  const int status = *wait_status;
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.exit_code = -1;
    out.signal = WTERMSIG(status);
  }
}

// Waits for the child to end, at most until deadline when there is one.
// Returns false when the deadline passed first.
bool wait_exit(pid_t pid, std::optional<Clock::time_point> deadline) {
  if (!deadline) return true;
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  while (true) {
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, to_poll_ms(left));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) pidfd.reset();
    } else {
      // No pidfd (old kernel): look every few milliseconds.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        return true;
      }
      ::poll(nullptr, 0, std::min(10, to_poll_ms(left)));
    }
  }
}

class SystemRunner final : public Runner {
 public:
  Result<RunOutput> run(const RunOptions& o) override {
    auto started = start(o, true);
    if (!started) return std::move(started).take_error();
    Started& s = *started;

    std::optional<Clock::time_point> deadline;
    if (o.timeout) deadline = Clock::now() + *o.timeout;

    for (Fd* fd : {&s.in, &s.out, &s.err}) {
      if (!fd->valid()) continue;
      if (auto r = set_nonblocking(fd->get()); !r) return std::move(r).take_error();
    }

    RunOutput result;
    const std::string_view input =
        o.stdin_data ? std::string_view(*o.stdin_data) : std::string_view();
    std::size_t written = 0;
    if (s.in.valid() && input.empty()) s.in.reset();
    auto buffer = std::make_unique<char[]>(CHUNK);
    SigpipeBlock sigpipe;

    auto drain = [&](Fd& fd, std::string& dest) {
      const ssize_t n = ::read(fd.get(), buffer.get(), CHUNK);
      if (n > 0) {
        const std::size_t room = o.max_output > dest.size() ? o.max_output - dest.size() : 0;
        dest.append(buffer.get(), std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    };

    while (s.in.valid() || s.out.valid() || s.err.valid()) {
      int wait_ms = -1;
      if (deadline) {
        const auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
          result.timed_out = true;
          break;
        }
        wait_ms = to_poll_ms(left);
      }
      pollfd p[3];
      Fd* owners[3];
      nfds_t count = 0;
      if (s.in.valid()) {
        p[count] = {s.in.get(), POLLOUT, 0};
        owners[count++] = &s.in;
      }
      for (Fd* fd : {&s.out, &s.err}) {
        if (!fd->valid()) continue;
        p[count] = {fd->get(), POLLIN, 0};
        owners[count++] = fd;
      }
      const int ready = ::poll(p, count, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return err(os_error(errno));  // the Child guard kills and reaps
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (p[i].revents == 0) continue;
        if (owners[i] == &s.in) {
          const std::size_t n = std::min(CHUNK, input.size() - written);
          const ssize_t w = ::write(s.in.get(), input.data() + written, n);
          if (w > 0) {
            written += static_cast<std::size_t>(w);
            if (written == input.size()) s.in.reset();
          } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            // The child closed its stdin: the rest of the input is not wanted.
            if (errno == EPIPE) sigpipe.note_epipe();
            s.in.reset();
          }
        } else {
          drain(*owners[i], owners[i] == &s.out ? result.out : result.err);
        }
      }
    }

    if (!result.timed_out && !wait_exit(s.child->pid(), deadline)) result.timed_out = true;
    if (result.timed_out) s.child->kill();
    fill_status(s.child->wait(), result);
    return result;
  }

  Result<int> spawn(const RunOptions& o) override {
    auto started = start(o, false);
    if (!started) return std::move(started).take_error();
    Started& s = *started;
    const pid_t pid = s.child->pid();
    std::string input = o.stdin_data ? *o.stdin_data : std::string();
    try {
      std::thread([pid, in = std::move(s.in), input = std::move(input)]() mutable {
        if (in.valid()) {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGPIPE);
          ::pthread_sigmask(SIG_BLOCK, &set, nullptr);  // this thread only writes and waits
          std::size_t done = 0;
          while (done < input.size()) {
            const ssize_t w = ::write(in.get(), input.data() + done, input.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<std::size_t>(w);
          }
          in.reset();
        }
        int status;
        wait_retry(pid, &status, 0);
      }).detach();
    } catch (const std::system_error& e) {
      return err(os_error(e.code().value()));  // the Child guard kills and reaps
    }
    s.child->release();
    return static_cast<int>(pid);
  }
};

}  // namespace

Runner& system_runner() {
  static SystemRunner runner;
  return runner;
}

std::optional<std::string> find_program(std::string_view name) {
  if (name.empty() || child::has_nul(name)) return std::nullopt;
  auto runnable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (runnable(path)) return path;
    return std::nullopt;
  }
  const char* env_path = ::getenv("PATH");
  std::optional<std::string> found;
  child::for_each_on_path(env_path != nullptr ? std::string_view(env_path) : child::DEFAULT_PATH,
                          name, [&](std::string candidate) {
                            if (!runnable(candidate)) return false;
                            found = std::move(candidate);
                            return true;
                          });
  return found;
}

Result<std::string> current_exe() {
  std::string buf(256, '\0');
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return err(os_error(errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tovra::platform
