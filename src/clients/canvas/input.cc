// Input: the canvas input authority, the grant of a lease to a document's canvas, the link of a
// lease to its allocation, and the end of input focus when the window's route departs.
#include <limits>

#include "clients/canvas/coordinator.h"

namespace kiv::clients::canvas {
namespace {

constexpr uint64_t kMaxRevision = std::numeric_limits<uint64_t>::max();

Status joined(std::vector<Error> errs) {
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(Error::Join(std::move(errs)));
}

}  // namespace

ArbiterInputAuthority::ArbiterInputAuthority(std::string document, uint64_t epoch, std::function<bool(const std::function<bool()>&)> presentation)
    : mu_(currentstate::NewFrontier()), document_(std::move(document)), epoch_(epoch), presentation_(std::move(presentation)) {}

bool ArbiterInputAuthority::current() {
  focus::InputLease lease;
  bool visible;
  {
    std::lock_guard g(mu_);
    lease = lease_;
    visible = visible_;
  }
  if (!visible || !lease.arbiter()) return false;
  return lease.Current();
}

bool ArbiterInputAuthority::execute(const std::function<bool()>& action) {
  if (!action) return false;
  focus::InputLease lease;
  bool visible;
  {
    std::lock_guard g(mu_);
    lease = lease_;
    visible = visible_;
  }
  if (!visible || !lease.arbiter()) return false;
  return lease.Execute([&] { return presentation_ ? presentation_(action) : action(); });
}

bool ArbiterInputAuthority::visibleNow() {
  mu_.ReadLock();
  bool v = visible_;
  mu_.ReadUnlock();
  return v;
}

void ArbiterInputAuthority::setVisible(bool visible) {
  std::lock_guard g(mu_);
  visible_ = visible;
  if (revision_ != kMaxRevision) ++revision_;
}

void ArbiterInputAuthority::setLease(focus::InputLease lease) {
  std::lock_guard g(mu_);
  lease_ = std::move(lease);
  everGranted_ = true;
  if (revision_ != kMaxRevision) ++revision_;
}

void ArbiterInputAuthority::MarkInstalled() {
  std::lock_guard g(mu_);
  installed_ = true;
  if (revision_ != kMaxRevision) ++revision_;
}

void ArbiterInputAuthority::Revoke() {
  focus::InputLease lease;
  {
    std::lock_guard g(mu_);
    lease = lease_;
    visible_ = false;
  }
  if (lease.arbiter()) (void)lease.RevokeCompleted(Context::Background());
}

ArbiterInputAuthority::State ArbiterInputAuthority::state() {
  mu_.ReadLock();
  State s{lease_, visible_, installed_, everGranted_, revision_};
  mu_.ReadUnlock();
  return s;
}

Status canvasCoordinator::ruriOwnedFocus(const std::shared_ptr<canvasEntry>& entry, const focus::InputLease& lease) {
  std::lock_guard g(mu_);
  auto a = entry ? entry->allocation.lock() : nullptr;
  if (!a || a->value.FocusBindings.size() >= kMaxFocusBindings) {
    ledgerUnknown = true;
    return Fail(LedgerCapacityExhausted());
  }
  for (const CanvasFocusBinding& b : a->value.FocusBindings) {
    if (b.Identity == lease.Identity()) return Ok();
  }
  a->value.FocusBindings.push_back({lease.Identity(), a->value.Identity, a->value.Revision, true});
  OwnedAdvanceLocked(a.get());
  return Ok();
}

void canvasCoordinator::grantInput(const CanvasDocument& document, const std::shared_ptr<canvasEntry>& entry) {
  if (!runtime_ || !entry || document.id.empty()) return;
  focus::FocusArbiter* arbiter = runtime_->Focus();
  if (!arbiter) return;
  std::shared_ptr<ArbiterInputAuthority> authority;
  std::shared_ptr<canvasSurface> surface;
  {
    mu_.ReadLock();
    authority = std::dynamic_pointer_cast<ArbiterInputAuthority>(entry->input);
    surface = entry->surface;
    mu_.ReadUnlock();
  }
  if (!authority || authority->current()) return;
  if (!dynamic_cast<canvasInputSurface*>(surface.get())) return;
  authority->setVisible(true);
  // A failed capture leaves the owner without an input terminal; ending its input then answers
  // the session manager's "session not found".
  Result<sessions::InputRetirement> retirement = runtime_->CaptureInputRetirement(document, entry->sessionID, entry->generation);
  sessions::InputRetirement captured = retirement ? *retirement : sessions::InputRetirement{};
  focus::InputOwner owner;
  owner.Document = document.id;
  owner.DocumentEpoch = document.epoch;
  owner.Generation = entry->generation;
  owner.Session = entry->sessionID;
  std::weak_ptr<ArbiterInputAuthority> weak = authority;
  std::shared_ptr<CanvasRuntime> runtime = runtime_;
  std::string session = entry->sessionID;
  uint64_t generation = entry->generation;
  owner.Visible = [weak, runtime, document, session, generation] {
    auto a = weak.lock();
    return a && a->visibleNow() && runtime->rdpCanvasGenerationCurrent(document, session, generation);
  };
  owner.InputTerminal = captured.Done;
  owner.TerminateInput = [captured] { return captured.Terminate(); };
  std::weak_ptr<canvasSurface> weak_surface = surface;
  owner.ReleaseHeldInput = [weak_surface](const Context&, const sessions::ResourceIdentity& identity) {
    focus::ReleaseReport report;
    report.Outcome.Identity = identity;
    auto s = weak_surface.lock();
    if (auto* held = dynamic_cast<HeldInputSurface*>(s.get())) {
      Status r = held->ReleaseHeldInput();
      report.Outcome.InputReleased.State = r ? sessions::CompletionState::kSucceeded : sessions::CompletionState::kFailed;
      if (!r) report.Err = r.error();
    } else if (auto* in = dynamic_cast<canvasInputSurface*>(s.get())) {
      in->ReleaseInput();
      report.Outcome.InputReleased.State = sessions::CompletionState::kUnsupported;
      report.Err = OutcomeUnsupported();
    } else {
      report.Outcome.InputReleased.State = sessions::CompletionState::kNone;
      report.Err = OutcomeUnknown();
    }
    return report;
  };
  std::optional<focus::InputLease> lease = arbiter->Grant(owner);
  if (lease) {
    if (ruriOwnedFocus(entry, *lease)) {
      authority->setLease(*lease);
      if (auto* repaint = dynamic_cast<RepaintInputSurface*>(surface.get())) repaint->RestoreInputAfterRepaint();
      return;
    }
    (void)lease->RevokeCompleted(Context::Background());
  }
  authority->setVisible(false);
}

Status canvasCoordinator::endDepartedRouteFocus(const CanvasDocument& document) {
  auto* departure = dynamic_cast<RouteDepartureBackend*>(backend_.get());
  if (!departure || !runtime_) return Ok();
  Result<bool> departed = departure->RouteDeparted(runtime_->Window(document));
  if (!departed) return Fail(departed.error());
  if (!*departed) return Ok();
  std::vector<std::shared_ptr<canvasEntry>> gathered;
  {
    std::lock_guard g(mu_);
    auto add = [&](const std::shared_ptr<canvasEntry>& e) {
      if (!e) return;
      for (const auto& have : gathered) {
        if (have == e) return;
      }
      gathered.push_back(e);
    };
    if (auto it = entries.find(document); it != entries.end()) add(it->second);
    for (const auto& [rid, a] : allocations) {
      if (a->document == document && a->entry && !a->closeReturned) add(a->entry);
    }
    for (const auto& e : gathered) e->regionRestoreRequired = true;
  }
  std::vector<Error> errs;
  for (const auto& e : gathered) {
    RevokeInput(e);
    mu_.ReadLock();
    std::shared_ptr<canvasSurface> surface = e->surface;
    mu_.ReadUnlock();
    if (!surface) continue;
    if (auto* focus = dynamic_cast<InputFocusSurface*>(surface.get())) {
      if (Status s = focus->EndInputFocus(); !s) errs.push_back(s.error());
    } else {
      errs.push_back(CanvasUnavailable());
    }
    if (Status s = ownedFrame(e, false, false, 0, 0, 1, 1, 1); !s) errs.push_back(s.error());
  }
  return joined(std::move(errs));
}

}  // namespace kiv::clients::canvas
