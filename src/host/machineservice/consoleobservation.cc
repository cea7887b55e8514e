#include "host/machineservice/consoleobservation.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "host/machineservice/identity.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/process/process.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::machineservice {

std::string_view DesktopClassName(DesktopClass c) {
  switch (c) {
    case DesktopClass::Default: return "default";
    case DesktopClass::Secure: return "secure";
    case DesktopClass::SecureSaver: return "secure-saver";
    case DesktopClass::AccessDenied: return "access-denied";
    default: return "unknown";
  }
}

NativeQueryGuard::NativeQueryGuard() : slots_(std::make_shared<Slots>()) {}

int NativeQueryGuard::InFlight() const {
  return (slots_->slot[0].load() ? 1 : 0) + (slots_->slot[1].load() ? 1 : 0);
}

namespace {

struct Handover {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Result<platform::TokenFacts>> result;
  bool abandoned = false;
  bool timed_out = false;
};

}  // namespace

Result<platform::TokenFacts> NativeQueryGuard::Query(const Context& ctx, MonoTime deadline,
                                                     std::function<Result<platform::TokenFacts>()> call,
                                                     std::function<void(platform::TokenFacts)> release,
                                                     const std::function<void()>& retry) {
  Clock& clock = ctx.clock();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const MonoTime now = clock.Monotonic();
    if (now >= deadline) break;
    int idx = -1;
    for (int i = 0; i < 2 && idx < 0; ++i) {
      bool expected = false;
      if (slots_->slot[static_cast<size_t>(i)].compare_exchange_strong(expected, true)) idx = i;
    }
    if (idx < 0) break;  // two calls hang already: start no third
    if (attempt == 1 && retry) retry();
    auto hand = std::make_shared<Handover>();
    std::thread([slots = slots_, idx, hand, call, release] {
      Result<platform::TokenFacts> r = call();
      {
        std::lock_guard lock(hand->mu);
        if (!hand->abandoned) {
          hand->result = std::move(r);
          hand->cv.notify_all();
        } else if (r && release) {
          release(std::move(*r));
        }
      }
      slots->slot[static_cast<size_t>(idx)].store(false);
    }).detach();
    const MonoTime until = attempt == 0 ? now + (deadline - now) / 2 : deadline;
    auto timer = clock.AfterFunc(until - now, [hand] {
      std::lock_guard lock(hand->mu);
      hand->timed_out = true;
      hand->cv.notify_all();
    });
    std::unique_lock lock(hand->mu);
    hand->cv.wait(lock, ctx.StopToken(), [&] { return hand->result.has_value() || hand->timed_out; });
    timer->Stop();
    if (hand->result) {
      Result<platform::TokenFacts> r = std::move(*hand->result);
      if (clock.Monotonic() < deadline) return r;
      if (r && release) release(std::move(*r));
      return Fail(ErrAuthorityRefused());
    }
    hand->abandoned = true;
    // A cancelled context ends the query with its error; reaching the deadline is the query's
    // own time-out and ends it as a refusal below.
    if (auto err = ctx.Err(); err && Is(*err, Canceled())) return Fail(*err);
  }
  return Fail(ErrAuthorityRefused());
}

Result<ConsoleFacts> ConsoleTokenQueries::Observe(const Context& ctx, const StepCallback& trace) {
  auto step = [&](std::string_view name) {
    if (trace) trace(name);
  };
  auto fail = [](std::string_view check) { return Fail(IPCError(check, ErrAuthorityRefused())); };
  auto fail_with = [](std::string_view check, const Error& cause) { return Fail(IPCError(check, cause)); };
  step("console-session");
  const uint32_t session = source_.ActiveConsoleSession();
  if (session == platform::kNoConsoleSession) return ConsoleFacts{{}, false, true, DesktopClass::Unknown};
  if (session == 0) return fail("console-session");
  step("console-protocol");
  auto info = source_.QuerySession(session);
  if (!info) return fail_with("console-protocol", info.error());
  ConsoleFacts certain{{}, false, true, DesktopClass::Unknown};
  if (info->protocol != 0) return certain;
  step("console-state");
  if (info->connect_state != 0) return certain;
  step("console-user");
  if (info->user.empty()) return certain;
  step("console-lock-state");
  if (info->lock_flags != 0 && info->lock_flags != 1) return fail("console-lock-state");
  step("console-user-token");
  auto deadline = ctx.Deadline();
  if (!deadline) return fail("console-user-token");
  auto token = guard_.Query(
      ctx, *deadline,
      [this, session]() -> Result<platform::TokenFacts> {
        // The console user's token is read with SeTcbPrivilege on this thread only.
        std::optional<Result<platform::TokenFacts>> got;
        Status st = withConsolePrivileges(enterConsolePrivileges, [&]() -> Status {
          got = source_.QueryUserToken(session);
          return Ok();
        });
        if (!st) return Fail(st.error());
        return std::move(*got);
      },
      [](platform::TokenFacts) { /* a late token is dropped here: nothing stays open */ },
      [&] { step("console-token-retry"); });
  if (!token) {
    if (IsContextError(token.error())) return Fail(token.error());
    return fail_with("console-user-token", token.error());
  }
  step("console-token-identity");
  auto id = TokenIdentity(*token);
  if (!id) return fail_with("console-token-identity", id.error());
  if (id->identity.Session != session || !id->identity.Valid()) return fail("console-token-identity");
  return ConsoleFacts{id->identity, info->lock_flags == 1, true, DesktopClass::Unknown};
}

namespace {

thread_local bool g_in_scope = false;

}  // namespace

Result<LeavePrivileges> enterScopedBrokerPrivileges(const std::vector<std::string>& privileges) {
  if (g_in_scope || !platform::ProcessElevated()) return Fail(IPCError("privilege-open", ErrAuthorityRefused()));
  auto saved = platform::GetThreadCapabilities();
  if (!saved) return Fail(IPCError("privilege-open", saved.error()));
  // Every privilege of the model off, then exactly the named ones on.
  uint64_t all = 0;
  for (std::string_view p : {"SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege", "SeIncreaseQuotaPrivilege",
                             "SeDebugPrivilege"}) {
    all |= uint64_t{1} << *platform::CapabilityOfPrivilege(p);
  }
  platform::ThreadCapabilities next = *saved;
  next.effective &= ~all;
  for (const std::string& name : privileges) {
    auto cap = platform::CapabilityOfPrivilege(name);
    if (!cap) return Fail(IPCError("privilege-lookup", cap.error()));
    const uint64_t bit = uint64_t{1} << *cap;
    if ((saved->permitted & bit) == 0) return Fail(IPCError("privilege-enable", ErrAuthorityRefused()));
    next.effective |= bit;
  }
  if (auto st = platform::SetThreadCapabilities(next); !st) return Fail(IPCError("privilege-enable", st.error()));
  g_in_scope = true;
  platform::ThreadCapabilities restore = *saved;
  return LeavePrivileges([restore] {
    if (!platform::SetThreadCapabilities(restore) && !platform::SetThreadCapabilities(restore)) platform::EndProcessNow(70);
    g_in_scope = false;
  });
}

Result<LeavePrivileges> enterConsolePrivileges() { return enterScopedBrokerPrivileges({"SeTcbPrivilege"}); }

Status withConsolePrivileges(const std::function<Result<LeavePrivileges>()>& enter, const std::function<Status()>& work) {
  auto leave = enter();
  if (!leave) return Fail(leave.error());
  Status st = work();
  (*leave)();
  return st;
}

DesktopClass ObserveInputDesktop(const platform::ConsoleSource& source) {
  auto name = source.InputDesktopName();
  if (!name) {
    return platform::IsWinError(name.error(), platform::kErrorAccessDenied) ? DesktopClass::AccessDenied
                                                                           : DesktopClass::Unknown;
  }
  if (*name == "Default") return DesktopClass::Default;
  if (*name == "Winlogon") return DesktopClass::Secure;
  if (*name == "Screen-saver") return DesktopClass::SecureSaver;
  return DesktopClass::Unknown;
}

Status InteractiveConsoleToken(const platform::TokenFacts& token) {
  if (token.restricted) return Fail(ErrAuthorityRefused());
  if (!ValidSID(token.integrity)) return Fail(ErrAuthorityRefused());
  if (EnabledSID(token, platform::kSystemSID)) return Fail(ErrAuthorityRefused());
  const bool admins = EnabledSID(token, platform::kAdministratorsSID);
  if (token.integrity == platform::kMediumIntegritySID && !admins) return Ok();
  if (token.integrity == platform::kHighIntegritySID && admins) return Ok();
  return Fail(ErrAuthorityRefused());
}

}  // namespace kiv::host::machineservice
