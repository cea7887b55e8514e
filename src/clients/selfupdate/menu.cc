#include "clients/selfupdate/menu.h"

#include <algorithm>

#include "clients/selfupdate/texts.h"
#include "p2p/updatefeed/feed.h"

namespace kiv::clients::selfupdate {

const Error& ErrClientUpdateBusy() {
  static const Error err = Error::New("client update busy");
  return err;
}

std::string ClientUpdateStatus(const Snapshot& s) {
  if (s.Phase == kPhaseChecking) return Text("checking");
  if (s.Phase == kPhaseDownloading) {
    if (s.TotalBytes < 1) return Text("checking");
    return Text("download", {s.CandidateVersion, static_cast<int64_t>(s.DownloadedBytes * 100 / s.TotalBytes)});
  }
  if (s.Phase == kPhaseStaged) return Text("staged", {s.CandidateVersion});
  if (s.Phase == kPhaseFailed) return Text("failed");
  if (s.Phase == kPhaseEndpointChecked) return Text("no-update");
  if (s.Phase == kPhaseRestarting) return Text("restarting");
  return Text("idle");
}

std::string ClientUpdateMessage(const Snapshot& s, bool idle) {
  std::string out = Text("version", {s.InstalledVersion});
  if (!s.CandidateVersion.empty()) out += "\n" + Text(s.Verified ? "staged" : "offered", {s.CandidateVersion});
  if (s.Notice == kNoticeRecovered) out += "\n\n" + Text("recovered");
  if (s.Notice == kNoticeUpdated) out += "\n\n" + Text("updated");
  out += "\n\n" + ClientUpdateStatus(s);
  if (s.Phase == kPhaseStaged) {
    out += "\n" + Text("ready");
    if (!idle) out += "\n" + Text("busy");
  }
  return out;
}

UpdatesMenu::UpdatesMenu(Service* service, MenuShell* shell, std::function<bool()> idle, RestartFences fences,
                         Clock* clock)
    : service_(service),
      shell_(shell),
      idle_(std::move(idle)),
      fences_(std::move(fences)),
      clock_(clock),
      task_ctx_(Context::Background(*clock)) {
  auto pair = WithCancel(task_ctx_);
  task_ctx_ = pair.first;
  stop_.emplace(std::move(pair.second));
}

UpdatesMenu::~UpdatesMenu() {
  Shutdown();
  std::vector<std::thread> tasks;
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) t.join();
}

std::string UpdatesMenu::Title() const { return "Kiv Connect — " + Text("updates"); }

bool UpdatesMenu::Idle() const {
  if (service_ == nullptr || !idle_ || !idle_()) return false;
  return static_cast<bool>(ConsoleConsent(fences_.consent));
}

void UpdatesMenu::Install() {
  std::vector<MenuItem> items;
  const std::string version = service_ != nullptr ? service_->snapshot().InstalledVersion : std::string();
  items.push_back({Text("version", {version}), true, nullptr});
  items.push_back({Text("checking"), true, nullptr});
  items.push_back({Text("check"), service_ == nullptr, [this] { ClickCheck(); }});
  items.push_back({Text("details"), false, [this] { ClickDetails(); }});
  items.push_back({Text("restart"), true, [this] { ClickRestart(); }});
  shell_->SetMenu(Text("updates"), std::move(items));
  std::lock_guard<std::mutex> lock(tasks_mu_);
  tasks_.emplace_back([this] { StatusTask(); });
}

void UpdatesMenu::Started() {
  std::string notice;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return;
    started_ = true;
    cv_.notify_all();
  }
  // The notice the last transaction left, shown once the application has started.
  if (service_ != nullptr) notice = service_->snapshot().Notice;
  if (notice == kNoticeRecovered || notice == kNoticeUpdated) Inform(Text(notice));
}

void UpdatesMenu::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shutdown_ = true;
  (*stop_)();
  cv_.notify_all();
}

void UpdatesMenu::StatusTask() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!task_ctx_.Wait(lock, cv_, [&] { return started_ || shutdown_; })) return;
    if (shutdown_) return;
  }
  std::string shown;
  bool shown_enabled = false;
  while (true) {
    std::string status;
    bool enabled = false;
    if (service_ != nullptr) {
      const Snapshot s = service_->snapshot();
      status = ClientUpdateStatus(s);
      enabled = s.Verified && s.Phase == kPhaseStaged && Idle();
    } else {
      status = Text("bootstrap");
    }
    if (status != shown || enabled != shown_enabled) {
      shown = status;
      shown_enabled = enabled;
      shell_->Dispatch([this, status, enabled] {
        shell_->SetItem(1, status, true);
        shell_->SetItem(4, Text("restart"), !enabled);
      });
    }
    if (!task_ctx_.Sleep(kStatusInterval)) return;
  }
}

void UpdatesMenu::Inform(const std::string& message) {
  shell_->Dispatch([this, message] {
    bool expected = false;
    if (!dialog_.compare_exchange_strong(expected, true)) return;
    shell_->ShowDialog(Title(), message, {Text("close")}, std::string(kDesktopWindowName),
                       [this](size_t) { dialog_ = false; });
  });
}

void UpdatesMenu::ClickCheck() {
  if (service_ == nullptr) return;
  std::lock_guard<std::mutex> lock(tasks_mu_);
  std::erase_if(tasks_, [this](std::thread& t) {
    if (std::find(ended_.begin(), ended_.end(), t.get_id()) == ended_.end()) return false;
    t.join();
    return true;
  });
  ended_.clear();
  tasks_.emplace_back([this] {
    auto bounded = WithTimeout(task_ctx_, kRestartTimeout);
    (void)service_->Check(bounded.first);
    Inform(ClientUpdateMessage(service_->snapshot(), Idle()));
    std::lock_guard<std::mutex> ended(tasks_mu_);
    ended_.push_back(std::this_thread::get_id());
  });
}

void UpdatesMenu::ClickDetails() {
  if (service_ == nullptr) {
    Inform(Text("bootstrap"));
    return;
  }
  Inform(ClientUpdateMessage(service_->snapshot(), Idle()));
}

void UpdatesMenu::ClickRestart() {
  shell_->Dispatch([this] {
    if (!Idle()) {
      Inform(Text("busy"));
      return;
    }
    const Snapshot s = service_->snapshot();
    bool expected = false;
    if (!s.Verified || s.CandidateID.empty() || !dialog_.compare_exchange_strong(expected, true)) return;
    const std::string candidate = s.CandidateID;
    shell_->ShowDialog(Title(), Text("staged", {s.CandidateVersion}) + "\n\n" + Text("confirm"),
                       {Text("later"), Text("restart")}, std::string(kDesktopWindowName), [this, candidate](size_t chosen) {
                         dialog_ = false;
                         if (chosen != 1) return;
                         std::lock_guard<std::mutex> lock(tasks_mu_);
                         tasks_.emplace_back([this, candidate] {
                           Status s = BeginRestart(candidate);
                           if (s) return;
                           Inform(Is(s.error(), ErrClientUpdateBusy()) ? Text("busy") : Text("failed"));
                         });
                       });
  });
}

Status UpdatesMenu::BeginRestart(const std::string& candidate_id) {
  if (!Idle()) return Fail(ErrClientUpdateBusy());
  Result<RestartConsent> consent = ConsoleConsent(fences_.consent);
  if (!consent) return Fail(consent.error());
  Result<std::function<void()>> transport = fences_.fence_transport();
  if (!transport) return Fail(transport.error());
  Result<std::function<void()>> sessions = fences_.fence_sessions();
  if (!sessions) {
    (*transport)();
    return Fail(sessions.error());
  }
  if (!fences_.runtime_idle()) {
    (*sessions)();
    (*transport)();
    return Fail(ErrClientUpdateBusy());
  }
  auto bounded = WithTimeout(Context::Background(*clock_), kRestartTimeout);
  Result<Restart> restart = service_->StartRestart(bounded.first, candidate_id, *consent);
  if (!restart) {
    (*sessions)();
    (*transport)();
    return Fail(restart.error());
  }
  {
    std::lock_guard<std::mutex> lock(restart_mu_);
    pending_ = *restart;
  }
  if (started_restart_) started_restart_(*restart);
  // The fences stay until the process exits.
  shell_->Dispatch([this] { shell_->EndApplication(); });
  return Ok();
}

Status UpdatesMenu::CompleteShutdown(const std::optional<Error>& run_error) {
  std::optional<Restart> restart;
  {
    std::lock_guard<std::mutex> lock(restart_mu_);
    restart = pending_;
  }
  if (!restart) return Ok();
  if (!run_error) return restart->CompleteShutdown();
  (void)restart->Cancel();
  return Fail(*run_error);
}

}  // namespace kiv::clients::selfupdate
