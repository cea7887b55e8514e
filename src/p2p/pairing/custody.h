// Custody of the host's unattended secret. The host never keeps the unattended password: it keeps
// a verifier, the password scalar w of that password under the host id, a password generation and
// a 16-byte KDF salt, in a small record that a backend stores protected by the operating system.
//
// UnattendedSecretManager mints a password and installs its verifier (Set, Rotate), removes it
// (Clear, RevokeForRequired), finishes a change that was cut off (RecoverPendingRevocation) and
// publishes what it holds as snapshots. Each change is two compare-and-swap writes with a
// pending-revocation record between them: the admissions resting on the old secret are ended
// (through the lifecycle hook) while the pending record stands, so an interruption leaves a
// record that recovery turns absent, never a half-made secret.
//
// The manager holds its lock for each whole operation, calls into the backend, the authorizer
// and the hook included; those must not call back into it. Every failure is
// ErrUnattendedUnavailable, except a password that ParseUnattendedPassword or the derivation
// refuses (ErrPairingFailed). The backend's, the authorizer's and the hook's errors are not
// passed on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/secret/redacted.h"
#include "base/secret/secret.h"
#include "base/secret/secret_text.h"

namespace kiv::p2p::pairing {

// The change the owner approves and the hook is told of.
inline constexpr std::string_view kUnattendedActionSet = "set";
inline constexpr std::string_view kUnattendedActionRotate = "rotate";
inline constexpr std::string_view kUnattendedActionClear = "clear";

inline constexpr int kUnattendedPasswordSymbols = 26;
inline constexpr std::size_t kUnattendedSaltSize = 16;
inline constexpr std::size_t kUnattendedVerifierSize = 32;
// The two record layouts: version 1 is read only, version 2 is the one written.
inline constexpr std::size_t kUnattendedRecordV1Size = 58;
inline constexpr std::size_t kUnattendedRecordV2Size = 59;

enum class UnattendedSecretState : std::uint8_t { kUnavailable = 0, kAbsent = 1, kPresent = 2 };
// "PRESENT", "ABSENT" or "UNAVAILABLE".
std::string_view UnattendedSecretStateName(UnattendedSecretState state);

// One observation of the custodian. Copies share one verifier, wiped when the last copy goes.
struct UnattendedSecretSnapshot {
  UnattendedSecretState State = UnattendedSecretState::kUnavailable;
  std::string HostID;
  std::uint64_t PasswordGeneration = 0;
  std::string KDFSaltBase64;
  std::string Token;  // "unattended:<generation>:<salt>:<true|false>"
  std::uint64_t ObservationGeneration = 0;

  // The verifier (w, 32 bytes little-endian) of a PRESENT snapshot; empty otherwise.
  const Secret& Scalar() const;

  KIV_REDACTED(UnattendedSecretSnapshot)

 private:
  friend class UnattendedSecretManager;
  std::shared_ptr<const Secret> scalar_;
};

// Whether a fresh observation still shows the secret a held snapshot was taken under: the same
// token, generation, salt and observation generation.
bool SameUnattendedSecret(const UnattendedSecretSnapshot& held, const UnattendedSecretSnapshot& fresh);

// Storage of the protected record. Records cross this interface as plaintext; the backend protects
// them. A swap replaces the stored record with `next` only when it equals `expected` byte for byte
// (an empty `expected`: no record), durably and all at once; false means nothing changed.
class UnattendedSecretBackend {
 public:
  virtual ~UnattendedSecretBackend() = default;
  virtual Result<bool> CompareAndSwapProtectedUnattendedSecret(std::string_view host_id, ByteView expected,
                                                               ByteView next) = 0;
  // The stored record; empty when there is none.
  virtual Result<Secret> LoadProtectedUnattendedSecret(std::string_view host_id) = 0;
};

// The owner's approval of one change: no error means this one change is approved.
class LocalUnattendedOwnerAuthorizer {
 public:
  virtual ~LocalUnattendedOwnerAuthorizer() = default;
  virtual Status AuthorizeUnattendedSecretChange(std::string_view host_id, std::string_view action) = 0;
};

// The end of live admissions: no error means every admission resting on the old secret has been
// ended; `generation` is the one about to be written.
class UnattendedSecretLifecycle {
 public:
  virtual ~UnattendedSecretLifecycle() = default;
  virtual Status RevokeUnattendedSecret(std::string_view host_id, std::uint64_t generation,
                                        std::string_view action) = 0;
};

class UnattendedSecretProvider {
 public:
  virtual ~UnattendedSecretProvider() = default;
  virtual UnattendedSecretSnapshot ObserveUnattendedSecret() = 0;
};

// A decoded record. Valid only as present (verifier not all zero), absent or pending revocation
// (no verifier), always with a generation of at least 1.
struct UnattendedSecretRecord {
  std::uint64_t generation = 0;
  Bytes salt;  // 16 bytes; not examined on reading
  bool present = false;
  bool pending = false;
  Secret verifier;  // 32 bytes
};
// 58 bytes of version 1 or 59 of version 2 in one of the valid states; anything else is
// ErrUnattendedUnavailable.
Result<UnattendedSecretRecord> decodeProtectedUnattendedSecretRecord(ByteView bytes);
// The 59-byte version-2 record. A pending or absent record carries zeros for salt and verifier.
Secret EncodeUnattendedSecretRecord(std::uint64_t generation, ByteView salt, bool present, bool pending,
                                    const Secret* verifier);

class UnattendedSecretManager final : public UnattendedSecretProvider {
 public:
  // A missing backend or authorizer, or an empty host id, gives a manager that observes
  // UNAVAILABLE and refuses every change.
  UnattendedSecretManager(std::string host_id, std::shared_ptr<UnattendedSecretBackend> backend,
                          std::shared_ptr<LocalUnattendedOwnerAuthorizer> authorizer);
  UnattendedSecretManager(const UnattendedSecretManager&) = delete;
  UnattendedSecretManager& operator=(const UnattendedSecretManager&) = delete;

  UnattendedSecretSnapshot ObserveUnattendedSecret() override;
  // Mint a new password, install its verifier with the owner's approval, and hand the password
  // out (once; it is never stored).
  Result<SecretText> Set();
  Result<SecretText> Rotate();
  // Remove the verifier with the owner's approval; RevokeForRequired without asking, when the
  // policy tightens back to the host code alone.
  Status Clear();
  Status RevokeForRequired();
  // Finish a change cut off between its two writes: a pending record of generation g ends absent
  // at g. The only operation that clears the uncertain state.
  Status RecoverPendingRevocation();
  // Installs the hook when none is installed or the installed one is the same object; another
  // hook, or none, cannot replace an installed one.
  Status SetLifecycle(std::shared_ptr<UnattendedSecretLifecycle> lifecycle);

 private:
  Result<SecretText> Install(std::string_view action);
  Status ClearLocked(bool authorize);
  UnattendedSecretSnapshot ObserveLocked();
  // The loaded record for a change: empty counts as absent with generation 0; refuses a pending
  // or invalid record and the last generation.
  Result<std::uint64_t> NextGenerationLocked(const Secret& loaded) const;
  // Swaps the stored record `from` for `to`. A swap that fails or finds another record leaves
  // the manager uncertain.
  Status SwapLocked(ByteView from, ByteView to);
  // A change of the loaded record to generation n in its two writes: a pending record, the
  // admissions under the old secret revoked, then the record holding `verifier` (absent when
  // null).
  Status ChangeThroughPendingLocked(const Secret& loaded, std::uint64_t n, std::string_view action, ByteView salt,
                                    const Secret* verifier);

  std::mutex mu_;
  const std::string host_id_;
  const std::shared_ptr<UnattendedSecretBackend> backend_;
  const std::shared_ptr<LocalUnattendedOwnerAuthorizer> authorizer_;
  std::shared_ptr<UnattendedSecretLifecycle> lifecycle_;
  std::uint64_t observation_generation_ = 0;
  std::string last_observation_;
  bool uncertain_ = false;
};

// The operations on a manager that may be missing: without one, the observation is UNAVAILABLE
// with nothing else filled in, and every other call fails with ErrUnattendedUnavailable.
UnattendedSecretSnapshot ObserveUnattendedSecret(UnattendedSecretManager* manager);
Result<SecretText> Set(UnattendedSecretManager* manager);
Result<SecretText> Rotate(UnattendedSecretManager* manager);
Status Clear(UnattendedSecretManager* manager);
Status RevokeForRequired(UnattendedSecretManager* manager);
Status RecoverPendingRevocation(UnattendedSecretManager* manager);
Status SetLifecycle(UnattendedSecretManager* manager, std::shared_ptr<UnattendedSecretLifecycle> lifecycle);

// What a host's composition hands the manager where it has no storage or no approval for the
// unattended secret: each refuses every call with ErrUnattendedUnavailable, and the provider
// observes UNAVAILABLE and nothing else.
class RefusingUnattendedSecretBackend final : public UnattendedSecretBackend {
 public:
  Result<bool> CompareAndSwapProtectedUnattendedSecret(std::string_view, ByteView, ByteView) override;
  Result<Secret> LoadProtectedUnattendedSecret(std::string_view) override;
};
class RefusingUnattendedOwnerAuthorizer final : public LocalUnattendedOwnerAuthorizer {
 public:
  Status AuthorizeUnattendedSecretChange(std::string_view, std::string_view) override;
};
class UnavailableUnattendedSecretProvider final : public UnattendedSecretProvider {
 public:
  UnattendedSecretSnapshot ObserveUnattendedSecret() override;
};

}  // namespace kiv::p2p::pairing
