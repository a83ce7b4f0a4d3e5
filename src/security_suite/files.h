#pragma once
// The file work of the suite on Linux: reading, listing and the two writes
// (the quarantine copy and a restore). Only regular files are read or
// written, so a FIFO or a device never blocks or feeds a scan forever, and no
// write follows a symbolic link planted in its place. A path holding a NUL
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

// Truncates and overwrites the regular file at path, or creates it; a missing
// parent folder is not created, and a link at path is refused.
Result<void> overwrite_file(const std::string& path, std::string_view content);

}  // namespace tovra::security_suite
