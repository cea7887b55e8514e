// The publisher check of program files against a pinned code-signing profile.
//
// The profile pins five build-time values: the publisher identifier (16 characters), the
// object identifier of the signer profile's extended key usage, and the SHA-256 digests (of the
// DER encoding) of the root, the intermediate and the issuing certificate. It also carries the
// machine's trusted root certificates, where a timestamp authority's chain must end.
//
// One signature passes when
//   - its signer's digest algorithm is SHA-256;
//   - it carries exactly one RFC 3161 timestamp (the unsigned attribute 1.3.6.1.4.1.311.3.3.1,
//     one value of 1 byte to 1 MiB) and no PKCS #9 countersignature, among 1 to 32 unsigned
//     attributes; the timestamp token has one signer, a certificate, a valid signature over a
//     message imprint of the signature value, and a timestamping chain ending at a trusted root;
//   - the signing certificate chains, at the timestamp's time, to the pinned root through the
//     issuing and the intermediate certificate and nothing else (exactly four certificates, the
//     pinned root the only trust anchor); and
//   - the signing certificate carries the profile's extended key usage and names the publisher
//     identifier as its subject's organizational unit.
// Revocation is not checked: these machines have no revocation source to ask.
//
// PE images are checked by their embedded Authenticode signature: the primary signature or one
// of at most 8 nested ones must pass; an image carrying more nested signatures is refused.
//
// Windows Installer packages (compound files) are checked by the signature in their stream
// "\x05DigitalSignature", over the package's content digest (msidigest.h), under the same
// primary-or-nested rule.
//
// Rule for files that are neither PE images nor installer packages (the Linux programs): the file is accepted when its
// detached CMS signature (the member "<file>.p7s", DER SignedData without embedded content, one
// signer) verifies over the file's bytes and passes the signature rules above.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "platform/pinned/pinned.h"

namespace kiv::platform {

struct PublisherProfile {
  std::string publisher_id;
  std::string eku_oid;
  std::string root_sha256;          // 64 hexadecimal digits
  std::string intermediate_sha256;  // 64 hexadecimal digits
  std::string issuing_sha256;       // 64 hexadecimal digits: the certificate above the signer
  // The machine's trusted root certificates (PEM) for timestamp authorities.
  std::string timestamp_roots_pem;
};

// "updatefeed: publisher or metadata authentication failed"
const Error& ErrPublisherAuthentication();

// The most nested signatures an image may carry beside its primary one.
inline constexpr size_t kMaxNestedSignatures = 8;

// The profile's values are well formed: a 16-character identifier, a dotted object identifier,
// three digests.
Status ValidateProfile(const PublisherProfile& profile);

// Verifies a detached CMS signature over content.
Status VerifyDetachedCMS(ByteView content, ByteView signature, const PublisherProfile& profile);

// Verifies the embedded Authenticode signature of a PE image: the image digest over everything
// but the checksum, the certificate-table entry and the table (with SHA-256, the digest the
// signer names), the PKCS#7 signature over the indirect data, and the signature rules above, for the
// primary or one of the nested signatures.
// A context that ends before a signature passes, or once one has, gives its error instead.
Status VerifyAuthenticode(ByteView image, const PublisherProfile& profile,
                          const Context& ctx = Context::Background());

// Verifies the Authenticode signature of a Windows Installer package: the digest its signature
// names must be the package's content digest (SHA-256), and the primary or one of at most 8
// nested signatures must pass the signature rules above. A context that ends before a signature
// passes, or once one has, gives its error instead.
Status VerifyMSIAuthenticode(ByteView package, const PublisherProfile& profile,
                             const Context& ctx = Context::Background());

// Opens a file for the check: an absolute path, not beginning with "//" and without a colon,
// opened without following links, that must be a regular file with one link whose final path is
// the path (both cleaned). Any failure is ErrPublisherAuthentication.
Result<PinnedHandle> OpenRetained(const std::string& path);

// The publisher check of an open file: the file is opened again by its own name with
// OpenRetained and both must be the same file; then a PE image is checked by its embedded
// signature, an installer package (a compound file, at most 1 GiB) by its signature stream, and
// any other file by its detached signature, read through the reopened handle.
// Every failure is ErrPublisherAuthentication (or the context's error).
Status VerifyPublisherFile(const Context& ctx, const PinnedHandle& file, const PinnedHandle* signature,
                           const PublisherProfile& profile);

}  // namespace kiv::platform
