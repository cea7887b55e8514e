// The link program's Stream run under the scripted broker: a development install of the attended
// stream scope whose broker is the scripted one and whose stream worker is that program too, run
// by the service manager program. The scripted broker grants a Stream lease, serves the Admission
// pipe and the worker generation's two Stream pipes, and holds the worker's listener; the link's
// own delivery, custody and serving loop are the installed program's.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/durable.h"
#include "host/broker/e2e/install_testing.h"
#include "host/broker/e2e/sharing_e2e_testing.h"
#include "host/broker/e2e/stream_device_testing.h"
#include "host/shadow/client_testing.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/ruriclient/session.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::host::broker {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;
using testing::Eventually;
using testing::ImageProcesses;
using testing::kRunningState;
using testing::kStoppedState;
using testing::Ran;
using testing::DeviceExchange;
using testing::OfferedCredential;
namespace sc = p2p::streamcredentialv1;

constexpr uint32_t kRuntimeUid = 61894;
constexpr uint32_t kWorkerUid = 61895;
constexpr uid_t kOwnerUid = 65534;
constexpr gid_t kOperatorGid = 61896;
constexpr uint32_t kSession = 12;

// The relay of the forced-relay runs: coturn on the host's end of the test's peer link, at a port
// of the test's own network namespace.
constexpr const char* kRelayIP = "10.77.250.1";
constexpr uint16_t kRelayPort = 3478;
constexpr const char* kRelayUser = "relayuser";
constexpr const char* kRelayPassword = "relay-pass-59";

std::string RelayURL() { return "turn:" + std::string(kRelayIP) + ":" + std::to_string(kRelayPort) + "?transport=udp"; }

class ScriptedStreamE2E : public testing::SharingE2E {
 protected:
  void SetUp() override { Start(false); }

  // relayed: the signalling service hands out the relay's TURN block.
  void Start(bool relayed) {
    testing::SharingInstall o;
    if (relayed) o.signal.turn = {{RelayURL()}, kRelayUser, kRelayPassword};
    o.programs = testing::PackagePrograms(KIV_E2E_SCRIPTED_BROKER, KIV_E2E_LINK, KIV_E2E_STANDIN);
    o.stream = testing::StreamPackage({{"KIVHostStreamWorker.exe", KIV_E2E_SCRIPTED_BROKER}},
                                      {KIV_SHADOW_LIBRARY, KIV_BUILD_CONFIG_LIBRARY, KIV_EMPTY_OBJECT}, kWorkerUid);
    o.runtime_uid = kRuntimeUid;
    o.owner_uid = kOwnerUid;
    o.operator_gid = kOperatorGid;
    o.session = kSession;
    ASSERT_NO_FATAL_FAILURE(Install(o));
    ASSERT_TRUE(durable::WriteFileAtomic(root_->path() + "/scripted-broker.mode", AsBytes(std::string_view("2")),
                                         durable::FileOptions{0644, std::nullopt, std::nullopt}));
  }

  std::vector<std::string> Transcript() {
    std::ifstream in(root_->path() + "/scripted-broker.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string TranscriptText() {
    std::string out = "transcript:\n";
    for (const std::string& line : Transcript()) out += line + "\n";
    return out;
  }
  bool Noted(const std::string& line) {
    const std::vector<std::string> all = Transcript();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // The transcript's lines that begin with the prefix.
  std::vector<std::string> Lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : Transcript()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  bool LinkStage(const std::string& stage) {
    return Log("RUZOzar").find("kind=startup stage=" + stage + " code=none ") != std::string::npos;
  }
  std::string All() { return TranscriptText() + Logs() + "KIVHostStreamWorker:\n" + Log("KIVHostStreamWorker"); }

  // The broker's Stream start up to the link's committed delivery, with a pairing seeded.
  void StartStream() {
    ASSERT_EQ(StartService("KIVHostBroker").state, kRunningState) << All();
    const ServiceStatus runtime = WaitFor("RUZOzar", [](const ServiceStatus& s) { return s.state == kRunningState; });
    ASSERT_EQ(runtime.state, kRunningState) << All();
    runtime_pid_ = runtime.pid;
    paired_host_ = SeedPairing();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(Eventually([&] { return LinkStage("ingress-committed"); }, 60s)) << All();
  }

  // The broker's stop: it exits 0 once the runtime acknowledged the drain and stopped, and no
  // program of the install outlives it.
  void StopBroker() {
    Ran stop = Manager({"control", "--control", control_, "KIVHostBroker", "1"});
    ASSERT_EQ(stop.status, 0) << stop.out;
    const ServiceStatus done =
        WaitFor("KIVHostBroker", [](const ServiceStatus& s) { return s.state == kStoppedState; });
    EXPECT_EQ(done.exit_code, 0) << All();
    const std::vector<std::string> all = Transcript();
    const auto stopped = std::find(all.begin(), all.end(), "stop");
    ASSERT_NE(stopped, all.end()) << All();
    EXPECT_NE(std::find(stopped, all.end(), "7 0 0"), all.end()) << "no drain acknowledgment\n" << All();
    EXPECT_EQ(manager_->QueryStatus("RUZOzar")->state, kStoppedState);
    EXPECT_EQ(manager_->QueryStatus("KIVHostStreamWorker")->state, kStoppedState);
    for (const char* member : {"kiv-ruri.exe", "KIVHostStreamWorker.exe"}) {
      EXPECT_TRUE(Eventually([&] { return ImageProcesses(install_.package_directory + "/" + member).empty(); }, 15s))
          << member << " outlived the broker";
    }
  }

  // A paired device's Stream session to the registered host, its bytes' round trip through the
  // scripted target, and its end: see the session run below. relayed: the client's candidates are
  // coturn's relay only (turn is that relay).
  void RoundTrip(const std::string& host_id, p2p::outbound::testing::Process* turn, bool relayed) {
    auto offered = std::make_shared<OfferedCredential>();
    p2p::ruriclient::ClientConfig c = PairedClient(host_id, "stream");
    c.StreamPrelude = [offered](const Context& ctx, sc::ByteStream& channel,
                                const p2p::ruriclient::VerifiedClientStream& verified) {
      return DeviceExchange(ctx, channel, verified, offered);
    };
    std::mutex mu;
    std::vector<std::string> errors;
    if (relayed) c.ICETransportPolicy = 1;
    std::vector<p2p::ruriclient::State> states;
    c.events = p2p::ruriclient::Events{};
    c.events->OnError = [&](std::string_view kind, std::string_view message) {
      std::lock_guard lock(mu);
      errors.push_back(std::string(kind) + ": " + std::string(message));
    };
    c.events->OnState = [&](p2p::ruriclient::State state) {
      std::lock_guard lock(mu);
      states.push_back(state);
    };
    const auto seen = [&] {
      std::lock_guard lock(mu);
      std::lock_guard held(offered->mu);
      return "errors " + ::testing::PrintToString(errors) + " exchange " + offered->failure.value_or("-") + "\n" +
             All() +
             (turn ? "coturn:\n" + turn->Output() : std::string());
    };
    auto [ctx, cancel] = WithCancel(Context::Background());
    Result<std::shared_ptr<p2p::ruriclient::Client>> started = p2p::ruriclient::StartClient(ctx, std::move(c));
    ASSERT_TRUE(started) << started.error().Text();
    std::shared_ptr<p2p::ruriclient::Client> client = *started;
    // Closed and awaited on every way out, before what its events write to goes.
    struct Closing {
      std::shared_ptr<p2p::ruriclient::Client> client;
      ~Closing() {
        client->Close();
        auto [wait, stop_waiting] = WithTimeout(Context::Background(), std::chrono::seconds(20));
        (void)client->Completion()->Wait(wait);
      }
    } closing{client};

    const int local = host::shadow::testing::Connect(static_cast<uint16_t>(client->LocalPort()));
    ASSERT_GE(local, 0) << seen();
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(offered->mu);
      return offered->done || offered->failure.has_value();
    }, 60s)) << seen();
    bool exchanged = false, offered_password = false;
    {
      std::lock_guard lock(offered->mu);
      exchanged = offered->done;
      offered_password = !offered->password.empty();
    }
    ASSERT_TRUE(exchanged) << seen();
    EXPECT_TRUE(offered_password);
    EXPECT_TRUE(Eventually([&] { return Noted("stream ready"); }, 15s)) << seen();
    EXPECT_TRUE(Noted("stream install")) << seen();

    // A payload larger than one read, so the round trip is more than one segment each way.
    std::string payload(20000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 7) % 26);
    ASSERT_EQ(::write(local, payload.data(), payload.size()), static_cast<ssize_t>(payload.size())) << seen();
    std::string back;
    ::timeval limit{20, 0};
    ::setsockopt(local, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    while (back.size() < payload.size()) {
      const ssize_t n = ::read(local, buf, sizeof buf);
      if (n <= 0) break;
      back.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(back.size(), payload.size()) << seen();
    EXPECT_TRUE(back == payload) << "the bytes came back changed\n" << seen();
    EXPECT_EQ(Log("RUZOzar").find("kind=refused"), std::string::npos) << seen();
    {
      std::lock_guard lock(mu);
      const auto relay = std::find(states.begin(), states.end(), p2p::ruriclient::State::kConnectedRelay);
      const auto direct = std::find(states.begin(), states.end(), p2p::ruriclient::State::kConnectedDirect);
      if (relayed) {
        EXPECT_NE(relay, states.end());
        EXPECT_EQ(direct, states.end());
      } else {
        EXPECT_NE(direct, states.end());
      }
    }
    if (relayed) {
      EXPECT_TRUE(turn->WaitForOutput("user <relayuser>: incoming packet ALLOCATE processed, success", 5000)) << seen();
    }
    {
      const std::vector<std::string> all = Transcript();
      EXPECT_NE(std::find_if(all.begin(), all.end(),
                             [](const std::string& l) { return l.rfind("admission 34 ", 0) == 0; }),
                all.end())
          << "the connection was not granted through the broker\n" << seen();
    }

    ::close(local);
    client->Close();
    {
      auto [wait, stop_waiting] = WithTimeout(Context::Background(), std::chrono::seconds(20));
      (void)client->Completion()->Wait(wait);
    }
    EXPECT_TRUE(Eventually([&] { return Noted("stream retire"); }, 20s)) << seen();
    // The drained connection's retirement at the broker names the connection it admitted.
    {
      const std::vector<std::string> all = Transcript();
      const auto admitted = std::find_if(all.begin(), all.end(), [](const std::string& l) {
        return l.rfind("admission 15 ", 0) == 0;
      });
      ASSERT_NE(admitted, all.end()) << seen();
      // Its sequence and value: the connection id's two halves.
      std::string words = admitted->substr(std::string("admission 15 0 ").size());
      words = words.substr(0, words.rfind(' '));
      EXPECT_TRUE(Eventually([&] { return Noted("admission 31 0 " + words + " 0"); }, 20s))
          << "no retirement of connection " << words << "\n" << seen();
    }
  }

  std::string paired_host_;
  pid_t runtime_pid_ = 0;
};

// The scripted broker starts the worker service and RUZOzar; with a pairing in its state folder
// the runtime is granted the Stream lease, and its run's Stream set-up opens the service delivery
// through the scripted endpoint: the endpoint's binding proves the broker and the worker (the
// worker service's process, its image the package's, under its account), the ingress pipe is
// bound, primed and committed, and the link reports "ingress-committed" with no refusal and
// keeps the generation's lease refreshed. The run registers the Stream target with the
// signalling service. The broker's stop withdraws the lease; the runtime drains, and every
// program of the install ends.
TEST_F(ScriptedStreamE2E, AStreamGrantCommitsTheDeliveryThroughTheScriptedEndpointAndTheStopDrainsIt) {
  ASSERT_NO_FATAL_FAILURE(StartStream());
  EXPECT_TRUE(Eventually([&] { return Noted("stream committed") && Noted("stream refresh"); }, 10s)) << All();
  EXPECT_EQ(Lines("worker running ").size(), 1u) << All();
  EXPECT_TRUE(Noted("stream bound")) << All();
  EXPECT_EQ(Log("RUZOzar").find("kind=refused"), std::string::npos) << All();
  const auto [host_id, targets] = AwaitRegistration();
  EXPECT_EQ(host_id, paired_host_);
  EXPECT_NE(targets.find("\"stream\""), std::string::npos) << targets;
  ASSERT_NO_FATAL_FAILURE(StopBroker());
}

// The worker's process ends under a committed delivery. The link's next Stream session finds
// the worker gone: the link retires that worker at the broker (operation 30 naming its process id
// and start), brings the delivery up again over the worker the broker starts anew (a second
// binding, prime and commit through the same endpoint), and the session reaches the new worker
// and its bytes come back. The broker's stop then drains the run as before.
TEST_F(ScriptedStreamE2E, AnEndedWorkerIsRetiredAtTheBrokerAndTheNextSessionReachesItsSuccessor) {
  ASSERT_NO_FATAL_FAILURE(AddPeerLink());
  ASSERT_NO_FATAL_FAILURE(StartStream());
  const auto [host_id, targets] = AwaitRegistration();
  ASSERT_EQ(host_id, paired_host_) << All();
  const std::vector<std::string> first = Lines("worker running ");
  ASSERT_EQ(first.size(), 1u) << All();
  std::istringstream words(first[0].substr(std::string("worker running ").size()));
  pid_t pid = 0;
  std::string start;
  words >> pid >> start;
  ASSERT_GT(pid, 0) << first[0];
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(
      Eventually([&] { return ImageProcesses(install_.package_directory + "/KIVHostStreamWorker.exe").empty(); }))
      << All();

  ASSERT_NO_FATAL_FAILURE(RoundTrip(host_id, nullptr, false));
  EXPECT_TRUE(Noted("stream worker ended")) << All();
  EXPECT_TRUE(Noted("admission 30 0 0 " + std::to_string(pid) + " " + start))
      << "the ended worker was not retired at the broker\n" << All();
  const std::vector<std::string> workers = Lines("worker running ");
  ASSERT_EQ(workers.size(), 2u) << All();
  EXPECT_NE(workers[1], workers[0]);
  EXPECT_EQ(Lines("stream committed").size(), 2u) << All();
  ASSERT_NO_FATAL_FAILURE(StopBroker());
}

// The session runs direct, or with the client's candidates restricted to coturn's relay.
class ScriptedStreamSessionE2E : public ScriptedStreamE2E, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { Start(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Paths, ScriptedStreamSessionE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ForcedRelay" : "Direct");
                         });

// A paired device's Stream session to the scripted target: the device's link client reaches the
// runtime through the signalling service and runs the credential exchange on the stream's data
// channel; the link's delivery installs the connection's ticket on the ingress, has the
// broker grant it, and dials the worker stand-in with the ticket's preface, which the stand-in
// notes by its digest and the broker's side matches before it reports the connection ready. The
// consumer's bytes then make the round trip through the session to the target and back. Closing
// the client retires the connection on the ingress, and the broker's stop drains the run. Forced
// through the relay, the client's path is coturn's: the client reports it relayed, and coturn
// saw the allocation made with the service's credentials.
TEST_P(ScriptedStreamSessionE2E, APairedDevicesStreamSessionReachesTheScriptedTargetAndItsBytesComeBack) {
  const bool relayed = GetParam();
  ASSERT_NO_FATAL_FAILURE(AddPeerLink());
  std::unique_ptr<p2p::outbound::testing::Process> turn;
  if (relayed) {
    turn = p2p::outbound::testing::StartCoturnRelay(kRelayIP, kRelayPort, kRelayUser, kRelayPassword, root_->path());
    ASSERT_TRUE(turn && turn->started());
  }
  ASSERT_NO_FATAL_FAILURE(StartStream());
  const auto [host_id, targets] = AwaitRegistration();
  ASSERT_EQ(host_id, paired_host_) << All();
  ASSERT_NO_FATAL_FAILURE(RoundTrip(host_id, turn.get(), relayed));
  ASSERT_NO_FATAL_FAILURE(StopBroker());
}

}  // namespace
}  // namespace kiv::host::broker
