#include "cmd/desktop/run.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/sync/signal.h"
#include "clients/accountcomposition/custody_services.h"
#include "clients/accountgraph/devicegraph.h"
#include "clients/contract/desktopconnectv3/catalog.h"
#include "clients/desktop/configure.h"
#include "clients/desktop/overlap.h"
#include "clients/desktop/window.h"
#include "clients/identity/owner.h"
#include "clients/nativeconnect/document_hook.h"
#include "clients/nativeconnect/origins.h"
#include "clients/selfupdate/runtime.h"
#include "clients/signin/oidcclient.h"
#include "clients/signin/tokencache.h"
#include "clients/uiprocessor/document.h"
#include "clients/vault/autounlock/userprotection.h"
#include "clients/vault/devicekey/custody.h"
#include "clients/vault/devicekey/devicekey.h"
#include "clients/vault/devicekey/platformroot.h"
#include "cmd/common/shell_transport.h"
#include "cmd/desktop/close_gate.h"
#include "cmd/desktop/composition.h"
#include "cmd/desktop/deployment.h"
#include "cmd/desktop/local_fullscreen.h"
#include "cmd/desktop/page_ready.h"
#include "cmd/desktop/system_clipboard.h"
#include "host/custody/custody.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/privatestorage/privatestorage.h"
#include "platform/roots/roots.h"
#include "shell/application/application_event.h"
#include "shell/application/dialog_posix.h"
#include "shell/application/platform_posix.h"
#include "shell/application/window.h"
#include "shell/application/window_event.h"
#include "shell/application/window_posix.h"
#include "shell/secureinput/dialog_gtk.h"

namespace kiv::cmd::desktop {

namespace {

namespace app = shell::application;
namespace cd = clients::desktop;
namespace nc = clients::nativeconnect;
namespace ui = clients::uiprocessor;

// The shell's web-view window as the processor sees it.
class ShellDocumentWindow final : public ui::DocumentWindow {
 public:
  explicit ShellDocumentWindow(app::WebviewWindow& window)
      : window_(window.weak_from_this()), id_(window.ID()), name_(window.Name()) {}
  std::uint64_t ID() const override { return id_; }
  std::string Name() const override { return name_; }
  void* NativeWindow() const override {
    auto w = window_.lock();
    return w ? w->NativeWindow() : nullptr;
  }

 private:
  std::weak_ptr<app::WebviewWindow> window_;
  const std::uint64_t id_;
  const std::string name_;
};

// On desktop platforms there is no host keyboard to watch.
class DesktopKeyboard final : public cd::hostKeyboardWatcher {
 public:
  void SetKeyboardWatch(bool) override {}
};

// What the configuration hook and its callbacks share for one run.
struct RunState {
  LifecycleDiagnostics* lines = nullptr;
  cd::OverlapDiagnostics overlap;
  std::atomic<app::App*> app{nullptr};
  std::atomic<std::uint64_t> contexts{0};
  std::unique_ptr<shell::secureinput::SecureInput> secure_input;
  cd::sessionUnavailableNotice notice;
  std::string data_root;
  std::string origin;
  // Set by the hook.
  std::shared_ptr<ui::Processor> processor;
  std::shared_ptr<nc::DravoTransport> transport;
  clients::desktopstate::Runtime* runtime = nullptr;
  cd::desktopLoginCompositionOutcome outcome;
  // The composition's disconnect of a window's sessions; set once before the run.
  std::function<std::optional<cd::WindowDisconnect>(const void* native_window)> prepare_disconnect;
  // The sign-in front when the outcome is "ready"; set once before the run.
  std::shared_ptr<desktopLoginComposition> login;
  std::function<void(const std::string&)> log;
  std::function<void(clients::desktopstate::Runtime& runtime)> runtime_configured;
  ClientUpdateOpener open_client_updates;
  // The shell window behind each web view the pre-navigation hook is handed.
  std::mutex seen_mu;
  std::weak_ptr<app::WebviewWindow> seen;
  // The one page-ready listener of the main window, kept across its page loads.
  PageReadyWatch page_ready;
  // The main window's full-screen key watching, registered once it has a native handle.
  std::mutex fullscreen_mu;
  std::function<void()> fullscreen_unregister;  // guarded by fullscreen_mu
  // Set once the window's close has gone ahead: no registration is made after it.
  bool fullscreen_closed = false;  // guarded by fullscreen_mu
  // Told after each registration of it (DesktopRunSystem::fullscreen_watched).
  std::function<void(const void* native_window)> fullscreen_watched;
  // Wraps each registration attempt (DesktopRunSystem::fullscreen_attempt).
  std::function<void(const std::function<void()>& attempt)> fullscreen_attempt;

  void breadcrumb(std::string_view step, std::string_view reason, std::uint32_t code) const {
    lines->LifecycleBreadcrumb(step, reason, code);
  }
};

// An overlap line as an event line: its own line feed gives way to the event writer's.
void EmitLine(LifecycleDiagnostics& lines, std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  lines.Emit("%s", {DiagnosticValue{std::move(line)}});
}

std::optional<Error> JoinAll(std::vector<std::optional<Error>> errors) {
  std::vector<Error> present;
  for (auto& e : errors) {
    if (e) present.push_back(std::move(*e));
  }
  if (present.empty()) return std::nullopt;
  if (present.size() == 1) return present.front();
  return Error::Join(std::move(present));
}

// The document source of each page load of the main window.
Result<nc::DocumentSource> DocumentSourceFor(const std::shared_ptr<RunState>& state) {
  std::shared_ptr<app::WebviewWindow> web;
  {
    std::lock_guard lock(state->seen_mu);
    web = state->seen.lock();
  }
  if (!web || !state->processor) return Fail(ui::ErrNativeDocumentAuthorityUnavailable());
  cd::WriteOverlap(state->overlap, "session-notice", "starting", "native");
  std::weak_ptr<RunState> weak_state = state;
  std::weak_ptr<app::WebviewWindow> weak_web = web;
  state->page_ready.Watch(web->ID(), [&web, weak_state, weak_web] {
    return web->OnWindowEvent(app::events::kWindowRuntimeReady, [weak_state, weak_web](app::WindowEvent&) {
      auto s = weak_state.lock();
      if (!s || s->runtime == nullptr) return;
      app::App* a = s->app.load();
      s->notice.show(*s->runtime, [a, weak_web](const std::string& title, const std::string& message) {
        if (a == nullptr) return;
        a->StartTask([a, title, message] {
          app::MessageDialog box = a->Dialog().Warning();
          box.SetTitle(title).SetMessage(message);
          box.AddButton("Ok");
          (void)box.Show();
        });
      });
    });
  });
  cd::WriteOverlap(state->overlap, "session-notice", "ready", "native");
  ui::NativeDocumentOptions options;
  options.ContextID = std::string(kDesktopContextID);
  options.ProcessGeneration = 1;
  options.ContextGeneration = state->contexts.fetch_add(1) + 1;
  options.SubscriptionGeneration = 1;
  options.DocumentURL = state->origin + "/";
  if (state->outcome.State == "ready") {
    cd::WriteOverlap(state->overlap, "login-restore", "starting", "native");
    if (state->login) state->login->restoreAfterPresenter();
    cd::WriteOverlap(state->overlap, "login-restore", "queued", "native");
    cd::WriteOverlap(state->overlap, "document-bootstrap", "starting", "login");
    Result<nc::DocumentSource> source =
        state->processor->NewRegisteredLoginDocumentSource(std::make_shared<ShellDocumentWindow>(*web),
                                                           state->login ? state->login->DocumentTarget() : "linux", options);
    if (source) {
      state->lines->Emit("KIV_CONNECT_LOGIN_COMPOSITION state=ready catalog=%s signIn=enabled",
                         {DiagnosticValue{clients::contract::desktopconnectv3::CatalogDigestForQualification(false)}});
    }
    return source;
  }
  state->lines->Emit("KIV_CONNECT_LOGIN_COMPOSITION state=%s reason=%s catalog=local signIn=disabled",
                     {DiagnosticValue{state->outcome.State}, DiagnosticValue{state->outcome.Reason}});
  cd::WriteOverlap(state->overlap, "document-bootstrap", "starting", "local");
  return state->processor->NewRegisteredDocumentSource(std::make_shared<ShellDocumentWindow>(*web), options);
}

// The platform's configuration hook.
Status Configure(const std::shared_ptr<RunState>& state, cd::DesktopConfigureArgs& parts) {
  state->processor = parts.processor;
  state->transport = parts.transport;
  state->runtime = &parts.runtime;
  state->outcome = parts.outcome;
  if (state->runtime_configured) state->runtime_configured(parts.runtime);

  // Framework errors: start-up diagnostics are recorded by their classification; the first 16
  // others get a "framework" line; both kinds that matter are passed on.
  parts.options.ErrorHandler = cd::FrameworkErrorHandler(
      state->overlap,
      [state](std::string_view step, std::string_view reason, std::uint32_t code) {
        state->breadcrumb(step, reason, code);
      },
      parts.options.ErrorHandler);

  // No native canvas coordinator exists here: a Runtime with RDP enabled gives it up.
  if (parts.runtime.RDPState().usable) {
    cd::WriteOverlap(state->overlap, "canvas-coordinator", "starting", "native");
    cd::overlapStartupError(state->overlap, "canvas-coordinator", Error::New("native RDP canvas unavailable"));
    parts.runtime.DisableRDP("RDP unavailable: native canvas could not initialize");
  }

  auto origin = nc::ProductOriginForDocumentURL(state->origin + "/");
  if (!origin) return Fail(origin.error());
  nc::PreNavigationHook hook = nc::PreNavigationSourceHookForOrigin(
      *origin, parts.transport, [state](const std::shared_ptr<nc::NativeWindow>&) { return DocumentSourceFor(state); });
  nc::PreNavigationHook traced = [state, hook](const std::shared_ptr<nc::NativeWindow>& window)
      -> Result<nc::WindowsDocumentHook> {
    cd::WriteOverlap(state->overlap, "native-window", "ready", "pre-embed");
    cd::WriteOverlap(state->overlap, "document-source", "starting", "native");
    Result<nc::WindowsDocumentHook> made = hook(window);
    if (!made) {
      cd::overlapStartupError(state->overlap, "document-source", made.error());
    } else {
      cd::WriteOverlap(state->overlap, "document-source", "ready", "pre-embed");
    }
    return made;
  };
  parts.options.Windows.WebviewPreNavigationHook = ShellPreNavigationHook(traced, [state](app::WebviewWindow& w) {
    {
      std::lock_guard lock(state->seen_mu);
      state->seen = w.weak_from_this();
    }
    // The window owns the secure input dialogs its page asks for; its destruction cancels them.
    if (void* native = w.NativeWindow()) shell::secureinput::ObserveOwnerWindow(GTK_WINDOW(native));
    return std::make_shared<ShellNativeWindow>(w);
  });
  configureClientUpdates(parts, state->data_root, state->open_client_updates);
  return Ok();
}

// Leaves full screen and disconnects the window's native sessions in the background; the window
// stays open.
void disconnectDesktopWindow(const std::shared_ptr<RunState>& state, app::Window& window) {
  auto* web = dynamic_cast<app::WebviewWindow*>(&window);
  if (web == nullptr) return;
  web->UnFullscreen();
  app::App* application = state->app.load();
  if (!state->prepare_disconnect || application == nullptr) return;
  std::optional<cd::WindowDisconnect> completion = state->prepare_disconnect(web->NativeWindow());
  if (!completion) return;
  TaskStarter start = [application](std::function<void()> task) { application->StartTask(std::move(task)); };
  application->StartTask([state, start, completion = std::move(*completion)]() mutable {
    if (auto line = RunWindowDisconnect(start, std::move(completion), SystemClock(), "Native disconnect cleanup: ",
                                        false)) {
      state->log(*line);
    }
  });
}

// The main window's close waits for the disconnect of its sessions (see close_gate.h).
void observeDesktopClose(const std::shared_ptr<RunState>& state, app::WebviewWindow& window) {
  std::weak_ptr<app::WebviewWindow> weak = window.weak_from_this();
  WindowCloseGate::Deps deps;
  if (state->prepare_disconnect) {
    deps.prepare = [state, weak]() -> std::optional<cd::WindowDisconnect> {
      auto w = weak.lock();
      if (!w) return std::nullopt;
      return state->prepare_disconnect(w->NativeWindow());
    };
  }
  deps.start = [state](std::function<void()> task) {
    if (app::App* a = state->app.load()) a->StartTask(std::move(task));
  };
  deps.log = state->log;
  deps.close_again = [weak] {
    if (auto w = weak.lock()) w->Close();
  };
  auto gate = std::make_shared<WindowCloseGate>(std::move(deps));
  // The close hook is in place before the full-screen key watching is registered: the window is
  // already open, and a close that came in between would go ahead unseen and leave the watching
  // registered under a handle about to be freed.
  window.RegisterHook(app::events::kWindowClosing, [state, gate](app::WindowEvent& event) {
    state->breadcrumb("window-close-request", "framework-window-close", 0);
    if (!gate->OnCloseRequest()) {
      event.Cancel();
      return;
    }
    // The close goes ahead: the window's full-screen key watching ends with it, and an attempt
    // still under way (from the runtime-ready event) registers nothing.
    std::function<void()> unregister;
    {
      std::lock_guard lock(state->fullscreen_mu);
      state->fullscreen_closed = true;
      unregister = std::move(state->fullscreen_unregister);
      state->fullscreen_unregister = nullptr;
    }
    if (unregister) unregister();
  });
  const auto watch_fullscreen = [state, weak] {
    auto w = weak.lock();
    if (!w) return;
    const void* handle = nullptr;
    {
      std::lock_guard lock(state->fullscreen_mu);
      handle = w->NativeWindow();
      if (state->fullscreen_closed || state->fullscreen_unregister || handle == nullptr) return;
      state->fullscreen_unregister = LocalFullscreen().RegisterLocalFullscreen(handle, [weak] {
        if (auto window = weak.lock()) window->ToggleFullscreen();
      });
    }
    if (state->fullscreen_watched) state->fullscreen_watched(handle);
  };
  const auto attempt_fullscreen = [state, watch_fullscreen] {
    if (state->fullscreen_attempt) {
      state->fullscreen_attempt(watch_fullscreen);
    } else {
      watch_fullscreen();
    }
  };
  attempt_fullscreen();
  (void)window.OnWindowEvent(app::events::kWindowRuntimeReady,
                             [attempt_fullscreen](app::WindowEvent&) { attempt_fullscreen(); });
}

// Arranges the main window's creation once the application has started.
void createDesktopWindow(const std::shared_ptr<RunState>& state, app::App& application,
                         const std::function<void(const std::string&)>& log) {
  auto once = std::make_shared<std::once_flag>();
  application.Event().OnApplicationEvent(app::events::kApplicationStarted,
                                         [state, once, log, a = &application](const std::shared_ptr<app::ApplicationEvent>&) {
    std::call_once(*once, [&] {
      app::WebviewWindowOptions wo;
      wo.Name = std::string(kWindowName);
      wo.Title = std::string(kWindowTitle);
      wo.URL = std::string("/");  // assigning the literal trips GCC 12's -Wrestrict at -O2
      wo.DevToolsEnabled = false;
      wo.DefaultContextMenuDisabled = true;
      wo.UseApplicationMenu = true;
      // A GTK window shows the application menu as its own menu bar.
      wo.Windows.Menu = a->Menu().GetApplicationMenu();
      wo.KeyBindings["CmdOrCtrl+Shift+D"] = [state](app::Window& w) { disconnectDesktopWindow(state, w); };
      wo.KeyBindings["CmdOrCtrl+Shift+F11"] = [](app::Window& w) {
        if (auto* web = dynamic_cast<app::WebviewWindow*>(&w)) web->ToggleFullscreen();
      };
      std::optional<cd::WorkArea> area;
      std::shared_ptr<app::Screen> primary = a->Screens().GetPrimary();
      if (primary) area = cd::WorkArea{static_cast<int>(primary->WorkArea.Width), static_cast<int>(primary->WorkArea.Height)};
      const cd::WindowSize size = cd::DesktopWindowSize(area);
      if (size.fallback) {
        log(std::string(kFallbackWindowLog));
      } else {
        wo.Screen = *primary;
      }
      wo.Width = size.Width;
      wo.Height = size.Height;
      wo.MinWidth = size.MinWidth;
      wo.MinHeight = size.MinHeight;
      wo.InitialPosition = 0;
      std::shared_ptr<app::WebviewWindow> window = a->window_manager().NewWithOptions(wo);
      if (window) observeDesktopClose(state, *window);
    });
  });
}

Result<std::function<void()>> NativeUpdateRuntime(const std::string& data_root) {
  const platform::Roots roots = platform::ProcessRoots() ? *platform::ProcessRoots() : *platform::Roots::FromRoot("/");
  return clients::selfupdate::AcquireRuntime(
      data_root, clients::selfupdate::ServiceSystem::Native(host::custody::BuildPublisherProfile(roots), {}));
}

ClientUpdateOpener NativeClientUpdates() {
  return [](const std::string& data_root, clients::vault::Service* vault)
             -> Result<std::pair<std::unique_ptr<clients::selfupdate::Service>, std::function<Status()>>> {
    const platform::Roots roots = platform::ProcessRoots() ? *platform::ProcessRoots() : *platform::Roots::FromRoot("/");
    return clients::selfupdate::OpenWindowsService(
        data_root, vault, clients::selfupdate::ServiceSystem::Native(host::custody::BuildPublisherProfile(roots), {}));
  };
}

// An existing data folder must already be the user's alone: it is checked, never changed (a
// folder made with a plain mkdir is open to the group and others). The refusal names the folder
// and the fix, the check's own text as its cause.
Status CheckDataFolder(const std::string& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return Ok();  // made private when the composition prepares it
  Status checked = platform::CheckPrivatePath(root, platform::PrivateKind::kFolder);
  if (checked) return Ok();
  return Fail(Error::Wrap("the data folder " + root +
                              " is not private to this user; make it this user's own with no access for anyone else "
                              "(chmod 700 " + root + "), or name another folder in KIV_REMOTE_DATA_DIR: ",
                          checked.error()));
}

// The vault's automatic unlock through the machine's TPM; none without one, or when the program
// cannot tell that the user is at the ordinary desktop (every unwrap through the TPM asks that,
// so a key sealed there could never be used). The link's device key asks nothing of the desktop.
std::optional<clients::vault::autounlock::TpmProtection> MachineTpm(
    const clients::vault::autounlock::UserMachineKeys& keys, const DesktopTpm& tpm) {
  if (!keys.storage) return std::nullopt;
  const bool active =
      tpm.active_user ? tpm.active_user(keys.sid) : clients::vault::autounlock::VaultAutoActiveUser(keys.sid);
  if (!active) return std::nullopt;
  return clients::vault::autounlock::TpmProtection{keys.storage, keys.sid, tpm.active_user};
}

void GtkNotice(const std::string& title, const std::string& message) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                          message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace

StartTaken runDesktop(const AssetFolder& assets, DesktopRunSystem system) {
  auto state = std::make_shared<RunState>();
  state->lines = system.lines ? system.lines : &ProcessLifecycle();
  LifecycleDiagnostics& lines = *state->lines;
  state->overlap.write = [&lines](std::string line) { EmitLine(lines, std::move(line)); };
  state->overlap.webview_failure = [&lines](bool kp, std::uint32_t k, bool ep, std::uint32_t e) {
    lines.LifecycleWebViewFailure(kp, k, ep, e);
  };
  const auto log = system.log ? system.log : [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  state->log = log;
  state->runtime_configured = std::move(system.runtime_configured);
  state->fullscreen_watched = std::move(system.fullscreen_watched);
  state->fullscreen_attempt = std::move(system.fullscreen_attempt);
  state->open_client_updates = system.open_client_updates ? system.open_client_updates : NativeClientUpdates();

  // 1. The data root.
  Result<std::string> root = system.data_root ? system.data_root() : clients::signin::KivConnectWindowsRoot();
  if (!root) return {true, Fail(root.error())};
  if (Status own = CheckDataFolder(*root); !own) return {true, Fail(own.error())};
  state->data_root = *root;

  // 2. The update runtime lease, released as the very last action.
  auto acquire = system.acquire_update_runtime ? system.acquire_update_runtime : NativeUpdateRuntime;
  Result<std::function<void()>> lease = acquire(*root);
  if (!lease) {
    clients::selfupdate::BootstrapNotice("repair", system.notice ? system.notice : GtkNotice);
    return {true, Fail(lease.error())};
  }
  struct ReleaseLast {
    std::function<void()> release;
    ~ReleaseLast() {
      if (release) release();
    }
  } release_last{std::move(*lease)};

  // 3-4.
  lines.Emit("KIV_WINDOWS_OVERLAP compiled=%t selected=%t", {Flag(false), Flag(false)});
  cd::WriteOverlap(state->overlap, "composition", "starting", "native");

  // 5. The platform's options and the composition.
  Result<nc::ProductOrigin> origin = nc::ProductOriginForTarget("linux");
  if (!origin) return {true, Fail(origin.error())};
  state->origin = origin->WebSocketOrigin;
  // The secure input belongs to the state, so its scheduler holds the state weakly.
  state->secure_input = shell::secureinput::NewGtkSecureInput([weak = std::weak_ptr<RunState>(state)](std::function<void()> step) {
    auto s = weak.lock();
    if (app::App* a = s ? s->app.load() : nullptr) a->dispatch().dispatchOnMainThread(std::move(step));
  });
  cd::desktopConnectTarget target =
      cd::DesktopClientTarget("frontend/dist", *root, state->origin, state->secure_input.get(), nullptr);
  target.Configure = [state](cd::DesktopConfigureArgs& parts) { return Configure(state, parts); };
  DesktopSystem composition;
  const platform::Roots roots = system.roots                ? *system.roots
                                : platform::ProcessRoots() ? *platform::ProcessRoots()
                                                           : *platform::Roots::FromRoot("/");
  // The deployment's settings in the data root: the sign-in provider, the link's services and the
  // model service of AI tasks. Without them each stays off; a settings file that fails its checks
  // is not used and is said once (never what it holds).
  DesktopDeployment deployment;
  if (Result<std::optional<DesktopDeployment>> read = ReadDesktopDeployment(*root); !read) {
    lines.Emit("KIV_CONNECT_DEPLOYMENT state=invalid reason=settingsInvalid", {});
  } else if (*read) {
    deployment = std::move(**read);
  }
  if (deployment.sign_in) {
    clients::signin::SignInSettings settings{
        clients::signin::OIDCSettings{deployment.sign_in->authority, deployment.sign_in->client_id, std::nullopt},
        deployment.sign_in->backend_application_id, platform::DataProtection(roots), nullptr, nullptr};
    Result<std::unique_ptr<clients::signin::SignInProvider>> provider =
        clients::signin::NewSignInProvider(std::move(settings));
    if (provider) {
      target.LoginProvider = std::shared_ptr<clients::signin::SignInProvider>(std::move(*provider));
    } else {
      lines.Emit("KIV_CONNECT_DEPLOYMENT state=degraded reason=signInProviderUnavailable", {});
    }
  }
  composition.link_deployment = deployment.link;
  composition.login.task_model_origin = deployment.task_model_origin;
  // The sign-in's sync secrets are the data root's, sealed with the run's roots, as the custody's.
  composition.login.sync_secrets = [data = *root,
                                    roots]() -> Result<std::shared_ptr<clients::identity::SyncSecretStore>> {
    auto store = clients::identity::NewSyncSecretStoreIn(data + "/secrets", cd::kIdentityNamespace,
                                                         platform::DataProtection(roots));
    if (!store) return Fail(store.error());
    return std::shared_ptr<clients::identity::SyncSecretStore>(std::move(*store));
  };
  // The account composition's services: the data folder's sync secrets, its device library and
  // the library scopes start-up selects.
  clients::accountgraph::InstallDeviceGraphAdapter();
  clients::accountcomposition::AccountCustodyOptions custody_options;
  custody_options.secrets = [&roots](const std::string& directory)
      -> Result<std::shared_ptr<clients::identity::SyncSecretStore>> {
    auto store = clients::identity::NewSyncSecretStoreIn(directory + "/secrets", cd::kIdentityNamespace,
                                                         platform::DataProtection(roots));
    if (!store) return Fail(store.error());
    return std::shared_ptr<clients::identity::SyncSecretStore>(std::move(*store));
  };
  clients::accountcomposition::AccountCustodyServices own_custody(std::move(custody_options));
  composition.roots = &roots;
  composition.custody = system.custody ? system.custody : &own_custody;
  // The automatic unlock of the data root's vault, sealed with the data protection of the same
  // roots, or through the machine's TPM when it has one. A folder it cannot take leaves the vault
  // to its passphrase.
  const clients::vault::autounlock::UserMachineKeys machine_keys =
      clients::vault::autounlock::OpenUserMachineKeys(roots, system.tpm.device, system.tpm.simulator);
  const std::optional<clients::vault::autounlock::TpmProtection> tpm = MachineTpm(machine_keys, system.tpm);
  composition.vault_auto_protection = [roots, tpm](
                                          const std::string& data_dir) -> Result<std::shared_ptr<void>> {
    Result<std::shared_ptr<clients::vault::autounlock::UserDataProtection>> made =
        clients::vault::autounlock::NewVaultAutoProtection(data_dir, platform::DataProtection(roots), tpm);
    if (!made) return Fail(made.error());
    std::shared_ptr<clients::vault::autounlock::Protection> protection = std::move(*made);
    return std::static_pointer_cast<void>(std::move(protection));
  };
  composition.assets = assets;
  composition.breadcrumb = [&lines](std::string_view step, std::string_view reason, std::uint32_t code) {
    lines.LifecycleBreadcrumb(step, reason, code);
  };
  composition.begin_step = [&lines](std::string step, std::int64_t index) {
    return lines.BeginCleanupStep(std::move(step), index);
  };
  // The shell's settlement wait while the application exists (the state is held weakly, as the
  // composition's parts outlive this call).
  composition.settlement_wait = [weak = std::weak_ptr<RunState>(state)](const Context& ctx,
                                                                        sync::Signal& done) -> Status {
    auto s = weak.lock();
    app::App* a = s ? s->app.load() : nullptr;
    if (a != nullptr && a->dispatch().platform() != nullptr) return a->dispatch().AwaitMainThreadSettlement(ctx, done);
    return done.Wait(ctx);
  };
  // The sign-in identity seals with the user key of the same roots.
  composition.login.identity_factory = [roots](std::string_view product_namespace, const std::string& dir,
                                               std::shared_ptr<clients::signin::AuthProvider> provider)
      -> Result<std::shared_ptr<clients::identity::LoginIdentity>> {
    clients::identity::OwnerOptions options;
    options.protection.emplace(roots);
    auto owner = clients::identity::NewIdentityOwner(product_namespace, dir, std::move(provider), std::move(options));
    if (!owner) return Fail(owner.error());
    return std::shared_ptr<clients::identity::LoginIdentity>(*owner);
  };
  composition.login.events = [&lines](std::string line) { lines.Emit("%s", {DiagnosticValue{std::move(line)}}); };
  // The link's device-key protection: the custody of the data root for this user on this machine,
  // a new root sealed through the machine's TPM when it has one, else with the data protection.
  // When it cannot be made the composition keeps the custody diagnostic and starts without it.
  composition.device_key_protection =
      [roots, storage = machine_keys.storage](
          const std::string& data_dir) -> Result<std::shared_ptr<clients::vault::devicekey::DeviceKeyProtection>> {
    Result<std::unique_ptr<clients::vault::devicekey::DiagnosedRuzOzarProtection>> made =
        clients::vault::devicekey::NewRuzOzarDeviceKeyProtection(
            data_dir, clients::vault::devicekey::RuzOzarPlatform{platform::DataProtection(roots), storage});
    if (!made) return Fail(made.error());
    return std::shared_ptr<clients::vault::devicekey::DeviceKeyProtection>(std::move(*made));
  };
  // Link stream sessions reach the system clipboard through the application while it exists.
  composition.stream_clipboard = SystemStreamClipboard([weak = std::weak_ptr<RunState>(state)]() -> app::ClipboardManager* {
    auto s = weak.lock();
    app::App* a = s ? s->app.load() : nullptr;
    return a != nullptr ? &a->Clipboard() : nullptr;
  });
  Result<DesktopComposed> composed = desktopConnectOptions(std::move(target), std::move(composition));
  if (!composed) {
    cd::overlapStartupError(state->overlap, "composition", composed.error());
    return {true, Fail(composed.error())};
  }
  state->prepare_disconnect = composed->prepare_disconnect;
  state->login = composed->login;
  // 6.
  cd::WriteOverlap(state->overlap, "composition", "ready", "native");

  // 7. The application.
  app::AppDeps deps;
  if (system.app_deps) {
    deps = system.app_deps();
  } else {
    deps.platform = app::GtkPlatform();
    deps.window = app::GtkWindows();
    deps.message_dialog = app::GtkMessageDialogs();
    deps.file_dialog = app::GtkFileDialogs();
  }
  std::unique_ptr<app::App> application = app::App::Make(ApplicationOptions(state->transport, composed->options), std::move(deps));
  state->app.store(application.get());
  if (system.app_made) system.app_made(application.get());
  struct LetAppGo {
    const std::shared_ptr<RunState>& state;
    const std::function<void(app::App*)>& made;
    ~LetAppGo() {
      state->app.store(nullptr);
      if (made) made(nullptr);
    }
  } let_app_go{state, system.app_made};
  // The updates menu goes before the application does.
  std::unique_ptr<InstalledClientUpdatesMenu> updates_menu =
      installClientUpdatesMenu(*application, system.updates_menu);

  // 8. The keyboard watch, stopped before the lease goes.
  DesktopKeyboard keyboard;
  struct StopWatch {
    std::function<void()> stop;
    ~StopWatch() {
      if (stop) stop();
    }
  } stop_watch{cd::watchHostKeyboard(keyboard)};

  // 9-12.
  createDesktopWindow(state, *application, log);
  cd::WriteOverlap(state->overlap, "application-run", "starting", "native");
  lines.LifecycleBreadcrumb("application-run-enter", "framework-run", 0);
  Status run = application->Run();
  lines.LifecycleBreadcrumb("application-run-return", run ? "run-returned" : "run-failed", 0);
  cd::WriteOverlap(state->overlap, "application-run", "returned", "native");

  // 13. The clean-up of what the shell did not finish.
  lines.LifecycleBreadcrumb("cleanup-call-begin", "run-returned", 0);
  Status cleaned = composed->close();
  lines.LifecycleBreadcrumb("cleanup-call-end", cleaned ? "cleanup-complete" : "cleanup-failed", 0);
  if (!cleaned) cd::overlapStartupError(state->overlap, "cleanup", cleaned.error());

  // 14-15. A started client update restart completes now, or is cancelled after a failed run (the
  // answer is then the run's own error, joined once).
  std::optional<Error> joined = JoinAll({run ? std::nullopt : std::optional<Error>(run.error()),
                                         cleaned ? std::nullopt : std::optional<Error>(cleaned.error())});
  Status updated = completeClientUpdateShutdown(joined);
  if (joined) return {true, Fail(*joined)};
  if (!updated) return {true, Fail(updated.error())};
  return {true, Ok()};
}

}  // namespace kiv::cmd::desktop
