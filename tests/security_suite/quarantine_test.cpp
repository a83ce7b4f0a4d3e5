// Setting files aside, listing, restoring and forgetting them.

#include "security_suite/quarantine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <map>
#include <utility>

#include "platform/fake_runner.h"
#include "support.h"

namespace tovra::security_suite {
namespace {

using namespace testing;

TEST(QuarantineKey, LastComponentOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/Downloads/bad.exe", "bad.exe"},
      {"bad.exe", "bad.exe"},
      {"dir/sub/", "sub"},
      {"dir//x", "x"},
      {"dir/x/.", "x"},
      {"./x", "x"},
      {"C:\\Users\\u\\a.exe", "C:\\Users\\u\\a.exe"},  // no separator on this system
      {"dir/..", "file"},
      {"..", "file"},
      {"/", "file"},
      {".", "file"},
      {"", "file"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(quarantine_key(path), key) << path;
}

class Quarantine : public ::testing::Test {
 protected:
  Json run(const std::string& name, Handler h, Json args = Json::object()) {
    return call(suite.app, name, h, deps, std::move(args));
  }
  Json list() { return run("av_quarantine_list", av_quarantine_list); }
  Json count() { return run("status", status).at("ok").at("quarantine_count"); }

  TempDir tmp;
  platform::FakeRunner runner;
  SuiteApp suite;
  const fs::path folder = tmp.path() / "q" / "moved-aside" / "security-quarantine";
  SuiteDeps deps = test_deps(runner, folder.string());
};

TEST_F(Quarantine, SetAsideListAndDelete) {
  const fs::path one = tmp.path() / "one" / "bad.exe";
  const fs::path two = tmp.path() / "two" / "bad.exe";
  write_file(one, "first");
  write_file(two, eicar());
  write_file(tmp.path() / "empty.txt", "");

  EXPECT_EQ(list(), ok({{"items", Json::array()}}));
  EXPECT_EQ(run("av_quarantine", av_quarantine, {{"path", one.string()}}),
            ok({{"original", one.string()}, {"quarantined", "bad.exe"}, {"size", 5}}));
  EXPECT_EQ(read_file(folder / "bad.exe"), "first");
  // Same name from another folder: one record, the second file's.
  EXPECT_EQ(run("av_quarantine", av_quarantine, {{"path", two.string()}}),
            ok({{"original", two.string()}, {"quarantined", "bad.exe"}, {"size", 68}}));
  EXPECT_EQ(read_file(folder / "bad.exe"), eicar());
  EXPECT_EQ(run("av_quarantine", av_quarantine, {{"path", tmp.str("empty.txt")}}),
            ok({{"original", tmp.str("empty.txt")}, {"quarantined", "empty.txt"}, {"size", 0}}));
  EXPECT_EQ(list(),
            ok({{"items",
                 {{{"name", "bad.exe"}, {"original", two.string()}, {"size", 68}},
                  {{"name", "empty.txt"}, {"original", tmp.str("empty.txt")}, {"size", 0}}}}}));
  EXPECT_EQ(count(), 2);
  // The files themselves stay where they were, unchanged.
  EXPECT_EQ(read_file(one), "first");
  EXPECT_EQ(read_file(two), eicar());

  for (const std::string& bad : {tmp.str("one"), tmp.str("missing"), tmp.str("empty.txt") + '\0'}) {
    EXPECT_EQ(run("av_quarantine", av_quarantine, {{"path", bad}}), fail("cannot read file"));
  }
  EXPECT_EQ(count(), 2);

  EXPECT_EQ(run("av_quarantine_delete", av_quarantine_delete, {{"name", "BAD.EXE"}}),
            fail("not quarantined"));
  EXPECT_EQ(run("av_quarantine_delete", av_quarantine_delete, {{"name", "bad.exe"}}),
            ok({{"deleted", "bad.exe"}}));
  EXPECT_EQ(run("av_quarantine_delete", av_quarantine_delete, {{"name", "bad.exe"}}),
            fail("not quarantined"));
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(read_file(folder / "bad.exe"), eicar());  // the copy stays on disk
  EXPECT_EQ(read_file(two), eicar());
}

TEST_F(Quarantine, Restore) {
  const fs::path file = tmp.path() / "dl" / "tool.exe";
  write_file(file, "payload");
  ASSERT_TRUE(run("av_quarantine", av_quarantine, {{"path", file.string()}}).contains("ok"));
  fs::remove(file);

  EXPECT_EQ(run("av_quarantine_restore", av_quarantine_restore, {{"name", "Tool.exe"}}),
            fail("not quarantined"));
  EXPECT_EQ(run("av_quarantine_restore", av_quarantine_restore, {{"name", "tool.exe"}}),
            ok({{"restored", "tool.exe"}, {"to", file.string()}}));
  EXPECT_EQ(read_file(file), "payload");
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(run("av_quarantine_restore", av_quarantine_restore, {{"name", "tool.exe"}}),
            fail("not quarantined"));

  // An existing file is overwritten whole.
  ASSERT_TRUE(run("av_quarantine", av_quarantine, {{"path", file.string()}}).contains("ok"));
  write_file(file, "a much longer replacement text");
  EXPECT_TRUE(
      run("av_quarantine_restore", av_quarantine_restore, {{"name", "tool.exe"}}).contains("ok"));
  EXPECT_EQ(read_file(file), "payload");
}

TEST_F(Quarantine, FailedRestoreKeepsTheRecord) {
  const fs::path file = tmp.path() / "gone" / "keep.doc";
  write_file(file, "only copy");
  ASSERT_TRUE(run("av_quarantine", av_quarantine, {{"path", file.string()}}).contains("ok"));
  fs::remove_all(tmp.path() / "gone");
  fs::remove_all(folder);

  EXPECT_EQ(run("av_quarantine_restore", av_quarantine_restore, {{"name", "keep.doc"}}),
            fail("cannot restore"));
  EXPECT_FALSE(fs::exists(tmp.path() / "gone"));  // no parent is made
  EXPECT_EQ(list(),
            ok({{"items", {{{"name", "keep.doc"}, {"original", file.string()}, {"size", 9}}}}}));
  // A folder made again under that name is another folder: nothing is
  // written into it, and the record still stays.
  fs::create_directory(tmp.path() / "gone");
  EXPECT_EQ(run("av_quarantine_restore", av_quarantine_restore, {{"name", "keep.doc"}}),
            fail("cannot restore"));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "gone"));
  EXPECT_EQ(count(), 1);
}

TEST_F(Quarantine, NoWriteFollowsAPlantedLink) {
  const fs::path victim = tmp.path() / "victim";
  write_file(victim, "precious");
  const fs::path file = tmp.path() / "in" / "x.bin";
  write_file(file, "quarantined bytes");

  // A link under the copy's name is replaced, not written through.
  fs::create_directories(folder);
  fs::create_symlink(victim, folder / "x.bin");
  ASSERT_TRUE(run("av_quarantine", av_quarantine, {{"path", file.string()}}).contains("ok"));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(folder / "x.bin"));
  EXPECT_EQ(read_file(folder / "x.bin"), "quarantined bytes");
  EXPECT_EQ(fs::status(folder / "x.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A quarantine folder that is itself a link gets no copy; the command still succeeds.
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::remove_all(folder);
  fs::create_directory_symlink(elsewhere, folder);
  ASSERT_TRUE(run("av_quarantine", av_quarantine, {{"path", file.string()}}).contains("ok"));
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Restoring onto a path that has become a link refuses and keeps the record.
  fs::remove(file);
  fs::create_symlink(victim, file);
  EXPECT_EQ(run("av_quarantine_restore", av_quarantine_restore, {{"name", "x.bin"}}),
            fail("cannot restore"));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(count(), 1);
}

// A restore that fails part way (here at the file size limit) leaves the
// file it would replace intact, and the record stays.
TEST_F(Quarantine, RestoreFailingPartWayChangesNothing) {
  const fs::path file = tmp.path() / "in" / "big.bin";
  write_file(file, std::string(100'000, 'b'));
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(run("av_quarantine", av_quarantine, {{"path", file.string()}}).contains("ok"));
  write_file(file, "intact");

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Json failed = run("av_quarantine_restore", av_quarantine_restore, {{"name", "big.bin"}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(failed, fail("cannot restore"));
  EXPECT_EQ(read_file(file), "intact");
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
            1);  // no temporary file left beside it
  EXPECT_TRUE(
      run("av_quarantine_restore", av_quarantine_restore, {{"name", "big.bin"}}).contains("ok"));
  EXPECT_EQ(read_file(file), std::string(100'000, 'b'));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A file set aside through a link goes back to where the link leads; the link
// stays a link.
TEST_F(Quarantine, RestoreThroughALinkPath) {
  const fs::path real = tmp.path() / "real" / "doc.txt";
  write_file(real, "original");
  const fs::path link = tmp.path() / "shortcut.txt";
  fs::create_symlink(real, link);
  ASSERT_EQ(run("av_quarantine", av_quarantine, {{"path", link.string()}}),
            ok({{"original", link.string()}, {"quarantined", "shortcut.txt"}, {"size", 8}}));

  write_file(real, "changed meanwhile");
  EXPECT_EQ(run("av_quarantine_restore", av_quarantine_restore, {{"name", "shortcut.txt"}}),
            ok({{"restored", "shortcut.txt"}, {"to", link.string()}}));
  EXPECT_EQ(read_file(real), "original");
  EXPECT_TRUE(fs::is_symlink(link));

  // The target deleted: it is made again and the link works again.
  ASSERT_TRUE(run("av_quarantine", av_quarantine, {{"path", link.string()}}).contains("ok"));
  fs::remove(real);
  EXPECT_TRUE(run("av_quarantine_restore", av_quarantine_restore, {{"name", "shortcut.txt"}})
                  .contains("ok"));
  EXPECT_EQ(read_file(link), "original");
}

// What stands at the restore target is looked at, never opened: a FIFO or a
// device there refuses the restore untouched.
TEST_F(Quarantine, RestoreNeverOpensWhatIsInTheWay) {
  const fs::path file = tmp.path() / "x" / "f";
  write_file(file, "bytes");
  ASSERT_TRUE(run("av_quarantine", av_quarantine, {{"path", file.string()}}).contains("ok"));
  OpenWatch watch;
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  ASSERT_TRUE(watch.watch(file));
  EXPECT_EQ(run("av_quarantine_restore", av_quarantine_restore, {{"name", "f"}}),
            fail("cannot restore"));
  fs::remove(file);
  if (make_null_device(file)) {
    ASSERT_TRUE(watch.watch(file));
    EXPECT_EQ(run("av_quarantine_restore", av_quarantine_restore, {{"name", "f"}}),
              fail("cannot restore"));
    EXPECT_EQ(fs::status(file).type(), fs::file_type::character);
  }
  EXPECT_FALSE(watch.opened());
  EXPECT_EQ(count(), 1);
}

// What a folder holds: each name with its content and mode.
std::map<std::string, std::pair<std::string, fs::perms>> snapshot(const fs::path& folder) {
  std::map<std::string, std::pair<std::string, fs::perms>> items;
  for (const auto& e : fs::directory_iterator(folder)) {
    items[e.path().filename().string()] = {read_file(e.path()), e.symlink_status().permissions()};
  }
  return items;
}

// A file set aside from a shared folder goes back into that folder only: a
// folder on its path swapped for a link, or for another folder, refuses the
// restore, writes nothing where the swap leads and keeps the record; with the
// folder back in place the restore goes through.
TEST_F(Quarantine, RestoreWritesOnlyIntoTheFolderItCameFrom) {
  struct Case {
    const char* name;
    // Swaps something on the way to base/shared/drop; answers the folder a
    // restore through the swap would write into.
    std::function<fs::path(const fs::path& base)> swap;
  };
  const Case cases[] = {
      {"drop swapped for a link",
       [](const fs::path& base) {
         fs::rename(base / "shared/drop", base / "shared/drop.away");
         fs::create_directory_symlink(base / "other", base / "shared/drop");
         return base / "other";
       }},
      {"drop replaced by a new folder",
       [](const fs::path& base) {
         fs::rename(base / "shared/drop", base / "shared/drop.away");
         fs::create_directory(base / "shared/drop");
         return base / "shared/drop";
       }},
      {"a folder above swapped for a link",
       [](const fs::path& base) {
         fs::create_directory(base / "decoy");
         fs::create_directory_symlink(base / "other", base / "decoy/drop");
         fs::rename(base / "shared", base / "shared.away");
         fs::create_directory_symlink(base / "decoy", base / "shared");
         return base / "other";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = tmp.path() / c.name;
    const fs::path file = base / "shared/drop/.bashrc";
    write_file(file, "mine");
    write_file(base / "other/.bashrc", "theirs");
    fs::permissions(base / "other/.bashrc", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(run("av_quarantine", av_quarantine, {{"path", file.string()}}).contains("ok"));

    const fs::path target = c.swap(base);
    const auto before = snapshot(target);
    EXPECT_EQ(run("av_quarantine_restore", av_quarantine_restore, {{"name", ".bashrc"}}),
              fail("cannot restore"));
    EXPECT_EQ(snapshot(target), before);
    EXPECT_EQ(list(),
              ok({{"items", {{{"name", ".bashrc"}, {"original", file.string()}, {"size", 4}}}}}));

    // Undone, the restore finds its folder again.
    for (const char* part : {"shared", "shared/drop"}) {
      const fs::path away = base / (std::string(part) + ".away");
      if (!fs::exists(away)) continue;
      fs::remove(base / part);
      fs::rename(away, base / part);
    }
    write_file(file, "changed");
    EXPECT_EQ(run("av_quarantine_restore", av_quarantine_restore, {{"name", ".bashrc"}}),
              ok({{"restored", ".bashrc"}, {"to", file.string()}}));
    EXPECT_EQ(read_file(file), "mine");
    EXPECT_EQ(read_file(base / "other/.bashrc"), "theirs");
  }
}

// The path swapped for a link while the file is being read: the record keeps
// the place the bytes were read from, so the later restore refuses instead of
// writing where the link leads.
TEST_F(Quarantine, PathSwappedForALinkDuringTheRead) {
  deps.quarantine_folder = (tmp.path() / "no-copies").string();
  write_file(tmp.path() / "no-copies", "");  // a file: no copy folder can be made in it
  struct Case {
    const char* name;
    std::function<void(const fs::path& base)> swap;
  };
  const Case cases[] = {
      {"the file",
       [](const fs::path& base) {
         fs::create_symlink(base / "victim/big.bin", base / "drop/.swap");
         fs::rename(base / "drop/.swap", base / "drop/big.bin");
       }},
      {"its folder",
       [](const fs::path& base) {
         fs::rename(base / "drop", base / "drop.away");
         fs::create_directory_symlink(base / "victim", base / "drop");
       }},
  };
  constexpr std::uintmax_t SIZE = std::uintmax_t{128} << 20;  // long enough a read to race
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = tmp.path() / c.name;
    const fs::path file = base / "drop/big.bin";
    write_file(file, "");
    fs::resize_file(file, SIZE);
    write_file(base / "victim/big.bin", "victim");

    OnFirstRead racer(file, [&](const std::atomic<bool>&) { c.swap(base); });
    ASSERT_TRUE(racer.armed());
    EXPECT_EQ(run("av_quarantine", av_quarantine, {{"path", file.string()}}),
              ok({{"original", file.string()}, {"quarantined", "big.bin"}, {"size", SIZE}}));
    ASSERT_TRUE(racer.stop());
    ASSERT_TRUE(fs::is_symlink(c.name == std::string("the file") ? file : base / "drop"));

    EXPECT_EQ(run("av_quarantine_restore", av_quarantine_restore, {{"name", "big.bin"}}),
              fail("cannot restore"));
    EXPECT_TRUE(read_file(base / "victim/big.bin") == "victim");  // not 128 MiB printed
    EXPECT_EQ(count(), 1);
  }
}

// A writer that never stops: the file is set aside as it stood when it was
// opened, not chased until memory runs out.
TEST_F(Quarantine, GrowingFileIsSetAsideAsItWasWhenOpened) {
  const fs::path file = tmp.path() / "log" / "grows.bin";
  std::string start(std::size_t{64} << 20, 'a');
  for (std::size_t i = 0; i < start.size(); i += 4096) start[i] = static_cast<char>('b' + i % 7);
  write_file(file, start);

  OnFirstRead writer(file, append_until_stopped(file, std::string(1 << 20, 'w'), 256ull << 20));
  ASSERT_TRUE(writer.armed());
  const Json answer = run("av_quarantine", av_quarantine, {{"path", file.string()}});
  EXPECT_TRUE(writer.stop());
  EXPECT_EQ(
      answer,
      ok({{"original", file.string()}, {"quarantined", "grows.bin"}, {"size", start.size()}}));
  EXPECT_TRUE(suite.state->quarantine.at("grows.bin").content == start);
  EXPECT_GT(fs::file_size(file), start.size());  // the writer did append meanwhile
}

// A record that does not say which folder its bytes came from is never
// written back, neither to its recorded place nor to the path given.
TEST_F(Quarantine, RecordWithoutItsFolderIsNotRestored) {
  const fs::path file = tmp.path() / "plain.txt";
  write_file(file, "now");
  suite.state->quarantine["plain.txt"] = QuarantineRecord{file.string(), "then", file.string()};
  EXPECT_EQ(run("av_quarantine_restore", av_quarantine_restore, {{"name", "plain.txt"}}),
            fail("cannot restore"));
  EXPECT_EQ(read_file(file), "now");
  EXPECT_EQ(count(), 1);
}

TEST_F(Quarantine, CopyFolderIsMadeWithItsParents) {
  const fs::path file = tmp.path() / "f.txt";
  write_file(file, "abc");
  ASSERT_FALSE(fs::exists(tmp.path() / "q"));
  ASSERT_TRUE(run("av_quarantine", av_quarantine, {{"path", file.string()}}).contains("ok"));
  EXPECT_EQ(read_file(folder / "f.txt"), "abc");
  // Only the copy lands there: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // A folder that cannot be made is no failure.
  deps.quarantine_folder = (tmp.path() / "f.txt" / "sub").string();
  EXPECT_EQ(run("av_quarantine", av_quarantine, {{"path", file.string()}}),
            ok({{"original", file.string()}, {"quarantined", "f.txt"}, {"size", 3}}));
}

}  // namespace
}  // namespace tovra::security_suite
