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

#include "host/broker/e2e/scripted_stream_testing.h"
#include "host/broker/e2e/sharing_e2e_testing.h"
#include "p2p/outbound/outbound_testing.h"

namespace kiv::host::broker {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;
using testing::Eventually;
using testing::ImageProcesses;
using testing::kRunningState;
using testing::kStoppedState;
using testing::Ran;
using testing::kRelayIP;
using testing::kRelayPassword;
using testing::kRelayPort;
using testing::kRelayUser;
using testing::ScriptedStreamE2E;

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
