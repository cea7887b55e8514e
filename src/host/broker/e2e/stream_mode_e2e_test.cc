// The broker program serving attended Stream end to end: a development install of the attended
// stream scope with the real broker, link program, badge, stream worker, stream agent and secure
// notice (each this build's, signed by the end-to-end hierarchy), run by the service manager
// program. The console user selects Stream on Control.v1 as the badge runs' user selects native
// RDP; the broker starts its runtime, the badge and, for the session, the stream worker service
// through its worker control and the stream agent in the console session; the runtime's lease
// reaches the link's Stream set-up, whose delivery hands the worker the session.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/broker/e2e/install_testing.h"
#include "host/broker/e2e/sharing_e2e_testing.h"
#include "host/broker/e2e/stream_device_testing.h"
#include "host/broker/e2e/stream_mode_testing.h"
#include "host/shadow/client_testing.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/ruriclient/session.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::host::broker {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;
using testing::ColonFingerprint;
using testing::DeviceExchange;
using testing::Eventually;
using testing::ImageProcesses;
using testing::kReplyPending;
using testing::kReplyServing;
using testing::kRunningState;
using testing::kStoppedState;
using testing::OfferedCredential;
using testing::ProcessEntry;
using testing::Ran;
using testing::kOwnerUid;
using testing::kSession;
using testing::kWorkerUid;
using testing::StreamModeE2E;
namespace sc = p2p::streamcredentialv1;

// The console user selects Stream on Control.v1 (mode 2, value 1, flags 2: the attended start).
// The broker, with no runtime yet, answers pending and starts RUZOzar; the next asks find it
// attached and the start goes through: serving, no longer pending. With a pairing in the
// runtime's state folder, the badge shows in the console session as its user; the broker's Stream
// set-up starts the stream worker service through its worker control (the package's program
// under the worker's account) and launches the stream agent in the console session (under the
// broker's account, every capability dropped). The runtime's Stream lease starts its serving run,
// whose Stream set-up opens the service delivery through the broker's endpoint: the link reaches
// "ingress-ready", "ingress-commit" and "ingress-committed" with no refusal by the broker's
// endpoint or agent launch, nor by the worker's hand-off, prime or commit. The broker's stop ends
// the runtime and every stream program with it.
TEST_F(StreamModeE2E, TheConsoleUsersStreamStartRunsTheWorkerAndAgentAndTheLinksDeliveryReachesItsCommit) {
  ASSERT_EQ(StartService("KIVHostBroker").state, kRunningState) << Logs();
  const std::vector<std::string> answers = ConsoleStartAnswers("start:2:1:2");
  ASSERT_FALSE(answers.empty()) << Logs();
  EXPECT_EQ(std::stoul(answers.back().substr(5), nullptr, 16) & (kReplyServing | kReplyPending), kReplyServing)
      << ::testing::PrintToString(answers) << AllLogs();
  const ServiceStatus runtime = WaitFor("RUZOzar", [](const ServiceStatus& s) { return s.state == kRunningState; });
  ASSERT_EQ(runtime.state, kRunningState) << Logs();
  (void)SeedPairing();
  ASSERT_FALSE(HasFailure());

  const std::optional<ProcessEntry> badge = Running("KIVHostSession.exe");
  ASSERT_TRUE(badge) << AllLogs();
  EXPECT_EQ(badge->uid, kOwnerUid);

  const std::optional<ProcessEntry> worker = Running("KIVHostStreamWorker.exe");
  ASSERT_TRUE(worker) << AllLogs();
  EXPECT_EQ(worker->uid, kWorkerUid);
  const std::optional<ProcessEntry> agent = Running("KIVHostStreamAgent.exe");
  ASSERT_TRUE(agent) << AllLogs();
  // The agent runs under the broker's own account restricted to the console session, with no
  // capability left.
  EXPECT_EQ(agent->uid, 0u);
  EXPECT_EQ(StatusLine(agent->pid, "CapPrm:"), "0000000000000000");
  EXPECT_EQ(StatusLine(agent->pid, "CapEff:"), "0000000000000000");
  std::ifstream cgroup("/proc/" + std::to_string(agent->pid) + "/cgroup");
  const std::string cgroup_line((std::istreambuf_iterator<char>(cgroup)), std::istreambuf_iterator<char>());
  EXPECT_NE(cgroup_line.find("/session-" + std::to_string(kSession) + ".scope"), std::string::npos) << cgroup_line;

  // The lease reached the link's Stream set-up: its delivery was handed the worker and its
  // generation through the broker's endpoint (which authenticated the worker on its supervision
  // pipe and the link on its control and ingress pipes), and its custody made the generation.
  EXPECT_TRUE(Eventually([&] { return LinkStage("ingress-ready"); }, 60s)) << AllLogs();
  EXPECT_TRUE(Eventually([&] { return LinkStage("ingress-commit"); }, 30s)) << AllLogs();
  const std::string broker_log = Log("KIVHostBroker");
  for (const char* check : {"stream-agent-", "stream-supervision-auth", "stream-control-auth"}) {
    EXPECT_EQ(broker_log.find("ipc_check=" + std::string(check)), std::string::npos) << check << "\n" << AllLogs();
  }
  for (const char* stage : {"stage=handoff ", "stage=native-prepare ", "stage=prime ", "stage=commit "}) {
    EXPECT_EQ(Log("KIVHostStreamWorker").find(stage), std::string::npos) << stage << "\n" << AllLogs();
  }

  // The commit went through: the worker's shadow listener is the one listener on 127.0.0.1:3391,
  // and the link, under an account that cannot see the worker's descriptors, learned its owner
  // from the service manager.
  EXPECT_TRUE(Eventually([&] { return LinkStage("ingress-committed"); }, 30s)) << AllLogs();
  EXPECT_EQ(Log("RUZOzar").find("stage=ingress-commit code=STREAM_NOT_READY"), std::string::npos) << AllLogs();
  Ran stop = Manager({"control", "--control", control_, "KIVHostBroker", "1"});
  ASSERT_EQ(stop.status, 0) << stop.out;
  const ServiceStatus broker_done = WaitFor("KIVHostBroker", [](const ServiceStatus& s) { return s.state == kStoppedState; });
  EXPECT_EQ(broker_done.exit_code, 0) << AllLogs();
  EXPECT_EQ(manager_->QueryStatus("RUZOzar")->state, kStoppedState);
  for (const char* member : {"kiv-ruri.exe", "KIVHostSession.exe", "KIVHostStreamWorker.exe", "KIVHostStreamAgent.exe"}) {
    EXPECT_TRUE(Eventually([&] { return ImageProcesses(Image(member)).empty(); }, 15s)) << member << " outlived the broker";
  }
}

// A paired device's Stream session served by the installed programs: the device's link client
// reaches the runtime through the signalling service, and on the stream's data channel runs the
// credential exchange, for which the link's delivery reserves a connection at the installed
// worker (its ticket installed over the ingress pipe) and dials 127.0.0.1:3391 with the preface.
// Debian's xfreerdp, given the offered password and certificate fingerprint, completes NLA over
// that connection and shows the console's screen as the real agent publishes it. The new
// connection's notice holds the lease back until the badge has shown it: the session's steps wait
// for it rather than fail, and the lease comes back while the session lives.
TEST_F(StreamModeE2E, APairedDevicesStreamSessionThroughTheInstalledWorkerShowsTheConsoleInXfreerdp) {
  ASSERT_NO_FATAL_FAILURE(AddPeerLink());
  ASSERT_NO_FATAL_FAILURE(StartStream());
  (void)AwaitRegistration();
  ASSERT_FALSE(HasFailure());

  auto offered = std::make_shared<OfferedCredential>();
  p2p::ruriclient::ClientConfig c = PairedClient(host_id_, "stream");
  c.StreamPrelude = [offered](const Context& ctx, sc::ByteStream& channel,
                              const p2p::ruriclient::VerifiedClientStream& verified) {
    return DeviceExchange(ctx, channel, verified, offered);
  };
  std::mutex mu;
  std::vector<std::string> errors;
  c.events = p2p::ruriclient::Events{};
  c.events->OnError = [&](std::string_view kind, std::string_view message) {
    std::lock_guard lock(mu);
    errors.push_back(std::string(kind) + ": " + std::string(message));
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::shared_ptr<p2p::ruriclient::Client>> started = p2p::ruriclient::StartClient(ctx, std::move(c));
  ASSERT_TRUE(started) << started.error().Text();
  std::shared_ptr<p2p::ruriclient::Client> client = *started;
  struct Closing {
    std::shared_ptr<p2p::ruriclient::Client> client;
    ~Closing() {
      client->Close();
      auto [wait, stop_waiting] = WithTimeout(Context::Background(), std::chrono::seconds(20));
      (void)client->Completion()->Wait(wait);
    }
  } closing{client};
  const auto seen = [&] {
    std::lock_guard lock(mu);
    std::lock_guard held(offered->mu);
    return "errors " + ::testing::PrintToString(errors) + " exchange " + offered->failure.value_or("-") + "\n" +
           AllLogs();
  };

  // The client's display, up before the session starts: the credential's lease is short.
  platform::desktop::testing::Xvfb display({.width = 800, .height = 600});
  ASSERT_TRUE(display.ok()) << display.failure();
  // The consumer's connection starts the session; the exchange runs before any desktop byte.
  const int local = host::shadow::testing::Connect(static_cast<uint16_t>(client->LocalPort()));
  const int connect_error = errno;
  ASSERT_GE(local, 0) << "connecting to the client's port " << client->LocalPort() << ": errno " << connect_error
                      << "\n" << seen();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(offered->mu);
    return offered->done || offered->failure.has_value();
  }, 60s)) << seen();
  std::string password, fingerprint;
  {
    std::lock_guard lock(offered->mu);
    ASSERT_TRUE(offered->done) << offered->failure.value_or("") << "\n" << AllLogs();
    password = offered->password;
    fingerprint = ColonFingerprint(offered->cert_sha256);
  }
  ASSERT_FALSE(password.empty());
  ASSERT_EQ(fingerprint.size(), 95u) << offered->cert_sha256;

  // xfreerdp on its display, relayed onto the session's connection.
  host::shadow::testing::Relay relay(local);
  const std::string home = root_->path() + "/client-home";
  ::mkdir(home.c_str(), 0700);
  p2p::outbound::testing::Process xfreerdp(std::vector<std::string>{
      "env", "DISPLAY=" + display.display(), "HOME=" + home, "XDG_CONFIG_HOME=" + home, "xfreerdp",
      "/v:127.0.0.1:" + std::to_string(relay.port()), "/sec:nla", "/u:kivshadow", "/p:" + password,
      "/cert:fingerprint:sha256:" + fingerprint, "/bpp:32", "-grab-keyboard"});
  ASSERT_TRUE(xfreerdp.started());
  std::string why;
  const bool shown = Eventually([&] {
    why = host::shadow::testing::Differs(
        host::shadow::testing::ReadClientWindow(display.display()),
        platform::desktop::testing::ReadScreenWithXwd(session_display_->display()));
    return why.empty();
  }, 60s);
  EXPECT_TRUE(shown) << why << "\n" << xfreerdp.Output() << "\n" << seen();
  // The broker withholds the lease from the new connection until the badge has shown its notice;
  // the lease comes back while the session lives, and the wait refused nothing.
  EXPECT_TRUE(Eventually([&] {
    const std::string log = Log("RUZOzar");
    const size_t opened = log.find("kind=stage stage=credential-prelude");
    return opened != std::string::npos && log.find("kind=stage stage=runtime-renew-enter", opened) != std::string::npos;
  }, 15s)) << seen();
  EXPECT_EQ(Log("RUZOzar").find("kind=refused"), std::string::npos) << seen();

  ::kill(xfreerdp.pid(), SIGKILL);
  Ran stop = Manager({"control", "--control", control_, "KIVHostBroker", "1"});
  ASSERT_EQ(stop.status, 0) << stop.out;
  const ServiceStatus broker_done = WaitFor("KIVHostBroker", [](const ServiceStatus& s) { return s.state == kStoppedState; });
  EXPECT_EQ(broker_done.exit_code, 0) << AllLogs();
}

}  // namespace
}  // namespace kiv::host::broker
