// The link program's Stream run under the scripted broker: a development install of the attended
// stream scope whose broker is the scripted one and whose stream worker is that program too, run
// by the service manager program. The scripted broker grants a Stream lease, serves the Admission
// pipe and the worker generation's two Stream pipes, and holds the worker's listener; the link's
// own delivery, custody and serving loop are the installed program's.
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

namespace kiv::host::broker {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;
using testing::Eventually;
using testing::ImageProcesses;
using testing::kRunningState;
using testing::kStoppedState;
using testing::Ran;

constexpr uint32_t kRuntimeUid = 61894;
constexpr uint32_t kWorkerUid = 61895;
constexpr uid_t kOwnerUid = 65534;
constexpr gid_t kOperatorGid = 61896;
constexpr uint32_t kSession = 12;

class ScriptedStreamE2E : public testing::SharingE2E {
 protected:
  void SetUp() override {
    testing::SharingInstall o;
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
  bool LinkStage(const std::string& stage) {
    return Log("RUZOzar").find("kind=startup stage=" + stage + " code=none ") != std::string::npos;
  }
  std::string All() { return TranscriptText() + Logs(); }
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
  ASSERT_EQ(StartService("KIVHostBroker").state, kRunningState) << All();
  const ServiceStatus runtime = WaitFor("RUZOzar", [](const ServiceStatus& s) { return s.state == kRunningState; });
  ASSERT_EQ(runtime.state, kRunningState) << All();
  const std::string paired_host = SeedPairing();
  ASSERT_FALSE(HasFailure());

  EXPECT_TRUE(Eventually([&] { return LinkStage("ingress-committed"); }, 60s)) << All();
  EXPECT_TRUE(Eventually([&] { return Noted("stream committed") && Noted("stream refresh"); }, 10s)) << All();
  EXPECT_TRUE(Noted("worker running")) << All();
  EXPECT_TRUE(Noted("stream bound")) << All();
  EXPECT_EQ(Log("RUZOzar").find("kind=refused"), std::string::npos) << All();
  const auto [host_id, targets] = AwaitRegistration();
  EXPECT_EQ(host_id, paired_host);
  EXPECT_NE(targets.find("\"stream\""), std::string::npos) << targets;

  Ran stop = Manager({"control", "--control", control_, "KIVHostBroker", "1"});
  ASSERT_EQ(stop.status, 0) << stop.out;
  const ServiceStatus broker_done = WaitFor("KIVHostBroker", [](const ServiceStatus& s) { return s.state == kStoppedState; });
  EXPECT_EQ(broker_done.exit_code, 0) << All();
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

}  // namespace
}  // namespace kiv::host::broker
