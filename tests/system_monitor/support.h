#pragma once
// Helpers of the system-monitor and system-information tests: private copies
// of the committed fixture trees, a source configuration over them, and real
// child processes started and reaped by the test itself.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/sysinfo.h"

extern char** environ;

namespace tovra::testing {

namespace fs = std::filesystem;

inline fs::path fixture_dir(const std::string& name) {
  return fs::path(TOVRA_SOURCE_DIR) / "tests" / "system_monitor" / "fixtures" / name;
}

// The fixture's Unix time: 5000 s of uptime after a boot at 1700000000.
inline constexpr std::int64_t FIXTURE_NOW = 1700005000;

// A private copy of one fixture tree that a test may change.
class FixtureTree {
 public:
  explicit FixtureTree(const std::string& name) {
    std::string tmpl = (fs::temp_directory_path() / "sysinfo-test-XXXXXX").string();
    root_ = fs::path(::mkdtemp(tmpl.data()));
    fs::copy(fixture_dir(name), root_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  ~FixtureTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const fs::path& root() const { return root_; }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary | std::ios::trunc) << text;
  }
  void remove(const std::string& rel) const { fs::remove_all(root_ / rel); }

  // Sizes by mount point stand in for statvfs; other mount points cannot be read.
  platform::sysinfo::SourceConfig config(
      std::map<std::string, platform::sysinfo::Space> spaces = {}) const {
    platform::sysinfo::SourceConfig c;
    c.root = root_.string();
    c.clock_ticks = 100;
    c.page_size = 4096;
    auto shared =
        std::make_shared<std::map<std::string, platform::sysinfo::Space>>(std::move(spaces));
    c.space = [shared](const std::string& mount) -> std::optional<platform::sysinfo::Space> {
      auto it = shared->find(mount);
      if (it == shared->end()) return std::nullopt;
      return it->second;
    };
    c.network_space = c.space;
    c.machine = [] { return std::optional<std::string>("x86_64"); };
    c.unix_now = [] { return FIXTURE_NOW; };
    return c;
  }

 private:
  fs::path root_;
};

// A child of the test process; the test waits for it itself.
inline pid_t start_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// Waits for the child; the signal that ended it, or 0 when it exited.
inline int reap(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  try {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // A /proc file whose process ended between the open and the read.
    return {};
  }
}

// Field n (1-based, as proc(5) counts) of a /proc stat text.
inline std::string stat_field(const std::string& path, int n) {
  const std::string text = read_file(path);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> rest;
  std::string cur;
  for (char c : text.substr(close + 2)) {
    if (c == ' ' || c == '\n') {
      if (!cur.empty()) rest.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) rest.push_back(cur);
  const auto i = static_cast<std::size_t>(n - 3);
  return i < rest.size() ? rest[i] : std::string();
}

}  // namespace tovra::testing
