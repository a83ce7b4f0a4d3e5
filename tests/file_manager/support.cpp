#include "support/argv_log.h"
#include "support/throwaway_home.h"
#include "support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace tovra::file_manager::testing {

namespace {

using ThrowawayHome = tovra::testing::ThrowawayHome;

// A function-local static is built on first use, so static initialisers of other translation units
// can call test_home() in any order.
ThrowawayHome& home_instance() {
  static ThrowawayHome home;
  return home;
}
// Made before main, so before any GLib call reads HOME.
[[maybe_unused]] const fs::path& early_home = home_instance().root;

}  // namespace

const fs::path& test_home() { return home_instance().root; }

TempDir::TempDir() {
  std::string tmpl = (test_home() / "work-XXXXXX").string();
  // mkdtemp overwrites the six X in place, hence the writable copy of the name.
  path_ = fs::path(::mkdtemp(tmpl.data()));
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write bits first so that read-only fixtures can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // fs::permissions follows links, so a link is skipped: its target may lie outside this folder.
    // A folder is entered only on the next increment, by when it has its rights back.
    if (!it->is_symlink())
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

void set_mtime(const fs::path& p, long long seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Both no answer and a second answer fail the test here; the answer held is still returned, so the
// caller's comparison runs too.
Json settle(const std::shared_ptr<Recorder>& r, const std::string& command) {
  EXPECT_EQ(r->answers, 1) << command;
  return r->answer;
}

Json call(webview::App& app, const std::string& command, Handler handler, Json args) {
  auto recorder = std::make_shared<Recorder>();
  webview::CommandContext ctx(
      app, webview::Invoke{command, webview::Payload(std::move(args)), "main", {}, recorder});
  handler(ctx);
  return settle(recorder, command);
}

Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
Json fail(std::string text) { return Json{{"err", std::move(text)}}; }

Result<void> BinTrash::move_to_trash(const std::vector<std::string>& paths) {
  // Recorded before the failure check, so a test can see what was asked of a trash that refused.
  requests.push_back(paths);
  if (failure) return err(*failure);
  for (const auto& p : paths) {
    std::error_code ec;
    fs::rename(p, bin_ / fs::path(p).filename(), ec);
    if (ec) return err(std::string(platform::TRASH_ERROR_PREFIX) + ec.message());
  }
  return {};
}

RecordingOpener::RecordingOpener(const fs::path& dir) : bin_(dir / "bin"), log_(dir / "calls.log") {
  fs::create_directories(bin_);
  write_file(log_);
  // Each argument ends in a NUL and each call in a line feed, so arguments with spaces or line
  // breaks stay distinguishable. The braces send both printf calls through one append.
  write_file(bin_ / "xdg-open",
             "#!/bin/sh\n"
             "{ printf '%s\\0' \"$@\"; printf '\\n'; } >> '" +
                 log_.string() + "'\n");
  fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  if (const char* p = std::getenv("PATH")) old_path_ = p;
  ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
}

RecordingOpener::~RecordingOpener() { ::setenv("PATH", old_path_.c_str(), 1); }

// After 30 seconds this returns whatever was logged, so callers must check the size before they
// index the result.
std::vector<std::vector<std::string>> RecordingOpener::wait_for_calls(std::size_t n) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto out = tovra::testing::parse_argv_log(read_file(log_));
    if (out.size() >= n || std::chrono::steady_clock::now() > until) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tovra::file_manager::testing
