#include "remote/commands.h"

#include "remote/engine.h"

namespace tovra::remote {

void tovra_rd_start(webview::CommandContext& ctx) {
  auto r = rd_start(system_engine_deps());
  if (!r) return ctx.reject(r.error());
  ctx.resolve(nullptr);
}

void tovra_rd_set_password(webview::CommandContext& ctx) {
  auto password = ctx.string("password");
  if (!password) return ctx.reject(password.error());
  auto r = rd_set_password(system_engine_deps(), *password);
  if (!r) return ctx.reject(r.error());
  ctx.resolve(nullptr);
}

void tovra_rd_new_password(webview::CommandContext& ctx) {
  auto r = rd_new_password(system_engine_deps());
  if (!r) return ctx.reject(r.error());
  ctx.resolve(nullptr);
}

void tovra_rd_info(webview::CommandContext& ctx) { ctx.answer(rd_info(system_engine_deps())); }

}  // namespace tovra::remote
