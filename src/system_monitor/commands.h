#pragma once
// The system monitor's commands as the dispatcher calls them, all on the
// main thread. Each takes its record first where it has one ("state"), then
// its panel arguments, then passes the page guard, and answers exactly once.
//
// sysmon_snapshot, sysmon_processes, sysmon_kill and sysmon_gpus take
// SystemMonitorState, which register_system_monitor_record (state.h) sets up
// in the system monitor's product only.

#include "system_monitor/state.h"
#include "webview/app.h"

namespace tovra::system_monitor {

void sysmon_snapshot(webview::CommandContext& ctx);
void sysmon_processes(webview::CommandContext& ctx);
void sysmon_kill(webview::CommandContext& ctx);
void sysmon_priority(webview::CommandContext& ctx);
void sysmon_services(webview::CommandContext& ctx);
void sysmon_startup(webview::CommandContext& ctx);
void sysmon_app_windows(webview::CommandContext& ctx);
void sysmon_run(webview::CommandContext& ctx);
void sysmon_gpus(webview::CommandContext& ctx);

}  // namespace tovra::system_monitor
