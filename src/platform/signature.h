#pragma once
// Installer signatures. An installer runs only when its code signature is
// valid, chains to a trusted root and was made by the configured publisher.
//
// On Linux, Windows installers (.exe, .msi) are checked with osslsigncode
// against the system trust store (or a CA file given in the options). A file
// may carry nested signatures besides its primary one; only the primary one
// counts: its signer certificate names the publisher (read with OpenSSL), and
// that same signature, bound to that certificate, is the one that must verify.
// A kind that has no such verification here is refused.

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/process.h"

namespace tovra::platform {

// The one answer for every refused installer.
inline constexpr std::string_view SIGNATURE_NOT_TRUSTED = "installer signature not trusted";

class SignatureChecker {
 public:
  virtual ~SignatureChecker() = default;
  // Success, or SIGNATURE_NOT_TRUSTED.
  virtual Result<void> verify(const std::string& path) = 0;
};

struct SignatureOptions {
  std::string publisher;  // the name the signer certificate must carry
  std::string ca_file;    // PEM roots to trust; empty: the system trust store
};

// The signer of a signature: the publisher's name as its certificate's subject
// shows it (its first commonName, else its first organizationName; the empty
// text when it has neither) and the SHA-256 of the certificate (DER), in
// lower-case hex.
struct Signer {
  std::string publisher;
  std::string certificate_sha256;
};

// The signer of the primary signature. der is the file's PKCS#7 SignedData as
// extracted (nested signatures ride inside it as unsigned attributes and are
// not looked at); the signer certificate is the one its single SignerInfo
// names, and a certificate that limits its uses must allow code signing.
Result<Signer> primary_signer(std::string_view pkcs7_der);

// Authenticode verification through osslsigncode, run by `runner`.
std::unique_ptr<SignatureChecker> make_authenticode_checker(Runner& runner,
                                                            SignatureOptions options);

// The production checker: the system runner, the system trust store and the
// build's INSTALLER_PUBLISHER.
SignatureChecker& system_signature_checker();

}  // namespace tovra::platform
