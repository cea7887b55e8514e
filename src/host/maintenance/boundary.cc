#include "host/maintenance/boundary.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "host/maintenance/errors.h"
#include "host/maintenance/fields.h"

namespace kiv::host::maintenance {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kChallenged = "challenged";
constexpr std::string_view kAuthorizing = "authorizing";
constexpr std::string_view kConsumed = "consumed";
constexpr std::string_view kDenied = "denied";
constexpr std::string_view kExpired = "expired";
constexpr std::string_view kCancelled = "cancelled";
constexpr int kNonceAttempts = 4;

bool AllZero(const Id32& id) {
  return std::all_of(id.begin(), id.end(), [](std::byte b) { return b == std::byte{0}; });
}

bool sameSession(const std::shared_ptr<Session>& a, const std::shared_ptr<Session>& b) {
  return a && b && a.get() == b.get();
}

// "%w: %v": the fixed error stays in the chain, the cause shows only as text.
Error WrapWithCause(const Error& fixed, const Error& cause) { return Error::Wrap("", fixed, ": " + cause.Text()); }

void DefaultAudit(const AuditEvent& event) {
  const time_t seconds = time(nullptr);
  struct tm local {};
  localtime_r(&seconds, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  const std::string line = fmt::format("{} kiv-host authorization denied endpoint={} operation={} reason={}\n", stamp,
                                       event.endpoint, event.operation, event.Reason);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Result<Id32> ConnectionFor(const std::shared_ptr<Session>& session, const Id32& nonce, const Peer& peer) {
  if (auto* bound = dynamic_cast<ConnectionBoundSession*>(session.get())) {
    const Id32 id = bound->ConnectionID();
    if (AllZero(id)) return Fail(HostCoreAuthorizationDenied());
    return id;
  }
  return localConnectionID(nonce, peer.Binding());
}

std::string_view terminalState(const Error& failure, const Context& ctx) {
  if (Is(failure, DeadlineExceeded()) && !ctx.Done()) return kExpired;
  if (Is(failure, Canceled()) || ctx.Done()) return kCancelled;
  return kDenied;
}

Error ContextError(const Context& ctx) { return ctx.Err().value_or(Canceled()); }

}  // namespace

// What one Invoke presents, computed once before the table is consulted.
struct Boundary::Presented {
  std::shared_ptr<Session> session;
  maintenance::Challenge challenge;
  Request request;
  Result<Mutation> built;
  Id32 binding{};
  Id32 connection{};
  Id32 attempt{};
};

bool Peer::Valid() const {
  return !Principal.empty() && ProcessID != 0 && ProcessStart != 0 && !AllZero(Credential);
}

Id32 Peer::Binding() const {
  std::byte process[12];
  for (int i = 0; i < 4; ++i) process[i] = static_cast<std::byte>(ProcessID >> (8 * i));
  for (int i = 0; i < 8; ++i) process[4 + i] = static_cast<std::byte>(ProcessStart >> (8 * i));
  crypto::Sha256Hasher hasher;
  writeField(hasher, AsBytes(Principal));
  writeField(hasher, ByteView(process, sizeof process));
  writeField(hasher, ByteView(Credential));
  return hasher.Digest();
}

Id32 mutationDigest(const Mutation& mutation) {
  crypto::Sha256Hasher hasher;
  writeField(hasher, AsBytes("KIV-HOST-WU-2A-V1"));
  writeField(hasher, AsBytes(mutation.operation));
  writeField(hasher, AsBytes(mutation.argument));
  writeField(hasher, AsBytes(mutation.Target));
  return hasher.Digest();
}

Id32 localConnectionID(const Id32& nonce, const Id32& binding) {
  crypto::Sha256Hasher hasher;
  writeField(hasher, AsBytes("KIV-HOST-B1-LOCAL-CONNECTION-v1"));
  writeField(hasher, ByteView(nonce));
  writeField(hasher, ByteView(binding));
  return hasher.Digest();
}

std::string auditReason(const Error& failure) {
  static const std::pair<const Error& (*)(), std::string_view> kReasons[] = {
      {InvalidHostCoreEndpoint, "invalid-endpoint"},
      {InvalidHostCoreRequest, "invalid-request"},
      {ChallengeExpired, "expired"},
      {ChallengeConsumed, "replay"},
      {PeerMismatch, "wrong-peer"},
      {RequestDigestMismatch, "digest-mismatch"},
      {CompletionMismatch, "authorization-mismatch"},
      {PathNotProtected, "unprotected-path"},
      {ChallengeCapacityReached, "capacity"},
      {RemoteLocked, "remote-locked"},
      {RemotePolicyDenied, "remote-policy"},
      {RemoteStateUnavailable, "remote-state"},
      {Canceled, "cancelled"},
      {DeadlineExceeded, "deadline"},
      {HostCoreAuthorizationDenied, "os-denied"},
  };
  for (const auto& [sentinel, reason] : kReasons) {
    if (Is(failure, sentinel())) return std::string(reason);
  }
  return "execution-failed";
}

Result<std::unique_ptr<Boundary>> NewBoundary(BoundaryConfig config) {
  if (config.ttl == Duration::zero()) config.ttl = 30s;
  if (config.ttl < 1s || config.ttl > 120s) return Fail(Error::Wrap("", InvalidHostCoreRequest(), ": challenge TTL"));
  if (!config.now) config.now = [] { return SystemClock().Now(); };
  if (!config.random) {
    config.random = [](std::span<std::byte> out) {
      crypto::RandomFill(out);
      return Ok();
    };
  }
  if (config.maxChallenges == 0) config.maxChallenges = 1024;
  if (config.maxChallenges < 1 || config.maxChallenges > 65536) {
    return Fail(Error::Wrap("", InvalidHostCoreRequest(), ": challenge capacity"));
  }
  if (!config.audit) config.audit = DefaultAudit;
  if (auto checked = validatePathNames(config.policy.paths); !checked) return Fail(checked.error());
  if (auto checked = ValidateNativePaths(config.validatePaths, config.policy.paths); !checked) {
    return Fail(checked.error());
  }
  if (auto checked = validateTargets(config.policy.Targets); !checked) return Fail(checked.error());
  if (auto checked = validateTargetContainment(config.policy); !checked) return Fail(checked.error());
  // The configuration is held by value: the target table is the boundary's own copy.
  return std::unique_ptr<Boundary>(new Boundary(std::move(config)));
}

Boundary::Boundary(BoundaryConfig config) : config_(std::move(config)) {
  remote_ = loadRemoteState(config_.remoteStore, config_.remoteClock, config_.remoteLifecycle);
}

Boundary::~Boundary() {
  std::unique_lock lock(tasks_mu_);
  tasks_done_.wait(lock, [this] { return tasks_ == 0; });
}

std::optional<std::string> Boundary::RecordState(const Id32& nonce) const {
  std::lock_guard lock(mu_);
  auto it = challenges_.find(nonce);
  if (it == challenges_.end()) return std::nullopt;
  return it->second.state;
}

std::optional<RemoteStoredState> Boundary::remoteState() const {
  if (!remote_.adopted) return std::nullopt;
  return remote_.remoteState;
}

Result<Id32> Boundary::randomID() {
  std::lock_guard lock(randomMu_);
  for (int i = 0; i < kNonceAttempts; ++i) {
    Id32 id{};
    if (auto read = config_.random(std::span<std::byte>(id)); !read) {
      return Fail(Error::Wrap("authorization random ID: ", read.error()));
    }
    if (!AllZero(id)) return id;
  }
  return Fail(ChallengeCapacityReached());
}

void Boundary::EndLocked(ChallengeRecord& record, std::string_view state) {
  record.state = std::string(state);
  record.frozen.State = record.state;
  if (record.local_authority_held) {
    if (auto* reference = dynamic_cast<LocalAuthorityReferenceGuard*>(record.local_authority.guard.get())) {
      reference->ReleaseAttempt(record.local_authority.generation);
      record.local_authority_held = false;
    }
  }
}

void Boundary::pruneLocked(Time now) {
  for (auto it = challenges_.begin(); it != challenges_.end();) {
    if (it->second.frozen.challenge.ExpiresAt + config_.ttl > now) {
      ++it;
      continue;
    }
    ChallengeRecord& record = it->second;
    if (record.local_authority_held) {
      if (auto* reference = dynamic_cast<LocalAuthorityReferenceGuard*>(record.local_authority.guard.get())) {
        reference->ReleaseAttempt(record.local_authority.generation);
      }
    }
    it = challenges_.erase(it);
  }
}

void Boundary::auditDenial(const std::string& endpoint, std::string_view operation, const Error& failure) {
  config_.audit(AuditEvent{config_.now(), endpoint, std::string(operation), auditReason(failure)});
}

Result<Challenge> Boundary::Challenge(const Context& ctx, const std::shared_ptr<Session>& session,
                                      std::string_view operation, std::string_view argument) {
  const std::string endpoint = session ? session->Endpoint() : std::string();
  auto issued = IssueChallenge(ctx, session, endpoint, operation, argument);
  if (!issued) auditDenial(endpoint, operation, issued.error());
  return issued;
}

Result<Challenge> Boundary::IssueChallenge(const Context& ctx, const std::shared_ptr<Session>& session,
                                           std::string_view endpoint, std::string_view operation,
                                           std::string_view argument) {
  if (ctx.Done()) return Fail(ContextError(ctx));
  if (!session || endpoint != kAdminEndpoint) return Fail(InvalidHostCoreEndpoint());
  auto peer = session->Peer();
  if (!peer || !peer->Valid()) return Fail(HostCoreAuthorizationDenied());
  LocalAuthorityBinding authority;
  if (auto* bound = dynamic_cast<LocalAuthorityBoundSession*>(session.get())) {
    auto binding = bound->BindLocalAuthority();
    if (!binding || !binding->guard || AllZero(binding->generation.key)) return Fail(HostCoreAuthorizationDenied());
    authority = std::move(*binding);
  }
  auto built = mutation(config_.policy.Targets, operation, argument);
  if (!built) return Fail(built.error());
  if (auto checked = pathsProtected(config_.validatePaths, config_.policy.paths); !checked) {
    return Fail(checked.error());
  }
  const Id32 digest = mutationDigest(*built);
  const Time expires = config_.now() + config_.ttl;
  auto* reference = dynamic_cast<LocalAuthorityReferenceGuard*>(authority.guard.get());
  for (int attempt = 0; attempt < kNonceAttempts; ++attempt) {
    auto nonce = randomID();
    if (!nonce) return Fail(nonce.error());
    auto connection = ConnectionFor(session, *nonce, *peer);
    if (!connection) return Fail(connection.error());
    std::lock_guard lock(mu_);
    pruneLocked(config_.now());
    if (challenges_.size() >= static_cast<size_t>(config_.maxChallenges)) return Fail(ChallengeCapacityReached());
    if (challenges_.contains(*nonce)) continue;
    bool held = false;
    if (reference) {
      if (!reference->RetainAttempt(authority.generation)) return Fail(HostCoreAuthorizationDenied());
      held = true;
    }
    ChallengeRecord record;
    record.state = std::string(kChallenged);
    record.frozen.Mode = "local";
    record.frozen.State = record.state;
    record.frozen.challenge = maintenance::Challenge{*nonce, digest, expires};
    record.frozen.request = Request{std::string(operation), std::string(argument)};
    record.frozen.mutation = *built;
    record.frozen.peer = *peer;
    record.frozen.ConnectionID = *connection;
    record.local_session = session;
    record.local_authority = authority;
    record.local_authority_held = held;
    challenges_.emplace(*nonce, std::move(record));
    return maintenance::Challenge{*nonce, digest, expires};
  }
  return Fail(ChallengeCapacityReached());
}

Status Boundary::Invoke(const Context& ctx, const std::shared_ptr<Session>& session, std::string_view operation,
                        std::string_view argument, const maintenance::Challenge& challenge, ByteView proof,
                        Executor* executor) {
  const std::string endpoint = session ? session->Endpoint() : std::string();
  Status result = SpendChallenge(ctx, session, endpoint, operation, argument, challenge, proof, executor);
  if (!result) auditDenial(endpoint, operation, result.error());
  return result;
}

Status Boundary::SpendChallenge(const Context& ctx, const std::shared_ptr<Session>& session,
                                std::string_view endpoint, std::string_view operation, std::string_view argument,
                                const maintenance::Challenge& challenge, ByteView proof, Executor* executor) {
  if (!session || endpoint != kAdminEndpoint) return Fail(InvalidHostCoreEndpoint());
  if (!executor) return Fail(InvalidHostCoreRequest());
  auto peer = session->Peer();
  if (!peer || !peer->Valid()) {
    finishIdentifiedLocalInvoke(kDenied, session, challenge);
    return Fail(HostCoreAuthorizationDenied());
  }
  Presented presented{session, challenge, Request{std::string(operation), std::string(argument)},
                      mutation(config_.policy.Targets, operation, argument)};
  presented.binding = peer->Binding();
  if (auto checked = pathsProtected(config_.validatePaths, config_.policy.paths); !checked) {
    return Fail(checked.error());
  }
  auto connection = ConnectionFor(session, challenge.Nonce, *peer);
  if (!connection) return Fail(connection.error());
  presented.connection = *connection;
  auto attempt = randomID();
  if (!attempt) return Fail(attempt.error());
  presented.attempt = *attempt;

  auto reserved = reserveLocal(ctx, presented);
  if (!reserved) return Fail(reserved.error());
  if (ctx.Done()) {
    finishTerminal(kCancelled, challenge);
    return Fail(ContextError(ctx));
  }
  const Duration remaining = reserved->challenge.ExpiresAt - config_.now();
  if (remaining <= Duration::zero()) {
    finishTerminal(kExpired, challenge);
    return Fail(ChallengeExpired());
  }
  {
    auto [bounded, cancel] = WithTimeout(ctx, remaining);
    if (auto approved = runBounded(bounded, session, *reserved, proof); !approved) {
      finishTerminal(terminalState(approved.error(), ctx), challenge);
      if (Is(approved.error(), DeadlineExceeded()) && !ctx.Done()) return Fail(ChallengeExpired());
      return Fail(WrapWithCause(HostCoreAuthorizationDenied(), approved.error()));
    }
  }
  if (auto checked = Recheck(ctx, presented, false); !checked) return checked;

  MutationCloser closer;
  if (config_.guardMutation) {
    auto guard = config_.guardMutation(reserved->mutation);
    if (!guard) {
      finishTerminal(kDenied, challenge);
      return Fail(WrapWithCause(PathNotProtected(), guard.error()));
    }
    closer = std::move(*guard);
  }
  struct CloseOnReturn {
    MutationCloser& closer;
    ~CloseOnReturn() {
      if (closer) closer();
    }
  } close_on_return{closer};
  if (config_.guardMutation) {
    if (auto checked = Recheck(ctx, presented, true); !checked) return checked;
  }
  if (auto committed = commitLocal(ctx, presented, *reserved); !committed) return committed;
  // A committed mutation runs to its end: its context is never cancelled.
  return executor->Execute(Context::Background(ctx.clock()), reserved->mutation);
}

Status Boundary::Recheck(const Context& ctx, const Presented& presented, bool peer_failure_is_mismatch) {
  const maintenance::Challenge& challenge = presented.challenge;
  if (ctx.Done()) {
    finishTerminal(kCancelled, challenge);
    return Fail(ContextError(ctx));
  }
  std::shared_ptr<Session> record_session;
  Id32 frozen_binding{};
  Time expires;
  {
    std::lock_guard lock(mu_);
    auto it = challenges_.find(challenge.Nonce);
    if (it != challenges_.end()) {
      record_session = it->second.local_session;
      frozen_binding = it->second.frozen.peer.Binding();
      expires = it->second.frozen.challenge.ExpiresAt;
    }
  }
  if (!(config_.now() < expires)) {
    finishTerminal(kExpired, challenge);
    return Fail(ChallengeExpired());
  }
  auto peer = presented.session->Peer();
  if (!peer || !peer->Valid()) {
    finishTerminal(kDenied, challenge);
    return Fail(peer_failure_is_mismatch ? PeerMismatch() : HostCoreAuthorizationDenied());
  }
  if (peer->Binding() != frozen_binding || !sameSession(presented.session, record_session)) {
    finishTerminal(kDenied, challenge);
    return Fail(PeerMismatch());
  }
  return Ok();
}

Result<Authorization> Boundary::reserveLocal(const Context& ctx, const Presented& presented) {
  std::lock_guard lock(mu_);
  auto it = challenges_.find(presented.challenge.Nonce);
  if (it == challenges_.end() || it->second.state != kChallenged) return Fail(ChallengeConsumed());
  ChallengeRecord& record = it->second;
  const Authorization& frozen = record.frozen;
  if (ctx.Done()) {
    EndLocked(record, kCancelled);
    return Fail(ContextError(ctx));
  }
  if (!(config_.now() < frozen.challenge.ExpiresAt) || presented.challenge.ExpiresAt != frozen.challenge.ExpiresAt) {
    EndLocked(record, kExpired);
    return Fail(ChallengeExpired());
  }
  if (!sameSession(presented.session, record.local_session) || presented.binding != frozen.peer.Binding() ||
      presented.connection != frozen.ConnectionID) {
    EndLocked(record, kDenied);
    return Fail(PeerMismatch());
  }
  if (!presented.built) {
    EndLocked(record, kDenied);
    return Fail(presented.built.error());
  }
  if (presented.challenge.Digest != frozen.challenge.Digest || presented.request != frozen.request ||
      *presented.built != frozen.mutation || mutationDigest(*presented.built) != frozen.challenge.Digest) {
    EndLocked(record, kDenied);
    return Fail(RequestDigestMismatch());
  }
  record.state = std::string(kAuthorizing);
  record.frozen.State = record.state;
  record.frozen.AttemptID = presented.attempt;
  return record.frozen;
}

Status Boundary::commitLocal(const Context& ctx, const Presented& presented, const Authorization& reserved) {
  std::lock_guard lock(mu_);
  auto it = challenges_.find(presented.challenge.Nonce);
  if (it == challenges_.end() || it->second.state != kAuthorizing || !(it->second.frozen == reserved)) {
    return Fail(ChallengeConsumed());
  }
  ChallengeRecord& record = it->second;
  const Authorization& frozen = record.frozen;
  if (ctx.Done()) {
    EndLocked(record, kCancelled);
    return Fail(ContextError(ctx));
  }
  if (frozen.challenge != presented.challenge || presented.request != frozen.request || !presented.built ||
      *presented.built != frozen.mutation || presented.binding != frozen.peer.Binding() ||
      presented.connection != frozen.ConnectionID || !sameSession(presented.session, record.local_session)) {
    EndLocked(record, kConsumed);
    return Fail(HostCoreAuthorizationDenied());
  }
  if (!(config_.now() < frozen.challenge.ExpiresAt)) {
    EndLocked(record, kExpired);
    return Fail(ChallengeExpired());
  }
  if (record.local_authority.guard && !record.local_authority.guard->CommitAllowed(record.local_authority.generation)) {
    EndLocked(record, kDenied);
    return Fail(HostCoreAuthorizationDenied());
  }
  EndLocked(record, kConsumed);
  return Ok();
}

void Boundary::finishTerminal(std::string_view state, const maintenance::Challenge& challenge) {
  std::lock_guard lock(mu_);
  auto it = challenges_.find(challenge.Nonce);
  if (it != challenges_.end() && it->second.state == kAuthorizing) EndLocked(it->second, state);
}

void Boundary::finishIdentifiedLocalInvoke(std::string_view state, const std::shared_ptr<Session>& session,
                                           const maintenance::Challenge& challenge) {
  std::lock_guard lock(mu_);
  auto it = challenges_.find(challenge.Nonce);
  if (it == challenges_.end()) return;
  ChallengeRecord& record = it->second;
  if (record.state == kAuthorizing && record.frozen.challenge == challenge && sameSession(session, record.local_session)) {
    EndLocked(record, state);
  }
}

Status Boundary::runBounded(const Context& ctx, const std::shared_ptr<Session>& session,
                            const Authorization& authorization, ByteView proof) {
  // One slot: the task always finishes without waiting for anyone to read its result.
  struct Slot {
    std::mutex mu;
    std::condition_variable_any ready;
    std::optional<Status> result;
  };
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(tasks_mu_);
    ++tasks_;
  }
  struct Job {
    std::shared_ptr<Slot> slot;
    Context ctx;
    std::shared_ptr<Session> session;
    Authorization authorization;
    Bytes proof;
  };
  auto job = std::make_unique<Job>(Job{slot, ctx, session, authorization, Bytes(proof.begin(), proof.end())});
  std::thread([this, job = std::move(job)]() mutable {
    Status result = job->session->Authorize(job->ctx, job->authorization, job->proof);
    {
      std::lock_guard lock(job->slot->mu);
      job->slot->result = std::move(result);
    }
    job->slot->ready.notify_all();
    // Everything the task holds goes before the boundary may be destroyed.
    job.reset();
    std::lock_guard lock(tasks_mu_);
    if (--tasks_ == 0) tasks_done_.notify_all();
  }).detach();
  std::unique_lock lock(slot->mu);
  if (auto waited = ctx.Wait(lock, slot->ready, [&] { return slot->result.has_value(); }); !waited) return waited;
  return *slot->result;
}

}  // namespace kiv::host::maintenance
