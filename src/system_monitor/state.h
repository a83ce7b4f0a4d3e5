#pragma once
// The system monitor's managed record and its page guard. The record exists
// only in the product whose panel address holds the tool path; every command
// of the family passes the guard.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/sysinfo.h"

namespace tovra::webview {
class App;
}

namespace tovra::system_monitor {

inline constexpr std::string_view TOOL_PATH = "app/system-monitor";
inline constexpr std::string_view GUARD_TEXT =
    "system monitor commands are only available in the System Monitor app";

using Clock = std::chrono::steady_clock;

// One network interface as the monitor keeps it: the totals of the latest
// snapshot and of the one before, the base of its per-second rates.
struct InterfaceEntry {
  std::uint32_t index = 0;
  std::uint64_t received = 0;
  std::uint64_t previous_received = 0;
  std::uint64_t transmitted = 0;
  std::uint64_t previous_transmitted = 0;
};

// One lock guards all of it; every command that takes the record waits for
// the lock and holds it while it works.
struct SystemMonitorState {
  // Fills the record from source; last_refresh is `now` when given, else the
  // moment the reading ended.
  explicit SystemMonitorState(platform::sysinfo::SourceConfig source,
                              std::optional<Clock::time_point> now = std::nullopt);

  std::mutex mutex;
  platform::sysinfo::Collector collector;
  // Read once at creation: interfaces and volumes that appear later are not
  // shown, ones that go away keep their last values.
  std::vector<platform::sysinfo::Volume> volumes;
  std::map<std::string, InterfaceEntry> interfaces;
  Clock::time_point last_refresh;
};

// Passes when panel_url holds the tool path (a plain byte comparison).
Result<void> require_system_monitor_app_of(std::string_view panel_url);
// The same for this product's compiled-in panel address.
Result<void> require_system_monitor_app();

// Set-up's step for the family: in the system monitor's product only, a
// record over the live system, filled by two full refreshes, with the
// interfaces and volumes read and the current monotonic time noted.
void register_system_monitor_record(webview::App& app);

}  // namespace tovra::system_monitor
