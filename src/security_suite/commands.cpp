#include "security_suite/commands.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "common/text.h"
#include "context/identity.h"
#include "context/own_page.h"
#include "security_suite/network.h"
#include "security_suite/quarantine.h"
#include "security_suite/scan.h"
#include "tovra/build_settings.h"

namespace tovra::security_suite {

namespace {

using webview::CommandContext;
using StatePtr = std::shared_ptr<SecuritySuiteState>;

// Step 1: the record, before any argument is read.
Result<StatePtr> take_state(const CommandContext& ctx) {
  return ctx.state<SecuritySuiteState>("state");
}

// Steps 3 to 5: the page guard, the lock, the work; the lock is let go once
// the answer is built.
template <class Work>
Result<Json> locked(SecuritySuiteState& s, const SuiteDeps& deps, Work&& work) {
  if (auto guard = require_security_suite_app(deps.panel_url); !guard) {
    return std::move(guard).take_error();
  }
  auto lock = lock_state(s);
  if (!lock) return std::move(lock).take_error();
  return std::forward<Work>(work)(s);
}

// A command with no arguments.
template <class Work>
void plain(CommandContext& ctx, const SuiteDeps& deps, Work&& work) {
  auto s = take_state(ctx);
  if (!s) return ctx.reject(s.error());
  ctx.answer(locked(**s, deps, std::forward<Work>(work)));
}

// A command with one required text argument.
template <class Work>
void with_text(CommandContext& ctx, const SuiteDeps& deps, std::string_view key, Work&& work) {
  auto s = take_state(ctx);
  if (!s) return ctx.reject(s.error());
  auto arg = ctx.string(key);
  if (!arg) return ctx.reject(arg.error());
  ctx.answer(locked(**s, deps, [&](SecuritySuiteState& st) { return work(st, *arg); }));
}

}  // namespace

SuiteDeps system_deps() {
  SuiteDeps d;
  d.panel_url = std::string(product::identity().panel_url);
  d.runner = &platform::system_runner();
  d.home = []() -> std::optional<std::string> {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    return std::string(home);
  };
  d.quarantine_folder = std::string(QUARANTINE_FOLDER);
  d.connections = [] { return proc_connections("/proc"); };
  d.probe_address = std::string(settings::PANEL_ORIGIN) + std::string(PROBE_PATH);
  return d;
}

Result<void> require_security_suite_app(std::string_view panel_url) {
  if (panel_url.find(TOOL_PATH) == std::string_view::npos) return err(std::string(GUARD_TEXT));
  return {};
}

Result<void> require_security_suite_app() {
  if (!context::panel_url_contains(TOOL_PATH)) return err(std::string(GUARD_TEXT));
  return {};
}

// ---- Settings

void status(CommandContext& ctx, const SuiteDeps& deps) {
  plain(ctx, deps, [](SecuritySuiteState& s) -> Result<Json> {
    return Json{{"quarantine_count", static_cast<std::uint64_t>(s.quarantine.size())},
                {"rt_dirs", s.rt_dirs},
                {"rt_on", s.rt_on},
                {"shield", s.shield}};
  });
}

void rt_protect(CommandContext& ctx, const SuiteDeps& deps) {
  auto s = take_state(ctx);
  if (!s) return ctx.reject(s.error());
  auto on = ctx.boolean("on");
  if (!on) return ctx.reject(on.error());
  ctx.answer(locked(**s, deps, [&](SecuritySuiteState& st) -> Result<Json> {
    st.rt_on = *on;
    return Json{{"dirs", st.rt_dirs}, {"on", *on}};
  }));
}

void shield_add(CommandContext& ctx, const SuiteDeps& deps) {
  with_text(ctx, deps, "folder",
            [](SecuritySuiteState& s, const std::string& folder) -> Result<Json> {
              if (std::find(s.shield.begin(), s.shield.end(), folder) == s.shield.end()) {
                s.shield.push_back(folder);
              }
              return Json{{"folders", s.shield}};
            });
}

void shield_remove(CommandContext& ctx, const SuiteDeps& deps) {
  with_text(ctx, deps, "folder",
            [](SecuritySuiteState& s, const std::string& folder) -> Result<Json> {
              std::erase(s.shield, folder);
              return Json{{"folders", s.shield}};
            });
}

void shield_folders(CommandContext& ctx, const SuiteDeps& deps) {
  plain(ctx, deps, [](SecuritySuiteState& s) -> Result<Json> {
    return Json{{"folders", s.shield}};
  });
}

// The exclusion, schedule and history commands keep nothing: they echo their
// arguments or answer empty lists.

void exclusion_add(CommandContext& ctx, const SuiteDeps& deps) {
  with_text(ctx, deps, "path", [](SecuritySuiteState&, const std::string& path) -> Result<Json> {
    return Json{{"added", path}};
  });
}

void exclusion_remove(CommandContext& ctx, const SuiteDeps& deps) {
  with_text(ctx, deps, "path", [](SecuritySuiteState&, const std::string& path) -> Result<Json> {
    return Json{{"removed", path}};
  });
}

void exclusions(CommandContext& ctx, const SuiteDeps& deps) {
  plain(ctx, deps, [](SecuritySuiteState&) -> Result<Json> {
    return Json{{"paths", Json::array()}};
  });
}

void schedule_add(CommandContext& ctx, const SuiteDeps& deps) {
  auto s = take_state(ctx);
  if (!s) return ctx.reject(s.error());
  auto mode = ctx.string("mode");
  if (!mode) return ctx.reject(mode.error());
  auto time = ctx.string("time");
  if (!time) return ctx.reject(time.error());
  ctx.answer(locked(**s, deps, [&](SecuritySuiteState&) -> Result<Json> {
    return Json{{"added", {{"mode", *mode}, {"time", *time}}}};
  }));
}

void schedule(CommandContext& ctx, const SuiteDeps& deps) {
  plain(ctx, deps, [](SecuritySuiteState&) -> Result<Json> {
    return Json{{"items", Json::array()}};
  });
}

void schedule_remove(CommandContext& ctx, const SuiteDeps& deps) {
  with_text(ctx, deps, "id", [](SecuritySuiteState&, const std::string& id) -> Result<Json> {
    return Json{{"removed", id}};
  });
}

void history(CommandContext& ctx, const SuiteDeps& deps) {
  plain(ctx, deps, [](SecuritySuiteState&) -> Result<Json> {
    return Json{{"events", Json::array()}};
  });
}

// ---- Scanning

void av_scan(CommandContext& ctx, const SuiteDeps& deps) {
  auto s = take_state(ctx);
  if (!s) return ctx.reject(s.error());
  auto mode = ctx.string("mode");
  if (!mode) return ctx.reject(mode.error());
  auto path = ctx.opt_string("path");
  if (!path) return ctx.reject(path.error());
  if (auto guard = require_security_suite_app(deps.panel_url); !guard) {
    return ctx.reject(guard.error());
  }
  // No lock: the walk never touches the record.
  std::string root;
  if (*mode == "quick" || *mode == "full") {
    std::optional<std::string> home = deps.home ? deps.home() : std::nullopt;
    root = home && text::is_valid_utf8(*home) ? *home : ".";
  } else if (*mode == "custom") {
    root = path->value_or(".");
  } else {
    return ctx.reject("unknown scan mode");
  }
  std::uint64_t scanned = 0;
  Json hits = Json::array();
  scan_walk(root, scanned, hits);
  const auto infected = static_cast<std::uint64_t>(hits.size());
  ctx.resolve(Json{{"files", std::move(hits)},
                   {"infected", infected},
                   {"mode", *mode},
                   {"root", text::to_utf8_lossy(root)},
                   {"scanned", scanned}});
}

void usb_scan(CommandContext& ctx, const SuiteDeps& deps) {
  with_text(ctx, deps, "path", [](SecuritySuiteState&, const std::string& path) -> Result<Json> {
    EntryScan r = scan_entries(path);
    return Json{{"infected", std::move(r.hits)}, {"path", path}, {"scanned", r.scanned}};
  });
}

void download_check(CommandContext& ctx, const SuiteDeps& deps) {
  with_text(ctx, deps, "path", [](SecuritySuiteState&, const std::string& path) -> Result<Json> {
    const auto sig = eicar_signature(path);
    return Json{{"infected", sig.has_value()},
                {"path", path},
                {"signature", sig ? Json(*sig) : Json(nullptr)}};
  });
}

// ---- Quarantine

void av_quarantine(CommandContext& ctx, const SuiteDeps& deps) {
  with_text(ctx, deps, "path", [&](SecuritySuiteState& s, const std::string& path) {
    return quarantine_file(s, path, deps.quarantine_folder);
  });
}

void av_quarantine_list(CommandContext& ctx, const SuiteDeps& deps) {
  plain(ctx, deps, [](SecuritySuiteState& s) -> Result<Json> { return quarantine_list(s); });
}

void av_quarantine_restore(CommandContext& ctx, const SuiteDeps& deps) {
  with_text(ctx, deps, "name", [](SecuritySuiteState& s, const std::string& name) {
    return quarantine_restore(s, name);
  });
}

void av_quarantine_delete(CommandContext& ctx, const SuiteDeps& deps) {
  with_text(ctx, deps, "name", [](SecuritySuiteState& s, const std::string& name) {
    return quarantine_delete(s, name);
  });
}

// ---- Network, firewall and signature probe

void net_inspect(CommandContext& ctx, const SuiteDeps& deps) {
  plain(ctx, deps, [&](SecuritySuiteState&) -> Result<Json> {
    return Json{{"connections", deps.connections ? deps.connections() : Json::array()},
                {"engine", "netstat"}};
  });
}

void fw_rules(CommandContext& ctx, const SuiteDeps& deps) {
  plain(ctx, deps, [&](SecuritySuiteState&) -> Result<Json> {
    return Json{{"engine", "netsh"},
                {"rules", fw_rule_rows(run_for_output(*deps.runner, fw_rules_argv()))}};
  });
}

Result<Json> fw_set_rule_body(SecuritySuiteState& s, const std::string& name,
                              const std::string& action, const SuiteDeps& deps) {
  return locked(s, deps, [&](SecuritySuiteState&) -> Result<Json> {
    const std::string word = fw_action_word(action);
    if (auto r = run_checked(*deps.runner, fw_set_rule_argv(name, word)); !r) {
      return std::move(r).take_error();
    }
    return Json{{"action", word}, {"engine", "netsh"}, {"set", name}};
  });
}

void fw_set_rule(CommandContext& ctx, const SuiteDeps& deps) {
  auto s = take_state(ctx);
  if (!s) return ctx.reject(s.error());
  auto name = ctx.string("name");
  if (!name) return ctx.reject(name.error());
  auto action = ctx.string("action");
  if (!action) return ctx.reject(action.error());
  auto port = ctx.opt_u16("port");  // read and not used
  if (!port) return ctx.reject(port.error());
  ctx.answer(fw_set_rule_body(**s, *name, *action, deps));
}

void av_update(CommandContext& ctx, const SuiteDeps& deps) {
  plain(ctx, deps, [&](SecuritySuiteState&) -> Result<Json> {
    const bool online = probe_online(run_for_output(*deps.runner, probe_argv(deps.probe_address)));
    return Json{{"message", std::string(online ? UPDATED_MESSAGE : OFFLINE_MESSAGE)},
                {"mirror", deps.probe_address},
                {"online", online}};
  });
}

// ---- The routed forms

void status(CommandContext& ctx) { status(ctx, system_deps()); }
void rt_protect(CommandContext& ctx) { rt_protect(ctx, system_deps()); }
void shield_add(CommandContext& ctx) { shield_add(ctx, system_deps()); }
void shield_remove(CommandContext& ctx) { shield_remove(ctx, system_deps()); }
void shield_folders(CommandContext& ctx) { shield_folders(ctx, system_deps()); }
void exclusion_add(CommandContext& ctx) { exclusion_add(ctx, system_deps()); }
void exclusion_remove(CommandContext& ctx) { exclusion_remove(ctx, system_deps()); }
void exclusions(CommandContext& ctx) { exclusions(ctx, system_deps()); }
void schedule_add(CommandContext& ctx) { schedule_add(ctx, system_deps()); }
void schedule(CommandContext& ctx) { schedule(ctx, system_deps()); }
void schedule_remove(CommandContext& ctx) { schedule_remove(ctx, system_deps()); }
void history(CommandContext& ctx) { history(ctx, system_deps()); }
void av_scan(CommandContext& ctx) { av_scan(ctx, system_deps()); }
void usb_scan(CommandContext& ctx) { usb_scan(ctx, system_deps()); }
void download_check(CommandContext& ctx) { download_check(ctx, system_deps()); }
void av_quarantine(CommandContext& ctx) { av_quarantine(ctx, system_deps()); }
void av_quarantine_list(CommandContext& ctx) { av_quarantine_list(ctx, system_deps()); }
void av_quarantine_restore(CommandContext& ctx) { av_quarantine_restore(ctx, system_deps()); }
void av_quarantine_delete(CommandContext& ctx) { av_quarantine_delete(ctx, system_deps()); }
void net_inspect(CommandContext& ctx) { net_inspect(ctx, system_deps()); }
void fw_rules(CommandContext& ctx) { fw_rules(ctx, system_deps()); }
void fw_set_rule(CommandContext& ctx) { fw_set_rule(ctx, system_deps()); }
void av_update(CommandContext& ctx) { av_update(ctx, system_deps()); }

}  // namespace tovra::security_suite
