#pragma once
// The terminal commands as the dispatcher calls them, all on the main thread.
// Each takes TerminalSessions first ("state"; pty_shells takes none), then its
// panel arguments in order, then passes the page guard, then works and
// answers exactly once:
//
//   pty_shells {}                                  -> {"shells": [{"id","name","path"}]}
//   pty_spawn  {shell?, cwd?, cols?, rows?}        -> {"id", "shell"}
//   pty_write  {id, data}                          -> null
//   pty_resize {id, cols, rows}                    -> null
//   pty_kill   {id}                                -> null
//
// Output arrives as "pty-data" and "pty-exit" events (terminal/sessions.h).

#include <string_view>

#include "common/result.h"
#include "terminal/sessions.h"
#include "webview/app.h"

namespace tovra::terminal {

inline constexpr std::string_view TERMINAL_APP_PATH = "app/terminal";
inline constexpr std::string_view TERMINAL_GUARD_TEXT =
    "terminal commands are only available in the Terminal app";
inline constexpr std::string_view ETC_SHELLS = "/etc/shells";

// Passes when the product's PANEL_URL holds "app/terminal".
Result<void> require_terminal_app();
// The same test on another panel address.
Result<void> require_terminal_app_of(std::string_view panel_url);

// Set-up's terminal step: registers one empty TerminalSessions, and only in a
// product whose PANEL_URL holds "app/terminal" (so it may be called in every
// build).
void register_terminal_record(webview::App& app);

void pty_shells(webview::CommandContext& ctx);
void pty_spawn(webview::CommandContext& ctx);
void pty_write(webview::CommandContext& ctx);
void pty_resize(webview::CommandContext& ctx);
void pty_kill(webview::CommandContext& ctx);

// What production passes: the product's page guard, events through the
// application, our environment, the system runner.
TerminalDeps system_terminal_deps(webview::App& app);

// The same handlers with their dependencies given.
void pty_shells_with(webview::CommandContext& ctx, const TerminalDeps& deps,
                     const std::string& etc_shells);
void pty_spawn_with(webview::CommandContext& ctx, const TerminalDeps& deps);
void pty_write_with(webview::CommandContext& ctx, const TerminalDeps& deps);
void pty_resize_with(webview::CommandContext& ctx, const TerminalDeps& deps);
void pty_kill_with(webview::CommandContext& ctx, const TerminalDeps& deps);

}  // namespace tovra::terminal
