#pragma once
// The security suite's 23 commands as the dispatcher calls them. Every one
// runs on the main thread and takes, in this order: the SecuritySuiteState
// record ("state"), its panel arguments, the page guard, then the record's
// lock (all but av_scan), which it holds until its answer is built.
//
// Each command has two forms: the one the routing table names, working with
// system_deps(), and one taking the dependencies explicitly for tests.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/process.h"
#include "security_suite/state.h"
#include "webview/app.h"

namespace tovra::security_suite {

inline constexpr std::string_view TOOL_PATH = "app/security-suite";
inline constexpr std::string_view GUARD_TEXT =
    "security suite commands are only available in the Security Suite app";

struct SuiteDeps {
  std::string panel_url;                             // the page guard searches it
  platform::Runner* runner = nullptr;                // netsh and curl
  std::function<std::optional<std::string>()> home;  // HOME's bytes; nullopt when unset
  std::string quarantine_folder;                     // where quarantine copies go
  std::function<Json()> connections;                 // the established connections
  std::string probe_address;                         // the signature server's address
};

// The product's PANEL_URL, the system runner, the real HOME, the quarantine
// folder, the kernel's socket tables under /proc and PANEL_ORIGIN + "/clamav".
SuiteDeps system_deps();

// Passes when panel_url holds "app/security-suite"; GUARD_TEXT otherwise.
Result<void> require_security_suite_app(std::string_view panel_url);
// The same for the product's own PANEL_URL.
Result<void> require_security_suite_app();

// fw_set_rule from the page guard on: the guard, the lock, netsh, the answer.
Result<Json> fw_set_rule_body(SecuritySuiteState& s, const std::string& name,
                              const std::string& action, const SuiteDeps& deps);

// Settings
void status(webview::CommandContext& ctx);
void rt_protect(webview::CommandContext& ctx);
void shield_add(webview::CommandContext& ctx);
void shield_remove(webview::CommandContext& ctx);
void shield_folders(webview::CommandContext& ctx);
void exclusion_add(webview::CommandContext& ctx);
void exclusion_remove(webview::CommandContext& ctx);
void exclusions(webview::CommandContext& ctx);
void schedule_add(webview::CommandContext& ctx);
void schedule(webview::CommandContext& ctx);
void schedule_remove(webview::CommandContext& ctx);
void history(webview::CommandContext& ctx);
// Scanning
void av_scan(webview::CommandContext& ctx);
void usb_scan(webview::CommandContext& ctx);
void download_check(webview::CommandContext& ctx);
// Quarantine
void av_quarantine(webview::CommandContext& ctx);
void av_quarantine_list(webview::CommandContext& ctx);
void av_quarantine_restore(webview::CommandContext& ctx);
void av_quarantine_delete(webview::CommandContext& ctx);
// Network, firewall and signature probe
void net_inspect(webview::CommandContext& ctx);
void fw_rules(webview::CommandContext& ctx);
void fw_set_rule(webview::CommandContext& ctx);
void av_update(webview::CommandContext& ctx);

void status(webview::CommandContext& ctx, const SuiteDeps& deps);
void rt_protect(webview::CommandContext& ctx, const SuiteDeps& deps);
void shield_add(webview::CommandContext& ctx, const SuiteDeps& deps);
void shield_remove(webview::CommandContext& ctx, const SuiteDeps& deps);
void shield_folders(webview::CommandContext& ctx, const SuiteDeps& deps);
void exclusion_add(webview::CommandContext& ctx, const SuiteDeps& deps);
void exclusion_remove(webview::CommandContext& ctx, const SuiteDeps& deps);
void exclusions(webview::CommandContext& ctx, const SuiteDeps& deps);
void schedule_add(webview::CommandContext& ctx, const SuiteDeps& deps);
void schedule(webview::CommandContext& ctx, const SuiteDeps& deps);
void schedule_remove(webview::CommandContext& ctx, const SuiteDeps& deps);
void history(webview::CommandContext& ctx, const SuiteDeps& deps);
void av_scan(webview::CommandContext& ctx, const SuiteDeps& deps);
void usb_scan(webview::CommandContext& ctx, const SuiteDeps& deps);
void download_check(webview::CommandContext& ctx, const SuiteDeps& deps);
void av_quarantine(webview::CommandContext& ctx, const SuiteDeps& deps);
void av_quarantine_list(webview::CommandContext& ctx, const SuiteDeps& deps);
void av_quarantine_restore(webview::CommandContext& ctx, const SuiteDeps& deps);
void av_quarantine_delete(webview::CommandContext& ctx, const SuiteDeps& deps);
void net_inspect(webview::CommandContext& ctx, const SuiteDeps& deps);
void fw_rules(webview::CommandContext& ctx, const SuiteDeps& deps);
void fw_set_rule(webview::CommandContext& ctx, const SuiteDeps& deps);
void av_update(webview::CommandContext& ctx, const SuiteDeps& deps);

}  // namespace tovra::security_suite
