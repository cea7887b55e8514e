// The unattended preflight: setup record, canonical bytes of setup, ok, open and host metadata,
// and verification of the service's signature over the ok and open values.
#pragma once

#include <string>
#include <utility>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "p2p/ruzozarwirev3/records.h"
#include "p2p/ruzozarwirev3/signing.h"

namespace kiv::p2p::ruzozarwirev3 {

Status ValidatePreflightSetup(const UnattendedPreflightSetupV3& s);
Result<Bytes> PreflightSetupBytes(const UnattendedPreflightSetupV3& s);
Result<Bytes> PreflightSetupDigest(const UnattendedPreflightSetupV3& s);
Result<Bytes> PreflightOKBytes(const UnattendedPreflightOKValue& v);
Result<Bytes> PreflightOpenBytes(const UnattendedPreflightOpenValue& v);
// The bytes the host's connector key signs; the metadata must first pass the contract check.
Result<Bytes> UnattendedMetadataBytes(const UnattendedHostMetadata& m);

class VerifiedPreflightSetup;

// The setup may be acted on only after these pass: the value's signature by a pinned service
// key, and its window (issuedAt <= now < expiresAt, at most 60 s). They give the setup back as a
// VerifiedPreflightSetup.
Result<VerifiedPreflightSetup> VerifyPreflightOK(const CheckedTime& now, const SignedUnattendedPreflightOK& body,
                                                 const ServerPins& pins);
Result<VerifiedPreflightSetup> VerifyPreflightOpen(const CheckedTime& now, const SignedUnattendedPreflightOpen& body,
                                                   const ServerPins& pins);

// A setup whose ok or open value passed its verification above. Only those two verifications
// make one, and it cannot be changed afterwards, so whatever holds one (a preflight context,
// which lets the unattended password exchange begin) stands on a setup the service signed.
class VerifiedPreflightSetup {
 public:
  const UnattendedPreflightSetupV3& setup() const { return setup_; }

 private:
  explicit VerifiedPreflightSetup(UnattendedPreflightSetupV3 setup) : setup_(std::move(setup)) {}
  friend Result<VerifiedPreflightSetup> VerifyPreflightOK(const CheckedTime&, const SignedUnattendedPreflightOK&,
                                                          const ServerPins&);
  friend Result<VerifiedPreflightSetup> VerifyPreflightOpen(const CheckedTime&, const SignedUnattendedPreflightOpen&,
                                                            const ServerPins&);
  UnattendedPreflightSetupV3 setup_;
};

namespace internal {
// The base64url text of PreflightSetupDigest.
Result<std::string> SetupDigest64(const UnattendedPreflightSetupV3& s);
bool ValidatePreflightInit(const UnattendedPreflightInitBody& b);
bool ValidatePreflightValue(int64_t v, std::string_view type, std::string_view channel_id,
                            std::string_view setup_digest, uint64_t issued_at, uint64_t expires_at,
                            const UnattendedPreflightSetupV3& setup);
Status ValidatePreflightMetadata(const UnattendedHostMetadata& m);
// The metadata bytes without the contract and codec checks (layout only).
Result<Bytes> HostMetadataLayout(const UnattendedHostMetadata& m);
Result<Bytes> TargetsBytes(const std::vector<std::string>& targets);
}  // namespace internal

}  // namespace kiv::p2p::ruzozarwirev3
