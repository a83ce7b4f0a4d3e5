#include "system_monitor/snapshot.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <limits>
#include <mutex>

#include "common/text.h"
#include "system_monitor/numbers.h"

namespace tovra::system_monitor {

namespace si = platform::sysinfo;

namespace {

std::uint64_t per_second(std::uint64_t now, std::uint64_t before, double elapsed) {
  const std::uint64_t moved = now >= before ? now - before : 0;
  const double rate = static_cast<double>(moved) / elapsed;
  // 2^64: the first double past the largest unsigned 64-bit value.
  if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

std::string kind_word(const si::Volume& v) {
  switch (v.kind) {
    case si::DiskKind::Hdd:
      return "HDD";
    case si::DiskKind::Ssd:
      return "SSD";
    case si::DiskKind::Unknown:
      break;
  }
  return "Unknown(" + std::to_string(v.unknown_kind) + ")";
}

Json optional_text(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return text::to_utf8_lossy(*s);
}

Json cpu_block(const si::Collector& c, const std::optional<std::uint32_t>& physical) {
  const auto& cores = c.cores();
  Json rows = Json::array();
  std::uint64_t sum = 0;
  for (const auto& core : cores) {
    rows.push_back({{"usage", number(core.usage)}, {"mhz", core.mhz}});
    sum += core.mhz;
  }
  std::uint64_t mhz = c.frequency();
  if (mhz == 0 && !cores.empty()) mhz = sum / cores.size();
  Json cpu = Json::object();
  cpu["usage"] = number(c.usage());
  cpu["brand"] = cores.empty() ? std::string() : text::to_utf8_lossy(cores.front().brand);
  cpu["mhz"] = mhz;
  cpu["cores"] = std::move(rows);
  cpu["physical"] = physical ? Json(*physical) : Json(nullptr);
  cpu["logical"] = cores.size();
  return cpu;
}

Json memory_block(const si::Memory& m) {
  return {{"total", m.total},
          {"used", m.total >= m.available ? m.total - m.available : 0},
          {"available", m.available},
          {"swap_total", m.swap_total},
          {"swap_used", m.swap_used}};
}

Json os_block(const si::SourceConfig& config) {
  const auto facts = si::read_os_facts(config);
  Json os = Json::object();
  os["name"] = text::to_utf8_lossy(facts.name.value_or("Linux"));
  // "<release> (<kernel build>)", as the major number and build are shown.
  os["version"] =
      text::to_utf8_lossy(facts.version_id.value_or("0") + " (" + facts.kernel.value_or("") + ")");
  os["long"] = optional_text(facts.pretty_name);
  os["kernel"] = optional_text(facts.kernel);
  os["host"] = optional_text(facts.host);
  os["arch"] = optional_text(facts.arch);
  const std::uint64_t uptime = si::read_uptime(config).value_or(0);
  os["uptime"] = uptime;
  const std::int64_t now = config.unix_now ? config.unix_now() : 0;
  const std::uint64_t again = si::read_uptime(config).value_or(0);
  os["boot"] = now > 0 && static_cast<std::uint64_t>(now) >= again
                   ? static_cast<std::uint64_t>(now) - again
                   : 0;
  return os;
}

}  // namespace

bool is_virtual_interface(std::string_view name) {
  if (name.size() >= 9 && name.substr(0, 9) == "vEthernet") return true;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  u.toLower(icu::Locale::getRoot());
  std::string lower;
  u.toUTF8String(lower);
  return lower.find("loopback") != std::string::npos;
}

Json network_row(const std::string& name, const InterfaceEntry& e, double elapsed) {
  return {{"name", text::to_utf8_lossy(name)},
          {"rx_per_s", per_second(e.received, e.previous_received, elapsed)},
          {"tx_per_s", per_second(e.transmitted, e.previous_transmitted, elapsed)},
          {"rx_total", e.received},
          {"tx_total", e.transmitted},
          {"virtual", is_virtual_interface(name)}};
}

Json take_snapshot(SystemMonitorState& state, Clock::time_point now) {
  std::lock_guard lock(state.mutex);
  auto& c = state.collector;
  const auto& config = c.config();
  c.refresh_cpu();
  c.refresh_memory();

  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - state.last_refresh);
  double elapsed = static_cast<double>(since.count()) / 1e9;
  if (elapsed < 0.001) elapsed = 0.001;
  state.last_refresh = now;

  const auto counters = si::read_interface_counters(config);
  for (auto& [name, entry] : state.interfaces) {
    auto it = counters.find(name);
    if (it == counters.end()) continue;
    entry.previous_received = entry.received;
    entry.received = it->second.received;
    entry.previous_transmitted = entry.transmitted;
    entry.transmitted = it->second.transmitted;
  }
  for (auto& v : state.volumes) {
    if (v.total == 0) continue;
    if (auto free = si::read_free_space(config, v)) v.free = *free;
  }

  Json disks = Json::array();
  for (const auto& v : state.volumes) {
    disks.push_back({{"name", text::to_utf8_lossy(v.name)},
                     {"mount", text::to_utf8_lossy(v.mount)},
                     {"fs", text::to_utf8_lossy(v.fs)},
                     {"kind", kind_word(v)},
                     {"total", v.total},
                     {"free", v.free},
                     {"removable", v.removable}});
  }
  Json networks = Json::array();
  for (const auto& [name, entry] : state.interfaces)
    networks.push_back(network_row(name, entry, elapsed));
  Json temps = Json::array();
  for (const auto& s : si::read_sensors(config)) {
    temps.push_back({{"label", text::to_utf8_lossy(s.label)},
                     {"c", number(s.celsius)},
                     {"critical", s.critical ? number(*s.critical) : Json(nullptr)}});
  }
  const auto load = si::read_load_average(config).value_or(std::array<double, 3>{0, 0, 0});

  Json out = Json::object();
  out["cpu"] = cpu_block(c, si::physical_core_count(config));
  out["memory"] = memory_block(c.memory());
  out["disks"] = std::move(disks);
  out["networks"] = std::move(networks);
  out["temps"] = std::move(temps);
  out["load"] = Json::array({number(load[0]), number(load[1]), number(load[2])});
  out["os"] = os_block(config);
  out["processes"] = c.processes().size();
  return out;
}

Result<Json> sysmon_snapshot_body(SystemMonitorState& state) {
  if (auto guard = require_system_monitor_app(); !guard) return std::move(guard).take_error();
  return take_snapshot(state, Clock::now());
}

}  // namespace tovra::system_monitor
