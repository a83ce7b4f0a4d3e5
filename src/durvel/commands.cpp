#include "durvel/commands.h"

#include <memory>
#include <system_error>
#include <thread>

#include "durvel/catalogue.h"
#include "durvel/transfer.h"
#include "durvel/update.h"
#include "platform/process.h"
#include "platform/signature.h"

namespace tovra::durvel {

namespace {

using webview::App;
using webview::CommandContext;

template <class Slot>
void begin(CommandContext& ctx, std::string_view family) {
  auto slot = ctx.state<Slot>("slot");
  if (!slot) return ctx.reject(slot.error());
  auto filename = ctx.string("filename");
  if (!filename) return ctx.reject(filename.error());
  auto total = ctx.opt_u64("total");
  if (!total) return ctx.reject(total.error());
  auto path = begin_transfer(**slot, DownloadFolders::from_environment(), family, *filename,
                             total->value_or(0));
  if (!path) return ctx.reject(path.error());
  ctx.resolve(*path);
}

}  // namespace

void register_transfer_records(App& app) {
  app.manage<UpdateSlot>(std::make_shared<UpdateSlot>());
  app.manage<DurvelSlot>(std::make_shared<DurvelSlot>());
}

void tovra_durvel_begin(CommandContext& ctx) { begin<DurvelSlot>(ctx, DURVEL_FOLDER); }
void tovra_update_begin(CommandContext& ctx) { begin<UpdateSlot>(ctx, UPDATE_FOLDER); }

void tovra_durvel_chunk(CommandContext& ctx) {
  auto slot = ctx.state<DurvelSlot>("slot");
  if (!slot) return ctx.reject(slot.error());
  auto data = ctx.text("data");
  if (!data) return ctx.reject(data.error());
  auto r = append_chunk(**slot, *data);
  if (!r) return ctx.reject(r.error());
  ctx.resolve(r->received);
}

void tovra_update_chunk(CommandContext& ctx) {
  auto slot = ctx.state<UpdateSlot>("slot");
  if (!slot) return ctx.reject(slot.error());
  auto data = ctx.text("data");
  if (!data) return ctx.reject(data.error());
  App& app = ctx.app();
  auto r = update_chunk(**slot, *data, [&app](const UpdateProgress& p) {
    app.emit(UPDATE_PROGRESS_EVENT, progress_payload(p));
  });
  if (!r) return ctx.reject(r.error());
  ctx.resolve(*r);
}

void tovra_durvel_cancel(CommandContext& ctx) {
  auto slot = ctx.state<DurvelSlot>("slot");
  if (!slot) return ctx.reject(slot.error());
  cancel_transfer(**slot);
  ctx.resolve(nullptr);
}

void tovra_durvel_install(CommandContext& ctx) {
  auto slot = ctx.state<DurvelSlot>("slot");
  if (!slot) return ctx.reject(slot.error());
  // Read and not used: the way to install follows the file name.
  auto kind = ctx.opt_string("kind");
  if (!kind) return ctx.reject(kind.error());
  auto installer = take_durvel_installer(**slot);
  if (!installer) return ctx.reject(installer.error());
  ctx.app().spawn_blocking([c = ctx, installer = std::move(*installer)] {
    c.guard([&] {
      c.answer(durvel_install_task(installer, platform::system_runner(),
                                   platform::system_signature_checker()));
    });
  });
}

void tovra_durvel_installed(CommandContext& ctx) {
  ctx.app().spawn_blocking(
      [c = ctx] { c.guard([&] { c.resolve(durvel_installed_task(platform::system_runner())); }); });
}

void tovra_durvel_launch(CommandContext& ctx) {
  auto path = ctx.string("path");
  if (!path) return ctx.reject(path.error());
  const auto folders = DownloadFolders::from_environment();
  LaunchDeps deps{platform::system_runner(),
                  {folders.family_path(UPDATE_FOLDER), folders.family_path(DURVEL_FOLDER)}};
  auto r = durvel_launch(*path, deps);
  if (!r) return ctx.reject(r.error());
  ctx.resolve(nullptr);
}

void tovra_update_install(CommandContext& ctx) {
  auto slot = ctx.state<UpdateSlot>("slot");
  if (!slot) return ctx.reject(slot.error());
  ctx.app().spawn_blocking([c = ctx, slot = std::move(*slot)] {
    c.guard([&] {
      App& app = c.app();
      UpdateInstallDeps deps{platform::system_runner(), platform::system_signature_checker(),
                             [&app] {
                               try {
                                 std::thread(exit_after_update_thread, std::ref(app)).detach();
                               } catch (const std::system_error&) {
                                 webview::fatal("failed to spawn thread");
                               }
                             }};
      auto r = install_update(*slot, deps);
      if (!r) return c.reject(r.error());
      c.resolve(*r);
    });
  });
}

void exit_after_update_thread(App& app) {
  exit_after_delay(
      EXIT_DELAY, [&app] { return app.call_on_main([&app] { app.exit(0); }); },
      [&app] { app.exit(0); });
}

}  // namespace tovra::durvel
