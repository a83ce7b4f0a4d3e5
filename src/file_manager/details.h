#pragma once
// The read-only looks deeper than one listing: a name search over a folder
// tree, the preview of one file and the properties of one item. Both walks
// keep their pending folders on an explicit stack and never enter symbolic
// links.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace tovra::file_manager {

inline constexpr std::uint64_t SEARCH_VISIT_LIMIT = 300'000;
inline constexpr std::uint64_t DEFAULT_SEARCH_HITS = 500;
inline constexpr std::uint64_t PROPS_VISIT_LIMIT = 400'000;
inline constexpr std::uint64_t MEDIA_PREVIEW_LIMIT = 12'582'912;  // 12 MiB
inline constexpr std::uint64_t TEXT_PREVIEW_LIMIT = 262'144;      // 256 KiB
inline constexpr std::uint64_t BINARY_SCAN_LIMIT = 8'000;

// {"complete", "entries"}: entries below root whose lower-cased name holds the
// lower-cased query, depth first, at most `limit` of them; the walk examines
// at most visit_limit items. A root that cannot be listed gives no entries.
Json search_names(std::string_view root, std::string_view query, std::uint64_t limit,
                  std::uint64_t visit_limit = SEARCH_VISIT_LIMIT);

// The MIME type answered for a lower-cased extension, or nullopt when the
// extension is not a previewable media kind.
std::optional<std::string_view> media_type(std::string_view extension);

// {"kind": "media", "data", "mime"}, {"kind": "big"}, {"kind": "binary"} or
// {"kind": "text", "text", "truncated"}.
Result<Json> preview(std::string_view path);

// The entry object of path, with "contains" {"bytes", "dirs", "files"} for a
// folder; "not found" when there is no entry.
Result<Json> properties(std::string_view path, std::uint64_t visit_limit = PROPS_VISIT_LIMIT);

}  // namespace tovra::file_manager
