#include "clients/streamsessions/wire_automation.h"

#include <thread>

#include "base/clock/clock.h"
#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::streamsessions {

const Error& ErrAutomationUnavailable() {
  static const Error e = Error::New("automation unavailable");
  return e;
}

const Error& ErrAutomationGenerationRetired() {
  static const Error e = Error::New("automation generation retired");
  return e;
}

Status wireAutomationTarget::Admit(const std::function<Status()>& action) {
  if (!target_ || !admit_ || !done_) return Fail(ErrAutomationUnavailable());
  if (done_->Fired()) return Fail(ErrAutomationGenerationRetired());
  return admit_(action);
}

bool wireAutomationTarget::Current() {
  return static_cast<bool>(Admit([] { return Ok(); }));
}

Result<std::shared_ptr<automation::Session>> wireAutomationTarget::Open(const Context& ctx,
                                                                        std::uint64_t connection_generation) {
  const MonoTime start = ctx.clock().Monotonic();
  taskdiagnostics::Fields fields = taskdiagnostics::ContextFields(ctx);
  fields.Current = Current();
  taskdiagnostics::Record(ctx, kAutomationOpenEnter, fields);
  auto finish = [&](Result<std::shared_ptr<automation::Session>> out) {
    const taskdiagnostics::Fields now = taskdiagnostics::ContextFields(ctx);
    fields.Cancelled = now.Cancelled;
    fields.Deadline = now.Deadline;
    fields.DrainHandle = out && *out != nullptr;
    fields.ErrorClass = automation::DiagnosticErrorClass(out ? std::nullopt : std::optional<Error>(out.error()));
    fields.ElapsedMS = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().Monotonic() - start).count());
    taskdiagnostics::Record(ctx, kAutomationOpenExit, fields);
    return out;
  };
  if (!fields.Current) return finish(Fail(ErrAutomationGenerationRetired()));
  Result<std::shared_ptr<automation::Session>> opened = target_->Open(ctx, connection_generation);
  if (!opened) return finish(opened);
  fields.PostChecked = true;
  if (Current()) return finish(opened);
  if (*opened) (*opened)->Revoke();
  return finish(Fail(ErrAutomationGenerationRetired()));
}

Status admitAutomationWire(automation::Target* target, bool link_required, const std::function<Status()>& action) {
  if (auto* wire = dynamic_cast<wireAutomationAuthority*>(target)) {
    if (!wire->Done()) return Fail(ErrAutomationUnavailable());
    return wire->Admit(action);
  }
  if (link_required) return Fail(ErrAutomationUnavailable());
  return action();
}

std::function<void()> watchAutomationRetirement(const Context& ctx, std::function<void()> retired,
                                                automation::Target* target) {
  auto* wire = dynamic_cast<wireAutomationAuthority*>(target);
  std::shared_ptr<const sync::Signal> done = wire ? wire->Done() : nullptr;
  if (!done) return [] {};
  // The watch's context ends with the caller's or with the stop function; a stop function let go
  // without being called stops the watch all the same.
  struct Watch {
    explicit Watch(std::pair<Context, Canceler> s) : scope(std::move(s)) {}
    std::pair<Context, Canceler> scope;
    std::thread thread;
    std::once_flag once;
    void Stop() {
      std::call_once(once, [this] {
        scope.second();
        if (thread.joinable()) thread.join();
      });
    }
    ~Watch() { Stop(); }
  };
  auto w = std::make_shared<Watch>(WithCancel(ctx));
  w->thread = std::thread([scope = w->scope.first, done, retired = std::move(retired)] {
    if (done->Wait(scope) && retired) retired();
  });
  return [w] { w->Stop(); };
}

}  // namespace kiv::clients::streamsessions
