#include "clients/identity/tasks.h"

#include <stop_token>

#include "clients/signin/errors.h"
#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::identity {

namespace td = taskdiagnostics;

KIV_DEFINE_SENTINEL(ErrTaskAuthorityRetired, "task identity authority retired")

namespace {

const int kTaskBindingKey = 0;

Status Retired() { return Fail(ErrTaskAuthorityRetired()); }

// The task lease test: only pass or fail matters.
bool taskLeaseCauseLocked(AccountAuthority& owner, uint64_t expected_generation, uint64_t custody_generation) {
  const SessionState& s = owner.StateLocked();
  return !s.fenced && !s.retiring && s.status.State == "signedIn" && s.lease &&
         expected_generation == s.epoch.Generation && s.epoch == s.lease->epoch &&
         custody_generation == s.lease->generation && owner.clock().Now() < s.lease->expiresAt &&
         s.account.tenantID == s.lease->tenantID && s.account.objectID == s.lease->objectID;
}

Duration LeftLocked(AccountAuthority& owner) {
  return owner.StateLocked().lease->expiresAt - owner.clock().Now();
}

// The custody check of an effect: its inspection, or the effect ended.
Result<custodyInspection> inspection(const std::shared_ptr<taskEffectState>& state) {
  if (!state || state->ctx.Done()) return Fail(ErrTaskAuthorityRetired());
  Result<custodyInspection> i = state->owner->inspectCustody(state->ctx);
  if (i) return i;
  td::Cancel(state->ctx, 21, td::ContextFields(state->ctx));
  state->cancel();
  return Fail(ErrTaskAuthorityRetired());
}

// With mu held.
Status currentLocked(const std::shared_ptr<taskEffectState>& state, uint64_t custody_generation) {
  AccountAuthority& owner = *state->owner;
  const SessionState& s = owner.StateLocked();
  const bool lease_current = s.lease == state->lease;
  if (!state->ctx.Done() && taskLeaseCauseLocked(owner, state->epoch.Generation, custody_generation) &&
      s.epoch == state->epoch && lease_current) {
    return Ok();
  }
  td::Fields f;
  f.Cancelled = state->ctx.Done();
  f.Deadline = state->ctx.Err() && Is(*state->ctx.Err(), DeadlineExceeded());
  f.AccountMatch = s.epoch == state->epoch;
  f.LeaseCurrent = lease_current;
  f.GenerationMatch = state->lease && custody_generation == state->lease->generation;
  td::Cancel(state->ctx, 22, f);
  state->cancel();
  return Retired();
}

Status CurrentOf(const std::shared_ptr<taskEffectState>& state) {
  Result<custodyInspection> i = inspection(state);
  if (!i) return Fail(i.error());
  std::lock_guard<sync::RankedMutex> hold(state->owner->mu());
  return currentLocked(state, i->CacheGeneration);
}

}  // namespace

// ---- Bindings and effects -----------------------------------------------------------------------------

bool TaskBinding::Equal(const TaskBinding& other) const {
  return state_ && other.state_ && state_->owner == other.state_->owner && state_->epoch == other.state_->epoch &&
         state_->lease == other.state_->lease;
}
Epoch TaskBinding::Epoch() const { return state_ ? state_->epoch : identity::Epoch{}; }
std::string TaskBinding::Principal() const { return state_ && state_->lease ? PrincipalOf(*state_->lease) : ""; }
std::string TaskBinding::ObjectID() const { return state_ && state_->lease ? state_->lease->objectID : ""; }
Status TaskBinding::Current() const { return CurrentOf(state_); }

Status TaskEffect::Current() const { return CurrentOf(state_); }

Status TaskEffect::Admit(const std::function<Status()>& fn) const {
  if (!fn) return Retired();
  Result<custodyInspection> i = inspection(state_);
  if (!i) return Fail(i.error());
  std::lock_guard<sync::RankedMutex> hold(state_->owner->mu());
  if (Status s = currentLocked(state_, i->CacheGeneration); !s) return s;
  return fn();
}

Status TaskEffect::WithIDToken(const Context* ctx,
                               const std::function<Status(const Context&, const std::string&)>& fn) const {
  if (!state_ || !ctx || ctx->Done() || !fn) return Retired();
  auto derived = WithCancel(*ctx);
  const Context& dctx = derived.first;
  const Canceler& cancel = derived.second;
  std::stop_callback with_effect(state_->ctx.StopToken(), [&cancel] { cancel(); });
  Result<custodyInspection> i = inspection(state_);
  if (!i) return Fail(i.error());
  std::string token;
  Status checked = Ok();
  {
    std::lock_guard<sync::RankedMutex> hold(state_->owner->mu());
    checked = currentLocked(state_, i->CacheGeneration);
    if (checked && !state_->sent) {
      if (LeftLocked(*state_->owner) < kMinimumTaskTokenLife) {
        state_->cancel();
        checked = Fail(ErrSignInRefreshNeeded());
      } else {
        state_->sent = true;
      }
    }
    if (checked) token = std::string(AsText(state_->lease->token.View()));
  }
  if (!checked) return checked;
  if (dctx.Done()) {
    Wipe(token);
    return Retired();
  }
  Status ran = fn(dctx, token);
  Wipe(token);
  if (Status s = Current(); !s) return s;
  if (dctx.Done()) return Retired();
  return ran;
}

std::pair<TaskBinding, bool> TaskBindingFromContext(const Context* ctx) {
  if (!ctx) return {TaskBinding(), false};
  auto state = std::static_pointer_cast<taskEffectState>(ctx->Value(&kTaskBindingKey));
  if (!state) return {TaskBinding(), false};
  return {TaskBinding(std::move(state)), true};
}

// ---- Dispatch -------------------------------------------------------------------------------------------

Status DispatchTask(const std::shared_ptr<AccountAuthority>& owner, const Context& ctx, uint64_t expected_generation,
                    const TaskBody& body) {
  if (!owner) return Fail(signin::ErrContractUnavailable());
  Result<AccountAuthority::operation> op = owner->beginOperation(ctx);
  if (!op) return Fail(op.error());
  struct Done {
    std::function<void()> fn;
    ~Done() {
      if (fn) fn();
    }
  } done{op->done};
  const Context& octx = op->ctx;
  if (!body || expected_generation == 0) return Retired();
  if (Status s = owner->ensureFenceState(octx); !s) return s;
  Result<custodyInspection> inspected = owner->inspectCustody(octx);
  if (!inspected) return Fail(inspected.error());

  bool short_life = false;
  {
    std::lock_guard<sync::RankedMutex> hold(owner->mu());
    if (!taskLeaseCauseLocked(*owner, expected_generation, inspected->CacheGeneration)) return Retired();
    short_life = LeftLocked(*owner) < kMinimumTaskTokenLife;
  }
  if (short_life) {
    if (Status s = owner->acquireSilentPolicy(octx, kTaskRefreshLead, taskRefreshMode, false); !s) {
      return Fail(ErrSignInRefreshNeeded());
    }
    inspected = owner->inspectCustody(octx);
    if (!inspected) return Retired();
  }

  std::shared_ptr<taskEffectState> state;
  std::function<void()> release;
  std::optional<Context> task_ctx;
  {
    std::lock_guard<sync::RankedMutex> hold(owner->mu());
    if (octx.Done() || !taskLeaseCauseLocked(*owner, expected_generation, inspected->CacheGeneration)) {
      return Retired();
    }
    if (LeftLocked(*owner) < kMinimumTaskTokenLife) return Fail(ErrSignInRefreshNeeded());
    auto limited = WithTimeout(octx, kTaskEffectLimit);
    auto canceler = std::make_shared<Canceler>(std::move(limited.second));
    std::optional<AccountAuthority::trackedEffect> effect =
        owner->BeginEffectLocked(limited.first, owner->StateLocked().epoch);
    SessionState& s = owner->StateLocked();
    state = std::make_shared<taskEffectState>(
        taskEffectState{owner, s.lease, s.epoch, effect->ctx, [canceler] { (*canceler)(); }});
    owner->BindingsLocked().taskEffects[state] = state->cancel;
    release = effect->release;
    std::weak_ptr<taskEffectState> weak = state;
    task_ctx = WithTaskAuthority(WithValue(effect->ctx, &kTaskBindingKey, state), TaskAuthority{PrincipalOf(*s.lease), [weak]() -> Status {
                                                           std::shared_ptr<taskEffectState> st = weak.lock();
                                                           if (!st) return Retired();
                                                           return CurrentOf(st);
                                                         }});
  }
  struct CleanUp {
    std::shared_ptr<AccountAuthority> owner;
    std::shared_ptr<taskEffectState> state;
    std::function<void()> release;
    ~CleanUp() {
      state->cancel();
      {
        std::lock_guard<sync::RankedMutex> hold(owner->mu());
        owner->BindingsLocked().taskEffects.erase(state);
      }
      if (release) release();
    }
  } clean_up{owner, state, release};

  const TaskEffect effect(state);
  Status ran = body(*task_ctx, effect);
  if (!ran && Is(ran.error(), ErrSignInRefreshNeeded())) return Fail(ErrSignInRefreshNeeded());
  if (Status s = effect.Current(); !s) return s;
  return ran;
}

Result<AccountWritePermit> PrepareTaskLocal(const std::shared_ptr<AccountAuthority>& owner, const Context& ctx) {
  if (!owner) return Fail(signin::ErrContractUnavailable());
  Result<AccountAuthority::operation> op = owner->beginOperation(ctx);
  if (!op) return Fail(op.error());
  struct Done {
    std::function<void()> fn;
    ~Done() {
      if (fn) fn();
    }
  } done{op->done};
  if (Status s = owner->ensureFenceState(op->ctx); !s) return Fail(s.error());
  Result<custodyInspection> inspected = owner->inspectCustody(op->ctx);
  if (!inspected) return Fail(inspected.error());
  std::lock_guard<sync::RankedMutex> hold(owner->mu());
  const SessionState& s = owner->StateLocked();
  if (op->ctx.Done() || !taskLeaseCauseLocked(*owner, s.epoch.Generation, inspected->CacheGeneration)) {
    return Fail(ErrTaskAuthorityRetired());
  }
  return AccountWritePermit(owner, PrincipalOf(*s.lease), s.epoch, s.accountWriteGeneration);
}

void cancelTasksLocked(AccountBindingsState& state, uint32_t cause) {
  for (const auto& [effect, cancel] : state.taskEffects) {
    td::Cancel(effect->ctx, cause, td::ContextFields(effect->ctx));
    cancel();
  }
}

}  // namespace kiv::clients::identity
