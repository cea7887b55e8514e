#include "cmd/kiv-host-session/program.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "cmd/kiv-host-session/badgecheck.h"
#include "cmd/kiv-host-session/shutdownwatch.h"
#include "cmd/kiv-host-session/uiloop.h"
#include "host/authority/effects.h"
#include "host/authority/offcause.h"
#include "host/badge/checks.h"
#include "host/badge/poller.h"
#include "host/badge/renew.h"
#include "host/badge/renewal.h"
#include "host/badge/report.h"
#include "host/badge/sequence.h"
#include "host/badge/session.h"
#include "host/badge/stop.h"
#include "host/badge/summary.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/refusal.h"
#include "native/badgewindow/badgewindow.h"
#include "host/linkruntime/runtime.h"

namespace kiv::cmd::session {
namespace {

namespace authority = host::authority;
namespace badge = host::badge;
namespace ms = host::machineservice;
using native::badgewindow::BadgeWindow;

// Runs task on the UI thread and waits for its result, or for the end of ctx (nullopt). A result
// that comes later lands in the slot and is dropped, so the UI thread never waits for a waiter.
template <class T>
std::optional<T> OnUi(UiLoop& ui, const Context& ctx, std::function<T()> task) {
  struct Slot {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  ui.Dispatch([slot, task = std::move(task)] {
    T value = task();
    {
      std::lock_guard lock(slot->mu);
      slot->value = std::move(value);
    }
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  if (!ctx.Wait(lock, slot->cv, [&] { return slot->value.has_value(); })) return std::nullopt;
  return std::move(slot->value);
}

// The badge NewBadge made, and its failure: a badge comes with a failure only when that
// failure is worth waiting for.
struct MadeBadge {
  std::unique_ptr<BadgeWindow> window;
  std::optional<Error> failure;
};

class Session {
 public:
  explicit Session(const SessionMachine& m)
      : m_(m), run_(WithCancel(Context::Background(*m.clock))), tasks_(authority::NewThreadTaskRunner()) {
    reporter_ = std::make_unique<badge::RenewalReporter>(
        m.proof_debug,
        [this](bool information, const authority::OFFCause& cause) {
          authority::reportOFFLevel(*m_.log, kEventSource, information, cause);
        },
        [this](std::function<void()> task) { tasks_->Go(std::move(task)); });
  }

  int Run(std::span<const std::string> args) {
    std::optional<Error> err;
    badge::EntryDeps deps;
    deps.open_package = [this] {
      Status opened = m_.open_package();
      package_open_ = opened.has_value();
      return opened;
    };
    deps.own_token = m_.own_token;
    deps.connect = [this](const Context& run, std::string_view name) {
      return badge::NewSessionClientContext(run, m_.pipes, name, m_.auth);
    };
    deps.now_ms = m_.now_ms;
    Result<badge::SessionStart> started = badge::StartSession(args, run(), deps);
    if (started) {
      start_ = std::move(*started);
      client_ = start_.session.client.get();
      shared_ = start_.session.detail;
      std::unique_ptr<ShutdownWatch> shutdown = WatchShutdown();
      // The start-up sequence runs once the loop runs; its work reaches the UI thread through
      // the loop's dispatch.
      Spawn([this] { Startup(); });
      ui_.Run();
    } else {
      err = started.error();
    }

    // Clean-up: every task ends with the run; the badge goes on the UI thread, which this is.
    CancelRun();
    ui_.Close();
    JoinTasks();
    renewal_.reset();
    // Prompts still open go with the badge; their answers can no longer come.
    for (GtkWidget* dialog : std::vector<GtkWidget*>(prompts_)) gtk_widget_destroy(dialog);
    badge_.reset();
    if (client_ != nullptr) client_->Close();
    if (package_open_ && m_.close_package) m_.close_package();
    const int code = err ? 2 : 0;
    authority::OFFCause exit;
    exit.Path = "session-exit";
    exit.Err = err;
    exit.Exit = static_cast<uint32_t>(code);
    authority::reportOFFLevel(*m_.log, kEventSource, false, exit);
    tasks_.reset();  // the event writes still running end here
    return code;
  }

 private:
  const Context& run() const { return run_.first; }
  void CancelRun() { run_.second(); }

  void Spawn(std::function<void()> task) {
    std::lock_guard lock(threads_mu_);
    threads_.emplace_back(std::move(task));
  }
  void JoinTasks() {
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(threads_mu_);
        threads.swap(threads_);
      }
      if (threads.empty()) return;
      for (std::thread& t : threads) t.join();
    }
  }

  // A shutdown or restart query: once, operation 35 on the Session client, "session-ending-pending"
  // and the end of the run; the session may end. A bus that cannot be reached leaves the
  // broker's time-outs to end sharing.
  std::unique_ptr<ShutdownWatch> WatchShutdown() {
    if (m_.login_bus_address.empty()) return nullptr;
    ending_ = std::make_unique<badge::SessionEndingHandler>(
        session_ending_,
        [this]() -> Status {
          Result<ms::Frame> sent = client_->Do(ms::kOpSessionEnding, 0, 0, 0, 0, 0);
          if (!sent) return Fail(sent.error());
          return Ok();
        },
        [this](std::string_view path, const std::optional<Error>& err) { Report(path, err); },
        [this] { CancelRun(); });
    auto watch = ShutdownWatch::Start(m_.login_bus_address, [this] { (void)ending_->OnQueryEndSession(0); });
    if (!watch) return nullptr;
    return std::move(*watch);
  }

  void Report(std::string_view path, const std::optional<Error>& err) {
    authority::OFFCause cause;
    cause.Path = std::string(path);
    cause.Err = err;
    authority::reportOFFLevel(*m_.log, kEventSource, false, cause);
  }
  Duration Remaining(uint64_t deadline_ms) const {
    return std::chrono::milliseconds(static_cast<int64_t>(deadline_ms) - static_cast<int64_t>(m_.now_ms()));
  }
  void ReportStartup(authority::BadgeStartupStage stage, uint32_t attempt, uint64_t deadline_ms,
                     const std::optional<Error>& err) {
    authority::ReportBadgeStartup(*tasks_, *m_.log, kEventSource, stage, attempt, Remaining(deadline_ms), err,
                                  m_.clock->Now());
  }

  // ---- On the UI thread ----

  std::optional<Error> DesktopFailure() const {
    if (m_.console == nullptr) return authority::badgeRefusal("console-session", "self", "unavailable");
    return host::linkruntime::localInputDesktopFailure(*m_.console, start_.own);
  }
  // The whole visibility check of a badge, under the retry rule.
  std::optional<Error> FullCheck(BadgeWindow* window) {
    if (window == nullptr) return authority::badgeRefusal("hwnd", "yes", "no");
    return CheckBadge(*m_.clock, *window, [this] { return DesktopFailure(); });
  }
  void CloseAndEnd() {
    badge_.reset();
    ui_.Quit();
  }

  MadeBadge NewBadge() {
    if (!start_.own.Valid() || start_.hello.Generation == 0) {
      return {nullptr, ms::IPCError("badge-identity", ms::ErrAuthorityRefused())};
    }
    Result<std::string> display = m_.display ? m_.display() : Result<std::string>(Fail(ms::ErrAuthorityRefused()));
    if (!display) return {nullptr, ms::IPCError("badge-create-window", display.error())};
    auto made = BadgeWindow::Create(*display, std::string(badge::kInitialBadgeText), start_.hello.Generation,
                                    m_.cover_clock != nullptr ? *m_.cover_clock : *m_.clock);
    if (!made) return {nullptr, ms::IPCError("badge-create-window", made.error())};
    std::unique_ptr<BadgeWindow> window = std::move(*made);
    // A click or a close request stops sharing, once per badge, in a task of its own.
    window->OnStop([this] {
      if (!stop_queued_.exchange(true)) Spawn([this] { badge::UserStop(StopDeps()); });
    });
    std::optional<Error> failure = FullCheck(window.get());
    if (!failure) return {std::move(window), std::nullopt};
    Error wrapped = ms::IPCError("badge-initial-check", *failure);
    if (authority::RetryableBadgeStartup(*failure)) return {std::move(window), wrapped};
    return {nullptr, wrapped};
  }

  badge::BadgeProbe BadgeStep(const Context& first_proof) {
    if (auto e = first_proof.Err()) return {0, *e};
    Result<platform::TokenFacts> token = m_.own_token();
    if (!token) return {0, token.error()};
    Result<ms::ConsoleIdentity> now = badge::OwnConsoleIdentity(*token);
    if (!now || !(*now == start_.own)) return {0, ms::ErrAuthorityRefused()};
    if (std::optional<Error> f = DesktopFailure()) return {0, *f};
    if (auto e = first_proof.Err()) return {0, *e};
    if (!badge_) {
      MadeBadge made = NewBadge();
      badge_ = std::move(made.window);
      if (made.failure) return {0, *made.failure};
    }
    if (auto e = first_proof.Err()) return {0, *e};
    Draw(shared_);
    std::optional<Error> f = FullCheck(badge_.get());
    return {f ? 0 : badge_->xid(), f};
  }

  void Draw(const ms::PublicDetail& d) {
    if (!badge_) return;
    badge_->SetText(badge::SummaryText(start_.hello.Mode, d.NoticeTotal, d.NoticeSeen, d.Summary, d.Connections,
                                       d.SharingResumed));
  }

  // ---- The start-up sequence (a task) ----

  void Startup() {
    badge::StartupDeps d;
    d.clock = m_.clock;
    d.now_ms = m_.now_ms;
    d.desktop_probe = [this](const Context& readiness) { return DesktopProbe(readiness); };
    d.desktop_ready = [this] { return client_->sessionStatus(ms::kOpBadgeDesktopReady); };
    d.badge_probe = [this](const Context& first_proof) { return BadgeProbe(first_proof); };
    d.prove = [this](uint64_t window) { return Prove(window); };
    d.started = [this](uint64_t notice_total) { Started(notice_total); };
    d.failed = [this](std::string_view path, const Error& failure, bool) {
      badge::StartupFailed(StopDeps(), path, failure);
    };
    badge::RunStartup(run(), [this] { CancelRun(); }, std::chrono::milliseconds(start_.readiness_left_ms), shared_, d);
  }

  Status DesktopProbe(const Context& readiness) {
    const uint32_t attempt = ++desktop_attempt_;
    ms::SessionStatusReply status = client_->sessionStatus(ms::kOpStatusQuery);
    if (status.error) return Fail(*status.error);
    if (Status current = badge::CurrentStatus(status.reply, status.detail, start_.hello, start_.own); !current) {
      return current;
    }
    std::optional<std::optional<Error>> failure =
        OnUi<std::optional<Error>>(ui_, readiness, [this, readiness]() -> std::optional<Error> {
          if (auto e = readiness.Err()) return e;
          return DesktopFailure();
        });
    if (!failure) return Fail(readiness.Err().value_or(Canceled()));
    ReportStartup(authority::BadgeStartupStage::kDesktopWait, attempt, start_.session.detail.ReadinessDeadline,
                  *failure);
    if (*failure) return Fail(**failure);
    return Ok();
  }

  badge::BadgeProbe BadgeProbe(const Context& first_proof) {
    const uint32_t attempt = ++badge_attempt_;
    ms::SessionStatusReply status = client_->sessionStatus(ms::kOpStatusQuery);
    if (status.error) return {0, *status.error};
    if (Status current = badge::CurrentStatus(status.reply, status.detail, start_.hello, start_.own); !current) {
      return {0, current.error()};
    }
    // The desktop-ready reply set the first-proof deadline; the probes' replies carry none.
    if (first_proof_deadline_ == 0) first_proof_deadline_ = shared_.FirstProofDeadline;
    shared_ = status.detail;
    std::optional<badge::BadgeProbe> step =
        OnUi<badge::BadgeProbe>(ui_, first_proof, [this, first_proof] { return BadgeStep(first_proof); });
    if (!step) return {0, first_proof.Err().value_or(Canceled())};
    ReportStartup(authority::BadgeStartupStage::kProbe, attempt, first_proof_deadline_, step->failure);
    return *step;
  }

  Status Prove(uint64_t window) {
    Result<ms::Frame> reply =
        client_->VisibleContext(Context::Background(*m_.clock), 1, window, shared_.NoticeTotal, true, nullptr);
    std::optional<Error> err;
    if (!reply) err = reply.error();
    ReportStartup(authority::BadgeStartupStage::kProof, badge_attempt_, first_proof_deadline_, err);
    if (err) return Fail(*err);
    return Ok();
  }

  void Started(uint64_t notice_total) {
    shown_notice_.store(notice_total);
    ms::PublicDetail drawn = shared_;
    Spawn([this, drawn = std::move(drawn)] { Poll(drawn); });
    renewal_ = std::make_unique<badge::RenewalLoop>(
        *m_.clock, run(), [this](const Context& run, uint64_t sequence) { return Renew(run, sequence); },
        [this](const Error& err) { RenewalFailed(err); });
  }

  // ---- Renewals ----

  Status Renew(const Context& run, uint64_t sequence) {
    authority::ProofObservation observation;
    observation.Indicator = ms::Instance{static_cast<uint32_t>(::getpid()), 0};
    observation.Generation = start_.hello.Generation;
    observation.Sequence = sequence;
    auto trace = std::make_shared<authority::RenewalTrace>(observation);
    Clock* clock = m_.clock;
    ms::RenewalTrace step = [trace, clock](std::string_view stage) { trace->Step(stage, clock->Now()); };
    badge::UICheck check = [this](const Context& renewal, const ms::RenewalTrace& t) {
      return badge::DispatchedCheck(
          renewal, t, [this](std::function<void()> task) { ui_.Dispatch(std::move(task)); },
          [this] {
            badge::BadgeProof proof;
            proof.Window = badge_ ? badge_->xid() : 0;
            proof.Failure = FullCheck(badge_.get());
            return proof;
          });
    };
    badge::ProofSend send = badge::SessionProofSend(*client_, sequence, shown_notice_, [this, trace](const Error& f) {
      reporter_->Report(*trace, m_.clock->Now(), f);
    });
    Status renewed = badge::RenewBadge(run, step, check, send);
    if (renewed) {
      reporter_->Report(*trace, m_.clock->Now(), std::nullopt);
    } else {
      std::lock_guard lock(trace_mu_);
      failed_trace_ = trace;
    }
    return renewed;
  }

  void RenewalFailed(const Error& err) {
    std::shared_ptr<authority::RenewalTrace> trace;
    {
      std::lock_guard lock(trace_mu_);
      trace = failed_trace_;
    }
    if (trace) reporter_->Report(*trace, m_.clock->Now(), err);
    CancelRun();
    ui_.Dispatch([this] { CloseAndEnd(); });
  }

  // ---- The status poller (a task) ----

  void Poll(ms::PublicDetail drawn) {
    badge::PollMemory memory;
    memory.last_seen = std::move(drawn);
    while (run().Sleep(kPollInterval)) {
      if (redraw_in_flight_.load()) continue;
      auto [ctx, cancel] = WithTimeout(run(), kReportBudget);
      std::optional<badge::PollOutcome> polled = badge::PollStatus(
          ctx, [this](const Context& c) { return ms::Client::NewClientContext(c, m_.pipes, kStatusPipe, m_.auth); },
          start_.hello, start_.own, memory);
      cancel();
      if (!polled) continue;
      badge::PollOutcome outcome = std::move(*polled);
      if (outcome.prompt) ui_.Dispatch([this, candidate = std::move(*outcome.prompt)] { Prompt(candidate); });
      if (!outcome.redraw) continue;
      redraw_in_flight_.store(true);
      ui_.Dispatch([this, body = std::move(*outcome.redraw)] {
        if (!run().Err()) {
          Draw(body);
          shown_notice_.store(body.NoticeTotal);
        }
        redraw_in_flight_.store(false);
      });
    }
  }

  // ---- The update prompt ----

  // On the UI thread: the question, "Later" the default and the answer to cancelling it. The
  // dialog has no owner and holds neither the thread nor the badge: renewals, redraws and stops
  // go on while it is open, and a click on the badge still stops sharing (a modal dialog's grab
  // would keep the badge's click and close request from it).
  void Prompt(const std::string& candidate) {
    if (run().Err()) return;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE,
                                               "%s", std::string(kPromptMessage).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(kPromptTitle).c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Later", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Install now", GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    auto* answer = new PromptAnswer{this, candidate};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* a = static_cast<PromptAnswer*>(data);
          Session* self = a->session;
          if (response == GTK_RESPONSE_ACCEPT) {
            self->Spawn([self, candidate = a->candidate] { self->InstallNow(candidate); });
          }
          self->prompts_.erase(std::remove(self->prompts_.begin(), self->prompts_.end(), GTK_WIDGET(d)),
                               self->prompts_.end());
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        answer, +[](gpointer data, GClosure*) { delete static_cast<PromptAnswer*>(data); }, GConnectFlags{});
    prompts_.push_back(dialog);
    gtk_widget_show_all(dialog);
  }
  struct PromptAnswer {
    Session* session;
    std::string candidate;
  };

  // Only while this user's session is the active, locally connected console session on the
  // Default desktop; the outcome shows in the broker's status to a later poll.
  void InstallNow(const std::string& candidate) {
    if (DesktopFailure() || !m_.install_now) return;
    auto [ctx, cancel] = WithTimeout(WithoutCancel(run()), kInstallBudget);
    m_.install_now(ctx, candidate);
  }

  // ---- Ways out ----

  badge::StopDeps StopDeps() {
    badge::StopDeps d;
    d.session_hello = start_.hello;
    d.session_ending = &session_ending_;
    d.connect_stop = [this]() -> Result<std::unique_ptr<ms::Client>> {
      return ms::Client::NewClientContext(Context::Background(*m_.clock), m_.pipes, kStopPipe, m_.auth);
    };
    d.report = [this](std::string_view path, const std::optional<Error>& err) { Report(path, err); };
    d.cancel_run = [this] { CancelRun(); };
    d.close_and_end = [this] { ui_.Dispatch([this] { CloseAndEnd(); }); };
    d.send_not_visible = [this]() -> Status {
      auto [ctx, cancel] = WithTimeout(WithoutCancel(run()), kReportBudget);
      Result<ms::Frame> sent = client_->VisibleContext(ctx, 1, 1, 0, false, nullptr);
      if (!sent) return Fail(sent.error());
      return Ok();
    };
    d.run_live = [this] { return !run().Err().has_value(); };
    return d;
  }

  const SessionMachine& m_;
  std::pair<Context, Canceler> run_;
  badge::SessionStart start_;
  ms::Client* client_ = nullptr;
  bool package_open_ = false;
  // The shared detail: written by the start-up sequence, read by the UI steps it awaits.
  ms::PublicDetail shared_;
  uint64_t first_proof_deadline_ = 0;
  uint32_t desktop_attempt_ = 0;
  uint32_t badge_attempt_ = 0;
  std::atomic<uint64_t> shown_notice_{0};
  std::atomic<bool> redraw_in_flight_{false};
  std::atomic<bool> stop_queued_{false};
  std::atomic<bool> session_ending_{false};
  std::unique_ptr<BadgeWindow> badge_;  // the badge slot, on the UI thread only
  std::unique_ptr<badge::SessionEndingHandler> ending_;
  std::vector<GtkWidget*> prompts_;  // open update prompts, on the UI thread only
  UiLoop ui_;
  std::unique_ptr<authority::TaskRunner> tasks_;
  std::unique_ptr<badge::RenewalReporter> reporter_;
  std::unique_ptr<badge::RenewalLoop> renewal_;
  std::mutex trace_mu_;
  std::shared_ptr<authority::RenewalTrace> failed_trace_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace

int RunSession(std::span<const std::string> args, const SessionMachine& machine) {
  Session session(machine);
  return session.Run(args);
}

}  // namespace kiv::cmd::session
