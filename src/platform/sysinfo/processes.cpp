// The process table, and ending a process or changing its priority (live
// system).

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <utility>

#include "common/text.h"
#include "platform/fd.h"
#include "platform/sysinfo.h"
#include "platform/sysinfo/readers.h"

namespace tovra::platform::sysinfo {

using namespace detail;

namespace {

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_io(std::string_view text) {
  std::optional<std::uint64_t> r, w;
  for (auto line : lines(text)) {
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

}  // namespace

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
  s.flags = num(9).value_or(0);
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

  // The table is updated in place: a process seen before keeps its entry, so
  // a refresh allocates only for processes that are new.
  std::vector<std::uint32_t> seen;
  seen.reserve(processes_.size() + 64);
  const std::string proc = config_.path("/proc");
  DIR* folder = ::opendir(proc.c_str());
  const int dir = folder != nullptr ? ::dirfd(folder) : -1;
  std::string text, file;
  while (const dirent* entry = folder != nullptr ? ::readdir(folder) : nullptr) {
    const std::string_view name = entry->d_name;
    if (!all_digits(name)) continue;
    const auto pid = to_number<std::uint32_t>(name);
    if (!pid) continue;
    const auto at = [&](std::string_view leaf) -> const std::string& {
      file.assign(name).push_back('/');
      file.append(leaf);
      return file;
    };
    if (!read_text_at(dir, at("stat"), text)) continue;
    const auto stat = parse_process_stat(text);
    if (!stat) continue;
    seen.push_back(*pid);

    auto [known, fresh] = processes_.try_emplace(*pid);
    Process& p = known->second;
    const bool same = !fresh && p.start_ticks == stat->start_ticks;
    if (!same && !fresh) p = Process{};  // another process under the same id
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
    if (read_text_at(dir, at("io"), text)) {
      if (auto io = parse_io(text)) {
        p.read_bytes = io->first;
        p.written_bytes = io->second;
      }
    }
    if (details) {
      const std::string path = proc + "/" + std::string(name);
      p.owner = read_owner(path + "/status");
      p.cmd = read_cmdline(path + "/cmdline");
    }
    if (!p.exe) p.exe = read_link_at(dir, at("exe"));
  }
  if (folder != nullptr) ::closedir(folder);

  // Processes that no longer run leave the table.
  std::sort(seen.begin(), seen.end());
  for (auto it = processes_.begin(); it != processes_.end();) {
    if (std::binary_search(seen.begin(), seen.end(), it->first)) {
      ++it;
    } else {
      it = processes_.erase(it);
    }
  }
  if (aggregate) last_process_ticks_ = aggregate;
}

namespace {

// PF_KTHREAD in the flags field of /proc/<pid>/stat.
constexpr std::uint64_t KERNEL_THREAD_FLAG = 0x00200000;
// How long a killed process may take to exit (one stuck in the kernel may
// never do so).
constexpr auto END_WAIT = std::chrono::seconds(1);

}  // namespace

Result<void> end_process(std::uint32_t pid, std::uint64_t start_ticks) {
  const long raw = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (raw < 0) return err(errno == ESRCH ? std::string(ALREADY_ENDED) : text::os_error(errno));
  Fd pidfd(static_cast<int>(raw));
  // The descriptor now holds one process; its start time says whether it is
  // still the one the table saw under this id.
  const auto stat_text = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto stat = stat_text ? parse_process_stat(*stat_text) : std::nullopt;
  if (!stat || stat->start_ticks != start_ticks) return err("process id reused");
  // A zombie has ended already, and a kernel thread takes no signal: the
  // signal would be delivered and change nothing.
  if (stat->state == 'Z' || stat->state == 'X' || stat->state == 'x') {
    return err(std::string(ALREADY_ENDED));
  }
  if ((stat->flags & KERNEL_THREAD_FLAG) != 0) return err("kernel thread");
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) {
    return err(text::os_error(errno));
  }
  // The descriptor turns readable once the process has exited.
  pollfd p{pidfd.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + END_WAIT;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) return {};
    if (n == 0) return err("process still running");
    if (errno != EINTR) return err(text::os_error(errno));
  }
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
