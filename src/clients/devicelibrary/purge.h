// Purge intents: the record that a device credential bound to a deleted profile (or to a lost
// credential binding) may be purged once that deletion is committed, kept in purge-intents.json
// beside state.json, and the generation fence the purge worker deletes the credential under.
//
// purge-intents.json is "KIV-DEVICE-PURGE-V1\0", a fresh 12-byte nonce and the AES-256-GCM seal
// (the 20 magic bytes as additional data, the library's own wrapping key) of one JSON array of
// intents; there is no unsealed form. A missing file is an empty list. The file is read and
// written only inside DeviceRepository::withPurgeStore, under the repository's lock and lease.
//
// The purge file never changes state.json, and no publication of state.json changes it.
//
// The purge worker's order: PurgeIntents; a Snapshot and DeviceIntentCommitted for each intent;
// RemoveLivePurgeIntent for a live one; for a committed one the credential's deletion inside
// WithGenerationFence at the judged snapshot's generation, then RemovePurgeIntent; on "device
// library generation changed" it judges again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/lenient.h"
#include "clients/devicelibrary/model.h"

namespace kiv::clients::devicelibrary {

inline constexpr std::string_view kPurgeMagic{"KIV-DEVICE-PURGE-V1\0", 20};
inline constexpr std::size_t kPurgeFileLimit = 8u << 20;         // 8,388,608: read and write bound
inline constexpr std::size_t kPurgeMaxIntents = 1024;            // accepted on reading; before a put
inline constexpr std::size_t kPurgePutSealedLimit = 1u << 20;    // 1,048,576 after a put
inline constexpr std::size_t kPurgeRemoteMaxIntents = 512;       // after a remote-delete recording
inline constexpr std::size_t kPurgeRemoteSealedLimit = 1u << 19;  // 524,288

struct DevicePurgeIntent {
  std::int64_t V = 2;
  // The deleted profile's handle, or for a lost credential binding the credential's handle;
  // unique within the file.
  std::string ProfileHandle;
  std::string Principal;
  std::string Scope;
  std::string ProfileLogicalID;
  std::string CredentialLogicalID;
  std::string DeviceCredentialID;
  // The library generation from which the deletion is visible.
  std::uint64_t ExpectedGeneration = 0;
  bool operator==(const DevicePurgeIntent&) const = default;
  static const json::LenientMembers<DevicePurgeIntent>& Members();
};

// V 2, a device principal, a 64-digit lower-case hex scope, a generation of 1 to 2^53 - 1, and the
// four texts 1 to 255 bytes long.
bool ValidPurgeIntent(const DevicePurgeIntent& intent);

// The plaintext of the purge file: the list as one JSON array ("[]" when empty).
Result<std::string> EncodePurgeIntents(const std::vector<DevicePurgeIntent>& intents);
// The strict read of a plaintext: one array (null refused), known members only, at most 1,024
// intents, every one valid, no profile handle twice; "invalid device library state" otherwise.
Result<std::vector<DevicePurgeIntent>> DecodePurgeIntents(std::string_view json_text);

// The intents a change of `principal`'s compartment from `before` to `after` calls for: the
// credentials of profiles the change deleted, then the credential bindings it lost that no
// profile intent covers. Empty both for nothing to record and for any failure.
std::vector<DevicePurgeIntent> DeviceRemoteDeleteIntents(const std::string& principal, const DeviceSnapshot& before,
                                                         const DeviceSnapshot& after);

// The judgement of one intent against a snapshot.
//   live:      the profile is not deleted and the snapshot has reached the intent's generation,
//              so the deletion the intent waits for was never published or has been undone;
//   committed: the profile is absent or deleted and the generation is reached;
//   neither:   pending; the generation is not reached yet (also while the profile still looks
//              live: the deletion may be about to be published).
// "invalid device library state" when the principal's compartment is missing or re-scoped.
struct PurgeDecision {
  bool committed = false;
  bool live = false;
};
Result<PurgeDecision> DeviceIntentCommitted(const DeviceSnapshot& snapshot, const DevicePurgeIntent& intent);

}  // namespace kiv::clients::devicelibrary
