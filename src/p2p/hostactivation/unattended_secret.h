// The host's store of the protected unattended-secret record, in the link state directory:
// "unattended-secret.v1" holds the record as the data protection stand-in sealed it (no header),
// "unattended-secret.v1.tmp" stages a replacement and "unattended-secret.lock" serializes every
// load and swap, across threads and processes. Records are protected under the process user's key
// with an entropy bound to the host id, so a record opens only for the host id it was written for.
//
// A swap compares plaintexts (sealing the same record twice gives different bytes), then writes
// the sealed next record to the staging file, flushes it, moves it over the record with
// write-through and reads it back. It is all or nothing: false, or an error before the move,
// leaves the stored record as it was.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "p2p/pairing/custody.h"
#include "platform/roots/roots.h"

namespace kiv::p2p::hostactivation {

inline constexpr std::string_view kUnattendedSecretFile = "unattended-secret.v1";
inline constexpr std::string_view kUnattendedSecretTempFile = "unattended-secret.v1.tmp";
inline constexpr std::string_view kUnattendedSecretLockFile = "unattended-secret.lock";

// SHA-256 of the fixed 35-byte label (34 characters and a NUL) followed by the host id; an empty
// host id fails with "hostactivation: unattended secret host ID is empty".
Result<crypto::Sha256Digest> UnattendedSecretEntropy(std::string_view host_id);

// Verifies that the state directory is a protected directory (it is neither created nor hardened
// here) and serves the three files in it. A failure is "hostactivation: initialize unattended
// secret backend: %w". The lock is waited for on `clock`, in 10 ms steps, without limit; the
// data protection key lives under `roots`.
Result<std::shared_ptr<pairing::UnattendedSecretBackend>> NewWindowsUnattendedSecretBackend(
    const std::string& state_dir, const platform::Roots& roots, Clock& clock);
// The same under the process's roots and the system clock.
Result<std::shared_ptr<pairing::UnattendedSecretBackend>> NewWindowsUnattendedSecretBackend(
    const std::string& state_dir);

}  // namespace kiv::p2p::hostactivation
