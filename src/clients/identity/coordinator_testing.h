// Shared pieces of the coordinator tests: a scripted identity provider, a custody gate whose
// inspection the test changes, a journal with fault injection over the real session journal,
// bindings that record what the coordinator retired, the provider failure rules, and ID tokens.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/durable/test_dir.h"
#include "base/encoding/encoding.h"
#include "clients/clientdiagnostics/rows.h"
#include "clients/identity/coordinator.h"
#include "clients/identity/effects.h"
#include "clients/identity/journal_testing.h"
#include "clients/signin/errors.h"

namespace kiv::clients::identity::testing {

inline const Time kStart = Time::FromUnixSeconds(1'800'000'000);
inline constexpr uint64_t kCacheGeneration = 7;

// A compact ID token for `account` of `tenant` expiring at `exp`, labelled `name`.
std::string IDToken(const sealedAccountHandle& account, Time exp, std::string_view name = "Alice",
                    std::string_view tenant = kTenant);

// A provider's answer: the token for `account`, echoing the request's epoch, attempt and permit.
template <class Request>
NativeIDResult Answer(const Request& request, const sealedAccountHandle& account, const std::string& token) {
  NativeIDResult r;
  r.Epoch = request.Epoch;
  r.AttemptID = request.AttemptID;
  r.IDToken = Secret(AsBytes(token));
  r.Account = account;
  r.Custody.generation = request.CustodyPermit.generation;
  return r;
}

// A provider whose answers the test scripts; it records each request and each cancellation.
class ScriptedProvider final : public signin::AuthProvider {
 public:
  std::function<Result<NativeIDResult>(const Context&, const signin::SilentRequest&)> silent;
  std::function<Result<NativeIDResult>(const Context&, const signin::InteractiveRequest&)> interactive;
  std::function<Result<signin::PurgeReceipt>(const Context&, const signin::SignOutRequest&)> sign_out;

  Result<NativeIDResult> AcquireBackendIDToken(const Context& ctx, const signin::SilentRequest& request) override {
    {
      std::lock_guard<std::mutex> hold(mu);
      silent_requests.push_back(request);
    }
    if (!silent) return Fail(signin::ErrRecoveryRequired());
    return silent(ctx, request);
  }
  Result<NativeIDResult> BeginInteractive(const Context& ctx, const signin::InteractiveRequest& request) override {
    {
      std::lock_guard<std::mutex> hold(mu);
      interactive_requests.push_back(request);
    }
    if (!interactive) return Fail(signin::ErrRecoveryRequired());
    return interactive(ctx, request);
  }
  kiv::Status CancelAttempt(const Context&, const signin::Epoch& epoch, const AttemptID& attempt) override {
    std::lock_guard<std::mutex> hold(mu);
    cancelled.emplace_back(epoch, attempt);
    return Ok();
  }
  Result<signin::PurgeReceipt> SignOut(const Context& ctx, const signin::SignOutRequest& request) override {
    {
      std::lock_guard<std::mutex> hold(mu);
      sign_outs.push_back(request);
    }
    if (!sign_out) return signin::PurgeReceipt{request.CustodyPermit.generation, true};
    return sign_out(ctx, request);
  }
  void RefuseResult(const Context&, const NativeIDResult& result) override {
    std::lock_guard<std::mutex> hold(mu);
    refused.push_back(result.AttemptID);
  }

  std::size_t SilentCalls() {
    std::lock_guard<std::mutex> hold(mu);
    return silent_requests.size();
  }
  std::size_t InteractiveCalls() {
    std::lock_guard<std::mutex> hold(mu);
    return interactive_requests.size();
  }

  std::mutex mu;
  std::vector<signin::SilentRequest> silent_requests;
  std::vector<signin::InteractiveRequest> interactive_requests;
  std::vector<std::pair<signin::Epoch, AttemptID>> cancelled;
  std::vector<signin::SignOutRequest> sign_outs;
  std::vector<AttemptID> refused;
};

// A valid inspection whose fields the test changes.
class FakeCustodyGate final : public custodyGate {
 public:
  FakeCustodyGate() {
    inspection.ProductNamespace = "com.brimwater.connect";
    inspection.AccessGroup = "TEAM123456.com.brimwater.connect";
    inspection.DataProtection = true;
    inspection.DeviceOnly = true;
    inspection.SDKAccessibility = "AfterFirstUnlockThisDeviceOnly";
    inspection.KivAccessibility = "WhenUnlockedThisDeviceOnly";
    inspection.CacheGeneration = kCacheGeneration;
    inspection.Available = true;
  }
  Result<custodyInspection> Inspect(const Context&) override {
    std::lock_guard<std::mutex> hold(mu);
    ++inspections;
    if (fail) return Fail(signin::ErrCustodyUnavailable());
    return inspection;
  }
  void Set(const std::function<void(custodyInspection&)>& change) {
    std::lock_guard<std::mutex> hold(mu);
    change(inspection);
  }
  void SetFail(bool f) {
    std::lock_guard<std::mutex> hold(mu);
    fail = f;
  }

  std::mutex mu;
  custodyInspection inspection;
  bool fail = false;
  int inspections = 0;
};

// The real session journal, with faults the test injects per operation.
class FaultyJournal final : public fenceStore, public accountCheckpointStore {
 public:
  explicit FaultyJournal(std::unique_ptr<sessionJournal> journal) : journal_(std::move(journal)) {}

  std::atomic<bool> fail_persist{false};
  std::atomic<bool> fail_retire{false};
  std::atomic<bool> fail_complete{false};
  std::atomic<bool> fail_checkpoint{false};
  std::atomic<bool> fail_recover{false};
  std::atomic<int> persisted{0};
  std::atomic<int> retired{0};
  std::atomic<int> recover_account_calls{0};

  kiv::Status CompletePurge(const Context& ctx, const revocationFence& fence, uint64_t generation) override {
    if (fail_complete) return Fail(signin::ErrPurgePending());
    return journal_->CompletePurge(ctx, fence, generation);
  }
  Result<revocationFence> PersistFence(const Context& ctx, const signin::Epoch& epoch,
                                       const sealedAccountHandle& account) override {
    if (fail_persist) return Fail(signin::ErrPurgePending());
    ++persisted;
    return journal_->PersistFence(ctx, epoch, account);
  }
  Result<signin::Epoch> RecoverEpoch(const Context& ctx, const signin::Epoch& requested) override {
    if (fail_recover) return Fail(ErrJournalBlocked());
    return journal_->RecoverEpoch(ctx, requested);
  }
  Result<FenceRecovery> RecoverFence(const Context& ctx, const signin::Epoch& epoch) override {
    return journal_->RecoverFence(ctx, epoch);
  }
  Result<signin::Epoch> RetireEpoch(const Context& ctx, const signin::Epoch& epoch) override {
    if (fail_retire) return Fail(signin::ErrPurgePending());
    ++retired;
    return journal_->RetireEpoch(ctx, epoch);
  }
  kiv::Status CheckpointAccount(const Context& ctx, const signin::Epoch& epoch,
                                const sealedAccountHandle& account) override {
    if (fail_checkpoint) return Fail(ErrJournalBlocked());
    return journal_->CheckpointAccount(ctx, epoch, account);
  }
  Result<std::optional<sealedAccountHandle>> RecoverAccount(const Context& ctx, const signin::Epoch& epoch) override {
    ++recover_account_calls;
    return journal_->RecoverAccount(ctx, epoch);
  }

 private:
  std::unique_ptr<sessionJournal> journal_;
};

// Records what the coordinator retired with its lock held.
class RecordingBindings final : public SessionBindings {
 public:
  void cancelTasksLocked(uint8_t cause) override {
    std::lock_guard<std::mutex> hold(mu);
    task_causes.push_back(cause);
  }
  void RetireSignalLeasesLocked() override {
    std::lock_guard<std::mutex> hold(mu);
    ++signal_retirements;
  }
  std::vector<uint8_t> Causes() {
    std::lock_guard<std::mutex> hold(mu);
    return task_causes;
  }
  int SignalRetirements() {
    std::lock_guard<std::mutex> hold(mu);
    return signal_retirements;
  }
  std::mutex mu;
  std::vector<uint8_t> task_causes;
  int signal_retirements = 0;
};

// The provider failure rules as far as the coordinator's own errors and the context's reach
// (the provider's native failures are not modelled here: they fall into class 1).
CoordinatorRules TestRules();

// One coordinator over the real journal in a temporary folder, on a fake clock.
class CoordinatorWorld {
 public:
  CoordinatorWorld()
      : clock(kStart),
        rows(std::make_unique<clientdiagnostics::BoundaryRows>(
            clientdiagnostics::BoundaryRows::Options{rows_dir_ / "boundary.log", [](std::string_view) {}}, clock)) {
    Rebuild();
  }
  ~CoordinatorWorld() { coordinator.reset(); }

  // A new coordinator on the same journal, as a newly started process builds it.
  void Rebuild() {
    coordinator.reset();
    std::unique_ptr<sessionJournal> opened = journal_world_.MustOpen();
    ASSERT_TRUE(opened);
    journal = std::make_shared<FaultyJournal>(std::move(opened));
    ++proposals_;
    Result<signin::Epoch> epoch =
        journal->RecoverEpoch(Context::Background(clock), MakeEpoch(proposals_, static_cast<uint8_t>(0x40 | (proposals_ % 64))));
    ASSERT_TRUE(epoch) << epoch.error().Text();
    effects = std::make_shared<trackedEffects>();
    CoordinatorOptions options;
    options.provider = provider;
    options.custody = custody;
    options.fences = journal;
    options.effects = effects;
    options.rules = TestRules();
    options.bindings = &bindings;
    options.clock = &clock;
    options.epoch = *epoch;
    options.configuredTenantID = kTenant;
    options.rows = rows.get();
    coordinator = std::make_unique<SignInCoordinator>(std::move(options));
  }

  Context Ctx() const { return Context::Background(const_cast<FakeClock&>(clock)); }

  // Signs `account` in interactively with a token expiring in an hour.
  void SignIn(const sealedAccountHandle& account = AccountA()) {
    provider->interactive = [this, account](const Context&, const signin::InteractiveRequest& r) {
      return Result<NativeIDResult>(Answer(r, account, IDToken(account, clock.Now() + std::chrono::hours(1))));
    };
    kiv::Status s = coordinator->BeginInteractive(Ctx());
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_EQ(coordinator->Status().State, kSignedIn);
  }

  std::shared_ptr<const idTokenLease> Lease() { return coordinator->lockSession().state().lease; }
  SessionState Snapshot() {
    auto locked = coordinator->lockSession();
    const SessionState& s = locked.state();
    SessionState copy;
    copy.epoch = s.epoch;
    copy.status = s.status;
    copy.account = s.account;
    copy.fenced = s.fenced;
    copy.retiring = s.retiring;
    copy.pendingFence = s.pendingFence;
    copy.pendingAccount = s.pendingAccount;
    copy.accountWriteGeneration = s.accountWriteGeneration;
    copy.librarySelectionGeneration = s.librarySelectionGeneration;
    copy.libraryRecoveredAccount = s.libraryRecoveredAccount;
    copy.libraryRecoveryComplete = s.libraryRecoveryComplete;
    copy.sessionVersion = s.sessionVersion;
    copy.silentRecoveryFailures = s.silentRecoveryFailures;
    copy.ordinaryLeasedEffects = s.ordinaryLeasedEffects;
    copy.lease = s.lease;
    copy.pendingRetirement = s.pendingRetirement;
    return copy;
  }

  FakeClock clock;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<FakeCustodyGate> custody = std::make_shared<FakeCustodyGate>();
  std::shared_ptr<FaultyJournal> journal;
  std::shared_ptr<trackedEffects> effects;
  RecordingBindings bindings;
  std::unique_ptr<SignInCoordinator> coordinator;

 private:
  durable::testing::TestDir rows_dir_;
  JournalWorld journal_world_;
  uint64_t proposals_ = 1'700'000'000'001;

 public:
  std::unique_ptr<clientdiagnostics::BoundaryRows> rows;

  // Ends the coordinator and the row writer (which writes every queued row first) and gives the
  // rows written, one line each.
  std::vector<std::string> RowsWritten() {
    coordinator.reset();
    rows.reset();
    std::vector<std::string> lines;
    std::ifstream in(rows_dir_ / "boundary.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// A gate a scripted call blocks on until the test opens it (or the call's context ends).
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Ok once open; the context's error when it ends first.
  kiv::Status Wait(const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    return ctx.Wait(lock, cv_, [this] { return open_; });
  }
  void WaitOpen() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> hold(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

}  // namespace kiv::clients::identity::testing
