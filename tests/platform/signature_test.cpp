#include "platform/signature.h"

#include <gtest/gtest.h>

#include <cctype>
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
  // Files with a nested signature besides the primary one. Only the primary
  // signature speaks for the file: a self-made certificate in the
  // publisher's name cannot borrow the trust of any other signer.
  using Issuer = SigningFixture::Issuer;
  const fs::path plain = dir / "unsigned.exe";
  signing.sign_as(plain, dir / "self-made.exe", "Tovra", Issuer::Stranger);
  signing.sign_as(dir / "self-made.exe", dir / "impostor.exe", "Other Maker", Issuer::Root, true);
  signing.sign_as(dir / "self-made.exe", dir / "impostor-same-name.exe", "Tovra", Issuer::Root,
                  true);
  signing.sign_as(good, dir / "good-nested-self-made.exe", "Tovra", Issuer::Stranger, true);
  signing.sign_as(good, dir / "good-nested-other.exe", "Other Maker", Issuer::Root, true);
  signing.sign_as(dir / "other.exe", dir / "other-nested-good.exe", "Tovra", Issuer::Root, true);

  struct Case {
    const char* file;
    bool trusted;
  };
  const Case cases[] = {
      {"good.exe", true},    {"GOOD.EXE", true},       {"other.exe", false},
      {"longer.exe", false}, {"unsigned.exe", false},  {"flipped.exe", false},
      {"server.exe", false}, {"good.AppImage", false}, {"missing.exe", false},
      {"self-made.exe", false},
      {"impostor.exe", false},
      {"impostor-same-name.exe", false},
      {"other-nested-good.exe", false},
      {"good-nested-self-made.exe", true},
      {"good-nested-other.exe", true},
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

// Lower-case hex SHA-256 of a PEM certificate's DER, as openssl prints it.
std::string fingerprint(const fs::path& pem) {
  RunOptions o;
  o.argv = {"openssl", "x509", "-in", pem.string(), "-noout", "-fingerprint", "-sha256"};
  auto r = system_runner().run(o);
  EXPECT_TRUE(r.ok() && r->success());
  std::string out;
  if (!r.ok()) return out;
  for (char c : r->out.substr(r->out.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

TEST_F(SignatureCheck, TheCommandLinesAreFixed) {
  write(dir / "unsigned-lines.exe", testing::make_pe32("\xC3"));
  FakeRunner missing;  // answers "program not found" to everything
  auto refusing = make_authenticode_checker(missing, {"Tovra", "/x/ca.pem"});
  EXPECT_EQ(refusing->verify("/d/Setup.msi").error(), SIGNATURE_NOT_TRUSTED);
  ASSERT_EQ(missing.argvs().size(), 1u);
  EXPECT_EQ(missing.argvs()[0].size(), 6u);
  EXPECT_EQ(missing.argvs()[0],
            (std::vector<std::string>{"osslsigncode", "extract-signature", "-in", "/d/Setup.msi",
                                      "-out", missing.argvs()[0].back()}));
  // A kind without verification never reaches the tool.
  EXPECT_EQ(refusing->verify("/d/tool.deb").error(), SIGNATURE_NOT_TRUSTED);
  EXPECT_EQ(missing.argvs().size(), 1u);

  // The real signature is read; the verification is asked for the primary
  // signature made with the certificate whose name was read.
  const fs::path file = dir / "lines.exe";
  signing.sign_as(dir / "unsigned-lines.exe", file, "Tovra", SigningFixture::Issuer::Root);
  FakeRunner fake;
  fake.on(
      [](const RunOptions& o) { return o.argv.at(1) == "extract-signature"; },
      [](const RunOptions& o) { return system_runner().run(o); });
  fake.on({"osslsigncode", "verify"}, FakeRunner::exited(0));
  auto checker = make_authenticode_checker(fake, {"Tovra", "/x/ca.pem"});
  EXPECT_TRUE(checker->verify(file.string()).ok());
  ASSERT_EQ(fake.argvs().size(), 2u);
  EXPECT_EQ(fake.argvs()[1],
            (std::vector<std::string>{
                "osslsigncode", "verify", "-CAfile", "/x/ca.pem", "-index", "0",
                "-require-leaf-hash", "sha256:" + fingerprint(signing.certificate("Tovra")), "-in",
                file.string()}));
}

TEST(PrimarySigner, RefusesWhatIsNotSignedData) {
  const std::string cases[] = {"", "garbage", std::string("\x30\x03\x02\x01\x01", 5)};
  for (const auto& der : cases) {
    EXPECT_FALSE(primary_signer(der).ok());
  }
}

}  // namespace
}  // namespace tovra::platform
