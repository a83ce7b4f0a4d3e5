/*
 * Checks the download side of the updater at three levels. Table tests feed the pure helpers (name
 * cleaning, base64 decoding, percentage and progress text) directly, while the fixture tests drive
 * begin, chunk and cancel against real folders below a temporary directory. One record carries the
 * state between those calls: begin cleans the name, makes the private folder and an empty file and
 * resets the counts, each chunk is decoded and appended to that file, and cancel deletes it and
 * clears the record. A chunk without a begin before it is an error, so the order of calls matters
 * throughout.
 */
#include "durvel/transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "durvel/update.h"
#include "test_support.h"

namespace tovra::durvel {
namespace {

namespace fs = std::filesystem;
using testing::base64_encode;
using testing::read_file;
using testing::TempDir;

// Pins the order of the cleaning steps. The part after the last slash or backslash is taken,
// characters outside the accepted set are dropped, outer dots are trimmed, and only then are
// length and extension judged. "C:\x\.msi" thus shrinks to "msi", which has no extension left and
// counts as an unsupported kind rather than a bad name.
TEST(SanitizeInstallerName, Cases) {
  struct Case {
    std::string in;
    std::string out;  // the name, or the error text
    bool ok;
  };
  // The length limit is 128 characters with the extension: 124 + 4 passes and 125 + 4 fails. It
  // applies to the cleaned name, which is why 140 percent signs before "ok.exe" do no harm. The
  // extension is matched without regard to case, but its spelling is kept.
  const Case cases[] = {
      {"../../Setup v2.EXE", "Setupv2.EXE", true},
      {"C:\\x\\.msi", "unsupported installer kind", false},
      {"downloads/", "bad installer name", false},
      {"", "bad installer name", false},
      {"....", "bad installer name", false},
      {std::string(124, 'a') + ".exe", std::string(124, 'a') + ".exe", true},
      {std::string(125, 'a') + ".exe", "bad installer name", false},
      {"x/" + std::string(140, '%') + "ok.exe", "ok.exe", true},
      {"setup.exe.txt", "unsupported installer kind", false},
      {"app.AppImage", "app.AppImage", true},
      {"..tool.deb..", "tool.deb", true},
      {"a\\b/c d\xC3\xA9v.Msi", "cdv.Msi", true},
      {"tool-1_2.exe", "tool-1_2.exe", true},
      {"exe", "unsupported installer kind", false},
  };
  for (const auto& c : cases) {
    auto r = sanitize_installer_name(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    // One column serves both outcomes, so the ternary reads the value or the error according to
    // the state the line above has just confirmed.
    EXPECT_EQ(r.ok() ? *r : r.error(), c.out) << c.in;
  }
}

// Fixes how lenient the decoder is: padding is optional, blanks, tabs and line ends are skipped,
// and the first '=' ends the input, so that whatever follows is not even checked. Any other
// character outside the standard alphabet fails the whole chunk, including '-' and '_' of the
// URL-safe variant.
TEST(DecodeBase64Chunk, Cases) {
  struct Case {
    std::string in;
    std::string out;
    bool ok;
  };
  // A leftover group yields only whole bytes. Two characters carry 12 bits and give one byte,
  // three carry 18 and give two, and a single "Q" has just 6 bits and gives nothing without being
  // an error. "//8+" stands for the values 63, 63, 60, 62, which regroup to FF FF 3E.
  const Case cases[] = {
      {"QUJD", "ABC", true},
      {"QUI=", "AB", true},
      {"QUI", "AB", true},
      {"QQ==garbage-!\x80", "A", true},
      {"QU JD\r\n", "ABC", true},
      {"\tQ\nU\rJ D", "ABC", true},
      {"QUJD-", "bad base64", false},
      {"QU_D", "bad base64", false},
      {"QUJD.", "bad base64", false},
      {"QUJD\x80", "bad base64", false},
      {"QUJD\x01", "bad base64", false},
      {"", "", true},
      {"Q", "", true},
      {"QUJDRA", "ABCD", true},
      {"QUJDREU", "ABCDE", true},
      {"=QUJD", "", true},
      {"QUJDREVG", "ABCDEF", true},
      {"//8+", "\xFF\xFF\x3E", true},
  };
  for (const auto& c : cases) {
    auto r = decode_base64_chunk(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(r.ok() ? *r : r.error(), c.out) << c.in;
  }
}

TEST(DecodeBase64Chunk, RoundTripsEveryLengthAndSkippedWhiteSpace) {
  // The fixed seed makes the byte strings and the white space the same on each run, so a failing
  // length can be reproduced.
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 300; ++n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::string enc = base64_encode(bytes);
    EXPECT_EQ(*decode_base64_chunk(enc), bytes) << n;
    // Unpadded, and with white space inserted at random places.
    while (!enc.empty() && enc.back() == '=') enc.pop_back();
    std::string spaced;
    for (char c : enc) {
      // Roughly one character in five gets white space before it, which also splits the groups of
      // four at varying places.
      if (rng() % 5 == 0) spaced.push_back(" \t\r\n"[rng() % 4]);
      spaced.push_back(c);
    }
    EXPECT_EQ(*decode_base64_chunk(spaced), bytes) << n;
  }
}

// Long runs are decoded block-wise: every byte value, put in the middle of a
// long run, is read as the short form reads it. An alphabet character
// replaces one (the result then encodes back to the text), white space is
// skipped, '=' ends the chunk there, anything else fails it.
TEST(DecodeBase64Chunk, EveryByteInsideALongRun) {
  std::mt19937 rng(11);
  std::string bytes(300, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  const std::string enc = base64_encode(bytes);  // 400 characters, no padding
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The three places sit at different offsets within a group of four: 37 is one past a boundary,
  // 64 is on one and 350 is two past.
  for (const std::size_t at : {std::size_t{37}, std::size_t{64}, std::size_t{350}}) {
    for (int c = 0; c < 256; ++c) {
      const char ch = static_cast<char>(c);
      if (alphabet.find(ch) != std::string::npos) {
        std::string in = enc;
        // Overwriting keeps the length at 400, a multiple of four, so each bit of the text lands
        // in a byte and encoding the result must give the very same text.
        in[at] = ch;
        auto r = decode_base64_chunk(in);
        ASSERT_TRUE(r.ok()) << c << " at " << at;
        EXPECT_EQ(base64_encode(*r), in) << c << " at " << at;
        continue;
      }
      std::string in = enc;
      // The other bytes are inserted rather than written over, so that the original 400 characters
      // are all still there and skipped white space must give the original bytes.
      in.insert(at, 1, ch);
      auto r = decode_base64_chunk(in);
      if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
        ASSERT_TRUE(r.ok()) << c << " at " << at;
        EXPECT_EQ(*r, bytes) << c << " at " << at;
      } else if (ch == '=') {
        ASSERT_TRUE(r.ok()) << at;
        // Each full group before the '=' gives three bytes, and a started group of k characters
        // gives k - 1. At 37 that is 9 * 3 + 0 = 27 bytes, at 64 it is 48, and at 350 it is 87 * 3
        // + 1 = 262.
        EXPECT_EQ(*r, bytes.substr(0, at / 4 * 3 + (at % 4 == 0 ? 0 : at % 4 - 1))) << at;
      } else {
        ASSERT_FALSE(r.ok()) << c << " at " << at;
        EXPECT_EQ(r.error(), BAD_BASE64) << c << " at " << at;
      }
    }
  }
}

TEST(UpdatePercent, Cases) {
  struct Case {
    std::uint64_t received, total;
    std::int32_t percent;
  };
  // An unknown total (0) gives -1, and more than the total is capped at 100. The halves are
  // deliberate edge cases: 1/200 is 0.5 and becomes 1, yet 29/200 is 14.5 and becomes 14, because
  // 0.145 * 100 in double arithmetic falls just short of 14.5. Exact integer rounding would change
  // that row.
  const Case cases[] = {
      {0, 0, -1},      {5, 0, -1},  {0, 10, 0},           {1, 3, 33},
      {2, 3, 67},      {1, 200, 1}, {29, 200, 14},        {199, 200, 100},
      {300, 200, 100}, {1, 400, 0}, {UINT64_MAX, 1, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_percent(c.received, c.total), c.percent) << c.received << "/" << c.total;
  }
}

// Compares the text and not parsed JSON, so a changed field order or added spaces fail here.
TEST(UpdateProgress, PayloadKeepsItsFieldOrder) {
  EXPECT_EQ(progress_text(make_progress(1048576, 4194304)),
            R"({"received":1048576,"total":4194304,"percent":25})");
  EXPECT_EQ(progress_text(make_progress(7, 0)), R"({"received":7,"total":0,"percent":-1})");
}

// Gives each test its own folder tree and an empty record. The members depend on their order: tmp
// must be built before folders and dir, which take their paths from it. Nothing below tmp exists
// until a begin or the test itself makes it.
class Transfer : public ::testing::Test {
 protected:
  TempDir tmp;
  DownloadFolders folders{tmp.path() / "user", true};
  DurvelSlot record;
  fs::path dir = tmp.path() / "user" / "tovra-durvel";

  // Starts a transfer that is expected to succeed. A refusal is reported as a test failure, and
  // the empty string returned then lets the test go on.
  std::string begin(std::string_view name, std::uint64_t total = 0) {
    auto r = begin_transfer(record, folders, DURVEL_FOLDER, name, total);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::string();
  }
  // Reduces the result to the running byte count or the error text, which is all these tests
  // compare.
  Result<std::uint64_t> chunk(std::string_view data) {
    auto r = append_chunk(record, data);
    if (!r) return std::move(r).take_error();
    return r->received;
  }
};

mode_t mode_of(const fs::path& p) {
  // lstat reports on a link itself instead of its target, so a link standing in for a folder could
  // not pass with the target's mode. The mask removes the file type and keeps the permission and
  // special bits.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(Transfer, BeginChunkCancelInEveryOrder) {
  EXPECT_EQ(chunk("QUJD").error(), "no download in progress");
  cancel_transfer(record);  // nothing to cancel: only the counts reset
  EXPECT_FALSE(record.slot.file);

  const std::string path = begin("../Setup v2.EXE", 5);
  EXPECT_EQ(path, (dir / "Setupv2.EXE").string());
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(mode_of(tmp.path() / "user"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);

  EXPECT_EQ(*chunk("QUJD"), 3u);
  EXPECT_EQ(*chunk(""), 3u);
  // The first four characters are valid, but the chunk fails as a whole: the count goes on from 3
  // to 6 and the file holds no second "ABC".
  EXPECT_EQ(chunk("QUJD-").error(), "bad base64");
  EXPECT_EQ(*chunk("REVG"), 6u);  // beyond the announced 5: appended and counted
  EXPECT_EQ(read_file(path), "ABCDEF");
  EXPECT_EQ(record.slot.total, 5u);

  // Another name leaves the first file; the same name empties it.
  const std::string other = begin("Other.msi");
  EXPECT_EQ(read_file(path), "ABCDEF");
  EXPECT_EQ(*chunk("QQ=="), 1u);
  // Beginning again under the same name returns the same path, and the byte from "QQ==" must be
  // gone from both the file and the count.
  EXPECT_EQ(begin("Other.msi", 9), other);
  EXPECT_EQ(fs::file_size(other), 0u);
  EXPECT_EQ(record.slot.received, 0u);
  EXPECT_EQ(record.slot.total, 9u);

  EXPECT_EQ(*chunk("QQ"), 1u);
  cancel_transfer(record);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(record.slot.file);
  EXPECT_EQ(record.slot.total, 0u);
  EXPECT_EQ(record.slot.received, 0u);
  EXPECT_EQ(chunk("QUJD").error(), "no download in progress");
}

// A refused begin must not disturb a transfer that is under way: the name is checked before the
// record or the folder is touched. The count of one directory entry shows that no stray file was
// left.
TEST_F(Transfer, RefusedNamesLeaveTheRecordAndDiskAlone) {
  const std::string path = begin("keep.exe", 3);
  ASSERT_TRUE(chunk("QUJD").ok());
  for (const char* name : {"notes.txt", "dir/", "."}) {
    EXPECT_FALSE(begin_transfer(record, folders, DURVEL_FOLDER, name, 1).ok()) << name;
  }
  EXPECT_EQ(record.slot.file, fs::path(path));
  EXPECT_EQ(record.slot.received, 3u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Appending must open the file without creating it, otherwise a deleted download would come back
// holding only its later part.
TEST_F(Transfer, AChunkForAFileRemovedBehindOurBackIsNotRecreated) {
  const std::string path = begin("gone.exe");
  fs::remove(path);
  EXPECT_EQ(chunk("QUJD").error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(record.slot.received, 0u);
}

TEST_F(Transfer, PlantedLinksAreNeverFollowed) {
  const fs::path victim = tmp.path() / "victim";
  fs::create_directories(victim);
  // A link planted where the family folder belongs.
  fs::create_directories(tmp.path() / "user");
  ::chmod((tmp.path() / "user").c_str(), 0700);
  // The root is real and already private, which leaves the link in place of the family folder as
  // the one reason for refusal.
  fs::create_directory_symlink(victim, dir);
  EXPECT_FALSE(begin_transfer(record, folders, DURVEL_FOLDER, "a.exe", 0).ok());
  EXPECT_TRUE(fs::is_empty(victim));
  // Removes the link only, so victim stays for the next two cases.
  fs::remove(dir);

  // A link planted at the file's name.
  testing::write_file(victim / "target", "keep");
  fs::create_directories(dir);
  fs::create_symlink(victim / "target", dir / "a.exe");
  auto r = begin_transfer(record, folders, DURVEL_FOLDER, "a.exe", 0);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(read_file(victim / "target"), "keep");
  EXPECT_FALSE(record.slot.file);

  // A link swapped in after begin: the chunk refuses to write through it.
  fs::remove(dir / "a.exe");
  begin("a.exe");
  fs::remove(dir / "a.exe");
  fs::create_symlink(victim / "target", dir / "a.exe");
  EXPECT_FALSE(chunk("QUJD").ok());
  EXPECT_EQ(read_file(victim / "target"), "keep");
}

// Private means mode 0700 and owned by the current user. Folders of one's own that are too open
// are corrected, while links and other users' folders are refused.
TEST_F(Transfer, FoldersArePrivateAndOwned) {
  // A wider existing folder is tightened.
  fs::create_directories(dir);
  ::chmod((tmp.path() / "user").c_str(), 0755);
  ::chmod(dir.c_str(), 0777);
  begin("a.exe");
  EXPECT_EQ(mode_of(tmp.path() / "user"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);

  // A $TMPDIR that does not exist yet is made, private at every level.
  DownloadFolders chosen{tmp.path() / "t1" / "t2", false};
  ASSERT_TRUE(begin_transfer(record, chosen, UPDATE_FOLDER, "u.exe", 0).ok());
  EXPECT_EQ(mode_of(tmp.path() / "t1"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "t1" / "t2" / "tovra-update"), 0700u);

  // A per-user root that is a link (someone else's folder) is refused.
  const fs::path planted = tmp.path() / "planted";
  fs::create_directories(planted);
  fs::create_directory_symlink(planted, tmp.path() / "linked");
  DownloadFolders linked{tmp.path() / "linked", true};
  EXPECT_FALSE(begin_transfer(record, linked, DURVEL_FOLDER, "b.exe", 0).ok());
  EXPECT_TRUE(fs::is_empty(planted));

  // Only root can give a folder away, so this part is skipped for ordinary users. Root also passes
  // the kernel's permission checks, which means the refusal has to come from a comparison of
  // owners.
  if (::geteuid() == 0) {
    // A folder that belongs to another user.
    fs::create_directories(tmp.path() / "foreign" / "tovra-durvel");
    ASSERT_EQ(::chown((tmp.path() / "foreign" / "tovra-durvel").c_str(), 4321, 4321), 0);
    DownloadFolders foreign{tmp.path() / "foreign", false};
    EXPECT_EQ(begin_transfer(record, foreign, DURVEL_FOLDER, "c.exe", 0).error(),
              "Permission denied (os error 13)");
  }
}

TEST(DownloadFoldersFromEnvironment, TmpdirOrPerUserFolder) {
  const char* old = std::getenv("TMPDIR");
  // A copy is needed, since the pointer from getenv may no longer be valid once setenv has changed
  // the variable.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", "/var/tmp/mine", 1);
  auto f = DownloadFolders::from_environment();
  EXPECT_EQ(f.root, fs::path("/var/tmp/mine"));
  EXPECT_FALSE(f.root_must_be_private);
  EXPECT_EQ(f.family_path(UPDATE_FOLDER), fs::path("/var/tmp/mine/tovra-update"));
  // An empty TMPDIR counts as unset. The unset case runs last, so a process that started without
  // the variable also ends without it.
  for (bool empty : {true, false}) {
    if (empty) {
      ::setenv("TMPDIR", "", 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    f = DownloadFolders::from_environment();
    // /tmp is shared by all users, so the fallback carries the user's number and its root must be
    // private, unlike a folder chosen through TMPDIR.
    EXPECT_EQ(f.root, fs::path("/tmp/tovra-" + std::to_string(::geteuid())));
    EXPECT_TRUE(f.root_must_be_private);
  }
  if (old != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
}

// Runs the update record through the same begin step and adds the progress callback. The 2 MiB
// chunks are not a multiple of three bytes (2097152 = 3 * 699050 + 2), so each one ends in padding
// and must be decoded on its own rather than as a slice of one long text.
TEST_F(Transfer, FiftyMebibytesInTwoMebibyteChunksLandByteIdentical) {
  std::string bytes(50u << 20, '\0');
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  UpdateSlot update;
  auto path = begin_transfer(update, folders, UPDATE_FOLDER, "Setup.exe", bytes.size());
  ASSERT_TRUE(path.ok());
  std::vector<UpdateProgress> events;
  constexpr std::size_t CHUNK = 2u << 20;
  for (std::size_t at = 0; at < bytes.size(); at += CHUNK) {
    const std::string data = base64_encode(std::string_view(bytes).substr(at, CHUNK));
    auto r = update_chunk(update, data, [&](const UpdateProgress& p) { events.push_back(p); });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::min(at + CHUNK, bytes.size()));
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print 50 MiB of binary data.
  EXPECT_TRUE(read_file(*path) == bytes);
  // One event per chunk: 50 / 2 = 25, the first at 2 of 50 MiB, or 4 percent.
  ASSERT_EQ(events.size(), 25u);
  EXPECT_EQ(events[0].percent, 4);
  EXPECT_EQ(events.back().received, bytes.size());
  EXPECT_EQ(events.back().total, bytes.size());
  EXPECT_EQ(events.back().percent, 100);
}

}  // namespace
}  // namespace tovra::durvel
