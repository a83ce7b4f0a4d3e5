#include "platform/signature.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/fake_runner.h"
#include "signing_fixture.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;
using testing::SigningFixture;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

class SignatureCheck : public ::testing::Test {
 protected:
  SigningFixture& signing = SigningFixture::shared();
  fs::path dir = signing.dir();
  std::unique_ptr<SignatureChecker> checker =
      make_authenticode_checker(system_runner(), {"Tovra", signing.ca_file().string()});
};

TEST_F(SignatureCheck, AcceptsOnlyTheConfiguredPublishersValidSignature) {
  const fs::path good = dir / "good.exe";
  signing.write_signed_pe(good, "\xC3", "Tovra");
  signing.write_signed_pe(dir / "other.exe", "\xC3", "Other Maker");
  signing.write_signed_pe(dir / "longer.exe", "\xC3", "Tovra Tools");
  write(dir / "unsigned.exe", testing::make_pe32("\xC3"));
  std::string flipped = read(good);
  flipped[0x205] ^= 0x01;  // inside the signed code section
  write(dir / "flipped.exe", flipped);
  signing.sign(dir / "unsigned.exe", dir / "server.exe", "Tovra", "serverAuth");
  fs::copy_file(good, dir / "good.AppImage");
  fs::copy_file(good, dir / "GOOD.EXE");

  struct Case {
    const char* file;
    bool trusted;
  };
  const Case cases[] = {
      {"good.exe", true},    {"GOOD.EXE", true},       {"other.exe", false},
      {"longer.exe", false}, {"unsigned.exe", false},  {"flipped.exe", false},
      {"server.exe", false}, {"good.AppImage", false}, {"missing.exe", false},
  };
  for (const auto& c : cases) {
    auto r = checker->verify((dir / c.file).string());
    EXPECT_EQ(r.ok(), c.trusted) << c.file;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), SIGNATURE_NOT_TRUSTED) << c.file;
    }
  }
}

TEST_F(SignatureCheck, TheSystemTrustStoreDoesNotKnowTheTestRoot) {
  const fs::path good = dir / "store.exe";
  signing.write_signed_pe(good, "\x90\xC3", "Tovra");
  ASSERT_TRUE(checker->verify(good.string()).ok());
  auto system_store = make_authenticode_checker(system_runner(), {"Tovra", ""});
  EXPECT_EQ(system_store->verify(good.string()).error(), SIGNATURE_NOT_TRUSTED);
}

TEST(SignatureCheckRunner, AMissingVerifierRefusesAndTheCommandLineIsFixed) {
  FakeRunner fake;  // answers "program not found" to everything
  auto checker = make_authenticode_checker(fake, {"Tovra", "/x/ca.pem"});
  EXPECT_EQ(checker->verify("/d/Setup.msi").error(), SIGNATURE_NOT_TRUSTED);
  ASSERT_EQ(fake.argvs().size(), 1u);
  EXPECT_EQ(fake.argvs()[0], (std::vector<std::string>{"osslsigncode", "verify", "-CAfile",
                                                       "/x/ca.pem", "-in", "/d/Setup.msi"}));
  // A kind without verification never reaches the tool.
  EXPECT_EQ(checker->verify("/d/tool.deb").error(), SIGNATURE_NOT_TRUSTED);
  EXPECT_EQ(fake.argvs().size(), 1u);
}

TEST(SignerPublisher, RefusesWhatIsNotSignedData) {
  const std::string cases[] = {"", "garbage", std::string("\x30\x03\x02\x01\x01", 5)};
  for (const auto& der : cases) {
    EXPECT_FALSE(signer_publisher(der).ok());
  }
}

}  // namespace
}  // namespace tovra::platform
