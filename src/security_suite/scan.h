#pragma once
// The one signature the suite knows and the walks that look for it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tovra::security_suite {

inline constexpr std::string_view EICAR_NAME = "EICAR-Test-File";

// The 68-byte anti-virus test string. It is put together at run time so that
// this program's own files do not carry it.
const std::string& eicar_test_string();

// "EICAR-Test-File" when the content holds the test string anywhere. The
// content counts as text with bad UTF-8 replaced; the string is ASCII, and an
// ASCII byte is never part of a replaced sequence, so the bytes themselves are
// searched.
std::optional<std::string> eicar_in(std::string_view content);

// The same for a file, read piece by piece so that no file is held whole: the
// answer is the one its whole content would give. A path that cannot be read
// as a regular file (missing, a folder, denied, a FIFO or device) gives none.
std::optional<std::string> eicar_signature(const std::string& path);

// {"path": path as text, "signature": name}
Json scan_hit(const std::string& path, const std::string& signature);

// Walks from path, depth first in listing order: a folder (links to folders
// count) is listed and each entry walked; anything else adds one to scanned
// and is tested, a hit appended to hits. A folder that cannot be listed adds
// nothing; a folder already walked (by device and inode) is not entered
// again, whatever link leads there, so every walk ends and no folder costs
// twice. Iterative: no depth exhausts the stack.
void scan_walk(const std::string& path, std::uint64_t& scanned, Json& hits);

// The entries directly inside a folder, each counted and tested (sub-folders
// too, which are never opened). Zero and no hits when path is no folder.
struct EntryScan {
  std::uint64_t scanned = 0;
  Json hits = Json::array();
};
EntryScan scan_entries(const std::string& path);

}  // namespace tovra::security_suite
