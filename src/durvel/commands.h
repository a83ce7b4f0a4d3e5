#pragma once
// The transfer, catalogue and self-update commands as the dispatcher calls
// them. Each reads its record first ("slot"), then its panel arguments, and
// answers exactly once.
//
// Run on the main thread: tovra_durvel_begin, tovra_durvel_chunk,
// tovra_durvel_cancel, tovra_durvel_launch, tovra_update_begin,
// tovra_update_chunk, and tovra_update_install, which hands its copy,
// signature check and start to the blocking pool and answers from there.
// Run on the worker pool (their waiting work goes to the blocking pool):
// tovra_durvel_install, tovra_durvel_installed.

#include "webview/app.h"

namespace tovra::durvel {

// Set-up's first step: UpdateSlot, then DurvelSlot, both empty.
void register_transfer_records(webview::App& app);

void tovra_durvel_begin(webview::CommandContext& ctx);
void tovra_durvel_chunk(webview::CommandContext& ctx);
void tovra_durvel_cancel(webview::CommandContext& ctx);
void tovra_durvel_install(webview::CommandContext& ctx);
void tovra_durvel_installed(webview::CommandContext& ctx);
void tovra_durvel_launch(webview::CommandContext& ctx);

void tovra_update_begin(webview::CommandContext& ctx);
void tovra_update_chunk(webview::CommandContext& ctx);
void tovra_update_install(webview::CommandContext& ctx);

// Body of the one-shot thread started after an update's installer: 900 ms
// later it asks the event loop to exit with code 0. If that cannot be
// delivered the loop has already ended and the main thread is leaving: the
// code goes to the application (run() returns it unless it has already
// returned its own), and the process ends on the main thread, never from
// this one.
void exit_after_update_thread(webview::App& app);

}  // namespace tovra::durvel
