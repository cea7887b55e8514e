// AI task effects: an AI computer-use task runs as a tracked effect of the sign-in coordinator,
// bound to the sign-in it started under. Through its TaskEffect the task checks that the sign-in
// is still the same (Current), performs a step only while it is (Admit) and obtains the current ID
// token for a model call (WithIDToken). A session lapse, a replaced ID token, a custody change or
// the effect's 20-minute limit ends the effect's context for good. A dispatch needs at least 25
// minutes of ID token life: less is refreshed first, and a refresh that does not help ends it
// with "signInRefreshNeeded".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/redacted.h"
#include "clients/identity/coordinator.h"
#include "clients/identity/permits.h"

namespace kiv::clients::identity {

const Error& ErrTaskAuthorityRetired();  // "task identity authority retired"

inline constexpr Duration kMinimumTaskTokenLife = std::chrono::seconds(1500);
inline constexpr Duration kTaskRefreshLead = std::chrono::seconds(1500);
inline constexpr Duration kTaskEffectLimit = std::chrono::seconds(1200);

// Shared by every copy of one effect.
struct taskEffectState {
  std::shared_ptr<AccountAuthority> owner;
  std::shared_ptr<const idTokenLease> lease;  // compared by identity
  Epoch epoch;
  Context ctx;
  std::function<void()> cancel;
  bool sent = false;  // guarded by the owner's mu
};

class TaskBinding {
 public:
  TaskBinding() = default;
  explicit TaskBinding(std::shared_ptr<taskEffectState> state) : state_(std::move(state)) {}
  bool Valid() const { return state_ != nullptr; }
  bool Equal(const TaskBinding& other) const;
  identity::Epoch Epoch() const;
  std::string Principal() const;
  std::string ObjectID() const;
  Status Current() const;
  Result<std::string> MarshalJSON() const { return Fail(ErrTaskAuthorityRetired()); }
  KIV_REDACTED(TaskBinding)

 private:
  std::shared_ptr<taskEffectState> state_;
};

class TaskEffect {
 public:
  TaskEffect() = default;
  explicit TaskEffect(std::shared_ptr<taskEffectState> state) : state_(std::move(state)) {}
  TaskBinding Binding() const { return TaskBinding(state_); }
  Status Current() const;
  // Runs fn with the coordinator's state lock held while the effect is current; fn must not call
  // into the coordinator.
  Status Admit(const std::function<Status()>& fn) const;
  // Runs fn, without any lock, with a context that also ends with the effect's and the ID token.
  Status WithIDToken(const Context* ctx, const std::function<Status(const Context&, const std::string&)>& fn) const;
  Result<std::string> MarshalJSON() const { return Fail(ErrTaskAuthorityRetired()); }
  KIV_REDACTED(TaskEffect)

 private:
  std::shared_ptr<taskEffectState> state_;
};

// The binding a task's context carries, when it carries one.
std::pair<TaskBinding, bool> TaskBindingFromContext(const Context* ctx);

using TaskBody = std::function<Status(const Context& ctx, const TaskEffect& effect)>;
// Runs body as a tracked effect of the sign-in of account epoch `expected_generation`.
Status DispatchTask(const std::shared_ptr<AccountAuthority>& owner, const Context& ctx, uint64_t expected_generation,
                    const TaskBody& body);
// An account-write permit for task-local records under the same lease rules.
Result<AccountWritePermit> PrepareTaskLocal(const std::shared_ptr<AccountAuthority>& owner, const Context& ctx);
// With mu held: records a cancellation of every running effect with `cause` and ends its context.
void cancelTasksLocked(AccountBindingsState& state, uint32_t cause);

}  // namespace kiv::clients::identity
