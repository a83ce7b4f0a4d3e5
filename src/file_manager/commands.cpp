#include "file_manager/commands.h"

#include <cstdlib>

#include "common/lone_surrogates.h"
#include "common/text.h"
#include "context/identity.h"
#include "context/own_page.h"
#include "file_manager/operations.h"

namespace tovra::file_manager {

namespace {

using webview::CommandContext;

// The page guard, after the arguments; false when the call was answered.
bool passes_guard(CommandContext& ctx, const Deps& deps) {
  auto g = require_file_manager_app(deps.panel_url);
  if (!g) ctx.reject(g.error());
  return g.ok();
}

// Paths and names in an answer keep the bytes of a name that is not UTF-8 as
// lone surrogates, which the path readers read back; an error text is plain
// text.
void answer_naming_files(CommandContext& ctx, Result<Json> r) {
  if (r.ok()) return ctx.answer_json(text::dump_keeping_lone_surrogates(r.value()));
  std::string error = std::move(r).take_error().text;
  ctx.reject(text::is_valid_utf8(error) ? std::move(error) : text::to_utf8_lossy(error));
}

}  // namespace

Result<void> require_file_manager_app(std::string_view panel_url) {
  if (panel_url.find(TOOL_PATH) != std::string_view::npos) return {};
  return err(std::string(GUARD_REFUSAL));
}

Result<void> require_file_manager_app() {
  if (context::panel_url_contains(TOOL_PATH)) return {};
  return err(std::string(GUARD_REFUSAL));
}

Deps system_deps() {
  Deps d;
  d.panel_url = product::identity().panel_url;
  d.runner = &platform::system_runner();
  d.trash = &platform::system_trash();
  d.roots.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return d;
}

void fm_roots_with(CommandContext& ctx, const Deps& deps) {
  if (!passes_guard(ctx, deps)) return;
  answer_naming_files(ctx, fm_roots(deps.roots));
}

void fm_list_with(CommandContext& ctx, const Deps& deps) {
  auto path = ctx.path("path");
  if (!path) return ctx.reject(path.error());
  if (!passes_guard(ctx, deps)) return;
  ctx.answer_json(list_folder_json(*path));
}

void fm_search_with(CommandContext& ctx, const Deps& deps) {
  auto root = ctx.path("root");
  if (!root) return ctx.reject(root.error());
  auto query = ctx.string("query");
  if (!query) return ctx.reject(query.error());
  auto limit = ctx.opt_u64("limit");
  if (!limit) return ctx.reject(limit.error());
  if (!passes_guard(ctx, deps)) return;
  answer_naming_files(ctx, search_names(*root, *query, limit->value_or(DEFAULT_SEARCH_HITS),
                                        deps.search_visit_limit));
}

void fm_preview_with(CommandContext& ctx, const Deps& deps) {
  auto path = ctx.path("path");
  if (!path) return ctx.reject(path.error());
  if (!passes_guard(ctx, deps)) return;
  answer_naming_files(ctx, preview(*path));
}

void fm_props_with(CommandContext& ctx, const Deps& deps) {
  auto path = ctx.path("path");
  if (!path) return ctx.reject(path.error());
  if (!passes_guard(ctx, deps)) return;
  answer_naming_files(ctx, properties(*path, deps.props_visit_limit));
}

void fm_open_with(CommandContext& ctx, const Deps& deps) {
  auto path = ctx.path("path");
  if (!path) return ctx.reject(path.error());
  if (!passes_guard(ctx, deps)) return;
  answer_naming_files(ctx, open_item(*path, *deps.runner));
}

void fm_new_file_with(CommandContext& ctx, const Deps& deps) {
  auto path = ctx.path("path");
  if (!path) return ctx.reject(path.error());
  if (!passes_guard(ctx, deps)) return;
  answer_naming_files(ctx, new_file(*path));
}

void fm_mkdir_with(CommandContext& ctx, const Deps& deps) {
  auto path = ctx.path("path");
  if (!path) return ctx.reject(path.error());
  if (!passes_guard(ctx, deps)) return;
  answer_naming_files(ctx, make_folder(*path));
}

void fm_rename_with(CommandContext& ctx, const Deps& deps) {
  auto path = ctx.path("path");
  if (!path) return ctx.reject(path.error());
  auto name = ctx.path("name");
  if (!name) return ctx.reject(name.error());
  if (!passes_guard(ctx, deps)) return;
  answer_naming_files(ctx, rename_item(*path, *name));
}

void fm_move_with(CommandContext& ctx, const Deps& deps) {
  auto sources = ctx.paths("sources");
  if (!sources) return ctx.reject(sources.error());
  auto dest = ctx.path("dest");
  if (!dest) return ctx.reject(dest.error());
  if (!passes_guard(ctx, deps)) return;
  answer_naming_files(ctx, move_items(*sources, *dest, *deps.trash));
}

void fm_copy_with(CommandContext& ctx, const Deps& deps) {
  auto sources = ctx.paths("sources");
  if (!sources) return ctx.reject(sources.error());
  auto dest = ctx.path("dest");
  if (!dest) return ctx.reject(dest.error());
  if (!passes_guard(ctx, deps)) return;
  answer_naming_files(ctx, copy_items(*sources, *dest));
}

void fm_trash_with(CommandContext& ctx, const Deps& deps) {
  auto paths = ctx.paths("paths");
  if (!paths) return ctx.reject(paths.error());
  if (!passes_guard(ctx, deps)) return;
  answer_naming_files(ctx, trash_items(*paths, *deps.trash));
}

void fm_roots(CommandContext& ctx) { fm_roots_with(ctx, system_deps()); }
void fm_list(CommandContext& ctx) { fm_list_with(ctx, system_deps()); }
void fm_search(CommandContext& ctx) { fm_search_with(ctx, system_deps()); }
void fm_preview(CommandContext& ctx) { fm_preview_with(ctx, system_deps()); }
void fm_props(CommandContext& ctx) { fm_props_with(ctx, system_deps()); }
void fm_open(CommandContext& ctx) { fm_open_with(ctx, system_deps()); }
void fm_new_file(CommandContext& ctx) { fm_new_file_with(ctx, system_deps()); }
void fm_mkdir(CommandContext& ctx) { fm_mkdir_with(ctx, system_deps()); }
void fm_rename(CommandContext& ctx) { fm_rename_with(ctx, system_deps()); }
void fm_move(CommandContext& ctx) { fm_move_with(ctx, system_deps()); }
void fm_copy(CommandContext& ctx) { fm_copy_with(ctx, system_deps()); }
void fm_trash(CommandContext& ctx) { fm_trash_with(ctx, system_deps()); }

}  // namespace tovra::file_manager
