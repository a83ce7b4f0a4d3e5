#pragma once
// Installer signatures. An installer runs only when its code signature is
// valid, chains to a trusted root and was made by the configured publisher.
//
// On Linux, Windows installers (.exe, .msi) are checked with osslsigncode
// against the system trust store (or a CA file given in the options), and the
// publisher is read from the signer certificate with OpenSSL. A kind that has
// no such verification here is refused.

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

// The publisher's name as a certificate's subject shows it: its first
// commonName, else its first organizationName (the empty text when it has
// neither). der is the signature's PKCS#7 SignedData; the signer certificate
// is the one its single SignerInfo names.
Result<std::string> signer_publisher(std::string_view pkcs7_der);

// Authenticode verification through osslsigncode, run by `runner`.
std::unique_ptr<SignatureChecker> make_authenticode_checker(Runner& runner,
                                                            SignatureOptions options);

// The production checker: the system runner, the system trust store and the
// build's INSTALLER_PUBLISHER.
SignatureChecker& system_signature_checker();

}  // namespace tovra::platform
