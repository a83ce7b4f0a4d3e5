// Walking to a folder part by part without following a link.

#include "platform/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/text.h"
#include "support/temp_dir.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;

std::optional<FileId> id_of(const fs::path& p) {
  const Fd fd(::open(p.c_str(), O_PATH | O_CLOEXEC));
  return fd.valid() ? file_id(fd.get()) : std::nullopt;
}

TEST(FolderWalk, FollowsNoLink) {
  tovra::testing::TempDir tmp;
  fs::create_directories(tmp / "a/b/c");
  fs::create_directory_symlink(tmp / "a/b", tmp / "a/to-b");
  fs::create_directory_symlink("b", tmp / "a/b/c/up");  // relative, to a folder
  fs::create_symlink(tmp / "nowhere", tmp / "a/dangling");
  std::ofstream(tmp / "a/file") << "x";

  struct Case {
    std::string path;
    std::optional<fs::path> folder;  // the folder reached, or none
    int error = 0;
  };
  const std::string t = tmp.str();
  const Case cases[] = {
      {t + "/a/b/c", tmp / "a/b/c"},
      {t + "//a/./b/c/", tmp / "a/b/c"},
      {"/", "/"},
      {t + "/a/to-b", std::nullopt, ENOTDIR},    // the last part a link
      {t + "/a/to-b/c", std::nullopt, ENOTDIR},  // a link on the way
      {t + "/a/b/c/up", std::nullopt, ENOTDIR},  // a relative link
      {t + "/a/dangling", std::nullopt, ENOTDIR},
      {t + "/a/file", std::nullopt, ENOTDIR},
      {t + "/a/missing/c", std::nullopt, ENOENT},
      {t + "/a/b/../b", std::nullopt, EINVAL},
      {t + std::string("/a\0/b", 4), std::nullopt, EINVAL},
  };
  for (const auto& c : cases) {
    auto dir = open_folder_no_links(c.path);
    if (c.folder) {
      ASSERT_TRUE(dir) << c.path << ": " << dir.error();
      EXPECT_EQ(file_id(dir->get()), id_of(*c.folder)) << c.path;
    } else {
      ASSERT_FALSE(dir) << c.path;
      EXPECT_EQ(dir.error(), text::os_error(c.error)) << c.path;
    }
  }

  // A relative path starts at the current folder.
  const fs::path old = fs::current_path();
  fs::current_path(tmp / "a");
  auto rel = open_folder_no_links("b/c");
  auto rel_link = open_folder_no_links("to-b/c");
  fs::current_path(old);
  ASSERT_TRUE(rel) << rel.error();
  EXPECT_EQ(file_id(rel->get()), id_of(tmp / "a/b/c"));
  EXPECT_FALSE(rel_link);
}

// The identity is the stat one (device and inode) and stays while the folder
// does; a folder made again under the same name is another one, even where
// it gets the freed inode number back.
TEST(FileIdentity, AFolderMadeAgainIsAnotherFolder) {
  tovra::testing::TempDir tmp;
  fs::create_directory(tmp / "d");
  std::ofstream(tmp / "d/f") << "x";
  const auto first = id_of(tmp / "d");
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "d").c_str(), &st), 0);
  EXPECT_EQ(first->dev, st.st_dev);
  EXPECT_EQ(first->ino, st.st_ino);
  EXPECT_EQ(id_of(tmp / "d"), first);
  fs::rename(tmp / "d", tmp / "e");
  EXPECT_EQ(id_of(tmp / "e"), first);  // a rename keeps it

  fs::remove_all(tmp / "e");
  fs::create_directory(tmp / "d");
  EXPECT_NE(id_of(tmp / "d"), first);
}

// Only regular files and folders are opened for reading; a FIFO (which would
// wait for a writer) and a device (whose driver would run) are looked at
// through a handle that cannot be read, links followed or not.
TEST(ItemForReading, OpensOnlyFilesAndFolders) {
  tovra::testing::TempDir tmp;
  std::ofstream(tmp / "file") << "content";
  fs::create_directory(tmp / "folder");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_symlink(tmp / "file", tmp / "to-file");
  fs::create_symlink(tmp / "fifo", tmp / "to-fifo");
  fs::create_symlink("/dev/null", tmp / "to-null");

  struct Case {
    const char* name;
    int flags;
    mode_t type;  // what st tells, 0: an error
    bool readable;
  };
  const Case cases[] = {
      {"file", 0, S_IFREG, true},
      {"to-file", 0, S_IFREG, true},
      {"folder", O_DIRECTORY, S_IFDIR, true},
      {"fifo", 0, S_IFIFO, false},
      {"to-fifo", 0, S_IFIFO, false},
      {"to-null", 0, S_IFCHR, false},
      {"to-file", O_NOFOLLOW, S_IFLNK, false},
      {"file", O_DIRECTORY, 0, false},
      {"missing", 0, 0, false},
  };
  const Fd dir(::open(tmp.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  for (const auto& c : cases) {
    struct stat st {};
    auto fd = open_item_for_reading(dir.get(), c.name, c.flags, st);
    if (c.type == 0) {
      EXPECT_FALSE(fd) << c.name;
      continue;
    }
    ASSERT_TRUE(fd) << c.name << ": " << fd.error();
    EXPECT_EQ(st.st_mode & S_IFMT, c.type) << c.name;
    const int access = ::fcntl(fd->get(), F_GETFL);
    EXPECT_EQ((access & O_PATH) == 0, c.readable) << c.name;
    if (c.type == S_IFREG) {
      char buf[16];
      EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 7) << c.name;
    }
  }
}

}  // namespace
}  // namespace tovra::platform
