#pragma once
// Terminal sessions: the managed record, the start of a session on a pseudo
// terminal, its input, size and end, and the reader that streams its output
// to the page as events.
//
// Events, from one reader thread per session, in output order:
//   "pty-data" {"data": text, "id": session id}  the output of one or more
//       reads of at most READ_BUFFER bytes: the reads of a session that are
//       still waiting for a page's next batch join into one event, its data
//       the pieces in order; a character cut off at the end of a read is
//       held back for the next one, any other invalid byte becomes U+FFFD;
//   "pty-exit" {"id": session id}  once, last, when the output ends (the
//       console closed or its child side gone) or a read fails; bytes still
//       held back are dropped.
// The session stays stored after "pty-exit" until pty_kill removes it.
// The readers pace themselves by the pages: while PACE_BYTES of the output of
// all sessions together, or PACE_EVENTS events of it, are not yet run by
// them, none reads more, so a flooding program waits on its full console
// instead of filling memory, and a page's own answers never queue behind
// more than that much output. A reader whose console is closed while it
// waits for room stops waiting.
//
// Input: pty_write queues what the console does not take at once, behind
// what already waits, and the main loop writes it as the console takes it;
// the call is answered once its data is queued. At most INPUT_LIMIT bytes
// wait per session; a write that would go past it is refused whole. The
// queue is dropped when the session is killed or its console hangs up.
//
// Descriptors: a session is refused with the EMFILE text while fewer than
// a quarter of the descriptor limit (at least DESCRIPTOR_RESERVE_MIN)
// would stay free after it starts, so that the windows keep what they need
// to pass their messages.

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "terminal/environment.h"
#include "webview/app.h"

namespace tovra::terminal {

inline constexpr std::string_view DATA_EVENT = "pty-data";
inline constexpr std::string_view EXIT_EVENT = "pty-exit";
inline constexpr std::string_view NO_SUCH_TERMINAL = "no such terminal";
inline constexpr std::size_t READ_BUFFER = 16384;
inline constexpr std::size_t PACE_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t INPUT_LIMIT = std::size_t{16} << 20;
// The most input written in one turn of the main loop (a call or a watch's
// wake-up), so that a child that reads fast never holds the loop long.
inline constexpr std::size_t INPUT_TURN = std::size_t{64} << 10;
inline constexpr std::string_view INPUT_LIMIT_TEXT =
    "the terminal's input queue is full: at most 16 MiB may wait for the terminal to take it";
// Descriptors a session holds while it runs (7) and while it starts (3 more).
inline constexpr std::size_t SESSION_DESCRIPTORS = 10;
inline constexpr std::size_t DESCRIPTOR_RESERVE_MIN = 64;

// The descriptors to keep free besides a new session's: a quarter of the
// limit, at least DESCRIPTOR_RESERVE_MIN.
std::size_t descriptor_reserve(std::size_t limit);

// The console's keyboard input as the page sends it. What the console does
// not take at once waits here, in order, and a main-loop watch writes it as
// the console takes more. Used and destroyed on the thread that runs the
// default main context (the main thread).
class QueuedWriter {
 public:
  explicit QueuedWriter(platform::PtyWriter writer);
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;
  ~QueuedWriter();

  // Writes what the console takes now and queues the rest behind what
  // already waits. Refused whole (INPUT_LIMIT_TEXT) when more than
  // INPUT_LIMIT bytes would wait; a failed write answers its OS error text.
  Result<void> write(std::string data);
  // Bytes queued and not yet taken by the console.
  std::size_t waiting() const;
  // Drops what waits and releases the console's input.
  void close();

 private:
  static gboolean on_ready(gint fd, GIOCondition condition, gpointer self);
  // Writes from the queue while the console takes more, at most INPUT_TURN
  // bytes; false once the queue is empty or the console's input failed.
  bool write_queued_locked();
  void drop_locked();

  mutable std::mutex mu_;
  platform::PtyWriter writer_;
  std::deque<std::string> queue_;
  std::size_t front_done_ = 0;  // bytes of queue_.front() already written
  std::size_t waiting_ = 0;
  guint watch_ = 0;  // the main loop's watch for room, while data waits
};
inline constexpr std::size_t PACE_EVENTS = 256;

struct PtySession {
  platform::PtyMaster master;            // resizing; releasing it closes the console
  std::unique_ptr<QueuedWriter> writer;  // the child's keyboard input
  platform::PtyChild child;              // ending the child
};

// Output sent to the pages and not yet run by them, shared by the readers.
using OutputPace = webview::EventPace;

// The terminal's managed record. The lock is waited for, never tried; the
// reader threads never take it.
struct TerminalSessions {
  std::mutex lock;
  std::unordered_map<std::uint32_t, PtySession> sessions;
  std::uint32_t next_id = 0;  // the last id handed out
  std::shared_ptr<OutputPace> pace = std::make_shared<OutputPace>(PACE_BYTES, PACE_EVENTS);
};

// Sends one event to the pages; must be callable from any thread. The
// event's share of the pace, if any, is held until the pages have run it or
// it is lost.
using EventSink = std::function<void(std::string_view name, webview::PacedEvent event)>;

struct TerminalDeps {
  std::function<Result<void>()> guard;  // the page guard
  EventSink emit;
  std::function<EnvList()> environment;  // the program's own environment
  platform::Runner* runner = nullptr;    // for the registry queries
  NameCase names = NATIVE_NAME_CASE;
};

struct SpawnRequest {
  std::optional<std::string> shell;
  std::optional<std::string> cwd;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};

// How many leading bytes of pending to send now: all of them, except that a
// character cut off by the end (when it is the first fault) waits.
std::size_t utf8_send_length(std::string_view pending);

// The reader's loop: reads until the end of the output or an error, emitting
// as described above. read gives a byte count, 0 at the end, or an error.
using ReadFn = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;
// closed, when given, tells a reader waiting for room that its console was
// closed (pty_kill wakes the waiters, pace->wake_all()): it reads on to its end.
void pty_reader_loop(const ReadFn& read, std::uint32_t id, const EventSink& emit,
                     const std::shared_ptr<OutputPace>& pace,
                     const std::function<bool()>& closed = {});

// The console size: cols raised to at least 10 (100 when not given), rows to
// at least 2 (30 when not given).
platform::PtySize console_size(std::optional<std::uint16_t> cols,
                               std::optional<std::uint16_t> rows);
// "-NoLogo" for a program ending in powershell.exe or pwsh.exe, "/k" for one
// ending in cmd.exe (in any letter case), nothing for any other.
std::vector<std::string> shell_arguments(std::string_view program);
// The shell started when none is given: the user's login shell ($SHELL, when
// it names an executable file by an absolute path), else /bin/sh.
std::string default_shell(const EnvList& env);

// {"id": id, "shell": the program} or the failure text; nothing is stored and
// no id is used on failure.
Result<Json> pty_spawn_body(TerminalSessions& state, const SpawnRequest& request,
                            const TerminalDeps& deps);
Result<void> pty_write_body(TerminalSessions& state, std::uint32_t id, std::string data,
                            const TerminalDeps& deps);
Result<void> pty_resize_body(TerminalSessions& state, std::uint32_t id, std::uint16_t cols,
                             std::uint16_t rows, const TerminalDeps& deps);
// An unknown id is no error.
Result<void> pty_kill_body(TerminalSessions& state, std::uint32_t id, const TerminalDeps& deps);

}  // namespace tovra::terminal
