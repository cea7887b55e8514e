// Input release receipts: for every past lease a short history of releases, carried out through
// the holder's own callbacks, retried while they can be, settled once the session's input path
// has ended, pruned to the newest terminal leases and reported in custody snapshots.
#include <algorithm>
#include <mutex>
#include <utility>

#include "clients/focus/arbiter.h"

namespace kiv::clients::focus {

using sessions::CompletionFact;
using sessions::CompletionState;
using sessions::ResourceIdentity;

namespace {

using currentstate::BeginChange;
using currentstate::Change;

bool Fired(const std::shared_ptr<sync::Signal>& signal) { return signal != nullptr && signal->Fired(); }

CleanupOutcome Unsupported(const ResourceIdentity& identity) {
  CleanupOutcome outcome;
  outcome.Identity = identity;
  outcome.InputReleased.State = CompletionState::kUnsupported;
  return outcome;
}

}  // namespace

bool FocusArbiter::Releasable(const InputOwner& owner) {
  return owner.ReleaseHeldInput != nullptr || Fired(owner.InputTerminal);
}

ReleaseAttempt FocusArbiter::NewReleaseLocked(const ResourceIdentity& identity, const InputOwner& owner) {
  Change change = BeginChange(currentness_);
  const uint64_t operation = NextOperationLocked();
  AdvanceRevisionLocked();
  CleanupOutcome receipt;
  receipt.Identity = identity;
  receipt.Revision = revision_;
  receipt.InputReleased.OperationID = operation;
  receipt.InputReleased.State = operation != 0 ? CompletionState::kPending : CompletionState::kNone;

  std::vector<CleanupOutcome>& history = releases_[identity];
  const bool first = history.empty();
  if (history.size() >= kMaxReleaseHistory) {
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kMaxReleaseHistory - 1));
  }
  history.push_back(receipt);

  InputOwner kept;  // only what a retry or a proof needs
  kept.InputTerminal = owner.InputTerminal;
  kept.TerminateInput = owner.TerminateInput;
  kept.ReleaseHeldInput = owner.ReleaseHeldInput;
  releaseOwners_[identity] = std::move(kept);
  if (first && owner.InputTerminal != nullptr) StartSettleLocked(identity, owner.InputTerminal);

  ReleaseAttempt attempt;
  attempt.completion = std::make_shared<ReleaseCompletion>();
  attempt.owner = owner;
  attempt.identity = identity;
  attempt.operationID = operation;
  attempt.historyIndex = static_cast<int64_t>(history.size()) - 1;
  releaseInFlight_[identity] = attempt;
  change.End();
  return attempt;
}

std::optional<Error> FocusArbiter::ExecuteOriginalRelease(const Context& ctx, const ReleaseAttempt& attempt) {
  CleanupOutcome receipt = Unsupported(attempt.identity);
  receipt.InputReleased.OperationID = attempt.operationID;
  CompletionFact& fact = receipt.InputReleased;
  std::optional<Error> err;
  const InputOwner& owner = attempt.owner;
  auto fail = [&](const Error& e) {
    fact.State = CompletionState::kFailed;
    err = e;
  };

  if (Fired(owner.InputTerminal)) {
    fact.State = CompletionState::kSucceeded;  // the input path has ended: nothing can be held
  } else if (owner.ReleaseHeldInput) {
    ReleaseReport report = owner.ReleaseHeldInput(ctx, attempt.identity);
    const CompletionFact& reported = report.Outcome.InputReleased;
    if (report.Outcome.Identity == attempt.identity && reported.OperationID != 0) receipt.OwnerInputReleased = reported;
    if (report.Err) {
      fail(*report.Err);
    } else if (attempt.identity.DocumentEpoch == 0 || attempt.identity.ResourceID == 0) {
      fail(ErrIncompleteLeaseIdentity());
    } else if (report.Outcome.Identity != attempt.identity) {
      fail(ErrReleaseIdentityMismatch());
    } else if (reported.Err) {
      fail(*reported.Err);
    } else {
      fact.State = reported.State == CompletionState::kPending ? CompletionState::kNone : reported.State;
    }
  } else if (owner.ReleaseHeld) {
    owner.ReleaseHeld();  // released, but nothing proves it
  }

  Change change = BeginChange(currentness_);
  Lock lock(mu_);
  // Looked at under the lock: the settle of this identity runs once its terminal has fired, so a
  // release that ends after the settle keeps the receipt proved instead of writing a failure over
  // it, with nothing left to retry it or wait for.
  if (Fired(owner.InputTerminal)) {
    fact.State = CompletionState::kSucceeded;
    err.reset();
  }
  fact.Err = err;
  AdvanceRevisionLocked();
  receipt.Revision = revision_;
  fact.OperationID = attempt.operationID;
  // Without an operation number a release can never be proved.
  if (fact.OperationID == 0 && fact.State != CompletionState::kFailed) fact.State = CompletionState::kNone;
  if (fact.State == CompletionState::kPending) fact.State = CompletionState::kNone;
  if (auto it = releases_.find(attempt.identity);
      it != releases_.end() && attempt.historyIndex >= 0 &&
      attempt.historyIndex < static_cast<int64_t>(it->second.size())) {
    it->second[static_cast<size_t>(attempt.historyIndex)] = receipt;
  }
  if (auto it = releaseInFlight_.find(attempt.identity);
      it != releaseInFlight_.end() && it->second.completion == attempt.completion) {
    releaseInFlight_.erase(it);
  }
  attempt.completion->outcome = receipt;
  if (fact.State == CompletionState::kSucceeded || fact.State == CompletionState::kUnsupported ||
      !owner.ReleaseHeldInput) {
    releaseOwners_.erase(attempt.identity);
  }
  PruneLocked();
  lock.unlock();
  change.End();
  return err;
}

void FocusArbiter::CompleteAttempt(const ReleaseAttempt& attempt, std::optional<Error> err) {
  attempt.completion->err = std::move(err);
  attempt.completion->done.Fire();
}

void FocusArbiter::RunAttempt(const Context& ctx, const std::optional<ReleaseAttempt>& attempt) {
  if (!attempt) return;
  CompleteAttempt(*attempt, ExecuteOriginalRelease(ctx, *attempt));
}

void FocusArbiter::StartAttempt(const std::optional<ReleaseAttempt>& attempt, std::optional<Context> ctx) {
  if (!attempt) return;
  const bool started = workers_.Go([this, attempt, ctx = std::move(ctx)](const Context& task_ctx) {
    RunAttempt(ctx ? *ctx : task_ctx, attempt);
  });
  // Only an arbiter being torn down refuses tasks: its waiters are released all the same.
  if (!started) CompleteAttempt(*attempt, Canceled());
}

void FocusArbiter::StartSettleLocked(const ResourceIdentity& identity, std::shared_ptr<sync::Signal> terminal) {
  const sync::Signal* key = terminal.get();
  settleTerminal_[identity] = key;
  if (auto it = settleWaiters_.find(key); it != settleWaiters_.end()) {
    it->second.identities.insert(identity);
    return;
  }
  auto [ctx, stop] = WithCancel(workers_.context());
  SettleWaiter& waiter = settleWaiters_[key];
  waiter.identities.insert(identity);
  waiter.stop.emplace(std::move(stop));
  const bool started = workers_.Go([this, terminal = std::move(terminal), ctx = std::move(ctx)](const Context&) {
    // Stopped when the arbiter is torn down or every identity it served was pruned.
    if (!terminal->Wait(ctx)) return;
    SettleTerminal(terminal.get());
  });
  if (!started) {
    // An arbiter being torn down: nothing waits, and nothing is left registered.
    for (const ResourceIdentity& served : settleWaiters_[key].identities) settleTerminal_.erase(served);
    settleWaiters_.erase(key);
  }
}

void FocusArbiter::SettleTerminal(const sync::Signal* terminal) {
  Lock lock(mu_);
  auto it = settleWaiters_.find(terminal);
  if (it == settleWaiters_.end()) return;
  const std::set<ResourceIdentity, IdentityLess> identities = std::move(it->second.identities);
  settleWaiters_.erase(it);
  for (const ResourceIdentity& identity : identities) {
    settleTerminal_.erase(identity);
    SettleLocked(identity);
  }
}

void FocusArbiter::SettleLocked(const ResourceIdentity& identity) {
  auto it = releases_.find(identity);
  if (it == releases_.end() || it->second.empty()) return;
  Change change = BeginChange(currentness_);
  AdvanceRevisionLocked();
  CleanupOutcome& newest = it->second.back();
  if (newest.InputReleased.OperationID != 0) {
    newest.InputReleased.State = CompletionState::kSucceeded;
    newest.InputReleased.Err.reset();
    newest.Revision = revision_;
    releaseOwners_.erase(identity);
  }
  PruneLocked();
  change.End();
}

void FocusArbiter::StopSettleLocked(const ResourceIdentity& identity) {
  auto served = settleTerminal_.find(identity);
  if (served == settleTerminal_.end()) return;
  auto it = settleWaiters_.find(served->second);
  settleTerminal_.erase(served);
  if (it == settleWaiters_.end()) return;
  it->second.identities.erase(identity);
  if (it->second.identities.empty()) settleWaiters_.erase(it);  // its canceler ends the task
}

bool FocusArbiter::TerminalLocked(const ResourceIdentity& identity) const {
  return releaseOwners_.count(identity) == 0 && releaseInFlight_.count(identity) == 0;
}

bool FocusArbiter::UnsettledLocked(const ResourceIdentity& identity) const {
  auto it = releases_.find(identity);
  return it != releases_.end() && !it->second.empty() &&
         it->second.back().InputReleased.State != CompletionState::kSucceeded;
}

void FocusArbiter::PruneLocked() {
  std::vector<ResourceIdentity> terminal;  // ascending grant number: the map's own order
  for (const auto& [identity, history] : releases_) {
    if (TerminalLocked(identity)) terminal.push_back(identity);
  }
  if (terminal.size() <= kMaxTerminalHistories) return;
  std::sort(terminal.begin(), terminal.end(),
            [](const ResourceIdentity& a, const ResourceIdentity& b) { return a.ResourceID < b.ResourceID; });
  const size_t drop = terminal.size() - kMaxTerminalHistories;
  for (size_t i = 0; i < drop; ++i) {
    auto it = releases_.find(terminal[i]);
    if (it->second.empty() || it->second.back().InputReleased.State != CompletionState::kSucceeded) {
      archivedUnproven_ = true;
      PoisonLocked();
    }
    releases_.erase(it);
    StopSettleLocked(terminal[i]);  // a pruned receipt is no longer waited for
  }
}

ReleaseReport InputLease::RevokeCompleted(const Context& ctx) const {
  if (arbiter_ == nullptr) return ReleaseReport{Unsupported(identity_), std::nullopt};
  FocusArbiter& a = *arbiter_;
  FocusArbiter::Lock lock(a.mu_);
  std::optional<ReleaseAttempt> attempt;
  if (a.MatchLocked(*this)) {
    attempt = a.RevokeLocked();
    if (!attempt) return ReleaseReport{Unsupported(identity_), std::nullopt};
  } else {
    auto it = a.releases_.find(identity_);
    if (it == a.releases_.end() || it->second.empty()) return ReleaseReport{Unsupported(identity_), std::nullopt};
    const CleanupOutcome newest = it->second.back();
    const CompletionState state = newest.InputReleased.State;
    const bool final_state = state == CompletionState::kSucceeded || state == CompletionState::kUnsupported;
    auto kept = a.releaseOwners_.find(identity_);
    if (final_state || a.releaseInFlight_.count(identity_) != 0 || kept == a.releaseOwners_.end() ||
        (state != CompletionState::kFailed && state != CompletionState::kNone)) {
      return ReleaseReport{newest, newest.InputReleased.Err};
    }
    const InputOwner owner = kept->second;  // a retry: a new receipt under a new operation number
    attempt = a.NewReleaseLocked(identity_, owner);
  }
  lock.unlock();
  a.RunAttempt(ctx, attempt);
  return ReleaseReport{attempt->completion->outcome, attempt->completion->err};
}

void InputLease::Revoke() const {
  RevokeCompleted(arbiter_ != nullptr ? arbiter_->workers_.context() : Context::Background());
}

focus::CustodySnapshot FocusArbiter::CustodySnapshot() { return SnapshotFiltered(nullptr, 0); }

focus::CustodySnapshot FocusArbiter::CustodySnapshotForDocument(const std::string& document, uint64_t epoch) {
  if (document.empty() || epoch == 0) return focus::CustodySnapshot{};
  return SnapshotFiltered(&document, epoch);
}

focus::CustodySnapshot FocusArbiter::SnapshotFiltered(const std::string* document, uint64_t epoch) {
  auto passes = [&](const ResourceIdentity& identity) {
    return document == nullptr || (identity.Document == *document && identity.DocumentEpoch == epoch);
  };
  focus::CustodySnapshot s;
  Lock lock(mu_);
  s.Revision = revision_;
  s.Foreground = active_;
  s.Protected = protected_ > 0;
  s.ProtectionDepth = protected_;
  s.ProtectionCycle = protectionCycle_;
  s.ResourceIDExhausted = resourceIDExhausted_;
  s.EpochExhausted = epochExhausted_;
  s.RevisionExhausted = revisionExhausted_;
  s.OperationIDExhausted = operationIDExhausted_;
  s.ProtectionCycleExhausted = protectionCycleExhausted_;
  if (HeldLocked() && passes(identity_)) {
    s.Active = identity_;
    s.ActiveTracked = owner_.ActiveTracked;
  }
  std::vector<const std::pair<const ResourceIdentity, std::vector<CleanupOutcome>>*> kept;
  for (const auto& entry : releases_) {
    if (passes(entry.first)) kept.push_back(&entry);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto* a, const auto* b) { return a->first.ResourceID < b->first.ResourceID; });
  for (const auto* entry : kept) {
    const std::vector<CleanupOutcome>& history = entry->second;
    if (history.empty()) continue;
    s.ReleaseHistory.insert(s.ReleaseHistory.end(), history.begin(), history.end());
    if (history.back().InputReleased.State != CompletionState::kSucceeded) s.Unsettled.push_back(history.back());
  }
  s.ArchivedUnproven = archivedUnproven_;
  return s;
}

}  // namespace kiv::clients::focus
