#pragma once
// What the system-information facilities share: small readers of the kernel's
// text files and the /proc readers that more than one facility uses. Not part
// of the platform interface (that is platform/sysinfo.h).

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/sysinfo.h"

namespace tovra::platform::sysinfo::detail {

// The whole file; nullopt when it cannot be opened or read.
std::optional<std::string> read_text(const std::string& path);
std::string_view trim_ascii(std::string_view s);
// The file's text without surrounding blanks and line ends.
std::optional<std::string> read_word(const std::string& path);
// Relative to an open folder (or AT_FDCWD). read_text_at reads into out,
// reusing its storage, and is for files the kernel renders in one piece (a
// /proc/<pid> file, a sysfs attribute) or regular files: a short read ends it.
bool read_text_at(int dir, const std::string& path, std::string& out);
std::optional<std::string> read_link_at(int dir, const std::string& path);
// The entries of a folder without "." and "..", in the folder's order.
std::vector<std::string> list_dir(const std::string& path);
// Runs of characters between blanks and tabs.
std::vector<std::string_view> words(std::string_view s);
std::vector<std::string_view> lines(std::string_view s);
bool all_digits(std::string_view s);
// Names like "hwmon10" or "cpu3": by prefix, then by the trailing number.
std::vector<std::string> numbered(const std::vector<std::string>& names, std::string_view prefix,
                                  std::string_view suffix = {});
// "\040" and the like in the mount table.
std::string unescape_octal(std::string_view s);
// A decimal number (the kernel never prints inf or nan; they are refused).
std::optional<double> to_double(std::string_view s);
// True when v is a count that a std::uint64_t holds once its fraction is cut.
inline bool fits_u64(double v) { return v >= 0 && v < 18446744073709551616.0; }

template <class T>
std::optional<T> to_number(std::string_view s) {
  T v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

template <class T>
std::optional<T> read_number(const std::string& path) {
  auto w = read_word(path);
  if (!w) return std::nullopt;
  return to_number<T>(*w);
}

// /proc/stat: processor times overall and per core, and the boot time.
struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};

struct StatFile {
  std::optional<CpuTimes> all;
  std::vector<CpuTimes> cores;
  std::optional<std::uint64_t> boot_time;
};
std::optional<StatFile> read_stat(const SourceConfig& config);

// /proc/uptime with its fraction.
std::optional<double> read_uptime_exact(const SourceConfig& config);

}  // namespace tovra::platform::sysinfo::detail
