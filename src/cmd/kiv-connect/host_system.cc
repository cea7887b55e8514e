// What the host manager entry stands on in the program: the preview package of the process's
// platform roots, the console's facts through the login manager, the GTK window shell and
// native GTK message boxes for the entry's alerts.
#include "cmd/kiv-connect/host_system.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <string>

#include "cmd/kiv-connect/host_machine.h"
#include "cmd/kiv-connect/machine_connector.h"
#include "cmd/kiv-connect/package_build.h"
#include "contract/contractset/embedded.h"
#include "host/authority/offcause.h"
#include "host/hostcontroller/controller.h"
#include "host/hostmanager/child.h"
#include "host/hostmanager/console.h"
#include "host/hostmanager/preferences.h"
#include "host/hostmanager/rdp.h"
#include "host/hostmanager/run.h"
#include "host/hostpackage/autostart.h"
#include "host/hostpackage/bootstrap.h"
#include "host/hostpackage/layout.h"
#include "host/hostpackage/maintenance.h"
#include "host/hostpackage/privatestore.h"
#include "host/machinemanager/manager.h"
#include "host/machinemanager/pairing.h"
#include "host/machinemanager/processmachine.h"
#include "host/machinemanager/updates.h"
#include "platform/console/console.h"
#include "platform/console/logind_lock.h"
#include "platform/eventlog/eventlog.h"
#include "platform/identity/identity.h"
#include "platform/registry/registry.h"
#include "platform/roots/roots.h"
#include "platform/service/service.h"
#include "shell/application/dialog_posix.h"
#include "shell/application/platform_posix.h"
#include "shell/application/system_tray_posix.h"
#include "shell/application/window_posix.h"

namespace kiv::cmd::kivconnect {

namespace icons {
using ::kiv::contract::contractset::EmbeddedFile;
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
}  // namespace icons

namespace {

namespace app = shell::application;
namespace hp = host::hostpackage;
namespace hm = host::hostmanager;
namespace mm = host::machinemanager;

std::vector<std::uint8_t> Icon(std::string_view name) {
  for (std::size_t i = 0; i < icons::kEmbeddedFileCount; ++i) {
    const auto& f = icons::kEmbeddedFiles[i];
    if (std::string_view(f.path) == name) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(f.data);
      return std::vector<std::uint8_t>(b, b + f.size);
    }
  }
  return {};
}

std::string ProgramPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// A native message box without an owner window, waited for; the answer as the Win32 box gives
// it (OK 1, Yes 6, No 7, Retry 4, Cancel 2).
int NativeAlert(PreviewAlert alert, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return 0;
  const bool question = alert == PreviewAlert::kRuntime || alert == PreviewAlert::kRetry;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), std::string(kHostTitle).c_str());
  int yes = 6, no = 7;
  if (alert == PreviewAlert::kRuntime) {
    gtk_dialog_add_buttons(GTK_DIALOG(box), "_Yes", yes, "_No", no, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(box), no);
  } else if (alert == PreviewAlert::kRetry) {
    yes = 4, no = 2;
    gtk_dialog_add_buttons(GTK_DIALOG(box), "_Retry", yes, "_Cancel", no, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(box), no);
  } else {
    gtk_dialog_add_buttons(GTK_DIALOG(box), "_OK", 1, nullptr);
  }
  // SIGTERM while the alert is up (the session ending, or a stop of the process) answers it as
  // closing its window does, and the start goes on to its failure. Once no alert is up, the
  // signal has its default again until the application takes it.
  const guint term = g_unix_signal_add(
      SIGTERM,
      [](gpointer dialog) -> gboolean {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
        return G_SOURCE_CONTINUE;
      },
      box);
  const int answer = gtk_dialog_run(GTK_DIALOG(box));
  g_source_remove(term);
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
  return answer < 0 ? (question ? no : 1) : answer;
}

}  // namespace

const Error& ErrMachineIdUnreadable() {
  static const Error e = Error::New("host manager: the machine id could not be read");
  return e;
}

namespace {

// The process's host side, made once.
struct HostSide {
  platform::Roots roots = platform::ProcessRoots() ? *platform::ProcessRoots() : *platform::Roots::FromRoot("/");
  // The machine's identity mapping. A machine id that cannot be read or names no machine gives it
  // no machine, and what maps the process's account refuses: the SIDs of a made-up machine would
  // not be this machine's.
  platform::IdentityConfig identity = [] {
    platform::IdentityConfig c;
    if (auto m = platform::ReadMachineSubAuthorities()) {
      c.machine = *m;
    } else {
      c.machine_known = false;
    }
    return c;
  }();
  // The login manager's files and its system bus under the process's platform root.
  platform::LogindConsole console{identity, roots.Under("/run/systemd"),
                                  platform::UnixBusAddress(roots.Under(platform::kSystemBusSocket))};
  hm::SystemConsoleFacts facts{console, identity};
  platform::FileServiceManager services{roots.Under("/services")};
  platform::Registry registry{roots.RegistryStore()};
  // The quit's OFF reports (event 606) and the refused resume controls (605) go to the event
  // log of the roots, under "KIVHostPreview".
  platform::EventLog events{platform::EventLog::ForRoots(roots)};
  hm::PreviewSetting setting;
  // The host manager's application while the entry runs it.
  std::atomic<app::App*> app{nullptr};
  // The machine-service setting's front end, once the machine start opened it: the machine as
  // this process meets it, its installed package held for the run, the pairing and the updater.
  std::unique_ptr<mm::ProcessMachine> machine;
  std::unique_ptr<mm::MachinePackage> machine_package;
  mm::MachinePairing pairing;
  // How the maintenance program is started elevated: the machine's elevation program.
  platform::ShellSettings shell;
  std::unique_ptr<MachineUpdates> updates;
  // The preview setting's update backend, made at its first window: the machine updater too, over
  // the machine as this process meets it (no package held), so that the window's Updates panel
  // reads the host service's update state where one is installed. None when the machine's
  // environment cannot be read: the panel then says it could not read the state.
  std::unique_ptr<mm::ProcessMachine> preview_machine;
  std::unique_ptr<MachineUpdates> preview_updates;
};

// Opens the machine front end: the installed package under the build's pins with its shared
// lifetime lock, held until the returned function runs (which also ends the manager lifetime
// context), and only for the package's own KIVHostPreview.exe run by a normal user (the package
// check). A machine pairing starts the package's link program as the connector child.
Result<std::function<void()>> OpenMachine(HostSide& s) {
  auto [lifetime, cancel] = WithCancel(Context::Background());
  auto machine = mm::NewProcessMachine(lifetime);
  if (!machine) return Fail(machine.error());
  auto package = mm::MachineManagerPackage((*machine)->system());
  if (!package) return Fail(package.error());
  s.machine = std::move(*machine);
  s.machine_package = std::move(*package);
  s.pairing = ProgramMachinePairing();
  s.pairing.report_failure = s.machine->PairFailureReport();
  s.updates = std::make_unique<MachineUpdates>(s.machine->system(), mm::ProgramUpdaterSystem(s.shell));
  HostSide* side = &s;
  auto held = std::make_shared<Canceler>(std::move(cancel));
  return std::function<void()>([side, held] {
    (*held)();
    side->machine_package.reset();
  });
}

HostSide& Side(const std::vector<std::string>& args) {
  static HostSide* side = [&] {
    auto* s = new HostSide;
    s->setting.package.roots = s->roots;
    s->setting.package.program = ProgramPath();
    s->setting.package.args = args;
    s->setting.package.build.packageToken = BuildPackageToken();
    s->setting.package.build.manifest = BuildPayloadManifest();
    s->setting.package.start = hp::StartDetached;
    // The signalling service the connector configuration names: the build's settings.
    s->setting.deployment = BuildSignalDeployment();
    // The connector's job is a cgroup of its own where this process's cgroup is delegated to its
    // user; elsewhere it is the plain job (docs/platform-job.md).
    s->setting.cgroup_parent = hm::ConnectorCgroupParent();
    s->setting.rdp.services = &s->services;
    s->setting.rdp.registry = &s->registry;
    s->setting.rdp.certificate_store = hm::RDPCertificateStore(s->roots);
    s->setting.process_session = [s]() -> Result<uint32_t> {
      if (!s->identity.machine_known) return Fail(ErrMachineIdUnreadable());
      return s->facts.ProcessSession();
    };
    // A window is this process's while it is the host manager's window; the check runs on the
    // UI thread, whose thread the owner is.
    s->setting.window_owner = [s](std::uint64_t window) -> Result<hm::WindowOwner> {
      app::App* a = s->app.load();
      if (a == nullptr) return Fail(Error::New("no application"));
      auto [w, ok] = a->window_manager().GetByName(std::string(kHostWindowName));
      const bool exists = ok && w && reinterpret_cast<std::uintptr_t>(w->NativeWindow()) == window;
      return hm::WindowOwner{static_cast<std::uint32_t>(::syscall(SYS_gettid)), ::getpid(), exists};
    };
    return s;
  }();
  return *side;
}

}  // namespace

const hm::RDPHost& ProgramRDPHost() { return Side({}).setting.rdp; }

EntrySystem ProductionEntrySystem(const std::vector<std::string>& args) {
  HostSide& side = Side(args);
  const hp::Setting& package = side.setting.package;
  EntrySystem e;
  e.open_machine_package = [s = &side] { return OpenMachine(*s); };
  e.maintenance = [&package](std::string_view verb) { return hp::PreviewMaintenance(package, verb); };
  e.exit_now = [](int code) { ::_exit(code); };
  e.acquire_manager = [&package]() -> Result<std::function<void()>> {
    auto lease = hp::AcquirePreviewManager(package);
    if (!lease) return Fail(lease.error());
    auto held = std::make_shared<hp::PreviewLease>(std::move(*lease));
    return std::function<void()>([held] { held->Close(); });
  };
  e.protected_manager = [&package] { return hp::ProtectedPreviewManager(package); };
  e.bootstrap = [&package] { return hp::BootstrapPreview(package); };
  // The machine-service setting's web view data is a private folder of its own
  // (KIV/HostServiceUI/webview), the preview package's its package's.
  e.webview_path = [&package, s = &side](bool machine) -> Result<std::string> {
    if (machine) {
      if (!s->machine) return Fail(Error::New("machine service unavailable"));
      return mm::MachineWebviewPath(s->machine->system());
    }
    hp::WebviewPath path = hp::PreviewWebviewPath(package);
    if (!path.status) return Fail(path.status.error());
    return path.path;
  };
  e.locale = [] { return hm::PreviewLocale(); };
  e.alert = NativeAlert;
  e.web_runtime = [] {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
  };
  e.open_runtime_page = [] {
    (void)g_app_info_launch_default_for_uri("https://developer.microsoft.com/microsoft-edge/webview2/", nullptr,
                                            nullptr);
  };
  HostSide* s = &side;
  e.make_processor = [s, sink = e.on_answer](DocumentCheck admission, bool machine) {
    ProcessorSystem sys;
    sys.answered = [sink](const std::string& command) {
      if (*sink) (*sink)(command);
    };
    host::hostcontroller::BindPreview(sys.controller, s->setting);
    if (machine && s->machine) BindMachineSetting(sys, s->machine->system(), s->pairing, *s->updates);
    if (!machine) {
      if (!s->preview_updates) {
        if (auto m = mm::NewProcessMachine(Context::Background())) {
          s->preview_machine = std::move(*m);
          s->preview_updates =
              std::make_unique<MachineUpdates>(s->preview_machine->system(), mm::ProgramUpdaterSystem(s->shell));
        }
      }
      if (s->preview_updates) sys.updates = &s->preview_updates->updater;
    }
    sys.autostart = [s] { return hp::PreviewAutostart(s->setting.package); };
    sys.set_autostart = [s](bool on) { return hp::SetPreviewAutostart(s->setting.package, on); };
    sys.open_rdp_settings = [s] { return hm::OpenRDPSettings(s->setting.rdp); };
    sys.post_ui = [s](std::function<void()> f) {
      if (app::App* a = s->app.load()) a->dispatch().dispatchOnMainThread(std::move(f));
    };
    sys.question = [s](const std::string& title, const std::string& text) -> Result<bool> {
      app::App* a = s->app.load();
      if (a == nullptr) return Fail(Error::New("no application"));
      bool yes = false;
      app::MessageDialog q = a->Dialog().Question();
      q.SetTitle(title).SetMessage(text);
      q.AddButton("Yes")->OnClick([&yes] { yes = true; });
      auto no = q.AddButton("No");
      auto cancel = q.AddButton("Cancel");
      q.SetDefaultButton(no);
      q.SetCancelButton(cancel);
      q.Show();
      return yes;
    };
    sys.notice = [s](const std::string& title, const std::string& text) {
      app::App* a = s->app.load();
      if (a == nullptr) return;
      app::MessageDialog q = a->Dialog().Question();
      q.SetTitle(title).SetMessage(text);
      auto ok = q.AddButton("OK");
      q.SetDefaultButton(ok);
      q.SetCancelButton(ok);
      q.Show();
    };
    return NewHostPreviewProcessor(std::move(admission), machine, std::move(sys));
  };
  e.check_window = [s](std::uint64_t window, bool bound) -> Result<std::uint32_t> {
    if (!s->identity.machine_known) return Fail(ErrMachineIdUnreadable());
    return host::hostcontroller::CheckWindow(s->setting, s->facts, window, bound);
  };
  e.check_management_window = [s](std::uint64_t window, bool bound) {
    return hm::CheckPreviewManagementWindow(s->setting, window, bound);
  };
  e.app_deps = [] {
    app::AppDeps deps;
    deps.platform = app::GtkPlatform();
    deps.window = app::GtkWindows();
    deps.system_tray = app::GtkSystemTrays();
    deps.message_dialog = app::GtkMessageDialogs();
    deps.file_dialog = app::GtkFileDialogs();
    return deps;
  };
  e.app_made = [s](app::App* a) { s->app.store(a); };
  e.icons = {Icon("tray-base.png"), Icon("tray-paired.png"), Icon("tray-active.png"), Icon("tray-attention.png")};
  e.autostart = [s] { return hp::PreviewAutostart(s->setting.package); };
  e.set_autostart = [s](bool on) { return hp::SetPreviewAutostart(s->setting.package, on); };
  e.report_off = [s](std::string_view path, const std::optional<Error>& err, int code) {
    host::authority::OFFCause cause;
    cause.Path = std::string(path);
    cause.Err = err;
    cause.Exit = static_cast<std::uint32_t>(code);
    host::authority::reportOFFLevel(s->events, "KIVHostPreview", false, cause);
  };
  // A refused resume control: event 605 under "KIVHostPreview"; a log that cannot be written to
  // takes nothing.
  e.report_resume = [s](const std::string& line) {
    (void)s->events.ReportEvent("KIVHostPreview", kResumeRefusedEvent, platform::EventType::Error, line);
  };
  return e;
}

}  // namespace kiv::cmd::kivconnect
