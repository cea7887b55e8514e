// For tests: a code-signing certificate hierarchy and a timestamp authority made with the
// openssl command line, and signing with them (detached CMS signatures, PE images through
// osslsigncode with its built-in timestamp authority).
#pragma once

#include <openssl/pkcs7.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/authenticode/authenticode.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::platform::testing {

inline constexpr const char* kTestEKU = "1.3.6.1.4.1.55555.1.7";
inline constexpr const char* kTestPublisher = "KIVPUBLISHER0001";

std::string ReadFile(const std::string& path);
// A signed PE image with its signature decoded, changed by `edit` and written back in place
// (the image digest does not cover it); empty (with a test failure) when a step fails.
std::string EditPESignature(const std::string& image, const std::function<bool(PKCS7*)>& edit);
// Runs a shell command quietly; its exit status.
int Sh(const std::string& cmd);
// The SHA-256 of a PEM certificate's DER bytes, lower-case hexadecimal.
std::string CertificateSHA256(const std::string& dir, const std::string& pem);

// Under `dir`: root -> intermediate -> issuing -> signers, and a timestamp authority under a
// root of its own. Signers:
//   "leaf"    the pinned publisher (the profile's usage and organizational unit);
//   "wrongou" another organizational unit;
//   "noeku"   the code-signing usage only;
//   "short"   signed by the intermediate directly (a chain of three);
//   "long"    below one more CA under the issuing certificate (a chain of five);
//   "future"  the pinned publisher, valid only from tomorrow;
//   "expired" the pinned publisher, valid until yesterday.
// "chain-issuing2.pem" holds another issuing certificate of the same name and key, with the
// intermediate and the root.
class SigningPKI {
 public:
  // Null (with a test failure recorded) when a command fails.
  static std::unique_ptr<SigningPKI> Make(const std::string& dir);

  const std::string& dir() const { return dir_; }
  // The profile pinning this hierarchy, trusting the timestamp authority's root.
  PublisherProfile Profile() const;

  struct Detached {
    std::string signer = "leaf";
    std::string digest = "sha256";
    int timestamps = 1;                   // RFC 3161 timestamp attributes added
    bool pkcs9_countersignature = false;  // an older-form countersignature attribute added
    std::string chain;                    // the certificates sent beside the signer's, when set
    bool timestamp_content = false;       // the timestamp over the content, not the signature
    int token_signers = 1;                // signers of the timestamp token (copies of the one)
  };
  // A detached DER CMS signature over content; empty (with a test failure) when signing fails.
  std::string SignDetached(const std::string& content, const Detached& options) const;
  std::string SignDetached(const std::string& content) const { return SignDetached(content, Detached{}); }

  // A signature built here instead of by osslsigncode, for the forms that tool does not make.
  struct Crafted {
    std::string signer = "leaf";
    // The algorithm the indirect data names and digests the image with; the signer's digest is
    // SHA-256 whatever this says.
    std::string indirect_digest = "sha256";
    // The indirect data written with an indefinite length, and the signature made over the
    // content that a reader of its header alone would take (none).
    bool indefinite = false;
  };
  // The PE image `in` (relative to dir()) with one timestamped signature made as told; empty
  // (with a test failure) when a step fails.
  std::string CraftPE(const std::string& in, const Crafted& options) const;

  // Signs the PE image `in` (or, with nest, adds a nested signature to it) into `out`, both
  // relative to dir(); timestamped unless told otherwise; `extra` adds options to the command.
  // Installer packages are signed the same way. True when osslsigncode succeeded.
  bool SignPE(const std::string& in, const std::string& out, const std::string& signer, const std::string& hash,
              bool nest, bool timestamp = true, const std::string& extra = "") const;

 private:
  explicit SigningPKI(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// The WiX source of a small installer package (one file, "payload.txt" beside the source, in
// an embedded cabinet, and one feature "Staged"): `package_attributes` go on its Package element
// and `extra` (such as Property elements) inside its Product element.
std::string WixPackageSource(const std::string& package_attributes, const std::string& extra);

// A temporary folder holding a hierarchy, for a test suite's fixture.
struct SigningFolder {
  TempRoot root;
  std::unique_ptr<SigningPKI> pki;
  const std::string& dir() const { return root.path(); }
};
// Null (with a test failure recorded) when a step fails.
std::unique_ptr<SigningFolder> MakeSigningFolder();

}  // namespace kiv::platform::testing
