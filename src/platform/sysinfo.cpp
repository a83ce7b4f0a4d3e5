#include "platform/sysinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include "common/text.h"
#include "platform/fd.h"

namespace tovra::platform::sysinfo {

namespace {

std::optional<std::string> read_text(const std::string& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  Fd fd(raw);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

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
  return std::string(trim_ascii(*t));
}

template <class T>
std::optional<T> to_number(std::string_view s) {
  T v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> to_double(std::string_view s) {
  double v = 0;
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

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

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
                                  std::string_view suffix = {}) {
  std::vector<std::pair<std::uint64_t, std::string>> found;
  for (const auto& n : names) {
    std::string_view v = n;
    if (v.size() <= prefix.size() + suffix.size() || v.substr(0, prefix.size()) != prefix ||
        v.substr(v.size() - suffix.size()) != suffix) {
      continue;
    }
    v = v.substr(prefix.size(), v.size() - prefix.size() - suffix.size());
    if (auto k = all_digits(v) ? to_number<std::uint64_t>(v) : std::nullopt)
      found.emplace_back(*k, n);
  }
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

// --- /proc/stat ---

struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};

struct StatFile {
  std::optional<CpuTimes> all;
  std::vector<CpuTimes> cores;
  std::optional<std::uint64_t> boot_time;
};

std::optional<CpuTimes> cpu_times(const std::vector<std::string_view>& w) {
  // user nice system idle iowait irq softirq steal; guest time is already in user.
  if (w.size() < 5) return std::nullopt;
  CpuTimes t;
  for (std::size_t i = 1; i < w.size() && i <= 8; ++i) {
    auto v = to_number<std::uint64_t>(w[i]);
    if (!v) return std::nullopt;
    t.total += *v;
    if (i == 4 || i == 5) t.idle += *v;
  }
  return t;
}

std::optional<StatFile> read_stat(const SourceConfig& config) {
  auto text = read_text(config.path("/proc/stat"));
  if (!text) return std::nullopt;
  StatFile st;
  for (auto line : lines(*text)) {
    const auto w = words(line);
    if (w.empty()) continue;
    if (w[0] == "cpu") {
      st.all = cpu_times(w);
    } else if (w[0].size() > 3 && w[0].substr(0, 3) == "cpu" && all_digits(w[0].substr(3))) {
      if (auto t = cpu_times(w)) st.cores.push_back(*t);
    } else if (w[0] == "btime" && w.size() > 1) {
      st.boot_time = to_number<std::uint64_t>(w[1]);
    }
  }
  return st;
}

template <class Before>
float usage_between(const std::optional<Before>& before, const CpuTimes& now) {
  if (!before || now.total <= before->total) return 0;
  const double dt = static_cast<double>(now.total - before->total);
  const double di = now.idle >= before->idle ? static_cast<double>(now.idle - before->idle) : 0;
  return static_cast<float>(std::clamp((dt - di) / dt * 100.0, 0.0, 100.0));
}

// --- /proc/cpuinfo ---

struct CpuInfo {
  std::uint64_t mhz = 0;
  bool has_mhz = false;
  std::string brand;
  std::optional<std::string> package;
  std::optional<std::string> core;
};

std::map<std::uint64_t, CpuInfo> read_cpuinfo(const SourceConfig& config) {
  std::map<std::uint64_t, CpuInfo> out;
  auto text = read_text(config.path("/proc/cpuinfo"));
  if (!text) return out;
  std::optional<std::uint64_t> index;
  CpuInfo cur;
  const auto flush = [&] {
    if (index) out[*index] = cur;
    index.reset();
    cur = {};
  };
  for (auto line : lines(*text)) {
    if (trim_ascii(line).empty()) {
      flush();
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = trim_ascii(line.substr(0, colon));
    const auto value = trim_ascii(line.substr(colon + 1));
    if (key == "processor") {
      index = to_number<std::uint64_t>(value);
    } else if (key == "model name") {
      cur.brand = std::string(value);
    } else if (key == "cpu MHz") {
      if (auto v = to_double(value); v && *v >= 0) {
        cur.mhz = static_cast<std::uint64_t>(*v);
        cur.has_mhz = true;
      }
    } else if (key == "physical id") {
      cur.package = std::string(value);
    } else if (key == "core id") {
      cur.core = std::string(value);
    }
  }
  flush();
  return out;
}

// --- /proc/meminfo ---

std::optional<Memory> read_meminfo(const SourceConfig& config) {
  auto text = read_text(config.path("/proc/meminfo"));
  if (!text) return std::nullopt;
  std::map<std::string, std::uint64_t, std::less<>> kb;
  for (auto line : lines(*text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto w = words(line.substr(colon + 1));
    if (w.empty()) continue;
    if (auto v = to_number<std::uint64_t>(w[0])) kb[std::string(line.substr(0, colon))] = *v;
  }
  const auto get = [&](std::string_view k) -> std::uint64_t {
    auto it = kb.find(k);
    return it == kb.end() ? 0 : it->second * 1024;
  };
  if (!kb.count("MemTotal")) return std::nullopt;
  Memory m;
  m.total = get("MemTotal");
  m.available = kb.count("MemAvailable") ? get("MemAvailable")
                                         : get("MemFree") + get("Buffers") + get("Cached");
  m.swap_total = get("SwapTotal");
  const auto swap_free = get("SwapFree");
  m.swap_used = m.swap_total > swap_free ? m.swap_total - swap_free : 0;
  return m;
}

std::optional<double> read_uptime_exact(const SourceConfig& config) {
  auto text = read_text(config.path("/proc/uptime"));
  if (!text) return std::nullopt;
  const auto w = words(trim_ascii(*text));
  if (w.empty()) return std::nullopt;
  auto v = to_double(w[0]);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> read_io(const std::string& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> r, w;
  for (auto line : lines(*text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = line.substr(0, colon);
    const auto value = trim_ascii(line.substr(colon + 1));
    if (key == "read_bytes") r = to_number<std::uint64_t>(value);
    if (key == "write_bytes") w = to_number<std::uint64_t>(value);
  }
  if (!r || !w) return std::nullopt;
  return std::pair{*r, *w};
}

std::optional<std::string> read_owner(const std::string& status_path) {
  auto text = read_text(status_path);
  if (!text) return std::nullopt;
  for (auto line : lines(*text)) {
    if (line.substr(0, 4) != "Uid:") continue;
    const auto w = words(line.substr(4));
    // Real, effective, saved, file system: the effective user owns it.
    if (w.size() >= 2 && all_digits(w[1])) return std::string(w[1]);
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> read_cmdline(const std::string& path) {
  std::vector<std::string> args;
  auto text = read_text(path);
  if (!text || text->empty()) return args;
  std::string_view s = *text;
  if (s.back() == '\0') s.remove_suffix(1);
  for (;;) {
    const auto z = s.find('\0');
    args.emplace_back(s.substr(0, z));
    if (z == std::string_view::npos) break;
    s.remove_prefix(z + 1);
  }
  return args;
}

std::string device_attribute(const SourceConfig& config, std::string_view device,
                             std::string_view name) {
  const std::string base = config.path("/sys/dev/block/") + std::string(device);
  if (auto v = read_word(base + "/" + std::string(name))) return *v;
  // A partition: the disk holds the attribute.
  if (auto v = read_word(base + "/../" + std::string(name))) return *v;
  return {};
}

bool real_file_system(std::string_view fs, std::string_view source) {
  static constexpr std::string_view NETWORK_OR_LAYERED[] = {"overlay", "zfs",  "nfs",      "nfs4",
                                                            "cifs",    "smb3", "virtiofs", "9p"};
  if (!source.empty() && source.front() == '/') return true;
  return std::find(std::begin(NETWORK_OR_LAYERED), std::end(NETWORK_OR_LAYERED), fs) !=
         std::end(NETWORK_OR_LAYERED);
}

std::map<std::string, std::string> read_os_release(const SourceConfig& config) {
  std::map<std::string, std::string> out;
  auto text = read_text(config.path("/etc/os-release"));
  if (!text) text = read_text(config.path("/usr/lib/os-release"));
  if (!text) return out;
  for (auto line : lines(*text)) {
    line = trim_ascii(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view v = line.substr(eq + 1);
    std::string value;
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      const char q = v.front();
      v = v.substr(1, v.size() - 2);
      for (std::size_t i = 0; i < v.size(); ++i) {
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

std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

}  // namespace

SourceConfig live_source() {
  SourceConfig c;
  c.root = "";
  if (const long t = ::sysconf(_SC_CLK_TCK); t > 0) c.clock_ticks = static_cast<std::uint64_t>(t);
  if (const long p = ::sysconf(_SC_PAGESIZE); p > 0) c.page_size = static_cast<std::uint64_t>(p);
  c.space = [](const std::string& mount) -> std::optional<Space> {
    struct stat st {};
    if (::stat(mount.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    struct statvfs vfs {};
    if (::statvfs(mount.c_str(), &vfs) != 0) return std::nullopt;
    return Space{static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize,
                 static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize};
  };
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

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  const auto rest = words(trim_ascii(text.substr(close + 1)));
  // Fields from the state (3rd) to the resident set size (24th).
  if (rest.size() < 22 || rest[0].size() != 1) return std::nullopt;
  const auto num = [&](std::size_t field) { return to_number<std::uint64_t>(rest[field - 3]); };
  const auto ppid = num(4), utime = num(14), stime = num(15), start = num(22), vsize = num(23),
             rss = num(24);
  if (!ppid || !utime || !stime || !start || !vsize || !rss) return std::nullopt;
  ProcessStat s;
  s.name = std::string(text.substr(open + 1, close - open - 1));
  s.state = rest[0][0];
  s.parent = static_cast<std::uint32_t>(*ppid);
  s.cpu_ticks = *utime + *stime;
  s.start_ticks = *start;
  s.virtual_memory = *vsize;
  s.resident_pages = *rss;
  return s;
}

ProcessState process_state(char code) {
  switch (code) {
    case 'R':
      return ProcessState::Running;
    case 'S':
      return ProcessState::Sleeping;
    case 'I':
      return ProcessState::Idle;
    case 'T':
      return ProcessState::Stopped;
    case 'Z':
      return ProcessState::Zombie;
    case 'X':
    case 'x':
      return ProcessState::Dead;
    default:
      return ProcessState::Other;
  }
}

Collector::Collector(SourceConfig config) : config_(std::move(config)) {}

void Collector::refresh_everything() {
  refresh_cpu();
  refresh_memory();
  refresh_process_table(true);
}

void Collector::refresh_cpu() {
  auto st = read_stat(config_);
  if (!st) return;
  const std::size_t n = st->cores.size();
  cores_.resize(n);
  last_cores_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    cores_[i].usage = usage_between(last_cores_[i], st->cores[i]);
    last_cores_[i] = Times{st->cores[i].total, st->cores[i].idle};
  }
  if (st->all) {
    usage_ = usage_between(last_total_, *st->all);
    last_total_ = Times{st->all->total, st->all->idle};
  }
  if (!frequencies_read_) {
    frequencies_read_ = true;
    const auto info = read_cpuinfo(config_);
    for (std::size_t i = 0; i < n; ++i) {
      auto it = info.find(i);
      if (it != info.end()) cores_[i].brand = it->second.brand;
      if (it != info.end() && it->second.has_mhz) {
        cores_[i].mhz = it->second.mhz;
      } else if (auto khz = read_number<std::uint64_t>(config_.path("/sys/devices/system/cpu/cpu" +
                                                                    std::to_string(i) +
                                                                    "/cpufreq/scaling_cur_freq"))) {
        cores_[i].mhz = *khz / 1000;
      }
    }
  }
}

void Collector::refresh_memory() {
  if (auto m = read_meminfo(config_)) memory_ = *m;
}

void Collector::refresh_processes() { refresh_process_table(false); }

void Collector::refresh_process_table(bool details) {
  const auto st = read_stat(config_);
  const std::uint64_t boot = st && st->boot_time ? *st->boot_time : 0;
  const double uptime = read_uptime_exact(config_).value_or(0);
  const double ticks = static_cast<double>(std::max<std::uint64_t>(config_.clock_ticks, 1));
  std::optional<std::uint64_t> aggregate;
  if (st && st->all) aggregate = st->all->total;
  // Ticks that passed on one core since the previous process refresh.
  double elapsed = 0;
  if (aggregate && last_process_ticks_ && *aggregate > *last_process_ticks_ && st &&
      !st->cores.empty()) {
    elapsed = static_cast<double>(*aggregate - *last_process_ticks_) /
              static_cast<double>(st->cores.size());
  }

  std::map<std::uint32_t, Process> table;
  for (const auto& entry : list_dir(config_.path("/proc"))) {
    if (!all_digits(entry)) continue;
    const auto pid = to_number<std::uint32_t>(entry);
    if (!pid) continue;
    const std::string dir = config_.path("/proc/") + entry;
    const auto text = read_text(dir + "/stat");
    if (!text) continue;
    const auto stat = parse_process_stat(*text);
    if (!stat) continue;

    Process p;
    auto known = processes_.find(*pid);
    const bool same = known != processes_.end() && known->second.start_ticks == stat->start_ticks;
    if (same) p = std::move(known->second);
    p.pid = *pid;
    p.parent = stat->parent == 0 ? std::nullopt : std::optional<std::uint32_t>(stat->parent);
    p.name = stat->name;
    p.state = process_state(stat->state);
    p.virtual_memory = stat->virtual_memory;
    p.memory = stat->resident_pages * config_.page_size;
    p.cpu = 0;
    if (same && elapsed > 0 && stat->cpu_ticks >= p.cpu_ticks) {
      p.cpu =
          static_cast<float>(static_cast<double>(stat->cpu_ticks - p.cpu_ticks) / elapsed * 100.0);
    }
    p.cpu_ticks = stat->cpu_ticks;
    p.start_ticks = stat->start_ticks;
    const double started = static_cast<double>(stat->start_ticks) / ticks;
    p.start_time = boot + static_cast<std::uint64_t>(started);
    p.run_time = uptime > started ? static_cast<std::uint64_t>(uptime - started) : 0;

    p.previous_read_bytes = p.read_bytes;
    p.previous_written_bytes = p.written_bytes;
    if (auto io = read_io(dir + "/io")) {
      p.read_bytes = io->first;
      p.written_bytes = io->second;
    }
    if (details) {
      p.owner = read_owner(dir + "/status");
      p.cmd = read_cmdline(dir + "/cmdline");
    }
    if (!p.exe) p.exe = read_link(dir + "/exe");
    table.emplace(*pid, std::move(p));
  }
  processes_ = std::move(table);
  if (aggregate) last_process_ticks_ = aggregate;
}

std::map<std::string, InterfaceCounters> read_interface_counters(const SourceConfig& config) {
  std::map<std::string, InterfaceCounters> out;
  auto text = read_text(config.path("/proc/net/dev"));
  if (!text) return out;
  for (auto line : lines(*text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = trim_ascii(line.substr(0, colon));
    const auto w = words(line.substr(colon + 1));
    if (name.empty() || w.size() < 9) continue;
    auto rx = to_number<std::uint64_t>(w[0]);
    auto tx = to_number<std::uint64_t>(w[8]);
    if (!rx || !tx) continue;
    out[std::string(name)] = InterfaceCounters{0, *rx, *tx};
  }
  return out;
}

std::map<std::string, InterfaceCounters> read_interfaces(const SourceConfig& config) {
  auto all = read_interface_counters(config);
  std::map<std::string, InterfaceCounters> out;
  for (auto& [name, counters] : all) {
    const std::string dir = config.path("/sys/class/net/") + name;
    const auto address = read_word(dir + "/address");
    if (!address || address->empty() || address->find_first_not_of("0:") == std::string::npos) {
      continue;
    }
    const auto state = read_word(dir + "/operstate");
    if (!state || (*state != "up" && *state != "unknown")) continue;
    counters.index = read_number<std::uint32_t>(dir + "/ifindex").value_or(0);
    out.emplace(name, counters);
  }
  return out;
}

std::vector<Volume> read_volumes(const SourceConfig& config) {
  std::vector<Volume> out;
  auto text = read_text(config.path("/proc/self/mountinfo"));
  if (!text) return out;
  for (auto line : lines(*text)) {
    const auto w = words(line);
    const auto dash = std::find(w.begin(), w.end(), std::string_view("-"));
    if (w.size() < 5 || dash == w.end() || std::distance(dash, w.end()) < 3) continue;
    const std::string_view device = w[2];
    const std::string fs(dash[1]);
    const std::string source = unescape_octal(dash[2]);
    if (!real_file_system(fs, source)) continue;
    Volume v;
    v.name = source;
    v.mount = unescape_octal(w[4]);
    v.fs = fs;
    const std::string rotational = device_attribute(config, device, "queue/rotational");
    v.kind = rotational == "1"   ? DiskKind::Hdd
             : rotational == "0" ? DiskKind::Ssd
                                 : DiskKind::Unknown;
    v.removable = device_attribute(config, device, "removable") == "1";
    const auto space = config.space ? config.space(v.mount) : std::nullopt;
    if (!space) continue;
    v.total = space->total;
    v.free = space->free;
    // A later mount on the same point hides the earlier one.
    auto same =
        std::find_if(out.begin(), out.end(), [&](const Volume& o) { return o.mount == v.mount; });
    if (same != out.end()) {
      *same = std::move(v);
    } else {
      out.push_back(std::move(v));
    }
  }
  return out;
}

std::optional<std::uint64_t> read_free_space(const SourceConfig& config, const std::string& mount) {
  if (!config.space) return std::nullopt;
  auto s = config.space(mount);
  if (!s) return std::nullopt;
  return s->free;
}

std::vector<Sensor> read_sensors(const SourceConfig& config) {
  std::vector<Sensor> out;
  const std::string hwmon = config.path("/sys/class/hwmon/");
  for (const auto& dev : numbered(list_dir(hwmon), "hwmon")) {
    const std::string dir = hwmon + dev + "/";
    const std::string chip = read_word(dir + "name").value_or(dev);
    for (const auto& input : numbered(list_dir(dir), "temp", "_input")) {
      const std::string stem = input.substr(0, input.size() - 6);
      auto milli = read_number<std::int64_t>(dir + input);
      if (!milli) continue;
      Sensor s;
      const auto label = read_word(dir + stem + "_label");
      s.label = label && !label->empty() ? chip + " " + *label : chip + " " + stem;
      s.celsius = static_cast<float>(*milli) / 1000.0f;
      if (auto crit = read_number<std::int64_t>(dir + stem + "_crit")) {
        s.critical = static_cast<float>(*crit) / 1000.0f;
      }
      out.push_back(std::move(s));
    }
  }
  if (!out.empty()) return out;
  const std::string thermal = config.path("/sys/class/thermal/");
  for (const auto& zone : numbered(list_dir(thermal), "thermal_zone")) {
    const std::string dir = thermal + zone + "/";
    auto milli = read_number<std::int64_t>(dir + "temp");
    if (!milli) continue;
    Sensor s;
    s.label = read_word(dir + "type").value_or(zone);
    s.celsius = static_cast<float>(*milli) / 1000.0f;
    const auto files = list_dir(dir);
    for (const auto& trip : numbered(files, "trip_point_", "_type")) {
      if (read_word(dir + trip) != "critical") continue;
      const std::string stem = trip.substr(0, trip.size() - 5);
      if (auto t = read_number<std::int64_t>(dir + stem + "_temp")) {
        s.critical = static_cast<float>(*t) / 1000.0f;
        break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::array<double, 3>> read_load_average(const SourceConfig& config) {
  auto text = read_text(config.path("/proc/loadavg"));
  if (!text) return std::nullopt;
  const auto w = words(trim_ascii(*text));
  if (w.size() < 3) return std::nullopt;
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = to_double(w[i]);
    if (!v) return std::nullopt;
    out[i] = *v;
  }
  return out;
}

std::optional<std::uint32_t> physical_core_count(const SourceConfig& config) {
  std::set<std::pair<std::string, std::string>> cores;
  const std::string cpus = config.path("/sys/devices/system/cpu/");
  for (const auto& cpu : numbered(list_dir(cpus), "cpu")) {
    const std::string topo = cpus + cpu + "/topology/";
    auto package = read_word(topo + "physical_package_id");
    auto core = read_word(topo + "core_id");
    if (package && core) cores.emplace(*package, *core);
  }
  if (cores.empty()) {
    for (const auto& [index, info] : read_cpuinfo(config)) {
      if (info.package && info.core) cores.emplace(*info.package, *info.core);
    }
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<std::uint32_t>(cores.size());
}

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
    if (it == release.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  f.name = get("NAME");
  f.version_id = get("VERSION_ID");
  f.pretty_name = get("PRETTY_NAME");
  f.kernel = non_empty(read_word(config.path("/proc/sys/kernel/osrelease")));
  f.host = non_empty(read_word(config.path("/proc/sys/kernel/hostname")));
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
    const auto b = a == std::string_view::npos ? a : line.find(':', a + 1);
    const auto c = b == std::string_view::npos ? b : line.find(':', b + 1);
    if (c == std::string_view::npos) continue;
    const auto uid = line.substr(b + 1, c - b - 1);
    if (!all_digits(uid) || a == 0) continue;
    out.push_back(User{std::string(uid), std::string(line.substr(0, a))});
  }
  return out;
}

Result<void> end_process(std::uint32_t pid, std::uint64_t start_ticks) {
  const long raw = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (raw < 0) return err(text::os_error(errno));
  Fd pidfd(static_cast<int>(raw));
  // The descriptor now holds one process; its start time says whether it is
  // still the one the table saw under this id.
  const auto stat_text = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto stat = stat_text ? parse_process_stat(*stat_text) : std::nullopt;
  if (!stat || stat->start_ticks != start_ticks) return err("process id reused");
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) {
    return err(text::os_error(errno));
  }
  return {};
}

Result<void> set_process_nice(std::uint32_t pid, int nice) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::set<std::string> done;
  std::optional<int> failure;
  // A thread may start while we go through the list: look again until a pass
  // finds no new one.
  for (int pass = 0; pass < 5; ++pass) {
    bool fresh = false;
    for (const auto& t : list_dir(tasks)) {
      if (!all_digits(t) || done.count(t)) continue;
      fresh = true;
      done.insert(t);
      const auto tid = to_number<id_t>(t);
      if (!tid) continue;
      if (::setpriority(PRIO_PROCESS, *tid, nice) != 0 && errno != ESRCH && !failure) {
        failure = errno;
      }
    }
    if (!fresh) break;
  }
  if (failure) return err(text::os_error(*failure));
  if (done.empty()) return err("no such process");
  return {};
}

}  // namespace tovra::platform::sysinfo
