#include "p2p/hostadapter/policybootstrap.h"

#include <filesystem>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/sync/select.h"
#include "p2p/hostadapter/config.h"
#include "p2p/pairing/code.h"
#include "p2p/pairing/spake2.h"
#include "p2p/ruri/policyrecord.h"

namespace kiv::p2p::hostadapter {

namespace {

tl::unexpected<Error> Refused() { return Fail(ErrServerAgreementRequired()); }

}  // namespace

void OffRuntime::Close() {
  std::call_once(once_, [this] {
    if (Owner) Owner->Close();
    if (cancel_) (*cancel_)();
    if (session_task_.joinable()) session_task_.join();
    if (owner_task_.joinable()) owner_task_.join();
    if (cleanup_) cleanup_();
  });
}

Result<std::unique_ptr<OffRuntime>> BootstrapOff(const Context& ctx, OffBootstrapConfig config) {
  PolicyControlConfig& control = config.Control;
  // 1. The configuration and the host key.
  if (control.HostPriv.size() != crypto::kEd25519SecretKeySize || !crypto::Ed25519FromSecretKey(control.HostPriv) ||
      config.StateDir.empty() || (!config.SecretBackend && !config.Secrets) || !config.Grants || !config.Namespace ||
      !config.NewServing) {
    return Refused();
  }
  // 2, 3. The clock and the host id.
  const Clock* clock = &ctx.clock();
  if (!control.Now) control.Now = [clock] { return clock->Now(); };
  const ByteView key = control.HostPriv.View();
  const std::string host_id = pairing::DeriveHostID(key.subspan(crypto::kEd25519SeedSize));
  // 4. The secret manager.
  std::shared_ptr<pairing::UnattendedSecretManager> secrets = config.Secrets;
  if (!secrets) {
    if (host_id.empty() || !config.SecretBackend) return Fail(pairing::ErrUnattendedUnavailable());
    secrets = std::make_shared<pairing::UnattendedSecretManager>(host_id, config.SecretBackend, config.Grants);
  }
  // 5. An interrupted revocation is completed.
  if (secrets->ObserveUnattendedSecret().State == pairing::UnattendedSecretState::kUnavailable &&
      !secrets->RecoverPendingRevocation()) {
    return Fail(policyFailure("secret-unavailable"));
  }
  // 6, 7. The store.
  auto off = ruri::PinnedOffConfirmationVerifier::New(control.FrameKeys);
  if (!off) return Fail(policyFailure("policy-recovery-required"));
  const std::string path = (std::filesystem::path(config.StateDir) / std::string(ruri::kPolicyStateFile)).string();
  ruri::DurablePolicyStore::Opened opened = ruri::OpenDurablePolicyStoreWithOffConfirmation(
      path, control.HostPriv, control.PolicyVerifier, *off, clock, secrets);
  const bool expired = !opened.err && Is(opened.err.error(), ruri::ErrPolicyRelaxationExpired());
  if (!opened.store || (!opened.err && !expired)) return Fail(policyFailure("policy-recovery-required"));
  std::shared_ptr<ruri::DurablePolicyStore> store = opened.store;
  // 8. An OFF that expired or cannot be trusted takes the password away.
  const ruri::PolicyAvailability at_open = store->Availability();
  if (expired || (at_open.Status == ruri::PolicyStatus::kUnavailable && at_open.Reason == "durability-uncertain")) {
    if (secrets->ObserveUnattendedSecret().State == pairing::UnattendedSecretState::kPresent &&
        !secrets->RevokeForRequired()) {
      return Fail(policyFailure("secret-unavailable"));
    }
  }
  // 9. The dialer.
  if (config.NewDialer) {
    auto dialer = config.NewDialer(store, secrets);
    if (!dialer) return Fail(dialer.error());
    control.Dialer = *dialer;
  }
  // 10. The session, whose readiness comes back through a queue.
  auto kept_ready = std::move(control.OnReady);
  auto ready = std::make_shared<sync::BoundedQueue<Status>>(1);
  control.OnReady = [ready](Status s) { ready->TrySend(std::move(s)); };
  control.Store = store;
  control.Secrets = secrets;
  auto session = NewPolicyControlSession(std::move(control));
  if (!session) return Fail(session.error());
  // 11. The runtime and the session's task.
  auto runtime = std::make_unique<OffRuntime>();
  auto [life, cancel] = WithCancel(ctx);
  runtime->cancel_.emplace(std::move(cancel));
  runtime->final_ = std::make_shared<sync::BoundedQueue<Status>>(1);
  runtime->Store = store;
  runtime->Secrets = secrets;
  runtime->Session = *session;
  runtime->session_task_ = std::thread([s = *session, life = life, out = runtime->final_] { out->TrySend(s->Run(life)); });
  // 12. From here on every failure closes the runtime first.
  auto failed = [&](Error err) -> Result<std::unique_ptr<OffRuntime>> {
    runtime->Close();
    return Fail(std::move(err));
  };
  // 13. The first attach.
  auto which = sync::Select(ctx, {*ready, *runtime->final_});
  if (!which) return failed(which.error());
  if (*which == 1) return failed(policyFailure("disconnected"));
  if (auto got = ready->TryReceive(); got && !*got) return failed(got->error());
  // 14. The local record must agree with what was attached.
  const ruri::PolicyAvailability agreed = store->Availability();
  if (agreed.Status == ruri::PolicyStatus::kReadyOff) {
    const std::optional<std::string> confirmed = store->ConfirmedOffDigest();
    if (!confirmed || *confirmed != agreed.StateDigest || *confirmed != runtime->Session->AttachedDigest()) {
      return failed(policyFailure("policy-recovery-required"));
    }
  } else if (agreed.Status != ruri::PolicyStatus::kReadyRequired) {
    return failed(policyFailure("policy-recovery-required"));
  }
  // 15, 16. The serving provider.
  ServingProvider serving = config.NewServing(store, secrets);
  runtime->Provider = serving.provider;
  runtime->cleanup_ = std::move(serving.cleanup);
  if (!serving.err) return failed(serving.err.error());
  if (Status s = runtime->Session->SetServing(serving.provider); !s) return failed(s.error());
  // 17, 18. The owner socket.
  auto owner = ownerauth::Server::Listen(ownerauth::ServerConfig{config.StateDir, host_id, config.Namespace,
                                                                 config.ExpectedUID, config.Grants, runtime->Session});
  if (!owner) return failed(owner.error());
  runtime->Owner = *owner;
  runtime->owner_task_ = std::thread([server = *owner, life = life] { (void)server->Serve(life); });
  // 19.
  if (kept_ready) kept_ready(Ok());
  return runtime;
}

}  // namespace kiv::p2p::hostadapter
