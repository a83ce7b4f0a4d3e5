/*
 * Accepts an installer only if its primary Authenticode signature names the configured publisher
 * and osslsigncode verifies that same signature. check() has the tool extract the signature into a
 * scratch folder, primary_signer() reads the publisher and the certificate's digest from it, and a
 * second run of the tool verifies the file against that digest. verify() writes the detailed
 * reason for a refusal to stderr and gives its caller one fixed text.
 */
#include "platform/signature.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/text.h"
#include "tovra/build_settings.h"

namespace tovra::platform {

namespace fs = std::filesystem;

namespace {

// Applies to each of the two tool runs, so one check can take about four minutes. A run that
// exceeds it counts as failed through success().
constexpr auto VERIFY_TIMEOUT = std::chrono::minutes(2);

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
// Frees the stack but not its certificates, which still belong to the PKCS7 object they came from.
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// Gives the first entry of this kind as UTF-8, or an empty string when it is absent or cannot be
// converted. The length is passed on, so a NUL byte inside the name stays and takes part in
// comparisons.
std::string name_entry(X509_NAME* name, int nid) {
  const int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// A private scratch folder for the extracted signature, removed on scope exit.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::path("/tmp");
    std::string tmpl = (base / "tovra-signature-XXXXXX").string();
    // mkdtemp fills in the X's in place and creates the folder for this user alone. On failure
    // path_ stays empty, which check() treats as a refusal.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code form, because a destructor must not throw; a folder that cannot be removed is
    // left behind.
    fs::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class AuthenticodeChecker final : public SignatureChecker {
 public:
  AuthenticodeChecker(Runner& runner, SignatureOptions options)
      : runner_(runner), options_(std::move(options)) {}

  Result<void> verify(const std::string& path) override {
    auto r = check(path);
    if (r) return {};
    std::fprintf(stderr, "[signature] refused %s: %s\n", text::to_utf8_lossy(path).c_str(),
                 r.error().c_str());
    return err(std::string(SIGNATURE_NOT_TRUSTED));
  }

 private:
  Result<void> check(const std::string& path) {
    if (!text::ascii_iends_with(path, ".exe") && !text::ascii_iends_with(path, ".msi")) {
      return err("no signature verification for this kind of file");
    }
    // The publisher is read from the primary signature first: a name that is
    // not ours is refused without the verification's network fetches.
    ScratchFolder scratch;
    if (scratch.path().empty()) return err("no scratch folder");
    const fs::path sig = scratch.path() / "signature.der";
    RunOptions extract;
    extract.argv = {"osslsigncode", "extract-signature", "-in", path, "-out", sig.string()};
    extract.timeout = VERIFY_TIMEOUT;
    auto extracted = runner_.run(extract);
    if (!extracted) return err("osslsigncode: " + extracted.error());
    if (!extracted->success()) return err("the signature cannot be extracted");
    // A file that cannot be opened yields an empty string, which primary_signer refuses as no
    // signed data.
    std::ifstream in(sig, std::ios::binary);
    std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto signer = primary_signer(der);
    if (!signer) return std::move(signer).take_error();
    // An exact comparison of bytes. Up to here the name is only a claim; the verification below is
    // what backs it.
    if (signer->publisher != options_.publisher) {
      return err("signed by \"" + text::to_utf8_lossy(signer->publisher) + "\"");
    }

    // Without an index the tool accepts a file when any of its signatures
    // verifies, nested ones included. The one that must verify is the primary
    // signature, and it must be made with the certificate whose name was read.
    RunOptions verify;
    verify.argv = {"osslsigncode", "verify"};
    // Without a ca_file the option is left out and the tool's own default applies.
    if (!options_.ca_file.empty()) {
      verify.argv.insert(verify.argv.end(), {"-CAfile", options_.ca_file});
    }
    // The digest ties this run to the certificate read above: another certificate bearing the same
    // publisher name does not pass.
    verify.argv.insert(verify.argv.end(), {"-index", "0", "-require-leaf-hash",
                                           "sha256:" + signer->certificate_sha256, "-in", path});
    verify.timeout = VERIFY_TIMEOUT;
    auto verified = runner_.run(verify);
    if (!verified) return err("osslsigncode: " + verified.error());
    if (!verified->success()) return err("the primary signature does not verify");
    return {};
  }

  // Held by reference, so the runner must outlive the checker.
  Runner& runner_;
  SignatureOptions options_;
};

}  // namespace

// Reads who signed but does not check the signature itself; that is left to the tool.
Result<Signer> primary_signer(std::string_view pkcs7_der) {
  const auto* p = reinterpret_cast<const unsigned char*>(pkcs7_der.data());
  // d2i_PKCS7 moves the pointer it is given, hence the separate p.
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(pkcs7_der.size())));
  if (!p7 || PKCS7_type_is_signed(p7.get()) == 0) return err("no signed data");
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
  // Exactly one signer is required, so the name and the digest cannot come from different
  // certificates.
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return err("not one signer");
  std::unique_ptr<STACK_OF(X509), X509StackFree> signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) != 1) return err("no signer certificate");
  // Borrowed from p7, so it is valid only while p7 lives.
  X509* cert = sk_X509_value(signers.get(), 0);
  // Like the system that runs these installers natively: a certificate that
  // limits its uses must allow code signing.
  if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) == 0) {
    return err("the signer certificate is not for code signing");
  }
  Signer out;
  X509_NAME* subject = X509_get_subject_name(cert);
  out.publisher = name_entry(subject, NID_commonName);
  // The organization stands in only when the common name is missing or empty.
  if (out.publisher.empty()) out.publisher = name_entry(subject, NID_organizationName);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &md_len) != 1) return err("no certificate digest");
  static constexpr char HEX[] = "0123456789abcdef";
  // High half first: byte 0xa7 becomes "a7", and the 32 bytes of SHA-256 become 64 lowercase
  // digits.
  for (unsigned int i = 0; i < md_len; ++i) {
    out.certificate_sha256 += HEX[md[i] >> 4];
    out.certificate_sha256 += HEX[md[i] & 15];
  }
  return out;
}

std::unique_ptr<SignatureChecker> make_authenticode_checker(Runner& runner,
                                                            SignatureOptions options) {
  return std::make_unique<AuthenticodeChecker>(runner, std::move(options));
}

SignatureChecker& system_signature_checker() {
  // Built on the first call, once even with several threads, and shared by later callers.
  static const auto checker = make_authenticode_checker(
      system_runner(), SignatureOptions{std::string(settings::INSTALLER_PUBLISHER), {}});
  return *checker;
}

}  // namespace tovra::platform
