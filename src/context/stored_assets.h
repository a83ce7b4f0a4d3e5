#pragma once
// The constant table that the embed tool generates at build time: each
// front-end file as a Brotli stream, in stored order.

#include <cstddef>

namespace tovra::context::generated {

struct StoredAsset {
  const char* key;
  const unsigned char* data;
  std::size_t size;
};

extern const StoredAsset STORED_ASSETS[];
extern const std::size_t STORED_ASSET_COUNT;

// The 16 x 16 default window icon, straight RGBA, rows top to bottom.
extern const unsigned char WINDOW_ICON_RGBA[1024];

}  // namespace tovra::context::generated
