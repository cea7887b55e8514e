// The local authorization layer in front of every maintenance mutation of the installed host.
// A mutation runs only through a two-step exchange on one Boundary: Challenge binds a request to
// the calling session's process and issues a single-use challenge; Invoke checks everything
// again, lets the session approve the frozen request, takes a guard on the target, spends the
// challenge once and only then runs the executor. Every refusal goes to the audit hook.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/maintenance/policy.h"
#include "host/maintenance/remote.h"

namespace kiv::host::maintenance {

inline constexpr std::string_view kAdminEndpoint = "admin";

// The process behind a session.
struct Peer {
  std::string Principal;  // the account SID
  uint32_t ProcessID = 0;
  uint64_t ProcessStart = 0;
  Id32 Credential{};

  bool Valid() const;
  // SHA-256 over the principal, the process id and start, and the credential, each as a field.
  Id32 Binding() const;
  bool operator==(const Peer&) const = default;
};

struct Challenge {
  Id32 Nonce{};
  Id32 Digest{};
  Time ExpiresAt;
  bool operator==(const Challenge&) const = default;
};

// What a session is asked to approve.
struct Authorization {
  maintenance::Challenge challenge;
  maintenance::Request request;
  maintenance::Mutation mutation;
  maintenance::Peer peer;
  std::string Mode;   // always "local"
  std::string State;  // "authorizing" when handed to the session
  Id32 ConnectionID{};
  Id32 AttemptID{};
  bool operator==(const Authorization&) const = default;
};

struct AuditEvent {
  Time At;
  std::string endpoint;
  Operation operation;
  std::string Reason;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual Status Authorize(const Context& ctx, const Authorization& authorization, ByteView proof) = 0;
  virtual Status AuthorizeConnector() = 0;
  virtual Status Close() = 0;
  virtual std::string Endpoint() = 0;
  virtual Result<maintenance::Peer> Peer() = 0;
};

// Optional capabilities a session may also offer.
class ConnectionBoundSession {
 public:
  virtual ~ConnectionBoundSession() = default;
  virtual Id32 ConnectionID() = 0;
};

struct LocalAuthorityGeneration {
  Id32 key{};
  bool operator==(const LocalAuthorityGeneration&) const = default;
};

class LocalAuthorityGuard {
 public:
  virtual ~LocalAuthorityGuard() = default;
  virtual bool CommitAllowed(const LocalAuthorityGeneration& generation) = 0;
};

class LocalAuthorityReferenceGuard : public LocalAuthorityGuard {
 public:
  virtual void ReleaseAttempt(const LocalAuthorityGeneration& generation) = 0;
  virtual bool RetainAttempt(const LocalAuthorityGeneration& generation) = 0;
};

struct LocalAuthorityBinding {
  std::shared_ptr<LocalAuthorityGuard> guard;
  LocalAuthorityGeneration generation;
};

class LocalAuthorityBoundSession {
 public:
  virtual ~LocalAuthorityBoundSession() = default;
  virtual Result<LocalAuthorityBinding> BindLocalAuthority() = 0;
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual Status Execute(const Context& ctx, const Mutation& mutation) = 0;
};

// Releases the hold a mutation guard took on its target.
using MutationCloser = std::function<void()>;

struct BoundaryConfig {
  Policy policy;
  Duration ttl{0};                                   // 0: 30 s
  std::function<Time()> now;                         // none: the system clock
  std::function<Status(std::span<std::byte>)> random;  // none: the system's cryptographic source
  PathValidator validatePaths;
  std::function<Result<MutationCloser>(const Mutation&)> guardMutation;
  int64_t maxChallenges = 0;                         // 0: 1024
  std::function<void(const AuditEvent&)> audit;      // none: a line on standard error
  std::shared_ptr<RemoteStateStore> remoteStore;
  std::shared_ptr<RemotePolicyClock> remoteClock;
  std::string remoteLifecycle;
};

class Boundary {
 public:
  Boundary(const Boundary&) = delete;
  Boundary& operator=(const Boundary&) = delete;
  // Waits for any approval task a finished Invoke left behind (its context has ended).
  ~Boundary();

  Result<maintenance::Challenge> Challenge(const Context& ctx, const std::shared_ptr<Session>& session,
                                           std::string_view operation, std::string_view argument);
  // Success means the executor ran and returned no error; its error is returned unchanged.
  Status Invoke(const Context& ctx, const std::shared_ptr<Session>& session, std::string_view operation,
                std::string_view argument, const maintenance::Challenge& challenge, ByteView proof,
                Executor* executor);

  // The state of the record held under `nonce`, if the table still holds one.
  std::optional<std::string> RecordState(const Id32& nonce) const;
  bool remoteReady() const { return remote_.remoteReady; }
  // The adopted remote record, if loading adopted one.
  std::optional<RemoteStoredState> remoteState() const;
  const Id32& previousRemoteHostID() const { return remote_.previousRemoteHostID; }

 private:
  struct ChallengeRecord {
    std::string state;
    Authorization frozen;
    std::shared_ptr<Session> local_session;
    LocalAuthorityBinding local_authority;
    bool local_authority_held = false;
  };
  struct Presented;

  explicit Boundary(BoundaryConfig config);
  friend Result<std::unique_ptr<Boundary>> NewBoundary(BoundaryConfig config);

  // The checked steps; `endpoint` is what the session reported once, at the start of the call.
  Result<maintenance::Challenge> IssueChallenge(const Context& ctx, const std::shared_ptr<Session>& session,
                                                std::string_view endpoint, std::string_view operation,
                                                std::string_view argument);
  Status SpendChallenge(const Context& ctx, const std::shared_ptr<Session>& session, std::string_view endpoint,
                        std::string_view operation, std::string_view argument, const maintenance::Challenge& challenge, ByteView proof,
                        Executor* executor);
  Result<Id32> randomID();
  Result<Authorization> reserveLocal(const Context& ctx, const Presented& presented);
  Status commitLocal(const Context& ctx, const Presented& presented, const Authorization& reserved);
  Status Recheck(const Context& ctx, const Presented& presented, bool peer_failure_is_mismatch);
  void finishTerminal(std::string_view state, const maintenance::Challenge& challenge);
  void finishIdentifiedLocalInvoke(std::string_view state, const std::shared_ptr<Session>& session,
                                   const maintenance::Challenge& challenge);
  Status runBounded(const Context& ctx, const std::shared_ptr<Session>& session, const Authorization& authorization,
                    ByteView proof);
  void pruneLocked(Time now);
  static void EndLocked(ChallengeRecord& record, std::string_view state);
  void auditDenial(const std::string& endpoint, std::string_view operation, const Error& failure);

  BoundaryConfig config_;
  std::map<Id32, ChallengeRecord> challenges_;
  mutable std::mutex mu_;
  std::mutex randomMu_;
  RemoteHold remote_;

  // Approval tasks still running; the destructor waits for them.
  std::mutex tasks_mu_;
  std::condition_variable tasks_done_;
  int tasks_ = 0;
};

// Builds a boundary, or refuses the configuration with the first failed check.
Result<std::unique_ptr<Boundary>> NewBoundary(BoundaryConfig config);

// SHA-256 over the mutation's domain tag, operation, argument and target, each as a field.
Id32 mutationDigest(const Mutation& mutation);
// The connection identifier of a session without one of its own: the domain tag, the nonce and
// the peer binding, each as a field.
Id32 localConnectionID(const Id32& nonce, const Id32& binding);
// The audit reason of a failure, looking through wrapping.
std::string auditReason(const Error& failure);

}  // namespace kiv::host::maintenance
