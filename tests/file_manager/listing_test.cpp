// Entry objects, folder listings and roots on real temporary folders.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "common/lone_surrogates.h"
#include "file_manager/entry.h"
#include "support.h"

namespace tovra::file_manager {
namespace {

using testing::set_mtime;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// In whole seconds. It is set on the files and expected back as "modified", so the tests don't
// depend on when they run.
constexpr long long T = 1'700'000'000;

// Gives null when there is no entry, so a path that must fail can stand in the same table as the
// others with nullptr as its expected value.
Json entry_of(const std::string& path) {
  auto e = fm_entry_json(path);
  if (!e) return nullptr;
  // The birth time depends on the file system: check it and leave it out.
  const auto created = e->at("created").get<std::uint64_t>();
  // One second of slack, so that a difference in rounding between the file system's clock and this
  // one doesn't fail the check.
  EXPECT_LE(created, static_cast<std::uint64_t>(std::time(nullptr)) + 1) << path;
  e->erase("created");
  return *e;
}

// Builds an entry without "created", to match entry_of, which has taken that key out.
Json expected(bool dir, std::string ext, bool hidden, bool link, long long modified,
              std::string name, std::string path, bool readonly, std::uint64_t size) {
  return {{"dir", dir},   {"ext", ext},           {"hidden", hidden},
          {"link", link}, {"modified", modified}, {"name", name},
          {"path", path}, {"readonly", readonly}, {"size", size}};
}

TEST(Entries, DescribeFilesFoldersAndLinks) {
  TempDir dir;
  const fs::path d = dir.path();
  write_file(d / "Photo.JPG", "12345");
  // A leading dot hides the file and starts no extension; the name below ends in a dot and has an
  // empty extension too.
  write_file(d / ".gitignore", "x");
  write_file(d / "notes.", "");
  write_file(d / "locked.txt", "ro");
  ::chmod((d / "locked.txt").c_str(), 0444);
  write_file(d / "old.txt", "");
  fs::create_directory(d / "Folder.d");
  fs::create_directory(d / ".hidden");
  // The target text has 14 characters, the size expected for this link, since there is no target
  // whose size could be given.
  fs::create_symlink("missing-target", d / "dangling");
  fs::create_directory_symlink(d / ".hidden", d / "to-hidden");
  fs::create_directory_symlink(d / "Folder.d", d / ".link-to-folder");
  fs::create_symlink(d / "locked.txt", d / "to-locked");
  // The entry of this link has an empty extension, not "jpg": name, extension and hidden come from
  // the link, while size, folder and read-only come from the target.
  fs::create_symlink(d / "Photo.JPG", d / "to-photo");
  write_file(d / "bad\xFFname.Txt", "abc");
  // Times are set once the contents are in place, as a later write would move them on again.
  for (const char* p : {"Photo.JPG", ".gitignore", "notes.", "locked.txt", "Folder.d", ".hidden",
                        "bad\xFFname.Txt"}) {
    set_mtime(d / p, T);
  }
  // Seven seconds off the targets' time, so the expected values tell whose time was reported: T
  // for a link that leads somewhere, T + 7 for the dangling one.
  for (const char* p : {"dangling", "to-hidden", ".link-to-folder", "to-locked", "to-photo"}) {
    set_mtime(d / p, T + 7);  // the link itself
  }
  // One day before 1970. The entry is expected to say 0, so times before the epoch are raised to
  // it and never come out negative.
  set_mtime(d / "old.txt", -86'400);

  const std::string s = d.string() + "/";
  // Two cases near the end are easy to misread. A trailing slash stays in the path but not in the
  // name. The last path has a zero byte after "Photo.JPG" (9 + 1 + 1 = 11 bytes) and must give no
  // entry; cut at the zero it would wrongly describe the photo. In the name that isn't UTF-8, the
  // byte 0xFF becomes U+DCFF, written ED B3 BF.
  const std::vector<std::pair<std::string, Json>> cases = {
      {s + "Photo.JPG",
       expected(false, "jpg", false, false, T, "Photo.JPG", s + "Photo.JPG", false, 5)},
      {s + ".gitignore",
       expected(false, "", true, false, T, ".gitignore", s + ".gitignore", false, 1)},
      {s + "notes.", expected(false, "", false, false, T, "notes.", s + "notes.", false, 0)},
      {s + "locked.txt",
       expected(false, "txt", false, false, T, "locked.txt", s + "locked.txt", true, 2)},
      {s + "old.txt", expected(false, "txt", false, false, 0, "old.txt", s + "old.txt", false, 0)},
      {s + "Folder.d", expected(true, "d", false, false, T, "Folder.d", s + "Folder.d", false, 0)},
      // A dangling link: its own size (the target text) and times.
      {s + "dangling",
       expected(false, "", false, true, T + 7, "dangling", s + "dangling", false, 14)},
      // A link to a folder: the target's metadata, the link's own name.
      {s + "to-hidden", expected(true, "", false, true, T, "to-hidden", s + "to-hidden", false, 0)},
      {s + ".link-to-folder",
       expected(true, "", true, true, T, ".link-to-folder", s + ".link-to-folder", false, 0)},
      // The target decides read-only (a link itself has every permission).
      {s + "to-locked", expected(false, "", false, true, T, "to-locked", s + "to-locked", true, 2)},
      {s + "to-photo", expected(false, "", false, true, T, "to-photo", s + "to-photo", false, 5)},
      // A byte that is not UTF-8 as the lone surrogate U+DC80 + byte.
      {s + "bad\xFFname.Txt", expected(false, "txt", false, false, T, "bad\xED\xB3\xBFname.Txt",
                                       s + "bad\xED\xB3\xBFname.Txt", false, 3)},
      {s + "Folder.d/",
       expected(true, "d", false, false, T, "Folder.d", s + "Folder.d/", false, 0)},
      {s + "missing", nullptr},
      {s + std::string("Photo.JPG\0x", 11), nullptr},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(entry_of(path), want) << path;

  // The root has no last path component to take a name from, so its name is the path itself.
  const Json root = entry_of("/");
  EXPECT_EQ(root.at("name"), "/");
  EXPECT_EQ(root.at("dir"), true);
  EXPECT_EQ(root.at("ext"), "");
  // Keys leave in byte order.
  EXPECT_TRUE(dump(*fm_entry_json(s + "Photo.JPG")).starts_with("{\"created\":"))
      << dump(*fm_entry_json(s + "Photo.JPG"));
  // Checks the text, not the value: comparing Json objects would not notice keys that leave in
  // another order.
  EXPECT_NE(
      dump(*fm_entry_json(s + "Photo.JPG"))
          .find("\"dir\":false,\"ext\":\"jpg\",\"hidden\":false,\"link\":false,\"modified\":"),
      std::string::npos);
}

// The listing as a value, or its error text.
Result<Json> list_folder(const std::string& path) {
  auto text = list_folder_json(path);
  if (!text) return std::move(text).take_error();
  // Names that aren't UTF-8 leave as escaped lone surrogates, which an ordinary JSON parser
  // refuses; this one keeps them.
  Json value = text::parse_json_keeping_lone_surrogates(*text);
  // A check that doesn't end the test, since the ASSERT forms can't be used in a function that
  // returns a value.
  EXPECT_FALSE(value.is_discarded()) << *text;
  return value;
}

std::vector<std::string> names(const Json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing.at("entries")) out.push_back(e.at("name"));
  return out;
}

TEST(Listing, FoldersFirstThenNamesWithoutCase) {
  TempDir dir;
  fs::create_directory(dir.path() / "Zeta");
  fs::create_directory(dir.path() / "_under");
  for (const char* f : {"Beta.txt", "alpha.txt", "file2.txt", "file10.txt", "Émile", "zoo"}) {
    write_file(dir.path() / f);
  }
  fs::create_directory_symlink(dir.path() / "Zeta", dir.path() / "link-dir");
  fs::create_symlink(dir.path() / "gone", dir.path() / "aaa-dangling");

  auto listing = list_folder(dir.path().string() + "/");
  ASSERT_TRUE(listing) << listing.error();
  // The link to a folder sorts among the folders, the dangling link among the files. Case is
  // folded to small letters, which puts "_" before "l" and "z". Digits compare one by one, so
  // file10 precedes file2, and "Émile" comes last because its first byte is above every ASCII
  // letter.
  EXPECT_EQ(names(*listing),
            (std::vector<std::string>{"_under", "link-dir", "Zeta", "aaa-dangling", "alpha.txt",
                                      "Beta.txt", "file10.txt", "file2.txt", "zoo", "Émile"}));
  // The path comes back as it was given, slash included, but the slash neither shifts the parent
  // nor doubles in the entries' paths.
  EXPECT_EQ(listing->at("path"), dir.path().string() + "/");
  EXPECT_EQ(listing->at("parent"), dir.path().parent_path().string());
  EXPECT_EQ(listing->at("entries").at(4).at("path"), dir / "alpha.txt");
}

// The listing is written as text directly: it must be the text the entry
// objects' Json form gives, byte for byte, whatever the names hold (a byte
// that is not UTF-8 as its lone surrogate, in every path and name).
TEST(Listing, TextIsTheEntriesJsonText) {
  TempDir dir;
  // The folder's name needs escaping as well, with quotes and a lone 0xC3 that is not UTF-8,
  // because it is repeated in the path of each entry.
  const fs::path d = dir.path() / "odd \"folder\" \xC3";
  fs::create_directory(d);
  // Names that differ only after their eighth byte, or only in case there.
  for (const char* f : {"quote\"d", "back\\slash", "tab\tand\nline", "\x01\x1F\x7F", "bad\xFFname.TXT",
                        "\xD9\x86\xD9\x82.\xC3\x89XT", ".hidden", "plain.tar.gz", "longprefix_b",
                        "LongPrefix_A", "longprefix", "longpref", "longpre\xC3\x89", "longpre\xC3\xA9z"}) {
    // "longpre" has seven bytes, so the two-byte letter after it in the last two names straddles
    // the eighth byte, while "longpref" ends exactly there.
    write_file(d / f, "abc");
  }
  fs::create_directory(d / "sub");
  fs::create_symlink("gone", d / "dangling");
  fs::create_directory_symlink(d / "sub", d / "to-sub");
  const std::string path = d.string();

  // The entry objects of the names as they are, in the listing order.
  std::vector<Json> entries;
  for (const auto& item : fs::directory_iterator(d)) {
    const auto entry = fm_entry_json(item.path().string());
    ASSERT_TRUE(entry) << item.path();
    entries.push_back(*entry);
  }
  // 14 files, the folder and the two links. A name lost or merged on the way would otherwise go
  // missing from the expected text without notice.
  ASSERT_EQ(entries.size(), 17u);
  // No two of these names are equal without case, so the sort has one possible outcome although
  // std::sort doesn't keep the order of equal items.
  std::sort(entries.begin(), entries.end(), fm_entry_order);
  // fm_entry_json escapes the entries' names and paths itself; the folder's own path is still raw
  // bytes here and has to be escaped before it goes into the Json.
  const Json whole{{"entries", entries},
                   {"parent", dir.path().string()},
                   {"path", tovra::text::escape_bad_bytes(path)}};
  auto text = list_folder_json(path);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, tovra::text::dump_keeping_lone_surrogates(whole));
  EXPECT_NE(text->find("odd \\\"folder\\\" \\udcc3/bad\\udcffname.TXT\""), std::string::npos);
}

TEST(Listing, ParentsAndFailures) {
  TempDir dir;
  write_file(dir.path() / "file");
  // The working folder belongs to the whole process. It is saved here and put back at the end,
  // before the temporary folder is removed; the loop between uses only checks that don't leave the
  // test early.
  const std::string cwd = fs::current_path();
  fs::current_path(dir.path());
  fs::create_directory("docs");
  struct Case {
    std::string path;
    Json outcome;  // the parent, or the error text
  };
  // The root has no parent and gives null, while a relative path of one part gives an empty
  // string. The last path is "docs", a zero byte and "x", 6 bytes in all; it must be refused, not
  // cut down to the existing "docs".
  const Case cases[] = {
      {"/", testing::ok(nullptr)},
      {dir.path().string(), testing::ok(dir.path().parent_path().string())},
      {"docs", testing::ok("")},
      {".", testing::ok("")},
      {"missing", testing::fail("No such file or directory (os error 2)")},
      {"file", testing::fail("Not a directory (os error 20)")},
      {std::string("docs\0x", 6), testing::fail("Invalid argument (os error 22)")},
  };
  for (const auto& c : cases) {
    auto r = list_folder(c.path);
    EXPECT_EQ(r ? testing::ok(r->at("parent")) : testing::fail(r.error()), c.outcome) << c.path;
  }
  fs::current_path(cwd);
}

TEST(Roots, UserFoldersAndVolumes) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  for (const char* f : {"Desktop", "My Pics", "Music", "real-videos", "Videos.d"}) {
    fs::create_directories(home / f);
  }
  write_file(home / "Downloads");  // a file is no place
  // A link to a folder is good enough for a place, and the place keeps the link's path, not that
  // of real-videos.
  fs::create_directory_symlink(home / "real-videos", home / "Videos");
  fs::create_directories(dir.path() / "config");
  // Pictures points to a folder that exists and is used. Music is set to the home folder itself,
  // which leaves that place out although home/Music exists. Documents names a folder that doesn't
  // exist and is dropped, and Templates isn't among the places expected.
  write_file(dir.path() / "config/user-dirs.dirs",
             "# written by the user-dirs tool\n"
             "XDG_PICTURES_DIR=\"$HOME/My Pics\"\n"
             "XDG_MUSIC_DIR=\"$HOME/\"\n"
             "XDG_DOCUMENTS_DIR=\"/nowhere/Documents\"\n"
             "XDG_TEMPLATES_DIR=\"$HOME/Templates\"\n");
  fs::create_directories(dir.path() / "media/USB Stick");
  fs::create_directories(dir.path() / "media/ram");
  const std::string media = dir.path().string() + "/media/";
  // One line for each rule: the root is listed first, \040 stands for a space in a mount table, a
  // tmpfs is skipped even under the media folder, "gone" has no folder behind it, a repeated mount
  // is listed once, and /boot lies outside the media folder.
  write_file(dir.path() / "mounts",
             "/dev/vda / ext4 rw 0 0\n"
             "/dev/sdb1 " +
                 media +
                 "USB\\040Stick vfat rw 0 0\n"
                 "tmpfs " +
                 media +
                 "ram tmpfs rw 0 0\n"
                 "/dev/sdc1 " +
                 media +
                 "gone ext4 rw 0 0\n"
                 "/dev/sdb1 " +
                 media +
                 "USB\\040Stick vfat rw 0 0\n"
                 "/dev/sda1 /boot ext4 rw 0 0\n");

  std::map<std::string, std::string> env = {{"HOME", home.string()},
                                            {"XDG_CONFIG_HOME", (dir.path() / "config").string()}};
  // Captures env by reference, so the later changes to the map reach the same sources object
  // without building it again.
  RootSources sources{[&](const char* n) -> std::optional<std::string> {
                        auto it = env.find(n);
                        if (it == env.end()) return std::nullopt;
                        return it->second;
                      },
                      (dir.path() / "mounts").string(),
                      {media}};
  const std::string h = home.string();
  EXPECT_EQ(fm_roots(sources),
            (Json{{"drives",
                   {{{"name", "/"}, {"path", "/"}},
                    {{"name", media + "USB Stick"}, {"path", media + "USB Stick"}}}},
                  {"places",
                   {{{"id", "home"}, {"path", h}},
                    {{"id", "desktop"}, {"path", h + "/Desktop"}},
                    {{"id", "pictures"}, {"path", h + "/My Pics"}},
                    {{"id", "videos"}, {"path", h + "/Videos"}}}},
                  {"sep", "/"}}));

  // No HOME: an empty home place, the others relative to the working folder.
  env.clear();
  const std::string cwd = fs::current_path();
  // With no home the default folders are looked up relative to the working folder, so it has to be
  // the test's home for them to be found. It is put back before the checks.
  fs::current_path(home);
  const Json roots = fm_roots(sources);
  fs::current_path(cwd);
  // With XDG_CONFIG_HOME gone too, the user-dirs file no longer applies: Music is back under its
  // default name, and "My Pics" is no longer known as the pictures folder.
  EXPECT_EQ(roots.at("places"), (Json{{{"id", "home"}, {"path", ""}},
                                      {{"id", "desktop"}, {"path", "Desktop"}},
                                      {{"id", "music"}, {"path", "Music"}},
                                      {{"id", "videos"}, {"path", "Videos"}}}));
  // A home path that isn't UTF-8 is reported as an empty one, as if HOME were not set.
  env["HOME"] = "/bad\xFF";
  EXPECT_EQ(fm_roots(sources).at("places").at(0), (Json{{"id", "home"}, {"path", ""}}));
}

TEST(Roots, UserDirsFile) {
  // Blanks around the name and the "=" are allowed. A value must be absolute or start with $HOME
  // as a whole word, so "relative/no" and "$HOMEX/no" are dropped, as is the line whose quote is
  // never closed.
  const auto dirs = parse_user_dirs(
      "XDG_DESKTOP_DIR=\"$HOME/Desk top\"\n"
      "  XDG_DOWNLOAD_DIR = \"/data/dl//\"\n"
      "XDG_MUSIC_DIR=\"$HOME\"\n"
      "XDG_VIDEOS_DIR=\"relative/no\"\n"
      "XDG_PICTURES_DIR=\"$HOMEX/no\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/say \\\"hi\\\"\"\n"
      "XDG_PUBLICSHARE_DIR=\"$HOME/unclosed\n"
      "OTHER=\"/x\"\n",
      "/home/ann");
  // The lines keep the file's order, lose trailing slashes and have \" turned back into a quote.
  // Music set to plain $HOME is still returned here; leaving it out of the places is up to
  // fm_roots.
  EXPECT_EQ(dirs, (std::vector<std::pair<std::string, std::string>>{
                      {"XDG_DESKTOP_DIR", "/home/ann/Desk top"},
                      {"XDG_DOWNLOAD_DIR", "/data/dl"},
                      {"XDG_MUSIC_DIR", "/home/ann"},
                      {"XDG_DOCUMENTS_DIR", "/home/ann/say \"hi\""}}));
}

}  // namespace
}  // namespace tovra::file_manager
