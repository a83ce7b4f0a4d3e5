// Creating, renaming, moving, copying, discarding and opening on real
// temporary folders; the real trash lands in the throwaway HOME.

#include "file_manager/operations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "file_manager/entry.h"
#include "platform/fd.h"
#include "support.h"

namespace tovra::file_manager {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Folds a result into one reply value, ok(...) or fail(error text), so that a single table column
// can hold both successes and refusals.
Json outcome(const Result<Json>& r) { return r ? testing::ok(*r) : testing::fail(r.error()); }
Json made(const std::string& path) { return testing::ok({{"path", path}}); }
Json done(int n) { return testing::ok({{"done", n}}); }

// The working directory belongs to the whole process, so it is put back even when an ASSERT leaves
// the test early. Each test declares the guard after its TempDir; it is then destroyed first, and
// the process has stepped out of the folder before the TempDir object goes.
class CwdGuard {
 public:
  // The old directory is read in the initialiser, before the body changes it.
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
  // The calls run one after another while the list is built, and each sees what the earlier ones
  // left behind: the second request for notes.txt gets (3) because the first has just made (2).
  // The comparisons start only when all the calls are done.
  const std::vector<std::pair<Result<Json>, Json>> cases = [&] {
    std::vector<std::pair<Result<Json>, Json>> c;
    c.emplace_back(new_file(dir / "notes.txt"), made(dir / "notes (2).txt"));
    c.emplace_back(new_file(dir / "notes.txt"), made(dir / "notes (3).txt"));
    // The link's target does not exist, yet the link still occupies the name. Opening it for
    // creation would have made planted-target instead.
    c.emplace_back(new_file(dir / "planted"), made(dir / "planted (2)"));
    // A new file does not bring its missing parents along, whereas make_folder below creates a,
    // a/b and a/b/c in one call.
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

// A refused rename must leave the item where it is, because each row starts again from the same
// source path. The only row that succeeds, Item.TXT, therefore has to stay last.
TEST(Rename, NameRules) {
  TempDir dir;
  write_file(dir.path() / "item.txt", "content");
  write_file(dir.path() / "other.txt");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  const std::string item = dir / "item.txt";
  // Renaming an item to its own name counts as a collision, and so does the name of a dangling
  // link. Item.TXT differs from item.txt only in case and is a free name on a case-sensitive file
  // system. The string with a NUL is built with its length, 8, since a plain literal would end at
  // "nul" and pass as a valid name.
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
      {".", testing::fail("invalid name")},
      {"..", testing::fail("invalid name")},
      {"item.txt", testing::fail("a file with this name already exists")},
      {"other.txt", testing::fail("a file with this name already exists")},
      {"dangling", testing::fail("a file with this name already exists")},
      {"Item.TXT", made(dir / "Item.TXT")},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(outcome(rename_item(item, name)), want) << name;
  EXPECT_EQ(read_file(dir.path() / "Item.TXT"), "content");
  EXPECT_FALSE(fs::exists(dir.path() / "item.txt"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling"));
  // The name "x" is valid here, so the error comes from the source that does not exist.
  EXPECT_EQ(outcome(rename_item(dir / "missing", "x")),
            testing::fail("No such file or directory (os error 2)"));
}

// A name at the file system's limit gets a shorter stem, cut between
// characters, so that the number fits.
TEST(FreeName, LongNamesKeepTheirNumberAndExtension) {
  TempDir dir;
  const std::string e_acute = "\xC3\xA9";
  // 1 + 126 * 2 = 253 bytes, and with ".c" exactly 255, the longest name the file system takes.
  // After the leading "a", characters end at odd offsets only.
  std::string stem_253;  // "a" and 126 two-byte characters
  stem_253 = "a";
  for (int i = 0; i < 126; ++i) stem_253 += e_acute;
  // "s." and this make 254 bytes. With an extension that long, no useful stem would be left beside
  // the number, so the expected name cuts the whole text at 251 and puts " (2)" at the very end.
  const std::string long_ext(252, 'x');
  struct Case {
    std::string name, want;
  };
  // The number " (2)" takes 4 bytes. For the first row 255 - 4 - 2 leaves 249 bytes of stem;
  // without an extension 255 - 4 leaves 251, which is why 251 times "m" is kept whole and 255
  // times "n" loses four.
  const Case cases[] = {
      {stem_253 + ".c", stem_253.substr(0, 249) + " (2).c"},    // 249 ends a character
      {std::string(255, 'n'), std::string(251, 'n') + " (2)"},  // no extension
      {std::string(251, 'm'), std::string(251, 'm') + " (2)"},  // fits as it is
      {"s." + long_ext, ("s." + long_ext).substr(0, 251) + " (2)"},
  };
  // Writing the name first makes it taken. The proposed name is then compared with the one
  // new_file really creates, so the two must agree on how they shorten.
  for (const auto& c : cases) {
    write_file(dir.path() / c.name);
    const std::string got = free_copy_name(dir / c.name);
    EXPECT_EQ(got, dir / c.want) << c.name.size();
    EXPECT_EQ(outcome(new_file(dir / c.name)), made(dir / c.want));
  }
  // The cut never lands inside a character: 248 bytes of this stem would.
  std::string stem_251 = "abc";
  // 3 + 124 * 2 = 251 bytes, with characters again ending at odd offsets. Beside " (2)" and ".cc"
  // there is room for 255 - 4 - 3 = 248, which falls between the two bytes of a character, so the
  // cut steps back to 247.
  for (int i = 0; i < 124; ++i) stem_251 += e_acute;
  write_file(dir.path() / (stem_251 + ".cc"));
  EXPECT_EQ(free_copy_name(dir / (stem_251 + ".cc")), dir / (stem_251.substr(0, 247) + " (2).cc"));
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

  // The rows share one tree and run in order. Data is refused as a source for itself, for a folder
  // below it, for a link leading into it and for a destination that does not exist yet.
  // "Data/Sub/.." and "/" are bad sources because neither ends in a name that could be given to
  // the moved item.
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
  // Needed for the relative paths, "Data/Sub/.." in the table and "Data" after it.
  CwdGuard cwd(d);
  for (const auto& [sources, dest, want] : cases) {
    EXPECT_EQ(outcome(move_items(sources, dest, trash)), want) << dest;
  }
  // Relative spelling of the same folder is refused too.
  EXPECT_EQ(outcome(move_items({"Data"}, "./Data//Sub", trash)),
            testing::fail("cannot move a folder into itself"));
  // The name was taken in dest, so the moved file got a number and the old file kept its content.
  EXPECT_EQ(read_file(d / "dest/a (2).txt"), "a");
  EXPECT_EQ(read_file(d / "dest/a.txt"), "old");
  EXPECT_EQ(read_file(d / "Data/file (2).txt"), "f");
  // The first source of the last list moved (the link itself) before "/" failed.
  EXPECT_TRUE(fs::is_symlink(d / "dest/data-link"));
  // The refused moves left the folder in place, and moving data-link took the link without
  // touching what it points to.
  EXPECT_TRUE(fs::is_directory(d / "Data/Sub"));
  EXPECT_TRUE(trash.requests.empty());  // renames never reach the trash
}

// A second file system for moves that cannot be a rename.
std::optional<fs::path> other_volume(const fs::path& here) {
  struct stat a {
  }, b{};
  // Two paths are on different file systems when their device numbers differ. If /dev/shm is
  // missing or is the same device as the test folder, there is no second volume and the caller has
  // to do without.
  if (::stat("/dev/shm", &b) != 0 || ::stat(here.c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    return std::nullopt;
  }
  // mkdtemp writes the chosen letters over the X's, so it needs a modifiable buffer, and tmpl then
  // holds the real path. The caller has to remove the folder.
  std::string tmpl = "/dev/shm/tovra-fm-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
  return fs::path(tmpl);
}

TEST(Move, AcrossVolumesCopiesThenTrashesTheSource) {
  TempDir dir;
  const auto other = other_volume(dir.path());
  if (!other) GTEST_SKIP() << "no second file system at /dev/shm";
  // The folder lies outside the TempDir and needs its own removal, which a destructor also
  // performs when an assertion ends the test early.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{*other};
  fs::create_directories(*other / "tree/sub");
  write_file(*other / "tree/sub/x", "xx");
  write_file(*other / "single", "s");
  write_file(*other / "stays", "t");
  testing::BinTrash trash(*other / "bin");

  // A rename cannot cross file systems, so each source is copied and the original then handed to
  // the trash. The count is of sources given, not of files inside them: tree and single make 2.
  EXPECT_EQ(outcome(move_items({(*other / "tree").string(), (*other / "single").string()},
                               dir.path().string(), trash)),
            done(2));
  EXPECT_EQ(read_file(dir.path() / "tree/sub/x"), "xx");
  EXPECT_EQ(read_file(dir.path() / "single"), "s");
  EXPECT_FALSE(fs::exists(*other / "tree"));
  EXPECT_TRUE(fs::exists(*other / "bin/tree/sub/x"));
  // One request for each source, in the order given, rather than one for the whole list.
  EXPECT_EQ(trash.requests, (std::vector<std::vector<std::string>>{
                                {(*other / "tree").string()}, {(*other / "single").string()}}));

  // The trash refuses: the full copy stays and so does the source.
  trash.failure = "Error during a `trash` operation: refused";
  // The error reaches the caller although the copy is complete. Nothing is rolled back, so the
  // item exists on both sides afterwards.
  EXPECT_EQ(outcome(move_items({(*other / "stays").string()}, dir.path().string(), trash)),
            testing::fail("Error during a `trash` operation: refused"));
  EXPECT_EQ(read_file(dir.path() / "stays"), "t");
  EXPECT_TRUE(fs::exists(*other / "stays"));
  // The copy fails (a file into a folder that does not exist): no trash step.
  trash.failure.reset();
  // The count is taken here so that only requests made by the next move can change it.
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
  // A time well in the past, so that a copy stamped with the current time would not match.
  testing::set_mtime(d / "src/run.sh", 1'600'000'000);
  fs::create_directory_symlink(d / "linked", d / "src/to-linked");
  fs::create_symlink(d / "linked/l.txt", d / "src/to-file");
  write_file(d / "single.txt", "one");

  // Row order matters, since the second row finds the src made by the first. A missing destination
  // is created for a folder but not for a single file. The source to-linked is followed, so
  // copying it into linked means copying linked into itself. A destination equal to the source
  // counts as inside it, even for a file.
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
  // Links are followed, so the copy holds a real folder and a real file and no longer depends on
  // the linked originals.
  EXPECT_FALSE(fs::is_symlink(out / "to-linked"));
  EXPECT_EQ(read_file(out / "to-linked/l.txt"), "linked");
  EXPECT_FALSE(fs::is_symlink(out / "to-file"));
  EXPECT_EQ(read_file(out / "to-file"), "linked");
  struct stat st {};
  ASSERT_EQ(::stat((out / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(st.st_mtime, 1'600'000'000);
  // The second copy went beside the first under a new name instead of mixing with it.
  EXPECT_TRUE(fs::exists(d / "out/new/src (2)/inner/i.txt"));
  EXPECT_EQ(read_file(d / "src/inner/single.txt"), "one");  // copied before the refusal

  // An existing target is never merged into.
  EXPECT_EQ(copy_recursive((d / "src").string(), (d / "linked").string()).error(),
            "File exists (os error 17)");
}

TEST(Copy, LoopsEndWithAnError) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "loop/a");
  write_file(d / "loop/a/f", "f");
  // Following back leads to loop again, so the path grows as loop/a/back/a/back and so on, with
  // one more link to resolve each time, until the system answers with ELOOP.
  fs::create_directory_symlink(d / "loop", d / "loop/a/back");
  EXPECT_EQ(copy_recursive((d / "loop").string(), (d / "loop-copy").string()).error(),
            "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_directory(d / "loop-copy/a"));  // what was copied stays

  // A destination that leads into the source through a link: refused, and
  // the copy alone never copies its own new folders.
  fs::create_directories(d / "tree/sub");
  write_file(d / "tree/t", "t");
  // The text of sneaky does not lie below tree, so comparing the paths as written would miss this;
  // the link has to be resolved first.
  fs::create_directory_symlink(d / "tree/sub", d / "sneaky");
  EXPECT_EQ(outcome(copy_items({dir / "tree"}, dir / "sneaky")),
            testing::fail("cannot copy a folder into itself"));
  // copy_recursive does not refuse this destination as copy_items does. It must leave its own
  // target out when it reaches tree/sub, or it would keep descending into folders it has just
  // made.
  ASSERT_TRUE(copy_recursive((d / "tree").string(), (d / "tree/sub/copy").string()));
  EXPECT_EQ(read_file(d / "tree/sub/copy/t"), "t");
  EXPECT_FALSE(fs::exists(d / "tree/sub/copy/sub/copy"));
}

// A unix socket bound at path (kept open by the returned descriptor).
platform::Fd bound_socket(const fs::path& path) {
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array, and snprintf keeps the path within it and terminated.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return the descriptor.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

// FIFOs, sockets, devices and links whose target cannot be read are passed
// over without being opened (a FIFO opened for reading would wait for a
// writer); a special item given as the source itself is refused.
TEST(Copy, SpecialItemsArePassedOver) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "src/build");
  write_file(d / "src/keep.txt", "keep");
  write_file(d / "src/build/out.o", "o");
  ASSERT_EQ(::mkfifo((d / "src/pipe").c_str(), 0600), 0);
  fs::create_symlink(d / "src/gone", d / "src/build/dangling");
  fs::create_symlink("/dev/null", d / "src/to-null");
  fs::create_symlink(d / "src/pipe", d / "src/to-pipe");
  const platform::Fd socket = bound_socket(d / "src/sock");
  // Making a device node needs privileges. Without them the test still checks everything else and
  // only leaves the device out.
  const bool device = ::mknod((d / "src/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

  // Passing over items inside the tree is no failure, and the count remains that of the sources
  // given.
  EXPECT_EQ(outcome(copy_items({dir / "src"}, dir / "out")), done(1));
  std::set<std::string> copied;
  for (const auto& e : fs::recursive_directory_iterator(d / "out/src")) {
    copied.insert(fs::relative(e.path(), d / "out/src").string());
  }
  EXPECT_EQ(copied, (std::set<std::string>{"build", "build/out.o", "keep.txt"}));
  EXPECT_EQ(read_file(d / "out/src/keep.txt"), "keep");

  // to-null is a link, but it is judged by its target, which is a device.
  std::vector<std::string> specials = {dir / "src/pipe", dir / "src/to-null", dir / "src/sock"};
  if (device) specials.push_back(dir / "src/null");
  for (const auto& s : specials) {
    EXPECT_EQ(outcome(copy_items({s}, dir / "out")),
              testing::fail("Invalid argument (os error 22)"))
        << s;
  }
  // A dangling link inside a folder is skipped, yet as the source itself it fails with the error
  // for its missing target.
  EXPECT_EQ(outcome(copy_items({dir / "src/build/dangling"}, dir / "out")),
            testing::fail("No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(d / "out/pipe"));
  EXPECT_FALSE(fs::exists(d / "out/null"));
  // The skip comes last because it ends the test; by now all checks that work without the device
  // have run.
  if (!device) GTEST_SKIP() << "no device node could be made (not root)";
}

// lstat describes the item itself, so a link in place of a copied file would show up. On failure
// the struct stays zeroed and the caller's comparison fails as well.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// A copied folder keeps its mode, set once its contents are in, so that a
// read-only folder is filled too; files keep mode and times, and holes stay
// holes, within one file system and from another.
TEST(Copy, KeepsModesTimesAndHoles) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "src/ro");
  write_file(d / "src/ro/inside", "in");
  write_file(d / "src/secret", "s");
  ::chmod((d / "src/secret").c_str(), 0640);
  testing::set_mtime(d / "src/secret", 1'500'000'000);
  // Set after "inside" was written, because adding an entry changes a folder's modification time.
  // The copy faces the same order and must set this time once the folder is filled.
  testing::set_mtime(d / "src/ro", 1'400'000'000);
  ::chmod((d / "src/ro").c_str(), 0555);
  ::chmod((d / "src").c_str(), 0700);
  EXPECT_EQ(outcome(copy_items({dir / "src"}, dir / "out")), done(1));
  EXPECT_EQ(stat_of(d / "out/src").st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(d / "out/src/ro").st_mode & 07777, 0555u);
  EXPECT_EQ(stat_of(d / "out/src/ro").st_mtime, 1'400'000'000);
  EXPECT_EQ(read_file(d / "out/src/ro/inside"), "in");
  EXPECT_EQ(stat_of(d / "out/src/secret").st_mode & 07777, 0640u);
  EXPECT_EQ(stat_of(d / "out/src/secret").st_mtime, 1'500'000'000);

  // 64 MiB with data at the start, in the middle and none at the end.
  const auto sparse = [](const fs::path& p) {
    // O_EXCL makes sure the file starts out new, with no blocks from an earlier one. The ASSERTs
    // leave only this lambda, not the test around it.
    platform::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid()) << p;
    const std::string block(4096, 'x');
    ASSERT_EQ(::pwrite(fd.get(), block.data(), block.size(), 0), 4096);
    ASSERT_EQ(::pwrite(fd.get(), block.data(), block.size(), 32 << 20), 4096);
    // Growing the file without writing leaves everything after the middle block as a hole, so only
    // 8 KiB of the 64 MiB hold data.
    ASSERT_EQ(::ftruncate(fd.get(), 64 << 20), 0);
  };
  const auto other = other_volume(d);
  // Works with or without a second volume: an empty optional means there is nothing to remove.
  struct Cleanup {
    std::optional<fs::path> p;
    ~Cleanup() {
      if (p) fs::remove_all(*p);
    }
  } cleanup{other};
  std::vector<fs::path> sources = {d / "holes.bin"};
  if (other) sources.push_back(*other / "far-holes.bin");
  for (const auto& source : sources) {
    sparse(source);
    EXPECT_EQ(outcome(copy_items({source.string()}, dir / "out")), done(1)) << source;
    const fs::path copy = d / "out" / source.filename();
    EXPECT_EQ(fs::file_size(copy), 64u << 20);
    // st_blocks counts units of 512 bytes whatever the file system's block size. The limit of 1
    // MiB leaves ample room above the 8 KiB of data and is far below a filled-in copy.
    EXPECT_LE(stat_of(copy).st_blocks * 512, 1 << 20) << copy;  // not 64 MiB
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 64 MiB.
    EXPECT_TRUE(read_file(copy) == read_file(source)) << copy;
  }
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
  // In the first path missing/.. leads back to x, the next .. to the test folder, and data/sub is
  // then inside the source. The third ends at data itself, which is refused as well.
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
  // The check runs before any folder is created, so the refused calls left no trace of the missing
  // folder in their paths.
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
  // The system's own trash, not the recording one, so the files written below its data folder can
  // be checked.
  platform::Trash& trash = platform::system_trash();
  // The root comes last in the list, yet rel.txt is still there afterwards: all paths are checked
  // before the first one is trashed. move_items differs, as it keeps what it moved before a bad
  // source.
  EXPECT_EQ(outcome(trash_items({"rel.txt", dir / "abs.txt", "/"}, trash)),
            testing::fail("Error during a `trash` operation: / has no file name (a root cannot go "
                          "to the trash)"));
  EXPECT_TRUE(fs::exists(dir.path() / "rel.txt"));
  EXPECT_EQ(outcome(trash_items({"rel.txt", dir / "abs.txt"}, trash)), done(2));
  EXPECT_FALSE(fs::exists(dir.path() / "rel.txt"));
  // The item was given as "rel.txt", but the trash record must hold the absolute path, or it could
  // not be restored from another working directory.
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
  // ok(nullptr) only tells that the program was started. The path is not checked for existence, so
  // /no/such/file succeeds too.
  EXPECT_EQ(outcome(open_item("docs/a b.txt", runner)), testing::ok(nullptr));
  EXPECT_EQ(outcome(open_item("/no/such/file", runner)), testing::ok(nullptr));
  // Made absolute, the name begins with a slash and cannot be taken for an option.
  EXPECT_EQ(outcome(open_item("-x", runner)), testing::ok(nullptr));
  // open_item does not wait for the started program, so the calls may not have been recorded yet
  // when it returns.
  auto calls = opener.wait_for_calls(3);
  // In the sorted list "-x" comes before "docs" by byte value. /no/such/file comes first as long
  // as the temporary folder's path sorts after it, as one below /tmp does.
  std::sort(calls.begin(), calls.end());  // each opener runs on its own
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {"/no/such/file"}, {dir / "-x"}, {dir / "docs/a b.txt"}}));

  fs::remove(opener.bin() / "xdg-open");
  const char* old = std::getenv("PATH");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", opener.bin().c_str(), 1);
  EXPECT_EQ(outcome(open_item("x", runner)), testing::fail("program not found"));
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace tovra::file_manager
