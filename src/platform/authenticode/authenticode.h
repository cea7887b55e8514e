// The publisher check of program files against a pinned code-signing profile.
//
// The profile pins four build-time values: the publisher identifier (16 characters), the
// object identifier of the signer profile's extended key usage, and the SHA-256 digests (of the
// DER encoding) of the root and the intermediate certificate.
//
// Rule for files that are not PE images (the Linux programs): the file is accepted when its
// detached CMS signature (the member "<file>.p7s", DER SignedData without embedded content)
// verifies over the file's bytes, with exactly one signer whose certificate
//   - chains to the pinned root through the pinned intermediate, and nothing else (a chain of
//     exactly three certificates, with the pinned root as the only trust anchor);
//   - carries the profile's extended key usage; and
//   - names the publisher identifier as its subject's organizational unit.
// PE images are checked by their embedded signature under the same chain and signer rules.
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
};

// "updatefeed: publisher or metadata authentication failed"
const Error& ErrPublisherAuthentication();

// The profile's values are well formed: a 16-character identifier, a dotted object identifier,
// two digests.
Status ValidateProfile(const PublisherProfile& profile);

// Verifies a detached CMS signature over content.
Status VerifyDetachedCMS(ByteView content, ByteView signature, const PublisherProfile& profile);

// The most nested signatures an image may carry beside its primary one.
inline constexpr size_t kMaxNestedSignatures = 8;

// Verifies the embedded Authenticode signature of a PE image: the primary signature or one of
// the (at most kMaxNestedSignatures) nested signatures it carries must pass, each on its own: the
// image digest over everything but the checksum, the certificate-table entry and the table
// (with a digest of at least 256 bits), the PKCS#7 signature over the indirect data, and the
// signer rules above.
Status VerifyAuthenticode(ByteView image, const PublisherProfile& profile);

// The publisher check of an open file: a PE image by its embedded signature, any other file by
// its detached signature. Every failure is ErrPublisherAuthentication (or the context's error).
Status VerifyPublisherFile(const Context& ctx, const PinnedHandle& file, const PinnedHandle* signature,
                           const PublisherProfile& profile);

}  // namespace kiv::platform
