#include "cmd/kiv-connect/host_machine.h"

#include <mutex>
#include <utility>

namespace kiv::cmd::kivconnect {

namespace mm = host::machinemanager;

namespace {

// One answer: the first stands, a later one is dropped, answering never waits.
struct Answer {
  std::mutex mu;
  std::optional<bool> value;
  sync::Signal given;
  void Give(bool v) {
    {
      std::lock_guard lock(mu);
      if (value) return;
      value = v;
    }
    given.Fire();
  }
  bool Get() {
    std::lock_guard lock(mu);
    return value.value_or(false);
  }
};

}  // namespace

AttendedConfirm bindAttendedStreamConsent(MachineUi ui) {
  return [ui](const Context& caller) -> Result<bool> {
    auto [ctx, cancel] = WithTimeout(caller, std::chrono::seconds(30));
    auto answer = std::make_shared<Answer>();
    ui.post_ui([ui, ctx = ctx, answer] {
      if (ctx.Done()) return;
      if (!ui.show_window()) {
        answer->Give(false);
        return;
      }
      const std::string chosen =
          ui.question("KIV Host — Attended Stream", std::string(kAttendedStreamMessage), {"No", "Yes"});
      answer->Give(chosen == "Yes");
    });
    // A late answer after the 30 s goes into the slot and is dropped.
    if (Status waited = answer->given.Wait(ctx); !waited) return Fail(waited.error());
    return answer->Get();
  };
}

std::function<void()> bindUnattendedStreamIntent(MachineUi ui, HostPreviewProcessor* processor,
                                                 std::function<void(bool enabled)> set_enabled) {
  auto busy = std::make_shared<std::atomic<bool>>(false);
  auto tasks = std::make_shared<sync::WorkerGroup>();
  return [ui, processor, set_enabled, busy, tasks] {
    bool expected = false;
    if (!busy->compare_exchange_strong(expected, true)) return;
    if (set_enabled) set_enabled(false);
    const hc::Snapshot seen = processor->Snapshot();
    ui.post_ui([ui] { (void)ui.show_window(); });
    tasks->Go([ui, processor, set_enabled, busy, seen](Context) {
      if (!processor->AllowUnattendedStreamFromNative(seen)) {
        ui.post_ui([ui] {
          ui.error("Unattended Stream could not be enabled. Use the Host owner or an administrator, wait for pending "
                   "cleanup, then retry.");
        });
      }
      busy->store(false);
      ui.post_ui([set_enabled] {
        if (set_enabled) set_enabled(true);
      });
    });
  };
}

std::function<void()> bindUnattendedStreamDisable(MachineUi ui, HostPreviewProcessor* processor) {
  auto tasks = std::make_shared<sync::WorkerGroup>();
  return [ui, processor, tasks] {
    const hc::Snapshot seen = processor->Snapshot();
    tasks->Go([ui, processor, seen](Context) {
      if (!processor->DisableUnattendedStreamFromNative(seen)) {
        ui.post_ui([ui] { ui.error("Unattended access could not be disabled. Use the Host owner or an administrator and retry."); });
      }
    });
  };
}

std::string HostUpdateConfirmMessage(const std::string& action, const std::optional<mm::UpdateSettingsView>& settings) {
  if (action == "settings" && settings && settings->AutomaticInstall) {
    return "Install beta updates automatically, including while nobody is signed in? KIV Host checks and downloads in "
           "the background and installs only when idle. Live sessions are never interrupted automatically. You can "
           "revoke this permission in Updates.";
  }
  if (action == "install") {
    return "Install this verified beta update? The service will recheck it and install only while idle.";
  }
  if (action == "install-now") {
    return "Install this verified beta update now? Live KIV sessions will end after a 60-second notice. Users "
           "reconnect normally afterward.";
  }
  return "Save these update settings? Installation asks until you explicitly enable automatic beta installation.";
}

UpdateConfirm HostUpdateConfirmation(MachineUi ui) {
  return [ui](const Context& ctx, const std::string& action, const std::string&,
              const std::optional<mm::UpdateSettingsView>& settings) -> Result<bool> {
    auto answer = std::make_shared<Answer>();
    const std::string message = HostUpdateConfirmMessage(action, settings);
    ui.post_ui([ui, answer, message] {
      if (!ui.show_window()) {
        answer->Give(false);
        return;
      }
      answer->Give(ui.question("KIV Host — Updates", message, {"Cancel", "Continue"}) == "Continue");
    });
    if (Status waited = answer->given.Wait(ctx); !waited) return Fail(waited.error());
    return answer->Get();
  };
}

HostUpdateWatch::HostUpdateWatch(MachineUi ui, HostPreviewProcessor* processor, std::function<void()> end_application)
    : ui_(std::move(ui)), processor_(processor), end_application_(std::move(end_application)) {}

HostUpdateWatch::~HostUpdateWatch() { Stop(); }

void HostUpdateWatch::Cycle() {
  auto [ctx, cancel] = WithTimeout(Context::Background(*ui_.clock), std::chrono::seconds(2));
  auto snap = processor_->UpdateSnapshot(ctx);
  if (!snap) return;
  if (snap->Suspended) {
    auto [exit_ctx, exit_cancel] = WithTimeout(Context::Background(*ui_.clock), std::chrono::seconds(2));
    if (processor_->controller().ExitForUpdate(exit_ctx)) {
      exited_.store(true);
      return;
    }
  }
  if (!snap->Verified || !snap->LiveSessions || snap->CandidateID.empty() || snap->CandidateID == last_prompted_) return;
  if (prompt_->exchange(1) != 0) return;  // another prompt is open; offered once it is gone
  last_prompted_ = snap->CandidateID;
  Prompt(snap->CandidateID);
}

void HostUpdateWatch::Prompt(const std::string& candidate) {
  ui_.post_ui([ui = ui_, prompt = prompt_, processor = processor_, candidate, tasks = &tasks_] {
    // The window is not brought forward for this prompt; without one the candidate stays recorded.
    if (!ui.has_window || !ui.has_window()) {
      prompt->store(0);
      return;
    }
    const std::string chosen = ui.question(
        "KIV Host update available",
        "A verified update is ready. Automatic installation waits until this session ends. You can choose Install "
        "now; KIV gives a 60-second notice before ending live sessions.",
        {"Later", "Install now"});
    prompt->store(0);
    if (chosen != "Install now") return;
    tasks->Go([processor, candidate, clock = ui.clock](Context) {
      auto [ctx, cancel] = WithTimeout(Context::Background(*clock), std::chrono::seconds(60));
      (void)processor->UpdateFromNative(ctx, "install-now", candidate, std::nullopt);
    });
  });
}

void HostUpdateWatch::Start() {
  tasks_.Go([this, stop = stop_](Context) {
    while (true) {
      auto [tick, cancel] = WithTimeout(Context::Background(*ui_.clock), std::chrono::seconds(2));
      if (stop->Wait(tick)) return;
      Cycle();
      if (exited_.load()) {
        ui_.post_ui(end_application_);
        return;
      }
    }
  });
}

void HostUpdateWatch::Stop() {
  stop_->Fire();
  tasks_.Close();
}

std::string MachineResumeLabel(const hc::MachineResumeState& st, std::string_view locale) {
  const bool pt = locale == "pt-PT";
  std::string label = pt ? "Continuar a servir quando a consola muda de sessão" : "Keep serving on console takeover";
  if (!st.Known) return label + (pt ? " (indisponível)" : " (unavailable)");
  if (st.Enabled) return label + (pt ? " (ativado)" : " (ON)");
  if (st.Selected) {
    return label + (pt ? " (desativado; selecionado para a próxima partilha)" : " (OFF; selected for next Start)");
  }
  return label + (pt ? " (desativado)" : " (OFF)");
}

std::string MachineResumeLine(const hc::MachineResumeDiagnostic& d) {
  return "KIVHost manager refused: manager_step=" + d.step + " manager_reason=" + d.reason + " ipc_check=" + d.check +
         " ipc_os=" + std::to_string(d.osCode);
}

std::string MachineResumeMessage(std::string_view reason, std::string_view locale) {
  const bool pt = locale == "pt-PT";
  struct Row {
    const char* reason;
    const char* en;
    const char* pt;
  };
  static const Row rows[] = {
      {"normal-token", "Open KIV Host normally, without administrator privileges.",
       "Abra o KIV Host normalmente, sem privilégios de administrador."},
      {"service-busy", "The KIV Host service status pipe is busy. Try again shortly.",
       "O canal de estado do serviço KIV Host está ocupado. Tente novamente dentro de momentos."},
      {"sharing-busy", "Finish stopping the current sharing session before changing unattended access.",
       "Conclua a paragem da partilha atual antes de alterar o acesso sem sessão iniciada."},
      {"local-console",
       "Use the unlocked local console to allow unattended access. A remote or closed Host window cannot approve it.",
       "Utilize a consola local desbloqueada para permitir acesso sem sessão iniciada. Uma janela remota ou fechada "
       "não o pode aprovar."},
      {"service-denied",
       "Access to the KIV Host service was refused. Use the original installing owner or an authorized operator at the "
       "unlocked local console.",
       "O acesso ao serviço KIV Host foi recusado. Utilize o proprietário que efetuou a instalação ou um operador "
       "autorizado na consola local desbloqueada."},
      {"consent-required", "Explicit native confirmation is required before allowing unattended access.",
       "É necessária confirmação explícita antes de permitir acesso sem sessão iniciada."},
      {"service-identity",
       "The KIV Host service identity could not be verified. Contact the lab maintainer; do not change its permissions.",
       "Não foi possível verificar a identidade do serviço KIV Host. Contacte o responsável pelo laboratório; não "
       "altere as permissões."},
      {"package-unavailable",
       "The installed KIV Host package could not be verified. Contact the lab maintainer; do not delete its saved state.",
       "Não foi possível verificar o pacote KIV Host instalado. Contacte o responsável pelo laboratório; não elimine o "
       "estado guardado."},
  };
  for (const Row& r : rows) {
    if (reason == r.reason) return pt ? r.pt : r.en;
  }
  return pt ? "Não é possível contactar o serviço KIV Host. Verifique se ambos os serviços estão em execução."
            : "The KIV Host service is not reachable. Check that both services are running.";
}

MachineResumeControls::MachineResumeControls(MachineUi ui, HostPreviewProcessor* processor, std::vector<Item> items,
                                             std::function<std::string()> locale,
                                             std::function<void(const std::string& line)> report_event)
    : ui_(std::move(ui)),
      processor_(processor),
      items_(std::move(items)),
      locale_(std::move(locale)),
      report_event_(std::move(report_event)) {
  label_ =
      Locale() == "pt-PT" ? "Continuar a servir quando a consola muda de sessão" : "Keep serving on console takeover";
}

MachineResumeControls::~MachineResumeControls() { Stop(); }

std::string MachineResumeControls::Locale() const { return locale_ ? locale_() : "en"; }

void MachineResumeControls::Apply(const hc::MachineResumeState& st) {
  const bool on = st.Known && st.Enabled;
  shown_.store(on ? 1 : 0);
  const std::string label = MachineResumeLabel(st, Locale());
  const hc::Snapshot s = processor_->Snapshot();
  const bool enabled = st.Known && s.Mode == hc::kModeWindowsRDP && !s.NativeRDPUnsupported;
  // Posted work reaches the controls only while they run: once stopped they may be gone. Each
  // state is whole, so only the newest posted one is shown: an older one run late (after an
  // action ended) would show its stale label on enabled items.
  const std::uint64_t mine = applied_.fetch_add(1) + 1;
  ui_.post_ui([this, stop = stop_, on, label, enabled, mine] {
    if (stop->Fired() || applied_.load() != mine) return;
    label_ = label;
    const bool idle = busy_.load() == 0;
    for (const Item& item : items_) item.set(on, label, enabled && idle);
  });
}

void MachineResumeControls::Refresh() { Apply(processor_->controller().MachineResumeState()); }

void MachineResumeControls::Click() {
  std::uint32_t expected = 0;
  if (!busy_.compare_exchange_strong(expected, 1)) return;
  // The shell has flipped the clicked item's mark: every item gets back the shown one, its label
  // unchanged, and waits disabled for the action's end.
  ui_.post_ui([this, stop = stop_] {
    if (stop->Fired()) return;
    const bool shown = shown_.load() != 0;
    for (const Item& item : items_) item.set(shown, label_, false);
  });
  tasks_.Go([this](Context) {
    const hc::MachineResumeState st = processor_->controller().MachineResumeState();
    Apply(st);
    if (!st.Known) {
      busy_.store(0);
      Refresh();
      Report("state-read", st.failure);
      return;
    }
    const bool before = st.Enabled || st.Selected;
    if (before) {
      Choose(before, false);
      return;
    }
    ui_.post_ui([this, stop = stop_, before] {
      if (stop->Fired()) return;
      if (!ui_.show_window()) {
        busy_.store(0);
        tasks_.Go([this](Context) { Refresh(); });
        return;
      }
      const bool pt = Locale() == "pt-PT";
      const std::string chosen = ui_.question(
          "KIV Host",
          pt ? "Os dispositivos emparelhados autorizados podem ligar enquanto este PC está bloqueado ou sem sessão "
               "iniciada. Continuam a ser necessárias credenciais NLA do Windows. O KIV apresenta o estado da partilha "
               "e notificações de ligações ao regressar. Um utilizador remoto com credenciais de administrador do "
               "Windows pode parar serviços ou apagar o histórico local. Permitir RDP do Windows sem sessão iniciada "
               "após reiniciar? Esta escolha só é aplicada ao iniciar explicitamente o RDP do Windows."
             : "Authorized paired devices may connect while this PC is locked or signed out. Windows NLA credentials "
               "are still required. KIV shows sharing status and missed connection notifications when you return. A "
               "remote user with Windows administrator credentials can stop services or erase local history. Allow "
               "unattended Windows RDP after restart? This choice takes effect only with an explicit Start of Windows "
               "RDP.",
          {"No", "Yes"});
      if (chosen != "Yes") {
        busy_.store(0);
        tasks_.Go([this](Context) { Refresh(); });
        return;
      }
      tasks_.Go([this, before](Context) { Choose(before, true); });
    });
  });
}

void MachineResumeControls::Choose(bool before_on, bool wanted) {
  if (before_on || wanted) {
    if (Status s = processor_->controller().ResumeNativeRDP(!before_on); !s) Report("apply-choice", s.error());
  } else {
    Report("choice", Error::New("unattended-consent"));
  }
  busy_.store(0);
  Refresh();
}

void MachineResumeControls::Report(std::string_view step, const std::optional<Error>& err) {
  const hc::MachineResumeDiagnostic d = hc::ResumeDiagnostic(step, err);
  const std::string line = MachineResumeLine(d);
  if (report_event_) report_event_(line);
  const std::string message = MachineResumeMessage(d.reason, Locale()) + "\n\n" + line;
  ui_.post_ui([ui = ui_, message] { ui.error(message); });
}

void MachineResumeControls::Start() {
  tasks_.Go([this, stop = stop_](Context) {
    while (true) {
      Refresh();
      auto [tick, cancel] = WithTimeout(Context::Background(*ui_.clock), std::chrono::seconds(1));
      if (stop->Wait(tick)) return;
    }
  });
}

void MachineResumeControls::Stop() {
  stop_->Fire();
  tasks_.Close();
}

}  // namespace kiv::cmd::kivconnect
