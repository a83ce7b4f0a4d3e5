// Moves and renames on a file system that cannot rename without replacing:
// this program's renameat2 refuses RENAME_NOREPLACE with EINVAL while
// `refuse_no_replace` is set, as such file systems do.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include "file_manager/operations.h"
#include "support.h"

namespace {
bool refuse_no_replace = false;
}

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) {
  using Fn = int (*)(int, const char*, int, const char*, unsigned int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "renameat2"));
  if (refuse_no_replace && (flags & RENAME_NOREPLACE) != 0) {
    errno = EINVAL;
    return -1;
  }
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

namespace tovra::file_manager {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

struct Refusing {
  Refusing() { refuse_no_replace = true; }
  ~Refusing() { refuse_no_replace = false; }
};

TEST(NoReplaceUnsupported, FilesMoveAsLinksAndNothingIsReplaced) {
  TempDir dir;
  const fs::path d = dir.path();
  write_file(d / "a.txt", "a");
  write_file(d / "b.txt", "b");
  fs::create_symlink(d / "b.txt", d / "link");
  fs::create_directories(d / "folder/inner");
  write_file(d / "folder/inner/f", "f");
  fs::create_directories(d / "dest");
  testing::BinTrash trash(d / "bin");
  Refusing refusing;

  // A name that appeared after any test of it is kept, and so is the source.
  EXPECT_EQ(rename_no_replace((d / "a.txt").string(), (d / "b.txt").string()).error(),
            "File exists (os error 17)");
  EXPECT_EQ(read_file(d / "a.txt"), "a");
  EXPECT_EQ(read_file(d / "b.txt"), "b");
  // A folder is refused with the file system's own answer.
  EXPECT_EQ(rename_no_replace((d / "folder").string(), (d / "folder2").string()).error(),
            "Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(d / "folder2"));

  auto renamed = rename_item((d / "a.txt").string(), "c.txt");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_FALSE(fs::exists(d / "a.txt"));
  EXPECT_EQ(read_file(d / "c.txt"), "a");

  // Files and links move by name; the folder is copied and trashed instead.
  auto moved = move_items({(d / "c.txt").string(), (d / "link").string(), (d / "folder").string()},
                          (d / "dest").string(), trash);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(read_file(d / "dest/c.txt"), "a");
  EXPECT_TRUE(fs::is_symlink(d / "dest/link"));
  EXPECT_EQ(fs::read_symlink(d / "dest/link"), d / "b.txt");
  EXPECT_FALSE(fs::exists(d / "c.txt"));
  EXPECT_FALSE(fs::is_symlink(d / "link"));
  EXPECT_EQ(read_file(d / "dest/folder/inner/f"), "f");
  EXPECT_EQ(trash.requests, (std::vector<std::vector<std::string>>{{(d / "folder").string()}}));
}

}  // namespace
}  // namespace tovra::file_manager
