#pragma once
// Pseudo terminals: a console of a given size, a program started on its child
// side in a session of its own (the console is its controlling terminal), and
// the controlling side split into independent handles: the master (resizing;
// releasing it closes the console for every reader), one output reader and one
// input writer.
//
// Every descriptor made here is close-on-exec; the child receives only 0, 1
// and 2 (the console). Every child is reaped by a watcher thread of its own,
// also when nobody ends it, so no zombie is left. Ending a child sends SIGHUP
// (what closing a terminal does: a shell passes it on to its jobs) and, when
// the child is still there after a grace period, SIGKILL. Signals go through a
// pidfd, so they never reach a process that took over a reused pid.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/fd.h"

namespace tovra::platform {

struct PtySize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// How a child ended: exit code (or -1) and the signal that ended it (or 0).
struct ExitStatus {
  int code = -1;
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
};

// Blocking reads of the console's output. Independent of the master: it keeps
// working while the master is alive and ends (read gives 0) once the master
// has been released or the child side has no process left.
class PtyReader {
 public:
  PtyReader() = default;
  PtyReader(Fd data, Fd closed) : data_(std::move(data)), closed_(std::move(closed)) {}
  // Waits for output, then takes all the console has ready, up to size bytes
  // (the console hands a flooding program's output over a line or so at a
  // time); 0 at the end of the output; an OS error text otherwise.
  Result<std::size_t> read(char* buffer, std::size_t size);
  // True once the master has been released: the next read gives 0.
  bool closed() const;

 private:
  Fd data_;
  Fd closed_;  // readable once the master is released
};

// The console's input: what is written becomes the child's keyboard input.
class PtyWriter {
 public:
  PtyWriter() = default;
  explicit PtyWriter(Fd fd) : fd_(std::move(fd)) {}
  // Writes what the console takes now, without waiting: the count of bytes
  // written from the front (0 while it takes no more), or an OS error text.
  Result<std::size_t> write_some(std::string_view bytes);
  // Writes every byte. While the console takes no more input it waits, at
  // most WRITE_WAIT in all, and then fails with the EAGAIN text; bytes
  // written before that stay written.
  Result<void> write_all(std::string_view bytes);
  // Writes go straight to the console; nothing is buffered here.
  Result<void> flush();

  // The descriptor, to wait on for room; -1 without a console.
  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

  static constexpr std::chrono::milliseconds WRITE_WAIT{3000};

 private:
  Fd fd_;
};

// The controlling side. Releasing it closes the console: the reader ends, and
// once the writer is gone too the child side is hung up.
class PtyMaster {
 public:
  PtyMaster() = default;
  PtyMaster(Fd fd, Fd closed) : fd_(std::move(fd)), closed_(std::move(closed)) {}
  PtyMaster(PtyMaster&&) noexcept = default;
  PtyMaster& operator=(PtyMaster&& other) noexcept;
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;
  ~PtyMaster() { release(); }

  Result<void> resize(PtySize size);
  Result<PtySize> size() const;
  // A new reader over a descriptor of its own.
  Result<PtyReader> reader() const;
  // The one input writer; a second call fails.
  Result<PtyWriter> take_writer();

 private:
  void release();
  Fd fd_;
  Fd closed_;  // an eventfd the readers watch
  bool writer_taken_ = false;
};

// A started child. The handle may be dropped at any time: the watcher thread
// still reaps the child when it ends.
class PtyChild {
 public:
  struct Watch;
  PtyChild() = default;
  explicit PtyChild(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}

  int pid() const;
  // Ends the child: SIGHUP now, SIGKILL after KILL_GRACE if it is still
  // there. A child that has already ended is no error.
  Result<void> terminate();
  // The exit status once the child has been reaped; waits up to limit.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit) const;
  std::optional<ExitStatus> status() const { return wait_for(std::chrono::milliseconds(0)); }

  static constexpr std::chrono::milliseconds KILL_GRACE{2000};

 private:
  std::shared_ptr<Watch> watch_;
};

struct Pty {
  PtyMaster master;
  Fd child_side;
};

// Opens a console of the given size (pixel size 0 by 0).
Result<Pty> open_pty(PtySize size);

// The descriptors of this process: how many are open and the soft limit.
struct DescriptorUse {
  std::size_t open = 0;
  std::size_t limit = 0;
};
// Counted from /proc/self/fd (the descriptor that lists it not included);
// all of the limit when not one is left to list them with; an OS error text
// when they cannot be counted (no /proc).
Result<DescriptorUse> descriptor_use();

struct PtyCommand {
  // Run as given when it holds a '/', else looked up along the PATH of env
  // (absolute entries only, so a bare name never resolves into the current
  // folder).
  std::string program;
  std::vector<std::string> args;  // after the program
  // The whole environment, in order.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
};

// Starts the command on the child side in a new session with the console as
// its controlling terminal and standard input, output and error. The child
// side is released when this returns, whatever the outcome. Errors:
// "program not found" when the program is not there or not executable,
// otherwise "<message> (os error N)" (a folder that cannot be entered, a NUL
// byte in a text, ...).
Result<PtyChild> spawn_on_pty(Fd child_side, const PtyCommand& command);

}  // namespace tovra::platform
