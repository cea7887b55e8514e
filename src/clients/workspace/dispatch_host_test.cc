// The overlay manager's dispatch over the Runtime's host: the gate on the document's chrome owner
// and the engine's processor, and "keyboard-focus" reaching the keyboard recovery records of the
// Runtime's sessions of the document.
#include "clients/workspace/dispatch_host.h"

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "clients/canvas/runtime_host.h"
#include "clients/kivsession/keyboard_recovery.h"
#include "clients/presentation/presentation_testing.h"

namespace kiv::clients::workspace {
namespace {

using presentation::ManagerDiagnosticLine;
using presentation::OverlayManagerRequest;

struct UsableEngine final : NativeWorkspaceEngine {
  bool usable = true;
  Status ProcessorUsable() override {
    if (!usable) return Fail(Error::New("native processor gone"));
    return Ok();
  }
  bool WithNativeWorkspaceFence(const std::function<bool()>& fn, const uiprocessor::NativeWorkspaceFence&) override {
    return fn();
  }
  bool WithMutationFence(const placementMutation&, const std::optional<uiprocessor::NativeWorkspaceFence>&,
                         const std::function<bool()>& fn) override {
    return fn();
  }
  Result<uiprocessor::NativeWorkspaceFence> CaptureFence(const std::shared_ptr<placementMutation>&) override {
    return uiprocessor::NativeWorkspaceFence{};
  }
  Result<uiprocessor::NativeWorkspaceFence> CaptureDocumentFence(const std::shared_ptr<uiprocessor::NativeDocument>&) override {
    return uiprocessor::NativeWorkspaceFence{};
  }
};

std::shared_ptr<desktopstate::Document> OtherDocument(const std::string& id, uint64_t epoch) {
  auto bounded = WithCancel(Context::Background());
  return std::make_shared<desktopstate::Document>(desktopstate::Document::Key{}, id, epoch, nullptr, bounded.first,
                                                  std::move(bounded.second));
}

struct DispatchRig {
  presentation::presentationFixture f;
  std::unique_ptr<desktopstate::Runtime> runtime =
      std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
  std::shared_ptr<UsableEngine> engine = std::make_shared<UsableEngine>();
  std::shared_ptr<ChromeLeaseOwners> owners = std::make_shared<ChromeLeaseOwners>();
  std::vector<ManagerDiagnosticLine> lines;

  DispatchRig() { owners->Set(f.document, Lease(), f.chrome); }
  ~DispatchRig() { runtime->Close(); }

  std::shared_ptr<kivsession::ChromeLease> Lease() {
    return std::make_shared<kivsession::ChromeLease>(currentstate::NewFrontier(), f.shell, presentation::PaneSample());
  }

  // A session record of `owner` whose keyboard the generation-1 connection owns; pending when
  // `interrupted`.
  std::shared_ptr<kivsession::KeyboardRecovery> Record(const std::string& id,
                                                       const std::shared_ptr<desktopstate::Document>& owner,
                                                       bool interrupted) {
    auto m = std::make_shared<desktopstate::sessionMeta>();
    m->id = id;
    m->document = owner;
    m->keyboardRecovery = std::make_shared<kivsession::KeyboardRecovery>();
    m->keyboardRecovery->Bind(1);
    m->keyboardRecovery->Own(1);
    if (interrupted) {
      EXPECT_TRUE(m->keyboardRecovery->Interrupt(1));
    }
    std::lock_guard lock(runtime->mu);
    runtime->records[id] = m;
    return m->keyboardRecovery;
  }
  RuntimeManagerDispatchHost Host(std::shared_ptr<NativeWorkspaceEngine> with_engine) {
    return RuntimeManagerDispatchHost(*runtime, std::move(with_engine), owners, f.document,
                                      [this](const ManagerDiagnosticLine& line) { lines.push_back(line); });
  }
  OverlayManagerRequest Keyboard(uint64_t sequence, uint64_t revision) {
    OverlayManagerRequest r = f.Request("keyboard-focus");
    r.Sequence = sequence;
    r.LocalKeyboard = true;
    r.EditableFocused = true;
    r.LocalFocusRevision = revision;
    return r;
  }
};

TEST(RuntimeManagerDispatchHost, AGrowingFocusRevisionCancelsOnlyThePendingRecoveriesOfTheDocumentsSessions) {
  DispatchRig rig;
  auto pending = rig.Record("s-1", rig.f.document, true);
  auto owned = rig.Record("s-2", rig.f.document, false);
  auto later_epoch = rig.Record("s-3", OtherDocument("doc-1", 5), true);
  auto other = rig.Record("s-4", OtherDocument("doc-2", 4), true);
  RuntimeManagerDispatchHost host = rig.Host(rig.engine);
  {
    std::vector<std::string> sessions = host.DocumentSessions();
    EXPECT_EQ(sessions, (std::vector<std::string>{"s-1", "s-2"}));
  }

  presentation::OverlayManagerReceipt r = presentation::WorkspaceManagerNative(host, rig.Keyboard(1, 2));
  EXPECT_EQ(r.Refusal, "none");
  EXPECT_EQ(rig.f.document->keyboardFocusRevision, 2u);
  EXPECT_FALSE(pending->Pending(1));
  // Only a pending recovery is cancelled: the owning connection of s-2 still owns the keyboard.
  EXPECT_TRUE(owned->Interrupt(1));
  EXPECT_TRUE(later_epoch->Pending(1));
  EXPECT_TRUE(other->Pending(1));

  // The same revision again cancels nothing.
  ASSERT_TRUE(owned->Pending(1));
  EXPECT_EQ(presentation::WorkspaceManagerNative(host, rig.Keyboard(2, 2)).Refusal, "none");
  EXPECT_TRUE(owned->Pending(1));
  EXPECT_EQ(presentation::WorkspaceManagerNative(host, rig.Keyboard(3, 3)).Refusal, "none");
  EXPECT_FALSE(owned->Pending(1));

  // A closed Runtime has no sessions of the document.
  rig.runtime->Close();
  EXPECT_TRUE(host.DocumentSessions().empty());
}

TEST(RuntimeManagerDispatchHost, NoChromeOwnerNoProcessorOrAnUnusableProfileIsAStaleDocument) {
  struct Case {
    const char* name;
    std::function<void(DispatchRig&)> change;
    bool engine;
  };
  const Case cases[] = {
      {"no processor bound", [](DispatchRig&) {}, false},
      {"the profile not selected", [](DispatchRig& rig) { rig.engine->usable = false; }, true},
      {"no chrome owner registered", [](DispatchRig& rig) { rig.owners = std::make_shared<ChromeLeaseOwners>(); },
       true},
      {"only a lease registered",
       [](DispatchRig& rig) {
         rig.owners = std::make_shared<ChromeLeaseOwners>();
         rig.owners->Set(rig.f.document, rig.Lease());
       },
       true},
      {"the owner registered for another epoch",
       [](DispatchRig& rig) {
         rig.owners = std::make_shared<ChromeLeaseOwners>();
         rig.owners->Set(OtherDocument("doc-1", 5), rig.Lease(), rig.f.chrome);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchRig rig;
    c.change(rig);
    RuntimeManagerDispatchHost host = rig.Host(c.engine ? rig.engine : nullptr);
    OverlayManagerRequest request = rig.f.Request("state");
    request.Sequence = 1;
    presentation::OverlayManagerReceipt r = presentation::WorkspaceManagerNative(host, request);
    EXPECT_FALSE(r.OwnerStateKnown);
    EXPECT_EQ(r.Refusal, "stale-document");
    ASSERT_EQ(rig.lines.size(), 1u);
    EXPECT_EQ(rig.lines[0].stage, "native-result");
    EXPECT_EQ(rig.lines[0].reason, "stale-document");
  }
  // Everything in place, the owner's state is answered.
  DispatchRig rig;
  RuntimeManagerDispatchHost host = rig.Host(rig.engine);
  OverlayManagerRequest request = rig.f.Request("state");
  request.Sequence = 1;
  presentation::OverlayManagerReceipt r = presentation::WorkspaceManagerNative(host, request);
  EXPECT_TRUE(r.OwnerStateKnown);
  EXPECT_EQ(r.Refusal, "none");
  EXPECT_EQ(r.DocumentID, "doc-1");
}

// A surface that counts the restores of its input after a repaint.
struct RepaintSurface final : canvas::canvasSurface, canvas::RepaintInputSurface {
  int restores = 0;
  Status Close() override { return Ok(); }
  Status SetFrame(double, double, double, double, double, bool, bool) override { return Ok(); }
  void RestoreInputAfterRepaint() override { ++restores; }
};

struct NoBackend final : canvas::canvasBackend {
  Result<std::shared_ptr<canvas::canvasSurface>> Attach(uintptr_t, const std::shared_ptr<canvas::CanvasSessionHandle>&, int32_t,
                                                        int32_t) override {
    return Fail(Error::New("not here"));
  }
  Status Dispatch(std::function<Status()> fn) override { return fn(); }
  Result<canvas::canvasGeometry> Geometry(uintptr_t) override { return Fail(Error::New("not here")); }
  Result<std::function<void()>> Observe(uintptr_t, std::function<void()>) override { return std::function<void()>([] {}); }
};

// "keyboard-focus" with neither the local keyboard nor an editable element focused restores the
// input of the document's surfaces through the Runtime's coordinator, and of no other document's.
TEST(RuntimeManagerDispatchHost, AKeyboardFocusWithoutAnEditableElementRestoresTheDocumentsSurfacesThroughTheCoordinator) {
  DispatchRig rig;
  FakeClock clock;
  rig.runtime->SetNativeEngineEligibleForTesting(true);
  std::shared_ptr<canvas::canvasCoordinator> coordinator =
      canvas::InstallCanvasCoordinator(*rig.runtime, std::make_shared<NoBackend>(), clock);
  ASSERT_NE(coordinator, nullptr);
  auto pane = [&](const canvas::CanvasDocument& document, const std::string& session) {
    auto surface = std::make_shared<RepaintSurface>();
    auto e = std::make_shared<canvas::canvasEntry>();
    e->sessionID = session;
    e->generation = 1;
    e->surface = surface;
    EXPECT_TRUE(coordinator->enrollCanvas(document, e, canvas::kRoleActive));
    return std::make_pair(surface, e);
  };
  auto [mine, mine_entry] = pane({"doc-1", 4}, "s-1");
  auto [later, later_entry] = pane({"doc-1", 5}, "s-2");
  auto [other, other_entry] = pane({"doc-2", 4}, "s-3");
  RuntimeManagerDispatchHost host = rig.Host(rig.engine);

  struct Case {
    const char* name;
    bool local_keyboard, editable;
    int restores;
  };
  const Case cases[] = {
      {"the local keyboard focused", true, false, 0},
      {"the local keyboard on an editable element", true, true, 0},
      {"neither", false, false, 1},
  };
  uint64_t sequence = 0;
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OverlayManagerRequest r = rig.Keyboard(++sequence, 2);
    r.LocalKeyboard = c.local_keyboard;
    r.EditableFocused = c.editable;
    EXPECT_EQ(presentation::WorkspaceManagerNative(host, r).Refusal, "none");
    expected += c.restores;
    EXPECT_EQ(mine->restores, expected);
    EXPECT_EQ(later->restores, 0);
    EXPECT_EQ(other->restores, 0);
  }
  // An older request is not accepted and restores nothing.
  OverlayManagerRequest old = rig.Keyboard(sequence, 2);
  old.LocalKeyboard = false;
  old.EditableFocused = false;
  presentation::WorkspaceManagerNative(host, old);
  EXPECT_EQ(mine->restores, expected);

  // Without a coordinator the restore does nothing.
  rig.runtime->SetRDPCanvas(nullptr);
  OverlayManagerRequest again = rig.Keyboard(++sequence, 2);
  again.LocalKeyboard = false;
  again.EditableFocused = false;
  EXPECT_EQ(presentation::WorkspaceManagerNative(host, again).Refusal, "none");
  EXPECT_EQ(mine->restores, expected);
  coordinator->close();
}

}  // namespace
}  // namespace kiv::clients::workspace
