#pragma once
// Entry objects (one file or folder as the page sees it), the listing order,
// folder listings and the places and volumes of the side bar.
//
// On Linux: a "link" is a symbolic link (there are no junctions; bind mounts
// are not links); "hidden" is a name beginning with "." (there is no hidden
// attribute); "readonly" is a target without any write permission bit;
// "created" is the birth time where the file system keeps one, else 0.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tovra::file_manager {

// Metadata of one path as the family uses it.
struct Meta {
  mode_t mode = 0;
  std::uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  std::optional<std::int64_t> modified;  // seconds since 1970 (negative before)
  std::optional<std::int64_t> created;
};

// follow = false reads the path itself (a final link is not followed). A path
// holding a NUL byte fails with EINVAL's text.
Result<Meta> read_meta(std::string_view path, bool follow);

// Whole seconds since 1970-01-01 UTC; 0 for a time that could not be read or
// lies before 1970.
std::uint64_t unix_seconds(std::optional<std::int64_t> seconds);

// The entry object of a path, or nullopt when its own metadata cannot be read.
std::optional<Json> fm_entry_json(std::string_view path);
// The same for the item `name` of the open folder dir, whose full path text
// is path (the folder's path joined with name).
std::optional<Json> fm_entry_json_in(int dir, std::string_view path, const char* name);

// The extension of a file name lower-cased ("" when there is none).
std::string lower_extension(std::string_view name);

// Listing order: folders ("dir" true), then files ("dir" false), then entries
// without a boolean "dir"; within a rank by lower-cased "name" compared as
// UTF-8 bytes, a prefix first.
bool fm_entry_order(const Json& a, const Json& b);

// {"entries", "parent", "path"} of a folder, entries in listing order, as
// the JSON text dump() would write: a large folder's answer is written
// directly, without a Json tree.
Result<std::string> list_folder_json(std::string_view path);

// Environment lookup; nullopt when the variable is unset.
using EnvGetter = std::function<std::optional<std::string>(const char* name)>;

struct RootSources {
  EnvGetter env;
  // The mount table read for volumes.
  std::string mounts_file = "/proc/self/mounts";
  // Mount points under these folders are listed as volumes (where the desktop
  // mounts removable and extra disks).
  std::vector<std::string> volume_folders = {"/media/", "/run/media/", "/mnt/"};
};

// {"drives", "places", "sep"}: home first, then the user's folders that exist;
// the file system root and mounted volumes as drives.
Json fm_roots(const RootSources& sources);

// The XDG user folders of a user-dirs.dirs text: key (XDG_DESKTOP_DIR, ...)
// to path, "$HOME" replaced by home. Lines of other shapes are ignored.
std::vector<std::pair<std::string, std::string>> parse_user_dirs(std::string_view text,
                                                                 std::string_view home);

}  // namespace tovra::file_manager
