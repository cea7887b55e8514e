// Machine pairing end to end: `machine-pair windows-rdp` in a process of its own, on the Import
// pipe the service's broker-loop slot opens, with the host manager's event and command pipes;
// the service side runs the link's own pairing ceremony (as `kiv-link service` composes it)
// against the signalling fixture, and a real device claims the pairing through it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "base/json/record.h"
#include "host/linkruntime/management_broker_testing.h"
#include "host/linkruntime/self_child_testing.h"
#include "host/linkruntime/ticket_testing.h"
#include "host/machineservice/admission.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/pipe_testing.h"
#include "host/machineservice/strictjson.h"
#include "host/preview/preview.h"
#include "p2p/clientpairing/ceremony_testing.h"
#include "host/linkpair/pair.h"
#include "host/linkruntime/hostmanager_testing.h"
#include "host/linkruntime/importslot.h"
#include "host/linkruntime/machinepair.h"
#include "host/linkruntime/pairsource.h"
#include "host/linkruntime/profile.h"
#include "p2p/pairing/exchange_testing.h"
#include "host/linkpreview/preview.h"
#include "p2p/registry/ledger.h"
#include "p2p/registry/ledgerrecords.h"
#include "p2p/ruri/paired.h"
#include "p2p/signal/fixture_testing.h"
#include "platform/process/process.h"

namespace kiv::host::linkruntime {
namespace {

namespace fs = std::filesystem;
namespace hm = host::machineservice;
namespace mr = linkruntime;
namespace fx = p2p::signal::fixture;
namespace cpt = p2p::clientpairing::testing;
using namespace std::chrono_literals;

// An error with the errors it wraps, for a failure's message.
std::string Chain(const Error& e) {
  std::string text = e.Text();
  for (const Error& cause : e.Causes()) text += " <- " + Chain(cause);
  return text;
}

// The logon session's SID as the pipe's access list resolves it: a group of the identity table.
host::authority::MigrationTicket TicketFor(uint32_t pid, Time deadline) {
  return testing::MigrationTicketFor(pid, deadline, "S-1-5-21-1-2-3-2147483725");
}

// The child's token as the service reads it, for every process.
class SourceTokens final : public hm::TokenSource {
 public:
  SourceTokens() {
    token_.user_sid = token_.owner_sid = "S-1-5-21-1-2-3-1000";
    token_.session = 2;
    token_.logon = 77;
    token_.groups.push_back({"S-1-5-21-1-2-3-2147483725", platform::kGroupLogonId | platform::kGroupEnabled});
  }
  Result<platform::TokenFacts> ProcessToken(const platform::Process&) const override { return token_; }
  std::string UserSIDOf(uid_t) const override { return token_.user_sid; }

 private:
  platform::TokenFacts token_;
};

// machine-pair as a process of its own: this test program started again runs cmdMachinePair. The
// broker's Control answers name the ticket, and the Import pipe once the service published it
// (operation 24 is asked again until then). Its records go out on the event pipe (descriptor 3)
// and the owner's answer comes in on the command pipe (descriptor 4), as the host manager hands
// them over. It exits with the command's exit code.
struct MachinePairProcess {
  MachinePairProcess() {
    const char* root = std::getenv("KIV_E2E_MACHINE_PAIR_ROOT");
    if (root == nullptr) return;
    hm::pipetest::TableIdentity identity;
    hm::PipeEnvironment pipes;
    pipes.root = root;
    pipes.identity = &identity;
    const host::authority::MigrationTicket t = TicketFor(
        static_cast<uint32_t>(::getpid()), Time::FromUnixNanos(std::stoll(std::getenv("KIV_E2E_MACHINE_PAIR_DEADLINE"))));
    std::shared_ptr<linkpreview::previewPublisher> publisher =
        linkpreview::previewPublisher::NewPipe(durable::UniqueFd(3), 1, SystemClock());
    mr::CommandLines lines(4, mr::kAnswerLineLimit);
    const std::string pipe_file = std::getenv("KIV_E2E_MACHINE_PAIR_PIPE_FILE");

    mr::MachinePairEnv env;
    env.package_scope = [] { return Result<std::string>(std::string("fresh-dev-native-rdp")); };
    env.allow_source_queries = [] { return Ok(); };
    env.control = [&](const Context&, hm::Operation op, hm::Mode) -> Result<mr::ControlReply> {
      if (op != 18 && op != 24) return Fail(hm::ErrAuthorityRefused());
      mr::ControlReply r;
      r.frame = hm::pipetest::HelloFrame();
      r.detail.Ticket = json::Codec<host::authority::MigrationTicket>::Encode(t, json::CodecOptions{});
      std::ifstream in(pipe_file);
      std::string name;
      if (in && std::getline(in, name) && !name.empty()) r.detail.ImportPipe = name;
      return r;
    };
    env.connect_import = [&](const Context& ctx, const std::string& name) {
      return hm::Client::NewClientContext(ctx, pipes, name, hm::pipetest::SelfAuth());
    };
    env.publish = [&](host::preview::Record r) { return publisher->Publish(r); };
    env.read_line = [&] { return lines.Next(); };
    env.close_command_pipe = [&] { lines.Close(); };
    env.stage = [](std::string_view, const std::optional<Error>&) {};
    env.failure = [](const Error&) {};
    mr::MachinePairOutcome out = mr::cmdMachinePair(Context::Background(), {"windows-rdp"}, env);
    std::_Exit(mr::MachinePairExitCode(out.result));
  }
};
const MachinePairProcess machine_pair_process;

using testing::ManagementBroker;

class MachinePairEndToEndTest : public hm::pipetest::BrokerPipeTest {
 protected:
  void SetUp() override {
    BrokerPipeTest::SetUp();
    fx::Options o;
    o.access_receipts = true;
    o.access_proof_with_lease_key = true;
    service_ = std::make_unique<fx::Service>(o);
    // The ceremony dials with the system's trust: the fixture's root is the trusted bundle.
    const std::string roots = root_ + "/roots.pem";
    std::ofstream(roots) << service_->RootPEM();
    ASSERT_EQ(::setenv("SSL_CERT_FILE", roots.c_str(), 1), 0);
    state_ = root_ + "/state";
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    service_.reset();
    BrokerPipeTest::TearDown();
  }

  // The mode's configuration as the service writes it for a pairing: the native RDP target, the
  // state folder, and the signalling endpoint (here the fixture's) with its lease key.
  Result<std::string> WriteMachinePairConfig() {
    p2p::linkconfig::fileConfig profile;
    const std::string text = R"({"servingBaseline":"legacy-m1c","signalUrl":")" + service_->URL() +
                             R"(","targets":{"rdp":3389},"enabledTargets":["rdp"],"lease":{"issuer":"broker","kid":"k1","pubBase64":")" +
                             encoding::Base64Encode(service_->LeasePublicKey()) + R"("}})";
    if (!hm::StrictJSON(AsBytes(text), profile, mr::kProfileLimit)) return Fail(Error::New("profile unreadable"));
    profile.StateDir = state_;
    const std::string path = state_ + "/" + std::string(mr::kMachinePairConfig);
    std::ofstream(path) << mr::EncodeMachinePairConfig(profile);
    if (::chmod(path.c_str(), 0600) != 0) return Fail(Error::New("chmod"));
    return path;
  }

  struct Run {
    int exit_code = -1;
    std::vector<std::string> records;  // "type:error" of each record on the event pipe, in order
    std::vector<std::string> problems;
    std::vector<std::string> stages;
    std::vector<std::string> ceremony;  // the ceremony's own stages
    std::vector<std::string> requests;
    std::string host_id;  // the window's
    std::optional<kiv::Result<p2p::clientpairing::Result>> device;
  };

  // machine-pair in a child process; here the broker loop's Import slot takes the poll's ticket
  // in, names its pipe to the command once published, admits the child on it by token and
  // process, and runs the pairing with the link's ceremony against the management broker.
  Run Pair(bool approve) {
    Run out;
    Result<std::string> config = WriteMachinePairConfig();
    EXPECT_TRUE(config) << config.error().Text();
    if (!config) return out;
    // Whole seconds, as the window and the request carry the deadline's Unix second; a pairing
    // ticket's lifetime (600 s) less a little, since an invitation lasts 300 s and the fence
    // takes no deadline more than 600 s away.
    const Time deadline = Time::FromUnixNanos((SystemClock().Now() + 590s).UnixSeconds() * 1'000'000'000);
    const std::string pipe_file = root_ + "/import-pipe";
    std::vector<std::string> env_text = {"KIV_E2E_MACHINE_PAIR_ROOT=" + root_,
                                         "KIV_E2E_MACHINE_PAIR_DEADLINE=" + std::to_string(deadline.UnixNanos()),
                                         "KIV_E2E_MACHINE_PAIR_PIPE_FILE=" + pipe_file};
    const testing::PipedChild started = testing::StartSelfWithPipes(std::move(env_text));
    if (started.pid <= 0) return out;
    const pid_t child = started.pid;
    Result<platform::Process> proc = platform::Process::Open(child);
    EXPECT_TRUE(proc);
    host::authority::MigrationTicket t = TicketFor(static_cast<uint32_t>(child), deadline);
    t.SourceProcess.Start = proc ? proc->start() : 0;

    mr::machineRuntime rt;
    rt.count_paired = [](const std::string&) -> Result<uint64_t> { return 1; };
    ManagementBroker management(env_);
    auto ruri_server = Server(hm::pipetest::kRuriName);
    hm::pipetest::RuriServer ruri{ruri_server.get()};
    ruri.Start();
    auto ruri_client =
        hm::Client::NewClientContext(Context::Background(), env_, hm::pipetest::kRuriName, hm::pipetest::SelfAuth());
    EXPECT_TRUE(ruri_client);
    SourceTokens tokens;
    rt.tokens = &tokens;
    std::mutex mu;
    auto fresh = [this](const Context& ctx) {
      return hm::Client::NewClientContext(ctx, env_, mr::kManagementPipeName, hm::pipetest::SelfAuth());
    };
    mr::ImportParts parts;
    parts.pipes = &env_;
    parts.tokens = &tokens;
    parts.service_sid = [] { return Result<std::string>(std::string("S-1-5-18")); };
    parts.newManagementClient = fresh;
    parts.publish_pipe = [&](hm::Client&, const host::authority::MigrationTicket&, const std::string& name) {
      std::ofstream(pipe_file + ".tmp") << name << "\n";
      fs::rename(pipe_file + ".tmp", pipe_file);
      return Ok();
    };
    mr::PairConnectionParts base;
    base.modeConfig = [&](hm::Mode mode) -> Result<std::string> {
      if (mode != hm::kModeNativeRDP) return Fail(hm::ErrAuthorityRefused());
      return *config;
    };
    base.validateCustody = [](const std::string&) { return Ok(); };
    base.failure = [&](const Error& e) {
      std::lock_guard l(mu);
      out.stages.push_back("failure:" + Chain(e));
    };
    base.stream_report = [](const host::authority::OFFCause&) {};
    base.stage = [&](std::string_view s, const std::optional<Error>& e) {
      std::lock_guard l(mu);
      out.stages.push_back(std::string(s) + (e ? ":" + e->Text() : ""));
    };
    // The ceremony `kiv-link service` injects.
    // The stages it reports are kept too.
    auto ceremony = [&](const Context& ctx, const std::vector<std::string>& args, mr::MachineEnrollment& e) {
      auto reported = e.stage;
      e.stage = [&, reported](std::string_view s) {
        {
          std::lock_guard l(mu);
          out.ceremony.emplace_back(s);
        }
        if (reported) reported(s);
      };
      return linkpair::PairMachineCeremony(ctx, args, e);
    };
    parts.pair = mr::PairConnectionHook(rt, fresh, ceremony, base);
    parts.data_root = root_;
    parts.stage = [&](std::string_view s, const std::optional<Error>& e, const host::authority::MigrationTicket&) {
      std::lock_guard l(mu);
      out.stages.push_back(std::string(s) + (e ? ":" + e->Text() : ""));
    };
    parts.failure = [&](const Error& e) {
      std::lock_guard l(mu);
      out.stages.push_back("failure:" + Chain(e));
    };
    auto slot = std::make_shared<mr::ImportSlot>();
    mr::ImportBrokerHooks hooks = mr::ImportSlotHooks(slot, rt.pairBusy, parts);
    if (ruri_client) {
      EXPECT_TRUE(hooks.prepareImport(
          **ruri_client, json::Codec<host::authority::MigrationTicket>::Encode(t, json::CodecOptions{})));
    }
    mr::testing::HostManagerRun host_manager;
    mr::testing::RelayHostManager(started.event, started.command, approve, *service_, host_manager);
    out.records = host_manager.records;
    out.problems = host_manager.problems;
    out.host_id = host_manager.host_id;
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    ::close(started.event);
    ::close(started.command);
    if (slot->worker.joinable()) slot->worker.join();
    slot.reset();
    // An approved device ends with its enrollment; a denied one is told nothing and waits for
    // its request's expiry, so it is only given a moment (and then shut down) to show it did not
    // end enrolled.
    host_manager.WaitDevice(approve ? std::chrono::milliseconds(fx::kWait) : 2000ms);
    out.device = std::move(host_manager.outcome);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.requests = management.Operations();
    if (ruri_client) (*ruri_client)->Close();
    ruri_server->Close();
    ruri.Join();
    EXPECT_FALSE(rt.pairBusy.load());
    return out;
  }

  std::unique_ptr<fx::Service> service_;
  std::string state_;
};

long Count(const std::vector<std::string>& v, const std::string& s) { return std::count(v.begin(), v.end(), s); }

TEST_F(MachinePairEndToEndTest, ApprovedDeviceIsEnrolledAndTheCommandExitsZero) {
  Run r = Pair(true);
  EXPECT_EQ(r.exit_code, mr::kMachinePairPaired) << ::testing::PrintToString(r.stages) << ::testing::PrintToString(r.ceremony);
  EXPECT_EQ(r.records, (std::vector<std::string>{"pair-window:", "pair-approval:", "pair-saved:"}));
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  ASSERT_TRUE(r.device) << "the device's ceremony did not end";
  EXPECT_TRUE(*r.device) << r.device->error().Text();
  // The ticket was checked, the approved request authorized and the ticket consumed, never aborted.
  EXPECT_GE(Count(r.requests, "25/0"), 1) << ::testing::PrintToString(r.requests);
  EXPECT_EQ(Count(r.requests, "28/0"), 1) << ::testing::PrintToString(r.requests);
  EXPECT_EQ(Count(r.requests, "13/0"), 1) << ::testing::PrintToString(r.requests);
  // The worker's own end retires the ticket (29) always; here only after the receipt.
  const auto receipt = std::find(r.requests.begin(), r.requests.end(), "13/0");
  EXPECT_EQ(std::find(r.requests.begin(), receipt, "29/0"), receipt) << ::testing::PrintToString(r.requests);
  // The pairing ran with the mode's configuration in the state folder, and the device is in the
  // host's store there.
  struct stat st {};
  ASSERT_EQ(::stat((state_ + "/machine-pair-config.json").c_str(), &st), 0);
  ASSERT_TRUE(fs::exists(state_ + "/paired.json"));
  Result<p2p::ruri::PairedStore> store = p2p::ruri::LoadPairedStore(state_ + "/paired.json");
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_TRUE(*r.device);
  const p2p::clientpairing::Result& enrolled = **r.device;
  EXPECT_EQ(enrolled.Enrollment.Kind, p2p::clientpairing::EnrollmentKind::kHostGranted);
  EXPECT_EQ(enrolled.Host.HostID, r.host_id) << "the device paired with the host the window named";
  std::optional<p2p::registry::DeviceEnrollment> stored = store->LookupActiveDevice(
      enrolled.Host.Principal, enrolled.Host.HostID, enrolled.Enrollment.DeviceID);
  ASSERT_TRUE(stored) << "the device the ceremony enrolled is active in the host's store";
  EXPECT_EQ(stored->Grant.DevicePub, enrolled.Enrollment.DevicePub);
}

TEST_F(MachinePairEndToEndTest, DeniedDeviceIsNotStoredAndTheCommandExitsTwo) {
  Run r = Pair(false);
  EXPECT_EQ(r.exit_code, mr::kMachinePairFailed) << ::testing::PrintToString(r.stages) << ::testing::PrintToString(r.ceremony);
  ASSERT_GE(r.records.size(), 2u);
  EXPECT_EQ(r.records[0], "pair-window:");
  EXPECT_EQ(r.records[1], "pair-approval:");
  EXPECT_EQ(Count(r.records, "pair-saved:"), 0) << ::testing::PrintToString(r.records);
  EXPECT_EQ(Count(r.records, "error:pair-recovery-required"), 0) << ::testing::PrintToString(r.records);
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  EXPECT_TRUE(!r.device || !*r.device) << "a denied device is not enrolled";
  EXPECT_EQ(Count(r.requests, "28/0"), 0) << ::testing::PrintToString(r.requests);
  EXPECT_EQ(Count(r.requests, "13/0"), 0) << ::testing::PrintToString(r.requests);
  EXPECT_GE(Count(r.requests, "29/0"), 1) << ::testing::PrintToString(r.requests);
  // The host's store holds no device for the account.
  Result<p2p::ruri::PairedStore> store = p2p::ruri::LoadPairedStore(state_ + "/paired.json");
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_FALSE(r.host_id.empty());
  EXPECT_FALSE(store->LookupActiveDevice(p2p::pairing::testing::kPrincipal, r.host_id,
                                         p2p::registry::DeviceID(cpt::PubOf(cpt::DeviceKey()))));
  EXPECT_FALSE(store->HasBinding()) << "no device was ever enrolled here";
}

}  // namespace
}  // namespace kiv::host::linkruntime
