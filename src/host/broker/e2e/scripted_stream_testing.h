// The link program's Stream run under the scripted broker (scripted_broker_testing.cc in its
// Stream mode): a development install of the attended stream scope whose broker is the scripted
// one and whose stream worker is that program too, run by the service manager program. The
// including test defines where the programs are (KIV_E2E_SCRIPTED_BROKER, KIV_E2E_LINK,
// KIV_E2E_STANDIN, KIV_SERVICE_MANAGER, KIV_E2E_FAKE_RUNTIME and the shadow build's files).
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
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
#include "p2p/registry/ledger.h"
#include "p2p/ruriclient/session.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::host::broker::testing {

inline constexpr uint32_t kScriptedRuntimeUid = 61894;
inline constexpr uint32_t kScriptedWorkerUid = 61895;
inline constexpr uid_t kScriptedOwnerUid = 65534;
inline constexpr gid_t kScriptedOperatorGid = 61896;
inline constexpr uint32_t kScriptedSession = 12;

// The relay of the forced-relay runs: coturn on the host's end of the test's peer link, at a port
// of the test's own network namespace.
inline constexpr const char* kRelayIP = "10.77.250.1";
inline constexpr uint16_t kRelayPort = 3478;
inline constexpr const char* kRelayUser = "relayuser";
inline constexpr const char* kRelayPassword = "relay-pass-59";

inline std::string RelayURL() { return "turn:" + std::string(kRelayIP) + ":" + std::to_string(kRelayPort) + "?transport=udp"; }

class ScriptedStreamE2E : public SharingE2E {
 protected:
  void SetUp() override { Start(false); }

  // relayed: the signalling service hands out the relay's TURN block.
  void Start(bool relayed) {
    SharingInstall o;
    if (relayed) o.signal.turn = {{RelayURL()}, kRelayUser, kRelayPassword};
    o.programs = PackagePrograms(KIV_E2E_SCRIPTED_BROKER, KIV_E2E_LINK, KIV_E2E_STANDIN);
    o.stream = StreamPackage({{"KIVHostStreamWorker.exe", KIV_E2E_SCRIPTED_BROKER}},
                                      {KIV_SHADOW_LIBRARY, KIV_BUILD_CONFIG_LIBRARY, KIV_EMPTY_OBJECT}, kScriptedWorkerUid);
    o.runtime_uid = kScriptedRuntimeUid;
    o.owner_uid = kScriptedOwnerUid;
    o.operator_gid = kScriptedOperatorGid;
    o.session = kScriptedSession;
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

  // The broker's Stream start up to the link's committed delivery, with a pairing seeded (of
  // `enrolment`, when given).
  void StartStream(const std::optional<p2p::registry::HostAccessEvent>& enrolment = std::nullopt) {
    ASSERT_EQ(StartService("KIVHostBroker").state, kRunningState) << All();
    const platform::ServiceStatus runtime = WaitFor("RUZOzar", [](const platform::ServiceStatus& s) { return s.state == kRunningState; });
    ASSERT_EQ(runtime.state, kRunningState) << All();
    runtime_pid_ = runtime.pid;
    paired_host_ = SeedPairing(enrolment);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(Eventually([&] { return LinkStage("ingress-committed"); }, std::chrono::seconds(60))) << All();
  }

  // The broker's stop: it exits 0 once the runtime acknowledged the drain and stopped, and no
  // program of the install outlives it.
  void StopBroker() {
    Ran stop = Manager({"control", "--control", control_, "KIVHostBroker", "1"});
    ASSERT_EQ(stop.status, 0) << stop.out;
    const platform::ServiceStatus done =
        WaitFor("KIVHostBroker", [](const platform::ServiceStatus& s) { return s.state == kStoppedState; });
    EXPECT_EQ(done.exit_code, 0) << All();
    const std::vector<std::string> all = Transcript();
    const auto stopped = std::find(all.begin(), all.end(), "stop");
    ASSERT_NE(stopped, all.end()) << All();
    EXPECT_NE(std::find(stopped, all.end(), "7 0 0"), all.end()) << "no drain acknowledgment\n" << All();
    EXPECT_EQ(manager_->QueryStatus("RUZOzar")->state, kStoppedState);
    EXPECT_EQ(manager_->QueryStatus("KIVHostStreamWorker")->state, kStoppedState);
    for (const char* member : {"kiv-ruri.exe", "KIVHostStreamWorker.exe"}) {
      EXPECT_TRUE(Eventually([&] { return ImageProcesses(install_.package_directory + "/" + member).empty(); }, std::chrono::seconds(15)))
          << member << " outlived the broker";
    }
  }

  // A paired device's Stream session to the registered host, its bytes' round trip through the
  // scripted target, and its end: see the session run below. relayed: the client's candidates are
  // coturn's relay only (turn is that relay).
  void RoundTrip(const std::string& host_id, p2p::outbound::testing::Process* turn, bool relayed) {
    auto offered = std::make_shared<OfferedCredential>();
    p2p::ruriclient::ClientConfig c = PairedClient(host_id, "stream");
    c.StreamPrelude = [offered](const Context& ctx, p2p::streamcredentialv1::ByteStream& channel,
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
    }, std::chrono::seconds(60))) << seen();
    bool exchanged = false, offered_password = false;
    {
      std::lock_guard lock(offered->mu);
      exchanged = offered->done;
      offered_password = !offered->password.empty();
    }
    ASSERT_TRUE(exchanged) << seen();
    EXPECT_TRUE(offered_password);
    EXPECT_TRUE(Eventually([&] { return Noted("stream ready"); }, std::chrono::seconds(15))) << seen();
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
    EXPECT_TRUE(Eventually([&] { return Noted("stream retire"); }, std::chrono::seconds(20))) << seen();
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
      EXPECT_TRUE(Eventually([&] { return Noted("admission 31 0 " + words + " 0"); }, std::chrono::seconds(20)))
          << "no retirement of connection " << words << "\n" << seen();
    }
  }

  std::string paired_host_;
  pid_t runtime_pid_ = 0;
};

}  // namespace kiv::host::broker::testing
