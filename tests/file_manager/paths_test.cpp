// Path text rules, extension and lower-casing, the listing order and free
// copy names: tables of cases.

#include "file_manager/paths.h"

#include <gtest/gtest.h>

#include "file_manager/entry.h"
#include "file_manager/operations.h"
#include "support.h"

namespace tovra::file_manager {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

TEST(Paths, NameParentAndReplacement) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
    std::optional<std::string> parent;
    std::string renamed;  // with_final_component(path, "N")
  };
  // An absent parent and an empty one differ: "/" has none, while "docs" has the empty path.
  // Trailing slashes and "." are dropped before the last name is found, but the text before it is
  // kept as written, so "a//b/./" becomes "a//N". Where there is no last name, as in "a/..", the
  // new name is appended.
  const Case cases[] = {
      {"/home/ann", "ann", "/home", "/home/N"},
      {"/home", "home", "/", "/N"},
      {"/", std::nullopt, std::nullopt, "/N"},
      {"", std::nullopt, std::nullopt, "N"},
      {"docs", "docs", "", "N"},
      {"a/b/", "b", "a", "a/N"},
      {"a//b/./", "b", "a", "a//N"},
      {"./x", "x", ".", "./N"},
      {"a/..", std::nullopt, "a", "a/../N"},
      {".", std::nullopt, "", "./N"},
      {"./", std::nullopt, "", "./N"},
      {"/.", std::nullopt, std::nullopt, "/./N"},
      {"/srv/.gitignore", ".gitignore", "/srv", "/srv/N"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(final_component(c.path), c.name) << c.path;
    EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
    EXPECT_EQ(with_final_component(c.path, "N"), c.renamed) << c.path;
  }
  // Exactly one slash is put between the parts, and an empty base adds none, which would turn a
  // relative name into an absolute one.
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("", "b"), "b");
}

TEST(Paths, ExtensionsAreLowerCasedWithTheFullUnicodeMapping) {
  // The dot must have something before it and after it to start an extension, so ".gitignore" and
  // "notes." have none. "..foo" does, since its last dot follows another character.
  const std::pair<std::string, std::string> cases[] = {
      {"Photo.JPG", "jpg"},
      {"archive.tar.gz", "gz"},
      {".gitignore", ""},
      {"notes.", ""},
      {"README", ""},
      {"..", ""},
      {"..foo", "foo"},
      {"x.ÄÖ", "äö"},
      // Full mappings: a final sigma, and İ becoming i + combining dot.
      {"x.ΑΣ", "ας"},
      {"x.İ", "i\xCC\x87"},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(lower_extension(name), ext) << name;
  // A byte that is not valid UTF-8 becomes U+FFFD, three bytes long, and the letters after it are
  // still lowered.
  EXPECT_EQ(unicode_lower("Bad\xFFName"), "bad\xEF\xBF\xBDname");
  // ASCII text takes a shorter way; it must agree with the full mapping,
  // which a non-ASCII letter at the end makes the text take.
  std::string ascii;
  for (int c = 0; c < 128; ++c) ascii += static_cast<char>(c);
  // É is C3 89 and its lower case é is C3 A9, so both sides end alike and any difference lies in
  // the 128 ASCII characters.
  EXPECT_EQ(unicode_lower(ascii) + "\xC3\xA9", unicode_lower(ascii + "\xC3\x89"));
}

TEST(Paths, ContainmentComparesComponents) {
  struct Case {
    std::string inner, outer;
    bool within;
  };
  // Whole components are compared, so "/database" is not within "/data" although the text starts
  // the same. Doubled slashes and "." do not count, and a path lies within itself.
  const Case cases[] = {
      {"/data/sub", "/data", true},
      {"/data", "/data", true},
      {"//data/./sub//", "/data/", true},
      {"/database", "/data", false},
      {"/Data/sub", "/data", false},
      {"/data/../x", "/data", true},  // ".." is compared as written
      {"data/sub", "/data", false},
      {"/data", "/data/sub", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lies_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
  }
}

TEST(Paths, ListingOrder) {
  // A discarded value stands for a field that is left out, which differs from a field holding
  // null.
  auto e = [](Json dir, Json name) {
    Json j = Json::object();
    if (!dir.is_discarded()) j["dir"] = dir;
    if (!name.is_discarded()) j["name"] = name;
    return j;
  };
  const Json none = Json(Json::value_t::discarded);
  struct Case {
    Json a, b;
    bool before;
  };
  // Folders come first, then files, then entries whose "dir" is missing or not a boolean. Names
  // compare character by character, so file10 precedes file2 because "1" sorts before "2". ABC and
  // abc are equal after lower-casing, and neither comes before the other, as a sort's comparison
  // requires.
  const Case cases[] = {
      {e(true, "Zeta"), e(false, "alpha.txt"), true},
      {e(false, "alpha.txt"), e(true, "Zeta"), false},
      {e(false, "alpha.txt"), e(false, "Beta.txt"), true},
      {e(false, "file10.txt"), e(false, "file2.txt"), true},
      {e(false, "_x"), e(false, "a"), true},
      {e(false, "ab"), e(false, "abc"), true},
      {e(false, "ABC"), e(false, "abc"), false},
      {e(false, "abc"), e(false, "ABC"), false},
      {e(false, "z"), e(none, "a"), true},
      {e("yes", "a"), e(false, "z"), false},  // a non-boolean "dir" ranks last
      {e(false, none), e(false, "a"), true},  // a missing name counts as empty
      {e(false, 5), e(false, "a"), true},
      // By code point after lower-casing: "é" (C3 A9) after "z".
      {e(false, "z"), e(false, "É"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fm_entry_order(c.a, c.b), c.before) << c.a.dump() << " < " << c.b.dump();
  }
}

TEST(Paths, FreeCopyNames) {
  TempDir dir;
  // With both "twice.txt" and "twice (2).txt" present, the search has to go on to 3.
  for (const char* name : {"report.pdf", "Photos", ".gitignore", "archive.tar.gz", "notes.",
                           "twice.txt", "twice (2).txt"}) {
    write_file(dir.path() / name);
  }
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  const std::pair<std::string, std::string> cases[] = {
      {"free.txt", "free.txt"},
      {"report.pdf", "report (2).pdf"},
      {"Photos", "Photos (2)"},
      {".gitignore", ".gitignore (2)"},
      {"archive.tar.gz", "archive.tar (2).gz"},
      {"notes.", "notes (2)."},
      {"twice.txt", "twice (3).txt"},
      // A link is a name in use, even when its target is gone.
      {"dangling", "dangling (2)"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(free_copy_name(dir / name), dir / expected) << name;
  }
}

TEST(Paths, NoFreeCopyNameLeavesThePathAndNothingIsReplaced) {
  TempDir dir;
  write_file(dir.path() / "n.txt", "original");
  // Takes up every number from 2 to 9999, the whole range that is tried.
  for (int n = 2; n <= 9999; ++n) write_file(dir.path() / ("n (" + std::to_string(n) + ").txt"));
  // With no number left the function returns the path it was given, which is in use. Its result is
  // therefore no promise of a free name, and new_file has to create without replacing, which ends
  // in the "File exists" error below.
  EXPECT_EQ(free_copy_name(dir / "n.txt"), dir / "n.txt");
  auto made = new_file(dir / "n.txt");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "File exists (os error 17)");
  EXPECT_EQ(testing::read_file(dir.path() / "n.txt"), "original");
}

}  // namespace
}  // namespace tovra::file_manager
