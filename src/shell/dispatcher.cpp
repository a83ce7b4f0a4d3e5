/*
 * Turns a command name into a handler call. dispatch_command looks the name up in a table that is
 * built and sorted on first use, then runs the handler on the calling thread or passes it to the
 * app's workers. Both ways go through run_guarded, which turns an escaping exception into a
 * rejection. The sort in make_table and the comparison in route_less must keep the same order,
 * because the binary search in find_route relies on it. The table does not change once built, so a
 * pointer to one of its routes stays valid.
 */
#include "shell/dispatcher.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "durvel/commands.h"
#include "file_manager/commands.h"
#include "remote/commands.h"
#include "security_suite/commands.h"
#include "shell/secondary_windows.h"
#include "shell/tts.h"
#include "signin/commands.h"
#include "system_monitor/commands.h"
#include "terminal/commands.h"
#include "shell/window_commands.h"

namespace tovra::shell {
namespace {

constexpr auto Main = RunOn::Main;
constexpr auto Worker = RunOn::Worker;

// The single place that knows every command name, grouped by family. A family
// that is not part of this program keeps its names with a null handler.
std::vector<Route> make_table() {
  // A Main row holds up the main thread until its handler returns; a Worker row runs off it, so
  // its handler must not count on being on the main thread. Names have to be unique: the sort
  // keeps no order between equal names, so which of two rows a lookup met would be left to chance.
  std::vector<Route> t = {
      // Window and gate commands
      {"tovra_window_ctl", tovra_window_ctl, Worker},
      {"tovra_gate_open", tovra_gate_show, Main},
      {"tovra_gate_show", tovra_gate_show, Main},
      {"tovra_app_ready", tovra_app_ready, Main},
      // Secondary windows
      {"tovra_open_window", tovra_open_window, Worker},
      {"tovra_open_app_window", tovra_open_app_window, Main},
      // Text to speech
      {"tts_available", tts_available, Main},
      {"tts_speak", tts_speak, Main},
      {"tts_stop", tts_stop, Main},
      // Shared sign-in
      {"tovra_signin_forget_here", signin::tovra_signin_forget_here, Worker},
      {"tovra_signin_forget", signin::tovra_signin_forget, Worker},
      {"tovra_signin_mint", signin::tovra_signin_mint, Worker},
      {"tovra_signin_share", signin::tovra_signin_share, Worker},
      {"tovra_signin_state", signin::tovra_signin_state, Main},
      // Remote desktop
      {"tovra_rd_start", remote::tovra_rd_start, Worker},
      {"tovra_rd_set_password", remote::tovra_rd_set_password, Worker},
      {"tovra_rd_new_password", remote::tovra_rd_new_password, Worker},
      {"tovra_rd_info", remote::tovra_rd_info, Worker},
      // Program catalogue installer
      {"tovra_durvel_installed", durvel::tovra_durvel_installed, Worker},
      {"tovra_durvel_install", durvel::tovra_durvel_install, Worker},
      {"tovra_durvel_begin", durvel::tovra_durvel_begin, Main},
      {"tovra_durvel_chunk", durvel::tovra_durvel_chunk, Main},
      {"tovra_durvel_cancel", durvel::tovra_durvel_cancel, Main},
      {"tovra_durvel_launch", durvel::tovra_durvel_launch, Main},
      // Self-update
      {"tovra_update_begin", durvel::tovra_update_begin, Main},
      {"tovra_update_chunk", durvel::tovra_update_chunk, Main},
      {"tovra_update_install", durvel::tovra_update_install, Main},
      // File manager
      {"fm_roots", file_manager::fm_roots, Main},
      {"fm_list", file_manager::fm_list, Main},
      {"fm_search", file_manager::fm_search, Main},
      {"fm_preview", file_manager::fm_preview, Main},
      {"fm_open", file_manager::fm_open, Main},
      {"fm_new_file", file_manager::fm_new_file, Main},
      {"fm_mkdir", file_manager::fm_mkdir, Main},
      {"fm_trash", file_manager::fm_trash, Main},
      {"fm_rename", file_manager::fm_rename, Main},
      {"fm_move", file_manager::fm_move, Main},
      {"fm_copy", file_manager::fm_copy, Main},
      {"fm_props", file_manager::fm_props, Main},
      // Terminal
      {"pty_shells", terminal::pty_shells, Main},
      {"pty_spawn", terminal::pty_spawn, Main},
      {"pty_write", terminal::pty_write, Main},
      {"pty_resize", terminal::pty_resize, Main},
      {"pty_kill", terminal::pty_kill, Main},
      // System monitor
      {"sysmon_snapshot", system_monitor::sysmon_snapshot, Main},
      {"sysmon_processes", system_monitor::sysmon_processes, Main},
      {"sysmon_kill", system_monitor::sysmon_kill, Main},
      {"sysmon_priority", system_monitor::sysmon_priority, Main},
      {"sysmon_services", system_monitor::sysmon_services, Main},
      {"sysmon_startup", system_monitor::sysmon_startup, Main},
      {"sysmon_app_windows", system_monitor::sysmon_app_windows, Main},
      {"sysmon_run", system_monitor::sysmon_run, Main},
      {"sysmon_gpus", system_monitor::sysmon_gpus, Main},
      // Security suite
      {"status", security_suite::status, Main},
      {"av_scan", security_suite::av_scan, Main},
      {"history", security_suite::history, Main},
      {"usb_scan", security_suite::usb_scan, Main},
      {"schedule", security_suite::schedule, Main},
      {"schedule_add", security_suite::schedule_add, Main},
      {"schedule_remove", security_suite::schedule_remove, Main},
      {"exclusions", security_suite::exclusions, Main},
      {"exclusion_add", security_suite::exclusion_add, Main},
      {"exclusion_remove", security_suite::exclusion_remove, Main},
      {"download_check", security_suite::download_check, Main},
      {"net_inspect", security_suite::net_inspect, Main},
      {"shield_folders", security_suite::shield_folders, Main},
      {"shield_add", security_suite::shield_add, Main},
      {"shield_remove", security_suite::shield_remove, Main},
      {"rt_protect", security_suite::rt_protect, Main},
      {"fw_rules", security_suite::fw_rules, Main},
      {"fw_set_rule", security_suite::fw_set_rule, Main},
      {"av_update", security_suite::av_update, Main},
      {"av_quarantine", security_suite::av_quarantine, Main},
      {"av_quarantine_list", security_suite::av_quarantine_list, Main},
      {"av_quarantine_restore", security_suite::av_quarantine_restore, Main},
      {"av_quarantine_delete", security_suite::av_quarantine_delete, Main},
  };
  // Shorter names come first and names of equal length are ordered by their bytes: "status" (6)
  // stands before "av_scan" (7), which stands before "history" (7). The rows above can therefore
  // be grouped freely without affecting lookup.
  std::sort(t.begin(), t.end(), [](const Route& a, const Route& b) {
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
  });
  return t;
}

// Compares in the order the table was sorted by. Lengths are settled first, so memcmp gets two
// ranges of equal size. It compares bytes as unsigned, as string_view's own comparison does, so
// the two orders also agree on bytes above 127.
bool route_less(const Route& r, std::string_view name) {
  if (r.name.size() != name.size()) return r.name.size() < name.size();
  return std::memcmp(r.name.data(), name.data(), name.size()) < 0;
}

}  // namespace

// Needs a route with a handler, which dispatch_command checks beforehand. Nothing thrown by the
// handler gets past this function, so neither the main thread's caller nor a worker has to deal
// with it.
void run_guarded(const Route& route, webview::CommandContext& ctx) {
  // A handler that throws after it has answered keeps its answer.
  try {
    route.handler(ctx);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dispatch: %s failed: %s\n", ctx.command().c_str(), e.what());
    if (!ctx.responder()->answered()) ctx.reject(e.what());
  } catch (...) {
    // Reached by a thrown value that is not a std::exception. It carries no text to pass on, so
    // the answer names the command instead.
    std::fprintf(stderr, "dispatch: %s failed\n", ctx.command().c_str());
    if (!ctx.responder()->answered()) ctx.reject("command " + ctx.command() + " failed");
  }
}

const std::vector<Route>& routing_table() {
  // The language runs this initialisation once, even if several threads make the first call
  // together; later calls return the same vector.
  static const std::vector<Route> table = make_table();
  return table;
}

const Route* find_route(std::string_view name) {
  const auto& t = routing_table();
  auto it = std::lower_bound(t.begin(), t.end(), name, route_less);
  // lower_bound gives the first route not ordered before the name, which may be another name or
  // the end. "statuz" lands on "av_scan", the first name of seven bytes, and the length test turns
  // it down; an empty name lands on "status" and is turned down the same way.
  if (it == t.end() || it->name.size() != name.size() ||
      std::memcmp(it->name.data(), name.data(), name.size()) != 0) {
    return nullptr;
  }
  return &*it;
}

bool dispatch_command(webview::App& app, webview::Invoke&& invoke) {
  const Route* route = find_route(invoke.command);
  // A name with a null handler is found but treated like an unknown one. The invoke has not been
  // moved from at this point, so the caller still holds it whole when it gets false.
  if (route == nullptr || route->handler == nullptr) return false;
  if (route->run_on == RunOn::Main) {
    // This context lives on the stack and is gone when the handler returns, so a Main handler must
    // not keep a reference to it for later.
    webview::CommandContext ctx(app, std::move(invoke));
    run_guarded(*route, ctx);
    return true;
  }
  // The job can outlive this call, so the closure shares ownership of the context and the invoke
  // is moved into it. The bare route pointer is enough because the table is static. True here
  // means the job was handed over, not that it has finished.
  auto ctx = std::make_shared<webview::CommandContext>(app, std::move(invoke));
  app.spawn([route, ctx] { run_guarded(*route, *ctx); });
  return true;
}

}  // namespace tovra::shell
