// The unattended preflight: setup record, canonical bytes of setup, ok, open and host metadata,
// and verification of the service's signature over the ok and open values.
#pragma once

#include <string>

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

// The setup may be acted on only after these pass: the value's signature by a pinned service
// key, and its window (issuedAt <= now < expiresAt, at most 60 s).
Status VerifyPreflightOK(const CheckedTime& now, const SignedUnattendedPreflightOK& body, const ServerPins& pins);
Status VerifyPreflightOpen(const CheckedTime& now, const SignedUnattendedPreflightOpen& body,
                           const ServerPins& pins);

namespace internal {
std::string SetupDigest64(const UnattendedPreflightSetupV3& s);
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
