#pragma once
// The twelve file-manager commands as the dispatcher calls them, all on the
// main thread. Each reads its panel arguments in order, then passes the page
// guard, then works on the file system and answers exactly once. The family
// keeps no state record.

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "file_manager/entry.h"
#include "file_manager/details.h"
#include "platform/process.h"
#include "platform/trash.h"
#include "webview/app.h"

namespace tovra::file_manager {

inline constexpr std::string_view TOOL_PATH = "app/file-manager";
inline constexpr std::string_view GUARD_REFUSAL =
    "file commands are only available in the File Manager app";

// Passes when the panel address holds "app/file-manager"; the first form
// looks at this product's compiled-in PANEL_URL.
Result<void> require_file_manager_app();
Result<void> require_file_manager_app(std::string_view panel_url);

// What the commands work with; production passes system_deps().
struct Deps {
  std::string_view panel_url;  // the guard looks for TOOL_PATH in it
  platform::Runner* runner = nullptr;
  platform::Trash* trash = nullptr;
  RootSources roots;
  std::uint64_t search_visit_limit = SEARCH_VISIT_LIMIT;
  std::uint64_t props_visit_limit = PROPS_VISIT_LIMIT;
};
Deps system_deps();

void fm_roots(webview::CommandContext& ctx);
void fm_list(webview::CommandContext& ctx);
void fm_search(webview::CommandContext& ctx);
void fm_preview(webview::CommandContext& ctx);
void fm_props(webview::CommandContext& ctx);
void fm_open(webview::CommandContext& ctx);
void fm_new_file(webview::CommandContext& ctx);
void fm_mkdir(webview::CommandContext& ctx);
void fm_rename(webview::CommandContext& ctx);
void fm_move(webview::CommandContext& ctx);
void fm_copy(webview::CommandContext& ctx);
void fm_trash(webview::CommandContext& ctx);

// The same commands over explicit dependencies.
void fm_roots_with(webview::CommandContext& ctx, const Deps& deps);
void fm_list_with(webview::CommandContext& ctx, const Deps& deps);
void fm_search_with(webview::CommandContext& ctx, const Deps& deps);
void fm_preview_with(webview::CommandContext& ctx, const Deps& deps);
void fm_props_with(webview::CommandContext& ctx, const Deps& deps);
void fm_open_with(webview::CommandContext& ctx, const Deps& deps);
void fm_new_file_with(webview::CommandContext& ctx, const Deps& deps);
void fm_mkdir_with(webview::CommandContext& ctx, const Deps& deps);
void fm_rename_with(webview::CommandContext& ctx, const Deps& deps);
void fm_move_with(webview::CommandContext& ctx, const Deps& deps);
void fm_copy_with(webview::CommandContext& ctx, const Deps& deps);
void fm_trash_with(webview::CommandContext& ctx, const Deps& deps);

}  // namespace tovra::file_manager
