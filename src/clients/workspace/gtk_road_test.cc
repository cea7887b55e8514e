// The workspace road on real parts: the Runtime's canvas coordinator on the GTK backend (a
// WebKitGTK page in a GtkOverlay on an Xvfb display of the test's own, each pane a GTK surface
// answering workspace frames, stages and frame requests) and the document's chrome lease over the
// window shell's embedded-chrome lease on the shell's fake web view runtime. The native engine's
// side (its processor fence and its stage turns) is the fake seam. An arrangement of two panes
// commits, its acceptance is offered and acknowledged "accepted", and a live frame of each pane
// is admitted; the same road with one pane's stage failing ends with the receipt refused, nothing
// committed, and every operation, surface and widget freed.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/clock/clock.h"
#include "clients/canvas/gtk_backend.h"
#include "clients/canvas/gtk_testing.h"
#include "clients/canvas/runtime_host.h"
#include "clients/engine/engine.h"
#include "clients/focus/arbiter.h"
#include "clients/kivsession/chrome_lease.h"
#include "clients/kivsession/native.h"
#include "clients/presentation/native_stage_testing.h"
#include "clients/presentation/presentation_testing.h"
#include "clients/providers/providers.h"
#include "clients/sessions/manager.h"
#include "clients/workspace/fingerprint.h"
#include "clients/workspace/join_testing.h"
#include "clients/workspace/live_host.h"
#include "clients/workspace/runtime_platform.h"
#include "clients/workspace/runtime_sources.h"
#include "clients/workspace/runtime_testing.h"
#include "clients/workspace/sources.h"
#include "clients/workspace/turn_host.h"
#include "clients/workspace/turn_testing.h"
#include "clients/workspace/workspace_testing.h"
#include "shell/application/embedded_chrome_testing.h"

namespace kiv::clients::workspace {
namespace {

namespace app = shell::application;

constexpr const char* kPage = "<!doctype html><html><body style='margin:0;background:#fff'><p>page</p></body></html>";
constexpr int kWidth = 800, kHeight = 600;

// The document's window: the GTK toplevel the coordinator places on.
class GtkDocumentWindow final : public uiprocessor::DocumentWindow {
 public:
  explicit GtkDocumentWindow(uintptr_t window) : window_(window) {}
  std::uint64_t ID() const override { return 7; }
  std::string Name() const override { return "main"; }
  void* NativeWindow() const override { return reinterpret_cast<void*>(window_); }

 private:
  uintptr_t window_;
};

using testing::LifetimeApp;
using testing::PaneEngine;
using testing::FakeEngine;

// A stage host that admits nothing: a live frame's checks never enqueue a stage.
struct NoStages final : presentation::nullStageHost {
  bool RegistrationCurrent(const presentation::nativeCanvasRegistration&) override { return false; }
};

class GtkRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window_ = new canvas::testing::GtkCanvasWindow();
    ASSERT_EQ(window_->Start(kWidth, kHeight, kPage), "");
  }
  static void TearDownTestSuite() {
    delete window_;
    window_ = nullptr;
  }
  static size_t OverlayChildren() {
    size_t n = 0;
    window_->Run([&] {
      GtkWidget* top = reinterpret_cast<GtkWidget*>(window_->backend->window());
      GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(top))));
      n = g_list_length(children);
      g_list_free(children);
    });
    return n;
  }
  static GtkWidget* OverlayWidget() {
    GtkWidget* top = reinterpret_cast<GtkWidget*>(window_->backend->window());
    return gtk_bin_get_child(GTK_BIN(top));
  }
  // Whether the surface is mapped where it was put and has presented a frame since `presented`
  // (waits on real time: the X server is another process).
  static bool Shown(canvas::GtkCanvasSurface* s, canvas::GtkCanvasSurface::Placed want, uint64_t presented) {
    return window_->WaitFor([&] {
      GtkAllocation a{};
      gtk_widget_get_allocation(s->widget(), &a);
      // The overlay gives each child a window of its own: the position is that window's.
      gtk_widget_translate_coordinates(s->widget(), OverlayWidget(), 0, 0, &a.x, &a.y);
      return gtk_widget_get_mapped(s->widget()) && a.x == want.x && a.y == want.y && a.width == want.width &&
             a.height == want.height && s->presented_frames() > presented;
    });
  }
  // An xdotool click at a point of the overlay (the window's content area).
  static void Click(int x, int y) {
    auto [ox, oy] = window_->RootOrigin(OverlayWidget());
    ASSERT_EQ(window_->XDoTool({"mousemove", std::to_string(ox + x), std::to_string(oy + y), "click", "1"}), 0);
  }
  static canvas::testing::GtkCanvasWindow* window_;
};
canvas::testing::GtkCanvasWindow* GtkRoad::window_ = nullptr;

using Placement = testing::RuntimePlacement;

// The chrome owner's neighbours, the chrome input fence and the protected hide the coordinator's.
struct Neighbours : presentation::fakeNeighbours {
  canvas::canvasCoordinator* coordinator = nullptr;
  Status fenceChromeInput() override {
    (void)fakeNeighbours::fenceChromeInput();
    return coordinator ? coordinator->fenceChromeInput({"doc", 4}) : Ok();
  }
  Status hideProtectedChrome() override {
    (void)fakeNeighbours::hideProtectedChrome();
    return coordinator ? coordinator->hideProtectedChrome({"doc", 4}) : Ok();
  }
};

// A real Runtime whose installed coordinator places on the GTK window; two RDP sessions of the
// document through its session manager, each enrolled as a pane with a GTK surface of its own;
// the workspace host and producer over the Runtime's join sources; the chrome owner on a chrome
// lease over the shell's lease. The test thread stands for the shell's UI thread: it settles
// what the shell queues while a worker runs each command.
struct Road {
  FakeClock clock;
  canvas::testing::GtkCanvasWindow& gtk;
  std::unique_ptr<desktopstate::Runtime> runtime =
      std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
  std::shared_ptr<canvas::canvasCoordinator> coordinator;
  std::shared_ptr<uiprocessor::NativeDocument> native;
  std::shared_ptr<desktopstate::Document> document;
  LifetimeApp lifetime;
  testing::BindableWindow window{7};
  std::shared_ptr<nativeconnect::PresentationSources> presentation =
      std::make_shared<nativeconnect::PresentationSources>();
  app::ChromeWindowEnv shell_window;
  const std::thread::id ui_thread = std::this_thread::get_id();
  std::shared_ptr<app::UIEmbeddedChromeLease> shell;
  std::shared_ptr<kivsession::ChromeLease> lease;
  int tag = 0;
  std::shared_ptr<PlacementHost> placement;
  std::shared_ptr<RuntimeJoinSources> joined;
  std::shared_ptr<ChromeLeaseOwners> owners = std::make_shared<ChromeLeaseOwners>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<Neighbours> neighbours = std::make_shared<Neighbours>();
  std::shared_ptr<presentation::workspaceChromeOwner> chrome_owner;
  std::shared_ptr<RuntimeProducerPlatform> platform;
  std::unique_ptr<WorkspaceLayoutProducer> producer;
  std::vector<sessions::Snapshot> panes;
  std::vector<std::shared_ptr<canvas::GtkCanvasSurface>> surfaces;
  std::vector<std::shared_ptr<canvas::canvasEntry>> entries;
  std::vector<std::unique_ptr<testing::TurnEngine>> engines;
  std::vector<std::unique_ptr<WorkspaceTurnHost>> turn_hosts;
  std::vector<std::shared_ptr<kivsession::canvasFrameReference>> frames;
  std::shared_ptr<placementMutation> mutation;

  explicit Road(canvas::testing::GtkCanvasWindow& w) : gtk(w) {
    runtime->Sessions = sessions::Manager::NewManager(0, 0, 0);
    runtime->Focus = std::make_unique<focus::FocusArbiter>(clock);
    runtime->SetNativeEngineEligibleForTesting(true);
    runtime->providers = *providers::NewProviderSet("windows", true, false, true);
    {
      std::lock_guard lock(runtime->rdpMu);
      runtime->rdpEnabled = runtime->nativeEngineAdmitted = true;
    }
    coordinator = canvas::InstallCanvasCoordinator(*runtime, gtk.backend, clock);
    uiprocessor::NativeDocumentOptions o;
    o.ContextID = "doc";
    o.ProcessGeneration = 1;
    o.ContextGeneration = 4;
    o.SubscriptionGeneration = 1;
    native = *uiprocessor::newNativeDocumentForTarget(std::make_shared<GtkDocumentWindow>(gtk.backend->window()),
                                                      "dravo://localhost/", o);
    document = desktopstate::DocumentForNative(native);
    EXPECT_TRUE(runtime->admit(document));
    window.handle = document->Window;
    lifetime.windows[window.ID()] = &window;
    EXPECT_TRUE(presentation->InstallApp(&lifetime));
    auto bound = presentation->BindWindow(&window, 0, native->TransportIdentity());
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().Text());
    if (bound) document->presentationBinding = *bound;
    native->SetPresentationBinding(document->presentationBinding);
    EXPECT_TRUE(coordinator->ownedGeometry({"doc", 4})) << "the coordinator measured the GTK window";

    // The shell's lease on its fake web view runtime, which rasterizes at 1.5 (144 dpi): the
    // window's 800 x 600 points are 1200 x 900 pixels.
    shell_window.Init();
    shell_window.runtime.bounds = {0, 0, kWidth * 3 / 2, kHeight * 3 / 2};
    shell_window.runtime.visible = true;
    shell_window.owner.settle = [this](std::function<Status()> op) -> Status {
      if (std::this_thread::get_id() == ui_thread) {
        shell_window.RunUI();
        return op();
      }
      auto done = std::make_shared<std::promise<Status>>();
      std::future<Status> result = done->get_future();
      {
        std::lock_guard l(shell_window.uiMu);
        shell_window.ui.push_back([op = std::move(op), done] { done->set_value(op()); });
      }
      return result.get();
    };
    shell_window.owner.sample = [this] {
      return app::SampleChromeHost(*shell_window.host, shell_window.generation, 144);
    };
    ::testing::internal::CaptureStderr();
    Result<std::shared_ptr<app::UIEmbeddedChromeLease>> got = app::AcquireEmbeddedChromeSteps(shell_window.owner);
    std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got) << (got ? "" : got.error().Text()) << "\n" << lines;
    if (!got) return;
    shell = *got;
    auto [sample, err] = shell->Sample();
    EXPECT_FALSE(err) << err->Text();
    lease = std::make_shared<kivsession::ChromeLease>(currentstate::NewFrontier(), kivsession::WrapShellLease(shell),
                                                      sample);

    placement = std::make_shared<PlacementHost>(std::make_shared<Placement>(*runtime, &tag), &tag);
    placement->SetControlSource(
        [](const Context&, const std::shared_ptr<uiprocessor::NativeDocument>&, std::string_view) {
          return std::pair<uint64_t, bool>{3, true};
        });
    neighbours->arbiter = runtime->Focus.get();
    neighbours->document = document;
    neighbours->coordinator = coordinator.get();
    chrome_owner = presentation::NewWorkspaceChromeOwner(document, *runtime->Focus, *lease, clock, neighbours);
    chrome_owner->manager.enabled = true;
    owners->Set(document, lease, chrome_owner);
    joined = std::make_shared<RuntimeJoinSources>(*runtime, gtk.backend, &lifetime, owners);
    placement->SetChromeLeaseSource(
        [o = owners](const std::shared_ptr<desktopstate::Document>& d) { return o->LeaseOf(d); });
    platform = std::make_shared<RuntimeProducerPlatform>(placement, joined, owners, engine);
    producer = std::make_unique<WorkspaceLayoutProducer>(placement, platform);
    placement->SetAdmissionSources(
        std::make_shared<JoinAdmissionSources>(
            placement, joined,
            [](const std::shared_ptr<desktopstate::Document>&, const std::shared_ptr<placementMutation>& m) {
              uiprocessor::NativeWorkspaceFence f;
              f.controlGeneration = m->continuation->controlGeneration();
              return Result<uiprocessor::NativeWorkspaceFence>(f);
            }),
        producer->Producers());
    for (int i = 0; i < 2; ++i) {
      std::optional<sessions::Snapshot> s = Connect("op-" + std::to_string(i));
      EXPECT_TRUE(s);
      if (!s) return;
      auto m = std::make_shared<desktopstate::sessionMeta>();
      m->id = s->ID;
      m->document = document;
      m->provider = "rdp";
      m->name = "pane " + s->ID;
      m->profile = "p-" + s->ID;
      {
        std::lock_guard lock(runtime->mu);
        runtime->records[s->ID] = m;
      }
      panes.push_back(*s);
    }
    for (const sessions::Snapshot& s : panes) Enroll(s);
  }
  ~Road() {
    Finish();
    if (lease) (void)lease->Close();
    document->Revoke();
    runtime->Close();
    shell_window.RunUI();
  }

  std::optional<sessions::Snapshot> Connect(const std::string& op) {
    std::weak_ptr<desktopstate::Document> weak = document;
    sessions::Owner owner{"doc", 4, [weak] {
                            auto d = weak.lock();
                            return d && d->Current();
                          }};
    sessions::Factory factory = [](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
      return std::shared_ptr<engine::SessionEngine>(std::make_shared<PaneEngine>(true));
    };
    Result<sessions::ConnectResult> r =
        runtime->Sessions->Connect(Context::Background(), sessions::ConnectRequest{owner, op, factory});
    if (!r) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      std::optional<sessions::Snapshot> s = runtime->Sessions->Snapshot(r->ID);
      if (s && s->State == "connected") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

  // A GTK surface of the pane over the page, enrolled active with a live native registration,
  // an installed input authority and a confirmed observer; its turns run on a fake native engine.
  void Enroll(const sessions::Snapshot& s) {
    Result<std::shared_ptr<canvas::canvasSurface>> attached =
        gtk.backend->Attach(gtk.backend->window(), nullptr, 100, 100);
    ASSERT_TRUE(attached) << attached.error().Text();
    auto surface = std::dynamic_pointer_cast<canvas::GtkCanvasSurface>(*attached);
    ASSERT_TRUE(surface);
    surface->SetInputAuthorization([](const std::function<bool()>& action) { return action(); });
    auto e = std::make_shared<canvas::canvasEntry>();
    e->sessionID = s.ID;
    e->generation = s.Generation;
    e->qualified = true;
    e->surface = surface;
    Result<std::shared_ptr<canvas::canvasAllocation>> enrolled =
        coordinator->enrollCanvas({"doc", 4}, e, canvas::kRoleActive);
    ASSERT_TRUE(enrolled) << enrolled.error().Text();
    auto authority = std::make_shared<canvas::ArbiterInputAuthority>("doc", 4, nullptr);
    authority->MarkInstalled();
    {
      std::lock_guard g(coordinator->lock());
      auto a = e->allocation.lock();
      a->registration = std::make_shared<canvas::NativeCanvasRegistration>();
      a->registration->state = 2;
      e->input = authority;
    }
    Result<uint64_t> observer = coordinator->beginOwned(e, canvas::kKindAttachObserver);
    ASSERT_TRUE(observer);
    coordinator->finishOwned(e, *observer, canvas::kStateSucceeded, std::nullopt);
    surfaces.push_back(surface);
    entries.push_back(e);
    auto turns = std::make_unique<testing::TurnEngine>();
    turns->coordinator = coordinator.get();
    turns->document = {"doc", 4};
    turns->identity = Identity(int(entries.size() - 1));
    turns->physical = false;
    engines.push_back(std::move(turns));
    auto frame = std::make_shared<kivsession::canvasFrameReference>();
    frame->frame = {uint64_t(10 + entries.size()), 1280, 720};
    frame->surfaceEpoch = 1;
    frames.push_back(frame);
  }
  CanvasResourceIdentity Identity(int i) { return entries[i]->allocation.lock()->value.Identity; }

  // Each pane's first-join turn, as its native engine starts it once the batch placed the panes.
  void StartTurns() {
    for (size_t i = 0; i < engines.size(); ++i) {
      auto host = std::make_unique<WorkspaceTurnHost>(placement, *coordinator, document, mutation, Identity(int(i)),
                                                      70 + i, entries[i], *engines[i]);
      std::shared_ptr<presentation::nativeCanvasStageTurn> turn =
          host->NewTurn(40, kivsession::PinnedCanvasFrameReference{frames[i]});
      if (host->AddStage(turn, kStagePrepare)) engines[i]->Run(*host, turn);
      turn_hosts.push_back(std::move(host));
    }
  }

  std::shared_ptr<placementMutation> Command(const std::string& name) {
    Result<std::shared_ptr<placementMutation>> m = placement->BeginPageCommandMutation(
        document, name, std::make_shared<testing::FakeContinuation>(name, document->Epoch));
    EXPECT_TRUE(m) << (m ? "" : m.error().Text());
    return m ? *m : nullptr;
  }
  void Finish() {
    for (auto& e : engines) e->Join();
    if (mutation) placement->finishPlacementMutation(std::exchange(mutation, nullptr));
  }

  // Runs `op` on a worker while this thread settles what the shell queues and completes its
  // commits; once the arrangement's batch is complete, starts the panes' turns.
  template <class T>
  T OnWorker(std::function<T()> op, bool start_turns) {
    std::atomic<bool> done{false};
    T out = Fail(Error::New("not run"));
    std::thread worker([&] {
      out = op();
      done = true;
    });
    bool started = !start_turns;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < until) {
      if (!started) {
        std::lock_guard lock(placement->placementMu);
        started = mutation->execution && mutation->execution->batchComplete;
      }
      if (started && start_turns && turn_hosts.empty()) StartTurns();
      // The compositor completes each commit the shell makes meanwhile.
      shell_window.runtime.ReleaseFence(shell::webview::kSOk);
      if (!shell_window.RunUI()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!done) {
      document->Revoke();  // lets the command end
      ADD_FAILURE() << "the command did not return in 30 s";
    }
    worker.join();
    shell_window.RunUI();
    return out;
  }

  // The page's arrangement of both panes side by side over the whole window, focused on the first.
  // Commands run on the real clock: the chrome lease polls the shell's receipt in real time.
  Result<v3::HistoricalReceipt> Arrange() {
    mutation = Command("sessions.arrange");
    if (!mutation) return Fail(ErrWorkspaceMutationNotAdmitted());
    Result<WorkspaceAdmissionSnapshot> seen =
        workspaceHistoricalSnapshotWithPresentation(*placement, *joined, document);
    if (!seen) return Fail(seen.error());
    const v3::HistoricalSnapshot& s = seen->snapshot;
    v3::MutationIntent i;
    i.RendererIntent = s.RendererIntentFloor + 1;
    i.Route = "session";
    i.Foreground = true;
    i.LayoutGeneration = s.Head.AdmittedGeneration + 1;
    i.Expected = s.Head;
    i.NativeGeometryRevision = s.PreparationGeometry.Revision;
    i.BackingScale = s.PreparationGeometry.BackingScale.value_or(0);
    i.Layout.Arrangement = "1x2";
    i.Layout.FocusedSessionID = panes[0].ID;
    i.Layout.DevicePixelRatio = 1;
    i.CSSToPointRatio = i.BackingScale > 0 ? 1 / i.BackingScale : 0;
    i.Layout.Canvases = {{panes[0].ID, panes[0].Generation, "native", {0, 0, kWidth / 2, kHeight}},
                         {panes[1].ID, panes[1].Generation, "native", {kWidth / 2, 0, kWidth / 2, kHeight}}};
    WorkspaceCommand c{"sessions.arrange",
                       v3::MutationRequest{document->Epoch, "ref", {i, std::nullopt}, "nonce-arrange"}, std::nullopt};
    return OnWorker<Result<v3::HistoricalReceipt>>(
        [&] {
          return placement->workspaceHistoricalReceipt(
              WithPlacementTicket(Context::Background(SystemClock()), mutation), document, c);
        },
        true);
  }
};

// The whole road: the batch places both GTK surfaces, the stages commit the layout and its chrome
// through the shell, the page's acceptance is offered and acknowledged "accepted", and a live
// frame of each pane is admitted through the Runtime's live canvas host.
TEST_F(GtkRoad, TwoPanesCommitAreAcceptedAndTheirLiveFramesAdmitted) {
  Road road(*window_);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_EQ(road.panes.size(), 2u);
  Result<v3::HistoricalReceipt> r = road.Arrange();
  road.Finish();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Outcome, "committed");
  // Each GTK surface was placed where the layout put its pane.
  for (int i = 0; i < 2; ++i) {
    canvas::GtkCanvasSurface::Placed p = road.surfaces[i]->placed();
    EXPECT_EQ(std::make_tuple(p.x, p.y, p.width, p.height), std::make_tuple(i * kWidth / 2, 0, kWidth / 2, kHeight))
        << "pane " << i;
  }
  EXPECT_EQ(road.lease->RevisionWatermark(), 1u) << "the layout chrome was committed once through the shell";
  EXPECT_TRUE(road.lease->CanvasMapCurrent()) << "the shell's receipt completed the commit";

  std::shared_ptr<placementRecord> record = road.placement->RecordFor(road.document);
  ASSERT_NE(record, nullptr);
  v3::AcceptanceIntent intent;
  {
    std::lock_guard lock(road.placement->placementMu);
    ASSERT_TRUE(record->committedLayout);
    ASSERT_TRUE(record->joined);
    const v3::HistoricalSnapshot& s = record->joined->historical;
    int surfaces = 0;
    for (const v3::OwnedDisposition& row : s.Owned) surfaces += row.Kind == "native-surface";
    EXPECT_EQ(surfaces, 2);
    intent.RendererIntent = record->rendererIntentFloor;
    intent.ProtectionCycle = s.AdmittedRendererPresentation->ProtectionCycle;
    intent.Expected = record->head;
    Result<v3::Fingerprint> f =
        workspaceFingerprintFromHistorical(road.document->ID, road.native->ProcessGeneration, intent.RendererIntent, s);
    ASSERT_TRUE(f) << f.error().Text();
    intent.Fingerprint = *f;
  }

  std::mutex offers_mu;
  std::vector<v3::Offer> offers;
  road.placement->SetPublisher(
      [&](const std::shared_ptr<uiprocessor::NativeDocument>&, const WorkspacePublication& p) -> Status {
        std::lock_guard g(offers_mu);
        if (p.Event == "workspace.acceptance.offer") offers.push_back(std::get<v3::Offer>(p.Data));
        return Ok();
      });
  road.mutation = road.Command("workspace.accept");
  ASSERT_NE(road.mutation, nullptr);
  WorkspaceCommand accept{"workspace.accept", std::nullopt,
                          v3::AcceptRequest{road.document->Epoch, "ref", {intent}, "nonce-accept"}};
  Result<v3::HistoricalReceipt> offered = road.OnWorker<Result<v3::HistoricalReceipt>>(
      [&] {
        return road.placement->workspaceHistoricalReceipt(
            WithPlacementTicket(Context::Background(SystemClock()), road.mutation), road.document, accept);
      },
      false);
  road.Finish();
  road.placement->SetPublisher(nullptr);
  ASSERT_TRUE(offered) << offered.error().Text();
  EXPECT_EQ(offered->Outcome, "offer-enqueued");
  ASSERT_EQ(offers.size(), 1u);

  v3::Ack ack;
  ack.Kind = "offer";
  ack.OfferID = offers[0].OfferID;
  ack.AppliedSequence = offers[0].LaneSequence;
  ack.RendererIntent = intent.RendererIntent;
  ack.Outcome = "accepted";
  Result<v3::ControlReceipt> acked = road.placement->applyWorkspaceAck(
      Context::Background(), road.native, road.document, v3::AckRequest{road.document->Epoch, "nonce-ack", ack});
  ASSERT_TRUE(acked) << acked.error().Text();
  EXPECT_EQ(acked->Outcome, "accepted");

  // Live frames of each pane's GTK surface, admitted at the execution's control generation.
  {
    std::lock_guard lock(road.placement->placementMu);
    ASSERT_TRUE(record->admittedExecution);
    road.engine->control = record->admittedExecution->controlGeneration;
  }
  RuntimeLiveCanvasHost host(*road.runtime, road.placement, road.joined, road.owners, road.engine, road.document);
  NoStages stages;
  std::vector<std::unique_ptr<presentation::nativeCanvasRegistration>> registrations;
  std::vector<kivsession::PinnedCanvasFrameReference> pinned;
  for (int i = 0; i < 2; ++i) {
    const CanvasResourceIdentity id = road.Identity(i);
    kivsession::CanvasSurfaceIdentity identity{id.DocumentID,        id.DocumentEpoch, id.SessionID,
                                               id.SessionGeneration, id.ResourceID,    uint64_t(70 + i)};
    registrations.push_back(std::make_unique<presentation::nativeCanvasRegistration>(
        identity, road.surfaces[i], std::make_shared<presentation::NativeStageMaps>(), stages));
    registrations.back()->state = 2;
    ASSERT_TRUE(host.Register(*registrations.back(), road.entries[i]));
    auto ref = std::make_shared<kivsession::canvasFrameReference>();
    ref->owner = road.surfaces[i];
    ref->identity = identity;
    ref->frame = {uint64_t(50 + i), 1280, 720};
    ref->surfaceEpoch = 1;
    pinned.push_back({ref});
  }
  int presented = 0;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(presentation::WithLiveCanvasFrame(*registrations[i], host, pinned[i],
                                                  [&] {
                                                    ++presented;
                                                    return true;
                                                  }))
        << "pane " << i;
  }
  EXPECT_EQ(presented, 2);
  // A frame of the other pane's surface is not this registration's.
  EXPECT_FALSE(presentation::WithLiveCanvasFrame(*registrations[0], host, pinned[1], [] { return true; }));
  // The page's next command stops every live frame.
  std::shared_ptr<placementMutation> next = road.Command("sessions.focus");
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(presentation::WithLiveCanvasFrame(*registrations[0], host, pinned[0], [] { return true; }));
  road.placement->finishPlacementMutation(next);
  for (auto& reg : registrations) host.Unregister(*reg);
}

// The protected overlay over the committed layout, on the shell's lease: "protected-prepare"
// hides both GTK panes through the coordinator and commits the protected map through the shell.
// Until the page acknowledges the map, its input gate refuses the mouse input the shell would
// route to the protected chrome and no click reaches a pane; once acknowledged the chrome's input
// passes the gate while the hidden panes still get no click; a revoke with a higher sequence shuts
// the chrome's input again.
TEST_F(GtkRoad, TheProtectedOverlaysInputGateOpensOnlyOnceAcknowledged) {
  Road road(*window_);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_EQ(road.panes.size(), 2u);
  Result<v3::HistoricalReceipt> arranged = road.Arrange();
  road.Finish();
  ASSERT_TRUE(arranged) << arranged.error().Text();
  ASSERT_EQ(arranged->Outcome, "committed");
  const uint64_t layout_revision = road.lease->RevisionWatermark();

  // A probe outside the document, in the window's bottom-right corner over the second pane: once a
  // later click reached it, every earlier click has been delivered (one X server, in order).
  Result<std::shared_ptr<canvas::canvasSurface>> attached =
      road.gtk.backend->Attach(road.gtk.backend->window(), nullptr, 20, 20);
  ASSERT_TRUE(attached) << attached.error().Text();
  auto probe = std::dynamic_pointer_cast<canvas::GtkCanvasSurface>(*attached);
  ASSERT_TRUE(probe);
  probe->SetInputAuthorization([](const std::function<bool()>& action) { return action(); });
  ASSERT_TRUE(probe->SetFrame(kWidth - 30, kHeight - 30, 20, 20, 1, true, false));
  ASSERT_TRUE(Shown(probe.get(), {kWidth - 30, kHeight - 30, 20, 20, true}, 0));
  auto settled = [&](size_t probe_clicks) {
    Click(kWidth - 20, kHeight - 20);
    return window_->WaitFor([&] { return probe->clicks().size() == probe_clicks; });
  };

  // The fake engine's reveals do not reach the GTK surfaces: each pane is shown where the layout
  // placed it, as a native engine's reveal would show it.
  for (int i = 0; i < 2; ++i) {
    canvas::GtkCanvasSurface::Placed p = road.surfaces[i]->placed();
    const uint64_t presented = road.surfaces[i]->presented_frames();
    ASSERT_TRUE(road.surfaces[i]->SetFrame(p.x, p.y, p.width, p.height, 1, true, false));
    ASSERT_TRUE(Shown(road.surfaces[i].get(), p, presented)) << "pane " << i;
  }
  Click(kWidth / 4, kHeight / 2);
  ASSERT_TRUE(window_->WaitFor([&] { return road.surfaces[0]->clicks().size() == 1; }))
      << "a shown pane takes a click";

  // The pairing entry owns the protection.
  presentation::OverlayManagerRequest open;
  open.Operation = "pairing-open";
  open.DocumentID = "doc";
  open.ContextGeneration = 4;
  open.ControlGeneration = road.neighbours->control.load();
  open.OwnerKind = "pairing";
  open.OwnerID = "pair-1";
  ASSERT_FALSE(road.chrome_owner->workspacePairingNative(open).empty());
  const uint64_t cycle = road.runtime->Focus->CustodySnapshotForDocument("doc", 4).ProtectionCycle;
  ASSERT_NE(cycle, 0u);
  auto request = [&](const std::string& operation, uint64_t sequence) {
    presentation::OverlayManagerRequest r = open;
    r.Operation = operation;
    r.Sequence = sequence;
    r.Invalidation = road.chrome_owner->manager.invalidation.load();
    r.ProtectionCycle = cycle;
    r.RetiredThroughIntent = 3;
    r.ReceiptID = "withdrawal-1";
    v3::ProtectedChromeBoundary b;
    b.ID = "pairing:pair-1";
    b.ProtectionCycle = cycle;
    b.VisualRect = {100, 100, 200, 100};
    b.InputRect = {0, 0, kWidth, kHeight};  // the shell's 1200 x 900 pixels at 1.5
    r.Boundary = b;
    return r;
  };
  auto run = [&](const presentation::OverlayManagerRequest& r) {
    return road.OnWorker<Result<presentation::OverlayManagerReceipt>>(
        [&] {
          return Result<presentation::OverlayManagerReceipt>(road.chrome_owner->workspaceProtectedNative(r));
        },
        false);
  };
  auto route = [&] { return road.shell->RouteMouse({513, 0, 0}); };  // a left press at the chrome's origin
  auto word = [&](const std::string& stage) { return road.neighbours->LastReason(stage); };

  Result<presentation::OverlayManagerReceipt> map = run(request("protected-prepare", 1));
  ASSERT_TRUE(map);
  ASSERT_TRUE(map->Ready) << word("protected-result");
  EXPECT_EQ(map->MapRevision, layout_revision + 1);
  EXPECT_EQ(road.lease->RevisionWatermark(), map->MapRevision) << "the protected map was committed through the shell";
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(road.surfaces[i]->placed().visible) << "pane " << i << " hidden";
  EXPECT_FALSE(road.chrome_owner->protected_mode.enabled);

  // Before the page's acknowledgement: the gate refuses the chrome's input, nothing is routed, and
  // a click where the first pane was reaches no pane.
  const size_t sent = road.shell_window.sent.size();
  auto [routed, refused] = route();
  EXPECT_FALSE(routed);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(Is(*refused, app::ErrEmbeddedChromeInputRefused())) << refused->Text();
  EXPECT_EQ(word("protected-input"), "owner-invalidation");
  EXPECT_EQ(road.shell_window.sent.size(), sent) << "no input reached the protected chrome";
  Click(kWidth / 4, kHeight / 2);
  ASSERT_TRUE(settled(1));
  EXPECT_EQ(road.surfaces[0]->clicks().size(), 1u);
  EXPECT_EQ(road.surfaces[0]->refused_clicks(), 0u) << "the click never got to the hidden pane";

  presentation::OverlayManagerRequest ack = request("protected-ack", 1);
  ack.ReceiptID = map->ReceiptID;
  ack.MapRevision = map->MapRevision;
  ack.ScreenCommitID = "screen-1";
  Result<presentation::OverlayManagerReceipt> ready = run(ack);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(ready->Ready) << word("protected-result");
  ASSERT_TRUE(ready->ProtectedProof);
  EXPECT_EQ(ready->ProtectedProof->State, "protected-ready");
  EXPECT_TRUE(road.chrome_owner->protected_mode.enabled);

  // Acknowledged: the chrome's input passes the gate and is routed; the panes stay hidden.
  auto [passed, err] = route();
  EXPECT_TRUE(passed) << (err ? err->Text() : "");
  EXPECT_EQ(word("protected-input"), "none");
  EXPECT_GT(road.shell_window.sent.size(), sent);
  Click(kWidth / 4, kHeight / 2);
  Click(kWidth * 3 / 4, kHeight / 2);
  ASSERT_TRUE(settled(2));
  EXPECT_EQ(road.surfaces[0]->clicks().size(), 1u);
  EXPECT_TRUE(road.surfaces[1]->clicks().empty());

  // A revoke with a higher sequence withdraws the protection: the chrome's input is refused again.
  EXPECT_TRUE(road.chrome_owner->workspaceProtectedNative(request("protected-revoke", 2)).empty());
  EXPECT_FALSE(road.chrome_owner->protected_mode.enabled);
  road.shell_window.RunUI();
  const size_t after_revoke = road.shell_window.sent.size();
  EXPECT_FALSE(route().first);
  EXPECT_EQ(road.shell_window.sent.size(), after_revoke);
  ASSERT_TRUE(probe->Close());
}

// One pane's mapping fails: the arrangement is refused with the stage's cause, no chrome is
// committed through the shell, the stopped execution completes, no pane's ledger keeps an
// operation pending, the next command proceeds, and once the document ends no surface or widget
// of it is left.
TEST_F(GtkRoad, AFailedStageEndsTheArrangementWithEverythingFreed) {
  {
    Road road(*window_);
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_EQ(road.panes.size(), 2u);
    EXPECT_EQ(OverlayChildren(), 3u) << "the page view and the two panes";
    road.engines[1]->mapping_state = 3;
    Result<v3::HistoricalReceipt> r = road.Arrange();
    std::shared_ptr<workspaceLayoutExecution> execution = road.mutation ? road.mutation->execution : nullptr;
    road.Finish();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("mapping failed"), std::string::npos) << r.error().Text();
    EXPECT_EQ(road.lease->RevisionWatermark(), 0u) << "no chrome was committed";
    ASSERT_NE(execution, nullptr);
    std::shared_ptr<placementRecord> record = road.placement->RecordFor(road.document);
    ASSERT_NE(record, nullptr);
    {
      std::lock_guard lock(road.placement->placementMu);
      EXPECT_FALSE(record->committedLayout);
      EXPECT_FALSE(record->joined);
      EXPECT_FALSE(record->activeMutation);
      EXPECT_TRUE(execution->cancelled);
      EXPECT_TRUE(execution->completed);
      EXPECT_EQ(execution->resultState, 3);
      EXPECT_TRUE(workspaceExecutionHasNoOutstandingEffects(execution.get()));
    }
    Result<canvas::CanvasOwnedSnapshot> snap = road.coordinator->OwnedSnapshot({"doc", 4});
    ASSERT_TRUE(snap);
    for (const canvas::CanvasOwnedAllocation& a : snap->Allocations) {
      for (const canvas::CanvasOwnedOperation& op : a.Operations)
        EXPECT_NE(op.State, 1) << a.Identity.SessionID << " op " << op.ID;
    }
    std::shared_ptr<placementMutation> next = road.Command("sessions.focus");
    ASSERT_NE(next, nullptr) << "the next command proceeds";
    EXPECT_TRUE(next->ready->Fired());
    road.placement->finishPlacementMutation(next);
  }
  EXPECT_EQ(OverlayChildren(), 1u) << "only the page view is left once the document ended";
}

}  // namespace
}  // namespace kiv::clients::workspace

// WebKit's process-wide objects are ended by exit handlers, which must run on the thread that
// started them: the UI thread, which has ended by then. The program ends without them.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
