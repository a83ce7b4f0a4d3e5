#include "terminal/sessions.h"

#include <glib-unix.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "common/json_text.h"
#include "common/text.h"
#include "terminal/shells.h"
#include "webview/app.h"

namespace tovra::terminal {

namespace {

bool is_folder(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The given folder when it is one, else the user's profile folder
// (USERPROFILE where it is set, HOME on Linux), else none.
std::optional<std::string> working_folder(const std::optional<std::string>& cwd,
                                          const EnvList& env) {
  if (cwd && is_folder(*cwd)) return cwd;
  if (auto profile = env_value(env, "USERPROFILE"); profile && text::is_valid_utf8(*profile)) {
    return profile;
  }
  return env_value(env, "HOME");
}

}  // namespace

std::size_t utf8_send_length(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Length and the range of the second byte (the later ones are 80..BF).
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      return s.size();  // the first fault is a bad byte: everything goes
    }
    std::size_t k = 1;
    for (; k <= need && i + k < s.size(); ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return s.size();
    }
    if (k <= need) return i;  // cut off by the end: wait for the rest
    i += need + 1;
  }
  return s.size();
}

namespace {

// {"data": <bytes as UTF-8, bad sequences replaced>, "id": id}, as dump()
// writes it, with the inside of its data string marked as the part that a
// later piece of the session joins. Most output is ASCII, which is written
// straight from the bytes.
webview::PacedEvent data_event(std::string_view bytes, std::uint32_t id) {
  webview::PacedEvent event;
  std::string& out = event.payload_json;
  out.reserve(bytes.size() + bytes.size() / 8 + 32);
  out += "{\"data\":";
  event.text_begin = out.size() + 1;
  const bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    json_text::append_string(out, bytes);
  } else {
    json_text::append_string(out, text::to_utf8_lossy(bytes));
  }
  event.text_end = out.size() - 1;
  out += ",\"id\":";
  json_text::append_number(out, id);
  out += '}';
  event.merge_key = std::to_string(id);
  return event;
}

}  // namespace

void pty_reader_loop(const ReadFn& read, std::uint32_t id, const EventSink& emit,
                     const std::shared_ptr<OutputPace>& pace, const std::function<bool()>& closed) {
  std::vector<char> buffer(READ_BUFFER);
  std::string pending;
  for (;;) {
    // Room is waited for before the read, not held during it: a session with
    // nothing to say keeps no share. Readers that pass together may go over
    // the pace by one piece each. A closed console's read ends at once.
    pace->wait_for_room(closed);
    auto n = read(buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    pending.append(buffer.data(), *n);
    const std::size_t send = utf8_send_length(pending);
    webview::PacedEvent event = data_event(std::string_view(pending).substr(0, send), id);
    pending.erase(0, send);
    event.share = std::make_shared<OutputPace::Share>(pace, event.payload_json.size());
    try {
      emit(DATA_EVENT, std::move(event));
    } catch (const std::exception&) {
      // A failed emission loses this piece; reading goes on.
    }
  }
  try {
    emit(EXIT_EVENT, webview::PacedEvent{dump(Json{{"id", id}})});
  } catch (const std::exception&) {
  }
}

std::size_t descriptor_reserve(std::size_t limit) {
  return std::max(DESCRIPTOR_RESERVE_MIN, limit / 4);
}

// QueuedWriter

QueuedWriter::QueuedWriter(platform::PtyWriter writer) : writer_(std::move(writer)) {}

QueuedWriter::~QueuedWriter() { close(); }

Result<void> QueuedWriter::write(std::string data) {
  std::lock_guard lock(mu_);
  if (!writer_.valid()) return err(text::os_error(EBADF));
  if (data.size() > INPUT_LIMIT - waiting_) return err(std::string(INPUT_LIMIT_TEXT));
  if (data.empty()) return {};
  std::size_t done = 0;
  if (queue_.empty()) {
    auto n = writer_.write_some(std::string_view(data).substr(0, INPUT_TURN));
    if (!n) return std::move(n).take_error();
    if (*n == data.size()) return {};
    done = *n;
  }
  waiting_ += data.size() - done;
  if (queue_.empty()) front_done_ = done;
  queue_.push_back(std::move(data));
  if (watch_ == 0) {
    watch_ = g_unix_fd_add(writer_.fd(), static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
                           &QueuedWriter::on_ready, this);
  }
  return {};
}

std::size_t QueuedWriter::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void QueuedWriter::close() {
  std::lock_guard lock(mu_);
  drop_locked();
  writer_ = platform::PtyWriter();
}

gboolean QueuedWriter::on_ready(gint, GIOCondition condition, gpointer self) {
  auto* w = static_cast<QueuedWriter*>(self);
  std::lock_guard lock(w->mu_);
  // A hung-up console takes nothing more: what waits is dropped.
  if ((condition & (G_IO_ERR | G_IO_HUP | G_IO_NVAL)) != 0 || !w->write_queued_locked()) {
    w->watch_ = 0;  // removed by the return below
    w->drop_locked();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

bool QueuedWriter::write_queued_locked() {
  std::size_t turn = INPUT_TURN;
  while (!queue_.empty() && turn > 0) {
    const std::string_view rest = std::string_view(queue_.front()).substr(front_done_, turn);
    auto n = writer_.write_some(rest);
    if (!n) return false;  // a console whose input fails: nothing more goes
    waiting_ -= *n;
    turn -= *n;
    front_done_ += *n;
    if (front_done_ == queue_.front().size()) {
      queue_.pop_front();
      front_done_ = 0;
    }
    if (*n < rest.size()) break;  // full again: wait for room
  }
  return !queue_.empty();
}

void QueuedWriter::drop_locked() {
  if (watch_ != 0) g_source_remove(std::exchange(watch_, 0));
  queue_.clear();
  front_done_ = 0;
  waiting_ = 0;
}

platform::PtySize console_size(std::optional<std::uint16_t> cols,
                               std::optional<std::uint16_t> rows) {
  return {cols ? std::max<std::uint16_t>(*cols, 10) : std::uint16_t{100},
          rows ? std::max<std::uint16_t>(*rows, 2) : std::uint16_t{30}};
}

std::vector<std::string> shell_arguments(std::string_view program) {
  const std::string lower = unicode_lower(program);
  if (lower.ends_with("powershell.exe") || lower.ends_with("pwsh.exe")) return {"-NoLogo"};
  if (lower.ends_with("cmd.exe")) return {"/k"};
  return {};
}

std::string default_shell(const EnvList& env) {
  if (auto shell = env_value(env, "SHELL"); shell && shell->starts_with('/') &&
                                            shell->find('\0') == std::string::npos &&
                                            is_executable_file(*shell)) {
    return *shell;
  }
  return "/bin/sh";
}

Result<Json> pty_spawn_body(TerminalSessions& state, const SpawnRequest& request,
                            const TerminalDeps& deps) {
  if (auto g = deps.guard(); !g) return std::move(g).take_error();
  // Where they cannot be counted the operating system's own refusal stands.
  if (auto use = platform::descriptor_use();
      use && (use->limit < use->open ||
              use->limit - use->open < SESSION_DESCRIPTORS + descriptor_reserve(use->limit))) {
    return err(text::os_error(EMFILE));
  }
  auto pty = platform::open_pty(console_size(request.cols, request.rows));
  if (!pty) return std::move(pty).take_error();

  const EnvList process = deps.environment();
  const std::string program =
      request.shell && !request.shell->empty() ? *request.shell : default_shell(process);
  std::vector<RegistryValue> machine, user;
  if (deps.runner != nullptr) {
    machine = query_registry(*deps.runner, MACHINE_ENVIRONMENT_KEY);
    user = query_registry(*deps.runner, USER_ENVIRONMENT_KEY);
  }
  SessionEnvironment env = session_environment(process, machine, user, deps.names);
  env.set("TERM", "xterm-256color");
  env.set("COLORTERM", "truecolor");
  env.set("TERM_PROGRAM", "TovraTerminal");
  const platform::PtyCommand command{program, shell_arguments(program), env.list(),
                                     working_folder(request.cwd, process)};

  auto child = platform::spawn_on_pty(std::move(pty->child_side), command);
  if (!child) return std::move(child).take_error();
  // From here a failure releases the console, which hangs the child up.
  auto reader = pty->master.reader();
  if (!reader) return std::move(reader).take_error();
  auto writer = pty->master.take_writer();
  if (!writer) return std::move(writer).take_error();

  std::uint32_t id = 0;
  {
    std::lock_guard lock(state.lock);
    id = ++state.next_id;
    state.sessions.insert_or_assign(
        id, PtySession{std::move(pty->master), std::make_unique<QueuedWriter>(std::move(*writer)),
                       std::move(*child)});
  }
  try {
    std::thread([reader = std::move(*reader), id, emit = deps.emit, pace = state.pace]() mutable {
      pty_reader_loop([&reader](char* b, std::size_t n) { return reader.read(b, n); }, id, emit,
                      pace, [&reader] { return reader.closed(); });
    }).detach();
  } catch (const std::system_error&) {
    webview::fatal("failed to spawn thread");
  }
  return Json{{"id", id}, {"shell", text::to_utf8_lossy(program)}};
}

Result<void> pty_write_body(TerminalSessions& state, std::uint32_t id, std::string data,
                            const TerminalDeps& deps) {
  if (auto g = deps.guard(); !g) return g;
  std::lock_guard lock(state.lock);
  auto it = state.sessions.find(id);
  if (it == state.sessions.end()) return err(std::string(NO_SUCH_TERMINAL));
  // Queued input is written by the main loop; there is nothing to flush.
  return it->second.writer->write(std::move(data));
}

Result<void> pty_resize_body(TerminalSessions& state, std::uint32_t id, std::uint16_t cols,
                             std::uint16_t rows, const TerminalDeps& deps) {
  if (auto g = deps.guard(); !g) return g;
  std::lock_guard lock(state.lock);
  auto it = state.sessions.find(id);
  if (it == state.sessions.end()) return err(std::string(NO_SUCH_TERMINAL));
  return it->second.master.resize(console_size(cols, rows));
}

Result<void> pty_kill_body(TerminalSessions& state, std::uint32_t id, const TerminalDeps& deps) {
  if (auto g = deps.guard(); !g) return g;
  std::lock_guard lock(state.lock);
  auto node = state.sessions.extract(id);
  if (node.empty()) return {};
  PtySession& s = node.mapped();
  (void)s.child.terminate();  // an ended child, or one that cannot be ended, changes nothing
  // Released in this order, under the lock: the console (which ends the
  // reader's output), the writer with its queue, the child handle.
  s.master = platform::PtyMaster();
  s.writer.reset();
  s.child = platform::PtyChild();
  // A reader waiting for room in the pace sees its console closed.
  state.pace->wake_all();
  return {};
}

}  // namespace tovra::terminal
