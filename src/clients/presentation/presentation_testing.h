// Fakes for the presentation tests: the document's neighbours (processor fence, placement record,
// manager owner capture, coordinator effects, the effect slot, prompts and task runtime), a
// scripted shell lease under the real chrome lease, and a task prompt automation. The focus
// arbiter, the document and the presentation owners are the real ones.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktopstate/document.h"
#include "clients/focus/arbiter.h"
#include "clients/kivsession/chrome_lease.h"
#include "clients/presentation/chrome_owner.h"

namespace kiv::clients::presentation {

namespace app = shell::application;

// 800 x 600 at 96 DPI, scale 1, visible and ready.
inline app::EmbeddedChromeSample PaneSample() {
  app::EmbeddedChromeSample s;
  s.ControllerVisible = true;
  s.Ready = true;
  s.OwnerEpoch = 7;
  s.DocumentEpoch = 3;
  s.Bounds = {0, 0, 800, 600};
  s.ClientBounds = s.Bounds;
  s.DPI = 96;
  s.RasterizationScale = 1.0;
  s.Zoom = 1.0;
  return s;
}

// A protected-chrome action at cycle 3 over the sample's whole input area, for head {4, 4, 9} and
// geometry epoch 12.
inline wv3::ProtectedChromeAction ProtectedAction() {
  wv3::ProtectedChromeAction a;
  a.Kind = "protected-chrome";
  a.ProtectionCycle = 3;
  a.Expected = {4, 4, 9};
  a.GeometryEpoch = 12;
  a.ChromeRevision = 1;
  a.Boundary = {"prompt-1", 3, {100, 100, 200, 100}, {0, 0, 800, 600}};
  return a;
}

// The window shell's lease: commits complete at the first receipt; the last commit is kept, so a
// test can call its BeforeInput as the shell does before a native input.
struct fakeShellLease : kivsession::ShellChromeLease {
  std::mutex mu;
  app::EmbeddedChromeSample now = PaneSample();
  std::optional<app::EmbeddedChromeCommit> last;
  int restricts = 0;

  kivsession::WithError<app::EmbeddedChromeSample> Sample() override {
    std::lock_guard l(mu);
    return {now, std::nullopt};
  }
  kivsession::WithError<app::EmbeddedChromeReceipt> Commit(const app::EmbeddedChromeCommit& c) override {
    std::lock_guard l(mu);
    last = c;
    return {app::EmbeddedChromeReceipt{c.OwnerEpoch, c.DocumentEpoch, c.GeometryEpoch, c.ChromeRevision, "pending"},
            std::nullopt};
  }
  kivsession::WithError<app::EmbeddedChromeReceipt> Receipt(const app::EmbeddedChromeReceipt& given) override {
    std::lock_guard l(mu);
    app::EmbeddedChromeReceipt out = given;
    out.State = "completed";
    now.ChromeRevision = given.ChromeRevision;
    return {out, std::nullopt};
  }
  kivsession::WithError<bool> RouteMouse(const app::EmbeddedChromeMouse&) override { return {true, std::nullopt}; }
  Status FocusChrome() override { return Ok(); }
  Status Close() override { return Ok(); }
  bool Offers(Optional) const override { return true; }
  void Restrict() override {
    std::lock_guard l(mu);
    ++restricts;
  }
  // The shell's check before a native input: Ok lets it through.
  Status BeforeInput() {
    std::function<Status()> gate;
    {
      std::lock_guard l(mu);
      if (!last || !last->BeforeInput) return Fail(Error::New("no input gate"));
      gate = last->BeforeInput;
    }
    return gate();
  }
};

// A task's prompt automation; the pending gate holds `mu` by try-lock as the task runtime does.
struct fakeTaskAutomation : TaskPromptAutomation {
  std::mutex protection;
  std::mutex mu;
  std::atomic<bool> is_current{true};
  bool held = true;  // guarded by mu
  bool current() override { return is_current.load(); }
  std::mutex& protectionMu() override { return protection; }
  bool protectionHeld() override { return held; }
  void SetProtectionHeld(bool h) override { held = h; }
};

struct fakeTaskRun {
  std::shared_ptr<fakeTaskAutomation> automation = std::make_shared<fakeTaskAutomation>();
  std::mutex mu;
  std::string run = "run-1", prompt = "prompt-1", token = "token-1", session = "s-1";
  uint64_t generation = 2;
  bool awaiting = true;  // guarded by mu

  std::shared_ptr<workspaceTaskCapture> Capture() {
    auto c = std::make_shared<workspaceTaskCapture>();
    c->execution = this;
    c->input = automation;
    std::lock_guard l(mu);
    c->runID = run;
    c->promptID = prompt;
    c->token = token;
    c->session = session;
    c->generation = generation;
    auto* self = this;
    const std::string want_prompt = prompt, want_token = token;
    c->pending = [self, want_prompt, want_token](const std::function<bool()>& fn) {
      std::unique_lock run_lock(self->mu, std::try_to_lock);
      if (!run_lock.owns_lock() || !self->awaiting || self->prompt != want_prompt || self->token != want_token) return false;
      std::unique_lock automation_lock(self->automation->mu, std::try_to_lock);
      if (!automation_lock.owns_lock()) return false;
      return fn();
    };
    return c;
  }
};

struct fakeNeighbours : PresentationNeighbours {
  focus::FocusArbiter* arbiter = nullptr;
  std::shared_ptr<desktopstate::Document> document;

  std::atomic<uint64_t> control{5};
  std::atomic<bool> fence_ok{true};

  std::mutex placement;
  std::optional<PlacementView> record;  // guarded by placement

  std::mutex mu;  // guards everything below
  std::string capture_word = "none";
  bool hidden = true;
  bool hold_busy = false;
  std::vector<wv3::OwnedDisposition> rows;
  std::vector<CertificatePrompt> prompts;
  std::set<std::string> canvas_sessions;
  std::shared_ptr<fakeTaskRun> task;
  int captures = 0, protections = 0, fences = 0, hides = 0;
  uint64_t ids = 0;
  std::vector<ManagerDiagnosticLine> lines;
  std::function<void()> on_capture;  // run on each capture, outside mu

  fakeNeighbours() {
    PlacementView quiet;
    quiet.retiredThroughIntent = 3;
    quiet.rendererIntentFloor = 3;
    quiet.head = {4, 4, 9};
    quiet.localRetirements = {{"withdrawal-1", 5, 3}};
    record = quiet;
    wv3::OwnedDisposition row;
    row.Issuer = "canvas-coordinator";
    row.ResourceID = "11";
    row.Kind = "native-surface";
    row.Disposition = "hidden";
    rows = {row};
  }

  Result<NativeFence> CaptureNativeWorkspaceFence() override {
    if (!fence_ok.load()) return Fail(Error::New("fence unavailable"));
    return NativeFence{control.load(), nullptr};
  }
  bool WithNativeWorkspaceFence(const std::function<bool()>& fn, const NativeFence& fence) override {
    return fence_ok.load() && fence.controlGeneration == control.load() && fn();
  }
  std::mutex& placementMu() override { return placement; }
  std::function<void()> on_placement;  // run on each read of the record, under placement
  std::optional<PlacementView> PlacementForDocumentLocked() override {
    if (on_placement) on_placement();
    return record;
  }
  std::pair<std::string, workspaceManagerCapture> captureTaskChromeOwners(const wv3::Head& head, uint64_t) override {
    std::function<void()> hook;
    {
      std::lock_guard l(mu);
      hook = on_capture;
    }
    if (hook) hook();
    workspaceManagerCapture c;
    c.head = head;
    c.protectionCycle = arbiter->CustodySnapshotForDocument(document->ID, document->Epoch).ProtectionCycle;
    std::lock_guard l(mu);
    ++captures;
    c.owned = rows;
    c.pending_certificate_opens = {"11"};
    return {capture_word, c};
  }
  bool hiddenManagerCapture(const std::vector<wv3::OwnedDisposition>& want, const workspaceManagerCapture& c) override {
    std::lock_guard l(mu);
    return hidden && want.size() == c.owned.size();
  }
  Result<std::vector<wv3::OwnedDisposition>> managerHiddenRows(const workspaceManagerCapture& c) override {
    return c.owned;
  }
  std::function<void()> tryHoldManagerOwners(const workspaceManagerCapture&) override {
    std::lock_guard l(mu);
    if (hold_busy) return nullptr;
    return [] {};
  }
  Status setChromeProtection(bool, bool) override {
    std::lock_guard l(mu);
    ++protections;
    return Ok();
  }
  Status fenceChromeInput() override {
    std::lock_guard l(mu);
    ++fences;
    return Ok();
  }
  Status hideProtectedChrome() override {
    std::lock_guard l(mu);
    ++hides;
    return Ok();
  }
  std::vector<CertificatePrompt> PendingPrompts() override {
    std::lock_guard l(mu);
    return prompts;
  }
  bool CanvasSessionOfDocument(const std::string& session) override {
    std::lock_guard l(mu);
    return canvas_sessions.count(session) != 0;
  }
  std::shared_ptr<workspaceTaskCapture> captureWorkspaceTask(const std::string& run_id) override {
    std::shared_ptr<fakeTaskRun> run;
    {
      std::lock_guard l(mu);
      run = task;
    }
    if (!run || run->run != run_id) return nullptr;
    return run->Capture();
  }
  Result<std::string> newPlacementID(const std::string& label) override {
    std::lock_guard l(mu);
    char digits[33];
    std::snprintf(digits, sizeof digits, "%032llx", static_cast<unsigned long long>(++ids));
    return label + "-" + digits;
  }
  void ManagerOperationDiagnostic(const ManagerDiagnosticLine& line) override {
    std::lock_guard l(mu);
    lines.push_back(line);
  }
  std::atomic<int> geometry_drops{0};
  std::atomic<bool> interaction{false};
  std::atomic<bool> recovery{true};
  bool DropCachedNativeGeometry() override {
    ++geometry_drops;
    return true;
  }
  bool interacting() override { return interaction.load(); }
  std::atomic<bool> focus_complete{true};
  bool FocusOwnedComplete() override { return focus_complete.load(); }
  std::shared_ptr<ManagerRenderingSamples> samples;
  ManagerRenderingSamples* RenderingSamples() override { return samples.get(); }
  std::atomic<bool> coordinator{true};
  std::atomic<bool> hide_ok{true};
  std::atomic<int> hidden_canvases{0};
  bool HasCanvasCoordinator() override { return coordinator.load(); }
  Status HideNativeCanvas(const std::function<bool()>& current) override {
    if (!hide_ok.load()) return Fail(Error::New("dispatch failed"));
    if (!current()) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    ++hidden_canvases;
    return Ok();
  }
  std::vector<std::string> engine_lines;  // guarded by mu
  void EngineDiagnostic(const std::string& line) override {
    std::lock_guard l(mu);
    engine_lines.push_back(line);
  }
  bool requestWorkspaceRecovery(const std::string& session, uint64_t generation) override {
    return recovery.load() && session == "s-1" && generation == 2;
  }
  // The reason word of the last line of a stage.
  std::string LastReason(const std::string& stage) {
    std::lock_guard l(mu);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->stage == stage) return it->reason;
    }
    return "";
  }
};

// Runs fn on a thread and advances the fake clock by 10 ms each time a new timer is pending,
// until fn returns; `between` runs after the first advance.
template <class Fn>
void PollOnFakeClock(FakeClock& clock, size_t idle_timers, Fn fn, std::function<void()> between = {}) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  while (!done) {
    if (clock.PendingTimers() > idle_timers) {
      clock.Advance(std::chrono::milliseconds(10));
      if (between) std::exchange(between, {})();
    } else {
      std::this_thread::yield();
    }
  }
  t.join();
}

// A document with its chrome owner, over the real arbiter and the real chrome lease.
struct presentationFixture {
  explicit presentationFixture(Clock& clock = SystemClock()) : arbiter(clock) {
    auto bounded = WithCancel(Context::Background(clock));
    document = std::make_shared<desktopstate::Document>(desktopstate::Document::Key{}, "doc-1", 4, nullptr,
                                                        bounded.first, std::move(bounded.second));
    neighbours->arbiter = &arbiter;
    neighbours->document = document;
    chrome = NewWorkspaceChromeOwner(document, arbiter, lease, clock, neighbours);
    owners = chrome->owners;
  }

  OverlayManagerRequest Request(const std::string& operation) const {
    OverlayManagerRequest r;
    r.Operation = operation;
    r.DocumentID = "doc-1";
    r.ContextGeneration = 4;
    r.ControlGeneration = 5;
    return r;
  }

  focus::FocusArbiter arbiter;
  std::shared_ptr<desktopstate::Document> document;
  std::shared_ptr<fakeShellLease> shell = std::make_shared<fakeShellLease>();
  kivsession::ChromeLease lease{currentstate::NewFrontier(), shell, PaneSample()};
  std::shared_ptr<fakeNeighbours> neighbours = std::make_shared<fakeNeighbours>();
  std::shared_ptr<presentationOwners> owners;
  std::shared_ptr<workspaceChromeOwner> chrome;
};

}  // namespace kiv::clients::presentation
