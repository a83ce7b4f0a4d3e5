// Physical memory and swap.

#include "platform/sysinfo.h"
#include "platform/sysinfo/readers.h"

namespace tovra::platform::sysinfo {

using namespace detail;

namespace {

// Gathers every numeric line first, so the order of lines does not matter. Without MemTotal the
// result is nullopt rather than a Memory full of zeros.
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
    // The file counts in units of 1024 bytes: 16384 becomes 16777216. A missing key reads as 0.
    return it == kb.end() ? 0 : it->second * 1024;
  };
  if (!kb.count("MemTotal")) return std::nullopt;
  Memory m;
  m.total = get("MemTotal");
  // Kernels that do not report MemAvailable get an estimate: free memory plus buffers and page
  // cache.
  m.available = kb.count("MemAvailable") ? get("MemAvailable")
                                         : get("MemFree") + get("Buffers") + get("Cached");
  m.swap_total = get("SwapTotal");
  const auto swap_free = get("SwapFree");
  // The values are unsigned, so a free figure above the total would wrap to a huge number without
  // this test.
  m.swap_used = m.swap_total > swap_free ? m.swap_total - swap_free : 0;
  return m;
}

}  // namespace

void Collector::refresh_memory() {
  // On failure the previous figures stay.
  if (auto m = read_meminfo(config_)) memory_ = *m;
}

}  // namespace tovra::platform::sysinfo
