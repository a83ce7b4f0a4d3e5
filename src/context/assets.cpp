#include "context/assets.h"

#include <brotli/decode.h>

#include <cstdint>
#include <memory>

#include "context/stored_assets.h"

namespace tovra::context {

EmbeddedAssetTable EmbeddedAssetTable::generated() {
  std::vector<AssetEntry> entries;
  entries.reserve(generated::STORED_ASSET_COUNT);
  for (std::size_t i = 0; i < generated::STORED_ASSET_COUNT; ++i) {
    const generated::StoredAsset& a = generated::STORED_ASSETS[i];
    entries.push_back({a.key, std::string(reinterpret_cast<const char*>(a.data), a.size)});
  }
  return EmbeddedAssetTable(std::move(entries));
}

EmbeddedAssetTable::EmbeddedAssetTable(std::vector<AssetEntry> entries)
    : entries_(std::move(entries)) {}

std::optional<std::string> EmbeddedAssetTable::lookup(std::string_view key) const {
  for (const AssetEntry& e : entries_) {
    if (e.key == key) return brotli_decompress(e.stored);
  }
  return std::nullopt;
}

std::vector<std::string> EmbeddedAssetTable::page_hashes(std::string_view) const { return {}; }

std::optional<std::string> brotli_decompress(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::string out;
  std::size_t avail_in = stream.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::uint8_t buffer[16384];
  for (;;) {
    std::size_t avail_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(
        state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream was cut short
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace tovra::context
