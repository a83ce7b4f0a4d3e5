// Processor usage per core and overall, frequencies, brand and the physical
// core count.

#include <algorithm>
#include <set>
#include <utility>

#include "platform/sysinfo.h"
#include "platform/sysinfo/readers.h"

namespace tovra::platform::sysinfo {

using namespace detail;

namespace {

// Expects the line's words with the label at w[0]. One bad number among those used discards the
// whole line, since a partial sum would distort the next difference.
std::optional<CpuTimes> cpu_times(const std::vector<std::string_view>& w) {
  // user nice system idle iowait irq softirq steal; guest time is already in user.
  if (w.size() < 5) return std::nullopt;
  CpuTimes t;
  // Stops after steal, because adding the guest columns would count that time twice. "cpu 100 0 50
  // 800 50 0 0 0" gives total 1000 and idle 850, with iowait counted as idle.
  for (std::size_t i = 1; i < w.size() && i <= 8; ++i) {
    auto v = to_number<std::uint64_t>(w[i]);
    if (!v) return std::nullopt;
    t.total += *v;
    if (i == 4 || i == 5) t.idle += *v;
  }
  return t;
}

// The share of ticks between two readings that were not idle. From total 1000, idle 850 to total
// 1200, idle 1000, 150 of 200 ticks were idle: 25 percent. Being a template, it accepts
// Collector's private Times without naming it.
template <class Before>
float usage_between(const std::optional<Before>& before, const CpuTimes& now) {
  // Without an earlier reading or any new ticks there is nothing to measure; this also keeps dt
  // above zero for the division below.
  if (!before || now.total <= before->total) return 0;
  const double dt = static_cast<double>(now.total - before->total);
  // The idle sum can go down, as the kernel's iowait counter is not steady. That counts as no idle
  // time instead of wrapping around.
  const double di = now.idle >= before->idle ? static_cast<double>(now.idle - before->idle) : 0;
  return static_cast<float>(std::clamp((dt - di) / dt * 100.0, 0.0, 100.0));
}

// --- /proc/cpuinfo ---

struct CpuInfo {
  std::uint64_t mhz = 0;
  // Tells a frequency that was read from the default 0, so that refresh_cpu knows when to turn to
  // cpufreq.
  bool has_mhz = false;
  std::string brand;
  std::optional<std::string> package;
  std::optional<std::string> core;
};

// Collects one entry per block of lines, keyed by the block's "processor" number.
std::map<std::uint64_t, CpuInfo> read_cpuinfo(const SourceConfig& config) {
  std::map<std::uint64_t, CpuInfo> out;
  auto text = read_text(config.path("/proc/cpuinfo"));
  if (!text) return out;
  std::optional<std::uint64_t> index;
  CpuInfo cur;
  // Stores the block if it had a processor number and clears it either way, so no field leaks into
  // the next block.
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
      if (auto v = to_double(value); v && fits_u64(*v)) {
        cur.mhz = static_cast<std::uint64_t>(*v);
        cur.has_mhz = true;
      }
    } else if (key == "physical id") {
      cur.package = std::string(value);
    } else if (key == "core id") {
      cur.core = std::string(value);
    }
  }
  // The last block may end without a blank line.
  flush();
  return out;
}

}  // namespace

// Shared by refresh_cpu and the process table, which takes the boot time and total ticks from it.
std::optional<StatFile> detail::read_stat(const SourceConfig& config) {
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

Collector::Collector(SourceConfig config) : config_(std::move(config)) {}

void Collector::refresh_everything() {
  refresh_cpu();
  refresh_memory();
  refresh_process_table(true);
}

// When the file cannot be read, all figures and the stored readings stay, so the next successful
// call measures over the longer span.
void Collector::refresh_cpu() {
  auto st = read_stat(config_);
  if (!st) return;
  const std::size_t n = st->cores.size();
  cores_.resize(n);
  // A core added here has no earlier reading, so its usage is 0 until the next refresh.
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
    // Set before reading, so the frequencies are tried once even if nothing is found.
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
        // cpufreq reports kHz: 2400000 becomes 2400.
        cores_[i].mhz = *khz / 1000;
      }
    }
  }
}

// The set merges logical processors that share a core: four of them with pairs (0,0), (0,0),
// (0,1), (0,1) count as 2. The package is part of the pair because core ids repeat between
// packages.
std::optional<std::uint32_t> physical_core_count(const SourceConfig& config) {
  std::set<std::pair<std::string, std::string>> cores;
  const std::string cpus = config.path("/sys/devices/system/cpu/");
  for (const auto& cpu : numbered(list_dir(cpus), "cpu")) {
    const std::string topo = cpus + cpu + "/topology/";
    auto package = read_word(topo + "physical_package_id");
    auto core = read_word(topo + "core_id");
    if (package && core) cores.emplace(*package, *core);
  }
  // cpuinfo is used only when the topology folders gave no pair at all; the two sources are never
  // mixed.
  if (cores.empty()) {
    for (const auto& [index, info] : read_cpuinfo(config)) {
      if (info.package && info.core) cores.emplace(*info.package, *info.core);
    }
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<std::uint32_t>(cores.size());
}

}  // namespace tovra::platform::sysinfo
