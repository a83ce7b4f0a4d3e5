#include "system_monitor/gpu.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/text.h"
#include "system_monitor/numbers.h"
#include "system_monitor/queries.h"
#include "webview/app.h"

namespace tovra::system_monitor {

namespace {

constexpr std::string_view ADAPTER_QUERY =
    "--query-gpu=index,name,utilization.gpu,memory.used,memory.total,temperature.gpu,driver_"
    "version,pci.bus_id,utilization.encoder,utilization.decoder";
constexpr std::string_view ADAPTER_FORMAT = "--format=csv,noheader,nounits";

constexpr std::string_view CIM_SCRIPT =
    "$ErrorActionPreference='SilentlyContinue';[Console]::OutputEncoding=[Text.Encoding]::UTF8;"
    "$e=@(Get-CimInstance Win32_PerfFormattedData_GPUPerformanceCounters_GPUEngine | Select-Object "
    "Name,UtilizationPercentage);$m=@(Get-CimInstance "
    "Win32_PerfFormattedData_GPUPerformanceCounters_GPUAdapterMemory | Select-Object "
    "Name,DedicatedUsage,SharedUsage);$v=@(Get-CimInstance Win32_VideoController | Select-Object "
    "Name,DriverVersion,@{n='DriverDate';e={if($_.DriverDate){$_.DriverDate.ToString('yyyy-MM-dd')"
    "}}},AdapterRAM,PNPDeviceID);[pscustomobject]@{e=$e;m=$m;v=$v} | ConvertTo-Json -Depth 4 "
    "-Compress";

constexpr double MIB = 1048576.0;
constexpr auto SAMPLE_PAUSE = std::chrono::milliseconds(2500);

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Fields separated by runs of Unicode white space.
std::vector<std::string_view> fields_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::optional<std::size_t> start;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = text::next_scalar(s, i);
    if (is_white_space(c)) {
      if (start) out.push_back(s.substr(*start, at - *start));
      start.reset();
    } else if (!start) {
      start = at;
    }
  }
  if (start) out.push_back(s.substr(*start));
  return out;
}

std::vector<std::string_view> output_lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// Decimal digits with an optional leading '+', within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The text between the first `marker` and the next one (or the end).
std::optional<std::string_view> after_marker(std::string_view s, std::string_view marker) {
  const auto p = s.find(marker);
  if (p == std::string_view::npos) return std::nullopt;
  s = s.substr(p + marker.size());
  return s.substr(0, s.find(marker));
}

std::string luid_of(std::string_view name, std::string_view marker) {
  auto part = after_marker(name, marker);
  if (!part) return {};
  return std::string(part->substr(0, part->find("_phys")));
}

const Json* member(const Json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::string text_member(const Json& o, std::string_view key) {
  const Json* v = member(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

double number_member(const Json& o, std::string_view key) {
  const Json* v = member(o, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

// A number, or a text holding one; 0 otherwise.
double usage_member(const Json& o, std::string_view key) {
  const Json* v = member(o, key);
  if (v && v->is_number()) return v->get<double>();
  if (v && v->is_string()) return parse_f64(v->get<std::string>()).value_or(0.0);
  return 0.0;
}

Json copy_member(const Json& o, std::string_view key) {
  const Json* v = member(o, key);
  return v ? *v : Json(nullptr);
}

double stored_number(const Json& o, const std::string& key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

std::optional<double> parse_f64(std::string_view s) {
  s = text::trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const std::string lower = text::ascii_lower(s);
  constexpr double INF = std::numeric_limits<double>::infinity();
  if (lower == "inf" || lower == "infinity") return negative ? -INF : INF;
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  const auto digits = [&](std::size_t& i) {
    const std::size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - b;
  };
  std::size_t i = 0;
  const std::size_t whole = digits(i);
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits(i);
  }
  if (whole + fraction == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    const std::size_t b = i;
    if (digits(i) == 0) return std::nullopt;
    for (std::size_t k = b; k < i && exponent < 100000; ++k)
      exponent = exponent * 10 + (s[k] - '0');
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Past the range of a double: infinity for a large magnitude, 0 for a tiny one.
    std::size_t lead = 0;
    while (lead < whole && s[lead] == '0') ++lead;
    std::int64_t magnitude = exponent;
    if (lead < whole) {
      magnitude += static_cast<std::int64_t>(whole - lead);
    } else {
      std::size_t z = whole + 1;
      while (z < s.size() && s[z] == '0') ++z;
      magnitude -= static_cast<std::int64_t>(z - whole - 1);
    }
    v = magnitude > 0 ? INF : 0.0;
  } else if (ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::vector<Json> cim_array(const Json& result, std::string_view key) {
  const Json* v = member(result, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_array()) return std::vector<Json>(v->begin(), v->end());
  return {*v};
}

Json nvidia_rows(std::string_view output) {
  Json rows = Json::array();
  for (auto line : output_lines(output)) {
    std::vector<std::string> f;
    std::string_view rest = line;
    for (;;) {
      const auto comma = rest.find(',');
      f.emplace_back(text::trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (f.size() < 8) continue;
    const auto num = [&](std::size_t k) { return parse_f64(f[k]).value_or(0.0); };
    const double util = num(2);
    Json row = Json::object();
    row["id"] = "nv" + f[0];
    row["vendor"] = "nvidia";
    row["name"] = f[1];
    row["util"] = number(util);
    row["engines"] = {{"3D", number(util)},
                      {"VideoEncode", number(f.size() == 8 ? 0.0 : num(8))},
                      {"VideoDecode", number(f.size() < 10 ? 0.0 : num(9))}};
    row["ded_used"] = number(num(3) * MIB);
    row["ded_total"] = number(num(4) * MIB);
    const auto temp = parse_f64(f[5]);
    row["temp"] = temp ? number(*temp) : Json(nullptr);
    row["driver"] = f[6];
    row["location"] = f[7];
    rows.push_back(std::move(row));
  }
  return rows;
}

void merge_nvidia_processes(std::string_view output, Json& procs) {
  for (auto line : output_lines(output)) {
    if (!line.empty() && line.front() == '#') continue;
    const auto f = fields_of(line);
    if (f.size() < 4) continue;
    const auto pid = parse_u32(f[1]);
    const auto value = parse_f64(f[3]);
    if (!pid || !value) continue;
    const std::string key = std::to_string(*pid);
    const double before = stored_number(procs, key);
    procs[key] = number(std::isnan(*value) ? before : std::max(before, *value));
  }
}

void apply_cim_result(Json& gpus, Json& procs, const Json& result, std::uint64_t total_memory) {
  std::vector<std::string> order;
  std::unordered_map<std::string, Json> engines;
  std::unordered_map<std::uint32_t, std::unordered_map<std::string, double>> per_process;
  for (const Json& row : cim_array(result, "e")) {
    const std::string name = text_member(row, "Name");
    const double util = number_member(row, "UtilizationPercentage");
    const std::string luid = luid_of(name, "_luid_");
    if (luid.empty()) continue;
    const auto type_part = after_marker(name, "engtype_");
    const std::string type = type_part ? std::string(*type_part) : std::string("Other");
    auto [slot, fresh] = engines.try_emplace(luid, Json::object());
    if (fresh) order.push_back(luid);
    slot->second[type] = number(std::fmin(100.0, stored_number(slot->second, type) + util));
    if (name.rfind("pid_", 0) == 0) {
      const std::string_view rest = std::string_view(name).substr(4);
      if (auto pid = parse_u32(rest.substr(0, rest.find('_')))) per_process[*pid][type] += util;
    }
  }
  for (const auto& [pid, sums] : per_process) {
    double top = 0;
    for (const auto& [type, sum] : sums) top = std::fmax(top, sum);
    procs[std::to_string(pid)] = number(std::fmin(top, 100.0));
  }

  std::unordered_map<std::string, std::pair<double, double>> memory;
  for (const Json& row : cim_array(result, "m")) {
    auto& sums = memory[luid_of(text_member(row, "Name"), "luid_")];
    sums.first += usage_member(row, "DedicatedUsage");
    sums.second += usage_member(row, "SharedUsage");
  }

  std::vector<Json> controllers;
  for (Json& row : cim_array(result, "v")) {
    if (text_member(row, "Name").find("Basic Render") == std::string::npos) {
      controllers.push_back(std::move(row));
    }
  }
  const double half = static_cast<double>(total_memory) * 0.5;

  std::size_t j = 0;
  for (const auto& luid : order) {
    const Json& table = engines[luid];
    if (table.empty()) continue;
    const Json controller = j < controllers.size() ? controllers[j] : Json::object();
    ++j;
    const Json* name_value = member(controller, "Name");
    const std::string name =
        name_value && name_value->is_string() ? name_value->get<std::string>() : "GPU";
    const auto mem = memory.find(luid);
    const double dedicated = mem == memory.end() ? 0.0 : mem->second.first;
    const double shared = mem == memory.end() ? 0.0 : mem->second.second;

    const auto named = [&](const Json& g) {
      const Json* n = member(g, "name");
      return n && n->is_string() && n->get_ref<const std::string&>() == name;
    };
    const bool nvidia = std::any_of(gpus.begin(), gpus.end(), [&](const Json& g) {
      return named(g) && text_member(g, "vendor") == "nvidia";
    });
    if (nvidia) {
      // The first row of that name takes the counters, whatever its maker.
      for (Json& g : gpus) {
        if (!named(g)) continue;
        g["engines"] = table;
        g["shared_used"] = number(shared);
        g["shared_total"] = number(half);
        break;
      }
      continue;
    }
    double util = 0;
    for (const auto& [type, v] : table.items()) {
      if (v.is_number()) util = std::fmax(util, v.get<double>());
    }
    Json row = Json::object();
    row["id"] = luid;
    row["vendor"] = "windows";
    row["name"] = name;
    row["util"] = number(util);
    row["engines"] = table;
    row["ded_used"] = number(dedicated);
    row["ded_total"] = number(number_member(controller, "AdapterRAM"));
    row["shared_used"] = number(shared);
    row["shared_total"] = number(half);
    row["temp"] = nullptr;
    row["driver"] = copy_member(controller, "DriverVersion");
    row["driver_date"] = copy_member(controller, "DriverDate");
    row["location"] = copy_member(controller, "PNPDeviceID");
    gpus.push_back(std::move(row));
  }
}

void gpu_snapshot_cim(platform::Runner& runner, Json& gpus, Json& procs,
                      std::uint64_t total_memory) {
  const std::string out = run_hidden_capture(
      runner, "powershell", {"-NoProfile", "-NonInteractive", "-Command", std::string(CIM_SCRIPT)});
  apply_cim_result(gpus, procs, parse_tool_json(out).value_or(Json::object()), total_memory);
}

std::int64_t system_unix_now() {
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
}

Json gpu_sample(platform::Runner& runner, std::uint64_t total_memory, const UnixClock& unix_now) {
  Json gpus = nvidia_rows(run_hidden_capture(
      runner, "nvidia-smi", {std::string(ADAPTER_QUERY), std::string(ADAPTER_FORMAT)}));
  Json procs = Json::object();
  if (!gpus.empty()) {
    merge_nvidia_processes(run_hidden_capture(runner, "nvidia-smi", {"pmon", "-c", "1", "-s", "u"}),
                           procs);
  }
  gpu_snapshot_cim(runner, gpus, procs, total_memory);
  Json snapshot = Json::object();
  snapshot["gpus"] = std::move(gpus);
  snapshot["procs"] = std::move(procs);
  // The time of the reading is when it is complete: the programs above may
  // take seconds.
  snapshot["t"] = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_now(), 0));
  return snapshot;
}

Json initial_gpu_snapshot() { return {{"gpus", Json::array()}, {"procs", Json::object()}}; }

Json GpuSnapshotCache::read(const std::function<void()>& start_sampler) {
  std::optional<Json> first;
  std::call_once(once_, [&] {
    start_sampler();
    std::lock_guard lock(mutex_);
    value_ = initial_gpu_snapshot();
    filled_ = true;
    first = value_;
  });
  if (first) return std::move(*first);
  std::lock_guard lock(mutex_);
  return value_;
}

bool GpuSnapshotCache::store(Json snapshot) {
  std::lock_guard lock(mutex_);
  if (!filled_) return false;
  value_ = std::move(snapshot);
  return true;
}

GpuSnapshotCache& gpu_cache() {
  static GpuSnapshotCache* cache = new GpuSnapshotCache();  // lives as long as the sampler
  return *cache;
}

void gpu_sampler_cycle(platform::Runner& runner, GpuSnapshotCache& cache,
                       std::uint64_t total_memory, const UnixClock& unix_now) {
  cache.store(gpu_sample(runner, total_memory, unix_now));
}

void gpu_sampler_thread(std::uint64_t total_memory) {
  for (;;) {
    gpu_sampler_cycle(platform::system_runner(), gpu_cache(), total_memory, system_unix_now);
    std::this_thread::sleep_for(SAMPLE_PAUSE);
  }
}

void start_gpu_sampler(std::uint64_t total_memory) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) webview::fatal("failed to spawn thread");
  auto* arg = new std::uint64_t(total_memory);
  pthread_t thread;
  const bool ok = pthread_attr_setstacksize(&attr, std::size_t{2} << 20) == 0 &&
                  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(
                      &thread, &attr,
                      [](void* p) -> void* {
                        const std::uint64_t total = *static_cast<std::uint64_t*>(p);
                        delete static_cast<std::uint64_t*>(p);
                        gpu_sampler_thread(total);
                      },
                      arg) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) {
    delete arg;
    webview::fatal("failed to spawn thread");
  }
}

Json read_gpus(SystemMonitorState& state, GpuSnapshotCache& cache,
               const std::function<void(std::uint64_t)>& start) {
  std::uint64_t total = 0;
  {
    std::lock_guard lock(state.mutex);
    total = state.collector.memory().total;
  }
  return cache.read([&] { start(total); });
}

}  // namespace tovra::system_monitor
