#pragma once
// Parameters with which the embedded files are stored. Shared by the embed
// tool and by the test that checks the stored streams against the sources.

namespace tovra::context::tools {

inline constexpr int BROTLI_QUALITY = 11;
inline constexpr int BROTLI_WINDOW_BITS = 22;

}  // namespace tovra::context::tools
