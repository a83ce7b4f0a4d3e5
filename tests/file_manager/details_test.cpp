// Name search, previews and properties on real temporary folders.

#include "file_manager/details.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "support.h"

namespace tovra::file_manager {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Keeps the order of the answer, so a test that checks the walk order can compare the result
// directly, while one that doesn't care must sort it first.
std::vector<std::string> hit_paths(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& e : answer.at("entries")) out.push_back(e.at("path"));
  return out;
}

// Names of a folder in the order the system lists them.
std::vector<std::string> listed(const fs::path& dir) {
  std::vector<std::string> out;
  // The standard leaves this order unspecified, so a test that depends on it has to read it from
  // the folder instead of assuming one.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

TEST(Search, MatchesNamesWithoutCaseAndNeverEntersLinks) {
  TempDir dir;
  const fs::path r = dir.path();
  fs::create_directories(r / "a/b");
  fs::create_directories(r / "Reports");
  write_file(r / "Annual report.pdf");
  write_file(r / "a/REPORT-1.txt");
  write_file(r / "a/b/old_report");
  write_file(r / "a/other.txt");
  // Were this link entered, REPORT-1.txt and b/old_report would turn up a second time under
  // report-link/.
  fs::create_directory_symlink(r / "a", r / "report-link");
  // Only the item's own name counts: "notes" is no hit although both its folder and the query say
  // "report".
  fs::create_symlink(r / "a/other.txt", r / "Reports/notes");

  const Json answer = search_names(r.string(), "REPORT", 500);
  // Sorted by bytes, because the order of hits follows the folder's listing. Capitals come before
  // small letters, which puts a/REPORT-1.txt ahead of a/b/old_report in the expected list.
  auto hits = hit_paths(answer);
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, (std::vector<std::string>{dir / "Annual report.pdf", dir / "Reports",
                                            dir / "a/REPORT-1.txt", dir / "a/b/old_report",
                                            dir / "report-link"}));
  EXPECT_EQ(answer.at("complete"), true);
  // Hits are entry objects; the link is a hit but was not walked into.
  for (const auto& e : answer.at("entries")) {
    if (e.at("name") == "report-link") {
      EXPECT_EQ(e.at("link"), true);
    }
  }

  // An empty query matches everything examined (the root itself is never a hit).
  EXPECT_EQ(search_names(r.string(), "", 500).at("entries").size(), 9u);
  EXPECT_EQ(search_names((r / "missing").string(), "x", 500),
            (Json{{"complete", true}, {"entries", Json::array()}}));
  // A limit of zero counts as reached before anything is found, so the answer is incomplete even
  // for a folder that doesn't exist, where the same search with room for 500 hits is complete.
  EXPECT_EQ(search_names((r / "missing").string(), "x", 0),
            (Json{{"complete", false}, {"entries", Json::array()}}));
}

TEST(Search, WalksDepthFirstTheLastListedFolderFirst) {
  TempDir dir;
  const fs::path r = dir.path();
  fs::create_directories(r / "p/deep");
  fs::create_directories(r / "q");
  write_file(r / "x0");
  write_file(r / "p/x1");
  write_file(r / "p/deep/x2");
  // None of the folder names holds an "x", so the four files are the only hits and their order
  // alone shows the walk.
  write_file(r / "q/x3");
  // Files of a folder come before the contents of its subfolders; of p and q
  // the one listed last is walked first, each to its bottom.
  std::vector<std::string> expected = {dir / "x0"};
  const auto top = listed(r);
  // The later position in the listing is the greater iterator, so this is true when q is listed
  // after p, and then q's contents are expected first. Both names are present, so neither find
  // gives end().
  const bool q_first =
      std::find(top.begin(), top.end(), "q") > std::find(top.begin(), top.end(), "p");
  const std::vector<std::string> p_part = {dir / "p/x1", dir / "p/deep/x2"};
  const std::vector<std::string> q_part = {dir / "q/x3"};
  // The vector holds pointers to the two parts, which outlive the loop; the loop itself keeps the
  // temporary vector alive.
  for (const auto* part : q_first ? std::vector{&q_part, &p_part} : std::vector{&p_part, &q_part}) {
    expected.insert(expected.end(), part->begin(), part->end());
  }
  EXPECT_EQ(hit_paths(search_names(r.string(), "x", 500)), expected);
}

TEST(Search, LimitsOfHitsAndOfExaminedItems) {
  TempDir dir;
  // Names m0 to m509, ten more than the default limit of 500 hits, so the search has to stop
  // early. The query is a capital M, which also needs matching without case.
  for (int i = 0; i < 510; ++i) write_file(dir.path() / std::string("m").append(std::to_string(i)));
  const Json many = search_names(dir.path().string(), "M", DEFAULT_SEARCH_HITS);
  EXPECT_EQ(many.at("entries").size(), 500u);
  EXPECT_EQ(many.at("complete"), false);

  TempDir small;
  for (const char* f : {"hit1", "hit2", "hit3", "miss"}) write_file(small.path() / f);
  struct Case {
    std::uint64_t limit, visit_limit;
    std::optional<std::size_t> hits;  // nullopt: which items were examined depends on the order
    bool complete;
  };
  const Case cases[] = {
      {3, 100, 3, false},  // reaching the limit exactly is not complete
      {4, 100, 3, true},
      {0, 100, 0, false},
      {100, 4, 3, true},              // exactly as many items as may be examined
      {100, 3, std::nullopt, false},  // one more item than may be examined
  };
  for (const auto& c : cases) {
    // With 3 of the 4 items examined there are 2 or 3 hits, depending on whether "miss" was among
    // them. That case therefore skips the exact count and is held only by the upper bound of 3 and
    // by the complete flag.
    const Json a = search_names(small.path().string(), "hit", c.limit, c.visit_limit);
    if (c.hits) {
      EXPECT_EQ(a.at("entries").size(), *c.hits) << c.limit << "/" << c.visit_limit;
    }
    EXPECT_LE(a.at("entries").size(), 3u);
    EXPECT_EQ(a.at("complete"), c.complete) << c.limit << "/" << c.visit_limit;
  }
}

// Folds a value or an error text into one Json, so a single table can list successes and failures
// side by side and one comparison checks both.
Json outcome(const Result<Json>& r) { return r ? testing::ok(*r) : testing::fail(r.error()); }

TEST(Preview, KindsAndLimits) {
  TempDir dir;
  const fs::path d = dir.path();
  // The type comes from the extension alone, without regard to case: these four bytes are no real
  // picture, yet the preview is media with their base64 form.
  write_file(d / "Photo.JPG", "JFIF");
  write_file(d / "empty.txt");
  // The length is given because the literal holds zero bytes and would otherwise end at the first
  // of them. The name says text, so the zero at index 8 is what makes it binary.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  write_file(d / "image-as.txt", png);
  write_file(d / "clip.WebM", "webm");
  // The zero sits at index 7999, the last of the first 8,000 bytes, and makes the file binary. In
  // the next file it sits at index 8000, one byte further, and the file is still text with the
  // zero kept in it.
  std::string zero_at_8000(8000, 'a');
  zero_at_8000[7999] = '\0';
  write_file(d / "zero-8000", zero_at_8000);
  std::string zero_at_8001(8001, 'a');
  zero_at_8001[8000] = '\0';
  write_file(d / "zero-8001", zero_at_8001);
  // One single-byte letter before the two-byte ones puts each "é" at an odd offset. The cut at
  // 262,144 bytes thus falls inside a character, not between two.
  std::string long_text = "a";
  while (long_text.size() < 300'000) long_text += "é";
  write_file(d / "long.txt", long_text);
  fs::create_symlink(d / "empty.txt", d / "link.txt");
  fs::create_directory(d / "folder.png");
  fs::create_directory(d / "folder");
  ASSERT_EQ(::mkfifo((d / "pipe.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((d / "pipe.png").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", d / "null-link.txt");
  // The limit is inclusive: a file of exactly that size is sent in full, one byte more gives only
  // the kind "big". The files are created empty and then extended, so no large buffer is needed
  // here.
  for (auto [name, size] : {std::pair{"big.png", MEDIA_PREVIEW_LIMIT + 1},
                            std::pair{"full.pdf", MEDIA_PREVIEW_LIMIT}}) {
    write_file(d / name);
    fs::resize_file(d / name, size);
  }

  std::string cut = "a";
  // 1 + 131,071 × 2 = 262,143 bytes of whole characters. The one byte left before the cut is half
  // an "é", and a replacement character stands for it.
  for (int i = 0; i < 131'071; ++i) cut += "é";
  cut += "\xEF\xBF\xBD";  // the character cut at 262,144 bytes
  const auto text = [](std::string t, bool truncated) {
    return testing::ok({{"kind", "text"}, {"text", std::move(t)}, {"truncated", truncated}});
  };
  const std::vector<std::pair<std::string, Json>> cases = {
      {"Photo.JPG", testing::ok({{"data", "SkZJRg=="}, {"kind", "media"}, {"mime", "image/jpeg"}})},
      {"clip.WebM", testing::ok({{"data", "d2VibQ=="}, {"kind", "media"}, {"mime", "video/webm"}})},
      {"big.png", testing::ok({{"kind", "big"}})},
      {"empty.txt", text("", false)},
      {"link.txt", text("", false)},
      // Special items are never opened (no wait for a writer, no driver run).
      {"pipe.txt", testing::ok({{"kind", "binary"}})},
      {"pipe.png", testing::ok({{"kind", "binary"}})},
      {"null-link.txt", testing::ok({{"kind", "binary"}})},
      {"image-as.txt", testing::ok({{"kind", "binary"}})},
      {"zero-8000", testing::ok({{"kind", "binary"}})},
      {"zero-8001", text(zero_at_8001, false)},
      {"long.txt", text(cut, true)},
      {"folder", testing::fail("Is a directory (os error 21)")},
      {"folder.png", testing::fail("Is a directory (os error 21)")},
      {"missing.png", testing::fail("No such file or directory (os error 2)")},
  };
  for (const auto& [name, want] : cases) {
    const Json got = outcome(preview((d / name).string()));
    EXPECT_EQ(got, want) << name << ": " << got.dump().substr(0, 200);
  }
  const auto full = preview((d / "full.pdf").string());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->at("mime"), "application/pdf");
  // Base64 turns 3 bytes into 4 characters. The sum is exact only while the limit is a multiple of
  // 3; otherwise a padded last group would add 4 more characters.
  EXPECT_EQ(full->at("data").get_ref<const std::string&>().size(), MEDIA_PREVIEW_LIMIT / 3 * 4);

  EXPECT_EQ(outcome(preview("/dev/null")), testing::ok({{"kind", "binary"}}));
  // A device node of our own (as /dev/zero), which reads as an endless nothing.
  if (::mknod((d / "zero.txt").c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0) {
    // Only the check below is given up here; the ones above have already run.
    GTEST_SKIP() << "no device node could be made (not root)";
  }
  EXPECT_EQ(outcome(preview((d / "zero.txt").string())), testing::ok({{"kind", "binary"}}));
}

// The table knows small letters only: "PNG" has no type here, so preview must lower the extension
// before it asks, as Photo.JPG above shows.
TEST(Preview, MediaTable) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"png", "image/png"},       {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},       {"webp", "image/webp"},   {"avif", "image/avif"},
      {"bmp", "image/bmp"},       {"svg", "image/svg+xml"}, {"ico", "image/x-icon"},
      {"pdf", "application/pdf"}, {"mp3", "audio/mpeg"},    {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},       {"mp4", "video/mp4"},     {"webm", "video/webm"},
      {"txt", std::nullopt},      {"PNG", std::nullopt},    {"", std::nullopt},
  };
  for (const auto& [ext, mime] : cases) {
    const auto got = media_type(ext);
    // Both sides become an optional string, so a missing type compares equal to the nullopt in the
    // table.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, mime) << ext;
  }
}

TEST(Properties, TotalsBelowAFolderWithoutEnteringLinks) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "tree/sub/empty");
  fs::create_directories(d / "large");
  write_file(d / "tree/ten.bin", "0123456789");
  write_file(d / "tree/sub/a", "abc");
  write_file(d / "tree/sub/b", "def");
  // 200 bytes in 20 files, enough to change the totals of "tree" visibly if the link to this
  // folder were entered. The same 20 files serve the limit checks at the end.
  for (int i = 0; i < 20; ++i) write_file(d / "large" / std::to_string(i), "xxxxxxxxxx");
  // Kept as a string because a link's own size is the length of its target text, which the byte
  // total below includes.
  const std::string target = (d / "large").string();
  fs::create_directory_symlink(target, d / "tree/to-large");
  fs::create_directory_symlink(d / "tree", d / "tree-link");
  write_file(d / "file.txt", "hello");

  auto tree = properties((d / "tree").string());
  ASSERT_TRUE(tree) << tree.error();
  // The folders are sub and sub/empty; the starting folder isn't counted. The files are ten.bin,
  // a, b and the link to-large, which counts as a file with the length of its target text: 10 + 3
  // + 3 bytes plus that length.
  EXPECT_EQ(tree->at("contains"),
            (Json{{"bytes", 10 + 6 + target.size()}, {"dirs", 2}, {"files", 4}}));
  EXPECT_EQ(tree->at("dir"), true);
  // A link given as the path is walked through to its folder.
  auto via = properties((d / "tree-link").string());
  ASSERT_TRUE(via);
  EXPECT_EQ(via->at("contains"), tree->at("contains"));
  EXPECT_EQ(via->at("link"), true);

  auto file = properties((d / "file.txt").string());
  ASSERT_TRUE(file);
  // The totals exist for folders only; an empty folder still has them, all zero, as the next check
  // shows.
  EXPECT_FALSE(file->contains("contains"));
  EXPECT_EQ(file->at("size"), 5);
  EXPECT_EQ(properties((d / "tree/sub/empty").string())->at("contains"),
            (Json{{"bytes", 0}, {"dirs", 0}, {"files", 0}}));
  EXPECT_EQ(outcome(properties((d / "missing").string())), testing::fail("not found"));

  // Past the limit the totals are partial; at exactly the limit they are whole.
  EXPECT_EQ(properties(target, 20)->at("contains").at("files"), 20);
  EXPECT_EQ(properties(target, 19)->at("contains").at("files"), 19);
}

}  // namespace
}  // namespace tovra::file_manager
