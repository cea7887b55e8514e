#include "cmd/kiv-connect/host_entry.h"

#include <utility>

#include "cmd/common/shell_transport.h"
#include "cmd/kiv-connect/host_machine.h"
#include "cmd/kiv-connect/host_tray.h"
#include "host/hostcontroller/controller.h"

namespace kiv::cmd::kivconnect {

namespace app = shell::application;
namespace nc = clients::nativeconnect;

KIV_DEFINE_SENTINEL(ErrPreviewArgumentsRefused, "preview arguments refused")

Result<StartForm> ParsePreviewStart(const std::vector<std::string>& args) {
  constexpr std::string_view kMaintenance = "--package-maintenance=";
  if (args.empty()) return StartForm{StartKind::kPlain, ""};
  if (args.size() == 1) {
    const std::string& a = args[0];
    if (a == "--machine-service") return StartForm{StartKind::kMachine, ""};
    if (a == "--tray") return StartForm{StartKind::kTray, ""};
    if (a.rfind(kMaintenance, 0) == 0) return StartForm{StartKind::kMaintenance, a.substr(kMaintenance.size())};
  }
  return Fail(ErrPreviewArgumentsRefused());
}

std::string PreviewAlertText(PreviewAlert alert, std::string_view locale) {
  const bool pt = locale == "pt-PT";
  switch (alert) {
    case PreviewAlert::kAlreadyOpen:
      return pt ? "O KIV Host já está aberto ou os ficheiros requerem atenção. Utilize o ícone na área de notificação "
                  "ou contacte o responsável. A partilha não foi iniciada."
                : "KIV Host is already open or its files need attention. Use its tray icon, or contact the preview "
                  "maintainer. Sharing has not been started.";
    case PreviewAlert::kSetup:
      return pt ? "O KIV Host não pode carregar este pacote ou os ficheiros guardados em segurança. A partilha está "
                  "desativada. Transfira o pacote aprovado ou contacte o responsável. Não elimine o emparelhamento "
                  "guardado."
                : "KIV Host cannot safely load this bundle or its saved files. Sharing is off. Download the approved "
                  "complete bundle again, or contact the preview maintainer. Do not delete the saved pairing folder.";
    case PreviewAlert::kRuntime:
      return pt ? "É necessário o Microsoft Edge WebView2 Runtime. Abrir a página oficial de instalação? O KIV Host não "
                  "instala componentes nem utiliza elevação."
                : "Microsoft Edge WebView2 Runtime is required. Open the official Runtime setup page? KIV Host will "
                  "not install or elevate anything.";
    case PreviewAlert::kRetry:
      return pt ? "Após a instalação oficial do WebView2, selecione Tentar novamente. A partilha está desativada."
                : "After completing the official WebView2 setup, select Retry setup. Sharing is off.";
  }
  return "";
}

uint32_t PreviewAlertFlags(PreviewAlert alert) {
  switch (alert) {
    case PreviewAlert::kRuntime:
      return 292;
    case PreviewAlert::kRetry:
      return 293;
    default:
      return 16;
  }
}

void WindowCell::Store(std::shared_ptr<app::WebviewWindow> window) {
  std::lock_guard lock(mu_);
  window_ = std::move(window);
}

std::shared_ptr<app::WebviewWindow> WindowCell::Get() const {
  std::lock_guard lock(mu_);
  return window_;
}

void QuitState::Put(std::optional<Error> err) {
  std::lock_guard lock(mu);
  if (result) return;
  result = std::move(err);
  cv.notify_all();
}

std::optional<Error> QuitState::Take() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return result.has_value(); });
  return *result;
}

void beginPreviewQuit(HostPreviewProcessor& processor, hc::AdmissionGate& gate, QuitState& state, QuitDeps deps,
                      std::function<void()> finish) {
  std::int32_t expected = 0;
  if (!state.quitting.compare_exchange_strong(expected, 1)) return;
  gate.Close();
  auto clean = std::make_shared<std::atomic<bool>>(false);
  auto report = deps.report_off;
  auto exit_now = deps.exit_now;
  *deps.watchdog = deps.clock->AfterFunc(std::chrono::seconds(8), [report, exit_now, clean] {
    const int code = clean->load() ? 0 : 2;
    if (report) report("manager-quit-deadline", Error::New("context deadline exceeded"), code);
    if (exit_now) exit_now(code);
  });
  if (report) report("manager-quit-begin", std::nullopt, 0);
  HostPreviewProcessor* p = &processor;
  QuitState* st = &state;
  Clock* c = deps.clock;
  deps.tasks->Go([p, st, c, report, post = deps.post_ui, clean, finish = std::move(finish)](Context) {
    auto [ctx, cancel] = WithTimeout(Context::Background(*c), std::chrono::seconds(6));
    Status quit = p->controller().Quit(ctx);
    if (quit) clean->store(true);
    std::optional<Error> err;
    if (!quit) err = quit.error();
    st->Put(err);
    if (report) report("manager-quit-stop", err, 0);
    if (post) post(finish);
    cancel();
  });
}

StartTaken runPreviewEntry(const AssetFolder& assets, const std::vector<std::string>& args, EntrySystem& system) {
  auto form = ParsePreviewStart(args);
  if (!form) return {true, Fail(form.error())};
  const bool machine = form->kind == StartKind::kMachine;
  std::vector<std::function<void()>> closes;
  struct Closer {
    std::vector<std::function<void()>>& closes;
    ~Closer() {
      for (auto it = closes.rbegin(); it != closes.rend(); ++it) (*it)();
    }
  } closer{closes};
  auto locale = [&] { return system.locale ? system.locale() : std::string("en"); };
  auto alert = [&](PreviewAlert a) { return system.alert ? system.alert(a, PreviewAlertText(a, locale())) : 0; };

  switch (form->kind) {
    case StartKind::kMachine: {
      auto package = system.open_machine_package();
      if (!package) return {true, Fail(package.error())};
      closes.push_back(*package);
      break;
    }
    case StartKind::kMaintenance: {
      if (Status s = system.maintenance(form->verb); !s) {
        system.exit_now(1);
        return {true, Fail(s.error())};  // reached only where exit_now returns (tests)
      }
      return {true, Ok()};
    }
    case StartKind::kTray:
    case StartKind::kPlain: {
      auto lease = system.acquire_manager();
      if (!lease) {
        if (Is(lease.error(), hc::ErrInstalledOpened())) return {true, Ok()};
        if (form->kind != StartKind::kTray) alert(PreviewAlert::kAlreadyOpen);
        return {true, Fail(lease.error())};
      }
      closes.push_back(*lease);
      // The copy that is not the installed package holds no locks while it bootstraps.
      if (!system.protected_manager()) (*lease)();
      host::hostpackage::Bootstrap boot = system.bootstrap();
      if (!boot.status) {
        alert(PreviewAlert::kSetup);
        return {true, Fail(boot.status.error())};
      }
      if (boot.handled) return {true, Ok()};
      break;
    }
  }

  auto webview = system.webview_path(machine);
  if (!webview) return {true, Fail(webview.error())};

  hc::AdmissionGate gate;
  WindowCell cell;
  app::App* application = nullptr;
  // The console admission: the check runs on the UI thread for the document's window.
  auto admission = [&gate, &cell, &application](
                       const std::function<Result<std::uint32_t>(std::uint64_t, bool)>& check) {
    return [&gate, &cell, &application, check](const std::shared_ptr<HostDocument>& doc) -> Result<std::uint32_t> {
      auto run = [&application](std::function<void()> f) {
        if (application != nullptr) application->dispatch().dispatchOnMainThread(std::move(f));
      };
      return gate.Check(run, [&cell, doc, check]() -> Result<std::uint32_t> {
        auto window = cell.Get();
        if (window && doc && doc->Current() && doc->WindowID() == window->ID()) {
          const auto native = reinterpret_cast<std::uintptr_t>(window->NativeWindow());
          return check(native, doc->Current() && doc->NativeWindow() == native);
        }
        return check(0, false);
      });
    };
  };
  auto made = system.make_processor(admission(system.check_window), machine);
  if (!made) return {true, Fail(made.error())};
  std::unique_ptr<HostPreviewProcessor> processor = std::move(*made);
  processor->ScheduleManagementAndCheck = admission(system.check_management_window);
  if (machine) processor->controller().Machine();

  std::atomic<std::uint64_t> navigations{0};
  QuitState quit;

  app::Options options;
  options.Name = std::string(kHostTitle);
  options.Description = "Attended KIV Host beta";
  if (!system.icons.empty()) options.Icon = system.icons[0];
  options.Logger = [](int, const std::string&) {};
  options.LogLevel = app::kLevelError;
  // Plain log output of every component is dropped (the lifecycle lines are not affected).
  options.ErrorHandler = [](const Error&) {};
  options.WarningHandler = [](const std::string&) {};
  options.Assets.Handler = hostPreviewAssetHandler(assets);
  options.Windows.WebviewUserDataPath = *webview;
  options.OnShutdown = [&gate, &processor] {
    gate.Close();
    processor->controller().Shutdown();
  };
  // The document source of each page load of the host manager window.
  HostPreviewProcessor* p = processor.get();
  // The shell's window behind each web view the hook is handed.
  struct Seen {
    std::mutex mu;
    std::weak_ptr<app::WebviewWindow> window;
  };
  auto seen = std::make_shared<Seen>();
  // The application as the processor's tasks reach it: let go (under its lock) before the
  // application is destroyed, so a follow-up that comes later, such as a close's after a SIGTERM
  // ended the run, is dropped instead of posted to an application that is gone.
  struct Posting {
    std::mutex mu;
    app::App* app = nullptr;
  };
  auto posting = std::make_shared<Posting>();
  auto source = [&cell, &navigations, &quit, p, seen, posting](const std::shared_ptr<nc::NativeWindow>& seam)
      -> Result<nc::DocumentSource> {
    std::shared_ptr<app::WebviewWindow> web;
    {
      std::lock_guard lock(seen->mu);
      web = seen->window.lock();
    }
    if (!web || web->ID() != seam->ID()) return Fail(ErrInvalidNativeProductDocument());
    const bool first = cell.Get() == nullptr;
    cell.Store(web);
    if (first) {
      // Closing the window only hides it while the manager runs.
      web->RegisterHook(app::events::kWindowClosing, [&quit, posting, p, weak = std::weak_ptr<app::WebviewWindow>(web)](app::WindowEvent& e) {
        if (quit.quitting.load() != 0) return;
        e.Cancel();
        p->CloseThen([posting, p, weak] {
          std::lock_guard lock(posting->mu);
          if (posting->app == nullptr) return;
          posting->app->dispatch().dispatchOnMainThread([p, weak] {
            const hc::Snapshot s = p->Snapshot();
            if (s.Phase == "cleanup_failed") return;
            if (auto w = weak.lock()) w->Hide();
          });
        });
      });
    }
    const std::uint64_t n = navigations.fetch_add(1) + 1;
    HostWindowRef ref{web->ID(), web->Name(), reinterpret_cast<std::uintptr_t>(web->NativeWindow())};
    return p->Source(ref, HostDocumentOptions{std::string(kHostContextID), 1, n, 1, "dravo://localhost/"});
  };
  options.Windows.WebviewPreNavigationHook = ShellPreNavigationHook(
      nc::PreNavigationSourceHookForOrigin(*nc::ProductOriginForTarget("linux"), processor->transport(), source),
      [seen](app::WebviewWindow& w) {
        {
          std::lock_guard lock(seen->mu);
          seen->window = w.weak_from_this();
        }
        return std::make_shared<ShellNativeWindow>(w);
      });
  std::unique_ptr<app::App> made_app = app::App::Make(ApplicationOptions(processor->transport(), options), system.app_deps());
  application = made_app.get();
  {
    std::lock_guard lock(posting->mu);
    posting->app = application;
  }
  struct LetPostingGo {
    Posting& posting;
    ~LetPostingGo() {
      std::lock_guard lock(posting.mu);
      posting.app = nullptr;
    }
  } let_posting_go{*posting};
  // The cell is older than the application, but its window must not outlive it: the window
  // reaches the application through its address.
  struct LetWindowGo {
    WindowCell& cell;
    ~LetWindowGo() { cell.Store(nullptr); }
  } let_window_go{cell};
  if (system.app_made) system.app_made(application);
  struct Unbind {
    EntrySystem& system;
    ~Unbind() {
      if (system.app_made) system.app_made(nullptr);
    }
  } unbind{system};
  if (system.on_app) system.on_app(*application);

  // The machine-service setting's dialogs, on the UI thread.
  MachineUi ui;
  ui.clock = system.clock;
  ui.post_ui = [application](std::function<void()> f) { application->dispatch().dispatchOnMainThread(std::move(f)); };
  ui.has_window = [&cell] { return cell.Get() != nullptr; };
  ui.show_window = [&cell] {
    auto w = cell.Get();
    if (!w) return false;
    w->Show();
    w->Restore();
    w->Focus();
    return true;
  };
  ui.question = [application](const std::string& title, const std::string& message,
                              const std::vector<std::string>& labels) {
    std::string chosen;
    app::MessageDialog q = application->Dialog().Question();
    q.SetTitle(title).SetMessage(message);
    for (size_t i = 0; i < labels.size(); ++i) {
      auto b = q.AddButton(labels[i]);
      b->OnClick([&chosen, label = labels[i]] { chosen = label; });
      if (i == 0) {
        q.SetDefaultButton(b);
        q.SetCancelButton(b);
      }
    }
    q.Show();
    return chosen;
  };
  ui.error = [application](const std::string& message) {
    application->Dialog().Error().SetTitle("KIV Host").SetMessage(message).Show();
  };
  if (machine) processor->ConfirmAttendedStream = bindAttendedStreamConsent(ui);

  // The web view runtime: ask until it is there or the user gives up.
  while (system.web_runtime().empty()) {
    if (alert(PreviewAlert::kRuntime) == kAnswerYes && system.open_runtime_page) system.open_runtime_page();
    if (alert(PreviewAlert::kRetry) != kAnswerRetry) return {true, Fail(host::hostpackage::ErrPackageIncomplete())};
  }

  app::WebviewWindowOptions wo;
  wo.Name = std::string(kHostWindowName);
  wo.Title = std::string(kHostTitle);
  wo.Width = 760;
  wo.Height = 680;
  wo.MinWidth = 640;
  wo.MinHeight = 560;
  wo.URL = "/";
  wo.DefaultContextMenuDisabled = true;
  wo.Hidden = form->kind == StartKind::kTray;
  wo.UseApplicationMenu = machine;
  std::shared_ptr<app::WebviewWindow> host_window = application->window_manager().NewWithOptions(wo);

  // The host update prompts of the machine-service setting, before the tray.
  std::shared_ptr<HostUpdateWatch> updates;
  if (machine) {
    processor->ConfirmHostUpdate = HostUpdateConfirmation(ui);
    updates = std::make_shared<HostUpdateWatch>(ui, processor.get(), [application] { application->destroy(); });
    application->OnShutdown([watch = std::weak_ptr<HostUpdateWatch>(updates)] {
      if (auto w = watch.lock()) w->Stop();
    });
    updates->Start();
  }

  sync::WorkerGroup quit_tasks;
  std::shared_ptr<Timer> watchdog;
  QuitDeps quit_deps;
  quit_deps.clock = system.clock;
  quit_deps.post_ui = [application](std::function<void()> f) { application->dispatch().dispatchOnMainThread(std::move(f)); };
  quit_deps.report_off = system.report_off;
  quit_deps.exit_now = system.exit_now;
  quit_deps.tasks = &quit_tasks;
  quit_deps.watchdog = &watchdog;
  TrayDeps tray;
  tray.app = application;
  tray.processor = processor.get();
  tray.window = [&cell] { return cell.Get(); };
  tray.quit = [&processor, &gate, &quit, quit_deps](std::function<void()> finish) {
    beginPreviewQuit(*processor, gate, quit, quit_deps, std::move(finish));
  };
  tray.locale = locale;
  tray.autostart = system.autostart;
  tray.set_autostart = system.set_autostart;
  tray.icons = system.icons;
  tray.product_title = system.product_title;
  tray.clock = system.clock;
  std::shared_ptr<PreviewTray> installed = installPreviewTray(std::move(tray));

  // The "&Sharing" menu of the machine-service setting.
  std::shared_ptr<MachineResumeControls> resume;
  if (machine) {
    const bool pt = locale() == "pt-PT";
    auto bar = app::Menu::NewMenu();
    auto sharing = bar->AddSubmenu(pt ? "&Partilha" : "&Sharing");
    sharing->Add(pt ? "Serviço da máquina" : "Machine service")->SetEnabled(false);
    auto keep = sharing->AddCheckbox(
        pt ? "Continuar a servir quando a consola muda de sessão" : "Keep serving on console takeover", false);
    keep->SetEnabled(false);
    auto enable = sharing->Add("Enable unattended access and start (sign-in, lock and UAC)");
    std::weak_ptr<app::MenuItem> weak_enable = enable;
    enable->OnClick([click = bindUnattendedStreamIntent(ui, processor.get(), [weak_enable](bool on) {
                       if (auto item = weak_enable.lock()) item->SetEnabled(on);
                     })](const app::ClickContext&) { click(); });
    sharing->Add("Disable unattended access")
        ->OnClick([click = bindUnattendedStreamDisable(ui, processor.get())](const app::ClickContext&) { click(); });
    application->setApplicationMenu(bar);
    // A GTK window shows the application menu only as its own menu bar: the window made above
    // takes it (before the application runs, so its native window starts with it).
    if (host_window) host_window->SetMenu(bar);
    // Both checkboxes, the menu's first, follow the machine's resume state.
    std::vector<MachineResumeControls::Item> items;
    for (const auto& item : {keep, installed->items.keep_serving}) {
      if (!item) continue;
      std::weak_ptr<app::MenuItem> weak = item;
      items.push_back({[weak](bool checked, const std::string& label, bool enabled) {
        if (auto i = weak.lock()) i->SetChecked(checked).SetLabel(label).SetEnabled(enabled);
      }});
    }
    resume = std::make_shared<MachineResumeControls>(ui, processor.get(), std::move(items), locale,
                                                     system.report_resume);
    // The shell may deliver an event or a click after the entry let the controls go.
    std::weak_ptr<MachineResumeControls> controls = resume;
    for (const auto& item : {keep, installed->items.keep_serving}) {
      if (item) {
        item->OnClick([controls](const app::ClickContext&) {
          if (auto c = controls.lock()) c->Click();
        });
      }
    }
    application->Event().OnApplicationEvent(app::events::kApplicationStarted,
                                            [controls](const std::shared_ptr<app::ApplicationEvent>&) {
                                              if (auto c = controls.lock()) c->Start();
                                            });
    application->OnShutdown([controls] {
      if (auto c = controls.lock()) c->Stop();
    });
  }

  Status run = application->Run();
  installed->Stop();
  if (updates) updates->Stop();
  if (resume) resume->Stop();
  if (quit.quitting.load() != 0) {
    std::optional<Error> quit_err = quit.Take();
    quit_tasks.Close();
    if (watchdog) watchdog->Stop();
    std::vector<Error> errs;
    if (!run) errs.push_back(run.error());
    if (quit_err) errs.push_back(*quit_err);
    if (errs.empty()) return {true, Ok()};
    if (errs.size() == 1) return {true, Fail(errs[0])};
    return {true, Fail(Error::Join(std::move(errs)))};
  }
  gate.Close();
  if (machine) {
    processor->controller().DetachOrStop();
  } else {
    (void)processor->controller().StopContext(Context::Background());
  }
  return {true, run};
}

}  // namespace kiv::cmd::kivconnect
