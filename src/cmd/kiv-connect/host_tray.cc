#include "cmd/kiv-connect/host_tray.h"

#include <utility>

#include "shell/application/dialog.h"

namespace kiv::cmd::kivconnect {

namespace app = shell::application;

namespace {

bool Pt(std::string_view locale) { return locale == "pt-PT"; }
std::string T(std::string_view locale, const char* en, const char* pt) { return Pt(locale) ? pt : en; }

constexpr const char* kPairManage = "Pair a device / Manage paired devices…";
constexpr const char* kPairManagePt = "Emparelhar um dispositivo / Gerir dispositivos emparelhados…";
constexpr const char* kUpdatesHint = "Updates are available in the Host window";
constexpr const char* kUpdatesHintPt = "As atualizações estão disponíveis na janela do Host";

}  // namespace

bool ActivePhase(std::string_view p) {
  for (std::string_view a : {"ready", "pairing", "starting", "stopping", "checking", "degraded", "connected",
                             "registering", "cleanup_failed", "status-unknown", "waiting-for-pairing"}) {
    if (p == a) return true;
  }
  return false;
}

TrayStatus TrayStatusOf(const hc::Snapshot& s, bool autostart_read, std::string_view l) {
  TrayStatus out{T(l, "Sharing off. Pair a device.", "Partilha desativada. Emparelhe o dispositivo."), TrayIcon::kBase};
  if (s.Paired) out = {T(l, "Paired. Sharing off.", "Emparelhado. Partilha desativada."), TrayIcon::kPaired};
  if (ActivePhase(s.Phase)) out = {T(l, "Starting / pairing…", "A iniciar / emparelhar…"), TrayIcon::kActive};
  if (s.Phase == "registering") out.text = T(l, "Desktop ready. Registering…", "Ambiente pronto. A registar…");
  if (s.Phase == "ready" && s.Registered && s.LocalReady) {
    out.text = T(l, "Ready for your device.", "Pronto para o dispositivo.");
  }
  if (s.Phase == "connected") out.text = T(l, "Device connected.", "Dispositivo ligado.");
  if (s.Phase == "degraded" || s.Phase == "failed" || s.Phase == "cleanup_failed" ||
      (s.Phase == "stopped" && !s.ErrorCode.empty()) || !autostart_read) {
    out = {T(l, "Needs attention. Open KIV Host.", "Requer atenção. Abra o KIV Host."), TrayIcon::kAttention};
  }
  if (s.Phase == "waiting-for-pairing") {
    out.text = T(l, "Ready to pair: no devices yet.", "Pronto para emparelhar: ainda não existem dispositivos.");
  }
  if (s.Phase == "status-unknown") {
    out = {T(l, "Sharing status unknown. Reconnecting…", "Estado da partilha desconhecido. A restabelecer a ligação…"),
           TrayIcon::kAttention};
  }
  return out;
}

TrayView TrayViewOf(const hc::Snapshot& s, const Result<bool>& autostart, std::string_view product_title,
                    std::string_view l) {
  TrayView v;
  const TrayStatus status = TrayStatusOf(s, static_cast<bool>(autostart), l);
  v.icon = status.icon;
  v.title = std::string(product_title) + " — " + status.text;
  if (s.Phase == "waiting-for-pairing") {
    v.pairing = T(l, "Pair a device…", "Emparelhar um dispositivo…");
    v.pairing_enabled = s.PairingAllowed && !s.CodeAvailable;
  } else {
    v.pairing = T(l, kPairManage, kPairManagePt);
  }
  if (s.Mode == hc::kModeConsole) v.desktop = T(l, "This console", "Esta consola");
  if (s.Mode == hc::kModeWindowsRDP) v.desktop = "Windows RDP";
  if (s.Mode == hc::kModeVNC) v.desktop = T(l, "Local VNC", "VNC local");
  v.sharing = ActivePhase(s.Phase) ? T(l, "Stop sharing", "Parar partilha") : T(l, "Start sharing", "Iniciar partilha");
  v.sharing_enabled = s.Phase != "stopping";
  v.autostart_checked = autostart && *autostart;
  return v;
}

PreviewTray::~PreviewTray() { Stop(); }

void PreviewTray::Post(std::function<void()> f) { deps_.app->dispatch().dispatchOnMainThread(std::move(f)); }

void PreviewTray::ShowWindow() {
  Post([window = deps_.window] {
    if (auto w = window ? window() : nullptr) {
      w->Show();
      w->Restore();
      w->Focus();
    }
  });
}

void PreviewTray::Apply(const hc::Snapshot& s, const Result<bool>& autostart) {
  const std::string locale = deps_.locale ? deps_.locale() : "en";
  const TrayView v = TrayViewOf(s, autostart, deps_.product_title, locale);
  items.pairing->SetLabel(v.pairing).SetEnabled(v.pairing_enabled);
  items.title->SetLabel(v.title);
  tray->SetTooltip(v.title);
  const size_t icon = static_cast<size_t>(v.icon);
  if (icon < deps_.icons.size()) tray->SetIcon(deps_.icons[icon]);
  if (!v.desktop.empty()) items.desktop->SetLabel(v.desktop);
  items.sharing->SetLabel(v.sharing).SetEnabled(v.sharing_enabled);
  items.autostart->SetChecked(v.autostart_checked);
}

void PreviewTray::StartRefresh() {
  std::lock_guard lock(refresh_mu_);
  if (refresh_.joinable() || stop_->Fired()) return;
  refresh_ = std::thread([this, stop = stop_] {
    Clock& clock = *deps_.clock;
    while (true) {
      auto [tick, cancel] = WithTimeout(Context::Background(clock), std::chrono::milliseconds(500));
      if (stop->Wait(tick)) return;
      const hc::Snapshot s = deps_.processor->Snapshot();
      Result<bool> autostart = deps_.autostart ? deps_.autostart() : Result<bool>(Fail(Error::New("autostart unavailable")));
      Post([this, s, autostart, stop] {
        if (!stop->Fired()) Apply(s, autostart);
      });
    }
  });
}

void PreviewTray::Stop() {
  stop_->Fire();
  std::lock_guard lock(refresh_mu_);
  if (refresh_.joinable()) refresh_.join();
}

void PreviewTray::ToggleSharing() {
  if (busy_.exchange(true)) return;
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{busy_};
  const hc::Snapshot s = deps_.processor->Snapshot();
  if (ActivePhase(s.Phase)) {
    (void)deps_.processor->controller().StopContext(Context::Background(*deps_.clock));
    return;
  }
  ShowWindow();
  if (s.Mode.empty()) return;  // the user picks a desktop in the window
  if (!deps_.processor->StartFromTray(s)) ShowWindow();
}

void PreviewTray::Pair() {
  const hc::Snapshot s = deps_.processor->Snapshot();
  ShowWindow();
  if (!s.MachineService) return;  // outside the machine service, pairing is done in the window
  const bool can = ((s.Phase == "ready" || s.Phase == "waiting-for-pairing") && s.PairingAllowed) || s.Phase == "stopped";
  if (can) (void)deps_.processor->PairFromTray(s);
}

void PreviewTray::SwitchAutostart() {
  Result<bool> before = deps_.autostart ? deps_.autostart() : Result<bool>(Fail(Error::New("autostart unavailable")));
  const bool on = before && !*before;
  Status wrote = deps_.set_autostart ? deps_.set_autostart(on) : Status(Fail(Error::New("autostart unavailable")));
  Result<bool> after = deps_.autostart ? deps_.autostart() : Result<bool>(Fail(Error::New("autostart unavailable")));
  const bool failed = !wrote || !after;
  const bool mark = after && *after;
  const std::string locale = deps_.locale ? deps_.locale() : "en";
  deps_.app->dispatch().InvokeSync([this, mark, failed, locale] {
    items.autostart->SetChecked(mark);
    if (!failed) return;
    if (auto w = deps_.window ? deps_.window() : nullptr) {
      w->Show();
      w->Restore();
      w->Focus();
    }
    deps_.app->Dialog()
        .Error()
        .SetTitle("KIV Host")
        .SetMessage(T(locale, "Sign-in setting could not be saved. Sharing is unchanged.",
                      "Não foi possível guardar o início de sessão. A partilha mantém-se."))
        .Show();
  });
}

std::shared_ptr<PreviewTray> installPreviewTray(TrayDeps deps) {
  std::shared_ptr<PreviewTray> t(new PreviewTray(std::move(deps)));
  const std::string l = t->deps_.locale ? t->deps_.locale() : "en";
  const hc::Snapshot built = t->deps_.processor->Snapshot();
  auto menu = app::Menu::NewMenu();
  t->items.title = menu->Add(t->deps_.product_title);
  t->items.title->SetEnabled(false);
  t->items.desktop = menu->Add(T(l, "Choose a desktop", "Escolher ambiente de trabalho"));
  t->items.desktop->SetEnabled(false);
  std::weak_ptr<PreviewTray> weak = t;
  auto act = [weak](void (PreviewTray::*f)()) {
    return [weak, f](const app::ClickContext&) {
      if (auto self = weak.lock()) ((*self).*f)();
    };
  };
  menu->Add(T(l, "Open KIV Host", "Abrir o KIV Host"))->OnClick(act(&PreviewTray::ShowWindow));
  menu->Add("Updates…")->OnClick(act(&PreviewTray::ShowWindow));
  menu->AddSeparator();
  t->items.sharing = menu->Add(ActivePhase(built.Phase) ? T(l, "Stop sharing", "Parar partilha")
                                                        : T(l, "Start sharing", "Iniciar partilha"));
  t->items.sharing->OnClick(act(&PreviewTray::ToggleSharing));
  t->items.pairing = menu->Add(T(l, kPairManage, kPairManagePt));
  t->items.pairing->OnClick(act(&PreviewTray::Pair));
  if (built.MachineService) {
    t->items.keep_serving =
        menu->AddCheckbox(T(l, "Keep serving on console takeover", "Continuar a servir quando a consola muda de sessão"), false);
    t->items.keep_serving->SetEnabled(false);
  }
  t->items.autostart = menu->AddCheckbox(T(l, "Open KIV Host when I sign in", "Abrir o KIV Host quando inicio sessão"), false);
  t->items.autostart->OnClick(act(&PreviewTray::SwitchAutostart));
  menu->AddSeparator();
  menu->Add(T(l, "About KIV Host", "Acerca do KIV Host"))->OnClick([weak](const app::ClickContext&) {
    auto self = weak.lock();
    if (!self) return;
    const std::string locale = self->deps_.locale ? self->deps_.locale() : "en";
    const std::string& title = self->deps_.product_title;
    self->deps_.app->dispatch().InvokeSync([self, title, locale] {
      self->deps_.app->Dialog()
          .Info()
          .SetTitle(title + " — Beta")
          .SetMessage(title + "\n\n" +
                      T(locale, "Share this computer securely with your paired devices through KIV Ruri.",
                        "Partilhe este computador em segurança com os dispositivos emparelhados através do KIV Ruri.") +
                      "\n\n" + T(locale, kUpdatesHint, kUpdatesHintPt))
          .Show();
    });
  });
  menu->Add(T(l, kUpdatesHint, kUpdatesHintPt))->SetEnabled(false);
  menu->AddSeparator();
  menu->Add(T(l, "Quit KIV Host", "Sair do KIV Host"))->OnClick([weak](const app::ClickContext&) {
    auto self = weak.lock();
    if (!self || !self->deps_.quit) return;
    self->deps_.quit([weak] {
      auto s = weak.lock();
      if (!s) return;
      s->Stop();
      if (s->tray) s->deps_.app->SystemTrays().destroy(*s->tray);
      s->deps_.app->destroy();
    });
  });

  t->tray = t->deps_.app->SystemTrays().New();
  t->tray->SetMenu(menu);
  if (!t->deps_.icons.empty()) t->tray->SetIcon(t->deps_.icons[0]);
  t->tray->OnClick([weak] {
    if (auto self = weak.lock()) self->ShowWindow();
  });
  t->tray->OnDoubleClick([weak] {
    if (auto self = weak.lock()) self->ShowWindow();
  });
  t->tray->OnRightClick([weak] {
    if (auto self = weak.lock()) self->tray->OpenMenu();
  });
  if (built.Phase == "status-unknown") {
    const std::string text = "KIV Host — " + TrayStatusOf(built, true, l).text;
    t->items.title->SetLabel(text);
    t->tray->SetTooltip(text);
    if (t->deps_.icons.size() > 3) t->tray->SetIcon(t->deps_.icons[3]);
  }
  t->deps_.app->Event().OnApplicationEvent(app::events::kApplicationStarted, [weak](const std::shared_ptr<app::ApplicationEvent>&) {
    if (auto self = weak.lock()) self->StartRefresh();
  });
  t->deps_.app->OnShutdown([weak] {
    if (auto self = weak.lock()) self->stop_->Fire();
  });
  return t;
}

}  // namespace kiv::cmd::kivconnect
