// Kill runs of attended Stream through the real broker: a development install of the attended
// stream scope with the real broker, link program, badge, stream worker, stream agent and secure
// notice, run by the service manager program. With the console user's Stream start committed,
// the installed worker program (the process the supervisor's record names) is killed at seeded
// points: before a session, during a device's credential exchange, and while xfreerdp shows the
// console. Each kill ends in the broker's stop of Stream sharing with no frame left in the
// agent's section, and the next start runs a fresh worker whose session serves.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/durable.h"
#include "host/broker/e2e/install_testing.h"
#include "host/broker/e2e/process_tree_testing.h"
#include "host/broker/e2e/sharing_e2e_testing.h"
#include "host/broker/e2e/stream_device_testing.h"
#include "host/shadow/client_testing.h"
#include "host/streamtypes/framelayout.h"
#include "host/streamtypes/framepublish.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/ruriclient/session.h"
#include "platform/framesection/framesection.h"

namespace kiv::host::broker {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;
using testing::DeviceExchange;
using testing::Eventually;
using testing::ExchangeStep;
using testing::ImageProcesses;
using testing::kReplyPending;
using testing::kReplyServing;
using testing::kRunningState;
using testing::kStoppedState;
using testing::OfferedCredential;
using testing::ProcessEntry;

// Accounts of these runs: uids no one else on the machine uses (nor the other stream runs).
constexpr uint32_t kRuntimeUid = 61894;
constexpr uint32_t kWorkerUid = 61895;
constexpr uid_t kOwnerUid = 65534;  // the console user: an account of the machine's that runs nothing here
constexpr gid_t kOperatorGid = 61896;
constexpr uint32_t kSession = 12;

constexpr const char* kWorkerService = "KIVHostStreamWorker";

// The agent's frame section, opened through one of the agent's own descriptors and mapped
// read-only: it outlives the agent, so what the agent left in it can be read after its end.
class heldSection {
 public:
  explicit heldSection(pid_t agent) {
    const std::string fds = "/proc/" + std::to_string(agent) + "/fd";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
      if (link_ec || target.rfind("/memfd:kiv-frame-section", 0) != 0) continue;
      durable::UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) continue;
      auto view = platform::SectionMapping::Map(fd.get(), streamtypes::kFrameSectionSize, false);
      if (!view) continue;
      fd_ = std::move(fd);
      view_.emplace(std::move(*view));
      return;
    }
  }
  bool ok() const { return view_.has_value(); }
  // The section's state now; a header the reader refuses fails the test.
  platform::SeqlockReadResult State() {
    Bytes pixels;
    auto f = streamtypes::ReadFrame(std::span<const std::byte>(view_->data(), view_->size()), pixels);
    if (!f) {
      ADD_FAILURE() << "a frame the reader refuses: " << f.error().Text();
      return platform::SeqlockReadResult::kWriting;
    }
    return f->state;
  }

 private:
  durable::UniqueFd fd_;
  std::optional<platform::SectionMapping> view_;
};

// Where in the session's life the worker is killed.
enum class KillPoint { kBeforeSession, kCredentialPrelude, kInSession };
constexpr const char* kKillPointNames[] = {"before a session", "during the credential exchange", "in the session"};

// A device's Stream session: the paired link client, its consumer connection, and xfreerdp on
// the client's display once the exchange has finished.
struct deviceSession {
  struct clientErrors {
    std::mutex mu;
    std::vector<std::string> seen;
  };
  std::shared_ptr<OfferedCredential> offered = std::make_shared<OfferedCredential>();
  std::shared_ptr<clientErrors> errors = std::make_shared<clientErrors>();
  std::string Seen() {
    std::lock_guard lock(errors->mu);
    std::lock_guard held(offered->mu);
    return "client errors " + ::testing::PrintToString(errors->seen) + " exchange " + offered->failure.value_or("-");
  }
  std::shared_ptr<p2p::ruriclient::Client> client;
  std::optional<Canceler> cancel;  // ends the client's context with the session
  std::unique_ptr<host::shadow::testing::Relay> relay;
  std::unique_ptr<p2p::outbound::testing::Process> xfreerdp;
  ~deviceSession() {
    if (xfreerdp) ::kill(xfreerdp->pid(), SIGKILL);
    xfreerdp.reset();
    relay.reset();
    if (client) {
      client->Close();
      auto [wait, stop_waiting] = WithTimeout(Context::Background(), std::chrono::seconds(20));
      (void)client->Completion()->Wait(wait);
    }
  }
};

class StreamModeKillE2E : public testing::SharingE2E {
 protected:
  void SetUp() override {
    testing::SharingInstall o;
    o.programs = testing::PackagePrograms(KIV_E2E_BROKER, KIV_E2E_LINK, KIV_E2E_STANDIN);
    o.programs["KIVHostSession.exe"] = KIV_E2E_SESSION;
    o.stream = testing::StreamPackage({{"KIVHostStreamWorker.exe", KIV_STREAM_WORKER_PROGRAM},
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
  // How often the runtime's Stream set-up reported the stage without an error.
  size_t LinkStages(const std::string& stage) {
    const std::string log = Log("RUZOzar"), line = "kind=startup stage=" + stage + " code=none ";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
    return n;
  }
  // The worker process the supervisor's record names while its service runs (0 when none).
  pid_t RecordedWorker() {
    Result<ServiceStatus> s = manager_->QueryStatus(kWorkerService);
    return s && s->state == kRunningState ? static_cast<pid_t>(s->pid) : 0;
  }

  // The path of the first OFF transition the broker reported after `from` bytes of its log
  // ("" when there is none yet).
  std::string Stopped(size_t from) {
    const std::string log = Log("KIVHostBroker"), mark = "KIVHost OFF transition: off_path=";
    const size_t at = log.find(mark, from);
    if (at == std::string::npos) return {};
    const size_t begin = at + mark.size();
    return log.substr(begin, log.find(' ', begin) - begin);
  }

  // The console user's attended Stream start, up to the link's committed delivery (the
  // `committed`-th of the run).
  void StartStream(size_t committed) {
    const std::vector<std::string> answers = ConsoleStartAnswers("start:2:1:2");
    ASSERT_FALSE(answers.empty()) << Logs();
    ASSERT_EQ(std::stoul(answers.back().substr(5), nullptr, 16) & (kReplyServing | kReplyPending), kReplyServing)
        << ::testing::PrintToString(answers) << AllLogs();
    ASSERT_TRUE(Eventually([&] { return LinkStages("ingress-committed") >= committed; }, 90s)) << AllLogs();
    // The runtime's serving run registers anew; a device's session reaches the host after it.
    (void)AwaitRegistration();
  }

  // Opens a device's session: the link client and its consumer connection, which starts the
  // credential exchange; `at` runs at each of its steps.
  void OpenSession(deviceSession& s, std::function<void(ExchangeStep)> at) {
    p2p::ruriclient::ClientConfig c = PairedClient(host_id_, "stream");
    c.StreamPrelude = [offered = s.offered, at](const Context& ctx, p2p::streamcredentialv1::ByteStream& channel,
                                                 const p2p::ruriclient::VerifiedClientStream& verified) {
      return DeviceExchange(ctx, channel, verified, offered, at);
    };
    c.events = p2p::ruriclient::Events{};
    c.events->OnError = [errors = s.errors](std::string_view kind, std::string_view message) {
      std::lock_guard lock(errors->mu);
      errors->seen.push_back(std::string(kind) + ": " + std::string(message));
    };
    auto [ctx, cancel] = WithCancel(Context::Background());
    s.cancel.emplace(std::move(cancel));
    Result<std::shared_ptr<p2p::ruriclient::Client>> started = p2p::ruriclient::StartClient(ctx, std::move(c));
    ASSERT_TRUE(started) << started.error().Text();
    s.client = *started;
    const int local = host::shadow::testing::Connect(static_cast<uint16_t>(s.client->LocalPort()));
    ASSERT_GE(local, 0);
    s.relay = std::make_unique<host::shadow::testing::Relay>(local);
  }
  // Whether the exchange finished or failed (60 s at most).
  bool ExchangeEnded(deviceSession& s) {
    return Eventually([&] {
      std::lock_guard lock(s.offered->mu);
      return s.offered->done || s.offered->failure.has_value();
    }, 60s);
  }
  // xfreerdp, given the offered password and fingerprint, on the client's display through the
  // session's connection, until its window shows the console (60 s at most).
  void ShowConsole(deviceSession& s) {
    std::string password, fingerprint;
    {
      std::lock_guard lock(s.offered->mu);
      ASSERT_TRUE(s.offered->done) << s.offered->failure.value_or("") << "\n" << AllLogs();
      password = s.offered->password;
      fingerprint = testing::ColonFingerprint(s.offered->cert_sha256);
    }
    ASSERT_EQ(fingerprint.size(), 95u);
    const std::string home = root_->path() + "/client-home";
    ::mkdir(home.c_str(), 0700);
    s.xfreerdp = std::make_unique<p2p::outbound::testing::Process>(std::vector<std::string>{
        "env", "DISPLAY=" + client_display_->display(), "HOME=" + home, "XDG_CONFIG_HOME=" + home, "xfreerdp",
        "/v:127.0.0.1:" + std::to_string(s.relay->port()), "/sec:nla", "/u:kivshadow", "/p:" + password,
        "/cert:fingerprint:sha256:" + fingerprint, "/bpp:32", "-grab-keyboard"});
    ASSERT_TRUE(s.xfreerdp->started());
    std::string why;
    const bool shown = Eventually([&] {
      why = host::shadow::testing::Differs(
          host::shadow::testing::ReadClientWindow(client_display_->display()),
          platform::desktop::testing::ReadScreenWithXwd(session_display_->display()));
      return why.empty();
    }, 60s);
    ASSERT_TRUE(shown) << why << "\n" << s.xfreerdp->Output() << "\n" << AllLogs();
  }

  std::string host_id_;
  std::unique_ptr<platform::desktop::testing::Xvfb> client_display_;
};

// Seeded kills of the installed worker program with the attended Stream start committed. The
// worker's supervision pipe ends before the broker confirmed any retirement of its session, so
// the session cannot end as a clean one: the endpoint records the refusal "stream-supervision-read"
// (event 604 of the broker), fences the agent and kills what is left of the worker, and the
// next supervision tick stops Stream sharing with "stream-endpoint-retire" (or with
// "stream-endpoint-security" when the fenced agent reported its own failure first). The agent's section
// then holds no frame, the agent and the worker's service end, and the console user's next start
// runs a fresh worker (another process, another generation) whose session shows the console.
TEST_F(StreamModeKillE2E, KillingTheInstalledWorkerStopsStreamAndTheNextStartServes) {
  ASSERT_NO_FATAL_FAILURE(AddPeerLink());
  ASSERT_EQ(StartService("KIVHostBroker").state, kRunningState) << Logs();
  const std::vector<std::string> first = ConsoleStartAnswers("start:2:1:2");
  ASSERT_FALSE(first.empty()) << Logs();
  ASSERT_EQ(WaitFor("RUZOzar", [](const ServiceStatus& s) { return s.state == kRunningState; }).state, kRunningState);
  host_id_ = SeedPairing();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(Eventually([&] { return LinkStages("ingress-committed") >= 1; }, 90s)) << AllLogs();
  (void)AwaitRegistration();
  ASSERT_FALSE(HasFailure());
  client_display_ = std::make_unique<platform::desktop::testing::Xvfb>(
      platform::desktop::testing::XvfbOptions{.width = 800, .height = 600});
  ASSERT_TRUE(client_display_->ok()) << client_display_->failure();

  // Each killed worker by its pid and start tick: under a full run the machine's pids wrap
  // (pid_max may be 32,768), so a later worker can be given a killed one's pid.
  std::vector<std::pair<pid_t, unsigned long long>> workers;
  const auto started = [](pid_t pid) -> unsigned long long {
    std::optional<testing::ProcessEntry> e = testing::ReadProcess(pid);
    return e ? e->start : 0;
  };
  std::vector<std::string> generations;
  size_t committed = 1;
  constexpr uint32_t kSeeds = 9;
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937 rng(seed);
    const auto point = static_cast<KillPoint>((seed - 1) % 3);
    const auto step = static_cast<ExchangeStep>(rng() % 3);
    const auto jitter = std::chrono::milliseconds(rng() % 800);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": worker killed " + kKillPointNames[static_cast<int>(point)] +
                 (point == KillPoint::kCredentialPrelude ? " at step " + std::to_string(static_cast<int>(step)) : "") +
                 ", +" + std::to_string(jitter.count()) + " ms");

    pid_t worker = 0;
    ASSERT_TRUE(Eventually([&] { return (worker = RecordedWorker()) != 0; })) << AllLogs();
    const unsigned long long worker_start = started(worker);
    ASSERT_NE(worker_start, 0U) << "the recorded worker " << worker << " is not running";
    for (const auto& [pid, start] : workers) {
      ASSERT_FALSE(pid == worker && start == worker_start) << "a worker survived its kill run";
    }
    workers.emplace_back(worker, worker_start);
    ASSERT_EQ(ImageProcesses(Image("KIVHostStreamWorker.exe")), std::vector<pid_t>{worker});
    const std::vector<pid_t> agents = ImageProcesses(Image("KIVHostStreamAgent.exe"));
    ASSERT_EQ(agents.size(), 1u) << AllLogs();
    heldSection section(agents.front());
    ASSERT_TRUE(section.ok()) << "the agent holds no frame section";
    const size_t broker_seen = Log("KIVHostBroker").size();

    std::atomic<bool> killed = false;
    auto kill = [&] {
      std::this_thread::sleep_for(jitter);
      killed = ::kill(worker, SIGKILL) == 0;
    };
    auto session = std::make_unique<deviceSession>();
    if (point == KillPoint::kBeforeSession) {
      kill();
    } else if (point == KillPoint::kCredentialPrelude) {
      ASSERT_NO_FATAL_FAILURE(OpenSession(*session, [&](ExchangeStep at) {
        if (at == step) kill();
      }));
      EXPECT_TRUE(ExchangeEnded(*session)) << session->Seen() << "\n" << AllLogs();
    } else {
      ASSERT_NO_FATAL_FAILURE(OpenSession(*session, nullptr));
      ASSERT_TRUE(ExchangeEnded(*session)) << session->Seen() << "\n" << AllLogs();
      ASSERT_NO_FATAL_FAILURE(ShowConsole(*session));
      {
        std::lock_guard lock(session->offered->mu);
        generations.push_back(session->offered->worker_id);
      }
      kill();
    }
    ASSERT_TRUE(killed) << "the worker " << worker << " was not there to kill";

    // The worker is gone and its service stopped; the session's connection ends with it.
    EXPECT_TRUE(Eventually([&] { return ImageProcesses(Image("KIVHostStreamWorker.exe")).empty(); }, 15s))
        << AllLogs();
    EXPECT_EQ(WaitFor(kWorkerService, [](const ServiceStatus& s) { return s.state == kStoppedState; }).state,
              kStoppedState);
    if (session->relay && session->xfreerdp) {
      EXPECT_TRUE(Eventually([&] { return session->relay->ended(); }, 15s)) << "the client's connection outlived the worker";
    }
    // The broker's stop of Stream sharing. Without a connection the worker's end is found by the
    // broker's own reads of it: the supervision read, or the endpoint's binding check when its
    // tick comes first (both see the broken pipe), and that refusal is the one recorded (a
    // connection's own end may fence the endpoint first, and a fenced endpoint records nothing
    // more).
    if (point == KillPoint::kBeforeSession) {
      EXPECT_TRUE(Eventually([&] {
        const std::string broker = Log("KIVHostBroker");
        return broker.find("ipc_check=stream-supervision-read", broker_seen) != std::string::npos ||
               broker.find("ipc_check=stream-endpoint-binding ipc_os=109", broker_seen) != std::string::npos;
      }, 15s)) << AllLogs();
    }
    // The supervision tick looks at the endpoint's security first: when the fenced agent reported
    // a protocol failure of its own before the tick, the stop is the security one. During the
    // exchange the runtime's grant of the new connection may be the first to fail, which stops
    // with the grant's own cause.
    std::string cause;
    EXPECT_TRUE(Eventually([&] {
      cause = Stopped(broker_seen);
      return cause == "stream-endpoint-retire" || cause == "stream-endpoint-security" ||
             (point == KillPoint::kCredentialPrelude && cause == "stream-grant-failed");
    }, 15s)) << cause << "\n" << AllLogs();
    std::fprintf(stderr, "seed %u: %s: %s\n", seed, kKillPointNames[static_cast<int>(point)], cause.c_str());
    // The agent is retired and no frame is left in its section.
    EXPECT_TRUE(Eventually([&] { return ImageProcesses(Image("KIVHostStreamAgent.exe")).empty(); }, 15s)) << AllLogs();
    // The broker wipes the section once the agent's job is empty, after the agent's end.
    EXPECT_TRUE(Eventually([&] { return section.State() == platform::SeqlockReadResult::kEmpty; }, 15s))
        << "a frame outlived the killed worker";
    session.reset();
    ASSERT_FALSE(HasFailure());

    // The next start serves: a fresh worker, committed again.
    ASSERT_NO_FATAL_FAILURE(StartStream(++committed));
  }

  // The last start's session shows the console, from a generation no killed worker offered.
  deviceSession next;
  ASSERT_NO_FATAL_FAILURE(OpenSession(next, nullptr));
  ASSERT_TRUE(ExchangeEnded(next)) << next.Seen() << "\n" << AllLogs();
  ASSERT_NO_FATAL_FAILURE(ShowConsole(next));
  std::lock_guard lock(next.offered->mu);
  for (const std::string& earlier : generations) EXPECT_NE(next.offered->worker_id, earlier);
  const pid_t serving = RecordedWorker();
  ASSERT_NE(serving, 0);
  const unsigned long long serving_start = started(serving);
  for (const auto& [pid, start] : workers) EXPECT_FALSE(pid == serving && start == serving_start) << serving;
}

// The installed agent killed while xfreerdp shows the console. The broker's supervision finds
// the agent gone: its check fails ("stream-worker-failure"), or the session's retirement, which
// needs the agent, failed first ("stream-endpoint-retire"), or the agent's broken reply counted
// as a protocol failure of the agent ("stream-endpoint-security"). Either way the broker wipes the
// agent's section, the worker is retired with the session, and the next start serves.
TEST_F(StreamModeKillE2E, KillingTheInstalledAgentStopsStreamAndTheNextStartServes) {
  ASSERT_NO_FATAL_FAILURE(AddPeerLink());
  ASSERT_EQ(StartService("KIVHostBroker").state, kRunningState) << Logs();
  ASSERT_FALSE(ConsoleStartAnswers("start:2:1:2").empty()) << Logs();
  ASSERT_EQ(WaitFor("RUZOzar", [](const ServiceStatus& s) { return s.state == kRunningState; }).state, kRunningState);
  host_id_ = SeedPairing();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(Eventually([&] { return LinkStages("ingress-committed") >= 1; }, 90s)) << AllLogs();
  (void)AwaitRegistration();
  ASSERT_FALSE(HasFailure());
  client_display_ = std::make_unique<platform::desktop::testing::Xvfb>(
      platform::desktop::testing::XvfbOptions{.width = 800, .height = 600});
  ASSERT_TRUE(client_display_->ok()) << client_display_->failure();

  pid_t worker = 0;
  ASSERT_TRUE(Eventually([&] { return (worker = RecordedWorker()) != 0; })) << AllLogs();
  const std::vector<pid_t> agents = ImageProcesses(Image("KIVHostStreamAgent.exe"));
  ASSERT_EQ(agents.size(), 1u) << AllLogs();
  heldSection section(agents.front());
  ASSERT_TRUE(section.ok()) << "the agent holds no frame section";
  {
    deviceSession session;
    ASSERT_NO_FATAL_FAILURE(OpenSession(session, nullptr));
    ASSERT_TRUE(ExchangeEnded(session)) << session.Seen() << "\n" << AllLogs();
    ASSERT_NO_FATAL_FAILURE(ShowConsole(session));
    // The agent publishes all along: a read may meet a publication under way.
    EXPECT_TRUE(Eventually([&] { return section.State() == platform::SeqlockReadResult::kCopied; }, 5s))
        << "the shown console came from no frame";
    const size_t broker_seen = Log("KIVHostBroker").size();
    ASSERT_EQ(::kill(agents.front(), SIGKILL), 0);

    EXPECT_TRUE(Eventually([&] {
      const std::string path = Stopped(broker_seen);
      return path == "stream-worker-failure" || path == "stream-endpoint-retire" || path == "stream-endpoint-security";
    }, 15s)) << Stopped(broker_seen) << "\n" << AllLogs();
    std::fprintf(stderr, "agent killed in the session: %s\n", Stopped(broker_seen).c_str());
    EXPECT_TRUE(Eventually([&] { return section.State() == platform::SeqlockReadResult::kEmpty; }, 15s))
        << "a frame outlived the killed agent";
    EXPECT_TRUE(Eventually([&] { return ImageProcesses(Image("KIVHostStreamWorker.exe")).empty(); }, 15s))
        << AllLogs();
    EXPECT_TRUE(Eventually([&] { return session.relay->ended(); }, 15s)) << "the client's connection outlived the agent";
  }
  ASSERT_FALSE(HasFailure());

  ASSERT_NO_FATAL_FAILURE(StartStream(2));
  deviceSession next;
  ASSERT_NO_FATAL_FAILURE(OpenSession(next, nullptr));
  ASSERT_TRUE(ExchangeEnded(next)) << next.Seen() << "\n" << AllLogs();
  ASSERT_NO_FATAL_FAILURE(ShowConsole(next));
  EXPECT_NE(RecordedWorker(), worker);
  const std::vector<pid_t> now = ImageProcesses(Image("KIVHostStreamAgent.exe"));
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now.front(), agents.front());
}

}  // namespace
}  // namespace kiv::host::broker
