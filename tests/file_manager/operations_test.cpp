// Creating, renaming, moving, copying, discarding and opening on real
// temporary folders; the real trash lands in the throwaway HOME.

#include "file_manager/operations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_manager/entry.h"
#include "support.h"

namespace tovra::file_manager {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

Json outcome(const Result<Json>& r) { return r ? testing::ok(*r) : testing::fail(r.error()); }
Json made(const std::string& path) { return testing::ok({{"path", path}}); }
Json done(int n) { return testing::ok({{"done", n}}); }

class CwdGuard {
 public:
  explicit CwdGuard(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(Create, NewFilesAndFoldersTakeFreeNames) {
  TempDir dir;
  write_file(dir.path() / "notes.txt", "keep");
  fs::create_directory(dir.path() / "New folder");
  fs::create_symlink(dir.path() / "planted-target", dir.path() / "planted");
  const std::vector<std::pair<Result<Json>, Json>> cases = [&] {
    std::vector<std::pair<Result<Json>, Json>> c;
    c.emplace_back(new_file(dir / "notes.txt"), made(dir / "notes (2).txt"));
    c.emplace_back(new_file(dir / "notes.txt"), made(dir / "notes (3).txt"));
    c.emplace_back(new_file(dir / "planted"), made(dir / "planted (2)"));
    c.emplace_back(new_file(dir / "no/such/x.txt"),
                   testing::fail("No such file or directory (os error 2)"));
    c.emplace_back(make_folder(dir / "New folder"), made(dir / "New folder (2)"));
    c.emplace_back(make_folder(dir / "a/b/c"), made(dir / "a/b/c"));
    c.emplace_back(make_folder(dir / "notes.txt/sub"),
                   testing::fail("Not a directory (os error 20)"));
    return c;
  }();
  for (const auto& [got, want] : cases) EXPECT_EQ(outcome(got), want);
  EXPECT_EQ(read_file(dir.path() / "notes.txt"), "keep");
  EXPECT_EQ(fs::file_size(dir.path() / "notes (3).txt"), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "planted-target"));  // the link was not followed
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "a/b/c"));
}

TEST(Rename, NameRules) {
  TempDir dir;
  write_file(dir.path() / "item.txt", "content");
  write_file(dir.path() / "other.txt");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  const std::string item = dir / "item.txt";
  const std::pair<std::string, Json> cases[] = {
      {"", testing::fail("invalid name")},
      {"a/b", testing::fail("invalid name")},
      {"a\\b", testing::fail("invalid name")},
      {"a:b", testing::fail("invalid name")},
      {"*", testing::fail("invalid name")},
      {"wh?", testing::fail("invalid name")},
      {"<x>", testing::fail("invalid name")},
      {"a|b", testing::fail("invalid name")},
      {"say \"hi\"", testing::fail("invalid name")},
      {std::string("nul\0byte", 8), testing::fail("invalid name")},
      {"item.txt", testing::fail("a file with this name already exists")},
      {"other.txt", testing::fail("a file with this name already exists")},
      {"dangling", testing::fail("a file with this name already exists")},
      {"Item.TXT", made(dir / "Item.TXT")},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(outcome(rename_item(item, name)), want) << name;
  EXPECT_EQ(read_file(dir.path() / "Item.TXT"), "content");
  EXPECT_FALSE(fs::exists(dir.path() / "item.txt"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling"));
  EXPECT_EQ(outcome(rename_item(dir / "missing", "x")),
            testing::fail("No such file or directory (os error 2)"));
}

TEST(Move, WithinOneVolume) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "Data/Sub");
  fs::create_directories(d / "dest");
  write_file(d / "Data/file.txt", "f");
  write_file(d / "a.txt", "a");
  write_file(d / "dest/a.txt", "old");
  fs::create_symlink(d / "Data", d / "data-link");
  fs::create_directory_symlink(d / "Data/Sub", d / "into-data");
  testing::BinTrash trash(d / "bin");

  const std::vector<std::tuple<std::vector<std::string>, std::string, Json>> cases = {
      {{}, dir / "dest", done(0)},
      {{dir / "a.txt"}, dir / "dest", done(1)},          // -> dest/a (2).txt
      {{dir / "Data/file.txt"}, dir / "Data", done(1)},  // -> Data/file (2).txt
      {{dir / "Data"}, dir / "Data/Sub", testing::fail("cannot move a folder into itself")},
      {{dir / "Data"}, dir / "Data", testing::fail("cannot move a folder into itself")},
      {{dir / "Data"}, dir / "into-data", testing::fail("cannot move a folder into itself")},
      {{dir / "Data"}, dir / "Data/new/deeper", testing::fail("cannot move a folder into itself")},
      {{"Data/Sub/.."}, dir / "dest", testing::fail("bad source")},
      {{dir / "data-link", "/"}, dir / "dest", testing::fail("bad source")},
  };
  CwdGuard cwd(d);
  for (const auto& [sources, dest, want] : cases) {
    EXPECT_EQ(outcome(move_items(sources, dest, trash)), want) << dest;
  }
  // Relative spelling of the same folder is refused too.
  EXPECT_EQ(outcome(move_items({"Data"}, "./Data//Sub", trash)),
            testing::fail("cannot move a folder into itself"));
  EXPECT_EQ(read_file(d / "dest/a (2).txt"), "a");
  EXPECT_EQ(read_file(d / "dest/a.txt"), "old");
  EXPECT_EQ(read_file(d / "Data/file (2).txt"), "f");
  // The first source of the last list moved (the link itself) before "/" failed.
  EXPECT_TRUE(fs::is_symlink(d / "dest/data-link"));
  EXPECT_TRUE(fs::is_directory(d / "Data/Sub"));
  EXPECT_TRUE(trash.requests.empty());  // renames never reach the trash
}

// A second file system for moves that cannot be a rename.
std::optional<fs::path> other_volume(const fs::path& here) {
  struct stat a {
  }, b{};
  if (::stat("/dev/shm", &b) != 0 || ::stat(here.c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    return std::nullopt;
  }
  std::string tmpl = "/dev/shm/tovra-fm-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
  return fs::path(tmpl);
}

TEST(Move, AcrossVolumesCopiesThenTrashesTheSource) {
  TempDir dir;
  const auto other = other_volume(dir.path());
  if (!other) GTEST_SKIP() << "no second file system at /dev/shm";
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{*other};
  fs::create_directories(*other / "tree/sub");
  write_file(*other / "tree/sub/x", "xx");
  write_file(*other / "single", "s");
  write_file(*other / "stays", "t");
  testing::BinTrash trash(*other / "bin");

  EXPECT_EQ(outcome(move_items({(*other / "tree").string(), (*other / "single").string()},
                               dir.path().string(), trash)),
            done(2));
  EXPECT_EQ(read_file(dir.path() / "tree/sub/x"), "xx");
  EXPECT_EQ(read_file(dir.path() / "single"), "s");
  EXPECT_FALSE(fs::exists(*other / "tree"));
  EXPECT_TRUE(fs::exists(*other / "bin/tree/sub/x"));
  EXPECT_EQ(trash.requests, (std::vector<std::vector<std::string>>{
                                {(*other / "tree").string()}, {(*other / "single").string()}}));

  // The trash refuses: the full copy stays and so does the source.
  trash.failure = "Error during a `trash` operation: refused";
  EXPECT_EQ(outcome(move_items({(*other / "stays").string()}, dir.path().string(), trash)),
            testing::fail("Error during a `trash` operation: refused"));
  EXPECT_EQ(read_file(dir.path() / "stays"), "t");
  EXPECT_TRUE(fs::exists(*other / "stays"));
  // The copy fails (a file into a folder that does not exist): no trash step.
  trash.failure.reset();
  const auto before = trash.requests.size();
  EXPECT_EQ(outcome(move_items({(*other / "stays").string()}, dir / "none", trash)),
            testing::fail("No such file or directory (os error 2)"));
  EXPECT_EQ(trash.requests.size(), before);
}

TEST(Copy, FollowsLinksAndNeverMerges) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "src/inner");
  fs::create_directories(d / "linked");
  write_file(d / "linked/l.txt", "linked");
  write_file(d / "src/inner/i.txt", "inner");
  write_file(d / "src/run.sh", "#!/bin/sh\n");
  ::chmod((d / "src/run.sh").c_str(), 0750);
  testing::set_mtime(d / "src/run.sh", 1'600'000'000);
  fs::create_directory_symlink(d / "linked", d / "src/to-linked");
  fs::create_symlink(d / "linked/l.txt", d / "src/to-file");
  write_file(d / "single.txt", "one");

  const std::vector<std::tuple<std::vector<std::string>, std::string, Json>> cases = {
      {{dir / "src"}, dir / "out/new", done(1)},  // makes the missing destination
      {{dir / "src"}, dir / "out/new", done(1)},  // -> out/new/src (2)
      {{dir / "single.txt"},
       dir / "nowhere",
       testing::fail("No such file or directory (os error 2)")},
      {{dir / "single.txt", dir / "src"},
       dir / "src/inner",
       testing::fail("cannot copy a folder into itself")},
      {{dir / "src/to-linked"}, dir / "linked", testing::fail("cannot copy a folder into itself")},
      {{dir / "single.txt"}, dir / "single.txt", testing::fail("cannot copy a folder into itself")},
      {{"/"}, dir / "out", testing::fail("bad source")},
  };
  for (const auto& [sources, dest, want] : cases) {
    EXPECT_EQ(outcome(copy_items(sources, dest)), want) << dest;
  }
  const fs::path out = d / "out/new/src";
  EXPECT_EQ(read_file(out / "inner/i.txt"), "inner");
  EXPECT_FALSE(fs::is_symlink(out / "to-linked"));
  EXPECT_EQ(read_file(out / "to-linked/l.txt"), "linked");
  EXPECT_FALSE(fs::is_symlink(out / "to-file"));
  EXPECT_EQ(read_file(out / "to-file"), "linked");
  struct stat st {};
  ASSERT_EQ(::stat((out / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(st.st_mtime, 1'600'000'000);
  EXPECT_TRUE(fs::exists(d / "out/new/src (2)/inner/i.txt"));
  EXPECT_EQ(read_file(d / "src/inner/single.txt"), "one");  // copied before the refusal

  // An existing target is never merged into.
  EXPECT_EQ(copy_recursive((d / "src").string(), (d / "linked").string()).error(),
            "File exists (os error 17)");
}

TEST(Copy, LoopsAndSpecialFilesEndWithAnError) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "loop/a");
  write_file(d / "loop/a/f", "f");
  fs::create_directory_symlink(d / "loop", d / "loop/a/back");
  EXPECT_EQ(copy_recursive((d / "loop").string(), (d / "loop-copy").string()).error(),
            "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_directory(d / "loop-copy/a"));  // what was copied stays

  // A destination that leads into the source through a link: refused, and
  // the copy alone never copies its own new folders.
  fs::create_directories(d / "tree/sub");
  write_file(d / "tree/t", "t");
  fs::create_directory_symlink(d / "tree/sub", d / "sneaky");
  EXPECT_EQ(outcome(copy_items({dir / "tree"}, dir / "sneaky")),
            testing::fail("cannot copy a folder into itself"));
  ASSERT_TRUE(copy_recursive((d / "tree").string(), (d / "tree/sub/copy").string()));
  EXPECT_EQ(read_file(d / "tree/sub/copy/t"), "t");
  EXPECT_FALSE(fs::exists(d / "tree/sub/copy/sub/copy"));

  fs::create_directories(d / "special");
  ASSERT_EQ(::mkfifo((d / "special/pipe").c_str(), 0600), 0);
  EXPECT_EQ(copy_recursive((d / "special").string(), (d / "special-copy").string()).error(),
            "Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(d / "special-copy/pipe"));
}

// A destination that steps back up out of folders that do not exist yet
// names the source's own subfolder: refused before anything is made.
TEST(Containment, DotDotThroughMissingFoldersIsResolvedFirst) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "data/sub");
  fs::create_directories(d / "x");
  fs::create_directories(d / "deep/er");
  write_file(d / "data/f", "f");
  fs::create_directory_symlink(d / "deep/er", d / "hop");
  testing::BinTrash trash(d / "bin");
  const std::string into_data[] = {
      dir / "x/missing/../../data/sub",
      dir / "x/missing/more/../../../data/sub/new",
      dir / "x/missing/../../data",
      // hop/.. is deep (the link is followed first), so this is deep/../data.
      dir / "hop/../../data/gone/../sub",
  };
  CwdGuard cwd(d);
  for (const auto& dest : into_data) {
    EXPECT_EQ(outcome(copy_items({dir / "data"}, dest)),
              testing::fail("cannot copy a folder into itself"))
        << dest;
    EXPECT_EQ(outcome(move_items({dir / "data"}, dest, trash)),
              testing::fail("cannot move a folder into itself"))
        << dest;
  }
  EXPECT_EQ(outcome(move_items({"data"}, "x/missing/../../data/sub", trash)),
            testing::fail("cannot move a folder into itself"));
  EXPECT_FALSE(fs::exists(d / "x/missing"));
  EXPECT_FALSE(fs::exists(d / "data/sub/data"));
  EXPECT_EQ(read_file(d / "data/f"), "f");
  EXPECT_TRUE(trash.requests.empty());

  // Stepping up out of a missing folder to somewhere else is no containment;
  // the creation then makes the missing folder as written.
  EXPECT_EQ(outcome(copy_items({dir / "data"}, dir / "x/missing/../other")), done(1));
  EXPECT_EQ(read_file(d / "x/other/data/f"), "f");
  // hop/.. is deep, not the folder holding hop.
  EXPECT_EQ(outcome(copy_items({dir / "data"}, dir / "hop/../copies")), done(1));
  EXPECT_EQ(read_file(d / "deep/copies/data/f"), "f");
}

TEST(Trash, ResolvesRelativePathsAndRefusesRoots) {
  TempDir dir;
  write_file(dir.path() / "rel.txt", "r");
  write_file(dir.path() / "abs.txt", "a");
  CwdGuard cwd(dir.path());
  platform::Trash& trash = platform::system_trash();
  EXPECT_EQ(outcome(trash_items({"rel.txt", dir / "abs.txt", "/"}, trash)),
            testing::fail("Error during a `trash` operation: / has no file name (a root cannot go "
                          "to the trash)"));
  EXPECT_TRUE(fs::exists(dir.path() / "rel.txt"));
  EXPECT_EQ(outcome(trash_items({"rel.txt", dir / "abs.txt"}, trash)), done(2));
  EXPECT_FALSE(fs::exists(dir.path() / "rel.txt"));
  const std::string info = read_file(testing::test_home() / "data/Trash/info/rel.txt.trashinfo");
  EXPECT_NE(info.find("Path=" + (dir / "rel.txt")), std::string::npos) << info;
  EXPECT_EQ(outcome(trash_items({}, trash)), done(0));
}

TEST(Open, HandsAnAbsolutePathToXdgOpen) {
  TempDir dir;
  testing::RecordingOpener opener(dir.path());
  fs::create_directories(dir.path() / "docs");
  CwdGuard cwd(dir.path());
  platform::Runner& runner = platform::system_runner();
  EXPECT_EQ(outcome(open_item("docs/a b.txt", runner)), testing::ok(nullptr));
  EXPECT_EQ(outcome(open_item("/no/such/file", runner)), testing::ok(nullptr));
  EXPECT_EQ(outcome(open_item("-x", runner)), testing::ok(nullptr));
  auto calls = opener.wait_for_calls(3);
  std::sort(calls.begin(), calls.end());  // each opener runs on its own
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {"/no/such/file"}, {dir / "-x"}, {dir / "docs/a b.txt"}}));

  fs::remove(opener.bin() / "xdg-open");
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", opener.bin().c_str(), 1);
  EXPECT_EQ(outcome(open_item("x", runner)), testing::fail("program not found"));
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace tovra::file_manager
