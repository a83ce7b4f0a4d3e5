#include "system_monitor/commands.h"

#include <unistd.h>

#include "system_monitor/gpu.h"
#include "system_monitor/processes.h"
#include "system_monitor/queries.h"
#include "system_monitor/snapshot.h"

namespace tovra::system_monitor {

namespace {

using webview::CommandContext;

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace

void sysmon_snapshot(CommandContext& ctx) {
  auto state = ctx.state<SystemMonitorState>("state");
  if (!state) return ctx.reject(state.error());
  ctx.answer(sysmon_snapshot_body(**state));
}

void sysmon_processes(CommandContext& ctx) {
  auto state = ctx.state<SystemMonitorState>("state");
  if (!state) return ctx.reject(state.error());
  if (auto guard = require_system_monitor_app(); !guard) return ctx.reject(guard.error());
  ctx.resolve(list_processes(**state, own_pid()));
}

void sysmon_kill(CommandContext& ctx) {
  auto state = ctx.state<SystemMonitorState>("state");
  if (!state) return ctx.reject(state.error());
  auto pid = ctx.u32("pid");
  if (!pid) return ctx.reject(pid.error());
  auto tree = ctx.opt_boolean("tree");
  if (!tree) return ctx.reject(tree.error());
  if (auto guard = require_system_monitor_app(); !guard) return ctx.reject(guard.error());
  ctx.answer(end_processes(**state, *pid, tree->value_or(false), own_pid(), end_process_linux));
}

void sysmon_priority(CommandContext& ctx) {
  auto pid = ctx.u32("pid");
  if (!pid) return ctx.reject(pid.error());
  auto level = ctx.string("level");
  if (!level) return ctx.reject(level.error());
  if (auto guard = require_system_monitor_app(); !guard) return ctx.reject(guard.error());
  auto r = change_priority(*pid, *level, own_pid(), set_priority_linux);
  if (!r) return ctx.reject(r.error());
  ctx.resolve(nullptr);
}

void sysmon_services(CommandContext& ctx) {
  if (auto guard = require_system_monitor_app(); !guard) return ctx.reject(guard.error());
  ctx.resolve(list_services(platform::system_runner()));
}

void sysmon_startup(CommandContext& ctx) {
  if (auto guard = require_system_monitor_app(); !guard) return ctx.reject(guard.error());
  ctx.resolve(list_startup(platform::system_runner()));
}

void sysmon_app_windows(CommandContext& ctx) {
  if (auto guard = require_system_monitor_app(); !guard) return ctx.reject(guard.error());
  ctx.resolve(list_app_windows(platform::system_runner()));
}

void sysmon_run(CommandContext& ctx) {
  auto cmd = ctx.string("cmd");
  if (!cmd) return ctx.reject(cmd.error());
  if (auto guard = require_system_monitor_app(); !guard) return ctx.reject(guard.error());
  auto r = run_command_line(platform::system_runner(), *cmd);
  if (!r) return ctx.reject(r.error());
  ctx.resolve(nullptr);
}

void sysmon_gpus(CommandContext& ctx) {
  auto state = ctx.state<SystemMonitorState>("state");
  if (!state) return ctx.reject(state.error());
  if (auto guard = require_system_monitor_app(); !guard) return ctx.reject(guard.error());
  ctx.resolve(read_gpus(**state, gpu_cache(), start_gpu_sampler));
}

}  // namespace tovra::system_monitor
