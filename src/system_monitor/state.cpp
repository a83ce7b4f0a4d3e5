#include "system_monitor/state.h"

#include "context/identity.h"
#include "webview/app.h"

namespace tovra::system_monitor {

SystemMonitorState::SystemMonitorState(platform::sysinfo::SourceConfig source,
                                       std::optional<Clock::time_point> now)
    : collector(std::move(source)) {
  const auto& config = collector.config();
  collector.refresh_everything();
  collector.refresh_everything();
  for (const auto& [name, counters] : platform::sysinfo::read_interfaces(config)) {
    interfaces[name] = InterfaceEntry{counters.index, counters.received, counters.received,
                                      counters.transmitted, counters.transmitted};
  }
  volumes = platform::sysinfo::read_volumes(config);
  last_refresh = now.value_or(Clock::now());
}

Result<void> require_system_monitor_app_of(std::string_view panel_url) {
  if (panel_url.find(TOOL_PATH) != std::string_view::npos) return {};
  return err(std::string(GUARD_TEXT));
}

Result<void> require_system_monitor_app() {
  return require_system_monitor_app_of(product::identity().panel_url);
}

void register_system_monitor_record(webview::App& app) {
  if (!require_system_monitor_app()) return;
  app.manage<SystemMonitorState>(
      std::make_shared<SystemMonitorState>(platform::sysinfo::live_source()));
}

}  // namespace tovra::system_monitor
