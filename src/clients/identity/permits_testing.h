// For tests: a sign-in coordinator reduced to what the permits, signalling token leases and task
// effects use of it, on a fake clock, with a scripted provider and custody.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/encoding/encoding.h"
#include "base/secret/secret.h"
#include "base/sync/signal.h"
#include "clients/identity/leases.h"
#include "clients/identity/permits.h"
#include "clients/identity/tasks.h"
#include "clients/signin/errors.h"

namespace kiv::clients::identity::permits_testing {

inline constexpr std::string_view kTenant = "8f3e2a10-4b5c-4d6e-8f70-1a2b3c4d5e6f";
inline constexpr std::string_view kObject = "11111111-2222-4333-8444-555555555555";
inline constexpr std::string_view kOtherObject = "99999999-2222-4333-8444-555555555555";

// A compact token the ID token parser accepts: tenant, object id and expiry claims.
inline std::string TokenFor(std::string_view tenant, std::string_view object, Time expiry) {
  const std::string header = encoding::Base64UrlEncode(AsBytes(std::string_view(R"({"alg":"RS256"})")));
  const std::string payload = encoding::Base64UrlEncode(AsBytes(
      R"({"tid":")" + std::string(tenant) + R"(","oid":")" + std::string(object) + R"(","exp":)" +
      std::to_string(expiry.UnixSeconds()) + "}"));
  return header + "." + payload + ".c2ln";
}

class FakeProvider final : public signin::AuthProvider, public signin::ResourceTokenProvider {
 public:
  Result<signin::NativeIDResult> AcquireBackendIDToken(const Context&, const signin::SilentRequest&) override {
    return Fail(Error::New("unused"));
  }
  Result<signin::NativeIDResult> BeginInteractive(const Context&, const signin::InteractiveRequest&) override {
    return Fail(Error::New("unused"));
  }
  Status CancelAttempt(const Context&, const Epoch&, const AttemptID& attempt) override {
    std::lock_guard hold(mu);
    cancelled.push_back(attempt);
    return Ok();
  }
  Result<signin::PurgeReceipt> SignOut(const Context&, const signin::SignOutRequest&) override {
    return Fail(Error::New("unused"));
  }
  void RefuseResult(const Context&, const NativeIDResult&) override {}
  Result<signin::NativeAccessResult> AcquireAccessToken(const Context& ctx,
                                                        const signin::ResourceTokenRequest& request) override {
    std::function<Result<signin::NativeAccessResult>(const Context&, const signin::ResourceTokenRequest&)> fn;
    {
      std::lock_guard hold(mu);
      fn = answer;
    }
    return fn(ctx, request);
  }

  std::mutex mu;
  std::vector<AttemptID> cancelled;
  std::function<Result<signin::NativeAccessResult>(const Context&, const signin::ResourceTokenRequest&)> answer;
};

// Base is AccountAuthority, or an interface derived from it that a test completes.
template <class Base = AccountAuthority>
class FakeCoordinatorT : public Base {
 public:
  using typename Base::attempt;
  using typename Base::operation;
  using typename Base::trackedEffect;
  FakeCoordinatorT() {
    state.epoch.Generation = 1'700'000'000'000;
    state.epoch.ProcessIncarnation[0] = std::byte{1};
    state.status = {"signedOut", state.epoch.Generation, "", false};
  }

  // Signs `object` in with an ID token lease expiring after `life`, under the custody generation.
  void SignIn(std::string_view object, Duration life, std::string sdk = "sdk-1") {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    state.account = {std::string(kTenant), std::string(object), std::move(sdk)};
    state.status.State = "signedIn";
    ReplaceLeaseLocked(life);
  }
  void ReplaceLeaseLocked(Duration life) {
    auto lease = std::make_shared<idTokenLease>();
    lease->token = Secret(AsBytes(TokenFor(kTenant, state.account.objectID, fake_clock.Now() + life)));
    lease->tenantID = state.account.tenantID;
    lease->objectID = state.account.objectID;
    lease->expiresAt = fake_clock.Now() + life;
    lease->epoch = state.epoch;
    lease->generation = custody_generation;
    state.lease = std::move(lease);
  }
  // The coordinator's account-write retirement: leases retired, the generation raised, the
  // callbacks run.
  void RetireAccountWritesLocked() {
    for (const std::shared_ptr<SignalTokenLease>& lease : bindings.signalLeases) lease->retire();
    bindings.signalLeases.clear();
    ++state.accountWriteGeneration;
    for (const auto& [id, callback] : state.accountWriteRetirers) callback();
  }
  void RetireAccountWrites() {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    RetireAccountWritesLocked();
  }
  // The coordinator's lapse: tasks cancelled (cause 20), account writes retired, lease dropped.
  void Lapse() {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    cancelTasksLocked(bindings, 20);
    RetireAccountWritesLocked();
    state.lease.reset();
    if (state.status.State == "signedIn") state.status.State = "refreshRequired";
  }
  template <class Fn>
  void Locked(Fn fn) {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    fn(state);
  }
  template <class Fn>
  void WithBindings(Fn fn) {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    fn(bindings);
  }

  sync::RankedMutex& mu() override { return mu_; }
  SessionState& StateLocked() override { return state; }
  AccountBindingsState& BindingsLocked() override { return bindings; }
  Clock& clock() override { return fake_clock; }
  // The coordinator's rules, as the tests here need them.
  std::string libraryPrincipalLocked() override {
    const SessionState& s = state;
    const sealedAccountHandle& taken =
        s.account.tenantID.empty() && !s.offlineCacheRetired ? s.libraryRecoveredAccount : s.account;
    if (!taken.tenantID.empty() && !taken.objectID.empty()) return PrincipalOf(taken);
    if (s.status.State == "signedOut" && !s.fenced) return "unassigned";
    return "";
  }
  uint8_t leaseDiagnosticCauseLocked(uint64_t custody_generation) override {
    const SessionState& s = state;
    if (s.fenced || s.retiring) return 25;
    if (!s.lease) return 19;
    if (s.status.State != "signedIn") return 26;
    if (s.lease->epoch == s.epoch) {
      if (s.lease->generation != custody_generation) return 21;
      if (!(fake_clock.Now() < s.lease->expiresAt)) return 18;
      if (s.account.tenantID == s.lease->tenantID && s.account.objectID == s.lease->objectID) return 0;
    }
    return 20;
  }
  void admissionDiagnosticLocked(const Context& ctx, uint8_t stage, uint8_t cause, bool epoch_changed) override {
    clientdiagnostics::Row row;
    row.Stage = stage;
    row.Cause = cause;
    row.Error = cause != 0 ? 7 : 0;
    row.EpochChanged = epoch_changed;
    row.Expiry = state.lease ? clientdiagnostics::ExpiryBucket(fake_clock.Now(), state.lease->expiresAt) : 1;
    this->RecordBoundary(ctx, row);
  }
  Result<custodyInspection> inspectCustody(const Context& ctx) override {
    if (Status s = ctx.Check(); !s) return Fail(signin::ErrCustodyUnavailable().Because(s.error()));
    std::lock_guard hold(custody_mu);
    ++inspections;
    if (!custody_ok) return Fail(signin::ErrCustodyUnavailable());
    custodyInspection i;
    i.CacheGeneration = custody_generation;
    return i;
  }
  void revokeForCustodyFailure(const Context&) override {
    ++revocations;
    Lapse();
  }
  accountCheckpointStore* AccountCheckpoints() override { return checkpoints; }
  void RecordBoundary(const Context&, const clientdiagnostics::Row& row) override {
    std::lock_guard hold(rows_mu);
    rows.push_back(row);
  }
  Status DispatchSync(const Context& ctx, const SyncCallback& fn) override {
    std::shared_ptr<const idTokenLease> lease;
    std::string principal;
    uint64_t generation = 0;
    {
      std::lock_guard<sync::RankedMutex> hold(mu_);
      if (!state.lease || state.status.State != "signedIn") return Fail(signin::ErrSessionLapsed());
      lease = state.lease;
      principal = PrincipalOf(*lease);
      generation = dispatch_generation.value_or(state.epoch.Generation);
    }
    return fn(ctx, AsText(lease->token.View()), principal, generation);
  }
  Result<operation> beginOperation(const Context& ctx) override {
    if (closed) return Fail(signin::ErrContractUnavailable());
    ++operations;
    auto pair = WithCancel(ctx);
    auto cancel = std::make_shared<Canceler>(std::move(pair.second));
    return operation{pair.first, [cancel, this] {
                       (*cancel)();
                       --operations;
                     }};
  }
  Status ensureFenceState(const Context&) override {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    return state.fenced ? Fail(signin::ErrPurgePending()) : Ok();
  }
  Status refreshExpiringSession(const Context&) override { return Ok(); }
  Status acquireSilentPolicy(const Context&, Duration lead, acquisitionMode mode, bool force) override {
    ++refreshes;
    last_refresh = {lead, mode, force};
    if (!refresh) return Fail(signin::ErrProviderUnavailable());
    std::lock_guard<sync::RankedMutex> hold(mu_);
    return refresh(state);
  }
  Result<attempt> beginAttempt(acquisitionMode mode, const sealedAccountHandle& expected) override {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    if (state.attempt) return Fail(signin::ErrSignInInProgress());
    attempt a;
    a.id[0] = std::byte{static_cast<unsigned char>(++attempts)};
    a.epoch = state.epoch;
    state.attempt = liveAttempt{a.id, state.epoch, mode, expected, 0, nullptr};
    return a;
  }
  void retireAttempt(const AttemptID& id) override {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    if (state.attempt && state.attempt->id == id) state.attempt.reset();
  }
  bool AttemptLive() {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    return state.attempt.has_value();
  }
  void finishProviderCall(const AttemptID&) override {
    if (on_finish) on_finish();
    provider_calls_finished.Fire();
  }
  signin::AuthProvider* provider() override { return provider_override ? provider_override : &fake_provider; }
  Duration silentTimeout() override { return std::chrono::seconds(10); }
  std::string configuredTenantID() override { return std::string(kTenant); }
  trackedEffect BeginEffectLocked(const Context& ctx, const Epoch&) override {
    ++effects;
    return trackedEffect{ctx, [this] { --effects; }};
  }

  std::vector<clientdiagnostics::Row> Rows() {
    std::lock_guard hold(rows_mu);
    return rows;
  }

  FakeClock fake_clock;
  FakeProvider fake_provider;
  SessionState state;             // guarded by mu_
  AccountBindingsState bindings;  // guarded by mu_
  std::mutex custody_mu;
  bool custody_ok = true;
  uint64_t custody_generation = 1;
  int inspections = 0;
  std::atomic<int> revocations{0};
  std::atomic<int> operations{0};
  std::atomic<int> effects{0};
  std::atomic<int> refreshes{0};
  struct Refresh {
    Duration lead{};
    acquisitionMode mode{};
    bool force = false;
  } last_refresh;
  std::function<Status(SessionState&)> refresh;  // run under mu; none fails the refresh
  std::optional<uint64_t> dispatch_generation;
  int attempts = 0;
  sync::Signal provider_calls_finished;
  std::function<void()> on_finish;  // runs as a provider call reports itself finished
  accountCheckpointStore* checkpoints = nullptr;
  bool closed = false;
  signin::AuthProvider* provider_override = nullptr;
  std::mutex rows_mu;
  std::vector<clientdiagnostics::Row> rows;

 private:
  sync::RankedMutex mu_{kSessionLockRank, "test.session"};
};
using FakeCoordinator = FakeCoordinatorT<>;

}  // namespace kiv::clients::identity::permits_testing
