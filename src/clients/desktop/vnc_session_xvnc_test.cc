// The desktop composition's VNC sessions against TigerVNC's Xvnc with VeNCrypt X509Vnc and a
// vncpasswd file: a saved VNC profile connects through the command execution, a self-signed
// server certificate is put to the page as a certificate prompt whose "pin" answer stores the
// leaf, a certificate under a trusted root connects without a question, and the page's viewer
// (noVNC in headless Chromium) attached with the session's one-shot ticket shows the server's
// screen.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/record.h"
#include "clients/automation/automation.h"
#include "clients/credentials/lease.h"
#include "clients/credentials/records.h"
#include "clients/desktop/domain_failure.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktop/execute.h"
#include "clients/desktop/projection.h"
#include "clients/desktop/runtime_start.h"
#include "clients/desktop/session_runtime.h"
#include "clients/desktop/rdp_runtime.h"
#include "clients/desktop/session_testing.h"
#include "clients/desktop/task_vnc_presentation.h"
#include "clients/desktop/vnc_session.h"
#include "clients/engine/engine.h"
#include "clients/library/library.h"
#include "clients/localattach/browser_testing.h"
#include "clients/localattach/page_testing.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/profile/metadata.h"
#include "clients/rfbproxy/xvnc_testing.h"
#include "clients/uiprocessor/processor_testing.h"
#include "clients/vault/certtrust/certtrust.h"
#include "clients/vault/store/store_testing.h"
#include "contract/contract.h"
#include "p2p/outbound/outbound_testing.h"

namespace kiv::clients::desktop {
namespace {

namespace v2 = contract::desktopconnectv2;

constexpr std::string_view kPassphrase = "desktop vnc test passphrase";
constexpr const char* kServerPassword = "vncpass8";

using testing::Command;
using testing::Custody;
using testing::NoControls;
using testing::PaneApp;
using testing::PaneWindow;

// A self-signed server certificate for 127.0.0.1, made with the openssl command line.
struct SelfSigned {
  std::string cert_path, key_path;
};
SelfSigned MakeSelfSigned(const std::string& dir) {
  SelfSigned out{dir + "/self.pem", dir + "/self.key"};
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " +
                          out.key_path + " -out " + out.cert_path +
                          " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl could not make the self-signed certificate";
  return out;
}

class DesktopVNCTest : public vault::testing::VaultFolderTest {
 protected:
  // The Runtime with VNC planned, the page origin as attach origin and `verifier` as the
  // certificate verifier (the system roots when absent); a document with a window.
  void Start(std::shared_ptr<vault::certtrust::Verifier> verifier) {
    ASSERT_TRUE(kiv::contract::InitializeContracts());
    RuntimeOptions options;
    options.VaultPath = path_;
    options.AttachOrigin = page.Origin();
    options.Controls = &controls;
    options.Router.Platform = "linux";
    options.VNC = true;
    options.KnownHostsPath = dir_ + "/known_hosts";
    options.CertificateVerifier = std::move(verifier);
    options.PromptListener = prompts_seen.Listener();
    Result<std::unique_ptr<Runtime>> made = newRuntime(true, options, custody);
    ASSERT_TRUE(made) << made.error().Text();
    runtime = std::move(*made);
    ASSERT_TRUE(runtime->VNC) << "the VNC attach server did not start";
    runtime->Vault = std::make_unique<vault::Service>(path_, vault::testing::kCheap);
    ASSERT_TRUE(runtime->Vault->Unlock(Context::Background(), true, AsBytes(kPassphrase)));
    Status wired = testing::WirePage(*runtime, control, host, projection, executor, native, doc);
    ASSERT_TRUE(wired) << wired.error().Text();
    // The document's window is bound, visible and focused, as a desktop window's page is.
    ASSERT_NE(doc->Window, nullptr);
    window = std::make_unique<PaneWindow>(doc->Window);
    app = std::make_unique<PaneApp>(window.get());
    ASSERT_TRUE(sources->InstallApp(app.get()));
    Result<std::shared_ptr<nativeconnect::PresentationBinding>> bound =
        sources->BindWindow(window.get(), 0, native->TransportIdentity());
    ASSERT_TRUE(bound) << bound.error().Text();
    binding = *bound;
    doc->presentationBinding = binding;
    ASSERT_TRUE(doc->Current());
    vnc = std::make_unique<VNCSessions>(*control);
    subscription = runtime->Sessions->Subscribe();
  }
  void TearDown() override {
    if (subscription.Cancel) subscription.Cancel();
    host.reset();
    vnc.reset();
    if (runtime) runtime->Close();
    if (binding) binding->Close();
  }

  // Stores a password credential and a VNC profile for 127.0.0.1:port; answers the profile id.
  std::string SaveProfile(uint16_t port, const std::string& password = kServerPassword) {
    const credentials::Record r = testing::VNCPasswordRecord(password);
    const std::uint64_t epoch = runtime->Vault->State().Epoch;
    EXPECT_TRUE(runtime->Vault->Update(epoch, [&](vault::Tx& tx) { return credentials::Put(&tx, r); }));
    library::SaveResult saved;
    Status stored = runtime->Vault->Read(epoch, [&](vault::Store& store) -> Status {
      library::VaultEditor editor(&store);
      saved = library::SaveVNCWith(&editor, "", revision,
                                   library::VNCProfileDraft{"Xvnc", "127.0.0.1", port, "cred-vnc", true, false,
                                                            "disabled"});
      return saved.status;
    });
    EXPECT_TRUE(stored) << stored.error().Text();
    revision = saved.revision;
    Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&saved.profile);
    EXPECT_TRUE(m);
    return m ? m->ID : std::string();
  }

  v2::DesktopSessionProjection Connect(const std::string& profile, const std::string& op) {
    v2::DesktopConnectCommand c = Command("sessions.connect", op);
    c.Request.SessionConnect = v2::DesktopSessionConnectRequest{};
    c.Request.SessionConnect->Action.Kind = "initial";
    c.Request.SessionConnect->Action.ProfileID = profile;
    c.Request.SessionConnect->Action.ExpectedLibraryRevision = static_cast<std::int64_t>(revision);
    Result<v2::DesktopReplyResult> r = executor->Execute(Context::Background(), native, c);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    EXPECT_FALSE(r->Failure) << r->Failure->Code;
    if (!r->SessionDetail) return {};
    Result<v2::DesktopSessionDetailSnapshot> detail = json::FromValue<v2::DesktopSessionDetailSnapshot>(*r->SessionDetail);
    EXPECT_TRUE(detail);
    return detail ? detail->Session : v2::DesktopSessionProjection{};
  }
  // Waits for the manager to publish the session in a final or connected state; answers it.
  sessions::Snapshot AwaitSettled(const std::string& id) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    auto settled = [](const sessions::Snapshot& s) {
      return s.State == sessions::kConnected || s.State == sessions::kFailed || s.State == sessions::kClosed;
    };
    if (auto now = runtime->Sessions->Snapshot(id); now && settled(*now)) return *now;
    while (true) {
      Result<sessions::Event> e = subscription.Events->Receive(ctx);
      if (!e) return {};
      if (e->Snapshot.ID == id && settled(e->Snapshot)) return e->Snapshot;
    }
  }
  bool AwaitState(const std::string& id, std::string_view state) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    if (auto now = runtime->Sessions->Snapshot(id); now && now->State == state) return true;
    while (true) {
      Result<sessions::Event> e = subscription.Events->Receive(ctx);
      if (!e) return false;
      if (e->Snapshot.ID == id && e->Snapshot.State == state) return true;
    }
  }
  // Waits for the broker's next raised prompt.
  prompts::Prompt AwaitRaise() { return prompts_seen.AwaitRaise(); }
  std::size_t Raised() { return prompts_seen.Raised(); }
  Status Disconnect(const v2::DesktopSessionProjection& s) {
    return control->Disconnect(doc, s.SessionId, s.Generation);
  }

  std::unique_ptr<PaneWindow> window;
  std::unique_ptr<PaneApp> app;
  std::shared_ptr<nativeconnect::PresentationSources> sources = std::make_shared<nativeconnect::PresentationSources>();
  std::shared_ptr<nativeconnect::PresentationBinding> binding;
  localattach::testing::PageServer page;
  NoControls controls;
  Custody custody;
  std::uint64_t revision = 0;
  testing::PromptRecorder prompts_seen;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<SessionControl> control;
  std::unique_ptr<VNCSessions> vnc;
  std::unique_ptr<DomainHost> host;
  std::unique_ptr<Projection> projection;
  std::unique_ptr<CommandExecutor> executor;
  std::shared_ptr<uiprocessor::NativeDocument> native;
  std::shared_ptr<Document> doc;
  sessions::Subscription subscription;
};

// The page: noVNC over the attach descriptor's WebSocket; reports the canvas's size and the
// SHA-256 of its RGB bytes once five looks in a row agree.
std::string ViewerPage(const localattach::Descriptor& d) {
  return R"(<!doctype html><div id="screen"></div><script type="module">
import RFB from '/novnc/core/rfb.js';
const d = )" + d.ToJSON() + R"(;
const report = (q) => fetch('/report?' + q);
const ws = new WebSocket(d.wsUrl, ['kiv-vnc-v1']);
ws.binaryType = 'arraybuffer';
ws.onopen = () => {
  ws.send(JSON.stringify({v: 1, type: 'auth', token: d.token}));
  const rfb = new RFB(document.getElementById('screen'), ws, {shared: true});
  rfb.addEventListener('disconnect', (e) => report('disconnect=' + e.detail.clean));
  rfb.addEventListener('connect', () => {
    let last = '', same = 0;
    const look = async () => {
      const c = document.querySelector('#screen canvas');
      const img = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const rgb = new Uint8Array(c.width * c.height * 3);
      for (let i = 0, j = 0; i < img.length; i += 4) { rgb[j++] = img[i]; rgb[j++] = img[i + 1]; rgb[j++] = img[i + 2]; }
      const hex = [...new Uint8Array(await crypto.subtle.digest('SHA-256', rgb))]
          .map((b) => b.toString(16).padStart(2, '0')).join('');
      same = hex === last ? same + 1 : 0;
      last = hex;
      if (same === 5) report('size=' + c.width + 'x' + c.height + '&sha256=' + hex);
      else setTimeout(look, 100);
    };
    look();
  });
};
</script>)";
}

TEST_F(DesktopVNCTest, SelfSignedCertificateIsPromptedPinnedAndTheViewerShowsTheScreen) {
  Start(nullptr);
  if (HasFatalFailure()) return;
  const SelfSigned cert = MakeSelfSigned(dir_);
  rfbproxy::testing::Xvnc server(
      rfbproxy::testing::XvncConfig{"X509Vnc", kServerPassword, cert.cert_path, cert.key_path, 96, 64});
  ASSERT_TRUE(server.ok());
  const std::string profile = SaveProfile(server.port());
  ASSERT_FALSE(profile.empty());

  v2::DesktopSessionProjection started = Connect(profile, "op-1");
  ASSERT_FALSE(started.SessionId.empty());
  EXPECT_EQ(started.Provider, "vnc");
  // The certificate no root vouches for is put to the session's owner.
  const prompts::Prompt raised = AwaitRaise();
  ASSERT_FALSE(raised.ID.empty()) << "no certificate prompt";
  ASSERT_TRUE(raised.Certificate);
  EXPECT_EQ(raised.owner.Session, started.SessionId);
  EXPECT_EQ(raised.Certificate->Protocol, "vnc");
  ASSERT_TRUE(runtime->Prompts->RespondCertificate(raised.ID, raised.Certificate->Protocol,
                                                   raised.Certificate->AttemptID, "pin", raised.owner));
  sessions::Snapshot live = AwaitSettled(started.SessionId);
  ASSERT_EQ(live.State, sessions::kConnected) << live.Outcome.Code;
  EXPECT_EQ(live.Capabilities, (engine::Capabilities{false, true, true, false, true}));

  // The viewer: the ticket's page shows exactly the server's screen.
  rfbproxy::testing::XScreen screen(server.display());
  ASSERT_TRUE(screen.ok());
  screen.PaintRandom(11, 0, 0, 96, 64);
  const rfbproxy::testing::ViewerProbe::Frame truth = screen.Read();
  ASSERT_EQ(truth.width, 96u);
  Result<localattach::Descriptor> ticket = vnc->AttachVNC(doc, started.SessionId);
  ASSERT_TRUE(ticket) << ticket.error().Text();
  // The session's one viewer slot is taken.
  Result<localattach::Descriptor> second = vnc->AttachVNC(doc, started.SessionId);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrTerminalAttachmentUnavailable())) << second.error().Text();
  page.Serve(ViewerPage(*ticket));
  auto browser = std::make_unique<localattach::testing::Browser>(page.Origin() + "/");
  ASSERT_GT(browser->pid, 0);
  // XGetImage's pixels as RGB.
  Bytes rgb;
  for (std::size_t i = 0; i + 3 < truth.rgbx.size(); i += 4) {
    for (std::size_t k = 0; k < 3; k++) rgb.push_back(std::byte(truth.rgbx[i + k]));
  }
  EXPECT_EQ(page.Report(1), "size=96x64&sha256=" + encoding::HexEncode(crypto::Sha256(rgb)));
  // The viewer's manual lease is granted again only for its own document and ticket while the
  // presentation is visible; a lease still current stays as it is.
  {
    Result<std::shared_ptr<engine::Handle>> handle = runtime->Sessions->OwnedHandle(
        vnc->control().presentationSessionOwner(doc), started.SessionId, live.Generation);
    ASSERT_TRUE(handle) << handle.error().Text();
    auto scoped = std::dynamic_pointer_cast<scopedVNCHandle>(*handle);
    ASSERT_TRUE(scoped);
    std::shared_ptr<rfbproxy::ViewerAttachment> viewer = scoped->viewerTicket();
    ASSERT_TRUE(viewer);
    EXPECT_TRUE(scoped->regrantManual(doc, viewer, [] { return true; }));
    EXPECT_FALSE(scoped->regrantManual(doc, viewer, [] { return false; })) << "the presentation is not visible";
    EXPECT_FALSE(scoped->regrantManual(desktopstate::NewDocument("other", 1, nullptr), viewer, [] { return true; }));
    EXPECT_FALSE(scoped->regrantManual(doc, nullptr, [] { return true; }));
    EXPECT_TRUE(scoped->authorizeInput([] { return true; })) << "the lease still runs input";
  }
  // The viewer of a window's session going away ends the session.
  browser.reset();
  EXPECT_TRUE(AwaitState(started.SessionId, sessions::kClosed));

  // The pinned leaf is accepted on the next connect without a question.
  const std::size_t asked = Raised();
  v2::DesktopSessionProjection again = Connect(profile, "op-2");
  ASSERT_FALSE(again.SessionId.empty());
  live = AwaitSettled(again.SessionId);
  EXPECT_EQ(live.State, sessions::kConnected) << live.Outcome.Code;
  EXPECT_EQ(Raised(), asked);
  ASSERT_TRUE(Disconnect(again));
}

TEST_F(DesktopVNCTest, CertificateUnderATrustedRootConnectsWithoutAPrompt) {
  p2p::outbound::testing::TestPKI pki;
  Start(std::make_shared<vault::certtrust::SystemVerifier>(pki.dir() + "/ca.pem"));
  if (HasFatalFailure()) return;
  auto leaf = pki.Issue({}, {"127.0.0.1"});
  rfbproxy::testing::Xvnc server(
      rfbproxy::testing::XvncConfig{"X509Vnc", kServerPassword, leaf.cert_path, leaf.key_path, 96, 64});
  ASSERT_TRUE(server.ok());
  const std::string profile = SaveProfile(server.port());
  // The library page lists the profile as a VNC summary that can connect.
  Result<v2::DesktopSnapshot> listed = projection->Snapshot(doc);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->Library.Profiles.size(), 1u);
  ASSERT_TRUE(listed->Library.Profiles[0].Vnc);
  const v2::DesktopVncProfileSummary& summary = *listed->Library.Profiles[0].Vnc;
  EXPECT_EQ(summary.ID, profile);
  EXPECT_TRUE(summary.Available) << summary.UnavailableCode;
  EXPECT_EQ(summary.Host, "127.0.0.1");
  EXPECT_EQ(summary.Port, server.port());
  EXPECT_EQ(summary.CredentialID, "cred-vnc");

  v2::DesktopSessionProjection started = Connect(profile, "op-1");
  ASSERT_FALSE(started.SessionId.empty());
  sessions::Snapshot live = AwaitSettled(started.SessionId);
  EXPECT_EQ(live.State, sessions::kConnected) << live.Outcome.Code;
  EXPECT_EQ(Raised(), 0u);
  // No credential material stays leased once the handshake is done.
  EXPECT_EQ(credentials::RegistrationsOf(runtime->Vault.get(), "cred-vnc").leases, 0u);
  ASSERT_TRUE(Disconnect(started));
}

TEST_F(DesktopVNCTest, PasswordsOfMoreThanEightBytesAreRefusedBeforeTheServerSeesThem) {
  p2p::outbound::testing::TestPKI pki;
  Start(std::make_shared<vault::certtrust::SystemVerifier>(pki.dir() + "/ca.pem"));
  if (HasFatalFailure()) return;
  auto leaf = pki.Issue({}, {"127.0.0.1"});
  rfbproxy::testing::Xvnc server(
      rfbproxy::testing::XvncConfig{"X509Vnc", kServerPassword, leaf.cert_path, leaf.key_path, 96, 64});
  ASSERT_TRUE(server.ok());
  // Nine bytes whose first eight are the server's password: VNC authentication would use only
  // those eight and succeed, so only the length rule can refuse it.
  const std::string profile = SaveProfile(server.port(), std::string(kServerPassword) + "9");
  v2::DesktopSessionProjection started = Connect(profile, "op-1");
  ASSERT_FALSE(started.SessionId.empty());
  sessions::Snapshot ended = AwaitSettled(started.SessionId);
  EXPECT_EQ(ended.State, sessions::kFailed);
}

TEST_F(DesktopVNCTest, AWindowlessSessionRelaysToOneViewerWithoutAViewerOwner) {
  p2p::outbound::testing::TestPKI pki;
  Start(std::make_shared<vault::certtrust::SystemVerifier>(pki.dir() + "/ca.pem"));
  if (HasFatalFailure()) return;
  auto leaf = pki.Issue({}, {"127.0.0.1"});
  rfbproxy::testing::Xvnc server(
      rfbproxy::testing::XvncConfig{"X509Vnc", kServerPassword, leaf.cert_path, leaf.key_path, 96, 64});
  ASSERT_TRUE(server.ok());
  const std::string profile = SaveProfile(server.port());
  // A document without a window.
  std::shared_ptr<Document> windowless = desktopstate::NewDocument("doc-headless", 1, nullptr);
  ASSERT_TRUE(runtime->admit(windowless));
  Result<SessionControl::SessionRef> started =
      control->Connect(windowless, "op-1", profile, static_cast<std::int64_t>(revision));
  ASSERT_TRUE(started) << started.error().Text();
  sessions::Snapshot live = AwaitSettled(started->first);
  ASSERT_EQ(live.State, sessions::kConnected) << live.Outcome.Code;
  EXPECT_EQ(live.Capabilities, (engine::Capabilities{false, true, true, false, false})) << "no automation";

  Result<localattach::Descriptor> ticket = vnc->AttachVNC(windowless, started->first);
  ASSERT_TRUE(ticket) << ticket.error().Text();
  Result<localattach::Descriptor> second = vnc->AttachVNC(windowless, started->first);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrTerminalAttachmentUnavailable())) << second.error().Text();
  // Another document cannot attach to it.
  Result<localattach::Descriptor> foreign = vnc->AttachVNC(doc, started->first);
  EXPECT_FALSE(foreign);

  // The ticket's viewer is relayed to the remote: the local RFB handshake begins.
  auto viewer = localattach::testing::Page::Open(runtime->VNC->WebSocketOrigin().substr(5),
                                                 localattach::testing::TargetOf(ticket->WSURL), page.Origin(),
                                                 std::string(localattach::vnc::kSubprotocol));
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->SendText(localattach::testing::AuthMessage(ticket->Token)));
  std::string seen;
  while (seen.size() < 12) {
    auto r = viewer->Read();
    ASSERT_TRUE(r.ok) << seen;
    seen.append(reinterpret_cast<const char*>(r.data.data()), r.data.size());
  }
  EXPECT_EQ(seen.substr(0, 12), "RFB 003.008\n");
  // A document without a window never shows a viewer: its visible rectangle is refused with the
  // request echoed, and nothing is recorded.
  v2::DesktopCanvasRectRequest rect;
  rect.ContextGeneration = static_cast<std::int64_t>(windowless->Epoch);
  rect.SessionID = started->first;
  rect.Generation = started->second;
  rect.LayoutGeneration = 7;
  rect.Visible = true;
  rect.Rect = v2::DesktopCanvasRect{*json::Value::FromDouble(0), *json::Value::FromDouble(0),
                                    *json::Value::FromDouble(96), *json::Value::FromDouble(64)};
  rect.DevicePixelRatio = *json::Value::FromDouble(1);
  VncPresentationOutcome refused = applyVNCPresentation(*vnc, Context::Background(), windowless, rect);
  ASSERT_FALSE(refused.status);
  EXPECT_TRUE(Is(refused.status.error(), ErrNativeRDPCanvasUnavailable())) << refused.status.error().Text();
  EXPECT_EQ(refused.result.SessionId, started->first);
  EXPECT_EQ(refused.result.Generation, started->second);
  EXPECT_EQ(refused.result.LayoutGeneration, 7);
  EXPECT_FALSE(refused.result.Applied);
  EXPECT_FALSE(refused.result.Visible);
  {
    std::lock_guard lock(windowless->vncMu);
    EXPECT_FALSE(windowless->vncPresentation);
    EXPECT_EQ(windowless->vncLayoutWatermark, 0u);
  }
  ASSERT_TRUE(control->Disconnect(windowless, started->first, started->second));
}

// Polls `done` for up to 10 s.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The page's canvas rectangles move the document's VNC presentation, which decides whether the
// viewer's manual lease runs input and whether an AI task may take the session's input.
TEST_F(DesktopVNCTest, CanvasRectanglesDecideTheViewersInputAndATasksReservation) {
  p2p::outbound::testing::TestPKI pki;
  Start(std::make_shared<vault::certtrust::SystemVerifier>(pki.dir() + "/ca.pem"));
  if (HasFatalFailure()) return;
  CommandOperations ops = control->Operations();
  ops.CanvasRect = CanvasRectOperation(*vnc);
  CommandExecutor canvas(*host, *projection, ops);

  auto leaf = pki.Issue({}, {"127.0.0.1"});
  rfbproxy::testing::Xvnc server(
      rfbproxy::testing::XvncConfig{"X509Vnc", kServerPassword, leaf.cert_path, leaf.key_path, 96, 64});
  ASSERT_TRUE(server.ok());
  const std::string profile = SaveProfile(server.port());
  v2::DesktopSessionProjection started = Connect(profile, "op-1");
  ASSERT_FALSE(started.SessionId.empty());
  sessions::Snapshot live = AwaitSettled(started.SessionId);
  ASSERT_EQ(live.State, sessions::kConnected) << live.Outcome.Code;
  std::shared_ptr<scopedVNCHandle> handle = vncSession(*vnc, doc, started.SessionId, live.Generation);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(vncSession(*vnc, doc, started.SessionId, live.Generation + 1)) << "another generation";

  struct Rect {
    std::string session;
    std::int64_t layout = 0;
    bool visible = true;
    std::int64_t context = 0;  // 0: the document's epoch
    double width = 320;
    bool ratio = true;
  };
  auto place = [&](const Rect& q) {
    v2::DesktopConnectCommand c = Command("sessions.canvasRect", "op-rect");
    v2::DesktopCanvasRectRequest r;
    r.ContextGeneration = q.context ? q.context : static_cast<std::int64_t>(doc->Epoch);
    r.SessionID = q.session.empty() ? started.SessionId : q.session;
    r.Generation = static_cast<std::int64_t>(live.Generation);
    r.LayoutGeneration = q.layout;
    r.Visible = q.visible;
    if (q.visible) {
      r.Rect = v2::DesktopCanvasRect{*json::Value::FromDouble(10.5), *json::Value::FromDouble(4),
                                     *json::Value::FromDouble(q.width), *json::Value::FromDouble(200)};
      if (q.ratio) r.DevicePixelRatio = *json::Value::FromDouble(1.5);
    }
    r.RequestNonce = "nonce-" + std::to_string(q.layout);
    c.Request.CanvasRect = r;
    return canvas.Execute(Context::Background(), native, c);
  };
  // "applied/visible", or the refusal: "error:TEXT" or "failure:CODE".
  auto answer = [](const Result<v2::DesktopReplyResult>& r) -> std::string {
    if (!r) return "error:" + r.error().Text();
    if (r->Failure) return "failure:" + r->Failure->Code;
    if (!r->CanvasRect) return "no result";
    Result<v2::DesktopCanvasRectResult> got = json::FromValue<v2::DesktopCanvasRectResult>(*r->CanvasRect);
    if (!got) return "unreadable";
    return std::string(got->Applied ? "applied" : "kept") + "/" + (got->Visible ? "visible" : "hidden");
  };
  const std::string canvas_failure = "failure:" + domainFailure(ErrNativeRDPCanvasUnavailable()).Code;

  // Shown before the viewer attaches: the record waits for its ticket.
  EXPECT_EQ(answer(place({"", 1})), "applied/visible");
  EXPECT_EQ(handle->AutomationTarget(), nullptr) << "a session without a viewer gives a task no target";
  Result<localattach::Descriptor> ticket = vnc->AttachVNC(doc, started.SessionId);
  ASSERT_TRUE(ticket) << ticket.error().Text();
  std::shared_ptr<rfbproxy::ViewerAttachment> viewer = handle->viewerTicket();
  ASSERT_TRUE(viewer);
  EXPECT_TRUE(vncPresentationVisible(doc, handle, viewer)) << "the reservation gave the record its ticket";
  auto page_viewer = localattach::testing::Page::Open(runtime->VNC->WebSocketOrigin().substr(5),
                                                      localattach::testing::TargetOf(ticket->WSURL), page.Origin(),
                                                      std::string(localattach::vnc::kSubprotocol));
  ASSERT_TRUE(page_viewer);
  ASSERT_TRUE(page_viewer->SendText(localattach::testing::AuthMessage(ticket->Token)));
  auto input_runs = [&] { return handle->authorizeInput([] { return true; }); };
  ASSERT_TRUE(Eventually(input_runs)) << "the viewer's manual lease was never granted";
  // The lease the viewer got on attaching follows the window: no input while it is not focused.
  window->focused = false;
  (void)binding->SampleRemotePane();
  EXPECT_FALSE(input_runs()) << "the attached viewer of an unfocused window runs input";
  window->focused = true;
  (void)binding->SampleRemotePane();
  EXPECT_TRUE(input_runs());

  std::shared_ptr<aitasks::taskPresentationOwner> task = TaskVNCPresentations(*vnc)(handle, doc);
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->current());
  EXPECT_TRUE(task->visible());
  // A task finds the session's automation target where the Runtime looks for it: the current
  // viewer's, which opens while that viewer is current.
  auto source = std::dynamic_pointer_cast<automation::TargetSource>(std::shared_ptr<engine::Handle>(handle));
  ASSERT_TRUE(source);
  std::shared_ptr<automation::Target> target = source->AutomationTarget();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->Protocol(), "vnc");
  Result<std::shared_ptr<automation::Session>> opened = target->Open(Context::Background(), live.Generation);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE((*opened)->Release(Context::Background()));

  // Refusals leave the presentation and the watermark as they were.
  const struct {
    const char* name;
    Rect rect;
    std::string want;
  } refusals[] = {
      {"another context generation",
       {"", 9, true, static_cast<std::int64_t>(doc->Epoch) + 1},
       "error:DOCUMENT_AUTHORITY_REVOKED"},
      {"layout generation 0", {"", 0}, "error:DOCUMENT_AUTHORITY_REVOKED"},
      {"hidden at layout generation 0", {"", 0, false}, "error:DOCUMENT_AUTHORITY_REVOKED"},
      {"not a VNC session of the document", {"sess-elsewhere", 9}, "failure:TARGET_UNAVAILABLE"},
      {"visible without a pixel ratio", {"", 9, true, 0, 320, false}, canvas_failure},
      {"visible with width 0", {"", 9, true, 0, 0}, canvas_failure},
      {"visible with a negative width", {"", 9, true, 0, -5}, canvas_failure},
      {"a layout generation already applied", {"", 1}, "kept/visible"},
  };
  for (const auto& c : refusals) EXPECT_EQ(answer(place(c.rect)), c.want) << c.name;
  EXPECT_TRUE(vncPresentationVisible(doc, handle, viewer));
  EXPECT_TRUE(input_runs());

  // Hiding the viewer revokes its manual lease; a task can neither see nor reserve the session.
  const std::optional<sessions::ResourceIdentity> shown_lease = runtime->Focus->CustodySnapshot().Active;
  ASSERT_TRUE(shown_lease);
  EXPECT_EQ(answer(place({"", 2, false})), "applied/hidden");
  EXPECT_FALSE(vncPresentationVisible(doc, handle, viewer));
  EXPECT_FALSE(input_runs()) << "the hidden viewer's lease still runs input";
  EXPECT_FALSE(runtime->Focus->CustodySnapshot().Active) << "the hidden viewer's lease was not revoked";
  EXPECT_TRUE(task->current());
  EXPECT_FALSE(task->visible());
  EXPECT_EQ(task->reserve(), nullptr);
  // Asked directly, the reservation's commit guard still finds no visible presentation.
  EXPECT_EQ(std::static_pointer_cast<taskVNCPresentation>(task)->reserveSelected(), nullptr);
  EXPECT_EQ(answer(place({"", 2, false})), "kept/hidden");

  // Showing it again grants a new lease.
  EXPECT_EQ(answer(place({"", 3})), "applied/visible");
  EXPECT_TRUE(input_runs()) << "the shown viewer got no lease back";
  const std::optional<sessions::ResourceIdentity> regranted = runtime->Focus->CustodySnapshot().Active;
  ASSERT_TRUE(regranted);
  EXPECT_NE(regranted->ResourceID, shown_lease->ResourceID) << "showing again grants a new lease";
  EXPECT_TRUE(task->visible());

  // A task's reservation takes the input from the viewer until it is released.
  std::shared_ptr<focus::AutomationReservation> reserved = task->reserve();
  ASSERT_NE(reserved, nullptr);
  EXPECT_FALSE(input_runs()) << "the viewer types into a session a task reserved";
  EXPECT_TRUE(reserved->Release());
  task->regrant();
  EXPECT_TRUE(Eventually(input_runs)) << "the manual lease did not come back after the task";

  // The window losing focus stops the viewer's input at once, and a visible rectangle from it is
  // refused; focus back, the same lease runs input again.
  window->focused = false;
  (void)binding->SampleRemotePane();
  EXPECT_FALSE(input_runs()) << "an unfocused window's viewer runs input";
  EXPECT_FALSE(task->visible());
  EXPECT_EQ(answer(place({"", 4})), canvas_failure);
  window->focused = true;
  (void)binding->SampleRemotePane();
  EXPECT_TRUE(input_runs());
  EXPECT_EQ(answer(place({"", 4})), "applied/visible") << "the refused rectangle consumed its layout generation";

  // The viewer going away ends the window's session and the task's presentation with it.
  page_viewer.reset();
  EXPECT_TRUE(AwaitState(started.SessionId, sessions::kClosed));
  EXPECT_FALSE(task->current());
  EXPECT_FALSE(task->visible());
}

// Showing a second session's viewer in the same document takes the manual lease from the first.
// The page lays a session's canvas out before its viewer attaches, as it does for every viewer.
TEST_F(DesktopVNCTest, ShowingAnotherSessionRevokesThePreviouslyPresentedViewersLease) {
  p2p::outbound::testing::TestPKI pki;
  Start(std::make_shared<vault::certtrust::SystemVerifier>(pki.dir() + "/ca.pem"));
  if (HasFatalFailure()) return;
  auto leaf = pki.Issue({}, {"127.0.0.1"});
  rfbproxy::testing::Xvnc first_server(
      rfbproxy::testing::XvncConfig{"X509Vnc", kServerPassword, leaf.cert_path, leaf.key_path, 96, 64});
  rfbproxy::testing::Xvnc second_server(
      rfbproxy::testing::XvncConfig{"X509Vnc", kServerPassword, leaf.cert_path, leaf.key_path, 64, 48});
  ASSERT_TRUE(first_server.ok());
  ASSERT_TRUE(second_server.ok());

  struct Live {
    v2::DesktopSessionProjection started;
    std::uint64_t generation = 0;
    std::shared_ptr<scopedVNCHandle> handle;
    std::shared_ptr<rfbproxy::ViewerAttachment> viewer;
    std::unique_ptr<localattach::testing::Page> page;
    bool InputRuns() const { return handle->authorizeInput([] { return true; }); }
  };
  // Connects, shows the session's canvas at the layout generation (then runs `present_shown`),
  // then attaches its viewer.
  std::function<void()> present_shown;
  auto present = [&](std::uint16_t port, const std::string& op, std::uint64_t layout, Live& out) {
    const std::string profile = SaveProfile(port);
    out.started = Connect(profile, op);
    ASSERT_FALSE(out.started.SessionId.empty());
    sessions::Snapshot live = AwaitSettled(out.started.SessionId);
    ASSERT_EQ(live.State, sessions::kConnected) << live.Outcome.Code;
    out.generation = live.Generation;
    out.handle = vncSession(*vnc, doc, out.started.SessionId, live.Generation);
    ASSERT_TRUE(out.handle);
    v2::DesktopCanvasRectResult shown =
        applyVNCPresentationOwned(doc, out.handle, nullptr, out.started.SessionId, out.generation, layout, true);
    EXPECT_TRUE(shown.Applied);
    EXPECT_TRUE(shown.Visible);
    if (present_shown) present_shown();
    Result<localattach::Descriptor> ticket = vnc->AttachVNC(doc, out.started.SessionId);
    ASSERT_TRUE(ticket) << ticket.error().Text();
    out.viewer = out.handle->viewerTicket();
    ASSERT_TRUE(out.viewer);
    out.page = localattach::testing::Page::Open(runtime->VNC->WebSocketOrigin().substr(5),
                                                localattach::testing::TargetOf(ticket->WSURL), page.Origin(),
                                                std::string(localattach::vnc::kSubprotocol));
    ASSERT_TRUE(out.page);
    ASSERT_TRUE(out.page->SendText(localattach::testing::AuthMessage(ticket->Token)));
    ASSERT_TRUE(Eventually([&] { return out.InputRuns(); })) << "no manual lease for " << op;
  };
  Live first, second;
  ASSERT_NO_FATAL_FAILURE(present(first_server.port(), "op-1", 1, first));
  EXPECT_TRUE(vncPresentationVisible(doc, first.handle, first.viewer));
  const std::optional<sessions::ResourceIdentity> first_lease = runtime->Focus->CustodySnapshot().Active;
  ASSERT_TRUE(first_lease);

  // The second canvas shown revokes the first viewer's lease before the second viewer attaches.
  present_shown = [&] {
    const std::optional<sessions::ResourceIdentity> held = runtime->Focus->CustodySnapshot().Active;
    EXPECT_FALSE(held && held->ResourceID == first_lease->ResourceID) << "the first viewer's lease is still held";
    EXPECT_FALSE(first.InputRuns());
  };
  ASSERT_NO_FATAL_FAILURE(present(second_server.port(), "op-2", 2, second));
  EXPECT_TRUE(vncPresentationVisible(doc, second.handle, second.viewer));
  EXPECT_FALSE(vncPresentationVisible(doc, first.handle, first.viewer));
  EXPECT_FALSE(vncManualVisible(doc, first.handle, first.viewer)) << "the replaced viewer still counts as visible";
  EXPECT_FALSE(first.InputRuns());
  EXPECT_TRUE(second.InputRuns());
  const std::optional<sessions::ResourceIdentity> active = runtime->Focus->CustodySnapshot().Active;
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Session, second.started.SessionId);
  EXPECT_FALSE(first.handle->regrantManual(doc, first.viewer, [&] {
    return vncPresentationVisible(doc, first.handle, first.viewer);
  })) << "a viewer the page no longer presents gets its lease back";

  // A layout generation not above the watermark changes nothing, whichever session it names.
  v2::DesktopCanvasRectResult stale =
      applyVNCPresentationOwned(doc, first.handle, first.viewer, first.started.SessionId, first.generation, 2, true);
  EXPECT_FALSE(stale.Applied);
  EXPECT_FALSE(stale.Visible);
  EXPECT_TRUE(vncPresentationVisible(doc, second.handle, second.viewer));
  EXPECT_TRUE(second.InputRuns());
  ASSERT_TRUE(Disconnect(second.started));
  ASSERT_TRUE(Disconnect(first.started));
}

// A save refused inside its commit (here: a credential that does not exist) takes the
// credential's gate like any save; once nobody holds it, it leaves the Runtime's map, so a page
// naming credentials that never existed cannot grow it.
TEST_F(DesktopVNCTest, RefusedSavesLeaveNoCredentialGateBehind) {
  ASSERT_NO_FATAL_FAILURE(Start(nullptr));
  {
    std::lock_guard source(runtime->mu);
    runtime->libraryScopes = nullptr;
  }
  for (int i = 0; i < 50; ++i) {
    library::SaveResult refused = vnc->SaveVNC(
        doc, "", revision,
        library::VNCProfileDraft{"Gate", "127.0.0.1", 5900, "cred-missing-" + std::to_string(i), true, false, "disabled"});
    ASSERT_FALSE(refused.status) << i;
  }
  std::lock_guard source(runtime->mu);
  EXPECT_TRUE(runtime->credentialGates.empty()) << runtime->credentialGates.size() << " gates left";
}

}  // namespace
}  // namespace kiv::clients::desktop
