#pragma once
// The file manager's operations on files: open, create, rename, move, copy
// and discard. A new item never takes a name in use (free_copy_name picks
// "report (2).pdf" instead), no step replaces, truncates or merges into an
// existing item, no write follows a link at its last component, and nothing
// is deleted outright: discarding goes to the trash.

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/process.h"
#include "platform/trash.h"

namespace tovra::file_manager {

inline constexpr std::string_view INVALID_NAME = "invalid name";
inline constexpr std::string_view NAME_TAKEN = "a file with this name already exists";
inline constexpr std::string_view BAD_SOURCE = "bad source";
inline constexpr std::string_view MOVE_INTO_ITSELF = "cannot move a folder into itself";
inline constexpr std::string_view COPY_INTO_ITSELF = "cannot copy a folder into itself";

// The path itself when nothing (not even a dangling link) is there; else the
// first free sibling "stem (n)ext" for n from 2 to 9999, the stem shortened
// where the name would pass 255 bytes; the path itself again when all are
// taken (creating there then fails: nothing is replaced).
std::string free_copy_name(std::string_view path);

// Copies a regular file, or a folder tree, to target, which must not exist
// yet (a folder copy makes missing parents of target). Links in the source
// are followed: a link to a folder is copied as a real folder. Inside a
// folder, FIFOs, sockets, devices and links whose target cannot be read are
// passed over, never opened; as the source itself they fail with EINVAL's
// text. Everything below target's folder is made from folder handles, so a
// name swapped for a link meanwhile is never followed; a new folder that was
// moved or replaced under the copy ends it with ENOENT's text. Folders and
// files keep their permission bits and times, files their holes. Stops at
// the first failure and keeps what it copied so far; a file whose copy
// failed is removed again. A folder that leads back into the tree being
// copied ends the copy with ELOOP's text; the copy's own new folders are
// never copied again.
Result<void> copy_recursive(std::string_view source, std::string_view target);

// Renames without replacing: fails with EEXIST's text when target is taken.
Result<void> rename_no_replace(std::string_view from, std::string_view to);

// Hands path to xdg-open as an absolute path (a relative one is taken
// against the working directory) and does not wait. null, or the start error.
Result<Json> open_item(std::string_view path, platform::Runner& runner);

Result<Json> new_file(std::string_view path);                            // {"path"}
Result<Json> make_folder(std::string_view path);                         // {"path"}
Result<Json> rename_item(std::string_view path, std::string_view name);  // {"path"}

// {"done": n}. Each source goes to free_copy_name(dest/<its name>); a move
// that cannot be a rename is a copy followed by the source going to the
// trash. The first failure is the answer; what was done before it stays.
Result<Json> move_items(const std::vector<std::string>& sources, std::string_view dest,
                        platform::Trash& trash);
Result<Json> copy_items(const std::vector<std::string>& sources, std::string_view dest);
Result<Json> trash_items(const std::vector<std::string>& paths, platform::Trash& trash);

}  // namespace tovra::file_manager
