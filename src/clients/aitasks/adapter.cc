#include "clients/aitasks/adapter.h"

#include "base/secret/secret.h"
#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::aitasks {

namespace td = taskdiagnostics;

namespace {

constexpr Duration kReleaseLimit = std::chrono::seconds(2);
constexpr Duration kDrainRetry = std::chrono::milliseconds(200);
constexpr int32_t kMaxDragCoordinate = 4096;

automation::Generation Contract(const Generation& g) { return {g.Connection, g.Canvas, g.Source, g.CanvasID}; }

// The contract's retired generation is the run's retired frame generation; others pass.
Status Mapped(Status s) {
  if (!s && s.error().SameAs(automation::ErrGenerationRetired())) return Fail(ErrFrameGenerationRetired());
  return s;
}

uint64_t ClassOf(const Status& s) {
  return automation::DiagnosticErrorClass(s ? std::nullopt : std::optional<Error>(s.error()));
}

}  // namespace

taskAutomation::taskAutomation(Context diagnostic, ownedTarget target, uint64_t generation,
                               std::shared_ptr<TaskTargetChecks> runtime, std::shared_ptr<desktopstate::Document> document,
                               std::string session, std::shared_ptr<const RunEffect> effect,
                               std::function<bool()> current)
    : diagnosticContext_(std::move(diagnostic)),
      target_(std::move(target)),
      generation_(generation),
      runtime_(std::move(runtime)),
      document_(std::move(document)),
      session_(std::move(session)),
      effect_(std::move(effect)),
      current_(std::move(current)) {}

void taskAutomation::RevokeLease(const focus::InputLease& lease) {
  (void)lease.RevokeCompleted(Context::Background());
}

Status taskAutomation::open(const Context& ctx) {
  const MonoTime began = ctx.clock().Monotonic();
  uint64_t stage = 1;
  bool drain_handle = false;
  td::Fields begun = td::ContextFields(ctx);
  begun.Stage = 1;
  td::Record(ctx, 34, begun);
  auto finish = [&](Status result) {
    if (!result) td::RefuseOpening(ctx, uint32_t(stage));
    td::Fields f = td::ContextFields(ctx);
    f.Stage = stage;
    f.DrainHandle = drain_handle;
    f.ErrorClass = ClassOf(result);
    f.FirstRefusal = td::FirstOpeningRefusal(ctx);
    f.ElapsedMS = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().Monotonic() - began).count());
    td::Record(ctx, 35, f);
    return result;
  };

  if (!current_ || !current_()) return finish(Fail(ErrExecutionUnavailable()));
  stage = 2;
  if (!effect_ || !effect_->Current()) return finish(Fail(ErrExecutionUnavailable()));
  stage = 3;

  focus::FocusArbiter* arbiter = runtime_ ? runtime_->arbiter() : nullptr;
  if (!arbiter || !document_ || !target_.target) return finish(Fail(ErrExecutionUnavailable()));
  auto ho = std::make_shared<Handover>();
  std::weak_ptr<taskAutomation> weak = weak_from_this();
  focus::InputOwner owner;
  owner.Document = document_->ID;
  owner.DocumentEpoch = document_->Epoch;
  owner.Generation = generation_;
  owner.Session = session_;
  owner.Visible = [weak] {
    auto self = weak.lock();
    if (!self || !self->current_()) return false;
    return self->runtime_->automationTargetVisibleDiagnostic(&self->diagnosticContext_, self->target_);
  };
  owner.InputTerminal = target_.retirement.Done;
  owner.TerminateInput = target_.retirement.Terminate;
  const Context trace = diagnosticContext_;
  owner.ReleaseHeldInput = [ho, trace](const Context& actx, const sessions::ResourceIdentity& identity) {
    std::shared_ptr<automation::Session> session;
    {
      std::lock_guard hold(ho->mu);
      ho->released = true;
      session = ho->session.lock();
    }
    Status released = Ok();
    if (session) {
      session->Revoke();
      released = session->Release(td::Carry(actx, trace));
    }
    focus::ReleaseReport report;
    report.Outcome.Identity = identity;
    report.Outcome.InputReleased.State =
        released ? sessions::CompletionState::kSucceeded : sessions::CompletionState::kFailed;
    if (!released) {
      report.Outcome.InputReleased.Err = released.error();
      report.Err = released.error();
    }
    return report;
  };
  std::optional<focus::InputLease> lease =
      arbiter->GrantAutomationDiagnostic(owner, [&ctx](const focus::FocusGrantDiagnostic& d) {
        td::Fields f = td::ContextFields(ctx);
        f.Subreason = d.Reason;
        f.ArbiterPresent = d.ArbiterPresent;
        f.OwnerCurrent = d.OwnerCurrent;
        f.VisibilityChecked = d.VisibilityChecked;
        f.LockSnapshot = d.LockSnapshot;
        f.Active = d.Active;
        f.Protected = d.Protected;
        f.AutomationReserved = d.AutomationReserved;
        f.OwnerMatch = d.OwnerMatch;
        f.SessionMatch = d.SessionMatch;
        f.GenerationMatch = d.GenerationMatch;
        f.EpochExhausted = d.EpochExhausted;
        f.RevisionExhausted = d.RevisionExhausted;
        f.ResourceExhausted = d.ResourceExhausted;
        f.Reserved = d.Reserved;
        f.ReleaseOwners = d.ReleaseOwners;
        f.ReleaseInflight = d.ReleaseInflight;
        td::Record(ctx, 36, f);
      });
  if (!lease) return finish(Fail(ErrExecutionUnavailable()));
  stage = 4;

  Result<std::shared_ptr<automation::Session>> opened = target_.target->Open(ctx, target_.generation);
  if (!opened || !*opened) {
    RevokeLease(*lease);
    return finish(opened ? Fail(ErrExecutionUnavailable()) : Fail(opened.error()));
  }
  std::shared_ptr<automation::Session> session = *opened;
  drain_handle = true;
  {
    std::unique_lock hold(ho->mu);
    if (ho->released) {
      hold.unlock();
      stage = 5;
      session->Revoke();
      DrainSession(session);
      RevokeLease(*lease);
      return finish(Fail(ErrExecutionUnavailable()));
    }
    ho->session = session;
  }
  session->SetAdmission(admission(*lease));
  stage = 5;
  {
    std::unique_lock hold(mu_);
    if (revoked_) {
      hold.unlock();
      session->Revoke();
      DrainSession(session);
      RevokeLease(*lease);
      return finish(Fail(ErrExecutionUnavailable()));
    }
    sessionPort_ = session;
    lease_ = *lease;
  }
  stage = 6;
  return finish(Ok());
}

automation::Admission taskAutomation::admission(focus::InputLease lease) {
  std::weak_ptr<taskAutomation> weak = weak_from_this();
  return [weak, lease](const std::function<Status()>& enqueue) -> Status {
    auto self = weak.lock();
    if (!self || !self->current_()) return Fail(ErrExecutionUnavailable());
    return self->document_->Commit([&]() -> Status {
      Status inner = Fail(ErrExecutionUnavailable());
      bool ran = lease.Execute([&] {
        inner = self->effect_->Admit([&]() -> Status {
          // A link session's input goes through the link's own wire admission, which this
          // desktop client does not offer.
          if (self->target_.ruri) return Fail(automation::ErrUnavailable());
          return enqueue();
        });
        return true;
      });
      if (!ran) return Fail(ErrExecutionUnavailable());
      return inner;
    });
  };
}

std::shared_ptr<automation::Session> taskAutomation::held() {
  std::lock_guard hold(mu_);
  return sessionPort_;
}

Result<Frame> taskAutomation::Screenshot(const Context& ctx, uint64_t after) {
  if (!current_()) return Fail(ErrFrameGenerationRetired());
  auto session = held();
  if (!session) return Fail(ErrExecutionUnavailable());
  Result<automation::Frame> captured = session->Capture(ctx, after);
  if (!current_()) {
    if (captured) Wipe(captured->PNG);
    return Fail(ErrFrameGenerationRetired());
  }
  if (!captured) return Fail(Mapped(Fail(captured.error())).error());
  Frame f;
  f.PNG = std::move(captured->PNG);
  f.Width = captured->Width;
  f.Height = captured->Height;
  f.PresentedSeq = captured->PresentedSeq;
  f.CaptureSeq = captured->CaptureSeq;
  f.CapturedAt = captured->CapturedAt;
  f.ConnectionGeneration = captured->Generation.Connection;
  f.CanvasGeneration = captured->Generation.Canvas;
  f.SourceGeneration = captured->Generation.Source;
  f.CanvasID = captured->Generation.CanvasID;
  return f;
}

Status taskAutomation::Chord(const Context& ctx, const std::vector<model::Key>& keys, Generation g) {
  auto session = held();
  if (!session) return Fail(ErrExecutionUnavailable());
  return Mapped(session->Chord(ctx, keys, Contract(g)));
}

Status taskAutomation::DoubleClick(const Context& ctx, int32_t x, int32_t y, Generation g) {
  auto session = held();
  if (!session) return Fail(ErrExecutionUnavailable());
  return Mapped(session->DoubleClick(ctx, x, y, Contract(g)));
}

Status taskAutomation::Drag(const Context& ctx, const std::vector<model::Point>& path, Generation g) {
  auto session = held();
  if (!session) return Fail(ErrExecutionUnavailable());
  std::vector<automation::Point> points;
  points.reserve(path.size());
  for (const auto& p : path) {
    if (p.X < 0 || p.Y < 0 || p.X >= kMaxDragCoordinate || p.Y >= kMaxDragCoordinate) {
      return Fail(ErrExecutionUnavailable());
    }
    points.push_back({int32_t(p.X), int32_t(p.Y)});
  }
  return Mapped(session->Drag(ctx, points, Contract(g)));
}

Status taskAutomation::Fence(const Context& ctx) {
  auto session = held();
  if (!session) return Fail(ErrExecutionUnavailable());
  return Mapped(session->Fence(ctx));
}

Status taskAutomation::Move(const Context& ctx, int32_t x, int32_t y, Generation g) {
  auto session = held();
  if (!session) return Fail(ErrExecutionUnavailable());
  return Mapped(session->Move(ctx, x, y, Contract(g)));
}

Status taskAutomation::Pointer(const Context& ctx, int32_t x, int32_t y, const std::string& button, bool down,
                               Generation g) {
  auto session = held();
  if (!session) return Fail(ErrExecutionUnavailable());
  automation::Button b = 0;
  if (button == "left") {
    b = automation::kButtonLeft;
  } else if (button == "right") {
    b = automation::kButtonRight;
  } else if (button == "middle") {
    b = automation::kButtonMiddle;
  } else {
    return Fail(ErrExecutionUnavailable());
  }
  return Mapped(session->Pointer(ctx, x, y, b, down, Contract(g)));
}

Status taskAutomation::Release(const Context& ctx) {
  auto session = held();
  if (!session) return Ok();
  return Mapped(session->Release(ctx));
}

void taskAutomation::Revoke() {
  std::shared_ptr<automation::Session> session;
  {
    std::lock_guard hold(mu_);
    revoked_ = true;
    session = sessionPort_;
  }
  if (session) session->Revoke();
}

Status taskAutomation::Scroll(const Context& ctx, int32_t x, int32_t y, int32_t sx, int32_t sy, Generation g) {
  auto session = held();
  if (!session) return Fail(ErrExecutionUnavailable());
  return Mapped(session->Scroll(ctx, x, y, sx, sy, Contract(g)));
}

Status taskAutomation::Text(const Context& ctx, const std::string& text, Generation g) {
  auto session = held();
  if (!session) return Fail(ErrExecutionUnavailable());
  return Mapped(session->Text(ctx, text, Contract(g)));
}

Status taskAutomation::pause(const Context& ctx) {
  {
    std::lock_guard protection(protectionMu_);
    {
      std::lock_guard hold(mu_);
      if (revoked_ || protected_) return Fail(ErrExecutionUnavailable());
      protected_ = true;
      protectionHeld_ = true;
    }
    if (focus::FocusArbiter* arbiter = runtime_->arbiter()) arbiter->ProtectedUI();
  }
  return Release(ctx);
}

Status taskAutomation::resume(const Context& ctx) {
  if (ctx.Done() || !runtime_->automationTargetCurrentDiagnostic(&ctx, target_)) {
    return Fail(ErrFrameGenerationRetired());
  }
  if (Status released = Release(ctx); !released) return released;
  std::optional<focus::InputLease> lease;
  {
    std::lock_guard hold(mu_);
    lease = lease_;
  }
  if (!lease) return Fail(ErrExecutionUnavailable());
  focus::ReleaseReport report = lease->RevokeCompleted(ctx);
  if (report.Err || report.Outcome.InputReleased.State != sessions::CompletionState::kSucceeded) {
    return Fail(ErrExecutionUnavailable());
  }
  {
    std::lock_guard protection(protectionMu_);
    bool was_held = false;
    {
      std::lock_guard hold(mu_);
      protected_ = false;
      revoked_ = false;
      sessionPort_ = nullptr;
      lease_.reset();
      was_held = std::exchange(protectionHeld_, false);
    }
    if (was_held) {
      if (focus::FocusArbiter* arbiter = runtime_->arbiter()) arbiter->DismissProtectedUI();
    }
  }
  return open(ctx);
}

void taskAutomation::drain() {
  std::lock_guard protection(protectionMu_);
  std::shared_ptr<automation::Session> session;
  bool was_held = false;
  {
    std::lock_guard hold(mu_);
    session = std::move(sessionPort_);
    sessionPort_ = nullptr;
    was_held = std::exchange(protectionHeld_, false);
    protected_ = false;
  }
  if (session) DrainSession(session);
  if (was_held) {
    if (focus::FocusArbiter* arbiter = runtime_->arbiter()) arbiter->DismissProtectedUI();
  }
}

void taskAutomation::DrainSession(const std::shared_ptr<automation::Session>& session) {
  const Context& diag = diagnosticContext_;
  const MonoTime began = diag.clock().Monotonic();
  td::Fields f = td::ContextFields(diag);
  f.DrainHandle = session != nullptr;
  f.FirstRefusal = td::FirstOpeningRefusal(diag);
  td::Record(diag, 43, f);
  uint64_t first_class = 0;
  if (session) {
    const Context base = Context::Background(diag.clock());
    for (;;) {
      auto [limited, cancel] = WithTimeout(base, kReleaseLimit);
      Status released = session->Release(td::Carry(limited, diag));
      cancel();
      if (released) break;
      if (first_class == 0) first_class = ClassOf(released);
      // A terminal session holds no input any more: there is nothing left to release.
      if (Is(released.error(), automation::ErrSessionTerminal())) break;
      (void)base.Sleep(kDrainRetry);
    }
  }
  td::Fields end = td::ContextFields(diag);
  end.ErrorClass = first_class;
  end.ElapsedMS = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(diag.clock().Monotonic() - began).count());
  td::Record(diag, 44, end);
}

bool taskAutomation::protectedNow() {
  std::lock_guard hold(mu_);
  return protected_;
}

std::shared_ptr<TaskPromptAutomation> taskAutomation::promptAutomation() { return shared_from_this(); }

bool taskAutomation::current() { return current_ && current_(); }

bool taskAutomation::protectionHeld() {
  std::lock_guard hold(mu_);
  return protectionHeld_;
}

void taskAutomation::SetProtectionHeld(bool held) {
  std::lock_guard hold(mu_);
  protectionHeld_ = held;
}

}  // namespace kiv::clients::aitasks
