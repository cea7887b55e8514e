// The connect factor, host side: for one session the host mints a signed factor context and a
// challenge, answers the device's pake-a with pake-b and its confirm-a with confirm-b, and hands out
// the verified result, which the serving loop reserves and then consumes or aborts.
//
// The factor is a host code shown to the operator (REQUIRED policy) or the host's unattended
// password (OFF policy), whose verifier the unattended secret provider holds. Unattended attempts
// are counted by the durable attempt budget: debited when pake-a arrives, before any key work,
// taken back when the confirmation MAC is right, settled as failed otherwise.
//
// A manager keeps at most one attempt. Every operation runs under the manager's lock, the budget
// and the secret provider included (manager before budget, manager before the secret's custodian).
// A result has its own lock. Every protocol mismatch is ErrPairingFailed, whatever the check; the
// host code is handed out only by Begin, for the operator's display, and never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/pairing/budget.h"
#include "p2p/pairing/code.h"
#include "p2p/pairing/custody.h"
#include "p2p/pairing/factor.h"
#include "p2p/pairing/spake2.h"
#include "p2p/ruzozarwirev3/records.h"

namespace kiv::p2p::pairing {

inline constexpr std::size_t kFactorStartsPerMinute = 5;
inline constexpr Duration kFactorRateWindow = std::chrono::seconds(60);

// The unattended password's generation and salt text as the session authorization announced them.
struct UnattendedFactorBinding : ConnectFactorBinding {
  std::uint64_t PasswordGeneration = 0;
  std::string KdfSaltBase64;
};

// An attempt's stage; a result is verified, reserved (the value of kKeyed) or spent.
enum class FactorAttemptStage : std::uint8_t { kChallenged = 0, kKeyed = 1, kVerified = 2, kSpent = 3, kReserved = 1 };

class ConnectFactorReservation;

// The verified factor of one session, good for one reservation within its context's lifetime.
class ConnectFactorResult : public std::enable_shared_from_this<ConnectFactorResult> {
 public:
  // Binds the result to the session: the given context must be the one the result was proven
  // under, byte for byte. Any refusal burns the result.
  Result<ConnectFactorReservation> Reserve(const ruzozarwirev3::FactorContext& contexts, Time now);

  const ruzozarwirev3::FactorContext& Context() const { return ctx_; }
  const NormalizedFactorContext& Normalized() const { return normalized_; }
  FactorAttemptStage Stage() const;

 private:
  friend class ConnectFactorManager;
  friend class ConnectFactorReservation;
  ConnectFactorResult() = default;

  mutable std::mutex mu_;
  ruzozarwirev3::FactorContext ctx_;
  Bytes contextBytes_;
  NormalizedFactorContext normalized_;
  FactorAttemptStage stage_ = FactorAttemptStage::kVerified;
  std::function<bool()> secretStillCurrent_;
};

// Reserve of a result that may be missing: ErrPairingFailed without one.
Result<ConnectFactorReservation> Reserve(const std::shared_ptr<ConnectFactorResult>& result,
                                         const ruzozarwirev3::FactorContext& contexts, Time now);

class ConnectFactorReservation {
 public:
  ConnectFactorReservation() = default;  // a missing reservation
  // Spends the result: success only while reserved, in force and on the same unattended secret.
  Status Consume(Time now);
  void Abort();
  // The context's expiry; the zero time for a missing reservation.
  Time Deadline() const;

 private:
  friend class ConnectFactorResult;
  explicit ConnectFactorReservation(std::shared_ptr<ConnectFactorResult> result) : result_(std::move(result)) {}
  std::shared_ptr<ConnectFactorResult> result_;
};

class ConnectFactorManager {
 public:
  struct Begun {
    DisplayCode Code;
    ruzozarwirev3::ConnectFactorChallenge Challenge;
  };

  // `identity` is the host's 64-byte Ed25519 key (seed, then public key), copied. The provider and
  // the budget may be missing; unattended starts then fail.
  ConnectFactorManager(const Secret& identity, std::shared_ptr<UnattendedSecretProvider> unattended,
                       std::shared_ptr<DurableUnattendedAttemptBudget> budget);
  // An unattended attempt still waiting for its confirmation is settled as failed.
  ~ConnectFactorManager();
  ConnectFactorManager(const ConnectFactorManager&) = delete;
  ConnectFactorManager& operator=(const ConnectFactorManager&) = delete;

  // A host-code start: at most five accepted per 60 s host-wide and per principal.
  Result<Begun> Begin(Time now, const ConnectFactorBinding& binding);
  Result<ruzozarwirev3::ConnectFactorChallenge> BeginUnattended(Time now, const UnattendedFactorBinding& binding);
  Result<ruzozarwirev3::ConnectFactorPakeB> HandlePakeA(Time now, const ruzozarwirev3::ConnectFactorPakeA& m);
  // The confirm-b reply (the confirm record with type "confirm-b").
  Result<ruzozarwirev3::ConnectFactorConfirmA> HandleConfirmA(Time now, const ruzozarwirev3::ConnectFactorConfirmA& m);
  Result<std::shared_ptr<ConnectFactorResult>> TakeVerified(std::string_view sid, std::string_view attempt, Time now);
  void Cancel(std::string_view sid, std::string_view attempt);

  // Whether the active attempt, if any, still holds w, the scalar, the transcript or a key.
  bool HoldsSecretsForTest() const;
  FactorAttemptStage StageForTest() const;  // kSpent with no attempt

 private:
  struct connectFactorHost {
    FactorAttemptStage stage = FactorAttemptStage::kChallenged;
    ruzozarwirev3::FactorContext ctx;
    Bytes contextBytes;
    NormalizedFactorContext normalized;
    std::string secretToken;
    std::uint64_t secretEpoch = 0;
    Secret w, y;
    Point pB{};
    Secret tt, kcA, kcB;
    bool unattended() const { return normalized.purpose == kConnectUnattendedPurpose; }
    void DropKeys();
  };

  Status PrepareStartLocked(Time now, const ConnectFactorBinding& binding, bool host_code);
  Result<ruzozarwirev3::ConnectFactorChallenge> InstallChallengeLocked(ruzozarwirev3::FactorContext ctx, Secret w,
                                                                       std::string token, std::uint64_t epoch);
  bool SecretStillCurrentLocked(const connectFactorHost& attempt);
  void failHost();
  bool SameAttempt(std::string_view sid, std::string_view attempt) const;

  mutable std::mutex mu_;
  const Secret identity_;
  std::unique_ptr<connectFactorHost> active_;
  std::vector<Time> hostRate_;
  std::map<std::string, std::vector<Time>> byOwner_;
  const std::shared_ptr<UnattendedSecretProvider> unattended_;
  const std::shared_ptr<DurableUnattendedAttemptBudget> budget_;
};

// A snapshot that may carry the unattended factor for this host: present, this host id, a
// generation, an observation, a 16-byte salt, a token and a non-zero verifier.
bool ValidUnattendedSnapshot(const UnattendedSecretSnapshot& s, std::string_view host_id);

}  // namespace kiv::p2p::pairing
