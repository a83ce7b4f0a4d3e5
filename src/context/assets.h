#pragma once
// The files the shell carries inside the program: the two pages, the product
// icon and the web font, each stored as a Brotli stream and decompressed
// afresh on every lookup. Served to the webviews on the local page scheme.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::context {

// One stored file: its key (the path in the front-end folder with a leading
// "/") and its Brotli stream.
struct AssetEntry {
  std::string key;
  std::string stored;
};

class EmbeddedAssetTable {
 public:
  // The table compiled into the program: "/index.html", "/icon.png",
  // "/vazirmatn.woff2", "/splash.html", in that stored order.
  static EmbeddedAssetTable generated();

  // A table of other streams (a damaged copy in tests, for instance).
  explicit EmbeddedAssetTable(std::vector<AssetEntry> entries);

  // Called by the framework once when it starts; there is nothing to prepare.
  void setup() const {}

  // The decompressed file for an exact, case-sensitive key. An absent key
  // and a stream that does not decompress completely both give nothing.
  std::optional<std::string> lookup(std::string_view key) const;

  // Every (key, stored bytes) pair in stored order, without decompression.
  const std::vector<AssetEntry>& entries() const { return entries_; }

  // Content-security hashes to allow for a page: the global list followed by
  // the page's own. No page of this shell has any.
  std::vector<std::string> page_hashes(std::string_view key) const;

 private:
  std::vector<AssetEntry> entries_;
};

// Decompresses one whole Brotli stream; a damaged, cut or over-long stream
// (bytes after its end) gives nothing.
std::optional<std::string> brotli_decompress(std::string_view stream);

}  // namespace tovra::context
