// The authentication of an installed client version: its package opened from the install root
// (nothing downloaded), every program file signed by the pinned publisher (a PE image by its
// Authenticode signature, an ELF build by its detached signature), the signed identity in
// KivConnect.exe binding the inventory, the floors those prove equal to the selection's, and the
// package's capability record naming this build's codecs.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/selfupdate/bundle.h"
#include "clients/selfupdate/store.h"
#include "p2p/updatefeed/verifier.h"
#include "platform/authenticode/authenticode.h"

namespace kiv::clients::selfupdate {

inline constexpr int64_t kAuthenticateArtifactLimit = 536870912;
inline constexpr int64_t kAuthenticateExpandedLimit = 1073741824;

// The largest detached signature of a program file read.
inline constexpr int64_t kMaxDetachedSignature = 1 << 20;

// The publisher check of the client's program files: the file read whole through its reader (its
// size exactly as stated, else ErrPackageMismatch; no reader or no size, ErrMetadataAuthentication).
// A PE image: its Authenticode signature under the pinned profile (else ErrMetadataAuthentication;
// a cancelled context gives its error), then the identity it carries (ReadPEIdentity). Any other
// program (the Linux build's ELF files): the detached signature "<name>.p7s" that the bundle holds
// beside it (DetachedSignatureOf), at most kMaxDetachedSignature bytes, verified over the file's
// bytes under the same profile and rules (a missing or failing one ErrMetadataAuthentication),
// then the identity it carries (ReadELFIdentity).
class ProgramPublisher final : public p2p::updatefeed::PublisherVerifier {
 public:
  explicit ProgramPublisher(platform::PublisherProfile profile) : profile_(std::move(profile)) {}
  Result<Bytes> Verify(const Context& ctx, const p2p::updatefeed::File& file,
                       const p2p::updatefeed::ATSProfile& profile) override;

 private:
  Result<Bytes> VerifyDetached(const Context& ctx, const p2p::updatefeed::File& file, ByteView image,
                               const p2p::updatefeed::ATSProfile& profile);
  platform::PublisherProfile profile_;
};

// Opens and authenticates the selection's version through `reader`; the open package, or the
// authentication's error (ErrPackageMismatch for floors or a primary other than the selection's,
// ErrIncompatibleRelease for a capability record that is missing or names other codecs).
Result<std::unique_ptr<p2p::updatefeed::Package>> AuthenticateSelected(
    const Context& ctx, Reader& reader, const Selection& selection, p2p::updatefeed::PublisherVerifier& publisher,
    const p2p::updatefeed::ATSProfile& profile, const std::string& codecs_digest);

}  // namespace kiv::clients::selfupdate
