// The automation of an AI task on a link session, bound to the session's link endpoint: every
// action and the opening of the automation channel pass the endpoint's admission, and the task
// hears when the endpoint's generation retires.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "clients/automation/automation.h"

namespace kiv::clients::streamsessions {

const Error& ErrAutomationUnavailable();        // "automation unavailable"
const Error& ErrAutomationGenerationRetired();  // "automation generation retired"

// The task diagnostic events around opening an automation channel.
inline constexpr std::uint32_t kAutomationOpenEnter = 37;
inline constexpr std::uint32_t kAutomationOpenExit = 38;

using AutomationAdmit = std::function<Status(const std::function<Status()>& action)>;

// The wire operations an automation target of a link session offers.
class wireAutomationAuthority {
 public:
  virtual ~wireAutomationAuthority() = default;
  virtual Status Admit(const std::function<Status()>& action) = 0;
  virtual bool Current() = 0;
  virtual std::shared_ptr<const sync::Signal> Done() = 0;
};

// A session handle's automation target behind its link endpoint's admission; `done` fires when
// the endpoint's generation retires.
class wireAutomationTarget final : public automation::Target, public wireAutomationAuthority {
 public:
  wireAutomationTarget(std::shared_ptr<automation::Target> target, AutomationAdmit admit,
                       std::shared_ptr<const sync::Signal> done)
      : target_(std::move(target)), admit_(std::move(admit)), done_(std::move(done)) {}

  // "automation unavailable" without a target, an admission or a done signal; "automation
  // generation retired" once done has fired; else the admission's result for the action.
  Status Admit(const std::function<Status()>& action) override;
  bool Current() override;
  std::shared_ptr<const sync::Signal> Done() override { return done_; }
  // Opens the target only while current, and revokes a session that comes back after the
  // endpoint retired; task diagnostic events 37 and 38 around it.
  Result<std::shared_ptr<automation::Session>> Open(const Context& ctx, std::uint64_t connection_generation) override;
  std::string Protocol() override { return target_ ? target_->Protocol() : std::string(); }

 private:
  const std::shared_ptr<automation::Target> target_;
  const AutomationAdmit admit_;
  const std::shared_ptr<const sync::Signal> done_;
};

// One automation action on a task's target: a wire target's admission; for any other target a
// link-required action is "automation unavailable" and any other runs directly.
Status admitAutomationWire(automation::Target* target, bool link_required, const std::function<Status()>& action);

// Calls `retired` once when the wire target's endpoint retires, unless the context ends or the
// returned stop function is called first. The stop function waits for the watch to end, so the
// callback never runs after it returns. A target without the wire operations is not watched.
std::function<void()> watchAutomationRetirement(const Context& ctx, std::function<void()> retired,
                                                automation::Target* target);

}  // namespace kiv::clients::streamsessions
