#include "cmd/desktop/composition.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "clients/accountcomposition/access_devices.h"
#include "clients/accountcomposition/link_runtime.h"
#include "clients/accountcomposition/vault_auto.h"
#include "clients/aitasks/readiness.h"
#include "clients/contract/clientconnectv3/catalog.h"
#include "clients/desktop/asset_routing.h"
#include "clients/desktop/cleanup.h"
#include "clients/desktop/configure.h"
#include "clients/desktop/data_root.h"
#include "clients/desktop/document_authority.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktop/execute.h"
#include "clients/desktop/library_write.h"
#include "clients/desktop/projection.h"
#include "clients/desktop/rdp_canvas.h"
#include "clients/desktop/runtime_start.h"
#include "clients/desktop/session_lifetime.h"
#include "clients/desktop/session_runtime.h"
#include "clients/desktop/session_services.h"
#include "clients/desktop/vnc_session.h"
#include "clients/identity/owner.h"
#include "clients/ingress/attach_bindings.h"
#include "clients/ingress/task_services.h"
#include "clients/prompts/prompts.h"
#include "clients/ruri/gate.h"
#include "clients/sessions/manager.h"
#include "clients/streamsessions/ruzozar_pairing_exposure.h"
#include "clients/streamsessions/ruzozar_pairing_transport.h"
#include "clients/uiprocessor/bindings/bindings.h"
#include "clients/uiprocessor/catalogs.h"
#include "clients/uiprocessor/tasks/tasks.h"
#include "clients/vault/devicekey/custody.h"
#include "clients/vault/devicekey/devicekey.h"
#include "cmd/common/assembly.h"
#include "cmd/desktop/account_library.h"
#include "cmd/desktop/task_local.h"
#include "cmd/desktop/task_runtime.h"
#include "cmd/desktop/workspace.h"
#include "shell/application/bindings.h"
#include "shell/application/window.h"

namespace kiv::cmd::desktop {

namespace {

namespace cd = clients::desktop;
namespace ui = clients::uiprocessor;
namespace app = shell::application;

// How long the shutdown waits for the overlay-manager renewals to stop.
constexpr auto kManagerRenewalDeadline = std::chrono::seconds(4);

// The shell's window of a bound call as the processor sees a calling window.
class ShellCallingWindow final : public ui::DocumentWindow {
 public:
  explicit ShellCallingWindow(std::shared_ptr<app::Window> window) : window_(std::move(window)) {}
  std::uint64_t ID() const override { return window_->ID(); }
  std::string Name() const override { return window_->Name(); }
  void* NativeWindow() const override { return window_->NativeWindow(); }

 private:
  const std::shared_ptr<app::Window> window_;
};

// The shell names the window a bound call came from under its own key; the processor finds the
// call's document by its calling window.
Context WithShellCallingWindow(const Context& ctx) {
  if (ui::CallingWindow(ctx)) return ctx;
  auto window = std::static_pointer_cast<app::Window>(ctx.Value(&app::kWindowContextKey));
  if (!window) return ctx;
  return ui::WithCallingWindow(ctx, std::make_shared<ShellCallingWindow>(std::move(window)));
}

// A bound-method service of the processor as the shell takes it: each method runs with the
// call's shell window as its calling window.
class BoundService final : public app::ServiceInstance, public app::BindableService {
 public:
  explicit BoundService(std::shared_ptr<app::BindableService> inner) : inner_(std::move(inner)) {}
  std::string BindingTypeName() const override { return inner_->BindingTypeName(); }
  std::vector<app::MethodBinding> BindingMethods() override {
    std::vector<app::MethodBinding> methods = inner_->BindingMethods();
    for (app::MethodBinding& m : methods) {
      m.invoke = [invoke = std::move(m.invoke)](const Context& ctx, const std::vector<std::string>& args) {
        return invoke(WithShellCallingWindow(ctx), args);
      };
    }
    return methods;
  }

 private:
  std::shared_ptr<app::BindableService> inner_;
};

// The processor's domain host: every admitted command goes to the command execution, and the
// bound attach and readiness methods reach a session through the UI document's Document.
class ProcessorHost final : public ui::Host,
                            public ui::LibraryWriteHost,
                            public clients::desktopstate::NativeAttacher,
                            public clients::desktopstate::NativeVNCAttacher,
                            public clients::desktopstate::NativeAutomationReadiness {
 public:
  ProcessorHost(clients::desktopstate::Runtime& runtime, cd::DomainHost& host, cd::CommandExecutor& executor,
                DesktopSystem::Attach attach, DesktopSystem::Attach attach_vnc,
                clients::aitasks::RuntimeTaskTargets::VNCPresentation vnc_presentation)
      : runtime_(runtime),
        host_(host),
        executor_(executor),
        attach_(std::move(attach)),
        attach_vnc_(std::move(attach_vnc)),
        vnc_presentation_(std::move(vnc_presentation)) {}
  Result<ui::DesktopReplyResult> Execute(const Context& ctx, ui::NativeDocument& document,
                                         const ui::DesktopConnectCommand& command) override {
    return executor_.Execute(ctx, document.shared_from_this(), command);
  }
  // The write permit of a library-writing command, made when its intent is prepared.
  Result<std::shared_ptr<ui::LibraryWritePermit>> PrepareLibraryWrite(const Context& ctx,
                                                                      ui::NativeDocument& document) override {
    return cd::PrepareLibraryWrite(host_, ctx, document.shared_from_this());
  }
  Result<clients::localattach::Descriptor> AttachNative(ui::NativeDocument& native,
                                                        std::string_view session_id) override {
    return attach(attach_, native, session_id);
  }
  Result<clients::localattach::Descriptor> AttachVNCNative(ui::NativeDocument& native,
                                                           std::string_view session_id) override {
    return attach(attach_vnc_, native, session_id);
  }
  // The Runtime's readiness of the Document's session; without a task runtime no session is
  // ready ("tasksUnavailable"). A VNC session's target is presented through the VNC sessions.
  Result<clients::contract::clientconnectv3::AutomationReadiness> AutomationReadinessNative(
      ui::NativeDocument& native, std::string_view session_id) override {
    Result<std::shared_ptr<cd::Document>> document = host_.document(native.shared_from_this());
    if (!document) return Fail(document.error());
    clients::aitasks::RuntimeTaskTargets targets(&runtime_, vnc_presentation_);
    Result<clients::aitasks::AutomationReadiness> r = targets.Readiness(*document, std::string(session_id));
    if (!r) return Fail(r.error());
    return clients::contract::clientconnectv3::AutomationReadiness{r->SessionID, r->Generation, r->Protocol, r->Ready,
                                                                   r->Reason};
  }

 private:
  Result<clients::localattach::Descriptor> attach(const DesktopSystem::Attach& to, ui::NativeDocument& native,
                                                  std::string_view session_id) {
    Result<std::shared_ptr<cd::Document>> document = host_.document(native.shared_from_this());
    if (!document) return Fail(document.error());
    if (!to) return Fail(cd::ErrSessionNotFound());
    return to(*document, session_id);
  }

  clients::desktopstate::Runtime& runtime_;
  cd::DomainHost& host_;
  cd::CommandExecutor& executor_;
  const DesktopSystem::Attach attach_;
  const DesktopSystem::Attach attach_vnc_;
  const clients::aitasks::RuntimeTaskTargets::VNCPresentation vnc_presentation_;  // none without VNC
};

// Everything the composition built, held by the options' callbacks and the close function.
// Members go in reverse: the Runtime last, after everything that reaches it.
struct DesktopParts {
  std::unique_ptr<clients::desktopstate::Runtime> runtime;
  // The sign-in front; it closes before the Runtime (its sync owner installs the Runtime's
  // library scopes).
  std::shared_ptr<desktopLoginComposition> login;
  // The Runtime's session operations; they go after the Runtime has closed (see below).
  std::unique_ptr<cd::SessionControl> control;
  std::unique_ptr<cd::VNCSessions> vnc_sessions;
  std::unique_ptr<cd::DomainHost> host;
  std::unique_ptr<cd::Projection> projection;
  std::unique_ptr<cd::CommandExecutor> executor;
  std::shared_ptr<clients::workspace::PlacementHost> workspace;  // none without an eligible native engine
  std::shared_ptr<ProcessorHost> processor_host;
  std::shared_ptr<ui::Processor> processor;
  std::shared_ptr<clients::nativeconnect::DravoTransport> transport;
  std::shared_ptr<ui::Bindings> bindings;
  std::shared_ptr<clients::ingress::TerminalBindings> terminal;
  std::shared_ptr<clients::ingress::VncBindings> vnc;
  std::shared_ptr<ui::ProfileBindingsV3> profiles;
  std::shared_ptr<ui::CertificateBindingsV3> certificates;
  std::shared_ptr<ui::CanvasBindingsV3> canvas;
  std::unique_ptr<cd::desktopConnectCleanup> cleanup;

  ~DesktopParts() {
    // Whatever the shell did not run still closes the Runtime before its users go; the task
    // runtime first, as its runs reach the DomainHost.
    if (login && login->tasks()) login->tasks()->Close();
    host.reset();
    if (login) (void)login->close();
    if (runtime) runtime->Close();
  }
};

// The six bound task methods and the readiness method of the AI form, as shell services; `undo`
// becomes their closer.
Status BindTaskServices(const std::shared_ptr<ui::Processor>& processor, const std::shared_ptr<ui::Host>& host,
                        std::vector<app::Service>& services, std::function<void()>& undo) {
  Result<clients::ingress::TasksServices> made =
      clients::ingress::NewTasksServices(clients::ingress::ProcessorForTaskServices(processor, host));
  if (!made) return Fail(made.error());
  for (app::Service& service : made->services) {
    auto bindable = std::dynamic_pointer_cast<app::BindableService>(service.instance);
    if (!bindable) {
      made->unregister();
      return Fail(clients::ingress::ErrAIServiceUnavailable());
    }
    services.push_back({std::make_shared<BoundService>(std::move(bindable)), service.options});
  }
  undo = std::move(made->unregister);
  return Ok();
}

// The link runtime, composed once before any document: the device-key protection (its failure
// kept as the custody diagnostic), access devices only with a protection, the sign-in identity as
// the account write and signalling-token source, and the network policy resolved now. When the
// policy cannot be resolved the link stays unconfigured; its answer does not stop the start.
void ConfigureLink(clients::desktopstate::Runtime& rt, const cd::desktopConnectTarget& target,
                   const DesktopSystem& system, desktopLoginComposition* login) {
  namespace ac = clients::accountcomposition;
  ac::RuzOzarDependencies deps;
  if (system.device_key_protection) {
    Result<std::shared_ptr<clients::vault::devicekey::DeviceKeyProtection>> made =
        system.device_key_protection(target.DataDir);
    if (made && *made) {
      deps.DeviceKeyProtection = std::move(*made);
      deps.EnableAccessDevices = target.EnableAccessDevices;
    } else {
      deps.DeviceKeyProtectionFailure = clients::vault::devicekey::RuzOzarCustodyFailure(
          made ? clients::vault::devicekey::ErrUnavailable() : made.error());
    }
  }
  if (login) {
    const std::shared_ptr<clients::identity::LoginIdentity>& identity = login->shared_identity();
    if (auto* account = dynamic_cast<clients::identity::AccountWriteSource*>(identity.get())) {
      deps.Account = std::shared_ptr<clients::identity::AccountWriteSource>(identity, account);
    }
    if (auto* tokens = dynamic_cast<clients::identity::SignalTokenSource*>(identity.get())) {
      deps.Tokens = std::shared_ptr<clients::identity::SignalTokenSource>(identity, tokens);
    }
  }
  Result<clients::ruri::Environment> resolved = ac::compiledRuzOzarEnvironment(system.link_deployment)
                                                    .WithNetwork(system.link_network.StrictProxyOnly,
                                                                 system.outbound_policy);
  if (!resolved) return;
  deps.Network = system.link_network;
  deps.OutboundPolicy = resolved->OutboundPolicy;
  deps.Deployment = system.link_deployment;
  (void)ac::ConfigureRuzOzar(rt, std::move(deps));
}

AssemblyInputs DesktopAssembly(bool rdp, bool vnc, bool stream) {
  AssemblyInputs in;
  in.family = kFamilyDesktop;
  in.rdp = rdp;
  in.vnc = vnc;
  in.ssh = true;
  in.stream = stream;
  return in;
}

}  // namespace

Result<DesktopComposed> desktopConnectOptions(cd::desktopConnectTarget target, DesktopSystem system) {
  if (Status checked = cd::CheckDesktopTarget(target); !checked) return Fail(checked.error());
  if (system.roots == nullptr || system.custody == nullptr) return Fail(cd::ErrDesktopTargetUnavailable());

  Result<cd::DesktopDataPaths> paths = cd::PrepareDesktopData(target.DataDir, *system.roots);
  if (!paths) return Fail(paths.error());
  std::shared_ptr<void> protection;
  if (system.vault_auto_protection) {
    if (auto made = system.vault_auto_protection(target.DataDir)) protection = std::move(*made);
  }

  auto parts = std::make_shared<DesktopParts>();
  {
    cd::RuntimeOptions options = cd::DesktopRuntimeOptions(*paths, target.Origin, target.EnableVNC, target.EnableRDP,
                                                           target.Controls, protection, target.Provider);
    options.StreamClipboard = system.stream_clipboard;
    auto runtime = cd::newRuntime(true, std::move(options), *system.custody);
    if (!runtime) return Fail(runtime.error());
    parts->runtime = std::move(*runtime);
  }
  clients::desktopstate::Runtime& rt = *parts->runtime;
  // The account composition's selectors write through the Runtime's write authority.
  InstallAccountWriteSide(rt);
  // Until the clean-up exists, a failure closes the sign-in front and the Runtime here.
  auto fail = [&parts](const Error& err) -> Result<DesktopComposed> {
    if (parts->login) (void)parts->login->close();
    parts->runtime->Close();
    return Fail(err);
  };

  auto candidate = Candidate(DesktopAssembly(target.EnableRDP, target.EnableVNC, false));
  if (!candidate) return fail(candidate.error());
  target.ProviderVariant = candidate->base;
  target.TasksCandidate = candidate->has_ai_form;
  cd::desktopLoginCompositionOutcome outcome;
  if (!target.IdentityNamespace.empty()) {
    if (!system.login.task_environment) {
      // The task runtime reaches the UI documents through the DomainHost made below, and a VNC
      // target's presentation through the VNC sessions made below where VNC is on.
      system.login.task_environment = [p = parts.get()](clients::desktopstate::Runtime& runtime) {
        return NewDesktopTaskEnvironment(runtime, [p] { return p->host.get(); },
                                         [p] { return p->vnc_sessions.get(); });
      };
    }
    auto login = newDesktopLoginComposition(target, &rt, std::move(system.login));
    if (login) {
      outcome.State = "ready";
      parts->login = std::move(*login);
    } else if (auto degraded = cd::DegradedLoginOutcome(login.error())) {
      outcome = *degraded;
    } else {
      return fail(login.error());
    }
  }
  ConfigureLink(rt, target, system, parts->login.get());
  const std::string variant = parts->login ? parts->login->assembly().Variant : target.ProviderVariant;

  parts->control = std::make_unique<cd::SessionControl>(rt);
  cd::SessionControl& control = *parts->control;
  DesktopSystem::Attach attach = system.attach;
  if (!attach) {
    attach = [&control](const std::shared_ptr<cd::Document>& document, std::string_view session_id) {
      return control.Attach(document, std::string(session_id));
    };
  }
  DesktopSystem::Attach attach_vnc = system.attach_vnc;
  if (target.EnableVNC && rt.VNC) {
    parts->vnc_sessions = std::make_unique<cd::VNCSessions>(control);
    if (!attach_vnc) {
      attach_vnc = [vnc = parts->vnc_sessions.get()](const std::shared_ptr<cd::Document>& document,
                                                     std::string_view session_id) {
        return vnc->AttachVNC(document, std::string(session_id));
      };
    }
  }

  parts->host = std::make_unique<cd::DomainHost>(
      rt, [p = parts.get()](const std::shared_ptr<cd::Document>& document) { return p->projection->Parts(document); });
  {
    // The one DomainHost of the process; the link companions check theirs against it.
    std::lock_guard placed(rt.domainHostMu);
    rt.placement = parts->host.get();
  }
  parts->host->SetPresentationBinder([&control](const std::shared_ptr<cd::Document>& document, std::uint64_t lineage) {
    return cd::bindSessionPresentation(control, document, lineage);
  });
  // The library is the account library's while the account composition's selector is installed.
  parts->projection = std::make_unique<cd::Projection>(*parts->host, AccountLibraryReader(rt, control.Reader()));
  parts->projection->SetOfferReloader(
      [&control](const std::shared_ptr<cd::Document>& document) { control.reloadBackgroundOffers(document); });
  cd::CommandOperations operations = control.Operations();
  // A VNC session's canvas rectangle is the document's presentation of its viewer, which decides
  // the viewer's manual input and a task's reservation of the session.
  InstallVNCPresentation(operations, parts->vnc_sessions.get());
  AccountLibrarySaves(control, operations);
  parts->workspace = InstallDesktopWorkspace(rt, *parts->host, operations);
  parts->executor = std::make_unique<cd::CommandExecutor>(*parts->host, *parts->projection, std::move(operations));
  parts->processor_host =
      std::make_shared<ProcessorHost>(rt, *parts->host, *parts->executor, std::move(attach), std::move(attach_vnc),
                                      LateVNCPresentation([p = parts.get()] { return p->vnc_sessions.get(); }));
  const ui::Authority authority = cd::desktopDocumentAuthority(target.DocumentURL);

  const bool v3 = target.EnableVNC || target.EnableRDP || !target.IdentityNamespace.empty();
  {
    Result<std::shared_ptr<ui::Processor>> made =
        v3 ? ui::Processor::NewProcessorV3(nullptr, target.EnableVNC, target.EnableRDP, parts->processor_host, authority,
                                           &SystemClock(), variant,
                                           std::shared_ptr<clients::prompts::Broker>(std::shared_ptr<void>(),
                                                                                     rt.Prompts.get()))
           : ui::Processor::NewProcessor(nullptr, target.EnableVNC, target.EnableRDP, parts->processor_host, authority,
                                         &SystemClock());
    if (!made) return fail(made.error());
    parts->processor = std::move(*made);
  }
  std::weak_ptr<ui::Processor> weak_processor = parts->processor;
  parts->host->SetPublisher([weak_processor](const std::shared_ptr<ui::NativeDocument>& document,
                                             const ui::Publication& publication) -> Status {
    auto processor = weak_processor.lock();
    if (!processor) return Fail(ui::ErrNilDesktopIPCHost());
    return processor->Publish(document, publication);
  });
  if (v3 && (target.EnableVNC || target.EnableRDP)) {
    parts->host->SetCertificatePublisher(
        [weak_processor](const std::shared_ptr<ui::NativeDocument>& document, const clients::prompts::Event& event) -> Status {
          auto processor = weak_processor.lock();
          if (!processor) return Fail(ui::ErrNilDesktopIPCHost());
          return processor->PublishCertificate(document, event);
        });
  }

  std::vector<std::function<void()>> registered;  // step 19's unregister functions
  std::function<void()> bindings_undo;
  {
    auto bindings = ui::Bindings::NewBindings(parts->processor);
    if (!bindings) return fail(bindings.error());
    parts->bindings = std::move(*bindings);
    auto undo = v3 ? ui::RegisterMethodIDsV3(parts->bindings.get(), variant) : ui::RegisterMethodIDs(parts->bindings.get());
    if (!undo) return fail(undo.error());
    bindings_undo = std::move(*undo);
  }
  std::function<void()> terminal_undo;
  {
    auto terminal = clients::ingress::NewTerminalBindings(
        clients::ingress::ProcessorForBindings(parts->processor, parts->processor_host));
    auto undo = terminal ? clients::ingress::RegisterTerminalMethodID(*terminal) : Result<std::function<void()>>(Fail(terminal.error()));
    if (!undo) {
      bindings_undo();
      return fail(undo.error());
    }
    parts->terminal = std::move(*terminal);
    terminal_undo = std::move(*undo);
  }
  if (parts->login) {
    std::weak_ptr<desktopLoginComposition> weak_login = parts->login;
    Status enabled = parts->processor->EnableLoginUnion([weak_login]() -> Result<ui::LoginProjection> {
      auto login = weak_login.lock();
      if (!login) return Fail(cd::ErrInvalidLoginProjection());
      return login->snapshot();
    });
    if (enabled) {
      enabled = parts->processor->EnableSyncUnion([weak_login]() -> Result<ui::SyncV3Status> {
        auto login = weak_login.lock();
        if (!login) return cd::UnownedSyncSnapshot();
        return login->syncSnapshot();
      });
    }
    // The AI form's task library commands reach the signed-in account's task records; with a task
    // runtime it publishes to the page through the processor and runs the documents' tasks.
    if (enabled && parts->login->taskLocal()) {
      enabled = parts->processor->EnableAIUnion(
          ui::tasks::NewTaskOwner(&SystemClock(), NewTaskLocalOwner(parts->login->taskLocal())));
      if (enabled && parts->login->tasks()) {
        enabled = parts->login->tasks()->Bind(TaskPublisher(parts->processor));
        if (enabled) {
          enabled = parts->processor->EnableTaskExecution(
              ui::tasks::NewDocumentTaskExecution(NewTaskRuntimeExecutor(parts->login->tasks())));
        }
      }
    }
    if (!enabled) {
      terminal_undo();
      bindings_undo();
      return fail(enabled.error());
    }
    parts->login->SetProcessor(parts->processor);
  }
  // The session list offers canvas sessions' audio only to a processor with the sign-in union.
  parts->host->audioControl.store(parts->processor->SupportsSessionAudio());
  {
    auto transport = parts->login ? Result<std::shared_ptr<clients::nativeconnect::DravoTransport>>(parts->login->transport())
                     : v3         ? ui::NewProductTransportV3(authority, variant)
                                  : ui::NewProductTransport(authority);
    if (!transport) {
      terminal_undo();
      bindings_undo();
      return fail(transport.error());
    }
    parts->transport = std::move(*transport);
  }

  cd::CleanupObserver observer;
  if (system.breadcrumb) observer.breadcrumb = system.breadcrumb;
  if (system.begin_step) {
    observer.begin_step = [begin = system.begin_step](const std::string& name, std::int64_t index) {
      CleanupEnd end = begin(name, index);
      return std::function<void(const std::optional<Error>&)>([end](const std::optional<Error>& err) {
        if (end) end(err ? Status(Fail(*err)) : Ok());
      });
    };
  }
  parts->cleanup = std::make_unique<cd::desktopConnectCleanup>(std::move(observer));
  cd::desktopConnectCleanup& cleanup = *parts->cleanup;
  DesktopParts* p = parts.get();
  // The overlay-manager renewals stop before anything else closes, within 4 s, and fence the
  // transport's stop the same way.
  auto stop_renewals = [p, clock = system.clock ? system.clock : &SystemClock(),
                        wait = std::move(system.settlement_wait)]() -> Status {
    auto [ctx, cancel] = WithTimeout(Context::Background(*clock), kManagerRenewalDeadline);
    return p->runtime->StopManagerRenewals(ctx, wait);
  };
  parts->transport->SetShutdownFence(stop_renewals);
  cleanup.addAwait("manager-renewal", stop_renewals);
  if (parts->login) cleanup.addAwait("login", [p] { return p->login->close(); });
  cleanup.addAwait("transport", [p] { return p->transport->Stop(); });
  cleanup.add("runtime", [p] {
    p->runtime->Close();
    return p->runtime->CloseError();
  });

  // Shell services, in their order; from here on a failure runs the clean-up.
  std::vector<app::Service> services;
  services.push_back({std::make_shared<BoundService>(parts->bindings), {}});
  services.push_back({std::make_shared<BoundService>(parts->terminal), {}});
  std::function<void()> workspace_undo;  // the workspace services' closer
  std::function<void()> tasks_undo;      // the AI task services' closer
  auto registered_step = [&cleanup, &registered, &terminal_undo, &bindings_undo, &workspace_undo, &tasks_undo] {
    cleanup.addNamed("registered", [list = registered] {
      for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)();
    });
    cleanup.addNamed("terminal-registration", terminal_undo);
    cleanup.addNamed("bindings", bindings_undo);
    if (workspace_undo) cleanup.addNamed("workspace-services", workspace_undo);
    if (tasks_undo) cleanup.addNamed("registered", tasks_undo);
  };
  auto fail_after = [&parts, &registered_step](const Error& err) -> Result<DesktopComposed> {
    registered_step();
    parts->cleanup->run();
    return Fail(err);
  };
  {
    auto workspace = ui::WorkspaceServices(parts->processor);
    if (!workspace) return fail_after(workspace.error());
    for (app::Service& service : workspace->services) services.push_back(std::move(service));
    workspace_undo = std::move(workspace->closer);
  }
  if (v3) {
    auto profiles = ui::ProfileBindingsV3::NewProfileBindingsV3(parts->processor);
    if (!profiles) return fail_after(profiles.error());
    parts->profiles = std::move(*profiles);
    auto undo = ui::RegisterProfileMethodIDsV3(parts->profiles.get());
    if (!undo) return fail_after(undo.error());
    registered.push_back(std::move(*undo));
    services.push_back({std::make_shared<BoundService>(parts->profiles), {}});
  }
  if (parts->login && clients::contract::clientconnectv3::IsAI(variant)) {
    if (Status bound = BindTaskServices(parts->processor, parts->processor_host, services, tasks_undo); !bound) {
      return fail_after(bound.error());
    }
  }
  if (v3 && (target.EnableVNC || target.EnableRDP)) {
    auto certificates = ui::CertificateBindingsV3::NewCertificateBindingsV3(parts->processor);
    if (!certificates) return fail_after(certificates.error());
    parts->certificates = std::move(*certificates);
    auto undo = ui::RegisterCertificateMethodIDV3(parts->certificates.get(), variant);
    if (!undo) return fail_after(undo.error());
    registered.push_back(std::move(*undo));
    services.push_back({std::make_shared<BoundService>(parts->certificates), {}});
  }
  if (target.EnableVNC && rt.VNC) {
    auto vnc = clients::ingress::NewVncBindings(clients::ingress::ProcessorForBindings(parts->processor, parts->processor_host));
    if (!vnc) return fail_after(vnc.error());
    parts->vnc = std::move(*vnc);
    auto undo = clients::ingress::RegisterVncMethodID(parts->vnc);
    if (!undo) return fail_after(undo.error());
    registered.push_back(std::move(*undo));
    services.push_back({std::make_shared<BoundService>(parts->vnc), {}});
  }
  if (target.EnableVNC || target.EnableRDP) {
    if (!v3) return fail_after(ui::ErrRDPCanvasUnavailable());
    auto canvas = ui::CanvasBindingsV3::NewCanvasBindingsV3(parts->processor);
    if (!canvas) return fail_after(canvas.error());
    parts->canvas = std::move(*canvas);
    auto undo = ui::RegisterCanvasMethodIDV3(parts->canvas.get());
    if (!undo) return fail_after(undo.error());
    registered.push_back(std::move(*undo));
    services.push_back({std::make_shared<BoundService>(parts->canvas), {}});
  }
  registered_step();

  DesktopComposed out;
  if (rt.Terminal) out.attach_origins.push_back(rt.Terminal->WebSocketOrigin());
  if (target.EnableVNC && rt.VNC) out.attach_origins.push_back(rt.VNC->WebSocketOrigin());

  app::Options& options = out.options;
  options.Name = target.ProductName.empty() ? std::string(cd::kDefaultProductName) : target.ProductName;
  options.Description = "Shared Tavrin remote access client";
  options.Services = std::move(services);
  options.OnShutdown = [parts] { parts->cleanup->run(); };
  options.ShutdownSettlement = [parts] { return parts->cleanup->settle(); };
  options.ShouldQuit = [breadcrumb = system.breadcrumb] {
    if (breadcrumb) breadcrumb("quit-request", "framework-request", 0);
    return true;
  };
  options.Assets.Handler = cd::DesktopAssetMiddleware(
      // The shell answers its own runtime script before the program's handler is asked; a read
      // that reaches here all the same gets the same script.
      [](shell::webview::Request& request) {
        shell::webview::ResponseWriter& w = request.Response();
        const std::string_view script = app::RuntimeScriptBytes();
        w.Header()["Content-Type"] = {"text/javascript"};
        w.WriteHeader(200);
        if (request.Method().value_or("") != "HEAD") (void)w.Write(std::as_bytes(std::span(script.data(), script.size())));
      },
      assetHandler(std::move(system.assets), target.AssetPlatform, out.attach_origins));

  cd::DesktopConfigureArgs args{options, parts->processor, parts->transport, rt, cleanup, outcome};
  std::weak_ptr<DesktopParts> weak_parts = parts;
  args.updates.runtime_idle = [weak_parts] {
    auto p = weak_parts.lock();
    return p && p->control && cd::SessionServices(*p->control).UpdateIdle();
  };
  if (parts->login) {
    args.updates.login_idle = [weak_parts] {
      auto p = weak_parts.lock();
      return p && p->login && p->login->UpdateIdle();
    };
  }
  args.updates.fence_sessions = [weak_parts]() -> Result<std::function<void()>> {
    auto p = weak_parts.lock();
    if (!p || !p->runtime || !p->runtime->Sessions) return Fail(clients::sessions::ErrOwnerNotCurrent());
    return p->runtime->Sessions->FenceForUpdate();
  };
  if (Status configured = target.Configure(args); !configured) {
    cleanup.run();
    return Fail(configured.error());
  }
  cd::retireMissingDesktopRDPCanvas(target.EnableRDP, rt);
  // Stream is offered only while link sessions are composed, which needs an eligible native
  // engine (never in the product).
  const bool link_sessions = clients::streamsessions::RuzOzarAvailable(rt);
  if (auto again = Candidate(DesktopAssembly(target.EnableRDP, target.EnableVNC, link_sessions)); !again) {
    cleanup.run();
    return Fail(again.error());
  }
  if (link_sessions) {
    clients::streamsessions::RuzOzarPairingParts pairing;
    pairing.host = parts->host.get();
    pairing.document = [host = parts->host.get()](const std::shared_ptr<ui::NativeDocument>& native) {
      return host->document(native);
    };
    pairing.native = [weak_processor](const clients::nativeconnect::NativeDocumentIdentity& identity)
        -> std::shared_ptr<ui::NativeDocument> {
      auto processor = weak_processor.lock();
      return processor ? processor->NativeDocumentForIdentity(identity) : nullptr;
    };
    pairing.transport = parts->transport;
    pairing.contexts = authority;
    if (Status installed = clients::streamsessions::InstallRuzOzarPairing(rt, std::move(pairing)); !installed) {
      cleanup.run();
      return Fail(installed.error());
    }
  }
  // Access-device management is composed only when the link runtime was configured with it; the
  // product's options leave it off, so the companion is installed only where they turn it on.
  if (clients::accountcomposition::RuzOzarAccessDevicesAvailable(rt)) {
    clients::accountcomposition::RuzOzarAccessDevicesParts access;
    access.host = parts->host.get();
    access.document = [host = parts->host.get()](const std::shared_ptr<ui::NativeDocument>& native) {
      return host->document(native);
    };
    access.native = [weak_processor](const clients::nativeconnect::NativeDocumentIdentity& identity)
        -> std::shared_ptr<ui::NativeDocument> {
      auto processor = weak_processor.lock();
      return processor ? processor->NativeDocumentForIdentity(identity) : nullptr;
    };
    access.transport = parts->transport;
    access.authority = authority;
    if (Status installed = clients::accountcomposition::InstallRuzOzarAccessDevices(rt, std::move(access));
        !installed) {
      cleanup.run();
      return Fail(installed.error());
    }
  }
  if (Status set = parts->processor->SetDocumentTransport(parts->transport); !set) {
    cleanup.run();
    return Fail(set.error());
  }
  // Automatic unlock's one start-up attempt, now that the UI transport and its companions are in
  // place (nothing without an automatic-unlock protection).
  if (std::shared_ptr<clients::accountcomposition::vaultAutoRuntime> automatic =
          clients::accountcomposition::VaultAutoOf(rt)) {
    automatic->StartVaultAutoUnlock(rt);
  }
  cd::OrdinaryDisconnect disconnect = [&control](const Context& ctx, const std::shared_ptr<cd::Document>& document,
                                                 const std::string& session_id, std::uint64_t generation) {
    return control.disconnectOrdinary(ctx, document, session_id, static_cast<std::int64_t>(generation));
  };
  out.prepare_disconnect = [parts, disconnect = std::move(disconnect)](
                               const void* native_window) -> std::optional<cd::WindowDisconnect> {
    auto completion = cd::PrepareNativeDisconnectWindow(*parts->host, native_window, disconnect);
    if (!completion) return std::nullopt;
    return cd::WindowDisconnect([parts, completion = std::move(*completion)](const Context& ctx) { return completion(ctx); });
  };
  if (outcome.State == "ready") out.login = parts->login;
  out.close = [parts]() -> Status {
    parts->cleanup->run();
    return parts->cleanup->Error();
  };
  return out;
}

}  // namespace kiv::cmd::desktop
