// The freedesktop trash through GIO, against a throwaway HOME and
// XDG_DATA_HOME: both are set before GLib first reads them (it keeps them for
// the life of the process), so every item lands in <tmp>/data/Trash.

#include "support/throwaway_home.h"
#include "platform/trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;

using ThrowawayHome = tovra::testing::ThrowawayHome;
const ThrowawayHome home;  // before main, so before any GLib call

// Reads the raw bytes of a file. One that cannot be opened gives an empty string, so a missing
// file shows up as a failed comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test a folder named after it under the throwaway home. TearDown removes that folder
// but not the trash, which the tests share, so use a file name in one test only: an item whose
// name is already taken in the trash is stored under another.
class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work = home.root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work);
  }
  void TearDown() override { fs::remove_all(work); }
  static fs::path trashed(const std::string& name) { return home.root / "data/Trash/files" / name; }
  static void touch(const fs::path& p, const std::string& content = "x") {
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the next step looks at it.
    std::ofstream(p, std::ios::binary) << content;
  }
  fs::path work;
};

TEST_F(TrashTest, ResolvesTheFolderAndKeepsTheName) {
  fs::create_directories(work / "real/inner");
  fs::create_directory_symlink(work / "real", work / "via");
  // The link sits inside the real folder and is reached through "via", so one path can show both
  // rules: links in the folder part are followed, the last one is not.
  fs::create_symlink(work / "real/inner", work / "real/link");
  const fs::path cwd = fs::current_path();
  // The cases use relative paths. The working folder belongs to the whole process, so it is saved
  // above and put back at the end, before TearDown deletes this one.
  fs::current_path(work);
  struct Case {
    std::string path;
    std::string expected;  // resolved path, or the error after the prefix
    bool ok;
  };
  const Case cases[] = {
      {"real/inner", (work / "real/inner").string(), true},
      {"via/inner/", (work / "real/inner").string(), true},
      {"./via/./inner/.", (work / "real/inner").string(), true},
      // A final link stays a link: the link goes to the trash, not its target.
      {"via/link", (work / "real/link").string(), true},
      {"", "empty path", false},
      {"/", "/ has no file name (a root cannot go to the trash)", false},
      {"real/..", "real/.. has no file name (a root cannot go to the trash)", false},
      {"missing/x",
       "cannot resolve the folder of missing/x: No such file or directory (os error 2)", false},
      {std::string("a\0b", 3), std::string("a\0b", 3) + ": Invalid argument (os error 22)", false},
  };
  for (const auto& c : cases) {
    auto r = resolve_for_trash(c.path);
    ASSERT_EQ(r.ok(), c.ok) << c.path;
    // Success is compared with the bare path, failure with the prefix plus the text of the case.
    EXPECT_EQ(r.ok() ? *r : r.error(),
              c.ok ? c.expected : std::string(TRASH_ERROR_PREFIX) + c.expected)
        << c.path;
  }
  fs::current_path(cwd);
}

TEST_F(TrashTest, MovesFilesFoldersAndLinksIntoTheUsersTrash) {
  touch(work / "a.txt", "alpha");
  fs::create_directories(work / "folder/sub");
  touch(work / "folder/sub/b.txt");
  touch(work / "target.txt", "kept");
  fs::create_symlink(work / "target.txt", work / "link.txt");

  ASSERT_TRUE(system_trash().move_to_trash(
      {(work / "a.txt").string(), (work / "folder").string(), (work / "link.txt").string()}));

  EXPECT_FALSE(fs::exists(work / "a.txt"));
  EXPECT_FALSE(fs::exists(work / "folder"));
  EXPECT_FALSE(fs::is_symlink(work / "link.txt"));
  EXPECT_EQ(read_file(trashed("a.txt")), "alpha");
  EXPECT_TRUE(fs::exists(trashed("folder/sub/b.txt")));
  EXPECT_TRUE(fs::is_symlink(trashed("link.txt")));
  // Trashing the link must leave the file it points to untouched.
  EXPECT_EQ(read_file(work / "target.txt"), "kept");
  // Restorable: each item has its info record with the original path.
  const std::string info = read_file(home.root / "data/Trash/info/a.txt.trashinfo");
  // The record is searched for the path as plain text, so folder and file names here must not
  // contain characters that the record would escape.
  EXPECT_NE(info.find("Path=" + (work / "a.txt").string()), std::string::npos) << info;
  // An empty list is a success, not an error.
  EXPECT_TRUE(system_trash().move_to_trash({}));
}

TEST_F(TrashTest, RefusesTheWholeListWhenOnePathCannotBeResolved) {
  touch(work / "keep.txt");
  // The bad path comes second on purpose. That the first file stays in place shows that every path
  // is resolved before anything is moved.
  auto r = system_trash().move_to_trash({(work / "keep.txt").string(), "/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            std::string(TRASH_ERROR_PREFIX) + "/ has no file name (a root cannot go to the trash)");
  EXPECT_TRUE(fs::exists(work / "keep.txt"));
}

TEST_F(TrashTest, StopsAtTheFirstItemThatCannotBeTrashed) {
  touch(work / "first.txt");
  touch(work / "third.txt");
  // The missing file passes the first stage, because only its folder has to resolve, and fails
  // when it is moved. By then the first item is in the trash and is not brought back, and the
  // third is never tried.
  auto r =
      system_trash().move_to_trash({(work / "first.txt").string(), (work / "missing.txt").string(),
                                    (work / "third.txt").string()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(TRASH_ERROR_PREFIX)) << r.error();
  // Some reason must follow the prefix; its wording is left open because it comes from the system.
  EXPECT_GT(r.error().size(), TRASH_ERROR_PREFIX.size());
  EXPECT_FALSE(fs::exists(work / "first.txt"));
  EXPECT_TRUE(fs::exists(work / "third.txt"));
}

}  // namespace
}  // namespace tovra::platform
