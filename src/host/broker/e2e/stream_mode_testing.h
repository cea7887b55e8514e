// The attended Stream runs of the real broker: a development install of the attended stream
// scope with the real broker, link program, badge, stream worker, stream agent and secure notice
// (each this build's, signed by the end-to-end hierarchy), run by the service manager program,
// and the console user's Stream start. The including test defines where the programs are
// (KIV_E2E_BROKER, KIV_STREAM_WORKER_PROGRAM and the rest).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/broker/e2e/install_testing.h"
#include "host/broker/e2e/sharing_e2e_testing.h"
#include "p2p/registry/ledger.h"

namespace kiv::host::broker::testing {

// Accounts of these runs: uids no one else on the machine uses.
constexpr uint32_t kRuntimeUid = 61891;
constexpr uint32_t kWorkerUid = 61892;
constexpr uid_t kOwnerUid = 65534;  // the console user: an account of the machine's that runs nothing here
constexpr gid_t kOperatorGid = 61893;
constexpr uint32_t kSession = 11;  // neither the console runs' session nor the link service runs'

class StreamModeE2E : public SharingE2E {
 protected:
  void SetUp() override {
    SharingInstall o;
    o.programs = PackagePrograms(KIV_E2E_BROKER, KIV_E2E_LINK, KIV_E2E_STANDIN);
    o.programs["KIVHostSession.exe"] = KIV_E2E_SESSION;
    o.stream = StreamPackage({{"KIVHostStreamWorker.exe", KIV_STREAM_WORKER_PROGRAM},
                                       {"KIVHostStreamAgent.exe", KIV_STREAM_AGENT_PROGRAM},
                                       {"KIVHostSecureNotice.exe", KIV_SECURE_NOTICE_PROGRAM}},
                                      {KIV_SHADOW_LIBRARY, KIV_BUILD_CONFIG_LIBRARY, KIV_EMPTY_OBJECT}, kWorkerUid);
    o.runtime_uid = kRuntimeUid;
    o.owner_uid = kOwnerUid;
    o.operator_gid = kOperatorGid;
    o.session = kSession;
    o.desktops = true;
    ASSERT_NO_FATAL_FAILURE(Install(o));
  }

  std::string Image(const char* member) const { return install_.package_directory + "/" + member; }
  std::string AllLogs() {
    return Logs() + "KIVHostSession:\n" + Log("KIVHostSession") + "KIVHostStreamWorker:\n" +
           Log("KIVHostStreamWorker") + "KIVHostStreamAgent:\n" + Log("KIVHostStreamAgent");
  }
  // The first process of the package's member, once there is one (nothing after 30 s).
  std::optional<ProcessEntry> Running(const char* member) {
    if (!Eventually([&] { return !ImageProcesses(Image(member)).empty(); })) return std::nullopt;
    return ReadProcess(ImageProcesses(Image(member)).front());
  }
  // The value of a line of the process's status file ("" when there is none).
  static std::string StatusLine(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(key, 0) != 0) continue;
      const size_t at = line.find_first_not_of(" \t", key.size());
      return at == std::string::npos ? std::string() : line.substr(at);
    }
    return {};
  }
  // Whether the runtime's Stream set-up reported the stage without an error.
  bool LinkStage(const std::string& stage) {
    return Log("RUZOzar").find("kind=startup stage=" + stage + " code=none ") != std::string::npos;
  }

  // The console user's attended Stream start, up to the link's committed delivery; the seeded
  // pairing enrols `enrolment` when given.
  void StartStream(const std::optional<p2p::registry::HostAccessEvent>& enrolment = std::nullopt) {
    ASSERT_EQ(StartService("KIVHostBroker").state, kRunningState) << Logs();
    const std::vector<std::string> answers = ConsoleStartAnswers("start:2:1:2");
    ASSERT_FALSE(answers.empty()) << Logs();
    const platform::ServiceStatus runtime = WaitFor("RUZOzar", [](const platform::ServiceStatus& s) { return s.state == kRunningState; });
    ASSERT_EQ(runtime.state, kRunningState) << Logs();
    host_id_ = SeedPairing(enrolment);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(Eventually([&] { return LinkStage("ingress-committed"); }, std::chrono::seconds(90))) << AllLogs();
  }
  std::string host_id_;
};

}  // namespace kiv::host::broker::testing
