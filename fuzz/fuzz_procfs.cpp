// The /proc, /sys and /etc readers of the system information source on
// fuzzed files: each input fills a fixed set of files of a fresh root, then
// a collector refreshes twice (so that usage is worked out from two
// readings) and every other reader runs. Readers never fail; what they give
// must be in range (usage is a percentage, temperatures and loads finite),
// and no descriptor may stay open.

#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/sysinfo.h"
#include "support.h"

using namespace tovra;
using namespace tovra::platform::sysinfo;
using fuzz::require;

namespace {

constexpr const char* FILES[] = {
    "proc/stat",
    "proc/cpuinfo",
    "proc/meminfo",
    "proc/uptime",
    "proc/loadavg",
    "proc/42/stat",
    "proc/42/status",
    "proc/42/cmdline",
    "proc/42/io",
    "proc/net/dev",
    "sys/class/net/eth0/address",
    "sys/class/net/eth0/operstate",
    "sys/class/net/eth0/ifindex",
    "proc/self/mountinfo",
    "sys/dev/block/8:1/queue/rotational",
    "sys/dev/block/8:1/removable",
    "sys/class/hwmon/hwmon0/name",
    "sys/class/hwmon/hwmon0/temp1_input",
    "sys/class/hwmon/hwmon0/temp1_label",
    "sys/class/hwmon/hwmon0/temp1_crit",
    "sys/class/thermal/thermal_zone0/temp",
    "sys/class/thermal/thermal_zone0/trip_point_0_type",
    "sys/class/thermal/thermal_zone0/trip_point_0_temp",
    "sys/devices/system/cpu/cpu0/topology/physical_package_id",
    "sys/devices/system/cpu/cpu0/topology/core_id",
    "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq",
    "etc/os-release",
    "proc/sys/kernel/osrelease",
    "proc/sys/kernel/hostname",
    "etc/passwd",
    "proc/43/stat",
};

bool percent(float v) { return std::isfinite(v) && v >= 0 && v <= 100; }

void check_collector(const Collector& c) {
  require(percent(c.usage()), "overall usage is not a percentage");
  for (const auto& core : c.cores()) require(percent(core.usage), "core usage is not a percentage");
  for (const auto& [pid, p] : c.processes()) {
    require(p.pid == pid, "process key and pid differ");
    require(std::isfinite(p.cpu) && p.cpu >= 0, "process cpu is not a finite share");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::DescriptorGuard descriptors;
  const std::filesystem::path root = fuzz::fresh_folder("root");
  std::error_code ec;
  std::string_view rest = fuzz::as_text(data, size);
  // The second stat text of /proc/42 is the second reading's.
  std::string_view second_stat;
  for (const char* file : FILES) {
    if (rest.data() == nullptr) break;
    const std::string_view piece = fuzz::next_piece(rest);
    if (std::string_view(file) == "proc/43/stat") {
      second_stat = piece;
    }
    fuzz::write_file(root / file, piece);
  }
  std::filesystem::create_directories(root / "proc", ec);

  SourceConfig config;
  config.root = root.string();
  config.space = [](const std::string&) { return std::optional<Space>(Space{1 << 30, 1 << 20}); };
  config.machine = [] { return std::optional<std::string>("x86_64"); };
  config.unix_now = [] { return std::int64_t{1700000000}; };

  Collector c(config);
  c.refresh_everything();
  check_collector(c);
  if (!second_stat.empty()) fuzz::write_file(root / "proc/42/stat", second_stat);
  c.refresh_cpu();
  c.refresh_memory();
  c.refresh_processes();
  check_collector(c);

  (void)parse_process_stat(second_stat);
  (void)read_interfaces(config);
  (void)read_interface_counters(config);
  for (const auto& v : read_volumes(config)) require(!v.mount.empty(), "a volume without mount point");
  for (const auto& s : read_sensors(config)) {
    require(std::isfinite(s.celsius), "a temperature that is not finite");
  }
  if (auto load = read_load_average(config)) {
    for (double l : *load) require(std::isfinite(l), "a load average that is not finite");
  }
  (void)physical_core_count(config);
  (void)read_os_facts(config);
  (void)read_uptime(config);
  (void)read_users(config);
  return 0;
}
