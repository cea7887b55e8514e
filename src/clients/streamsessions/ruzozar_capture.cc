#include "clients/streamsessions/ruzozar_capture.h"

#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "clients/engine/diagnostic.h"
#include "clients/identity/leases.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/gate.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::streamsessions {
namespace {

void OwnerLine(std::string_view format, std::uint64_t generation) {
  (void)engine::ProcessSessionTraces().Writer().Emit(std::string(format), {generation});
}

// The registration slots of a capture's three retirement sources.
constexpr std::size_t kGenerationSlot = 0;
constexpr std::size_t kVaultSlot = 1;
constexpr std::size_t kAccountSlot = 2;

// The undoing of one capture: the three retirement registrations and the authority. It runs at
// the end of the authority's context and, finally, from a failed capture or when the captured
// authority's last holder goes. The context ends inside a source's callback, which may run under
// that source's locks: there it unregisters only the sources that did not fire (the session
// manager and the vault drop a callback when they run it; the account keeps its callbacks, so a
// fired account hook waits for the final run), and it leaves the authority's close (which takes
// the document's retirement lock, while a commit may hold the document and wait for the session
// manager) to the final run.
struct CaptureCleanup {
  std::mutex mu;
  bool closed = false;                            // guarded by mu; the final run happened
  std::vector<std::function<void()>> unregister;  // guarded by mu
  std::vector<bool> fired;                        // guarded by mu
  std::weak_ptr<ruzOzarAuthority> authority;
  std::optional<std::stop_callback<std::function<void()>>> on_end;

  // Called first by a source's retirement callback.
  void Fired(std::size_t slot) {
    std::lock_guard lock(mu);
    if (slot >= fired.size()) return;
    fired[slot] = true;
    if (slot != kAccountSlot) unregister[slot] = nullptr;
  }
  void Run(bool final) {
    std::vector<std::function<void()>> steps;
    bool close = false;
    {
      std::lock_guard lock(mu);
      for (std::size_t slot = 0; slot < unregister.size(); ++slot) {
        if (!unregister[slot] || (!final && fired[slot])) continue;
        steps.push_back(std::move(unregister[slot]));
        unregister[slot] = nullptr;
      }
      close = final && !closed;
      closed = closed || final;
    }
    for (const std::function<void()>& step : steps) step();
    if (!close) return;
    if (std::shared_ptr<ruzOzarAuthority> live = authority.lock()) live->Close();
  }
};

}  // namespace

Result<RuzOzarCapture> captureRuzOzarSession(desktopstate::Runtime& runtime,
                                             const std::shared_ptr<desktopstate::Document>& document,
                                             const std::string& session_id, std::uint64_t generation,
                                             std::uint64_t vault_epoch) {
  const std::shared_ptr<const accountcomposition::ruzOzarRuntime> link = accountcomposition::RuzOzarRuntimeOf(runtime);
  if (!link || !link->deps.Account || !link->deps.Tokens || !document || !document->Current()) {
    return Fail(ruri::ErrUnavailable());
  }

  std::shared_ptr<ruzOzarAuthority> authority = ruzOzarAuthority::newRuzOzarAuthority(document);
  sessions::Owner owner{document->ID, document->Epoch, [document] { return document->Current(); }};
  if (!session_id.empty() && runtime.Sessions) {
    sessions::Manager* manager = runtime.Sessions.get();
    authority->SetWithSession([manager, owner, session_id, generation](const ruzOzarAuthority::Mutation& step) {
      return manager->WithGeneration(owner, session_id, generation, step);
    });
  }

  auto cleanup = std::make_shared<CaptureCleanup>();
  cleanup->authority = authority;
  const std::weak_ptr<ruzOzarAuthority> weak = authority;
  const std::weak_ptr<CaptureCleanup> undo = cleanup;
  auto retire_with = [weak, undo](std::size_t slot, std::string_view format, std::uint64_t gen,
                                  std::string_view reason) {
    return [weak, undo, slot, format, gen, reason] {
      if (std::shared_ptr<CaptureCleanup> c = undo.lock()) c->Fired(slot);
      OwnerLine(format, gen);
      if (std::shared_ptr<ruzOzarAuthority> live = weak.lock()) live->RetireWithReason(reason);
    };
  };
  // The slots exist before any source can fire, so a callback run at once finds its own.
  {
    std::lock_guard lock(cleanup->mu);
    cleanup->unregister.resize(3);
    cleanup->fired.assign(3, false);
  }
  // A source that fired during its own registration needs no unregistration.
  auto keep = [&cleanup](std::size_t slot, std::function<void()> unregister) {
    std::lock_guard lock(cleanup->mu);
    if (!cleanup->fired[slot] || slot == kAccountSlot) cleanup->unregister[slot] = std::move(unregister);
  };
  if (!session_id.empty() && runtime.Sessions) {
    keep(kGenerationSlot, runtime.Sessions->OnGenerationRetired(
                owner, session_id, generation,
                retire_with(kGenerationSlot, "ruri.owner generation=%d checkpoint=retire source=session-generation", generation,
                            "")));
  }
  if (runtime.Vault) {
    keep(kVaultSlot, runtime.Vault->OnRetired(vault_epoch, retire_with(kVaultSlot, "ruri.owner generation=%d checkpoint=retire source=vault",
                                                              generation, kReasonVaultLocked)));
  }
  std::function<void()> account = link->deps.Account->OnAccountWriteRetired(
      retire_with(kAccountSlot, "ruri.owner generation=%d checkpoint=retire source=account", generation, kReasonAccountChanged));
  const bool account_hooked = static_cast<bool>(account);
  keep(kAccountSlot, std::move(account));
  if (!account_hooked) {
    cleanup->Run(true);
    return Fail(ruri::ErrUnavailable());
  }

  // A source that had already retired retired the authority at once: no token is asked for it.
  if (authority->context().Done()) {
    cleanup->Run(true);
    return Fail(ruri::ErrAuthorityRetired());
  }
  // The lease proves the sign-in and names the principal; it is not kept.
  Result<std::shared_ptr<identity::SignalTokenLease>> lease = link->deps.Tokens->LeaseSignalToken(authority->context());
  std::optional<identity::AccountReadBinding> binding;
  if (lease && *lease) {
    binding = (*lease)->ReadBinding();
    (*lease)->Close();
  }
  if (!lease || !binding) {
    cleanup->Run(true);
    if (!lease) return Fail(lease.error());
    return Fail(ruri::ErrAuthorityRetired());
  }

  if (!runtime.Vault) {
    cleanup->Run(true);
    return Fail(ruri::ErrUnavailable());
  }
  Result<Context> lifetime = runtime.Vault->Lifetime(vault_epoch);
  if (!lifetime) {
    cleanup->Run(true);
    return Fail(lifetime.error());
  }
  authority->Bind(std::nullopt, binding, *lifetime, runtime.Vault.get(), vault_epoch);

  Result<std::shared_ptr<ruri::VaultCustody>> custody =
      accountcomposition::captureConfiguredRuzOzarCustody(runtime.Vault.get(), vault_epoch, link);
  if (!custody) {
    cleanup->Run(true);
    return Fail(custody.error());
  }

  // The captured authority owns the cleanup: it runs at the latest when the capture is let go.
  auto link_authority = std::make_shared<RuzOzarLinkAuthority>(authority, cleanup, [undo] {
    if (std::shared_ptr<CaptureCleanup> live = undo.lock()) live->Run(true);
  });
  auto tokens = std::make_shared<accountcomposition::capturedRuzOzarTokens>(
      std::make_shared<accountcomposition::ruzOzarTokens>(link->deps.Tokens), link_authority, binding->Principal());

  ruri::Environment env = link->env;
  env.Diagnostic = [generation](const ruri::EndpointDiagnostic& d) {
    (void)engine::ProcessSessionTraces().Writer().Emit(
        "ruri.close session=%d profile-alias=%d generation=%d checkpoint=%s side=%s operation=%s reason=%s "
        "local-to-link=%d link-to-local=%d omitted-total=%d",
        {d.Diagnostic.Ordinal, d.Diagnostic.Profile, generation, d.Kind, d.Side, d.Operation, d.Reason,
         d.LocalToRuriBytes, d.RuriToLocalBytes, d.Omitted});
  };
  Result<std::shared_ptr<ruri::Gate>> gate = ruri::Gate::NewGate(std::move(env), tokens, *custody, link->hosts);
  if (!gate) {
    cleanup->Run(true);
    return Fail(gate.error());
  }

  // Once the authority's context ends (its retirement, the document's end), the registrations go.
  // The authority's context ends outside its lock, so the cleanup may close it there.
  const Context& scope = authority->context();
  cleanup->on_end.emplace(scope.StopToken(), std::function<void()>([undo] {
                           if (std::shared_ptr<CaptureCleanup> live = undo.lock()) live->Run(false);
                         }));

  if (!authority->Commit(&scope, [] { return Ok(); })) {
    authority->Retire();
    return Fail(ruri::ErrAuthorityRetired());
  }
  return RuzOzarCapture{link_authority, tokens, *gate};
}

accountcomposition::RuzOzarSessionsConfigurer LinkSessionsConfigurer(desktopstate::Runtime& runtime) {
  desktopstate::Runtime* rt = &runtime;
  return [rt](const std::shared_ptr<const accountcomposition::ruzOzarRuntime>& link) -> Status {
    std::shared_ptr<const RuzOzarStreamV3Dependencies> v3;
    if (link) v3 = std::static_pointer_cast<const RuzOzarStreamV3Dependencies>(link->deps.StreamV3);
    return ConfigureRuzOzarSessions(
        *rt, nullptr, v3.get(),
        [rt](const std::shared_ptr<desktopstate::Document>& document, const std::string& session_id,
             std::uint64_t generation, std::uint64_t vault_epoch) {
          return captureRuzOzarSession(*rt, document, session_id, generation, vault_epoch);
        });
  };
}

}  // namespace kiv::clients::streamsessions
