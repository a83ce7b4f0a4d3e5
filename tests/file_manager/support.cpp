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

struct ThrowawayHome {
  ThrowawayHome() {
    std::string tmpl = (fs::temp_directory_path() / "tovra-fm-home-XXXXXX").string();
    root = fs::canonical(::mkdtemp(tmpl.data()));
    fs::create_directories(root / "data");
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
  ~ThrowawayHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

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
  path_ = fs::path(::mkdtemp(tmpl.data()));
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write bits first so that read-only fixtures can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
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
  write_file(bin_ / "xdg-open",
             "#!/bin/sh\n"
             "{ printf '%s\\0' \"$@\"; printf '\\n'; } >> '" +
                 log_.string() + "'\n");
  fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  if (const char* p = std::getenv("PATH")) old_path_ = p;
  ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
}

RecordingOpener::~RecordingOpener() { ::setenv("PATH", old_path_.c_str(), 1); }

std::vector<std::vector<std::string>> RecordingOpener::wait_for_calls(std::size_t n) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::vector<std::vector<std::string>> out;
    const std::string log = read_file(log_);
    std::vector<std::string> current;
    std::size_t i = 0;
    while (i < log.size()) {
      if (log[i] == '\n') {
        out.push_back(std::move(current));
        current.clear();
        ++i;
        continue;
      }
      const auto nul = log.find('\0', i);
      if (nul == std::string::npos) break;
      current.push_back(log.substr(i, nul - i));
      i = nul + 1;
    }
    if (out.size() >= n || std::chrono::steady_clock::now() > until) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tovra::file_manager::testing
