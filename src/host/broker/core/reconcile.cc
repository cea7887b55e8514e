// The reconcile pass of every tick, and the badge's launch and reap.
#include <mutex>
#include <utility>

#include "host/broker/core/broker.h"
#include "host/custody/deps.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::ConsoleFacts;
using machineservice::ConsoleIdentity;
using machineservice::Frame;

namespace {

using machineservice::ErrAuthorityRefused;
using machineservice::IPCError;

std::string LowerHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace

std::string SessionPipeName(const std::array<uint8_t, 16>& epoch, const std::array<uint8_t, 16>& nonce) {
  return std::string(kPipePrefix) + "Session." + LowerHex(epoch) + "." + LowerHex(nonce) + ".v1";
}

void broker::reconcile() {
  if (updateFenced.load()) return;
  Time now = clock_->Now();

  if (authority->RecoveryPending() && powerState != 4) {
    RecoveryStep prepared = prepareRuntime();
    if (!prepared.pending && prepared.err) (void)authority->Boot(Context::Background(*clock_));
  }

  // The device revoke's own expiry, the one path that ends an expired revoke and lets go of a
  // hold nobody asks about again.
  if (revoke_expiry().ExpireDeviceRevoke(now)) return;

  if (authority->StreamTransitionPending()) {
    (void)prepareRuntime();
    Go([this](Context ctx) { actors().reconcileStreamTransition(ctx); });
  }

  Snapshot s1 = authority->GetSnapshot();
  bool from_cache = s1.Mode == authority::kModeStream || (!s1.Serving && custody::IsStreamScope(policy.Scope));
  Result<ConsoleFacts> facts = from_cache ? observer().StreamConsoleCurrent(now) : lanes().consoleStateObserved();

  StreamObservationReading observation = observer().latestStreamObservation();
  if (actors().StreamAgentExists() && !observation.err && !actors().StreamAgentReconcile(observation.snapshot)) {
    authority->BeginStreamTransition();
  }

  authority->ObserveStreamStandby(observation.err, observation.snapshot);
  std::optional<Error> console_err;
  if (!facts) console_err = facts.error();
  ConsoleFacts current = facts ? *facts : ConsoleFacts{};
  authority->ReconcileObserved(console_err, current);

  Snapshot s2 = authority->GetSnapshot();

  (void)actors().CheckSecureNotice(s2.Generation, s2.Serving);

  management().tryPeriodicCleanup([&] { management().retireStaleTicketLocked(current); });

  if (s2.Serving && s2.Mode == authority::kModeStream) {
    Go([this, s2](Context ctx) { actors().reconcileAttendedStream(ctx, s2); });
  }

  std::shared_ptr<machineservice::SessionProcess> badge;
  {
    std::lock_guard lock(mu);
    badge = helper;
  }
  if (badge) {
    bool reap = !current.Certain || !current.Usable || !(current.Identity == badge->Peer().Identity) ||
                !authority->IndicatorCurrent(badge->Peer().Instance, s2.Generation);
    if (!reap && s2.Mode == authority::kModeStream) reap = !badge->Process().Alive();
    if (reap) {
      if (s2.Mode == authority::kModeStream) authority->RetireStreamIndicator(badge->Peer().Instance, s2.Generation);
      if (Status reaped = reapBadge(); !reaped) {
        if (s2.Mode == authority::kModeStream) {
          system_->ReportIPCFailure(kBrokerSource, 0, IPCError("stream-advisory-reap", reaped.error()));
        } else {
          OFFCause cause;
          cause.Path = "lock-helper-reap-uncertain";
          cause.Err = reaped.error();
          stopAuthority(false, cause);
          return;
        }
      }
    }
  }

  if (s2.Serving && current.Certain && current.Usable &&
      (s2.Mode == authority::kModeNativeRDP || s2.Mode == authority::kModeStream ||
       s2.Mode == authority::kModeLocalVNC)) {
    {
      std::lock_guard lock(mu);
      if (helper) return;
    }
    if (Status launched = launchIndicator(current.Identity, s2.Generation); !launched) {
      OFFCause cause;
      cause.Path = "broker-indicator-launch";
      cause.Err = launched.error();
      if (s2.Mode == authority::kModeStream) {
        Frame scope;
        scope.Mode = authority::kModeStream;
        scope.Epoch = s2.Epoch;
        scope.Revision = s2.Revision;
        scope.Generation = s2.Generation;
        authority->StopStreamFailure(scope, cause);
      } else {
        stopAuthority(false, cause);
      }
    }
  }
}

Status broker::launchIndicator(const ConsoleIdentity& identity, uint64_t generation) {
  {
    std::lock_guard lock(mu);
    if (helper) return Ok();
  }
  std::array<uint8_t, 16> nonce{};
  if (Status s = system_->Random(nonce); !s) return Fail(IPCError("indicator-nonce", s.error()));
  std::string name = SessionPipeName(authority->GetSnapshot().Epoch, nonce);

  Result<std::string> runtime_sid = system_->LookupAccountSID(kRuntimeAccount);
  if (!runtime_sid) return Fail(IPCError("indicator-runtime-sid", runtime_sid.error()));

  Result<std::unique_ptr<machineservice::ServerPipe>> made =
      system_->NewSessionPipe(name, {*runtime_sid, identity.LogonSID}, kSystemSID);
  if (!made) return Fail(IPCError("indicator-pipe", made.error()));
  std::shared_ptr<machineservice::ServerPipe> pipe = std::move(*made);

  Result<std::unique_ptr<machineservice::SessionProcess>> launched = system_->LaunchBadge(*pkg, identity, name, [this] {
    return lanes().requestConsoleStateObserved(machineservice::Endpoint::Session, machineservice::kOpVisibilityProof,
                                               nullptr);
  });
  if (!launched) {
    pipe->Close();
    return Fail(IPCError("indicator-launch-session", launched.error()));
  }
  std::shared_ptr<machineservice::SessionProcess> process = std::move(*launched);

  if (Status bound = authority->bindIndicator(process->Peer().Instance, identity, generation, true); !bound) {
    pipe->Close();
    (void)process->Close();
    return Fail(IPCError("indicator-bind", bound.error()));
  }
  system_->ReportBadgeStartup(authority::BadgeStartupStage::kDesktopWaitBind, 0, std::chrono::seconds(90), std::nullopt);
  {
    std::lock_guard lock(mu);
    helper = process;
    sessionPipe = pipe;
  }
  Go([this, pipe](Context ctx) { serving().ServeSessionPipe(ctx, *pipe); });
  return Ok();
}

Status broker::reapBadge() {
  std::shared_ptr<machineservice::SessionProcess> process;
  std::shared_ptr<machineservice::ServerPipe> pipe;
  {
    std::lock_guard lock(mu);
    process = helper;
    pipe = sessionPipe;
  }
  return reapBadgeInstance(process, pipe);
}

Status broker::reapBadgeInstance(const std::shared_ptr<machineservice::SessionProcess>& process,
                                 const std::shared_ptr<machineservice::ServerPipe>& pipe) {
  if (pipe) pipe->Close();
  if (process) {
    if (Status s = process->Close(); !s) return s;
  }
  std::lock_guard lock(mu);
  if (helper && helper == process) {
    helper.reset();
    sessionPipe.reset();
  }
  return Ok();
}

}  // namespace kiv::host::broker
