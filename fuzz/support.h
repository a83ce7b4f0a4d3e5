#pragma once
// Helpers shared by the fuzz programs: a failed property aborts (libFuzzer
// then keeps the input as a crash), a scratch folder per process, and a
// check that an input left no descriptor open.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace tovra::fuzz {

[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void require(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The open descriptors of this process by number, each with what it
// points to; the one that lists them is left out.
inline std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) fail("cannot list /proc/self/fd");
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[512] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out[fd] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
  }
  ::closedir(d);
  return out;
}

// Put at the top of an input's run in a program that opens files: when the
// run ends, every descriptor open must have been open when it began. (The
// fuzzer's own leak check opens pipes between runs, so the comparison stays
// inside one run.)
class DescriptorGuard {
 public:
  DescriptorGuard() : before_(open_descriptors()) {}
  DescriptorGuard(const DescriptorGuard&) = delete;
  DescriptorGuard& operator=(const DescriptorGuard&) = delete;
  ~DescriptorGuard() {
    bool leaked = false;
    for (const auto& [fd, target] : open_descriptors()) {
      auto it = before_.find(fd);
      if (it == before_.end() || it->second != target) {
        std::fprintf(stderr, "left open: %d -> %s\n", fd, target.c_str());
        leaked = true;
      }
    }
    if (leaked) fail("an input left a descriptor open");
  }

 private:
  std::map<int, std::string> before_;
};

// A fresh folder for this process under $TMPDIR (scripts/fuzz.sh points it
// into memory: some programs write files for every input), removed at exit.
inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tovra-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch(), ec);
    });
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

// scratch()/name, emptied: a fresh root for one input's files.
inline std::filesystem::path fresh_folder(std::string_view name) {
  const std::filesystem::path dir = scratch() / name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  return dir;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot write a scratch file");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail("short write to a scratch file");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Splits an input into pieces at a separator byte sequence; the fuzzer
// learns the separator from the seed corpus.
inline std::string_view next_piece(std::string_view& rest, std::string_view sep = "\n--\n") {
  auto at = rest.find(sep);
  std::string_view piece = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + sep.size());
  return piece;
}

}  // namespace tovra::fuzz
