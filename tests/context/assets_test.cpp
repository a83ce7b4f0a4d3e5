#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "context/assets.h"
#include "context/tools/brotli_params.h"

namespace tovra::context {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The source of every key, in the stored order.
const std::vector<std::pair<std::string, std::string>>& sources() {
  static const std::vector<std::pair<std::string, std::string>> s = {
      {"/index.html", TOVRA_SOURCE_DIR "/assets/index.html"},
      {"/icon.png", TOVRA_ICON_DIR "/icon.png"},
      {"/vazirmatn.woff2", TOVRA_FONT_FILE},
      {"/splash.html", TOVRA_SOURCE_DIR "/assets/splash.html"},
  };
  return s;
}

std::string brotli(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(tools::BROTLI_QUALITY, tools::BROTLI_WINDOW_BITS,
                                    BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(ContextAssets, LookupGivesEachSourceFile) {
  const EmbeddedAssetTable table = EmbeddedAssetTable::generated();
  for (const auto& [key, path] : sources()) {
    const std::optional<std::string> got = table.lookup(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, read_file(path)) << key;
  }
}

TEST(ContextAssets, OnlyExactKeysMatch) {
  const EmbeddedAssetTable table = EmbeddedAssetTable::generated();
  const std::string_view with_nul("/index.html\0", 12);
  for (std::string_view key :
       {std::string_view("splash.html"), std::string_view("/Splash.html"),
        std::string_view("/SPLASH.HTML"), std::string_view("/splash"), std::string_view("/index"),
        std::string_view("/splash.htm"), std::string_view("/splash.html/"),
        std::string_view("//splash.html"), std::string_view("/./splash.html"),
        std::string_view(" /splash.html"), std::string_view("/splash.html "),
        std::string_view("/icon.PNG"), std::string_view("/"), std::string_view(""), with_nul}) {
    EXPECT_FALSE(table.lookup(key).has_value()) << '"' << key << '"';
  }
}

// The table holds exactly the generator's streams, in stored order: the same
// bytes that compressing each source with the stored parameters gives.
TEST(ContextAssets, EntriesAreTheStoredStreamsInOrder) {
  const EmbeddedAssetTable table = EmbeddedAssetTable::generated();
  const std::vector<AssetEntry>& entries = table.entries();
  ASSERT_EQ(entries.size(), sources().size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, path] = sources()[i];
    EXPECT_EQ(entries[i].key, key);
    const std::string expected = brotli(read_file(path));
    EXPECT_EQ(entries[i].stored.size(), expected.size()) << key;
    EXPECT_TRUE(entries[i].stored == expected) << key;
  }
}

TEST(ContextAssets, DamagedSplashStreamGivesNothingOthersStillServe) {
  const std::vector<AssetEntry> good = EmbeddedAssetTable::generated().entries();
  const std::string& splash = good[3].stored;
  ASSERT_EQ(good[3].key, "/splash.html");
  const std::vector<std::pair<const char*, std::string>> damages = {
      {"cut to half", splash.substr(0, splash.size() / 2)},
      {"last byte cut", splash.substr(0, splash.size() - 1)},
      {"empty", ""},
      {"bytes after the end", splash + "xyz"},
  };
  for (const auto& [what, stream] : damages) {
    std::vector<AssetEntry> entries = good;
    entries[3].stored = stream;
    const EmbeddedAssetTable damaged(std::move(entries));
    EXPECT_FALSE(damaged.lookup("/splash.html").has_value()) << what;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::optional<std::string> other = damaged.lookup(good[i].key);
      ASSERT_TRUE(other.has_value()) << what << ' ' << good[i].key;
      EXPECT_EQ(*other, read_file(sources()[i].second)) << what;
    }
  }
}

TEST(ContextAssets, EveryLookupIsAFreshBuffer) {
  const EmbeddedAssetTable table = EmbeddedAssetTable::generated();
  std::optional<std::string> first = table.lookup("/index.html");
  ASSERT_TRUE(first.has_value());
  const std::string original = *first;
  first->assign("changed by the caller");
  EXPECT_EQ(table.lookup("/index.html"), original);
}

TEST(ContextAssets, PageHashesAreEmpty) {
  const EmbeddedAssetTable table = EmbeddedAssetTable::generated();
  for (std::string_view key : {"/splash.html", "/index.html", "/missing.html", ""}) {
    EXPECT_TRUE(table.page_hashes(key).empty()) << key;
  }
}

// The splash page works without network access: every address it refers to
// is relative and names an embedded file.
TEST(ContextAssets, SplashRefersOnlyToEmbeddedFiles) {
  const EmbeddedAssetTable table = EmbeddedAssetTable::generated();
  const std::string page = table.lookup("/splash.html").value_or("");
  const std::regex ref(R"re((?:src|href)="([^"]*)"|url\("?([^")]*)"?\))re");
  std::set<std::string> refs;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), ref); it != std::sregex_iterator();
       ++it) {
    refs.insert((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  }
  EXPECT_EQ(refs, (std::set<std::string>{"icon.png", "vazirmatn.woff2"}));
  for (const std::string& r : refs) EXPECT_TRUE(table.lookup("/" + r).has_value()) << r;
}

TEST(ContextAssets, IconIsA256SquareRgbaPng) {
  const std::string png = EmbeddedAssetTable::generated().lookup("/icon.png").value_or("");
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  const auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) |
           (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
  EXPECT_EQ(png[24], 8);  // bits per channel
  EXPECT_EQ(png[25], 6);  // colour type: RGBA
}

}  // namespace
}  // namespace tovra::context
