// Load averages, uptime, operating-system facts and the user list.

#include "platform/sysinfo.h"
#include "platform/sysinfo/readers.h"

namespace tovra::platform::sysinfo {

using namespace detail;

namespace {

// Keys map to unquoted values. The map is empty when neither path can be read, and read_os_facts
// then finds no name or version. A key that appears twice keeps its last value.
std::map<std::string, std::string> read_os_release(const SourceConfig& config) {
  std::map<std::string, std::string> out;
  auto text = read_text(config.path("/etc/os-release"));
  // Tried only when the first path cannot be read; the two are never merged.
  if (!text) text = read_text(config.path("/usr/lib/os-release"));
  if (!text) return out;
  for (auto line : lines(*text)) {
    line = trim_ascii(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view v = line.substr(eq + 1);
    std::string value;
    // At least two characters are needed, or a lone quote would count as both the opening and the
    // closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      const char q = v.front();
      v = v.substr(1, v.size() - 2);
      for (std::size_t i = 0; i < v.size(); ++i) {
        // Within double quotes a backslash gives way to the character after it: a\"b becomes a"b.
        // Within single quotes it stays, as does one that ends the value.
        if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
    } else {
      value = std::string(v);
    }
    out[std::string(line.substr(0, eq))] = std::move(value);
  }
  return out;
}

// Turns an empty word into nullopt, so that an absent fact has one form in OsFacts.
std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

}  // namespace

// Keeps the fraction of a second, which the process table needs when it subtracts a start time
// from the uptime. read_uptime rounds it down.
std::optional<double> detail::read_uptime_exact(const SourceConfig& config) {
  auto text = read_text(config.path("/proc/uptime"));
  if (!text) return std::nullopt;
  const auto w = words(trim_ascii(*text));
  if (w.empty()) return std::nullopt;
  auto v = to_double(w[0]);
  // The range check is what allows callers to cast the value to an unsigned integer; out of range,
  // that cast would be undefined.
  if (!v || !fits_u64(*v)) return std::nullopt;
  return v;
}

std::optional<std::array<double, 3>> read_load_average(const SourceConfig& config) {
  auto text = read_text(config.path("/proc/loadavg"));
  if (!text) return std::nullopt;
  const auto w = words(trim_ascii(*text));
  // All three averages or none: a short line or one bad number gives nullopt, never a partly
  // filled array.
  if (w.size() < 3) return std::nullopt;
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = to_double(w[i]);
    if (!v) return std::nullopt;
    out[i] = *v;
  }
  return out;
}

// The exact names come before the prefixes, and the order matters: "arm64" also starts with "arm"
// and would otherwise be reported as 32-bit "arm". "armv7l" passes the exact tests and ends up as
// "arm".
std::optional<std::string> arch_word(std::string_view m) {
  const auto starts = [&](std::string_view p) { return m.substr(0, p.size()) == p; };
  if (m == "x86_64" || m == "amd64") return "x86_64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m == "x86") return "x86";
  if (m == "aarch64" || m == "arm64" || m == "aarch64_be") return "arm64";
  if (starts("arm")) return "arm";
  if (starts("mips")) return "mips";
  if (starts("ppc") || starts("powerpc")) return "powerpc";
  if (m == "ia64") return "ia64";
  if (m == "alpha") return "alpha";
  return std::nullopt;
}

OsFacts read_os_facts(const SourceConfig& config) {
  OsFacts f;
  const auto release = read_os_release(config);
  const auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = release.find(key);
    // A key that is present with an empty value counts as missing.
    if (it == release.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  f.name = get("NAME");
  f.version_id = get("VERSION_ID");
  f.pretty_name = get("PRETTY_NAME");
  f.kernel = non_empty(read_word(config.path("/proc/sys/kernel/osrelease")));
  f.host = non_empty(read_word(config.path("/proc/sys/kernel/hostname")));
  // Calling an unset std::function throws, so without a machine reader the architecture stays
  // absent.
  if (config.machine) {
    if (auto m = config.machine()) f.arch = arch_word(*m);
  }
  return f;
}

std::optional<std::uint64_t> read_uptime(const SourceConfig& config) {
  auto v = read_uptime_exact(config);
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

std::vector<User> read_users(const SourceConfig& config) {
  std::vector<User> out;
  auto text = read_text(config.path("/etc/passwd"));
  if (!text) return out;
  for (auto line : lines(*text)) {
    if (line.empty() || line.front() == '#') continue;
    const auto a = line.find(':');
    // Each search runs only if the previous colon was found. Otherwise npos is carried on, since
    // npos + 1 would wrap to 0 and search from the start of the line again.
    const auto b = a == std::string_view::npos ? a : line.find(':', a + 1);
    const auto c = b == std::string_view::npos ? b : line.find(':', b + 1);
    if (c == std::string_view::npos) continue;
    // For "root:x:0:0:..." the colons are at 4, 6 and 8, so the id is the one character at 7, "0".
    const auto uid = line.substr(b + 1, c - b - 1);
    if (!all_digits(uid) || a == 0) continue;
    out.push_back(User{std::string(uid), std::string(line.substr(0, a))});
  }
  return out;
}

}  // namespace tovra::platform::sysinfo
