#pragma once
// Semantic versions: MAJOR.MINOR.PATCH, an optional pre-release part after
// '-' and optional build metadata after '+'.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::context {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none

  bool operator==(const SemanticVersion&) const = default;
};

// Strict parse: numbers without leading zeros that fit 64 bits, dot-separated
// identifiers of [0-9A-Za-z-] that are never empty, and numeric pre-release
// identifiers without leading zeros. Anything else is an error naming the text.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// "1.1.0", "1.2.3-rc.1+build.5".
std::string to_string(const SemanticVersion& v);

}  // namespace tovra::context
