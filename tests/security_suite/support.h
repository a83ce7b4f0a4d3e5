#pragma once
// Shared pieces of the suite's tests: handlers called through a real command
// context on an application that never runs its loop, a private temporary
// folder, and the test signature put together here from pieces of our own.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/result.h"
#include "security_suite/commands.h"
#include "support/temp_dir.h"
#include "webview/app.h"

namespace tovra::security_suite::testing {

namespace fs = std::filesystem;

inline const std::string SUITE_URL = "https://panel.tovra.example/app/security-suite?standalone=1";
inline const std::string OTHER_URL = "https://panel.tovra.example/app/vantu?standalone=1";

// Three pieces, split elsewhere than in the library.
inline std::string eicar() {
  std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
  s += "EICAR-STANDARD-ANTIVIRUS-TEST-";
  s += "FILE!$H+H*";
  return s;
}

class Recorder final : public webview::Responder {
 public:
  void resolve(Json value) override { settle(Json{{"ok", std::move(value)}}); }
  void reject(std::string text) override { settle(Json{{"err", std::move(text)}}); }
  std::optional<Json> answer;
  int count = 0;

 private:
  void settle(Json j) {
    ++count;
    if (claim()) answer = std::move(j);
  }
};

using Handler = void (*)(webview::CommandContext&, const SuiteDeps&);

// The answer as {"ok": value} or {"err": text}; handlers here are synchronous.
inline Json call(webview::App& app, const std::string& command, Handler handler,
                 const SuiteDeps& deps, Json args = Json::object()) {
  auto r = std::make_shared<Recorder>();
  webview::CommandContext ctx(
      app, webview::Invoke{command, webview::Payload(std::move(args)), "main", {}, r});
  handler(ctx, deps);
  if (r->count != 1) return Json{{"answers", r->count}};
  return *r->answer;
}

inline Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
inline Json fail(const std::string& text) { return Json{{"err", text}}; }

using TempDir = tovra::testing::TempDir;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string fixture(const std::string& name) {
  return read_file(fs::path(TOVRA_SOURCE_DIR) / "tests/security_suite/data" / name);
}

// Dependencies that touch nothing outside the test: the guard passes, tools
// answer from the given runner.
inline SuiteDeps test_deps(platform::Runner& runner,
                           const std::string& quarantine = "/nonexistent") {
  SuiteDeps d;
  d.panel_url = SUITE_URL;
  d.runner = &runner;
  d.home = [] { return std::optional<std::string>(); };
  d.quarantine_folder = quarantine;
  d.connections = [] { return Json::array(); };
  d.probe_address = "https://panel.tovra.example/clamav";
  return d;
}

// Tells whether anything opened the watched paths (a FIFO, a device node, a
// file): the kernel queues the event during the open itself, so once the
// code under test has returned, opened() needs no waiting.
class OpenWatch {
 public:
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  bool watch(const fs::path& p) {
    return ::inotify_add_watch(fd_, p.c_str(), IN_OPEN | IN_DONT_FOLLOW) >= 0;
  }
  // Whether an open happened since the last call (a watched path that was
  // removed gives other events, which do not count).
  bool opened() {
    alignas(inotify_event) char buf[4096];
    bool any = false;
    ssize_t n = 0;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_OPEN) != 0) any = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return any;
  }

 private:
  int fd_;
};

// Runs `act` on a thread of its own as soon as something first reads `file`
// (an inotify IN_ACCESS, queued by the read itself), so that a test can change
// things while the code under test is reading. `act` is given a flag that
// turns true once the racer is told to stop.
class OnFirstRead {
 public:
  using Act = std::function<void(const std::atomic<bool>& stop)>;
  OnFirstRead(const fs::path& file, Act act)
      : watch_(::inotify_init1(IN_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    armed_ = watch_ >= 0 && wake_ >= 0 && ::inotify_add_watch(watch_, file.c_str(), IN_ACCESS) >= 0;
    if (!armed_) return;
    thread_ = std::thread([this, act = std::move(act)] {
      pollfd fds[2] = {{watch_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // A limit for a read that never comes; stop() wakes the thread at once.
      if (::poll(fds, 2, 60'000) <= 0 || (fds[0].revents & POLLIN) == 0) return;
      fired_ = true;
      act(stop_);
    });
  }
  ~OnFirstRead() {
    stop();
    if (watch_ >= 0) ::close(watch_);
    if (wake_ >= 0) ::close(wake_);
  }
  OnFirstRead(const OnFirstRead&) = delete;
  OnFirstRead& operator=(const OnFirstRead&) = delete;

  bool armed() const { return armed_; }
  // Stops and joins the racer; whether it ran, that is whether a read came.
  bool stop() {
    stop_ = true;
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      thread_.join();
    }
    return fired_;
  }

 private:
  int watch_;
  int wake_;
  bool armed_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// A writer without end: appends `piece` to the file again and again until it
// is stopped (or has written `cap` bytes, so that a read that chases it still
// ends). The first piece goes in even when the stop came first, so the file
// has always grown once the racer ran.
inline OnFirstRead::Act append_until_stopped(const fs::path& file, std::string piece,
                                             std::uint64_t cap) {
  return [file, piece = std::move(piece), cap](const std::atomic<bool>& stop) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    for (std::uint64_t total = 0; fd >= 0 && total < cap; total += piece.size()) {
      if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
      if (stop) break;
    }
    if (fd >= 0) ::close(fd);
  };
}

// A character device node like /dev/null at p, where this process may make
// one (root on a file system that allows device nodes).
inline bool make_null_device(const fs::path& p) {
  return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
}

// An application with the suite's record registered.
struct SuiteApp {
  webview::App app{webview::AppConfig{}};
  std::shared_ptr<SecuritySuiteState> state = std::make_shared<SecuritySuiteState>();
  SuiteApp() { app.manage<SecuritySuiteState>(state); }
};

}  // namespace tovra::security_suite::testing
