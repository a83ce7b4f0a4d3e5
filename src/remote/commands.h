#pragma once
// The remote-desktop commands as the dispatcher calls them. All four run on
// the worker pool and wait for their program inside their own task; they keep
// no state and take no lock.

#include "webview/app.h"

namespace tovra::remote {

void tovra_rd_start(webview::CommandContext& ctx);
void tovra_rd_set_password(webview::CommandContext& ctx);
void tovra_rd_new_password(webview::CommandContext& ctx);
void tovra_rd_info(webview::CommandContext& ctx);

}  // namespace tovra::remote
