#pragma once
// Test installers with real Authenticode signatures: a minimal PE32 image, a
// throw-away CA and publisher certificates made with openssl, signatures made
// with osslsigncode.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace tovra::testing {

// A minimal valid PE32 executable: headers and one code section holding
// `payload` (at most 512 bytes), padded to the file alignment.
std::string make_pe32(std::string_view payload);

class SigningFixture {
 public:
  // Makes a root CA in a fresh folder under the temporary folder.
  SigningFixture();
  ~SigningFixture();
  SigningFixture(const SigningFixture&) = delete;
  SigningFixture& operator=(const SigningFixture&) = delete;

  // The PEM file holding the CA, for the checker's CA-file option.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  const std::filesystem::path& dir() const { return dir_; }

  // Who issues a signing certificate: this fixture's root (the one ca_file()
  // holds), or a stranger: a second root that nobody trusts.
  enum class Issuer { Root, Stranger };

  // Signs `in` into `out` with a certificate whose subject is CN=<publisher>
  // and whose extended key usage is `usage`, issued by this CA (made on first
  // use). `out` must not exist.
  void sign(const std::filesystem::path& in, const std::filesystem::path& out,
            const std::string& publisher, const std::string& usage = "codeSigning");
  // The same with a code-signing certificate of `issuer`; nest adds the
  // signature to those `in` already carries (a nested signature) instead of
  // making it the primary one.
  void sign_as(const std::filesystem::path& in, const std::filesystem::path& out,
               const std::string& publisher, Issuer issuer, bool nest = false);

  // The code-signing certificate (PEM) that signs as `publisher` for `issuer`.
  std::filesystem::path certificate(const std::string& publisher, Issuer issuer = Issuer::Root) {
    return publisher_cert(publisher, "codeSigning", issuer);
  }

  // A signed PE image of `payload` written to `out`.
  void write_signed_pe(const std::filesystem::path& out, std::string_view payload,
                       const std::string& publisher);

  // One fixture per test program.
  static SigningFixture& shared();

 private:
  std::filesystem::path publisher_cert(const std::string& publisher, const std::string& usage,
                                       Issuer issuer = Issuer::Root);
  void run_sign(const std::filesystem::path& cert, const std::filesystem::path& in,
                const std::filesystem::path& out, bool nest);

  std::filesystem::path dir_;
  std::map<std::string, std::filesystem::path> certs_;
  int next_ = 0;
};

}  // namespace tovra::testing
