/*
 * Turns page calls into calls on the session functions and their results into answers. Each public
 * handler builds the production dependencies and hands them to its "_with" twin. For the session
 * commands, that twin fetches the shared TerminalSessions, reads the arguments in order and
 * rejects at the first failure. Only then does the body run and check the page guard, so a bad
 * argument is reported ahead of a wrong page.
 */
#include "terminal/commands.h"

#include <memory>

#include "context/identity.h"
#include "platform/process.h"
#include "terminal/shells.h"

namespace tovra::terminal {

using webview::App;
using webview::CommandContext;

Result<void> require_terminal_app_of(std::string_view panel_url) {
  if (panel_url.find(TERMINAL_APP_PATH) != std::string_view::npos) return {};
  return err(std::string(TERMINAL_GUARD_TEXT));
}

Result<void> require_terminal_app() {
  return require_terminal_app_of(product::identity().panel_url);
}

void register_terminal_record(App& app) {
  // A failed test here only means another product, so its error text is dropped and set-up goes
  // on.
  if (!require_terminal_app()) return;
  app.manage<TerminalSessions>(std::make_shared<TerminalSessions>());
}

TerminalDeps system_terminal_deps(App& app) {
  TerminalDeps deps;
  deps.guard = [] { return require_terminal_app(); };
  // The application lives as long as the process, past its loop, so the
  // reader threads may hold it.
  deps.emit = [&app](std::string_view name, webview::PacedEvent event) {
    app.emit_paced(name, std::move(event));
  };
  deps.environment = process_environment;
  deps.runner = &platform::system_runner();
  // deps.names keeps its default, NATIVE_NAME_CASE, so variable names fold as the platform does.
  return deps;
}

void pty_shells_with(CommandContext& ctx, const TerminalDeps& deps, const std::string& etc_shells) {
  // No session body runs for this command, so the guard is checked here.
  if (auto g = deps.guard(); !g) return ctx.reject(g.error());
  ctx.resolve(shells_answer(etc_shells));
}

void pty_spawn_with(CommandContext& ctx, const TerminalDeps& deps) {
  auto state = ctx.state<TerminalSessions>("state");
  if (!state) return ctx.reject(state.error());
  SpawnRequest request;
  auto shell = ctx.opt_string("shell");
  if (!shell) return ctx.reject(shell.error());
  request.shell = std::move(*shell);
  auto cwd = ctx.opt_string("cwd");
  if (!cwd) return ctx.reject(cwd.error());
  request.cwd = std::move(*cwd);
  // An absent size stays empty and console_size fills it in later: no cols gives 100, while cols 5
  // is raised to 10.
  auto cols = ctx.opt_u16("cols");
  if (!cols) return ctx.reject(cols.error());
  request.cols = *cols;
  auto rows = ctx.opt_u16("rows");
  if (!rows) return ctx.reject(rows.error());
  request.rows = *rows;
  ctx.answer(pty_spawn_body(**state, request, deps));
}

void pty_write_with(CommandContext& ctx, const TerminalDeps& deps) {
  auto state = ctx.state<TerminalSessions>("state");
  if (!state) return ctx.reject(state.error());
  auto id = ctx.u32("id");
  if (!id) return ctx.reject(id.error());
  auto data = ctx.string("data");
  if (!data) return ctx.reject(data.error());
  // The string is moved because the session's queue may keep it after this call returns.
  auto r = pty_write_body(**state, *id, std::move(*data), deps);
  if (!r) return ctx.reject(r.error());
  ctx.resolve(nullptr);
}

void pty_resize_with(CommandContext& ctx, const TerminalDeps& deps) {
  auto state = ctx.state<TerminalSessions>("state");
  if (!state) return ctx.reject(state.error());
  auto id = ctx.u32("id");
  if (!id) return ctx.reject(id.error());
  // Unlike in pty_spawn, both sizes are required here, though small ones are still raised: rows 1
  // becomes 2.
  auto cols = ctx.u16("cols");
  if (!cols) return ctx.reject(cols.error());
  auto rows = ctx.u16("rows");
  if (!rows) return ctx.reject(rows.error());
  auto r = pty_resize_body(**state, *id, *cols, *rows, deps);
  if (!r) return ctx.reject(r.error());
  ctx.resolve(nullptr);
}

void pty_kill_with(CommandContext& ctx, const TerminalDeps& deps) {
  auto state = ctx.state<TerminalSessions>("state");
  if (!state) return ctx.reject(state.error());
  auto id = ctx.u32("id");
  if (!id) return ctx.reject(id.error());
  // An id already removed also succeeds, so killing a session twice answers null both times.
  auto r = pty_kill_body(**state, *id, deps);
  if (!r) return ctx.reject(r.error());
  ctx.resolve(nullptr);
}

void pty_shells(CommandContext& ctx) {
  pty_shells_with(ctx, system_terminal_deps(ctx.app()), std::string(ETC_SHELLS));
}
// The dependencies are a temporary that ends with this call; the reader thread keeps its own copy
// of emit.
void pty_spawn(CommandContext& ctx) { pty_spawn_with(ctx, system_terminal_deps(ctx.app())); }
void pty_write(CommandContext& ctx) { pty_write_with(ctx, system_terminal_deps(ctx.app())); }
void pty_resize(CommandContext& ctx) { pty_resize_with(ctx, system_terminal_deps(ctx.app())); }
void pty_kill(CommandContext& ctx) { pty_kill_with(ctx, system_terminal_deps(ctx.app())); }

}  // namespace tovra::terminal
