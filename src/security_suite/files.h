#pragma once
// The file work of the suite on Linux: reading, listing and the two writes
// (the quarantine copy and a restore). Only regular files are opened, read or
// replaced, and their type is looked at before anything is opened, so a FIFO
// or a device is never opened. A file is read only as far as it reached when
// it was opened, so a writer that keeps appending cannot keep a read going.
// Writes go to a new file renamed into place. A path holding a NUL byte is
// refused by every function here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/fd.h"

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

// The content of a regular file (links followed) read to its end, for the
// kernel's tables under /proc, which give no size to stop at; an error when it
// cannot be opened, is no regular file, cannot be read or does not fit in
// memory.
Result<std::string> read_whole_file(const std::string& path);

// Feeds a regular file (links followed) to `chunk` piece by piece until the
// callback answers true (stop) or the size the file had when it was opened is
// read. false when the file cannot be opened, is no regular file or a read
// fails before the callback stopped.
bool read_in_chunks(const std::string& path, const std::function<bool(std::string_view)>& chunk);

// A regular file opened where it lies, with that place fixed by the same walk
// that opened it.
struct PlacedFile {
  platform::Fd file;        // open for reading
  std::string place;        // its absolute path, no part of it a link
  platform::FileId folder;  // the folder it was opened in
  std::uint64_t size = 0;   // its size when opened
};

// Opens the file at path. The links in the path are resolved first; the
// resolved path is then walked from "/" without following any link, and the
// file is opened in the last folder's handle (O_NOFOLLOW), so a part swapped
// for a link meanwhile fails the open instead of moving it elsewhere.
Result<PlacedFile> open_placed(const std::string& path);

// The file's bytes from where the descriptor stands, up to `size` of them (a
// file that shrinks gives what it still holds); an error when a read fails or
// the bytes do not fit in memory.
Result<std::string> read_up_to(int fd, std::uint64_t size);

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

// Puts content back at `place` (as open_placed gave it) as a whole. The
// place's folder is walked again from "/" without following a link and must
// still be `folder`; a new file is made in that folder's handle and renamed
// over the name there, taking the mode and owner of the file it replaces.
// Only a regular file or nothing may be there (looked at without opening it;
// a link is refused, not followed); a missing folder is not made. On failure
// the place is as it was.
Result<void> restore_file(const std::string& place, const platform::FileId& folder,
                          std::string_view content);

}  // namespace tovra::security_suite
