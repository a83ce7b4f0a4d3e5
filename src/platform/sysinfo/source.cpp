// The text readers every facility shares, and the live system as a source.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <utility>

#include "platform/fd.h"
#include "platform/sysinfo.h"
#include "platform/sysinfo/readers.h"

namespace tovra::platform::sysinfo {

namespace detail {

// Reads until read() returns 0, so short reads in the middle do no harm. An error after some data
// gives nullopt, never a partial text.
std::optional<std::string> read_text(const std::string& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  Fd fd(raw);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool read_text_at(int dir, const std::string& path, std::string& out) {
  const int raw = ::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return false;
  Fd fd(raw);
  constexpr std::size_t CHUNK = 4096;
  std::size_t size = 0;
  for (;;) {
    // Makes room for one full chunk past what is already held. After EINTR the size is unchanged,
    // so the retry fills the same space. A regular file of 5000 bytes takes two reads, 4096 and
    // 904, and the second ends the loop.
    out.resize(size + CHUNK);
    const ssize_t n = ::read(fd.get(), out.data() + size, CHUNK);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return false;
    }
    size += static_cast<std::size_t>(n);
    // A short read is the end here: such files come whole or not at all,
    // and a regular file reads short only at its end.
    if (static_cast<std::size_t>(n) < CHUNK) break;
  }
  // Cuts off the unused rest of the last chunk, which would otherwise stay in the text as zero
  // bytes or remains of an earlier use of the buffer.
  out.resize(size);
  return true;
}

std::optional<std::string> read_link_at(int dir, const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlinkat neither ends the text with a NUL nor tells when it was cut. A result that fills
    // the buffer may therefore be incomplete: a target of exactly 256 bytes is read again with
    // 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trim_ascii(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The file's text without surrounding blanks and line ends.
std::optional<std::string> read_word(const std::string& path) {
  auto t = read_text(path);
  if (!t) return std::nullopt;
  // The copy is needed because the trimmed view points into t, which ends with this function.
  return std::string(trim_ascii(*t));
}

std::optional<double> to_double(std::string_view s) {
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number, so "1.5x" and an empty text are refused. from_chars itself
  // accepts "inf" and "nan", hence the extra test.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  // A folder that cannot be opened looks the same to the caller as an empty one.
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Several blanks in a row produce no empty words. The views point into s, so s must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto nl = s.find('\n');
    // Without a further line end, substr takes the rest. "a\n\nb\n" gives "a", "" and "b": empty
    // lines are kept, but a final line end adds none.
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Names like "hwmon10" or "cpu3": by prefix, then by the trailing number.
std::vector<std::string> numbered(const std::vector<std::string>& names, std::string_view prefix,
                                  std::string_view suffix) {
  std::vector<std::pair<std::uint64_t, std::string>> found;
  for (const auto& n : names) {
    std::string_view v = n;
    // At least one character must remain between prefix and suffix. The size test comes first
    // because the substr calls after it rely on a name that is long enough.
    if (v.size() <= prefix.size() + suffix.size() || v.substr(0, prefix.size()) != prefix ||
        v.substr(v.size() - suffix.size()) != suffix) {
      continue;
    }
    v = v.substr(prefix.size(), v.size() - prefix.size() - suffix.size());
    // A middle part that is not all digits, or is too large for 64 bits, leaves the name out.
    if (auto k = all_digits(v) ? to_number<std::uint64_t>(v) : std::nullopt)
      found.emplace_back(*k, n);
  }
  // Sorting by the number puts "hwmon2" before "hwmon10", which plain text order would not. Names
  // with equal numbers fall back to text order.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// "\040" and the like in the mount table.
std::string unescape_octal(std::string_view s) {
  const auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Three octal digits must follow the backslash; otherwise it is copied as it stands. For
    // "\040" the sum is 0, 4 << 3 and 0, which is 32, a blank.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(
          static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace detail

namespace {

// A server on the local network answers in milliseconds; one that does not
// answer within this is treated as unreadable for now.
constexpr auto NETWORK_SPACE_DEADLINE = std::chrono::milliseconds(250);

}  // namespace

SourceConfig live_source() {
  SourceConfig c;
  c.root = "";
  // sysconf returns -1 when it has no answer; the value that SourceConfig starts with then stays.
  if (const long t = ::sysconf(_SC_CLK_TCK); t > 0) c.clock_ticks = static_cast<std::uint64_t>(t);
  if (const long p = ::sysconf(_SC_PAGESIZE); p > 0) c.page_size = static_cast<std::uint64_t>(p);
  c.space = [](const std::string& mount) -> std::optional<Space> {
    struct stat st {};
    // A mount point that is not a folder, such as a single file mounted over another, reports no
    // space.
    if (::stat(mount.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    struct statvfs vfs {};
    if (::statvfs(mount.c_str(), &vfs) != 0) return std::nullopt;
    // The block counts are in units of f_frsize, and widening them first keeps the product in 64
    // bits. f_bfree also counts blocks reserved for the superuser.
    return Space{static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize,
                 static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize};
  };
  // This must follow the assignment of c.space: BoundedSpace takes the reader by value, so an
  // earlier line would wrap an empty one.
  c.network_space = BoundedSpace(c.space, NETWORK_SPACE_DEADLINE);
  c.machine = []() -> std::optional<std::string> {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    return std::string(u.machine);
  };
  c.unix_now = [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  };
  return c;
}

}  // namespace tovra::platform::sysinfo
