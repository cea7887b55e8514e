#include "clients/desktop/session_list.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/json/json.h"
#include "base/json/lenient.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktop/projection.h"
#include "clients/desktop/rdp_runtime.h"
#include "clients/desktop/session_lifetime.h"
#include "clients/desktop/vnc_session.h"
#include "clients/engine/diagnostic.h"
#include "clients/engine/engine_testing.h"
#include "clients/kivsession/native.h"
#include "clients/library/library.h"
#include "clients/prompts/prompts.h"
#include "clients/providers/providers.h"
#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/conn_testing.h"
#include "clients/streamsessions/reconnect.h"
#include "clients/streamsessions/reconnect_engine.h"
#include "clients/streamsessions/stream_connection.h"
#include "clients/uiprocessor/processor_testing.h"

namespace kiv::clients::desktop {
namespace {

namespace v2 = contract::desktopconnectv2;
namespace ss = streamsessions;
using rfbproxy::testing::Msg;

// A canvas handle whose remote audio is supported and switched off.
struct AudioHandle final : engine::Handle, kivsession::AudioPlayback {
  engine::Capabilities Capabilities() override { return {false, true, true, true, false}; }
  Status Close() override { return Ok(); }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return done; }
  engine::Surface Surface() override { return std::string(engine::kSurfaceCanvas); }
  std::pair<bool, bool> AudioState() override { return {true, false}; }
  Status SetAudioEnabled(bool) override { return Ok(); }
  std::shared_ptr<engine::OutcomeQueue> done = std::make_shared<engine::OutcomeQueue>(1);
};

// A live RFB session over a scripted server that offered security type None; its negotiated facts
// are then set to a pattern no handshake yields, so the list shows the proxy's own.
std::shared_ptr<rfbproxy::Remote> ScriptedRemote() {
  Msg init;
  init.U16(8).U16(8).U8(32).U8(24).U8(0).U8(1).U16(255).U16(255).U16(255).U8(16).U8(8).U8(0).Fill(3, 0);
  init.U32(4).Text("desk");
  Msg script;
  script.Text("RFB 003.008\n").U8(1).U8(1).U32(0).Append(init.bytes());
  rfbproxy::Options options;
  options.Policy = std::string("none");
  auto remote = rfbproxy::Connect(Context::Background(),
                                  std::make_unique<rfbproxy::testing::BytesConn>(script.take()), std::move(options));
  if (!remote) {
    ADD_FAILURE() << remote.error().Text();
    return nullptr;
  }
  (*remote)->Security = rfbproxy::Security{true, false, true, false, "VeNCrypt-X509", "VNCAuth"};
  return *remote;
}

std::shared_ptr<scopedVNCHandle> ProxyHandle() {
  scopedVNCHandle::Config config;
  config.remote = ScriptedRemote();
  return std::make_shared<scopedVNCHandle>(std::move(config));
}

std::shared_ptr<engine::Handle> Wrapped(std::shared_ptr<engine::Handle> inner) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  return std::make_shared<ss::reconnectHandle>(std::move(inner), nullptr, std::make_shared<Canceler>(std::move(cancel)),
                                               nullptr);
}

std::shared_ptr<engine::Handle> LinkRDP(std::string path) {
  rdpWireHandle::Parts parts;
  parts.inner = std::make_shared<engine::ScriptedHandle>();
  parts.networkStatus = [path] { return std::make_pair(path, engine::Outcome{}); };
  return std::make_shared<rdpWireHandle>(std::move(parts));
}

// A reconnect cycle with the given status.
std::shared_ptr<ss::ruzOzarReconnect> Cycle(std::string state, std::string reason, bool automatic = false,
                                            bool waiting = false, std::uint64_t generation = 1) {
  auto cycle = ss::ruzOzarReconnect::New(Context::Background(), generation, automatic);
  cycle->update(state, reason);
  cycle->waiting = waiting;
  return cycle;
}

engine::Outcome Code(std::string code, engine::RDPFailureDiagnostic rdp = {}) { return engine::Outcome{code, rdp}; }

struct Failure {
  std::string klass, code;
  bool retryable;
};

std::string Encoded(const v2::DesktopSessionProjection& s) {
  return json::Encode(v2::EncodeDesktopRecord(s), {});
}

TEST(SessionListTest, EachSessionKindShowsItsStatusActionsAndFailure) {
  v2::DesktopHostKeyPrompt current;
  current.PromptId = "pr-1";
  current.SessionId = "s-1";
  current.Generation = 3;
  v2::DesktopHostKeyPrompt later = current;
  later.PromptId = "pr-2";
  v2::DesktopHostKeyPrompt older = current;
  older.PromptId = "pr-0";
  older.Generation = 2;
  using Check = std::function<void(const v2::DesktopSessionProjection&)>;
  struct Row {
    const char* name;
    std::string provider;
    bool ruri;
    std::string state;
    engine::Outcome outcome;
    std::function<void(desktopstate::sessionMeta&)> setup;
    std::function<std::shared_ptr<engine::Handle>()> handle;
    SessionListView view;
    std::vector<v2::DesktopHostKeyPrompt> prompts;
    bool listed;
    std::string status;
    std::vector<std::string> actions;
    std::optional<Failure> failure;
    Check more;
  };
  const auto none = [](desktopstate::sessionMeta&) {};
  const auto no_handle = []() -> std::shared_ptr<engine::Handle> { return nullptr; };
  const auto terminal = []() -> std::shared_ptr<engine::Handle> {
    return std::make_shared<engine::ScriptedHandle>(std::string(engine::kSurfaceTerminal));
  };
  const auto audio = []() -> std::shared_ptr<engine::Handle> { return std::make_shared<AudioHandle>(); };
  const auto proxy = []() -> std::shared_ptr<engine::Handle> { return ProxyHandle(); };
  const auto cycle = [](std::string state, std::string reason, bool automatic = false, bool waiting = false) {
    return [=](desktopstate::sessionMeta& r) { r.reconnect = Cycle(state, reason, automatic, waiting); };
  };
  const auto stream = [](std::shared_ptr<ss::ruzOzarReconnect> c) {
    return [c](desktopstate::sessionMeta& r) {
      r.reconnect = c;
      r.stream = ss::streamConnection::newStreamConnection(Context::Background(), 3, nullptr);
    };
  };
  const SessionListView plain;
  SessionListView audible;
  audible.audioControl = true;
  SessionListView canvas = audible;
  canvas.canvas_host = true;
  const Check terminal_entry = [](const v2::DesktopSessionProjection& s) {
    EXPECT_EQ(s.Provider, "ssh");
    EXPECT_EQ(s.Surface, "terminal");
  };

  const Row rows[] = {
      {"connected SSH", "ssh", false, "connected", {}, none, terminal, plain, {}, true, "connected",
       {"disconnect", "terminalAttach"}, std::nullopt, terminal_entry},
      {"failed SSH, unavailable", "ssh", false, "failed", Code("unavailable"), none, no_handle, plain, {}, true,
       "failed", {"retry"}, Failure{"unavailable", "SSH_CONFIGURATION_UNAVAILABLE", false}, terminal_entry},
      {"failed SSH, any other outcome", "ssh", false, "failed", Code("authenticationFailed"), none, no_handle, plain,
       {}, true, "failed", {"retry"}, Failure{"transport", "SSH_CONNECTION_FAILED", true}, nullptr},
      {"failed SSH with a link network code", "ssh", false, "failed", Code("STREAM_NOT_READY"), none, no_handle,
       plain, {}, true, "failed", {"retry"}, Failure{"transport", "STREAM_NOT_READY", true}, nullptr},
      {"closed", "ssh", false, "closed", Code("closed"), none, no_handle, plain, {}, true, "disconnected", {"retry"},
       std::nullopt, nullptr},
      {"disconnecting", "ssh", false, "disconnecting", {}, none, no_handle, plain, {}, true, "disconnecting", {},
       std::nullopt,
       [](const v2::DesktopSessionProjection& s) {
         EXPECT_NE(Encoded(s).find(R"("supportedActions":[])"), std::string::npos) << Encoded(s);
       }},
      {"connecting", "ssh", false, "connecting", {}, none, no_handle, plain, {}, true, "connecting", {"disconnect"},
       std::nullopt, nullptr},
      {"host-key prompt of the session's generation, the last one winning", "ssh", false, "connecting", {}, none,
       no_handle, plain, {older, current, later}, true, "awaitingHostKey", {"disconnect"}, std::nullopt,
       [](const v2::DesktopSessionProjection& s) { EXPECT_EQ(s.PromptId, "pr-2"); }},
      {"host-key prompt of an older generation", "ssh", false, "connecting", {}, none, no_handle, plain, {older},
       true, "connecting", {"disconnect"}, std::nullopt,
       [](const v2::DesktopSessionProjection& s) { EXPECT_TRUE(s.PromptId.empty()); }},

      {"connected VNC through the RFB proxy", "vnc", false, "connected", {}, none, proxy, plain, {}, true,
       "connected", {"disconnect", "vncAttach"}, std::nullopt,
       [](const v2::DesktopSessionProjection& s) {
         EXPECT_EQ(s.Provider, "vnc");
         EXPECT_EQ(s.Surface, "canvas");
         ASSERT_TRUE(s.Security);
         EXPECT_TRUE(s.Security->Encrypted);
         EXPECT_FALSE(s.Security->CredentialProtected);
         EXPECT_TRUE(s.Security->UserAuthenticated);
         EXPECT_FALSE(s.Security->ServerAuthenticated);
         EXPECT_EQ(s.Security->TransportType, "VeNCrypt-X509");
         EXPECT_EQ(s.Security->AuthType, "VNCAuth");
       }},
      {"connected VNC behind a reconnect wrapper", "vnc", true, "connected", {}, none,
       [] { return Wrapped(ProxyHandle()); }, plain, {}, true, "connected", {"disconnect", "vncAttach"},
       std::nullopt, [](const v2::DesktopSessionProjection& s) { EXPECT_TRUE(s.Security); }},
      {"connected VNC whose handle is no VNC proxy handle", "vnc", false, "connected", {}, none,
       [] { return std::shared_ptr<engine::Handle>(std::make_shared<engine::ScriptedHandle>()); }, plain, {}, false,
       "", {}, std::nullopt, nullptr},
      {"connected VNC whose handle cannot be obtained", "vnc", false, "connected", {}, none, no_handle, plain, {},
       false, "", {}, std::nullopt, nullptr},
      {"failed VNC, certificate invalid", "vnc", false, "failed", Code("certificateInvalid"), none, no_handle, plain,
       {}, true, "failed", {"retry"}, Failure{"transport", "VNC_CERTIFICATE_INVALID", false},
       [](const v2::DesktopSessionProjection& s) { EXPECT_FALSE(s.Security); }},
      {"failed VNC, handshake expired", "vnc", false, "failed", Code("handshakeExpired"), none, no_handle, plain, {},
       true, "failed", {"retry"}, Failure{"transport", "VNC_HANDSHAKE_EXPIRED", true}, nullptr},
      {"failed VNC, unavailable", "vnc", false, "failed", Code("unavailable"), none, no_handle, plain, {}, true,
       "failed", {"retry"}, Failure{"unavailable", "VNC_CONFIGURATION_UNAVAILABLE", false}, nullptr},
      {"failed VNC, any other outcome", "vnc", false, "failed", Code("failed"), none, no_handle, plain, {}, true,
       "failed", {"retry"}, Failure{"transport", "VNC_CONNECTION_FAILED", true}, nullptr},
      {"failed link VNC whose cycle lost the transport", "vnc", true, "failed", Code("failed"),
       cycle("offline", "transportLost"), no_handle, plain, {}, true, "failed", {"retry"},
       Failure{"transport", "KIV_RURI_TRANSPORT_LOST", true}, nullptr},
      {"failed link VNC with an invalid certificate", "vnc", true, "failed", Code("certificateInvalid"), none,
       no_handle, plain, {}, true, "failed", {"retry"}, Failure{"transport", "KIV_RURI_TRUST_REQUIRED", true},
       nullptr},

      {"link RDP blocked for revoked access", "rdp", true, "failed", Code("failed"),
       cycle("blocked", "accessRevoked"), no_handle, plain, {}, true, "failed", {},
       Failure{"transport", "KIV_RURI_ACCESS_REVOKED", false}, nullptr},
      {"stream refused a console resume", "stream", false, "failed",
       Code("KIV_RURI_NATIVE_CONSOLE_RESUME_NOT_PERMITTED"), none, no_handle, plain, {}, true, "failed", {},
       Failure{"transport", "KIV_RURI_NATIVE_CONSOLE_RESUME_NOT_PERMITTED", false},
       [](const v2::DesktopSessionProjection& s) {
         ASSERT_TRUE(s.RuriRecovery);
         EXPECT_EQ(s.RuriRecovery->State, "blocked");
         EXPECT_TRUE(s.RuriRecovery->Origin.empty());
       }},
      {"stream reconnecting in an automatic cycle that waits", "stream", false, "connecting", {},
       stream(Cycle("reconnecting", "none", true, true)), no_handle, plain, {}, true, "connecting",
       {"disconnect", "retry"}, std::nullopt,
       [](const v2::DesktopSessionProjection& s) {
         ASSERT_TRUE(s.RuriRecovery);
         EXPECT_EQ(s.RuriRecovery->Origin, "automaticStream");
         EXPECT_EQ(s.RuriRecovery->State, "reconnecting");
         ASSERT_TRUE(s.StreamHost);
         EXPECT_EQ(s.StreamHost->Phase, "reconnecting");
         EXPECT_EQ(s.StreamHost->Generation, 3);
         EXPECT_EQ(s.StreamHost->Desktop, "unknown");
         EXPECT_EQ(s.StreamHost->Mode, "unknown");
         EXPECT_EQ(s.StreamHost->UnattendedConsent, "unknown");
         EXPECT_EQ(s.StreamHost->Sas.Availability, "unknown");
         EXPECT_FALSE(s.StreamHost->StatusExpiresAtMs);
         EXPECT_EQ(s.Surface, "canvas");
       }},
      {"stream reconnecting in an automatic cycle mid-attempt", "stream", false, "connecting", {},
       stream(Cycle("reconnecting", "none", true, false)), no_handle, plain, {}, true, "connecting", {"disconnect"},
       std::nullopt, nullptr},
      {"stream in a manual cycle", "stream", false, "connecting", {}, stream(Cycle("reconnecting", "none")),
       no_handle, plain, {}, true, "connecting", {"disconnect"}, std::nullopt,
       [](const v2::DesktopSessionProjection& s) {
         ASSERT_TRUE(s.RuriRecovery);
         EXPECT_TRUE(s.RuriRecovery->Origin.empty());
       }},
      {"stream failed for a certificate mismatch", "stream", false, "failed", Code("STREAM_CERT_MISMATCH"), none,
       no_handle, plain, {}, true, "failed", {"retry"}, Failure{"transport", "STREAM_CERT_MISMATCH", true}, nullptr},
      {"connected stream without a cycle: ready, its stream block from the connection", "stream", false, "connected",
       {}, stream(nullptr), no_handle, plain, {}, true, "connected", {"disconnect"}, std::nullopt,
       [](const v2::DesktopSessionProjection& s) {
         ASSERT_TRUE(s.RuriRecovery);
         EXPECT_EQ(s.RuriRecovery->State, "ready");
         ASSERT_TRUE(s.StreamHost);
         EXPECT_EQ(s.StreamHost->Generation, 3);
         EXPECT_NE(s.StreamHost->Phase, "reconnecting");
       }},

      {"failed RDP with a valid diagnostic", "rdp", false, "failed", Code("failed", {0x80, 3, 2}), none, no_handle,
       plain, {}, true, "failed", {"retry"},
       Failure{"transport", "RDP_CONNECTION_FAILED_E00000080_CERT_SUPPLIED", true}, nullptr},
      {"failed RDP with an invalid diagnostic", "rdp", false, "failed", Code("failed", {1, 12, 0}), none, no_handle,
       plain, {}, true, "failed", {"retry"}, Failure{"transport", "", true}, nullptr},
      {"failed RDP, unavailable", "rdp", false, "failed", Code("unavailable"), none, no_handle, plain, {}, true,
       "failed", {"retry"}, Failure{"unavailable", "RDP_CONFIGURATION_UNAVAILABLE", false}, nullptr},
      {"connected RDP with audio and the audio control", "rdp", false, "connected", {}, none, audio, audible, {},
       true, "connected", {"disconnect", "audio"}, std::nullopt,
       [](const v2::DesktopSessionProjection& s) { EXPECT_EQ(s.AudioEnabled, std::optional<bool>(false)); }},
      {"connected RDP with audio, no audio control", "rdp", false, "connected", {}, none, audio, plain, {}, true,
       "connected", {"disconnect"}, std::nullopt,
       [](const v2::DesktopSessionProjection& s) { EXPECT_FALSE(s.AudioEnabled); }},
      {"connected RDP without audio, a canvas host present", "rdp", false, "connected", {}, none,
       [] { return std::shared_ptr<engine::Handle>(std::make_shared<engine::ScriptedHandle>()); }, canvas, {}, true,
       "connected", {"disconnect", "canvasRect"}, std::nullopt,
       [](const v2::DesktopSessionProjection& s) { EXPECT_FALSE(s.AudioEnabled); }},
      {"connected link RDP over the relay", "rdp", true, "connected", {}, none, [] { return LinkRDP("ruri-relay"); },
       plain, {}, true, "connected", {"disconnect"}, std::nullopt,
       [](const v2::DesktopSessionProjection& s) {
         EXPECT_EQ(s.RuriTransport, "ruri-relay");
         EXPECT_FALSE(s.RuriRecovery) << "only stream sessions show their recovery";
       }},
      {"connected link RDP on an unknown path", "rdp", true, "connected", {}, none, [] { return LinkRDP("degraded"); },
       plain, {}, true, "connected", {"disconnect"}, std::nullopt,
       [](const v2::DesktopSessionProjection& s) { EXPECT_TRUE(s.RuriTransport.empty()); }},
      {"connected direct RDP is asked no link path", "rdp", false, "connected", {}, none,
       [] { return LinkRDP("ruri-direct"); }, plain, {}, true, "connected", {"disconnect"}, std::nullopt,
       [](const v2::DesktopSessionProjection& s) { EXPECT_TRUE(s.RuriTransport.empty()); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    desktopstate::sessionMeta record;
    record.id = "s-1";
    record.profile = "p-1";
    record.name = "Box";
    record.provider = row.provider;
    record.ruri = row.ruri;
    row.setup(record);
    sessions::Snapshot snap;
    snap.ID = "s-1";
    snap.Generation = 3;
    snap.State = row.state;
    snap.Outcome = row.outcome;
    int asked = 0;
    SessionHandleSource source = [&] {
      ++asked;
      return row.handle();
    };
    std::optional<v2::DesktopSessionProjection> s = ProjectSession("s-1", record, snap, source, row.prompts, row.view);
    EXPECT_LE(asked, 1) << "the handle is obtained at most once";
    ASSERT_EQ(s.has_value(), row.listed);
    if (!s) continue;
    EXPECT_EQ(s->SessionId, "s-1");
    EXPECT_EQ(s->Generation, 3);
    EXPECT_EQ(s->ProfileId, "p-1");
    EXPECT_EQ(s->ProfileName, "Box");
    EXPECT_EQ(s->Status, row.status);
    EXPECT_EQ(s->SupportedActions, row.actions);
    ASSERT_EQ(s->Failure.has_value(), row.failure.has_value());
    if (row.failure) {
      EXPECT_EQ(s->Failure->Class, row.failure->klass);
      EXPECT_EQ(s->Failure->Code, row.failure->code);
      EXPECT_EQ(s->Failure->Retryable, row.failure->retryable);
    }
    if (row.more) row.more(*s);
  }
}

TEST(SessionListTest, SessionRecoveryFromTheCycleAndTheOutcome) {
  struct Row {
    const char* name;
    std::shared_ptr<ss::ruzOzarReconnect> cycle;
    std::string state;
    std::uint64_t generation;
    engine::Outcome outcome;
    ruri::Recovery want;
  };
  const Row rows[] = {
      {"no cycle, connected", nullptr, "connected", 1, {}, {"ready", "none"}},
      {"no cycle, connecting", nullptr, "connecting", 1, {}, {"unchecked", "none"}},
      {"no cycle, closed", nullptr, "closed", 1, Code("closed"), {"stopped", "none"}},
      {"no cycle, failed offline", nullptr, "failed", 1, Code("KIV_RURI_HOST_OFFLINE"), {"offline", "hostUnavailable"}},
      {"revoked access outranks an RDP failure", Cycle("blocked", "accessRevoked"), "failed", 1,
       Code("failed", {5, 2, 1}), {"blocked", "accessRevoked"}},
      {"a superseded pin outranks an RDP failure", Cycle("stopped", "pinSuperseded"), "failed", 1,
       Code("failed", {5, 2, 1}), {"stopped", "pinSuperseded"}},
      {"an RDP failure in phase outranks the cycle", Cycle("offline", "transportLost"), "failed", 1,
       Code("failed", {5, 2, 1}), {"blocked", "unavailable"}},
      {"phase 0 is no RDP failure", Cycle("offline", "transportLost"), "failed", 1, Code("failed", {5, 0, 1}),
       {"offline", "transportLost"}},
      {"a credential state past 6 is no RDP failure", Cycle("reconnecting", "none"), "failed", 1,
       Code("failed", {5, 2, 7}), {"reconnecting", "none"}},
      {"ready at the cycle's generation", Cycle("ready", "none", false, false, 4), "connected", 4, {},
       {"ready", "none"}},
      {"ready at another generation falls to the manager state", Cycle("ready", "none", false, false, 4), "failed",
       5, Code("KIV_RURI_VAULT_LOCKED"), {"blocked", "vaultLocked"}},
      {"a cycle's other block", Cycle("blocked", "signInRequired"), "connecting", 1, {},
       {"blocked", "signInRequired"}},
      {"an automatic cycle without a status yet", ss::ruzOzarReconnect::New(Context::Background(), 1, true),
       "connecting", 1, {}, {"unchecked", "none"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    desktopstate::sessionMeta record;
    record.provider = "rdp";
    record.ruri = true;
    record.reconnect = row.cycle;
    sessions::Snapshot snap;
    snap.State = row.state;
    snap.Generation = row.generation;
    snap.Outcome = row.outcome;
    EXPECT_EQ(ruriRecovery(record, snap), row.want);
  }
}

TEST(SessionListTest, LinkCodeOfARecovery) {
  struct Row {
    std::string outcome;
    ruri::Recovery recovery;
    std::string want;
  };
  const Row rows[] = {
      {"failed", {"blocked", "vaultLocked"}, "KIV_RURI_VAULT_LOCKED"},
      {"failed", {"blocked", "accessRevoked"}, "KIV_RURI_ACCESS_REVOKED"},
      {"failed", {"blocked", "trustRequired"}, "KIV_RURI_TRUST_REQUIRED"},
      {"failed", {"blocked", "signInRequired"}, "KIV_RURI_SIGN_IN_REQUIRED"},
      {"failed", {"blocked", "credentialRequired"}, "KIV_RURI_CREDENTIAL_REQUIRED"},
      {"failed", {"blocked", "identityUnverified"}, "KIV_RURI_IDENTITY_UNVERIFIED"},
      {"closed", {"blocked", "unavailable"}, "KIV_RURI_HOST_UNAVAILABLE"},
      {"failed", {"offline", "transportLost"}, "KIV_RURI_TRANSPORT_LOST"},
      {"failed", {"offline", "hostUnavailable"}, "KIV_RURI_HOST_OFFLINE"},
      {"failed", {"stopped", "pinSuperseded"}, "KIV_RURI_PIN_SUPERSEDED"},
      {"failed", {"stopped", "none"}, "KIV_RURI_RECONNECT_STOPPED"},
      {"failed", {"reconnecting", "none"}, "KIV_RURI_RECONNECTING"},
      // The recovery the outcome itself gives decides nothing: the outcome's own rules do.
      {"certificateInvalid", {"blocked", "trustRequired"}, "KIV_RURI_TRUST_REQUIRED"},
      {"authenticationFailed", {"blocked", "credentialRequired"}, "KIV_RURI_CREDENTIAL_REQUIRED"},
      {"KIV_RURI_HOST_OFFLINE", {"offline", "hostUnavailable"}, "KIV_RURI_HOST_OFFLINE"},
      {"KIV_RURI_NATIVE_CONSOLE_RESUME_NOT_PERMITTED", {"blocked", "unavailable"},
       "KIV_RURI_NATIVE_CONSOLE_RESUME_NOT_PERMITTED"},
      {"STREAM_NOT_READY", {"offline", "hostUnavailable"}, "STREAM_NOT_READY"},
      {"failed", {"blocked", "unavailable"}, ""},
      // A state outside the table goes on to the outcome's rules.
      {"certificateInvalid", {"ready", "none"}, "KIV_RURI_TRUST_REQUIRED"},
      {"failed", {"unchecked", "none"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.outcome + " " + row.recovery.State + "/" + row.recovery.Reason);
    EXPECT_EQ(projectedRDPRuriRecoveryCode(Code(row.outcome), row.recovery), row.want);
  }
}

// The Runtime's sessions as the session manager keeps them, over scripted engines.
class SessionListRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    // The scripted handles report no outcome when closed: a short shutdown.
    runtime->Sessions = sessions::Manager::NewManager(16, 0, 200'000'000);
    doc = desktopstate::NewDocument("doc-1", 1, nullptr);
    other = desktopstate::NewDocument("doc-2", 1, nullptr);
    ASSERT_TRUE(runtime->admit(doc));
    ASSERT_TRUE(runtime->admit(other));
  }
  void TearDown() override { runtime->Close(); }

  // Connects a session of `owner` whose engine answers `open`, waits until it leaves
  // "connecting" and records it under its session id.
  std::shared_ptr<desktopstate::sessionMeta> Connect(const std::shared_ptr<desktopstate::Document>& owner,
                                                     std::string provider, bool ruri, std::uint64_t ordinal,
                                                     std::string profile, engine::ScriptedEngine::Step open) {
    sessions::ConnectRequest req;
    req.Owner = RetainedSessionOwner(owner);
    req.OpID = "op-" + std::to_string(++ops);
    req.NewEngine = [open](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
      return std::shared_ptr<engine::SessionEngine>(std::make_shared<engine::ScriptedEngine>(open));
    };
    Result<sessions::ConnectResult> connected = runtime->Sessions->Connect(Context::Background(), req);
    if (!connected) {
      ADD_FAILURE() << connected.error().Text();
      return nullptr;
    }
    const std::string id = connected->ID;
    for (int i = 0; i < 5000; ++i) {
      std::optional<sessions::Snapshot> snap = runtime->Sessions->Snapshot(id);
      if (snap && snap->State != sessions::kConnecting) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto record = std::make_shared<desktopstate::sessionMeta>();
    record->id = id;
    record->provider = std::move(provider);
    record->ruri = ruri;
    record->profile = std::move(profile);
    record->name = "Profile " + record->profile;
    record->document = owner;
    record->diagnostic.Ordinal = ordinal;
    std::lock_guard source(runtime->mu);
    runtime->records[id] = record;
    return record;
  }
  static engine::ScriptedEngine::Step Opens(std::function<std::shared_ptr<engine::Handle>()> make) {
    return [make](const Context&) -> Result<std::shared_ptr<engine::Handle>> { return make(); };
  }
  static engine::ScriptedEngine::Step Refuses(std::string code) {
    return [code](const Context&) -> Result<std::shared_ptr<engine::Handle>> {
      return Fail(engine::NewOpenError(engine::Outcome{code, {}}));
    };
  }

  std::unique_ptr<desktopstate::Runtime> runtime;
  std::shared_ptr<desktopstate::Document> doc, other;
  int ops = 0;
};

TEST_F(SessionListRuntimeTest, TheDocumentsSessionsInOrdinalOrderThroughTheirOwnedHandles) {
  auto terminal = [] { return std::make_shared<engine::ScriptedHandle>(std::string(engine::kSurfaceTerminal)); };
  // Recorded out of ordinal order; the ids sort the other way round.
  auto ssh = Connect(doc, "ssh", false, 30, "p-ssh", Opens(terminal));
  auto vnc = Connect(doc, "vnc", false, 10, "p-vnc", Opens([] { return ProxyHandle(); }));
  auto failed = Connect(doc, "vnc", false, 20, "p-vnc", Refuses("certificateInvalid"));
  auto not_proxy = Connect(doc, "vnc", false, 15, "p-vnc",
                           Opens([] { return std::make_shared<engine::ScriptedHandle>(); }));
  auto theirs = Connect(other, "ssh", false, 5, "p-ssh", Opens(terminal));
  ASSERT_TRUE(ssh && vnc && failed && not_proxy && theirs);
  {
    // A record the session manager does not know.
    auto stray = std::make_shared<desktopstate::sessionMeta>();
    stray->id = "stray";
    stray->provider = "ssh";
    stray->document = doc;
    std::lock_guard source(runtime->mu);
    runtime->records["stray"] = stray;
  }

  std::vector<v2::DesktopSessionProjection> list = ProjectSessions(*runtime, doc, {});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].SessionId, vnc->id);
  EXPECT_EQ(list[0].SupportedActions, (std::vector<std::string>{"disconnect", "vncAttach"}));
  ASSERT_TRUE(list[0].Security) << "the proxy handle reached through the owner";
  EXPECT_EQ(list[0].Security->TransportType, "VeNCrypt-X509");
  EXPECT_EQ(list[1].SessionId, failed->id);
  ASSERT_TRUE(list[1].Failure);
  EXPECT_EQ(list[1].Failure->Code, "VNC_CERTIFICATE_INVALID");
  EXPECT_EQ(list[2].SessionId, ssh->id);
  EXPECT_EQ(list[2].Status, "connected");
  EXPECT_EQ(list[2].ProfileName, "Profile p-ssh");

  std::vector<v2::DesktopSessionProjection> theirs_list = ProjectSessions(*runtime, other, {});
  ASSERT_EQ(theirs_list.size(), 1u);
  EXPECT_EQ(theirs_list[0].SessionId, theirs->id);

  // Ties of the ordinal go by the record id.
  {
    std::lock_guard source(runtime->mu);
    ssh->diagnostic.Ordinal = 10;
  }
  list = ProjectSessions(*runtime, doc, {});
  ASSERT_EQ(list.size(), 3u);
  const bool ssh_first = ssh->id < vnc->id;
  EXPECT_EQ(list[0].SessionId, ssh_first ? ssh->id : vnc->id);
  EXPECT_EQ(list[1].SessionId, ssh_first ? vnc->id : ssh->id);
}

TEST_F(SessionListRuntimeTest, ACanvasEntryWritesItsProjectionLine) {
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto lines = std::make_shared<Lines>();
  engine::SetSessionDiagnosticLogger([lines](std::string_view format, std::span<const engine::DiagnosticValue> values) {
    std::lock_guard lock(lines->mu);
    lines->lines.push_back(engine::FormatDiagnostic(format, values));
  });
  auto rdp = Connect(doc, "rdp", false, 7, "p-rdp", Opens([] { return std::make_shared<AudioHandle>(); }));
  auto ssh = Connect(doc, "ssh", false, 8, "p-ssh", Opens([] {
                       return std::make_shared<engine::ScriptedHandle>(std::string(engine::kSurfaceTerminal));
                     }));
  ASSERT_TRUE(rdp && ssh);
  {
    std::lock_guard source(runtime->mu);
    rdp->diagnostic.Profile = 3;
    rdp->diagnosticSelected = true;
  }
  SessionListView view;
  view.audioControl = true;
  view.diagnosticSequence = 5;
  std::vector<v2::DesktopSessionProjection> list = ProjectSessions(*runtime, doc, {}, view);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].SupportedActions, (std::vector<std::string>{"disconnect", "audio"}));
  EXPECT_EQ(list[0].AudioEnabled, std::optional<bool>(false));
  ASSERT_TRUE(engine::ProcessSessionTraces().Writer().Flush(std::chrono::seconds(10)));
  engine::SetSessionDiagnosticLogger(nullptr);
  std::vector<std::string> got;
  {
    std::lock_guard lock(lines->mu);
    for (const std::string& line : lines->lines) {
      if (line.rfind("projection.rdp ", 0) == 0) got.push_back(line);
    }
  }
  const std::string want = "projection.rdp session=7 profile-alias=3 snapshot-seq=5 selected-session=true "
                           "session-set=true generation=1 manager-state=connected manager-surface=canvas "
                           "manager-canvas=true manager-input=true projected-status=connected "
                           "canvas-coordinator=false actions=[disconnect audio]";
  EXPECT_EQ(got, std::vector<std::string>{want}) << "one line, for the canvas session only";
}

TEST_F(SessionListRuntimeTest, AProfilesRecoveryPrefersAnActiveLinkSession) {
  EXPECT_EQ(profileRuriRecovery(*runtime, doc, "p-1").State, "unchecked");
  {
    std::lock_guard background(runtime->backgroundMu);
    runtime->backgroundOffers.push_back({"offer-1", "p-1", "stream", 1});
    runtime->backgroundOffers.push_back({"offer-2", "p-2", "rdp", 1});
  }
  const v2::DesktopRuriRecovery offered = profileRuriRecovery(*runtime, doc, "p-1");
  EXPECT_EQ(offered.State, "stopped");
  EXPECT_EQ(offered.Reason, "none");
  EXPECT_TRUE(offered.Origin.empty());
  EXPECT_EQ(profileRuriRecovery(*runtime, doc, "p-2").State, "unchecked") << "an RDP offer is no stream offer";

  // Two link sessions of profile p-3: a ready one and an offline one, whatever their ordinals.
  for (bool ready_later : {false, true}) {
    SCOPED_TRACE(ready_later ? "the ready session is the later one" : "the ready session is the earlier one");
    const std::string profile = ready_later ? "p-3" : "p-4";
    auto ready = Connect(doc, "rdp", true, ready_later ? 40 : 20, profile,
                         Opens([] { return std::make_shared<engine::ScriptedHandle>(); }));
    auto offline = Connect(doc, "stream", false, ready_later ? 20 : 40, profile, Refuses("KIV_RURI_HOST_OFFLINE"));
    ASSERT_TRUE(ready && offline);
    ASSERT_EQ(runtime->Sessions->Snapshot(offline->id)->State, "failed");
    const v2::DesktopRuriRecovery got = profileRuriRecovery(*runtime, doc, profile);
    EXPECT_EQ(got.State, "ready");
    EXPECT_EQ(got.Reason, "none");
  }

  // Both inactive: the later ordinal decides. A direct session, another profile's and another
  // document's link sessions are no candidates.
  auto early = Connect(doc, "stream", false, 50, "p-5", Refuses("KIV_RURI_VAULT_LOCKED"));
  auto late = Connect(doc, "stream", false, 60, "p-5", Refuses("KIV_RURI_HOST_OFFLINE"));
  auto direct = Connect(doc, "rdp", false, 70, "p-5", Opens([] { return std::make_shared<engine::ScriptedHandle>(); }));
  auto theirs =
      Connect(other, "rdp", true, 80, "p-5", Opens([] { return std::make_shared<engine::ScriptedHandle>(); }));
  ASSERT_TRUE(early && late && direct && theirs);
  const v2::DesktopRuriRecovery inactive = profileRuriRecovery(*runtime, doc, "p-5");
  EXPECT_EQ(inactive.State, "offline");
  EXPECT_EQ(inactive.Reason, "hostUnavailable");
  EXPECT_EQ(profileRuriRecovery(*runtime, other, "p-5").State, "ready");
}

profile::ConnectionProfile Parsed(const std::string& text) {
  profile::ConnectionProfile out;
  Status read = json::DecodeLenient(text, out);
  EXPECT_TRUE(read) << (read ? "" : read.error().Text());
  return out;
}

// A saved profile of `provider` with the target given.
profile::ConnectionProfile Saved(const std::string& id, const std::string& provider, const std::string& target,
                                 const std::string& settings) {
  return Parsed(R"({"id":")" + id + R"(","schemaVersion":)" + (provider == "stream" ? "2" : "1") +
                R"(,"provider":")" + provider + R"(","name":"N )" + id + R"(","tags":[],"target":)" + target +
                R"(,"promptPolicy":"ifMissing","settings":)" + settings +
                R"(,"session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
    "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z")" +
                (provider == "stream" ? R"(,"credential_source":"kiv-link-ephemeral-v1"})" : "}"));
}

// The snapshot of a Document over the Runtime's vault, with link and direct profiles in its library.
class SessionListSnapshotTest : public credentials::testing::UnlockedVaultTest {
 protected:
  void SetUp() override {
    UnlockedVaultTest::SetUp();
    if (HasFatalFailure()) return;
    runtime = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime->Prompts = prompts::Broker::New(nullptr);
    runtime->providers = *providers::NewProviderSet("windows", false, false, true);
    runtime->vaultPath = path_;
    runtime->Vault = std::move(service_);
    runtime->Sessions = sessions::Manager::NewManager(16, 0, 200'000'000);
    host = std::make_unique<DomainHost>(
        *runtime, [this](const std::shared_ptr<Document>& d) { return projection->Parts(d); }, clock);
    projection = std::make_unique<Projection>(
        *host, [this](const std::shared_ptr<Document>&) { return library; }, clock);
    int next = 0;
    projection->SetSnapshotIDSourceForTesting([next]() mutable -> Result<std::string> {
      return "snap-" + std::to_string(++next);
    });
    library.Value.Profiles = {
        Saved("p-stream", "stream", R"({"kind":"ruri","deviceId":"dev-3","tag":"stream"})", "{}"),
        Saved("p-vnc-link", "vnc", R"({"kind":"ruri","deviceId":"dev-1","tag":"vnc"})",
              R"({"vnc":{"encryption":"require","authMethods":"vncauth"}})"),
        Saved("p-vnc-direct", "vnc", R"({"kind":"direct","host":"vnc.example.org","port":5901})",
              R"({"vnc":{"encryption":"require","authMethods":"vncauth"}})"),
        Saved("p-rdp-link", "rdp", R"({"kind":"ruri","deviceId":"dev-2","tag":"rdp","lanFirst":false})",
              R"({"rdp":{}})"),
    };
    native = uiprocessor::testing::Rig::NewDocument(std::make_shared<uiprocessor::testing::FakeWindow>(1, "main"));
    Result<std::shared_ptr<Document>> made = host->document(native);
    ASSERT_TRUE(made) << made.error().Text();
    doc = *made;
  }
  void TearDown() override {
    host.reset();
    if (runtime) runtime->Close();
  }

  std::optional<v2::DesktopRuriRecovery> RecoveryOf(const v2::DesktopSnapshot& snap, const std::string& id) {
    for (const v2::DesktopProfileSummary& p : snap.Library.Profiles) {
      if (p.Stream && p.Stream->ID == id) return p.Stream->RuriRecovery;
      if (p.Vnc && p.Vnc->ID == id) return p.Vnc->RuriRecovery;
      if (p.Rdp && p.Rdp->ID == id) return p.Rdp->RuriRecovery;
    }
    ADD_FAILURE() << "no summary " << id;
    return std::nullopt;
  }

  FakeClock clock;
  std::unique_ptr<desktopstate::Runtime> runtime;
  std::unique_ptr<DomainHost> host;
  std::unique_ptr<Projection> projection;
  LibraryRead library;
  std::shared_ptr<uiprocessor::NativeDocument> native;
  std::shared_ptr<Document> doc;
};

TEST_F(SessionListSnapshotTest, LinkSummariesShowTheProfilesRecoveryAndTheListTheAudioControl) {
  Result<v2::DesktopSnapshot> snap = projection->Snapshot(doc);
  ASSERT_TRUE(snap) << snap.error().Text();
  ASSERT_EQ(snap->Library.Profiles.size(), 4u);
  for (const char* id : {"p-stream", "p-vnc-link", "p-rdp-link"}) {
    SCOPED_TRACE(id);
    std::optional<v2::DesktopRuriRecovery> recovery = RecoveryOf(*snap, id);
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->State, "unchecked");
    EXPECT_EQ(recovery->Reason, "none");
    EXPECT_TRUE(recovery->Origin.empty());
  }
  EXPECT_FALSE(RecoveryOf(*snap, "p-vnc-direct")) << "a direct target has no link recovery";

  {
    std::lock_guard background(runtime->backgroundMu);
    runtime->backgroundOffers.push_back({"offer-1", "p-stream", "stream", 1});
  }
  // A connected RDP session of the Document whose handle plays audio.
  sessions::ConnectRequest req;
  req.Owner = RetainedSessionOwner(doc);
  req.OpID = "op-1";
  req.NewEngine = [](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
    return std::shared_ptr<engine::SessionEngine>(std::make_shared<engine::ScriptedEngine>(
        [](const Context&) -> Result<std::shared_ptr<engine::Handle>> { return std::make_shared<AudioHandle>(); }));
  };
  Result<sessions::ConnectResult> connected = runtime->Sessions->Connect(Context::Background(), req);
  ASSERT_TRUE(connected) << connected.error().Text();
  for (int i = 0; i < 5000 && runtime->Sessions->Snapshot(connected->ID)->State != sessions::kConnected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    auto record = std::make_shared<desktopstate::sessionMeta>();
    record->id = connected->ID;
    record->provider = "rdp";
    record->profile = "p-rdp-direct";
    record->document = doc;
    std::lock_guard source(runtime->mu);
    runtime->records[record->id] = record;
  }
  snap = projection->Snapshot(doc);
  ASSERT_TRUE(snap) << snap.error().Text();
  std::optional<v2::DesktopRuriRecovery> offered = RecoveryOf(*snap, "p-stream");
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->State, "stopped") << "a pending stream resume offer";
  ASSERT_EQ(snap->Sessions.Sessions.size(), 1u);
  EXPECT_EQ(snap->Sessions.Sessions[0].SupportedActions, std::vector<std::string>{"disconnect"})
      << "no audio action without the audio control";
  const std::int64_t revision = snap->Sessions.Revision;

  host->audioControl.store(true);
  snap = projection->Snapshot(doc);
  ASSERT_TRUE(snap) << snap.error().Text();
  ASSERT_EQ(snap->Sessions.Sessions.size(), 1u);
  EXPECT_EQ(snap->Sessions.Sessions[0].SupportedActions, (std::vector<std::string>{"disconnect", "audio"}));
  EXPECT_EQ(snap->Sessions.Sessions[0].AudioEnabled, std::optional<bool>(false));
  EXPECT_EQ(snap->Sessions.Revision, revision + 1);
}

}  // namespace
}  // namespace kiv::clients::desktop
