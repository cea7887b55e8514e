// An AI task run on a real VNC screen through the desktop's task environment
// (NewDesktopTaskEnvironment, which finds the VNC sessions late, as the composition makes them
// after it): TigerVNC's Xvnc with VeNCrypt X509Vnc shows a dialog (xmessage, whose default button
// Return presses), the saved VNC profile connects through the Runtime's session control, the page's
// viewer attaches through the VNC attach server with the session's one-shot ticket and is shown by
// the page's canvas rectangle, and the model fixture over HTTPS proposes pressing Return behind a
// safety check. The X server's own framebuffer is the truth: it is unchanged while the prompt is
// pending and after a rejection, and the dialog goes only once the prompt is approved.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"
#include "clients/aitasks/model_fixture_testing.h"
#include "clients/aitasks/runtime.h"
#include "clients/aitasks/runtime_testing.h"
#include "clients/credentials/records.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktop/execute.h"
#include "clients/desktop/projection.h"
#include "clients/desktop/runtime_start.h"
#include "clients/desktop/session_runtime.h"
#include "clients/desktop/session_testing.h"
#include "clients/desktop/task_vnc_presentation.h"
#include "clients/desktop/vnc_session.h"
#include "clients/identity/permits_testing.h"
#include "clients/library/library.h"
#include "clients/localattach/page_testing.h"
#include "clients/localattach/vnc/server.h"
#include "clients/profile/metadata.h"
#include "clients/rfbproxy/xvnc_testing.h"
#include "clients/vault/certtrust/certtrust.h"
#include "clients/vault/store/store_testing.h"
#include "cmd/desktop/task_runtime.h"
#include "contract/contract.h"
#include "p2p/outbound/outbound_testing.h"
#include "platform/desktop/xvfb_testing.h"

extern char** environ;

namespace kiv::cmd::desktop {
namespace {

namespace at = clients::aitasks;
namespace cd = clients::desktop;
namespace aiv3 = clients::contract::desktopconnectaiv3;
namespace v2 = clients::contract::desktopconnectv2;
using clients::identity::permits_testing::FakeCoordinator;
using clients::identity::permits_testing::kObject;
using clients::rfbproxy::testing::ViewerProbe;

constexpr std::string_view kPassphrase = "desktop vnc task test passphrase";
constexpr const char* kServerPassword = "vncpass8";
constexpr const char* kOrigin = "dravo://localhost";
constexpr char kTaskID[] = "1b7c2d4e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";
constexpr int kWidth = 320, kHeight = 240;
constexpr int kConfirmed = 7;  // the dialog's exit status when its button is pressed

// Polls `done` for up to 30 s (real time).
bool Within30s(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// xmessage over the whole screen with one button, "Confirm", the default: Return in its window
// presses it and the dialog ends with status kConfirmed.
class Dialog {
 public:
  explicit Dialog(const std::string& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    }
    env.push_back("DISPLAY=" + display);
    const std::string geometry = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "+0+0";
    const std::vector<std::string> args = {"xmessage", "-geometry", geometry, "-buttons",
                                           "Confirm:" + std::to_string(kConfirmed), "-default", "Confirm",
                                           "Press Return to confirm"};
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, "xmessage", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Dialog() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  bool ok() const { return pid_ > 0 && pidfd_ >= 0; }
  bool Running() {
    pollfd p{pidfd_, POLLIN, 0};
    return pid_ > 0 && ::poll(&p, 1, 0) == 0;
  }
  // Waits (real time, up to 30 s) for the dialog to end: its exit status, -1 when it did not end.
  int AwaitExit() {
    pollfd p{pidfd_, POLLIN, 0};
    if (pid_ <= 0 || ::poll(&p, 1, 30'000) != 1) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// The page's viewer as a bare RFB client over the attach WebSocket: the handshake the proxy offers
// on its loopback leg (no security type of its own), one request for the whole frame, then
// everything the proxy sends read until the session ends.
class Viewer {
 public:
  static std::unique_ptr<Viewer> Attach(const std::string& ws_origin, const clients::localattach::Descriptor& ticket) {
    auto v = std::unique_ptr<Viewer>(new Viewer());
    v->page_ = clients::localattach::testing::Page::Open(
        ws_origin.substr(5), clients::localattach::testing::TargetOf(ticket.WSURL), kOrigin,
        std::string(clients::localattach::vnc::kSubprotocol));
    if (!v->page_ || !v->page_->SendText(clients::localattach::testing::AuthMessage(ticket.Token))) return nullptr;
    if (!v->Handshake()) return nullptr;
    v->reader_ = std::thread([p = v.get()] {
      while (p->page_->Read().ok) {
      }
    });
    return v;
  }
  ~Viewer() {
    if (reader_.joinable()) reader_.join();
  }

 private:
  Viewer() = default;
  bool Take(std::size_t n, Bytes& out) {
    while (buffered_.size() < n) {
      clients::localattach::testing::Received r = page_->Read();
      if (!r.ok) return false;
      if (!r.text) buffered_.insert(buffered_.end(), r.data.begin(), r.data.end());
    }
    out.assign(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(n));
    buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
  }
  bool Send(std::initializer_list<unsigned> bytes) {
    Bytes b;
    for (unsigned x : bytes) b.push_back(std::byte(x));
    return page_->SendBinary(b);
  }
  bool Handshake() {
    Bytes got;
    if (!Take(12, got) || AsText(got) != "RFB 003.008\n") return false;
    if (!page_->SendBinary(AsBytes(std::string_view("RFB 003.008\n")))) return false;
    if (!Take(2, got) || got[0] != std::byte{1} || got[1] != std::byte{1} || !Send({1})) return false;
    if (!Take(4, got) || got != Bytes(4) || !Send({1})) return false;  // shared
    if (!Take(24, got)) return false;
    const unsigned w = std::to_integer<unsigned>(got[0]) << 8 | std::to_integer<unsigned>(got[1]);
    const unsigned h = std::to_integer<unsigned>(got[2]) << 8 | std::to_integer<unsigned>(got[3]);
    std::size_t name = 0;
    for (int i = 20; i < 24; ++i) name = name << 8 | std::to_integer<unsigned>(got[i]);
    if (name > 0 && !Take(name, got)) return false;
    return Send({3, 0, 0, 0, 0, 0, w >> 8, w & 0xff, h >> 8, h & 0xff});
  }

  std::unique_ptr<clients::localattach::testing::Page> page_;
  Bytes buffered_;
  std::thread reader_;
};

// The model: pressing Return behind a safety check at the start of every run, then a closing
// message the judge confirms.
at::testing::ModelFixture::Script Model() {
  return [](const at::testing::RecordedRequest& r) {
    if (r.head.find("/aivision/responses-mini") != std::string::npos) {
      return at::testing::JSONReply(R"({"id":"j","status":"completed","output":[{"type":"output_text",)"
                                    R"("text":"{\"verdict\":\"complete\",\"reason\":\"confirmed\"}"}]})");
    }
    if (r.body.find("\"previous_response_id\"") != std::string::npos) {
      return at::testing::JSONReply(R"({"id":"resp_2","status":"completed","output":[{"type":"message",)"
                                    R"("role":"assistant","content":[{"type":"output_text","text":"Confirmed."}]}]})");
    }
    return at::testing::JSONReply(
        R"({"id":"resp_1","status":"completed","output":[{"type":"computer_call","call_id":"call_1",)"
        R"("pending_safety_checks":[{"id":"sc_1","code":"confirm","message":"Confirming a dialog"}],)"
        R"("actions":[{"type":"keypress","keys":["ENTER"]}]}]})");
  };
}

class DesktopVNCTaskTest : public clients::vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kiv::contract::InitializeContracts());
    ASSERT_TRUE(fixture.ok()) << "the model fixture must run";
    fixture.SetScript(Model());
    cd::RuntimeOptions options;
    options.VaultPath = path_;
    options.AttachOrigin = kOrigin;
    options.Controls = &controls;
    options.Router.Platform = "linux";
    options.VNC = true;
    options.KnownHostsPath = dir_ + "/known_hosts";
    options.CertificateVerifier = std::make_shared<clients::vault::certtrust::SystemVerifier>(pki.dir() + "/ca.pem");
    Result<std::unique_ptr<cd::Runtime>> made = cd::newRuntime(true, options, custody);
    ASSERT_TRUE(made) << made.error().Text();
    runtime = std::move(*made);
    ASSERT_TRUE(runtime->VNC) << "the VNC attach server did not start";
    runtime->Vault = std::make_unique<clients::vault::Service>(path_, clients::vault::testing::kCheap);
    ASSERT_TRUE(runtime->Vault->Unlock(Context::Background(), true, AsBytes(kPassphrase)));
    Status wired = cd::testing::WirePage(*runtime, control, host, projection, executor, native, doc);
    ASSERT_TRUE(wired) << wired.error().Text();
    // The document's window is bound, visible and focused, as a desktop window's page is.
    window = std::make_unique<cd::testing::PaneWindow>(doc->Window);
    app = std::make_unique<cd::testing::PaneApp>(window.get());
    ASSERT_TRUE(sources->InstallApp(app.get()));
    Result<std::shared_ptr<clients::nativeconnect::PresentationBinding>> bound =
        sources->BindWindow(window.get(), 0, native->TransportIdentity());
    ASSERT_TRUE(bound) << bound.error().Text();
    binding = *bound;
    doc->presentationBinding = binding;
    ASSERT_TRUE(doc->Current());

    // The task runtime over the desktop's environment, which finds the VNC sessions only when a
    // target asks: they do not exist yet.
    signin->SignIn(kObject, std::chrono::hours(1));
    router->store->tasks = {
        1, {clients::accountgraph::AITask{kTaskID, 1, "Confirm", "confirm the dialog", "linux", false}}};
    std::shared_ptr<at::TaskEnvironment> environment =
        NewDesktopTaskEnvironment(*runtime, [this] { return host.get(); }, [this] { return vnc.get(); });
    at::TaskRuntimePorts ports;
    ports.transport = fixture.Transport();
    auto runner = at::TaskRuntime::NewTaskRuntime(std::make_shared<at::testing::SignIn>(signin), environment,
                                                  fixture.Origin(), SystemClock(), std::move(ports), slot);
    ASSERT_TRUE(runner) << runner.error().Text();
    tasks = *runner;
    ASSERT_TRUE(tasks->Bind([this](const at::NativeRef&, const at::TaskPublication& p) {
      std::lock_guard hold(mu);
      published.push_back(p.Data);
      cv.notify_all();
      return Ok();
    }));
    auto local = product->PrepareTaskLocal(Context::Background());
    ASSERT_TRUE(local) << local.error().Text();
    permit = *local;
    vnc = std::make_unique<cd::VNCSessions>(*control);
    cd::CommandOperations ops = control->Operations();
    InstallVNCPresentation(ops, vnc.get());
    canvas = std::make_unique<cd::CommandExecutor>(*host, *projection, ops);
    subscription = runtime->Sessions->Subscribe();
  }
  void TearDown() override {
    if (tasks) tasks->Close();
    if (subscription.Cancel) subscription.Cancel();
    if (runtime && live) (void)control->Disconnect(doc, live->first, live->second);
    viewer.reset();
    canvas.reset();
    host.reset();
    vnc.reset();
    if (runtime) runtime->Close();
    if (binding) binding->Close();
  }

  // Stores the server's password and a VNC profile for 127.0.0.1:port, connects it from the
  // document and waits for the session to settle.
  void Connect(uint16_t port) {
    const clients::credentials::Record r = cd::testing::VNCPasswordRecord(kServerPassword);
    const std::uint64_t epoch = runtime->Vault->State().Epoch;
    ASSERT_TRUE(
        runtime->Vault->Update(epoch, [&](clients::vault::Tx& tx) { return clients::credentials::Put(&tx, r); }));
    clients::library::SaveResult saved;
    Status stored = runtime->Vault->Read(epoch, [&](clients::vault::Store& store) -> Status {
      clients::library::VaultEditor editor(&store);
      saved = clients::library::SaveVNCWith(
          &editor, "", 0,
          clients::library::VNCProfileDraft{"Xvnc", "127.0.0.1", port, "cred-vnc", true, false, "disabled"});
      return saved.status;
    });
    ASSERT_TRUE(stored) << stored.error().Text();
    Result<clients::profile::ConnectionProfileMetadata> m =
        clients::profile::ConnectionProfileMetadataOf(&saved.profile);
    ASSERT_TRUE(m);
    Result<cd::SessionControl::SessionRef> started =
        control->Connect(doc, "op-1", m->ID, static_cast<std::int64_t>(saved.revision));
    ASSERT_TRUE(started) << started.error().Text();
    live = *started;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    for (;;) {
      std::optional<clients::sessions::Snapshot> now = runtime->Sessions->Snapshot(live->first);
      if (now && (now->State == clients::sessions::kConnected || now->State == clients::sessions::kFailed ||
                  now->State == clients::sessions::kClosed)) {
        ASSERT_EQ(now->State, clients::sessions::kConnected) << now->Outcome.Code;
        ASSERT_EQ(now->Generation, live->second);
        return;
      }
      ASSERT_TRUE(subscription.Events->Receive(ctx)) << "the session did not settle";
    }
  }

  // Connect, then the page lays the viewer out and attaches it; a task waits for a viewer that
  // has the frame, so this waits for it too.
  void ConnectAndView(uint16_t port) {
    Connect(port);
    if (HasFatalFailure()) return;
    std::shared_ptr<cd::scopedVNCHandle> handle = cd::vncSession(*vnc, doc, live->first, live->second);
    ASSERT_TRUE(handle);
    EXPECT_EQ(Place(1, true), "applied/visible");
    Result<clients::localattach::Descriptor> ticket = vnc->AttachVNC(doc, live->first);
    ASSERT_TRUE(ticket) << ticket.error().Text();
    viewer = Viewer::Attach(runtime->VNC->WebSocketOrigin(), *ticket);
    ASSERT_TRUE(viewer) << "the viewer's RFB handshake failed";
    std::shared_ptr<clients::rfbproxy::ViewerAttachment> attachment = handle->viewerTicket();
    ASSERT_TRUE(attachment);
    ASSERT_TRUE(Within30s([&] { return attachment->Ready(); })) << "the viewer never got its frame";
  }

  // The page's canvas rectangle of the session at `layout`, shown or hidden.
  std::string Place(std::int64_t layout, bool visible) {
    v2::DesktopConnectCommand c = cd::testing::Command("sessions.canvasRect", "op-rect");
    v2::DesktopCanvasRectRequest r;
    r.ContextGeneration = static_cast<std::int64_t>(doc->Epoch);
    r.SessionID = live->first;
    r.Generation = static_cast<std::int64_t>(live->second);
    r.LayoutGeneration = layout;
    r.Visible = visible;
    if (visible) {
      r.Rect = v2::DesktopCanvasRect{*json::Value::FromDouble(0), *json::Value::FromDouble(0),
                                     *json::Value::FromDouble(kWidth), *json::Value::FromDouble(kHeight)};
      r.DevicePixelRatio = *json::Value::FromDouble(1);
    }
    r.RequestNonce = "nonce-" + std::to_string(layout);
    c.Request.CanvasRect = r;
    Result<v2::DesktopReplyResult> reply = canvas->Execute(Context::Background(), native, c);
    if (!reply) return "error:" + reply.error().Text();
    if (reply->Failure) return "failure:" + reply->Failure->Code;
    if (!reply->CanvasRect) return "no result";
    Result<v2::DesktopCanvasRectResult> got = json::FromValue<v2::DesktopCanvasRectResult>(*reply->CanvasRect);
    if (!got) return "unreadable";
    return std::string(got->Applied ? "applied" : "kept") + "/" + (got->Visible ? "visible" : "hidden");
  }

  // The page's execute of the task on the session.
  aiv3::TaskRequest RunRequest() const {
    aiv3::TaskRequest r;
    r.TaskID = kTaskID;
    r.TaskRevision = 1;
    r.SessionID = live->first;
    r.ConnectionGeneration = static_cast<std::int64_t>(live->second);
    return r;
  }
  // Starts a run of the task on the session; its id, empty when refused.
  std::string Execute() {
    Result<json::Value> reply = tasks->ExecuteTask(Context::Background(), Native(), permit, RunRequest());
    EXPECT_TRUE(reply) << reply.error().Text();
    if (!reply || !reply->Find("runId") || !reply->Find("runId")->if_string()) return "";
    return *reply->Find("runId")->if_string();
  }
  // Waits (real time, bounded) for a publication of the run holding `text`.
  bool Published(const std::string& run, const std::string& text) {
    std::unique_lock hold(mu);
    return cv.wait_for(hold, std::chrono::seconds(60), [&] {
      for (const std::string& p : published) {
        if (p.find(run) != std::string::npos && p.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  // The answer to the run's pending prompt.
  Result<json::Value> Answer(const std::string& run, const std::string& decision) {
    std::optional<at::Event> prompted = tasks->TaskRun(Native());
    if (!prompted || !prompted->Prompt) return Fail(Error::New("no prompt pending"));
    EXPECT_EQ(prompted->Prompt->Kind, "safety");
    aiv3::TaskRequest a;
    a.RunID = run;
    a.PromptID = prompted->Prompt->ID;
    a.AckToken = prompted->Prompt->Token;
    a.Decision = decision;
    return tasks->RespondTask(Context::Background(), Native(), a);
  }
  at::NativeRef Native() const { return std::static_pointer_cast<const void>(native); }

  p2p::outbound::testing::TestPKI pki;
  cd::testing::NoControls controls;
  cd::testing::Custody custody;
  std::shared_ptr<clients::nativeconnect::PresentationSources> sources =
      std::make_shared<clients::nativeconnect::PresentationSources>();
  std::unique_ptr<cd::testing::PaneWindow> window;
  std::unique_ptr<cd::testing::PaneApp> app;
  std::shared_ptr<clients::nativeconnect::PresentationBinding> binding;
  at::testing::ModelFixture fixture;
  at::ForegroundSlot slot;
  std::shared_ptr<FakeCoordinator> signin = std::make_shared<FakeCoordinator>();
  std::shared_ptr<at::testing::Router> router = std::make_shared<at::testing::Router>();
  std::shared_ptr<at::TaskLocalProduct> product = std::make_shared<at::TaskLocalProduct>(
      std::make_shared<at::testing::Authorizer>(signin), router, SystemClock(), slot);
  std::shared_ptr<at::TaskLocalPermit> permit;
  std::unique_ptr<cd::Runtime> runtime;
  std::unique_ptr<cd::SessionControl> control;
  std::unique_ptr<cd::VNCSessions> vnc;
  std::unique_ptr<cd::DomainHost> host;
  std::unique_ptr<cd::Projection> projection;
  std::unique_ptr<cd::CommandExecutor> executor;
  std::unique_ptr<cd::CommandExecutor> canvas;
  std::shared_ptr<clients::uiprocessor::NativeDocument> native;
  std::shared_ptr<cd::Document> doc;
  clients::sessions::Subscription subscription;
  std::optional<cd::SessionControl::SessionRef> live;
  std::unique_ptr<Viewer> viewer;
  std::shared_ptr<at::TaskRuntime> tasks;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> published;  // guarded by mu
};

// A run stops at the model's safety check before its action; the screen does not change while the
// prompt waits. Rejected, the run ends and the dialog is still there; a second run's approval lets
// the Return through, the dialog takes it as its button's press, and the screen shows what was
// under it.
TEST_F(DesktopVNCTaskTest, AnActionBehindASafetyCheckReachesTheScreenOnlyOnceApproved) {
  auto leaf = pki.Issue({}, {"127.0.0.1"});
  clients::rfbproxy::testing::Xvnc server(clients::rfbproxy::testing::XvncConfig{
      "X509Vnc", kServerPassword, leaf.cert_path, leaf.key_path, kWidth, kHeight});
  ASSERT_TRUE(server.ok());
  clients::rfbproxy::testing::XScreen screen(server.display());
  ASSERT_TRUE(screen.ok());
  const ViewerProbe::Frame bare = screen.Read();
  ASSERT_EQ(bare.rgbx.size(), std::size_t{kWidth} * kHeight * 4);
  Dialog dialog(server.display());
  ASSERT_TRUE(dialog.ok()) << "xmessage did not start";
  ASSERT_EQ(platform::desktop::testing::RunTool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "xmessage"},
                                                server.display())
                .status,
            0);

  ConnectAndView(server.port());
  if (HasFatalFailure()) return;

  // A hidden viewer gives a task no target.
  EXPECT_EQ(Place(2, false), "applied/hidden");
  Result<json::Value> refused = tasks->ExecuteTask(Context::Background(), Native(), permit, RunRequest());
  ASSERT_FALSE(refused) << "a run started on a hidden viewer";
  EXPECT_TRUE(Is(refused.error(), at::ErrExecutionUnavailable())) << refused.error().Text();
  EXPECT_EQ(Place(3, true), "applied/visible");
  // The page's readiness of the session, as the composition's readiness method reads it: ready
  // through the VNC sessions, unavailable while they answer none.
  for (bool sessions : {true, false}) {
    at::RuntimeTaskTargets targets(runtime.get(), LateVNCPresentation([this, sessions] {
                                     return sessions ? vnc.get() : nullptr;
                                   }));
    Result<at::AutomationReadiness> ready = targets.Readiness(doc, live->first);
    ASSERT_TRUE(ready) << ready.error().Text();
    EXPECT_EQ(ready->Ready, sessions) << ready->Reason;
    EXPECT_EQ(ready->Reason, sessions ? "" : "sessionUnavailable");
  }

  // Rejected: the run ends and nothing reached the screen.
  const std::string rejected = Execute();
  ASSERT_FALSE(rejected.empty());
  ASSERT_TRUE(Published(rejected, "\"kind\":\"safety\""));
  const ViewerProbe::Frame shown = screen.Read();
  EXPECT_FALSE(shown.rgbx == bare.rgbx) << "the dialog is not on the screen";
  Result<json::Value> taken = Answer(rejected, "reject");
  ASSERT_TRUE(taken) << taken.error().Text();
  ASSERT_TRUE(Published(rejected, "\"slotReleased\":true"));
  std::optional<at::Event> ended = tasks->TaskRunFor(Native(), rejected);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->State, "cancelled") << ended->Reason;
  EXPECT_TRUE(dialog.Running());
  EXPECT_TRUE(screen.Read().rgbx == shown.rgbx) << "a rejected action changed the screen";

  // Approved: held until the answer, then the dialog takes the Return and goes.
  const std::string approved = Execute();
  ASSERT_FALSE(approved.empty());
  ASSERT_TRUE(Published(approved, "\"kind\":\"safety\""));
  EXPECT_TRUE(dialog.Running());
  EXPECT_TRUE(screen.Read().rgbx == shown.rgbx) << "the action ran before it was approved";
  Result<json::Value> accepted = Answer(approved, "approve");
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(dialog.AwaitExit(), kConfirmed) << "the dialog was not confirmed by the run's Return";
  ASSERT_TRUE(Published(approved, "\"slotReleased\":true"));
  ended = tasks->TaskRunFor(Native(), approved);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->State, "done") << ended->Reason;
  EXPECT_TRUE(Within30s([&] { return screen.Read().rgbx == bare.rgbx; }))
      << "the screen does not show what was under the dialog";
}

// A session whose VNC server dies while a run waits at its safety check: the answer ends the run
// without its action, the session closes and the slot is freed; every task the session's close
// started has ended by the time the Runtime's close returns.
TEST_F(DesktopVNCTaskTest, ASessionEndedUnderAHeldRunLeavesNoTaskPastTheRuntimesClose) {
  auto leaf = pki.Issue({}, {"127.0.0.1"});
  std::optional<clients::rfbproxy::testing::Xvnc> server(std::in_place, clients::rfbproxy::testing::XvncConfig{
      "X509Vnc", kServerPassword, leaf.cert_path, leaf.key_path, kWidth, kHeight});
  ASSERT_TRUE(server->ok());
  ConnectAndView(server->port());
  if (HasFatalFailure()) return;

  const std::string run = Execute();
  ASSERT_FALSE(run.empty());
  ASSERT_TRUE(Published(run, "\"kind\":\"safety\""));
  server.reset();  // the VNC server dies under the held run
  (void)Answer(run, "approve");  // the prompt may already be gone with the session
  ASSERT_TRUE(Published(run, "\"slotReleased\":true"));
  std::optional<at::Event> ended = tasks->TaskRunFor(Native(), run);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->State, "cancelled") << ended->Reason;
  std::optional<clients::sessions::Snapshot> closed = runtime->Sessions->Snapshot(live->first);
  EXPECT_TRUE(!closed || closed->State == clients::sessions::kClosed) << closed->State;
  live.reset();
}

}  // namespace
}  // namespace kiv::cmd::desktop
