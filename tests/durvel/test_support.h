#pragma once
// Helpers of the transfer, installer and engine tests: a private temporary
// folder, a base64 encoder, and recording stand-ins for outside programs
// (cmd, xdg-open, powershell, explorer.exe, ...) put first on PATH.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/argv_log.h"
#include "support/temp_dir.h"

namespace tovra::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

using TempDir = tovra::testing::TempDir;

inline std::string base64_encode(std::string_view bytes) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {A[v >> 18], A[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], '='};
  }
  return out;
}

// Scripts that append their name and arguments (each followed by NUL, the
// record ended by a line feed) to one log, print the file named by
// $TOVRA_STANDIN_OUT when set, and exit with $TOVRA_STANDIN_EXIT (default 0).
// While alive they are first on PATH.
class StandIns {
 public:
  explicit StandIns(const fs::path& dir, const std::vector<std::string>& names)
      : bin_(dir / "bin") {
    fs::create_directories(bin_);
    log_ = dir / "calls.log";
    write_file(log_, "");
    for (const auto& n : names) add(n);
    const char* path = std::getenv("PATH");
    if (path != nullptr) old_path_ = path;
    ::setenv("PATH", (bin_.string() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
    ::setenv("TOVRA_STANDIN_LOG", log_.c_str(), 1);
    ::unsetenv("TOVRA_STANDIN_EXIT");
    ::unsetenv("TOVRA_STANDIN_OUT");
  }
  ~StandIns() {
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
    ::unsetenv("TOVRA_STANDIN_LOG");
    ::unsetenv("TOVRA_STANDIN_EXIT");
    ::unsetenv("TOVRA_STANDIN_OUT");
  }
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // A recording script at `path` (any name, for example an installer).
  static void write_recorder(const fs::path& path) {
    write_file(path,
               "#!/bin/sh\n"
               "{ printf '%s\\0' \"${0##*/}\" \"$@\"; printf '\\n'; } >> \"$TOVRA_STANDIN_LOG\"\n"
               "if [ -n \"$TOVRA_STANDIN_OUT\" ]; then cat \"$TOVRA_STANDIN_OUT\"; fi\n"
               "exit \"${TOVRA_STANDIN_EXIT:-0}\"\n");
    ::chmod(path.c_str(), 0755);
  }
  void add(const std::string& name) const { write_recorder(bin_ / name); }
  void remove(const std::string& name) const { fs::remove(bin_ / name); }
  const fs::path& bin() const { return bin_; }

  // Every call so far: argv with argv[0] reduced to the program's name.
  std::vector<std::vector<std::string>> calls() const {
    return tovra::testing::parse_argv_log(read_file(log_));
  }
  // Waits (generously) until at least n calls were recorded.
  std::vector<std::vector<std::string>> wait_for_calls(std::size_t n) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto c = calls();
    while (c.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      c = calls();
    }
    return c;
  }

 private:
  fs::path bin_;
  fs::path log_;
  std::optional<std::string> old_path_;
};

}  // namespace tovra::testing
