// Terminal output and keystroke echo through the shell against a bare
// pseudo terminal, rounds interleaved in one run.
//
// Output: a /bin/sh session is told "exec cat <file>" for a 256 MiB text
// file. Ours: a page in a real window starts the session with pty_spawn,
// writes the line with pty_write and counts the bytes of every "pty-data"
// event until "pty-exit"; bytes per second from the write to the exit.
// Bare: the same sh on a pseudo terminal of its own (posix_openpt, fork,
// exec, nothing of the shell's code), the same line written, the output read
// with a buffer of the same size until the end, in this process.
//
// Yes: a session runs yes (short lines without end) for YES_MS and is
// killed; the bytes and events that reached the page, and how full the
// events are against the read buffer (the console hands such output over
// about a line at a time).
//
// A slow page: a page whose handler is busy for 1 ms per event, a session
// running `yes`; for SLOW_SECONDS the page calls pty_resize one call after
// the other (20 ms apart) and times each answer, then ends the session and
// times pty_kill to its "pty-exit". The goals: invoke p99 at most 1 s, the
// exit within 2 s.
//
// Echo: in a waiting sh, one key at a time is written and its echo awaited.
// The page's clock moves in steps of about a millisecond, so both sides are
// timed the same way: batches of ECHO_BATCH keystrokes, each batch's mean,
// median and p99 over the batches.
//
//   xvfb-run -a build/bench/pty/pty_bench <data folder> [rounds]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/bench_window.h"
#include "../common/ratio.h"
#include "common/json.h"
#include "terminal/commands.h"
#include "terminal/sessions.h"
#include "webview/app.h"

using namespace tovra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t FILE_BYTES = std::size_t{256} << 20;
constexpr int ECHO_BATCHES = 40;
constexpr int ECHO_BATCH = 10;
constexpr const char* FILE_NAME = "cat-256m-1.txt";
constexpr int YES_MS = 3000;
constexpr int SLOW_SECONDS = 5;

// Lines of 99 printable characters and a newline, deterministic.
void ensure_file(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path) && fs::file_size(path, ec) == FILE_BYTES) return;
  fs::create_directories(path.parent_path());
  std::fprintf(stderr, "pty bench: writing %s\n", path.c_str());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  static constexpr char CHARS[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:-_=+()[]{}<>/|!?#%&*";
  std::uint64_t s = 1;
  std::string line(100, ' ');
  for (std::size_t written = 0; written < FILE_BYTES; written += line.size()) {
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      line[i] = CHARS[(s >> 33) % (sizeof CHARS - 1)];
    }
    line.back() = '\n';
    const std::size_t n = std::min(line.size(), FILE_BYTES - written);
    std::fwrite(line.data(), 1, n, f);
  }
  std::fclose(f);
}

// ---- The bare pseudo terminal -------------------------------------------

struct BarePty {
  int master = -1;
  pid_t pid = -1;
};

BarePty bare_sh(std::uint16_t cols, std::uint16_t rows) {
  BarePty p;
  p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.master < 0 || ::grantpt(p.master) < 0 || ::unlockpt(p.master) < 0) {
    std::perror("posix_openpt");
    std::exit(1);
  }
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  ::ioctl(p.master, TIOCSWINSZ, &ws);
  const char* child_name = ::ptsname(p.master);
  std::string name = child_name ? child_name : "";
  p.pid = ::fork();
  if (p.pid == 0) {
    ::setsid();
    const int child = ::open(name.c_str(), O_RDWR);
    if (child < 0) ::_exit(127);
    ::ioctl(child, TIOCSCTTY, 0);
    for (int i = 0; i < 3; ++i) ::dup2(child, i);
    if (child > 2) ::close(child);
    ::execl("/bin/sh", "/bin/sh", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return p;
}

void bare_end(BarePty& p) {
  ::close(p.master);
  ::kill(p.pid, SIGKILL);
  int status = 0;
  ::waitpid(p.pid, &status, 0);
}

// Reads what is there within ms milliseconds (appended to out); false at
// the end of the output.
bool bare_read(int fd, std::vector<char>& buffer, std::string* out, std::size_t* count, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  const int r = ::poll(&pfd, 1, ms);
  if (r <= 0) return true;
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n < 0) return errno == EINTR || errno == EAGAIN;  // EIO: no process left
  if (n == 0) return false;
  if (out) out->append(buffer.data(), static_cast<std::size_t>(n));
  if (count) *count += static_cast<std::size_t>(n);
  return true;
}

void bare_wait_prompt(BarePty& p, std::vector<char>& buffer) {
  std::string seen;
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < limit && seen.find("$ ") == std::string::npos &&
         seen.find("# ") == std::string::npos) {
    if (!bare_read(p.master, buffer, &seen, nullptr, 100)) break;
  }
}

Json bare_cat(const std::string& file) {
  BarePty p = bare_sh(200, 50);
  std::vector<char> buffer(terminal::READ_BUFFER);
  bare_wait_prompt(p, buffer);
  const std::string line = "exec cat " + file + "\n";
  const auto t0 = Clock::now();
  if (::write(p.master, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    std::exit(1);
  std::size_t bytes = 0, reads = 0;
  for (;;) {
    const ssize_t n = ::read(p.master, buffer.data(), buffer.size());
    if (n > 0) {
      bytes += static_cast<std::size_t>(n);
      ++reads;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once cat has ended
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  bare_end(p);
  return Json{{"ms", ms}, {"bytes", bytes}, {"reads", reads}};
}

// Batch means of the echo of one key, in milliseconds.
Json bare_echo() {
  BarePty p = bare_sh(200, 50);
  std::vector<char> buffer(terminal::READ_BUFFER);
  bare_wait_prompt(p, buffer);
  Json batches = Json::array();
  for (int b = 0; b < ECHO_BATCHES; ++b) {
    const auto t0 = Clock::now();
    for (int k = 0; k < ECHO_BATCH; ++k) {
      if (::write(p.master, "x", 1) != 1) std::exit(1);
      std::string got;
      while (got.find('x') == std::string::npos) {
        if (!bare_read(p.master, buffer, &got, nullptr, 1000)) std::exit(1);
      }
    }
    batches.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() /
                      ECHO_BATCH);
    // A kill-line character keeps the line short.
    if (::write(p.master, "\x15", 1) != 1) std::exit(1);
    std::string rest;
    bare_read(p.master, buffer, &rest, nullptr, 5);
  }
  bare_end(p);
  return batches;
}

// ---- The page ------------------------------------------------------------

std::string page(const std::string& file, int rounds) {
  Json settings{{"file", file},
                {"rounds", rounds},
                {"batches", ECHO_BATCHES},
                {"batch", ECHO_BATCH},
                {"yes_ms", YES_MS},
                {"slow_seconds", SLOW_SECONDS}};
  return R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const S = )" +
         dump(settings) +
         R"(;
const invoke = (cmd, args) => window.__TOVRA__.core.invoke(cmd, args);
// Data of a session can come before the answer of its pty_spawn: what comes
// for an id with no handler yet waits in early[] for the handler to take it.
const handlers = {}, early = {};
let onExit = () => {};
function route(p) {
  const h = handlers[p.id];
  if (h) h(p); else early[p.id] = (early[p.id] || '') + p.data;
}
async function session() {
  const s = await invoke('pty_spawn', {shell: '/bin/sh', cols: 200, rows: 50});
  await new Promise((done) => {
    let seen = early[s.id] || '';
    delete early[s.id];
    const check = () => { if (/[$#] /.test(seen)) { handlers[s.id] = () => {}; done(); } };
    handlers[s.id] = (p) => { seen += p.data; check(); };
    check();
  });
  return s.id;
}
async function cat() {
  const id = await session();
  let bytes = 0, events = 0;
  const ended = new Promise((done) => { onExit = (p) => { if (p.id === id) done(); }; });
  handlers[id] = (p) => { bytes += p.data.length; events++; };
  const t0 = performance.now();
  await invoke('pty_write', {id, data: 'exec cat ' + S.file + '\n'});
  await ended;
  return {ms: performance.now() - t0, bytes, events};
}
async function echo() {
  const id = await session();
  let want = null;
  handlers[id] = (p) => { if (want && p.data.includes('x')) { const w = want; want = null; w(); } };
  const batches = [];
  for (let b = 0; b < S.batches; b++) {
    const t0 = performance.now();
    for (let k = 0; k < S.batch; k++) {
      const got = new Promise((done) => { want = done; });
      await invoke('pty_write', {id, data: 'x'});
      await got;
    }
    batches.push((performance.now() - t0) / S.batch);
    await invoke('pty_write', {id, data: '\x15'});
  }
  await invoke('pty_kill', {id});
  return batches;
}
// A program that never stops writing short lines: bytes and events that
// reach the page in YES_MS, then the session is killed.
async function yes() {
  const id = await session();
  let bytes = 0, events = 0;
  handlers[id] = (p) => { bytes += p.data.length; events++; };
  await invoke('pty_write', {id, data: 'exec yes\n'});
  const t0 = performance.now();
  await new Promise((done) => setTimeout(done, S.yes_ms));
  const ms = performance.now() - t0;
  const ended = new Promise((done) => { onExit = (p) => { if (p.id === id) done(); }; });
  await invoke('pty_kill', {id});
  await ended;
  return {ms, bytes, events};
}
// A page busy for 1 ms with each event while a session runs yes: how long
// its calls wait, and pty_kill to its "pty-exit".
async function slow() {
  const id = await session();
  let events = 0;
  handlers[id] = () => {
    events++;
    const until = performance.now() + 1;  // a page busy with each event
    while (performance.now() < until) {}
  };
  await invoke('pty_write', {id, data: 'exec yes\n'});
  const times = [];
  const end = performance.now() + S.slow_seconds * 1000;
  for (let k = 0; performance.now() < end; k++) {
    const t0 = performance.now();
    await invoke('pty_resize', {id, cols: 200 + k % 7, rows: 50});
    times.push(performance.now() - t0);
    await new Promise((go) => setTimeout(go, 20));
  }
  const ended = new Promise((done) => { onExit = (p) => { if (p.id === id) done(); }; });
  const t0 = performance.now();
  await invoke('pty_kill', {id});
  await ended;
  return {times, kill_ms: performance.now() - t0, events};
}
(async () => {
  try {
    await window.__TOVRA__.event.listen('pty-data', (e) => route(e.payload));
    await window.__TOVRA__.event.listen('pty-exit', (e) => onExit(e.payload));
    const out = {ours: [], bare: [], echo: [], bare_echo: [], yes: [], slow: []};
    for (let r = 0; r < S.rounds; r++) {
      out.bare.push(await invoke('bench_bare_cat', {}));
      out.ours.push(await cat());
      out.bare_echo.push(await invoke('bench_bare_echo', {}));
      out.echo.push(await echo());
      out.yes.push(await yes());
      out.slow.push(await slow());
    }
    await invoke('bench_result', out);
  } catch (e) {
    await invoke('bench_result', {error: String(e)});
  }
})();
</script></body></html>)";
}

using bench::median;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

void ratio_line(const char* name, const char* goal, const std::vector<double>& r,
                const std::string& note) {
  bench::print_ratio("pty", name, goal, r, note);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pty_bench <data folder> [rounds]\n");
    return 2;
  }
  const fs::path data = fs::absolute(argv[1]);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string file = (data / FILE_NAME).string();
  ensure_file(file);

  // Both shells start with the same environment and a plain prompt.
  setenv("PS1", "$ ", 1);
  unsetenv("ENV");
  const bench::BenchHome home("pty-bench");
  if (!home.made()) return 1;

  Json result;
  webview::AppConfig config =
      bench::page_app_config("io.tovra.bench.pty", "Tovra-pty-bench", page(file, rounds));
  config.router = [&](webview::App& app, webview::Invoke&& invoke) {
    if (invoke.command == "bench_bare_cat") {
      invoke.responder->resolve(bare_cat(file));
    } else if (invoke.command == "bench_bare_echo") {
      invoke.responder->resolve(bare_echo());
    } else if (invoke.command == "bench_result") {
      result = std::get<Json>(invoke.payload);
      invoke.responder->resolve(nullptr);
      app.exit(0);
    } else if (invoke.command.rfind("pty_", 0) == 0) {
      webview::CommandContext ctx(app, std::move(invoke));
      const std::string command(ctx.command());
      if (command == "pty_spawn") {
        terminal::pty_spawn(ctx);
      } else if (command == "pty_write") {
        terminal::pty_write(ctx);
      } else if (command == "pty_resize") {
        terminal::pty_resize(ctx);
      } else if (command == "pty_kill") {
        terminal::pty_kill(ctx);
      } else {
        ctx.reject("no such command");
      }
    } else {
      return false;
    }
    return true;
  };
  config.setup = [](webview::App& app) -> Result<void> {
    terminal::register_terminal_record(app);
    return bench::open_bench_window(app, "pty bench", 1800);
  };
  int code = 0;
  {
    webview::App app(config);
    code = app.run();
  }
  if (code != 0 || !result.is_object() || result.contains("error")) {
    std::fprintf(stderr, "pty bench failed (code %d): %s\n", code, dump(result).c_str());
    return 1;
  }

  std::vector<double> cat_ratio, ours_rate, bare_rate, events, reads;
  for (int r = 0; r < rounds; ++r) {
    const Json& o = result["ours"][r];
    const Json& b = result["bare"][r];
    const double ours = o["bytes"].get<double>() / (o["ms"].get<double>() / 1000) / (1 << 20);
    const double bare = b["bytes"].get<double>() / (b["ms"].get<double>() / 1000) / (1 << 20);
    ours_rate.push_back(ours);
    bare_rate.push_back(bare);
    cat_ratio.push_back(ours / bare);
    events.push_back(o["events"].get<double>());
    reads.push_back(b["reads"].get<double>());
    if (o["bytes"].get<double>() < static_cast<double>(FILE_BYTES)) {
      std::fprintf(stderr, "pty bench: the page got %.0f bytes of %zu\n", o["bytes"].get<double>(),
                   FILE_BYTES);
      return 1;
    }
  }
  std::vector<double> echo_median_ratio, echo_p99_ratio, ours_med, bare_med, ours_p99, bare_p99;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> o, b;
    for (const auto& x : result["echo"][r]) o.push_back(x.get<double>());
    for (const auto& x : result["bare_echo"][r]) b.push_back(x.get<double>());
    ours_med.push_back(median(o));
    bare_med.push_back(median(b));
    ours_p99.push_back(percentile(o, 0.99));
    bare_p99.push_back(percentile(b, 0.99));
    echo_median_ratio.push_back(median(o) / median(b));
    echo_p99_ratio.push_back(percentile(o, 0.99) / percentile(b, 0.99));
  }
  std::vector<double> yes_rate, yes_events, yes_fill;
  for (int r = 0; r < rounds; ++r) {
    const Json& y = result["yes"][r];
    const double seconds = y["ms"].get<double>() / 1000;
    const double count = std::max(1.0, y["events"].get<double>());
    yes_rate.push_back(y["bytes"].get<double>() / seconds / (1 << 20));
    yes_events.push_back(count / seconds);
    yes_fill.push_back(y["bytes"].get<double>() / count / terminal::READ_BUFFER);
  }
  std::vector<double> slow_med, slow_p99, slow_worst, slow_kill;
  for (int r = 0; r < rounds; ++r) {
    const Json& s = result["slow"][r];
    std::vector<double> t;
    for (const auto& x : s["times"]) t.push_back(x.get<double>());
    if (t.empty()) t.push_back(0);
    slow_med.push_back(median(t));
    slow_p99.push_back(percentile(t, 0.99));
    slow_worst.push_back(*std::max_element(t.begin(), t.end()));
    slow_kill.push_back(s["kill_ms"].get<double>());
  }
  std::printf("pty bench: %d rounds, cat of %zu MiB in /bin/sh\n", rounds, FILE_BYTES >> 20);
  std::printf(
      "  page through pty-data %.1f MiB/s (%.0f events), bare pty reader %.1f MiB/s "
      "(%.0f reads) (medians)\n",
      median(ours_rate), median(events), median(bare_rate), median(reads));
  std::printf(
      "  echo of one key (batch means of %d): ours median %.3f ms p99 %.3f ms, bare "
      "median %.3f ms p99 %.3f ms\n",
      ECHO_BATCH, median(ours_med), median(ours_p99), median(bare_med), median(bare_p99));
  std::printf(
      "  yes for %d ms: page %.1f MiB/s in %.0f events/s (%.0f bytes per event) "
      "(medians)\n",
      YES_MS, median(yes_rate), median(yes_events), median(yes_fill) * terminal::READ_BUFFER);
  std::printf(
      "  slow page (1 ms per event) under yes: invoke median %.1f ms p99 %.1f ms (goal <= 1000) "
      "worst %.1f ms; pty_kill to pty-exit %.1f ms (goal <= 2000) (medians)\n",
      median(slow_med), median(slow_p99), median(slow_worst), median(slow_kill));
  char note[256];
  std::snprintf(note, sizeof note, "page %.1f MiB/s, bare pty %.1f MiB/s", median(ours_rate),
                median(bare_rate));
  ratio_line("cat_throughput", ">=0.8", cat_ratio, note);
  std::snprintf(note, sizeof note, "ours %.3f ms, bare %.3f ms (batch means of %d keys)",
                median(ours_med), median(bare_med), ECHO_BATCH);
  ratio_line("echo_latency_median", "-", echo_median_ratio, note);
  std::snprintf(note, sizeof note, "ours %.3f ms, bare %.3f ms", median(ours_p99),
                median(bare_p99));
  ratio_line("echo_latency_p99", "-", echo_p99_ratio, note);
  std::snprintf(note, sizeof note, "yes: page %.1f MiB/s in %.0f events/s, %.0f bytes per event",
                median(yes_rate), median(yes_events), median(yes_fill) * terminal::READ_BUFFER);
  ratio_line("yes_event_fill", "-", yes_fill, note);
  return 0;
}
