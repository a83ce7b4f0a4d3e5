#pragma once
// File steps of the transfers, none of which follows a symbolic link at the
// last component: opening a transfer file, fresh private run folders, private
// copies and clean-up.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "platform/fd.h"

namespace tovra::durvel {

// Opens an existing regular file; a link, a folder or another kind of entry
// fails. flags are O_RDONLY, O_WRONLY | O_APPEND, ...
Result<platform::Fd> open_regular(const std::filesystem::path& path, int flags);

// Size of an open regular file.
Result<std::uint64_t> file_size(int fd);

// A fresh folder "<parent>/.run-XXXXXX", mode 0700. File names of transfers
// never start with '.', so it cannot meet a transfer's file.
Result<std::filesystem::path> make_run_folder(const std::filesystem::path& parent);

inline constexpr std::string_view FILE_SHRANK = "the file shrank while it was copied";

// Copies all of `from` (an open file of `size` bytes, read from offset 0) into
// a new file `to` (created exclusively, mode 0700, not following links).
// A file that ends before `size` bytes fails with FILE_SHRANK.
Result<void> copy_into_new_file(int from, std::uint64_t size, const std::filesystem::path& to);

// Writes all bytes at the end of the file; a short write is retried.
Result<void> write_all(int fd, const char* data, std::size_t size);

// Removes a file and, when given, its (then empty) run folder; errors ignored.
void remove_quietly(const std::filesystem::path& file,
                    const std::filesystem::path& run_folder = {});

}  // namespace tovra::durvel
