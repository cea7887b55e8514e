// What the sign-in coordinator uses and does not build itself: the custody inspection (the
// custody key's gate), the tracker of leased effects (effects.h builds one), the failure rules of
// the identity provider and the diagnostic causes (the native failure classification and the
// admission causes), and the account-scoped bindings (signalling token leases and AI task
// effects) it retires with its state lock held. The identity owner wires them in when it builds
// the coordinator (CoordinatorOptions, coordinator.h); the bindings reach the coordinator's
// state through SignInCoordinator::lockSession.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/signin/records.h"

namespace kiv::clients::identity {

// Lock ranks of the identity runtime: the recovery lock before the state lock, the state lock
// before the tracker's and a signalling lease's own lock. A graph store lock taken inside a
// write permit's commit ranks above the state lock.
inline constexpr int kRecoveryLockRank = 1100;
inline constexpr int kSessionLockRank = 1200;
inline constexpr int kEffectTrackerLockRank = 1300;
inline constexpr int kSignalLeaseLockRank = 1400;

// How a provider attempt acquires its token.
using acquisitionMode = uint8_t;
inline constexpr acquisitionMode interactiveMode = 1;
inline constexpr acquisitionMode silentMode = 2;
inline constexpr acquisitionMode taskRefreshMode = 3;
inline constexpr acquisitionMode resourceTokenMode = 4;

// What the custody reports about itself.
struct custodyInspection {
  std::string ProductNamespace;
  std::string AccessGroup;
  bool DataProtection = false;
  bool Synchronizable = false;
  bool DeviceOnly = false;
  bool FileFallback = false;
  bool Exportable = false;
  bool SharedWithLegacy = false;
  std::string SDKAccessibility;
  std::string KivAccessibility;
  uint64_t CacheGeneration = 0;
  bool Available = false;
  bool Locked = false;
  bool SecondTokenJournal = false;
};

class custodyGate {
 public:
  virtual ~custodyGate() = default;
  virtual Result<custodyInspection> Inspect(const Context& ctx) = 0;
};

// The tracker of leased effects. Begin gives the effect's context and its once-only release;
// CancelAndJoin cancels every running effect and returns when each has been released, except
// the effect `caller` runs under (a canceller inside its own effect cannot wait for itself).
struct EffectBegun {
  Context ctx;
  std::function<void()> release;
};
class effectPort {
 public:
  virtual ~effectPort() = default;
  virtual EffectBegun Begin(const Context& ctx, const signin::Epoch& epoch) = 0;
  virtual void CancelAndJoin(const signin::Epoch& epoch, const Context* caller) = 0;
};

// The identity provider's failure classes: 1 unclassified, 2 session lapsed (interaction
// needed), 3 cancelled, 4 conflict, 5 temporarily unavailable.
using FailureClass = uint8_t;

// Pure rules the coordinator applies: the classification of a provider error for an attempt of
// `mode`, and the diagnostic cause of an operation's outcome (none for success).
struct CoordinatorRules {
  std::function<FailureClass(const Error& err, acquisitionMode mode)> classifyNativeFailure;
  std::function<uint8_t(const std::optional<Error>& err)> AdmissionDiagnosticCause;
};

// The account-scoped bindings issued beside the coordinator. Both calls are made with the
// coordinator's state lock held and must not call back into the coordinator.
class SessionBindings {
 public:
  virtual ~SessionBindings() = default;
  // Cancels every running AI task effect, recording `cause` as the reason.
  virtual void cancelTasksLocked(uint8_t cause) = 0;
  // Retires every live signalling token lease (marked dead, its retired signal fired) and
  // forgets them.
  virtual void RetireSignalLeasesLocked() = 0;
};

}  // namespace kiv::clients::identity
