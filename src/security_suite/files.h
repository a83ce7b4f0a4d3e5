#pragma once
// The file work of the suite on Linux: reading, listing and the two writes
// (the quarantine copy and a restore). Only regular files are opened, read or
// replaced, and their type is looked at before anything is opened, so a FIFO
// or a device is never opened. Writes go to a new file renamed into place. A path holding a NUL
// byte is refused by every function here.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tovra::security_suite {

// Bytes read at a time when a file is searched.
inline constexpr std::size_t READ_CHUNK = std::size_t{64} << 10;

bool has_nul(std::string_view path);

// True when the path leads (through links) to a folder.
bool is_folder(const std::string& path);

// The names in a folder in the order the system lists them, without "." and
// "..". nullopt when it cannot be opened; a listing that fails part way keeps
// the names read so far.
std::optional<std::vector<std::string>> list_folder(const std::string& path);

// The folder's path and the entry's name with one '/' between them.
std::string join_path(const std::string& folder, const std::string& name);

// The whole content of a regular file (links followed); an error when it
// cannot be opened, is no regular file, cannot be read or does not fit in
// memory.
Result<std::string> read_whole_file(const std::string& path);

// Feeds a regular file to `chunk` piece by piece until the callback answers
// true (stop) or the file ends. false when the file cannot be opened, is no
// regular file or a read fails before the callback stopped.
bool read_in_chunks(const std::string& path, const std::function<bool(std::string_view)>& chunk);

// Creates the folder and its missing parents (mode 0700 for new ones).
Result<void> make_folders(const std::string& path);

// Puts `content` into folder/name, replacing what is there: it is written to a
// new private file in the folder that is then renamed over the name, so a
// link planted under that name is replaced, never followed. The folder itself
// must not be a link.
Result<void> replace_in_folder(const std::string& folder, const std::string& name,
                               std::string_view content);

// The path with every link resolved (realpath); nullopt when it does not
// resolve.
std::optional<std::string> real_path(const std::string& path);

// Puts content at path as a whole: a new file beside it, renamed over it,
// taking the mode and owner of the file it replaces. Only a regular file or
// nothing may be there (looked at without opening it; a link is refused, not
// followed); a missing folder is not made. On failure the path is as it was.
Result<void> restore_file(const std::string& path, std::string_view content);

}  // namespace tovra::security_suite
