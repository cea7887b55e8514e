#include "clients/desktop/runtime_start.h"

#include <filesystem>
#include <utility>

#include "clients/currentstate/frontier.h"
#include "clients/desktop/stream_custody.h"
#include "clients/engine/diagnostic.h"
#include "clients/localattach/terminal/server.h"
#include "clients/localattach/vnc/server.h"
#include "clients/streamsecretpolicy/policy.h"

namespace kiv::clients::desktop {


ServicePlan ServicePlanFor(const providers::ProviderSet& set) {
  if (!set.Configured()) return {};
  ServicePlan plan;
  plan.RDP = set.Allows(providers::kRDP);
  plan.VNC = set.Allows(providers::kVNC);
  plan.SSH = set.Allows(providers::kSSH);
  plan.Stream = set.Allows(providers::kStream);
  plan.terminal_server = plan.SSH;
  plan.vnc_attach_server = plan.VNC;
  return plan;
}

namespace {

std::string Directory(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

sessions::Owner SessionOwner(const localattach::Owner& owner) {
  return sessions::Owner{owner.Document, owner.Epoch, owner.Current};
}

// Opens the services in order; the first failure stops it and is answered.
Status start(Runtime& runtime, const ServicePlan& plan, bool desktop, bool native_required,
             const RuntimeOptions& options, desktopstate::CustodyServices& custody) {
  // 1-2. Automatic-unlock state and local vault custody, when configured.
  if (options.AutoUnlock) {
    auto automatic = custody.NewVaultAuto(runtime, options.AutoUnlock);
    if (!automatic) return Fail(automatic.error());
    runtime.mu.Lock();
    runtime.vaultAuto = *automatic;
    runtime.mu.Unlock();
  }
  if (options.LocalVaultKeys) {
    auto local = custody.newLocalVaultCustody(options.VaultPath, options.LocalVaultKeys);
    if (!local) return Fail(local.error());
    runtime.localVaultCustody = *local;
  }
  // 3-5. Device-metadata secrets, device authority, sync-account custody.
  const std::string directory = Directory(options.VaultPath);
  std::shared_ptr<desktopstate::DeviceMetadataSecrets> secrets = custody.DeviceMetadataSecretsFor(directory);
  auto authority = custody.newDeviceAuthority(directory, secrets);
  if (!authority) return Fail(authority.error());
  auto account = custody.newSharedSyncAccountCustody(directory, *authority, secrets);
  if (!account) {
    std::lock_guard install(runtime.deviceInstallMu);
    if (*authority) (*authority)->retire();
    return Fail(account.error());
  }
  // 6. The device purge worker.
  {
    std::shared_ptr<desktopstate::DevicePurgeWorker> purge = custody.newDevicePurgeWorker(runtime);
    runtime.mu.Lock();
    runtime.devicePurge = std::move(purge);
    runtime.mu.Unlock();
  }
  // 7. The library scope selector, under the device install lock.
  {
    std::lock_guard install(runtime.deviceInstallMu);
    runtime.mu.Lock();
    runtime.permissionsMetadata = *account;
    runtime.device = *authority;
    runtime.mu.Unlock();
    auto scopes = custody.NewLibraryScopes(*account, *authority);
    if (!scopes) return Fail(scopes.error());
    runtime.mu.Lock();
    if (runtime.closed) {
      runtime.mu.Unlock();
      return Fail(Error::New("runtime closed"));
    }
    runtime.libraryScopes = *scopes;
    runtime.mu.Unlock();
  }
  // 8. Unavailable-protocol texts.
  {
    std::map<std::string, std::string> unavailable;
    unavailable["stream"] = std::string(kStreamUnavailable);
    if (native_required) unavailable["rdp"] = std::string(kRDPNativeMissing);
    if (!runtime.certificateVerifier) {
      if (plan.RDP) unavailable["rdp"] = std::string(kRDPVerifierUnavailable);
      if (plan.VNC) unavailable["vnc"] = std::string(kVNCVerifierUnavailable);
    }
    runtime.mu.Lock();
    runtime.sessionUnavailable = std::move(unavailable);
    runtime.mu.Unlock();
  }
  // 9. The prompts broker, its certificate steps offered to the session diagnostic writer.
  runtime.Prompts = prompts::Broker::New(options.PromptListener,
                                         [](std::string_view step, std::uint64_t generation, bool ok) {
                                           (void)engine::ProcessSessionTraces().Writer().Emit(
                                               "cert.broker.%s generation=%d ok=%s",
                                               {std::string(step), generation, std::string(ok ? "true" : "false")});
                                         });
  // 10. Manager-only: no attach servers.
  if (runtime.managerOnly) return Ok();
  // 11. The terminal attach server.
  if (plan.terminal_server) {
    sessions::Manager* manager = runtime.Sessions.get();
    auto lookup = [manager](const localattach::Owner& owner) {
      return manager->Streamable(SessionOwner(owner), owner.Session, owner.Generation);
    };
    auto failure = [manager](const localattach::Owner& owner, const localattach::terminal::Loss& loss) {
      if (loss != localattach::terminal::kLossOutputStalled) return;
      (void)manager->Fail(Context::Background(), SessionOwner(owner), owner.Session, owner.Generation,
                          engine::Outcome{"failed", {}});
    };
    auto server = localattach::terminal::Listen(options.AttachOrigin, lookup, {failure});
    if (!server) return Fail(server.error());
    runtime.Terminal = std::move(*server);
  }
  // 12. The VNC attach server: in the desktop client a failure only marks VNC unavailable.
  if (plan.vnc_attach_server && runtime.certificateVerifier) {
    Status started = startVNC(runtime, options.AttachOrigin, options.VNCListen);
    if (!started) {
      if (!desktop) return started;
      runtime.mu.Lock();
      runtime.sessionUnavailable["vnc"] = std::string(kVNCAttachUnavailable);
      runtime.mu.Unlock();
    }
  }
  return Ok();
}

}  // namespace

Status startVNC(Runtime& runtime, const std::string& origin, const std::optional<localattach::HostProfile>& listen) {
  if (Status allowed = runtime.router.Check(providers::kVNC); !allowed) return allowed;
  // The lookup and failure of the VNC session operations, once they are installed.
  auto lookup = [&runtime](const localattach::Owner& owner) -> Result<localattach::vnc::LookupResult> {
    localattach::vnc::Lookup installed;
    {
      std::lock_guard lock(runtime.vnc_attach_mu);
      installed = runtime.vnc_lookup;
    }
    if (!installed) return Fail(localattach::ErrUnavailable());
    return installed(owner);
  };
  auto failure = [&runtime](const localattach::Owner& owner) {
    localattach::vnc::Failure installed;
    {
      std::lock_guard lock(runtime.vnc_attach_mu);
      installed = runtime.vnc_failure;
    }
    if (installed) installed(owner);
  };
  auto server = listen ? localattach::vnc::ListenHostAttestedVNC(*listen, lookup, failure)
                       : localattach::vnc::Listen(origin, lookup, failure);
  if (!server) return Fail(server.error());
  runtime.VNC = std::move(*server);
  return Ok();
}

Result<std::unique_ptr<Runtime>> newRuntime(bool desktop, RuntimeOptions options,
                                            desktopstate::CustodyServices& custody) {
  // 1-2.
  if (!options.Controls || options.VaultPath.empty()) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  const bool configured = options.Providers.Configured();
  if (options.Mobile &&
      (options.VNC || options.RDP ||
       (configured && (options.Providers.Allows(providers::kRDP) || options.Providers.Allows(providers::kVNC) ||
                       options.Providers.Allows(providers::kStream))))) {
    return Fail(ErrSessionEngineUnavailable());
  }
  // 3. The provider set.
  providers::ProviderSet set = options.Providers;
  if (!configured) {
    std::string platform = options.Mobile ? "ios" : options.Router.Platform;
    if (platform.empty()) platform = "macos";
    auto made = providers::NewProviderSet(platform, options.RDP, options.VNC, true);
    if (!made) return Fail(made.error());
    set = *made;
  }
  // 4. The plan; the native engine is needed for RDP and for Stream on "ios".
  const ServicePlan plan = ServicePlanFor(set);
  const bool ios = set.Platform() == "ios";
  const bool native_required = plan.RDP || (ios && plan.Stream);
  if (native_required && !desktop) return Fail(ErrSessionEngineUnavailable());
  // 5. The certificate verifier, defaulted to the system roots where VNC or the native engine needs one.
  std::shared_ptr<vault::certtrust::Verifier> verifier = options.CertificateVerifier;
  if (!verifier && (plan.VNC || native_required)) verifier = std::make_shared<vault::certtrust::SystemVerifier>();
  // 6. The custody gateway and its authority share one token.
  std::shared_ptr<const providers::CustodyToken> token = providers::NewCustodyToken();
  // 7. Frontiers in their order: source lock, RDP lock, session manager, focus arbiter.
  std::shared_ptr<currentstate::Frontier> source = currentstate::NewFrontier();
  std::shared_ptr<currentstate::Frontier> rdp = currentstate::NewFrontier();
  auto runtime = std::make_unique<Runtime>(std::move(source), std::move(rdp));
  runtime->Sessions = sessions::Manager::NewManager(0, 0, 0);
  runtime->Focus = std::make_unique<focus::FocusArbiter>();
  // 8.
  runtime->Vault = std::make_unique<vault::Service>(options.VaultPath);
  // 9-10.
  runtime->providers = set;
  runtime->providerGateway = std::make_unique<providers::CustodyGateway>(set, token);
  runtime->providerAuthority = providers::CustodyAuthority{token};
  runtime->controls = options.Controls;
  runtime->router = options.Router.WithProviderSet(set);
  runtime->certificateVerifier = verifier;
  runtime->opensshPath = options.KnownHostsPath;
  runtime->vaultPath = options.VaultPath;
  runtime->nativeEngineAdmitted = !ios;
  runtime->nativeEngineAdmissionRequired = ios;
  runtime->rdpEnabled = false;
  runtime->retainSessionPresentation = options.RetainSessionPresentation;
  runtime->managerOnly = !(plan.RDP || plan.VNC || plan.SSH || plan.Stream);
  runtime->streamClipboard = options.StreamClipboard;
  runtime->custody = &custody;
  // 11. No native session engine: no stream-secret policy is established.
  streamsecretpolicy::Reason reason = streamsecretpolicy::RuntimeReason();
  runtime->streamCustodyReason = reason.IsNone() ? std::string(kNativeUnavailableReason) : reason.Scalar();
  ProcessCustodyReporter().report(StandardErrorWriter(), runtime->streamCustodyReason);
  // 12.
  Status started = start(*runtime, plan, desktop, native_required, options, custody);
  if (!started) {
    runtime->Close();
    runtime->mu.ReadLock();
    std::shared_ptr<desktopstate::DevicePurgeWorker> purge = runtime->devicePurge;
    runtime->mu.ReadUnlock();
    if (purge) {
      if (auto done = purge->done()) (void)done->Wait(Context::Background());
    }
    return Fail(started.error());
  }
  return runtime;
}

}  // namespace kiv::clients::desktop
