// The test-signature search, the folder walks and the three scan commands.

#include "security_suite/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "platform/fake_runner.h"
#include "security_suite/files.h"
#include "support.h"

namespace tovra::security_suite {
namespace {

using namespace testing;

TEST(Signature, TheStringItself) {
  EXPECT_EQ(eicar_test_string(), eicar());
  EXPECT_EQ(eicar_test_string().size(), 68u);
}

TEST(Signature, FileContents) {
  TempDir tmp;
  const std::string sig = eicar();
  const std::string big_offset(READ_CHUNK - 30, 'a');  // the string spans two reads
  struct Case {
    const char* name;
    std::string content;
    bool hit;
  };
  const Case cases[] = {
      {"exact", sig, true},
      {"after 1000 bytes", std::string(1000, 'x') + sig + "tail", true},
      {"between invalid UTF-8", std::string("\xff\xfe\xc3") + sig + "\x80\xed\xa0\x80", true},
      {"across a read boundary", big_offset + sig, true},
      {"at the end of a second read", std::string(2 * READ_CHUNK - 68, 'b') + sig, true},
      {"first 67 bytes", sig.substr(0, 67), false},
      {"broken in the middle", sig.substr(0, 30) + "\n" + sig.substr(30), false},
      {"last 67 bytes after a read", std::string(READ_CHUNK, 'c') + sig.substr(1), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const fs::path p = tmp.path() / c.name;
    write_file(p, c.content);
    const auto found = eicar_signature(p.string());
    EXPECT_EQ(found.has_value(), c.hit) << c.name;
    if (found) {
      EXPECT_EQ(*found, "EICAR-Test-File");
    }
    EXPECT_EQ(eicar_in(c.content).has_value(), c.hit) << c.name;
  }

  // Nothing that is not a readable regular file gives a signature, and a
  // FIFO does not block the open.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(tmp.path() / "folder");
  fs::create_symlink(tmp.path() / "exact", tmp.path() / "link");
  fs::create_symlink(tmp.path() / "gone", tmp.path() / "dangling");
  EXPECT_EQ(eicar_signature(tmp.str("fifo")), std::nullopt);
  EXPECT_EQ(eicar_signature(tmp.str("folder")), std::nullopt);
  EXPECT_EQ(eicar_signature(tmp.str("missing")), std::nullopt);
  EXPECT_EQ(eicar_signature(tmp.str("dangling")), std::nullopt);
  EXPECT_EQ(eicar_signature(tmp.str("link")), std::optional<std::string>("EICAR-Test-File"));
  EXPECT_EQ(eicar_signature(tmp.str("exact") + std::string("\0x", 2)), std::nullopt);
}

// The tree of the walk tests: files at several depths, an empty folder, a
// link to a sibling folder (walked like a folder) and a dangling link.
void make_tree(const fs::path& root) {
  write_file(root / "clean.txt", "hello");
  write_file(root / "top.com", eicar());
  write_file(root / "a" / "b" / "c" / "deep.bin", "pre" + eicar());
  write_file(root / "a" / "note", "nothing");
  fs::create_directories(root / "empty");
  fs::create_directory_symlink(root / "a" / "b", root / "to-b");
  fs::create_symlink(root / "nowhere", root / "dangling");
}

// What a depth-first walk in listing order must give, by the library's own
// iterator following folder links, each folder entered once.
void reference_walk(const fs::path& root, std::uint64_t& scanned, Json& hits) {
  const auto opts = fs::directory_options::follow_directory_symlink;
  std::set<std::pair<dev_t, ino_t>> entered;
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  entered.insert({st.st_dev, st.st_ino});
  for (auto it = fs::recursive_directory_iterator(root, opts); it != fs::end(it); ++it) {
    std::error_code ec;
    if (fs::is_directory(it->path(), ec)) {
      ASSERT_EQ(::stat(it->path().c_str(), &st), 0);
      if (!entered.insert({st.st_dev, st.st_ino}).second) it.disable_recursion_pending();
      continue;
    }
    ++scanned;
    if (read_file(it->path()).find(eicar()) != std::string::npos) {
      hits.push_back({{"path", it->path().string()}, {"signature", "EICAR-Test-File"}});
    }
  }
}

TEST(Walk, DepthFirstInListingOrder) {
  TempDir tmp;
  const fs::path root = tmp.path() / "tree";
  make_tree(root);
  std::uint64_t scanned = 0;
  Json hits = Json::array();
  scan_walk(root.string(), scanned, hits);

  std::uint64_t want_scanned = 0;
  Json want_hits = Json::array();
  reference_walk(root, want_scanned, want_hits);
  // clean, top, deep (under a/b or to-b, whichever is listed first), note
  // and the dangling link.
  EXPECT_EQ(want_scanned, 5u);
  EXPECT_EQ(scanned, want_scanned);
  EXPECT_EQ(hits, want_hits);
  ASSERT_EQ(hits.size(), 2u);

  // A single file is one scanned path; a missing start path counts too.
  struct Start {
    fs::path path;
    std::uint64_t scanned;
    std::size_t hits;
  };
  for (const auto& [start, count, nhits] : std::vector<Start>{
           {root / "top.com", 1, 1}, {root / "missing", 1, 0}, {root / "empty", 0, 0}}) {
    std::uint64_t n = 0;
    Json h = Json::array();
    scan_walk(start.string(), n, h);
    EXPECT_EQ(n, count) << start;
    EXPECT_EQ(h.size(), nhits) << start;
  }

  // A trailing '/' on the root gives no doubled separator.
  std::uint64_t n = 0;
  Json h = Json::array();
  scan_walk((root / "a" / "b").string() + "/", n, h);
  EXPECT_EQ(h, Json::array({{{"path", (root / "a/b/c/deep.bin").string()},
                             {"signature", "EICAR-Test-File"}}}));
}

TEST(Walk, LinkCyclesEnd) {
  TempDir tmp;
  const fs::path root = tmp.path() / "loop";
  write_file(root / "f.com", eicar());
  write_file(root / "d" / "g", "x");
  fs::create_directory_symlink(root, root / "d" / "up");          // back to the root
  fs::create_directory_symlink(root / "d", root / "d" / "self");  // to its own folder
  std::uint64_t scanned = 0;
  Json hits = Json::array();
  scan_walk(root.string(), scanned, hits);
  EXPECT_EQ(scanned, 2u);  // f.com and d/g, each once
  EXPECT_EQ(hits,
            Json::array({{{"path", (root / "f.com").string()}, {"signature", "EICAR-Test-File"}}}));
}

TEST(Walk, FoldersReachedByManyLinksAreWalkedOnce) {
  // Each level holds a file and two links to the next level: walked along
  // every branch, 2^16 - 1 files; walked once per folder, 16.
  TempDir tmp;
  constexpr int LEVELS = 16;
  for (int i = 0; i < LEVELS; ++i) {
    const fs::path level = tmp.path() / std::string("l").append(std::to_string(i));
    write_file(level / "f", "x");
    if (i + 1 < LEVELS) {
      const fs::path next = tmp.path() / std::string("l").append(std::to_string(i + 1));
      fs::create_directory_symlink(next, level / "a");
      fs::create_directory_symlink(next, level / "b");
    }
  }
  std::uint64_t scanned = 0;
  Json hits = Json::array();
  scan_walk(tmp.str("l0"), scanned, hits);
  EXPECT_EQ(scanned, static_cast<std::uint64_t>(LEVELS));
}

// FIFOs and device nodes, and links to them, are counted and never opened
// (opening a device runs its driver; a FIFO's open wakes its writer).
TEST(Walk, SpecialFilesAreNeverOpened) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "dir";
  fs::create_directories(dir);
  OpenWatch watch;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(watch.watch(dir / "fifo"));
  fs::create_symlink(dir / "fifo", dir / "to-fifo");
  std::uint64_t specials = 2;
  if (make_null_device(dir / "null")) {
    ASSERT_TRUE(watch.watch(dir / "null"));
    fs::create_symlink(dir / "null", dir / "to-null");
    specials += 2;
  }
  std::uint64_t scanned = 0;
  Json hits = Json::array();
  scan_walk(dir.string(), scanned, hits);
  EXPECT_EQ(scanned, specials);
  EXPECT_EQ(scan_entries(dir.string()).scanned, specials);
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(eicar_signature(e.path().string()), std::nullopt) << e.path();
    EXPECT_FALSE(read_whole_file(e.path().string())) << e.path();
  }
  EXPECT_FALSE(watch.opened());

  // The watch does see the open of a file that is read.
  write_file(dir / "plain", eicar());
  ASSERT_TRUE(watch.watch(dir / "plain"));
  EXPECT_TRUE(eicar_signature((dir / "plain").string()));
  EXPECT_TRUE(watch.opened());
}

TEST(Walk, ScanEntriesDoesNotDescend) {
  TempDir tmp;
  write_file(tmp.path() / "usb" / "one.com", eicar());
  write_file(tmp.path() / "usb" / "two.txt", "x");
  write_file(tmp.path() / "usb" / "sub" / "inner.com", eicar());
  const EntryScan r = scan_entries(tmp.str("usb"));
  EXPECT_EQ(r.scanned, 3u);
  EXPECT_EQ(r.hits,
            Json::array({{{"path", tmp.str("usb/one.com")}, {"signature", "EICAR-Test-File"}}}));
  EXPECT_EQ(scan_entries(tmp.str("usb/one.com")).scanned, 0u);
  EXPECT_EQ(scan_entries(tmp.str("nothing")).scanned, 0u);
}

class ScanCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    make_tree(tmp.path() / "home");
    deps.home = [this] { return home; };
  }
  Json run(const std::string& name, Handler h, Json args) {
    return call(suite.app, name, h, deps, std::move(args));
  }

  TempDir tmp;
  platform::FakeRunner runner;
  SuiteApp suite;
  SuiteDeps deps = test_deps(runner);
  std::optional<std::string> home = tmp.str("home");
};

TEST_F(ScanCommands, AvScanModes) {
  const Json quick = run("av_scan", av_scan, {{"mode", "quick"}, {"path", "/ignored"}});
  ASSERT_TRUE(quick.contains("ok")) << quick;
  const Json& q = quick.at("ok");
  EXPECT_EQ(q.at("root"), tmp.str("home"));
  EXPECT_EQ(q.at("mode"), "quick");
  EXPECT_EQ(q.at("scanned"), 5);  // a/b once, though to-b leads there too
  EXPECT_EQ(q.at("infected"), 2);
  EXPECT_EQ(q.at("files").size(), 2u);
  Json full = run("av_scan", av_scan, {{"mode", "full"}});
  full["ok"]["mode"] = "quick";
  EXPECT_EQ(full, quick);  // the same walk

  const std::string file = tmp.str("home/top.com");
  EXPECT_EQ(run("av_scan", av_scan, {{"mode", "custom"}, {"path", file}}),
            ok({{"files", {{{"path", file}, {"signature", "EICAR-Test-File"}}}},
                {"infected", 1},
                {"mode", "custom"},
                {"root", file},
                {"scanned", 1}}));
  EXPECT_EQ(run("av_scan", av_scan, {{"mode", "custom"}, {"path", tmp.str("none")}}),
            ok({{"files", Json::array()},
                {"infected", 0},
                {"mode", "custom"},
                {"root", tmp.str("none")},
                {"scanned", 1}}));

  EXPECT_EQ(run("av_scan", av_scan, {{"mode", "Quick"}}), fail("unknown scan mode"));
  EXPECT_EQ(run("av_scan", av_scan, {{"mode", ""}}), fail("unknown scan mode"));
  const Json typed = run("av_scan", av_scan, {{"mode", "quick"}, {"path", 5}});
  EXPECT_TRUE(typed.value("err", "").starts_with("invalid args `path` for command `av_scan`: "))
      << typed;
  deps.panel_url = OTHER_URL;
  EXPECT_EQ(run("av_scan", av_scan, {{"mode", "Quick"}}), fail(std::string(GUARD_TEXT)));
}

TEST_F(ScanCommands, AvScanFallsBackToTheCurrentFolder) {
  // "." is walked for custom without a path and for a missing or bad HOME.
  const fs::path old = fs::current_path();
  fs::current_path(tmp.path() / "home" / "a");
  const Json want_files = {{{"path", "./b/c/deep.bin"}, {"signature", "EICAR-Test-File"}}};
  home = std::nullopt;
  const Json full = run("av_scan", av_scan, {{"mode", "full"}});
  home = std::string("/home/\xff");
  const Json bad = run("av_scan", av_scan, {{"mode", "quick"}});
  const Json custom = run("av_scan", av_scan, {{"mode", "custom"}, {"path", nullptr}});
  fs::current_path(old);
  for (const Json* r : {&full, &bad, &custom}) {
    ASSERT_TRUE(r->contains("ok")) << *r;
    EXPECT_EQ(r->at("ok").at("root"), ".");
    EXPECT_EQ(r->at("ok").at("scanned"), 2);
    EXPECT_EQ(r->at("ok").at("files"), want_files);
  }
}

TEST_F(ScanCommands, UsbScanAndDownloadCheck) {
  const std::string usb = tmp.str("home");
  const Json r = run("usb_scan", usb_scan, {{"path", usb}});
  ASSERT_TRUE(r.contains("ok")) << r;
  // clean.txt, top.com, a, empty, to-b, dangling: folders count, none is opened.
  EXPECT_EQ(r.at("ok").at("scanned"), 6);
  EXPECT_EQ(r.at("ok").at("infected"),
            Json::array({{{"path", usb + "/top.com"}, {"signature", "EICAR-Test-File"}}}));
  EXPECT_EQ(r.at("ok").at("path"), usb);
  EXPECT_EQ(run("usb_scan", usb_scan, {{"path", usb + "/top.com"}}),
            ok({{"infected", Json::array()}, {"path", usb + "/top.com"}, {"scanned", 0}}));

  EXPECT_EQ(run("download_check", download_check, {{"path", usb + "/top.com"}}),
            ok({{"infected", true}, {"path", usb + "/top.com"}, {"signature", "EICAR-Test-File"}}));
  for (const std::string& clean : {usb + "/clean.txt", usb + "/missing", usb + "/a"}) {
    EXPECT_EQ(run("download_check", download_check, {{"path", clean}}),
              ok({{"infected", false}, {"path", clean}, {"signature", nullptr}}));
  }
}

// A writer that never stops, putting the signature in after the scan opened
// the file: every scan ends at the size the file had when it was opened and
// finds nothing, the way it found the file.
TEST_F(ScanCommands, GrowingFileIsReadAsFarAsItReachedWhenOpened) {
  std::string piece = eicar();
  piece.resize(std::size_t{1} << 20, 'y');
  struct Case {
    const char* command;
    Handler handler;
    std::function<Json(const std::string& folder, const std::string& file)> args;
    std::function<Json(const std::string& folder, const std::string& file)> answer;
  };
  const Case cases[] = {
      {"download_check", download_check,
       [](const std::string&, const std::string& file) {
         return Json{{"path", file}};
       },
       [](const std::string&, const std::string& file) {
         return Json{{"infected", false}, {"path", file}, {"signature", nullptr}};
       }},
      {"av_scan", av_scan,
       [](const std::string& folder, const std::string&) {
         return Json{{"mode", "custom"}, {"path", folder}};
       },
       [](const std::string& folder, const std::string&) {
         return Json{{"files", Json::array()},
                     {"infected", 0},
                     {"mode", "custom"},
                     {"root", folder},
                     {"scanned", 1}};
       }},
      {"usb_scan", usb_scan,
       [](const std::string& folder, const std::string&) {
         return Json{{"path", folder}};
       },
       [](const std::string& folder, const std::string&) {
         return Json{{"infected", Json::array()}, {"path", folder}, {"scanned", 1}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const fs::path folder = tmp.path() / "growing" / c.command;
    const fs::path file = folder / "download.part";
    write_file(file, std::string(std::size_t{64} << 20, 'x'));
    OnFirstRead writer(file, append_until_stopped(file, piece, 256ull << 20));
    ASSERT_TRUE(writer.armed());
    const Json answer = run(c.command, c.handler, c.args(folder.string(), file.string()));
    EXPECT_TRUE(writer.stop());
    EXPECT_EQ(answer, ok(c.answer(folder.string(), file.string())));
    EXPECT_GT(fs::file_size(file), std::uintmax_t{64} << 20);  // the writer did append
  }
}

}  // namespace
}  // namespace tovra::security_suite
