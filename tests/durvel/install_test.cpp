// Update and catalogue installs with real files, the real signature check
// (a throw-away CA) and recording stand-ins for cmd, xdg-open and the rest.

#include <gtest/gtest.h>

#include <algorithm>

#include "durvel/catalogue.h"
#include "durvel/transfer.h"
#include "durvel/update.h"
#include "signing_fixture.h"
#include "test_support.h"

namespace tovra::durvel {
namespace {

namespace fs = std::filesystem;
using testing::base64_encode;
using testing::read_file;
using testing::SigningFixture;
using testing::StandIns;
using testing::TempDir;

using Argv = std::vector<std::string>;

// Accepts everything: shows how a kind is started once a check passes.
struct AcceptAll final : platform::SignatureChecker {
  std::vector<std::string> seen;
  Result<void> verify(const std::string& path) override {
    seen.push_back(path);
    return {};
  }
};

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    signing.write_signed_pe(tmp.path() / "signed.exe", "\x90\x90\xC3", "Tovra");
    signed_bytes = read_file(tmp.path() / "signed.exe");
    testing::write_file(tmp.path() / "plain.exe", testing::make_pe32("\x90\x90\xC3"));
    unsigned_bytes = read_file(tmp.path() / "plain.exe");
  }

  // begin + one chunk of `bytes` (total announced as given).
  std::string receive(TransferRecord& record, std::string_view family, std::string_view name,
                      const std::string& bytes, std::optional<std::uint64_t> total = {}) {
    auto path = begin_transfer(record, folders, family, name, total.value_or(bytes.size()));
    EXPECT_TRUE(path.ok());
    EXPECT_TRUE(append_chunk(record, base64_encode(bytes)).ok());
    return path.ok() ? *path : std::string();
  }

  TempDir tmp;
  DownloadFolders folders{tmp.path() / "user", true};
  SigningFixture& signing = SigningFixture::shared();
  std::unique_ptr<platform::SignatureChecker> checker = platform::make_authenticode_checker(
      platform::system_runner(), {"Tovra", signing.ca_file().string()});
  StandIns standins{tmp.path(), {"cmd", "xdg-open", "explorer.exe", "powershell"}};
  std::string signed_bytes;
  std::string unsigned_bytes;
  int exits = 0;
  UpdateInstallDeps update_deps{platform::system_runner(), *checker, [this] { ++exits; }};
};

TEST_F(Install, UpdateRefusesWhatIsNotComplete) {
  UpdateSlot record;
  EXPECT_EQ(install_update(record, update_deps).error(), "no download in progress");

  const std::string path = receive(record, UPDATE_FOLDER, "Setup.exe", "", 10);
  EXPECT_EQ(install_update(record, update_deps).error(), "incomplete download");  // empty file

  receive(record, UPDATE_FOLDER, "Setup.exe", signed_bytes, signed_bytes.size() + 1);
  EXPECT_EQ(install_update(record, update_deps).error(), "size mismatch");
  ASSERT_TRUE(append_chunk(record, "QQ").ok());  // received now equals the announced total
  testing::write_file(path, signed_bytes);       // but the file shrinks behind our back
  EXPECT_EQ(install_update(record, update_deps).error(), "incomplete download");

  fs::remove(path);
  EXPECT_EQ(install_update(record, update_deps).error(), "incomplete download");
  EXPECT_TRUE(standins.calls().empty());
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(record.slot.file, fs::path(path));  // the record keeps pointing to its file
}

TEST_F(Install, SignedUpdateStartsThroughCmdAndTheShellLeaves) {
  UpdateSlot record;
  const std::string path = receive(record, UPDATE_FOLDER, "Setup.EXE", signed_bytes);
  auto r = install_update(record, update_deps);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, path);
  auto calls = standins.wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  const Argv& argv = calls[0];
  ASSERT_EQ(argv.size(), 8u);
  const std::string started = argv[4];
  EXPECT_EQ(argv, (Argv{"cmd", "/C", "start", "", started, "/S", "/UPDATE", "/R"}));
  // A private copy of the checked bytes, which stays for the installer.
  EXPECT_NE(started, path);
  EXPECT_EQ(fs::path(started).filename(), "Setup.EXE");
  EXPECT_EQ(fs::path(started).parent_path().parent_path(), fs::path(path).parent_path());
  EXPECT_EQ(read_file(started), signed_bytes);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(record.slot.file, fs::path(path));
  EXPECT_EQ(read_file(path), signed_bytes);

  // A second install repeats the checks and starts the installer again.
  ASSERT_TRUE(install_update(record, update_deps).ok());
  EXPECT_EQ(standins.wait_for_calls(2).size(), 2u);
  EXPECT_EQ(exits, 2);
}

TEST_F(Install, UntrustedUpdatesAreNeverStarted) {
  signing.write_signed_pe(tmp.path() / "other.exe", "\x90\x90\xC3", "Someone Else");
  std::string flipped = signed_bytes;
  flipped[0x201] ^= 0x40;
  const std::pair<std::string, std::string> cases[] = {
      {"unsigned", unsigned_bytes},
      {"other publisher", read_file(tmp.path() / "other.exe")},
      {"flipped byte", flipped},
  };
  for (const auto& [what, bytes] : cases) {
    UpdateSlot record;
    const std::string path = receive(record, UPDATE_FOLDER, "Setup.exe", bytes);
    EXPECT_EQ(install_update(record, update_deps).error(), "installer signature not trusted")
        << what;
    EXPECT_EQ(read_file(path), bytes) << what;  // the update file stays
    // No copy is left behind.
    for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
      EXPECT_EQ(e.path(), fs::path(path)) << what;
    }
  }
  EXPECT_TRUE(standins.calls().empty());
  EXPECT_EQ(exits, 0);
}

// Only what is in `folder`, by file name.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Install, UpdateWhoseProgramIsMissingKeepsTheShellRunning) {
  standins.remove("cmd");
  UpdateSlot record;
  const std::string path = receive(record, UPDATE_FOLDER, "Setup.exe", signed_bytes);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(install_update(record, update_deps).error(),
              "Failed to start installer: program not found");
  }
  EXPECT_EQ(exits, 0);
  // The update file stays; the copies that did not start do not pile up.
  EXPECT_EQ(names_in(fs::path(path).parent_path()), std::vector<std::string>{"Setup.exe"});
}

TEST_F(Install, UpdateKindsOnceTheirCheckPasses) {
  AcceptAll accept;
  UpdateInstallDeps deps{platform::system_runner(), accept, [this] { ++exits; }};
  // An AppImage is started itself: here a recording script stands in for it.
  StandIns::write_recorder(tmp.path() / "recorder");
  UpdateSlot record;
  receive(record, UPDATE_FOLDER, "Tovra.AppImage", read_file(tmp.path() / "recorder"));
  ASSERT_TRUE(install_update(record, deps).ok());
  auto calls = standins.wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (Argv{"Tovra.AppImage"}));
  ASSERT_EQ(accept.seen.size(), 1u);

  receive(record, UPDATE_FOLDER, "tovra.deb", "package");
  ASSERT_TRUE(install_update(record, deps).ok());
  calls = standins.wait_for_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (Argv{"xdg-open", accept.seen.at(1)}));
  EXPECT_EQ(read_file(accept.seen.at(1)), "package");
}

TEST_F(Install, TheCheckedCopyIsWhatRunsEvenIfTheDownloadIsReplaced) {
  // A begin of the same name empties the update file while the copy is being
  // checked; what starts is still the checked copy.
  struct Racing final : platform::SignatureChecker {
    platform::SignatureChecker& real;
    std::string victim;
    Racing(platform::SignatureChecker& r, std::string v) : real(r), victim(std::move(v)) {}
    Result<void> verify(const std::string& path) override {
      testing::write_file(victim, "swapped");
      return real.verify(path);
    }
  };
  UpdateSlot record;
  const std::string path = receive(record, UPDATE_FOLDER, "Setup.exe", signed_bytes);
  Racing racing(*checker, path);
  UpdateInstallDeps deps{platform::system_runner(), racing, [] {}};
  ASSERT_TRUE(install_update(record, deps).ok());
  auto calls = standins.wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(read_file(calls[0].at(4)), signed_bytes);
}

TEST_F(Install, CatalogueRefusesWhatIsNotComplete) {
  DurvelSlot record;
  EXPECT_EQ(take_durvel_installer(record).error(), "no download in progress");

  struct Case {
    const char* what;
    std::string bytes;
    std::uint64_t total;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"announced size differs", signed_bytes, signed_bytes.size() - 1},
  };
  for (const auto& c : cases) {
    const std::string path = receive(record, DURVEL_FOLDER, "tool.exe", c.bytes, c.total);
    EXPECT_EQ(take_durvel_installer(record).error(), "incomplete download") << c.what;
    EXPECT_FALSE(fs::exists(path)) << c.what;
    EXPECT_FALSE(record.slot.file) << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()),
                            fs::directory_iterator()),
              0)
        << c.what;
  }
  // A second install after the first finds the record empty.
  EXPECT_EQ(take_durvel_installer(record).error(), "no download in progress");
}

TEST_F(Install, CatalogueRunsSignedInstallersAndReportsTheirExitCode) {
  for (int code : {0, 1, 200}) {
    ::setenv("TOVRA_STANDIN_EXIT", std::to_string(code).c_str(), 1);
    DurvelSlot record;
    // An announced total of 0 skips the comparison with the total.
    const std::string path = receive(record, DURVEL_FOLDER, "tool.exe", signed_bytes, 0);
    auto prepared = take_durvel_installer(record);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    EXPECT_FALSE(record.slot.file);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_file(prepared->file), signed_bytes);
    auto r = durvel_install_task(*prepared, platform::system_runner(), *checker);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Json({{"exit", code}}));
    EXPECT_FALSE(fs::exists(prepared->file));
    EXPECT_FALSE(fs::exists(prepared->run_folder));
  }
  ::unsetenv("TOVRA_STANDIN_EXIT");
  auto calls = standins.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].size(), 7u);
  EXPECT_EQ(calls[0], (Argv{"cmd", "/C", "start", "", "/wait", calls[0].at(5), "/S"}));
  EXPECT_EQ(fs::path(calls[0].at(5)).filename(), "tool.exe");
}

TEST_F(Install, CatalogueDeletesUntrustedInstallersUnstarted) {
  DurvelSlot record;
  receive(record, DURVEL_FOLDER, "tool.exe", unsigned_bytes);
  auto prepared = take_durvel_installer(record);
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(durvel_install_task(*prepared, platform::system_runner(), *checker).error(),
            "installer signature not trusted");
  EXPECT_FALSE(fs::exists(prepared->file));
  EXPECT_TRUE(standins.calls().empty());
}

TEST_F(Install, CatalogueInstallerThatCannotStartLeavesNothing) {
  standins.remove("cmd");
  DurvelSlot record;
  const std::string path = receive(record, DURVEL_FOLDER, "tool.exe", signed_bytes);
  auto prepared = take_durvel_installer(record);
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(durvel_install_task(*prepared, platform::system_runner(), *checker).error(),
            "program not found");
  // The record gave the file up: a copy left in its private folder would
  // never be used again.
  EXPECT_TRUE(names_in(fs::path(path).parent_path()).empty());
}

TEST_F(Install, CatalogueCommandLinesByKind) {
  AcceptAll accept;
  const std::pair<const char*, std::function<Argv(const std::string&)>> cases[] = {
      {"Setup.MSI",
       [](const std::string& f) {
         return Argv{"cmd", "/C", "start", "", "/wait", "msiexec", "/i", f, "/qn"};
       }},
      {"app.AppImage",
       [](const std::string& f) { return Argv{"cmd", "/C", "start", "", "/wait", f, "/S"}; }},
      {"tool.deb",
       [](const std::string& f) { return Argv{"cmd", "/C", "start", "", "/wait", f, "/S"}; }},
  };
  for (const auto& [name, expected] : cases) {
    DurvelSlot record;
    receive(record, DURVEL_FOLDER, name, "bytes");
    auto prepared = take_durvel_installer(record);
    ASSERT_TRUE(prepared.ok());
    ASSERT_TRUE(durvel_install_task(*prepared, platform::system_runner(), accept).ok());
    EXPECT_EQ(standins.calls().back(), expected(prepared->file.string())) << name;
  }
}

TEST_F(Install, ABeginAfterTheTakeCannotSwapTheInstaller) {
  DurvelSlot record;
  const std::string path = receive(record, DURVEL_FOLDER, "tool.exe", signed_bytes);
  auto prepared = take_durvel_installer(record);
  ASSERT_TRUE(prepared.ok());
  // The panel starts the same download again while the installer waits.
  EXPECT_EQ(receive(record, DURVEL_FOLDER, "tool.exe", unsigned_bytes), path);
  EXPECT_NE(prepared->file, fs::path(path));
  ASSERT_TRUE(durvel_install_task(*prepared, platform::system_runner(), *checker).ok());
  EXPECT_EQ(standins.calls().at(0).at(5), prepared->file.string());
  EXPECT_EQ(read_file(path), unsigned_bytes);
}

}  // namespace
}  // namespace tovra::durvel
