// The remote authorization state a boundary may hold beside its local sessions: whether remote
// operators may authorize maintenance, their enrolled device keys with the permissions each holds,
// and the failure windows that throttle remote attempts. A boundary loads it once, when built,
// and adopts a private copy only when every rule holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "host/maintenance/policy.h"

namespace kiv::host::maintenance {

using Id32 = std::array<std::byte, 32>;

struct RemoteFailureWindowState {
  std::vector<int64_t> FailureUnixNanos;
  int64_t LockedUntilUnixNano = 0;
  bool operator==(const RemoteFailureWindowState&) const = default;
};

struct RemotePermission {
  Operation operation;
  Argument argument;
  bool operator==(const RemotePermission&) const = default;
};

struct RemotePublicKey {
  std::string Algorithm;
  std::array<std::byte, 32> Bytes{};
  bool operator==(const RemotePublicKey&) const = default;
};

struct RemoteEnrollment {
  Id32 EnrollmentID{};
  std::string OperatorID;
  std::string Classification;
  RemotePublicKey DevicePublicKey;
  Id32 KeyFingerprint{};
  Id32 HostInstanceID{};
  std::vector<RemotePermission> Scope;
  int64_t IssuedAtUnixSeconds = 0;
  int64_t ExpiresAtUnixSeconds = 0;
  uint64_t Revision = 0;
  std::string RevocationState;
  uint64_t RevocationRevision = 0;
  bool operator==(const RemoteEnrollment&) const = default;
};

struct RemoteAuthorizationPolicy {
  std::optional<bool> Enabled;
  std::string Model;
  Id32 HostInstanceID{};
  uint64_t PolicyEpoch = 0;
  std::vector<RemoteEnrollment> Enrollments;
  bool operator==(const RemoteAuthorizationPolicy&) const = default;
};

struct RemoteEnrollmentThrottle {
  Id32 EnrollmentID{};
  RemoteFailureWindowState Window;
  bool operator==(const RemoteEnrollmentThrottle&) const = default;
};

struct RemotePreAuthSourceThrottle {
  Id32 SourceID{};
  RemoteFailureWindowState Window;
  bool operator==(const RemotePreAuthSourceThrottle&) const = default;
};

struct RemoteThrottleState {
  std::vector<RemoteEnrollmentThrottle> Enrollments;
  std::vector<RemotePreAuthSourceThrottle> PreAuthSources;
  RemoteFailureWindowState GlobalPreAuth;
  bool operator==(const RemoteThrottleState&) const = default;
};

struct RemoteStoredState {
  uint32_t SchemaVersion = 0;
  uint64_t Generation = 0;
  std::string TerminalState;  // "" or "counter-exhausted"
  RemoteAuthorizationPolicy Policy;
  RemoteThrottleState Throttle;
  bool operator==(const RemoteStoredState&) const = default;
};

struct LoadedRemoteState {
  RemoteStoredState state;
  std::string freshness;  // only "current" is adopted
};

class RemoteStateStore {
 public:
  virtual ~RemoteStateStore() = default;
  virtual Status CompareAndSwapRemoteState(uint64_t expected_generation, const RemoteStoredState& state) = 0;
  virtual Result<LoadedRemoteState> LoadRemoteState() = 0;
  virtual Status ReplaceRemoteStateAfterRecovery(const RemoteStoredState& state) = 0;
};

class RemotePolicyClock {
 public:
  virtual ~RemotePolicyClock() = default;
  virtual Result<Time> RemotePolicyNow() = 0;
  virtual Status ResetRemotePolicyClockAfterRecovery() = 0;
};

// SHA-256 over the fingerprint's domain tag, the algorithm and the key bytes, each as a field.
Id32 RemoteKeyFingerprint(const RemotePublicKey& key);

// The structural rules of a stored record; "remote authorization state unavailable" or
// "remote authorization policy denied".
Status validateRemoteState(const RemoteStoredState& state);
// The structural rules, then the rules that depend on the policy clock's time.
Status validateRemoteStateAt(const RemoteStoredState& state, Time now);
bool validRemoteOperatorID(std::string_view id);

// What a boundary keeps of the remote state after loading.
struct RemoteHold {
  RemoteStoredState remoteState;
  bool adopted = false;
  bool remoteReady = false;
  Id32 previousRemoteHostID{};
};

// Loads, validates and copies the record; every refusal leaves the hold empty and not ready.
RemoteHold loadRemoteState(const std::shared_ptr<RemoteStateStore>& store,
                           const std::shared_ptr<RemotePolicyClock>& clock, const std::string& lifecycle);

}  // namespace kiv::host::maintenance
