/*
 * Opens a pseudo terminal, starts a program on its child side and hands out the controlling side
 * as separate handles. open_pty makes both sides; spawn_on_pty takes over the child side, forks,
 * and learns through a close-on-exec pipe whether exec worked. Readers and the writer hold
 * duplicates of the master's descriptor, so they must be taken before the master is released. An
 * eventfd shared with the readers tells them of that release. A started child is shared between
 * its PtyChild handle and a detached watcher thread, which reaps it and publishes the exit status
 * under a mutex.
 */
#include "platform/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "platform/child_exec.h"
#include "platform/process.h"

namespace tovra::platform {
namespace {

using Clock = std::chrono::steady_clock;
using text::os_error;

// Through syscall(): this C library's <sys/pidfd.h> lacks C++ linkage.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

// Rounds up, so 0.4 ms left gives 1 and poll does not wake just short of the deadline. A deadline
// already past gives 0, which makes poll only look; the upper bound keeps the value within int.
int poll_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

// The duplicate shares the open file description, so O_NONBLOCK from open_pty holds for it too,
// yet it stays open when the original is closed.
Result<Fd> dup_cloexec(const Fd& fd) {
  const int d = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (d < 0) return err(os_error(errno));
  return Fd(d);
}

// Adds 1 to an eventfd's counter, which makes it readable. Serves both the master's release and
// the wake-up of the child's watcher.
void signal_closed(const Fd& closed) {
  if (!closed.valid()) return;
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(closed.get(), &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

using child::ExecPlan;
using child::Stage;

// Builds every string before the fork, because the child may not allocate. A NUL byte is refused
// since exec takes C strings and would cut the value off there.
Result<ExecPlan> make_plan(const PtyCommand& c) {
  if (c.cwd && child::has_nul(*c.cwd)) return err(os_error(EINVAL));
  std::vector<std::string> argv = {c.program};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  std::vector<std::string> env;
  for (const auto& [name, value] : c.env) {
    if (child::has_nul(name) || child::has_nul(value)) return err(os_error(EINVAL));
    env.push_back(name + "=" + value);
  }
  return child::make_exec_plan(std::move(argv), std::move(env), c.cwd.value_or(""));
}

// The child between fork and exec: async-signal-safe calls only.
[[noreturn]] void child_exec(const ExecPlan& plan, int console, int report_fd) {
  child::reset_signal_dispositions();
  // The order matters: only a session leader without a controlling terminal can take one with
  // TIOCSCTTY.
  if (::setsid() < 0) child::fail(report_fd, Stage::Setup, errno);
  if (::ioctl(console, TIOCSCTTY, 0) < 0) child::fail(report_fd, Stage::Setup, errno);
  // With console at 1, say, dup2(1, 1) would change nothing and leave close-on-exec set, so the
  // program would start without stdout. A copy at 3 or above avoids that.
  if (console < 3) {
    console = ::fcntl(console, F_DUPFD_CLOEXEC, 3);
    if (console < 0) child::fail(report_fd, Stage::Setup, errno);
  }
  // dup2 clears close-on-exec on the new descriptor, so these three survive exec.
  for (int i = 0; i < 3; ++i) {
    if (::dup2(console, i) < 0) child::fail(report_fd, Stage::Setup, errno);
  }
  child::exec_plan(plan, report_fd);
}

// For children that have no watcher thread; without this they would stay zombies.
void reap_now(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// PtyReader

Result<std::size_t> PtyReader::read(char* buffer, std::size_t size) {
  for (;;) {
    // The second descriptor is what wakes a reader waiting on a silent console when the master is
    // released.
    pollfd p[2] = {{data_.get(), POLLIN, 0}, {closed_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    // Looked at before the data, so a release wins over output that is still unread.
    if ((p[1].revents & POLLIN) != 0) return std::size_t{0};  // the master was released
    if (p[0].revents == 0) continue;
    // The descriptor does not block: read on while the console has more.
    std::size_t got = 0;
    // With room for 4096, reads of 80 and 80 bytes followed by EAGAIN return 160.
    while (got < size) {
      const ssize_t n = ::read(data_.get(), buffer + got, size - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // What was read goes out first; an end or failure shows again next time.
      if (got > 0 || (n < 0 && errno == EAGAIN)) break;
      if (n == 0 || errno == EIO) return std::size_t{0};  // no process holds the child side
      return err(os_error(errno));
    }
    // Zero here means a wake-up without data. It goes back to poll, because returning 0 would tell
    // the caller that the output has ended.
    if (got > 0) return got;
  }
}

// Polls without waiting and leaves the eventfd unread, so the answer stays true and read() sees it
// too.
bool PtyReader::closed() const {
  pollfd p{closed_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// PtyWriter

Result<std::size_t> PtyWriter::write_some(std::string_view bytes) {
  std::size_t done = 0;
  // If the console takes 6 of 10 bytes and then answers EAGAIN, the result is 6 and the caller
  // keeps the other 4.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n == 0 || errno == EAGAIN) {
      break;
    } else {
      return err(os_error(errno));
    }
  }
  return done;
}

Result<void> PtyWriter::write_all(std::string_view bytes) {
  // One deadline for the whole call; progress does not renew it. It counts only when there is no
  // room: once past, the first poll that finds the console full ends the call.
  const auto deadline = Clock::now() + WRITE_WAIT;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return err(os_error(errno));
    pollfd p{fd_.get(), POLLOUT, 0};
    const int r = ::poll(&p, 1, poll_ms(deadline));
    if (r < 0 && errno != EINTR) return err(os_error(errno));
    if (r == 0) return err(os_error(EAGAIN));
  }
  return {};
}

Result<void> PtyWriter::flush() {
  if (!fd_.valid()) return err(os_error(EBADF));
  return {};
}

// PtyMaster

PtyMaster& PtyMaster::operator=(PtyMaster&& other) noexcept {
  if (this != &other) {
    // Wakes the readers of the console held so far before its descriptors are replaced.
    release();
    fd_ = std::move(other.fd_);
    closed_ = std::move(other.closed_);
    // Moves along with the descriptor, so the new owner cannot hand out a second writer.
    writer_taken_ = other.writer_taken_;
  }
  return *this;
}

void PtyMaster::release() {
  // Must come before the resets. Closing fd_ alone would not wake a reader, whose duplicate keeps
  // the console open; the readers' eventfd duplicates share this counter and stay readable.
  signal_closed(closed_);
  closed_.reset();
  fd_.reset();
}

Result<void> PtyMaster::resize(PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) < 0) return err(os_error(errno));
  return {};
}

Result<PtySize> PtyMaster::size() const {
  winsize ws{};
  if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) < 0) return err(os_error(errno));
  return PtySize{ws.ws_col, ws.ws_row};
}

// Each reader sees the release, but readers compete for output: bytes taken by one are not seen by
// another.
Result<PtyReader> PtyMaster::reader() const {
  auto data = dup_cloexec(fd_);
  if (!data) return std::move(data).take_error();
  auto closed = dup_cloexec(closed_);
  if (!closed) return std::move(closed).take_error();
  return PtyReader(std::move(*data), std::move(*closed));
}

Result<PtyWriter> PtyMaster::take_writer() {
  if (writer_taken_) return err("the console's writer was already taken");
  auto fd = dup_cloexec(fd_);
  if (!fd) return std::move(fd).take_error();
  // Set only after the duplicate exists, so a failed call can be repeated.
  writer_taken_ = true;
  return PtyWriter(std::move(*fd));
}

Result<Pty> open_pty(PtySize size) {
  // Non-blocking: the reader waits in poll (so that releasing the master can
  // wake it) and the writer's wait has a bound.
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!master.valid()) return err(os_error(errno));
  // The child side cannot be opened until it is unlocked.
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return err(os_error(errno));
  // O_NOCTTY keeps the console from becoming our own controlling terminal. O_NONBLOCK is left out,
  // so the program gets an ordinary blocking console.
  Fd child(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!child.valid()) {
    // Kernels before 4.13: open the child side by its name.
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) return err(os_error(errno));
    child.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!child.valid()) return err(os_error(errno));
  }
  Fd closed(::eventfd(0, EFD_CLOEXEC));
  if (!closed.valid()) return err(os_error(errno));
  Pty pty{PtyMaster(std::move(master), std::move(closed)), std::move(child)};
  // Done before any program is started, so its first size query already gets the right answer.
  if (auto r = pty.master.resize(size); !r) return std::move(r).take_error();
  return pty;
}

Result<DescriptorUse> descriptor_use() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return err(os_error(errno));
  DescriptorUse use;
  use.limit = limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr && (errno == EMFILE || errno == ENFILE)) {
    use.open = use.limit;  // not one left to list them with
    return use;
  }
  if (dir == nullptr) return err(os_error(errno));
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++use.open;
  }
  ::closedir(dir);
  // With 0, 1 and 2 open the listing shows four entries, and this gives 3.
  if (use.open > 0) --use.open;  // the listing's own
  return use;
}

// PtyChild

struct PtyChild::Watch {
  // pid, pidfd and wake are set before the watcher thread starts and stay unchanged, so they are
  // read without mu.
  pid_t pid = -1;
  Fd pidfd;
  Fd wake;  // eventfd: terminate() asks the watcher to escalate after the grace
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Guarded by mu; empty until the watcher has finished waiting, then set once.
  std::optional<ExitStatus> status;
};

namespace {

// Reaps the child when it ends; after a terminate() request it sends SIGKILL
// once KILL_GRACE has passed without an end.
void watch_child(const std::shared_ptr<PtyChild::Watch>& w) {
  // No deadline until a terminate() request comes.
  constexpr Clock::time_point NO_DEADLINE = Clock::time_point::max();
  Clock::time_point deadline = NO_DEADLINE;
  for (;;) {
    pollfd p[2] = {{w->pidfd.get(), POLLIN, 0}, {w->wake.get(), POLLIN, 0}};
    const int r = ::poll(p, 2, deadline != NO_DEADLINE ? poll_ms(deadline) : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // wait below without the escalation
    }
    // A pidfd becomes readable when its process ends. Checked before wake, so an ended child is
    // not escalated.
    if (p[0].revents != 0) break;
    if ((p[1].revents & POLLIN) != 0) {
      // Resets the counter; otherwise poll would return at once on every round.
      std::uint64_t v = 0;
      (void)!::read(w->wake.get(), &v, sizeof v);
      // Repeated requests do not extend the grace: calls at 0 s and 1.5 s still lead to SIGKILL at
      // 2 s.
      if (deadline == NO_DEADLINE) deadline = Clock::now() + PtyChild::KILL_GRACE;
      continue;
    }
    if (r == 0 && deadline != NO_DEADLINE) {
      pidfd_send_signal(w->pidfd.get(), SIGKILL);
      // Back to waiting without limit, so one expired grace sends one SIGKILL.
      deadline = NO_DEADLINE;
    }
  }
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(w->pidfd.get()), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  // Exit code 3 gives code 3 and signal 0; death by SIGKILL gives code -1 and signal 9. If waitid
  // fails the defaults are published all the same, so waiters are released.
  ExitStatus status;
  if (rc == 0) {
    if (info.si_code == CLD_EXITED) {
      status.code = info.si_status;
    } else {
      status.signal = info.si_status;
    }
  }
  std::lock_guard lock(w->mu);
  w->status = status;
  w->cv.notify_all();
}

}  // namespace

// The number is kept after the child has been reaped, when the system may have given it to another
// process.
int PtyChild::pid() const { return watch_ ? watch_->pid : -1; }

Result<void> PtyChild::terminate() {
  if (!watch_) return err(os_error(ESRCH));
  std::lock_guard lock(watch_->mu);
  if (watch_->status) return {};
  // After the end the pidfd still names that one process: no signal can
  // reach a process that took over the pid.
  if (pidfd_send_signal(watch_->pidfd.get(), SIGHUP) != 0) {
    // ESRCH: the watcher has reaped the child but not yet published its status.
    return errno == ESRCH ? Result<void>() : err(os_error(errno));
  }
  signal_closed(watch_->wake);
  return {};
}

std::optional<ExitStatus> PtyChild::wait_for(std::chrono::milliseconds limit) const {
  if (!watch_) return std::nullopt;
  std::unique_lock lock(watch_->mu);
  // The predicate absorbs spurious wake-ups and returns at once when the status is already there.
  watch_->cv.wait_for(lock, limit, [&] { return watch_->status.has_value(); });
  return watch_->status;
}

Result<PtyChild> spawn_on_pty(Fd child_side, const PtyCommand& command) {
  auto plan = make_plan(command);
  if (!plan) return std::move(plan).take_error();

  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) return err(os_error(errno));
  Fd report_read(report_fds[0]);
  Fd report_write(report_fds[1]);
  auto watch = std::make_shared<PtyChild::Watch>();
  Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return err(os_error(errno));
  watch->wake = std::move(wake);

  // Signals stay blocked across fork so that no handler of ours runs in the
  // child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) child_exec(*plan, child_side.get(), report_write.get());
  // Saved before the calls below can overwrite errno.
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Both must be closed here. Our copy of the child side would keep the reader from ever seeing
  // the end of output, and our write end would keep the read below from reaching end of file.
  child_side.reset();
  report_write.reset();
  if (pid < 0) return err(os_error(fork_error));

  // End of file here means exec succeeded (the pipe closed on exec).
  child::Report report{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof report)) {
    reap_now(pid);
    return err(child::report_text(report));
  }

  // Nobody else waits for this child, so the pid is still ours here.
  watch->pid = pid;
  watch->pidfd.reset(pidfd_open(pid));
  // Without a pidfd nobody could watch the child, so it is killed and reaped rather than left
  // running behind an error.
  if (!watch->pidfd.valid()) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    reap_now(pid);
    return err(os_error(e));
  }
  try {
    // The thread holds its own shared_ptr, so Watch outlives a dropped PtyChild.
    std::thread(watch_child, watch).detach();
  } catch (const std::system_error& e) {
    pidfd_send_signal(watch->pidfd.get(), SIGKILL);
    reap_now(pid);
    return err(os_error(e.code().value()));
  }
  return PtyChild(std::move(watch));
}

}  // namespace tovra::platform
