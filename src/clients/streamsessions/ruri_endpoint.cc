#include "clients/streamsessions/ruri_endpoint.h"

#include <mutex>
#include <optional>
#include <utility>

#include "clients/engine/diagnostic.h"
#include "clients/identity/requests.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/outcome.h"
#include "clients/streamsessions/reconnect.h"
#include "clients/streamsessions/stream_runtime.h"

namespace kiv::clients::streamsessions {

Result<ruri::ResolvedRuriPeer> ResolveRuriForReconnect(const ruri::Gate& gate, const Context& ctx,
                                                       std::string_view principal,
                                                       const std::shared_ptr<const ruri::ReconnectPinBinding>& binding,
                                                       const profile::RuriTarget& target) {
  const engine::SessionDiagnostic diagnostic = engine::SessionDiagnosticFrom(&ctx);
  diagnostic.Event("reconnect", "enter", "none", "reconnect", 0, 0);
  auto finish = [&](Result<ruri::ResolvedRuriPeer> out) {
    const std::optional<Error> err = out ? std::nullopt : std::optional<Error>(out.error());
    diagnostic.Event("reconnect", out ? "ok" : "failed", ruri::ruriDiagnosticReason(err), "reconnect", 0, 0);
    return out;
  };
  const std::string ref(target.DeviceID);
  const std::string tag(target.Tag);
  if (!binding || binding->peer().principal != principal || binding->peer().ruriRef != ref ||
      binding->peer().tag != tag) {
    return finish(Fail(ruri::ErrPairingStale()));
  }
  ruri::Gate::Resolution resolved = gate.Resolve(ctx, principal, target);
  if (!resolved.status) {
    const Error& err = resolved.status.error();
    if (Is(err, ruri::ErrAccessRevoked()) || Is(err, ruri::ErrTargetNoLongerShared())) return finish(Fail(err));
    return finish(Fail(ruri::ErrPairingStale()));
  }
  if (!gate.custody()) return finish(Fail(ruri::ErrPairingStale()));
  Result<ruri::HostPinRecord> pin =
      gate.custody()->PinForTarget(ctx, principal, resolved.peer.ruriRef, resolved.peer.tag);
  if (!pin || !binding->matches(*pin)) return finish(Fail(ruri::ErrPairingStale()));
  resolved.peer.reconnect = binding;
  return finish(std::move(resolved.peer));
}

Result<std::shared_ptr<const ruri::ReconnectPinBinding>> CaptureRuriReconnectPin(const ruri::Gate& gate,
                                                                                  const Context& ctx,
                                                                                  std::string_view principal,
                                                                                  const profile::RuriTarget& target) {
  ruri::Gate::Resolution resolved = gate.Resolve(ctx, principal, target);
  if (!resolved.status) return Fail(resolved.status.error());
  if (!gate.custody()) return Fail(ruri::ErrUnavailable());
  Result<ruri::HostPinRecord> pin =
      gate.custody()->PinForTarget(ctx, principal, resolved.peer.ruriRef, resolved.peer.tag);
  if (!pin) return Fail(pin.error());
  return ruri::ReconnectPinBinding::Capture(std::move(resolved.peer), *pin);
}

Result<std::function<void()>> CaptureReconnectLink(desktopstate::Runtime& runtime,
                                                   const std::shared_ptr<desktopstate::Document>& document,
                                                   const std::shared_ptr<ruzOzarReconnect>& cycle,
                                                   const profile::RuriTarget& target, const ReconnectTracker& track) {
  if (!cycle) return Fail(ruri::ErrUnavailable());
  // What has been attached so far, undone once on a failure or by the caller's cleanup.
  struct Attached {
    std::function<void()> detach;
    std::function<void()> stop;
    std::shared_ptr<ruzOzarReconnect> cycle;
    std::once_flag once;
    void Undo() {
      std::call_once(once, [this] {
        if (detach) detach();
        if (stop) stop();
        cycle->SetLink(nullptr, nullptr);
      });
    }
  };
  auto attached = std::make_shared<Attached>();
  attached->cycle = cycle;
  auto fail = [&](const Error& err) -> Result<std::function<void()>> {
    const ruri::Recovery recovery = ruri::RecoveryFor(ruri::NetworkOutcome(err));
    cycle->update(recovery.State, recovery.Reason);
    attached->Undo();
    return Fail(err);
  };

  const std::shared_ptr<const RuzOzarSessionDependencies> deps = InstalledRuzOzar(runtime);
  if (!deps || !deps->Capture) return fail(desktopstate::ErrSessionEngineUnavailable());
  const std::uint64_t epoch = runtime.Vault ? runtime.Vault->State().Epoch : 0;
  Result<RuzOzarCapture> captured = deps->Capture(document, std::string(), 0, epoch);
  if (!captured) return fail(captured.error());
  if (!captured->authority || !captured->tokens || !captured->gate) return fail(ruri::ErrUnavailable());
  std::shared_ptr<ruri::Authority> authority = captured->authority;
  cycle->SetLink(authority, nullptr);
  if (Status current = authority->Commit(cycle->ctx(), [] { return Ok(); }); !current) return fail(current.error());
  std::weak_ptr<ruzOzarReconnect> weak = cycle;
  attached->detach = authority->OnRetired([weak] {
    if (std::shared_ptr<ruzOzarReconnect> live = weak.lock()) live->retire("stopped", "none");
  });

  Result<std::shared_ptr<ruri::TokenLease>> leased = captured->tokens->LeaseSignalToken(cycle->ctx());
  if (!leased) return fail(leased.error());
  if (!*leased) return fail(ruri::ErrUnavailable());
  Result<std::shared_ptr<const ruri::ReconnectPinBinding>> binding =
      CaptureRuriReconnectPin(*captured->gate, cycle->ctx(), (*leased)->Principal(), target);
  (*leased)->Close();
  if (!binding) return fail(binding.error());
  cycle->SetLink(authority, *binding);

  // What the host's tracking reports retires the cycle; the gate's intents run under the host's
  // lock, and retiring the cycle only sets its status and cancels its context.
  Result<std::function<void()>> tracking =
      track ? track(cycle->ctx(), authority, *binding,
                    [weak](std::string_view state, std::string_view reason) {
                      if (std::shared_ptr<ruzOzarReconnect> live = weak.lock()) live->retire(state, reason);
                    })
            : captured->gate->TrackReconnect(cycle->ctx(), authority, *binding, [weak](const ruri::Recovery& r) {
                if (std::shared_ptr<ruzOzarReconnect> live = weak.lock()) live->retire(r.State, r.Reason);
              });
  if (!tracking) return fail(tracking.error());
  attached->stop = std::move(*tracking);
  return std::function<void()>([attached] { attached->Undo(); });
}

Result<RuriEndpointOpener> ruriEndpointOpener(desktopstate::Runtime& runtime, const Context& ctx,
                                              const std::shared_ptr<desktopstate::sessionMeta>& record,
                                              const profile::RuriTarget& target, RuriEndpointParts parts) {
  if (!record || !runtime.Sessions) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  const std::optional<sessions::Snapshot> snapshot = runtime.Sessions->Snapshot(record->id);
  if (!snapshot) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  const std::uint64_t epoch = runtime.Vault ? runtime.Vault->State().Epoch : 0;
  const std::shared_ptr<const RuzOzarSessionDependencies> deps = InstalledRuzOzar(runtime);
  if (!deps || !deps->Capture) return Fail(desktopstate::ErrSessionEngineUnavailable());
  Result<RuzOzarCapture> captured = deps->Capture(record->document, record->id, snapshot->Generation, epoch);
  if (!captured) return Fail(captured.error());
  if (!captured->authority || !captured->tokens || !captured->gate) return Fail(ruri::ErrUnavailable());

  if (!parts.record) {
    parts.record = [](const Context& c, const clientdiagnostics::Row& row) { clientdiagnostics::Record(&c, row); };
  }
  if (!parts.start) parts.start = ruri::DefaultClientStarter();

  engine::SessionDiagnostic identity = record->diagnostic;
  identity.Generation = snapshot->Generation;
  // The retry's attempt is read from the context the opener was made in, not the one it runs in.
  std::shared_ptr<reconnectAttempt> attempt = ReconnectAttemptFrom(ctx);
  return RuriEndpointOpener([capture = *captured, identity, attempt, target, parts = std::move(parts)](
                                const Context& call) -> Result<RuriEndpointOpening> {
    const Context traced = engine::WithSessionDiagnostic(call, identity);
    auto scoped = WithCancel(traced);
    const Context& scope = scoped.first;
    auto cancel = std::make_shared<Canceler>(std::move(scoped.second));
    std::function<void()> detach = capture.authority->OnRetired([cancel] { (*cancel)(); });
    struct ExitGuard {
      std::shared_ptr<Canceler> cancel;
      std::function<void()>& detach;
      ~ExitGuard() {
        (*cancel)();
        if (detach) detach();
      }
    } guard{cancel, detach};

    if (scope.Done()) return Fail(ruri::ErrAuthorityRetired());

    Result<std::shared_ptr<ruri::TokenLease>> leased = capture.tokens->LeaseSignalToken(scope);
    clientdiagnostics::Row row;
    row.Stage = kTokenLeaseStage;
    row.Cause = identity::AdmissionDiagnosticCause(leased ? std::nullopt : std::optional<Error>(leased.error()));
    row.Error = (!leased || !*leased) ? kTokenLeaseFailed : 0;
    row.Expiry = (leased && *leased) ? clientdiagnostics::ExpiryBucket(scope.clock().Now(), (*leased)->ExpiresAt()) : 0;
    parts.record(scope, row);
    if (!leased) return Fail(leased.error());
    if (!*leased) return Fail(ruri::ErrUnavailable());
    std::shared_ptr<ruri::TokenLease> lease = std::move(*leased);

    ruri::ResolvedRuriPeer peer;
    if (attempt && attempt->cycle) {
      std::shared_ptr<ruri::Authority> cycle_authority = attempt->cycle->link_authority();
      const Status current = cycle_authority ? cycle_authority->Commit(scope, [] { return Ok(); })
                                             : Status(Fail(ruri::ErrAuthorityRetired()));
      if (!current) {
        lease->Close();
        return Fail(current.error());
      }
      Result<ruri::ResolvedRuriPeer> resolved =
          ResolveRuriForReconnect(*capture.gate, scope, lease->Principal(), attempt->cycle->pin_binding(), target);
      if (!resolved) {
        lease->Close();
        return Fail(resolved.error());
      }
      peer = std::move(*resolved);
    } else {
      ruri::Gate::Resolution resolved = capture.gate->Resolve(scope, lease->Principal(), target);
      if (!resolved.status) {
        lease->Close();
        return Fail(resolved.status.error());
      }
      peer = std::move(resolved.peer);
    }

    // The endpoint outlives this call: it opens under the traced context, not the cancellable one.
    Result<std::shared_ptr<ruri::OwnedEndpoint>> endpoint =
        ruri::OwnedEndpoint::Open(traced, capture.gate, capture.authority, peer, std::move(lease), parts.start);
    if (!endpoint) return Fail(endpoint.error());
    return RuriEndpointOpening{std::move(*endpoint), std::move(peer)};
  });
}

}  // namespace kiv::clients::streamsessions
