#include "host/linkruntime/import.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <fstream>

#include "base/durable/durable.h"
#include "host/machineservice/strictjson.h"
#include "host/machineservice/identity.h"
#include "p2p/keyfile/keyfile.h"
#include "host/linkruntime/deviceconnection.h"
#include "host/linkruntime/runtime.h"
#include "p2p/ruri/hostaccess_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/pipe_testing.h"
#include "host/machineservice/refusal.h"
#include "platform/process/process.h"

namespace kiv::host::linkruntime {
namespace {
namespace fs = std::filesystem;
namespace hm = host::machineservice;
using namespace std::chrono_literals;

host::authority::MigrationTicket Ticket(Time deadline) {
  host::authority::MigrationTicket t;
  t.Version = 2;
  t.Action = 1;
  t.Mode = 1;
  t.ID.fill(0x11);
  t.Installation.fill(0x22);
  t.Epoch.fill(0xE1);
  t.Source = hm::ConsoleIdentity{"S-1-5-21-1-2-3-1000", "S-1-5-5-0-77", 2, 77};
  t.SourceProcess = hm::Instance{4242, 99};
  t.PolicyRevision = 7;
  t.Generation = 3;
  t.Deadline = deadline;
  return t;
}

TEST(ImportTicket, Intake) {
  const Time now = Time::FromUnixNanos(1'800'000'000'000'000'000);
  const host::authority::MigrationTicket live = Ticket(now + 30s);
  hm::Nonce epoch = live.Epoch, none{}, other{};
  other.fill(0x33);
  struct Case {
    std::string name;
    std::optional<host::authority::MigrationTicket> ticket;
    Time at;
    hm::Nonce current;
    std::string check;  // the refusal's check, or empty
    bool expired = false, same = false;
  };
  auto with = [&](auto change) {
    host::authority::MigrationTicket t = live;
    change(t);
    return t;
  };
  const std::vector<Case> cases = {
      {"no ticket", std::nullopt, now, none, "pair-import-ticket"},
      {"zero id", with([](auto& t) { t.ID.fill(0); }), now, none, "pair-import-ticket"},
      {"another epoch", with([](auto& t) { t.Epoch.fill(0x44); }), now, none, "pair-import-ticket"},
      {"migration action 0", with([](auto& t) { t.Action = 0; }), now, none, "pair-import-action"},
      {"action 3", with([](auto& t) { t.Action = 3; }), now, none, "pair-import-action"},
      {"new", live, now, none, ""},
      {"new beside another", live, now, other, ""},
      {"device action", with([](auto& t) { t.Action = 2; }), now, none, ""},
      {"same, served", live, now, live.ID, "", false, true},
      {"same at its deadline", live, now + 30s, live.ID, "", true, true},
      {"another at its deadline", live, now + 30s, other, "pair-import-expired"},
      {"new after its deadline", live, now + 31s, none, "pair-import-expired"},
  };
  for (const Case& c : cases) {
    Result<ImportTicketDecision> d = ImportTicketState(c.ticket ? &*c.ticket : nullptr, c.at, epoch, c.current);
    if (!c.check.empty()) {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(hm::IPCCheckOf(d.error()), c.check) << c.name;
      EXPECT_TRUE(Is(d.error(), hm::ErrAuthorityRefused())) << c.name;
      continue;
    }
    ASSERT_TRUE(d) << c.name << ": " << d.error().Text();
    EXPECT_EQ(d->expired, c.expired) << c.name;
    EXPECT_EQ(d->same, c.same) << c.name;
  }
}

TEST(ImportTicket, PipeNameAndAccessList) {
  hm::Nonce epoch{};
  for (size_t i = 0; i < epoch.size(); ++i) epoch[i] = static_cast<uint8_t>(0xA0 + i);
  std::array<uint8_t, 16> random{};
  random.fill(0x0F);
  const std::string name = ImportPipeName(epoch, random);
  EXPECT_EQ(name, "\\\\.\\pipe\\KIVHost.Service.Import.a0a1a2a3a4a5a6a7a8a9aaabacadaeaf.0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f.v1");
  EXPECT_LE(name.size(), 220u);
  EXPECT_EQ(ImportPipeSDDL("S-1-5-80-1-2", "S-1-5-5-0-77"),
            "O:S-1-5-80-1-2G:S-1-5-80-1-2D:P(A;;GA;;;S-1-5-80-1-2)(A;;0x00120183;;;S-1-5-18)"
            "(A;;0x00120183;;;S-1-5-5-0-77)");

  const host::authority::MigrationTicket t = Ticket(SystemClock().Now() + 30s);
  hm::Nonce challenge{};
  challenge.fill(0xC7);
  const hm::Frame hello = ImportHello(t, challenge);
  hm::Frame want;
  want.Operation = 1;
  want.Epoch = t.Epoch;
  want.Challenge = challenge;
  want.Revision = 7;
  want.Generation = 3;
  EXPECT_EQ(hello, want);
}

TEST(ManagementTicketLifecycle, ConsumedOnceAndNothingRunsAfter) {
  ManagementTicketLifecycle l;
  int ran = 0;
  auto fn = [&]() -> Status {
    ++ran;
    return Ok();
  };
  auto [checked, status] = l.Check(Context::Background(), fn);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(status);
  EXPECT_FALSE(l.Consume([]() -> Status { return Fail(Error::New("broker")); }));
  EXPECT_FALSE(l.Retired()) << "a failed consume leaves the ticket usable";
  ASSERT_TRUE(l.Consume(fn));
  EXPECT_EQ(ran, 2);
  Status again = l.Consume(fn);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), hm::ErrAuthorityRefused()));
  auto [after, after_status] = l.Check(Context::Background(), fn);
  EXPECT_FALSE(after);
  EXPECT_TRUE(after_status);
  EXPECT_EQ(ran, 2);

  ManagementTicketLifecycle ending;
  ending.SetEnding();
  EXPECT_FALSE(ending.Check(Context::Background(), fn).first);
  ManagementTicketLifecycle live;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto [ended, ended_status] = live.Check(ctx, fn);
  EXPECT_FALSE(ended);
  EXPECT_FALSE(ended_status);
  EXPECT_EQ(ran, 2);
}

// Tokens as the test states them, for every process.
class StatedTokens final : public hm::TokenSource {
 public:
  explicit StatedTokens(platform::TokenFacts token) : token_(std::move(token)) {}
  Result<platform::TokenFacts> ProcessToken(const platform::Process&) const override { return token_; }
  std::string UserSIDOf(uid_t) const override { return token_.user_sid; }

 private:
  platform::TokenFacts token_;
};

platform::TokenFacts UserToken(const std::string& sid, const std::string& logon_sid, uint64_t logon) {
  platform::TokenFacts t;
  t.user_sid = sid;
  t.owner_sid = sid;
  t.session = 2;
  t.logon = logon;
  t.groups.push_back({logon_sid, platform::kGroupLogonId | platform::kGroupEnabled});
  return t;
}

constexpr std::string_view kPipe =
    "\\\\.\\pipe\\KIVHost.Service.Import.e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1.0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f.v1";

// A device command's source after the hello: it sends the request and exits 0 when the reply is
// what the scenario expects ("device-list": the listing of one device; "device-failed": a reply
// flagged as failed and no body; "device-none" and "device-oversize": no reply at all).
int DeviceSource(platform::PipeHandle& h, const hm::Frame& hello, const std::string& expect) {
  Context bg = Context::Background();
  const std::string body =
      R"({"v":2,"command":{"generation":9,"requestId":"0123456789abcdef0123456789abcdef","action":"list"}})";
  hm::Frame req = hello;
  req.Operation = 23;
  req.RequestID.fill(0x5A);
  req.Value = expect == "device-oversize" ? 2049 : body.size();
  if (!h.Write(req.Encode(), bg, 2s)) return 10;
  // A refused frame may see the service close its end before the body goes.
  if (!h.Write(AsBytes(body), bg, 2s)) return expect == "device-oversize" ? 0 : 11;
  std::array<std::byte, 16384> buf{};
  Result<platform::PipeMessage> m = h.Read(buf, bg, 20s);
  if (expect == "device-none" || expect == "device-oversize") return m ? 12 : 0;
  if (!m || m->size != hm::kFrameSize) return 13;
  Result<hm::Frame> reply = hm::Decode(ByteView(buf).first(hm::kFrameSize));
  if (!reply || reply->Operation != 23 || reply->RequestID != req.RequestID || reply->Epoch != hello.Epoch ||
      reply->Challenge == hello.Challenge) {
    return 14;
  }
  Result<platform::PipeMessage> response = h.Read(buf, bg, 20s);
  if (expect == "device-failed") return reply->Flags == 0x80000000u && !response ? 0 : 15;
  if (reply->Flags != 0 || !response) return 16;
  const std::string text(reinterpret_cast<const char*>(buf.data()), response->size);
  // One device, its id the page's cursor, no more.
  DeviceResponse decoded;
  if (!host::machineservice::StrictJSON(AsBytes(text), decoded, sizeof buf) || decoded.v != 2 ||
      decoded.generation != 9 || decoded.result.RequestId != "0123456789abcdef0123456789abcdef" || decoded.result.Devices.size() != 1 ||
      decoded.result.More || decoded.result.Cursor != decoded.result.Devices[0].device_id ||
      !decoded.result.Error.empty()) {
    std::fprintf(stderr, "device response: %s\n", text.c_str());
    return 17;
  }
  return 0;
}

// The source as a process of its own: this test program started again connects to the pipe and
// exits 0 when it saw what the scenario expects: the hello (then it writes one message and waits
// for the end), or no byte at all.
struct SourceProcess {
  SourceProcess() {
    const char* root = std::getenv("KIV_IMPORT_SOURCE_ROOT");
    if (root == nullptr) return;
    const std::string expect = std::getenv("KIV_IMPORT_SOURCE_EXPECT");
    Result<std::string> path = platform::PipePath(root, kPipe);
    if (!path) std::_Exit(2);
    Context bg = Context::Background();
    auto h = platform::ConnectPipe(*path, bg, 5s);
    if (!h) std::_Exit(3);
    std::array<std::byte, 256> buf{};
    Result<platform::PipeMessage> m = (*h)->Read(buf, bg, 10s);
    if (expect == "nothing") std::_Exit(m ? 4 : 0);
    if (!m || m->size != hm::kFrameSize) std::_Exit(5);
    Result<hm::Frame> hello = hm::Decode(ByteView(buf).first(hm::kFrameSize));
    if (!hello || hello->Operation != 1 || hello->Epoch[0] != 0xE1 || hello->Revision != 7 || hello->Generation != 3 ||
        hm::IsZero(hello->Challenge)) {
      std::_Exit(6);
    }
    if (expect.starts_with("device-")) std::_Exit(DeviceSource(**h, *hello, expect));
    if (!(*h)->Write(AsBytes("ping"), bg, 2s)) std::_Exit(7);
    (void)(*h)->Read(buf, bg, 10s);  // until the service closes its end
    std::_Exit(0);
  }
};
const SourceProcess source_process;
// The shared pipe fixture also offers a server check this test has no client for.
[[maybe_unused]] const auto kUnusedServerAuth = &hm::pipetest::SelfAuth;

pid_t SpawnSource(const std::string& root, const std::string& expect) {
  std::vector<std::string> env_text = {"KIV_IMPORT_SOURCE_ROOT=" + root, "KIV_IMPORT_SOURCE_EXPECT=" + expect};
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe");
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

class ImportPipeTest : public hm::pipetest::BrokerPipeTest {
 protected:
  struct Outcome {
    bool dispatched = false;
    std::vector<std::string> stages;
    std::vector<std::string> failures;
    std::string inspected;  // the check of the message writer's inspection, or "ok"
    std::string inspected_other;
  };

  // Serves one connection of a source started for the scenario; the ticket is adjusted to the
  // child before the service accepts.
  Outcome Run(const platform::TokenFacts& token, const std::string& expect,
              const std::function<void(host::authority::MigrationTicket&)>& adjust,
              const std::function<void(hm::ServerPipe&, const host::authority::MigrationTicket&, const hm::Peer&,
                                       const hm::Frame&, const hm::TokenSource&)>& serve = nullptr) {
    Outcome out;
    auto server = Server(kPipe);
    EXPECT_TRUE(server);
    if (!server) return out;
    pid_t child = SpawnSource(root_, expect);
    EXPECT_GT(child, 0);
    Result<platform::Process> proc = platform::Process::Open(child);
    EXPECT_TRUE(proc);
    host::authority::MigrationTicket t = Ticket(SystemClock().Now() + 30s);
    t.SourceProcess = hm::Instance{static_cast<uint32_t>(child), proc ? proc->start() : 0};
    adjust(t);
    StatedTokens tokens(token);
    // The source is a fresh process of this test binary: on a loaded machine it can take longer
    // than one accept's second to dial.
    bool accepted = false;
    for (int i = 0; i < 30 && !accepted; ++i) accepted = static_cast<bool>(server->Accept());
    EXPECT_TRUE(accepted);
    importConnection(
        *server, tokens, t,
        [&](hm::ServerPipe& pipe, const host::authority::MigrationTicket& ticket, const hm::Peer& source,
            const hm::Frame& hello) {
          out.dispatched = true;
          if (serve) {
            serve(pipe, ticket, source, hello, tokens);
            return;
          }
          Result<Bytes> m = pipe.ReadMessage(64, 5s);
          EXPECT_TRUE(m);
          Result<hm::Peer> w = InspectTicketPipeMessage(tokens, pipe, ticket, source);
          out.inspected = w ? "ok" : hm::IPCCheckOf(w.error());
          hm::Peer other = source;
          other.Instance.Start += 1;
          Result<hm::Peer> o = InspectTicketPipeMessage(tokens, pipe, ticket, other);
          out.inspected_other = o ? "ok" : hm::IPCCheckOf(o.error());
        },
        [&](std::string_view s, const std::optional<Error>&) { out.stages.emplace_back(s); },
        [&](const Error& e) { out.failures.push_back(e.Text()); });
    server->Close();
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the source saw something other than " << expect << " (status " << status << ")";
    return out;
  }
};

const platform::TokenFacts kSourceToken = UserToken("S-1-5-21-1-2-3-1000", "S-1-5-5-0-77", 77);

TEST_F(ImportPipeTest, SourceIsGreetedAndItsMessagesChecked) {
  Outcome o = Run(kSourceToken, "hello", [](auto&) {});
  EXPECT_TRUE(o.dispatched);
  EXPECT_EQ(o.stages, (std::vector<std::string>{"hello-begin", "hello-result"}));
  EXPECT_TRUE(o.failures.empty());
  EXPECT_EQ(o.inspected, "ok");
  EXPECT_EQ(o.inspected_other, "import-client-instance");
}

TEST_F(ImportPipeTest, OtherProcessesAreRefusedBeforeAnyByte) {
  struct Case {
    std::string name;
    platform::TokenFacts token;
    std::function<void(host::authority::MigrationTicket&)> adjust;
  };
  const std::vector<Case> cases = {
      {"another logon session", UserToken("S-1-5-21-1-2-3-1000", "S-1-5-5-0-78", 78), [](auto&) {}},
      {"another start time", kSourceToken, [](auto& t) { t.SourceProcess.Start += 1; }},
      {"another process", kSourceToken, [](auto& t) { t.SourceProcess.PID += 1; }},
      {"SYSTEM", UserToken("S-1-5-18", "S-1-5-5-0-77", 77),
       [](auto& t) { t.Source.SID = "S-1-5-18"; }},
      {"another user", UserToken("S-1-5-21-1-2-3-1001", "S-1-5-5-0-77", 77), [](auto&) {}},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.token, "nothing", c.adjust);
    EXPECT_FALSE(o.dispatched) << c.name;
    EXPECT_EQ(o.stages, std::vector<std::string>{"source-refused"}) << c.name;
    ASSERT_EQ(o.failures.size(), 1u) << c.name;
  }
}

// A device connection served to a source process on the real pipe, against a state folder with
// one paired device.
class DeviceConnectionTest : public ImportPipeTest {
 protected:
  void SetUp() override {
    ImportPipeTest::SetUp();
    ASSERT_TRUE(host_.Init());
    const p2p::registry::HostAccessEvent e = host_.Enroll(p2p::registry::testing::Principal(1), 1);
    ASSERT_TRUE(host_.store.CommitEnrollment(0, "", e, "", {}));
    ASSERT_TRUE(host_.Ack(e));
    state_ = host_.dir.path();
    Result<durable::UniqueFd> key = p2p::keyfile::createExclusive(state_ + "/host.key");
    ASSERT_TRUE(key);
    ASSERT_TRUE(durable::WriteSyncClose(std::move(*key), host_.h.key.priv.View(), state_ + "/host.key"));
    config_ = root_ + "/machine-pair-config.json";
    std::ofstream(config_) << R"({"servingBaseline":"legacy-m1c","signalUrl":"wss://signal.invalid/ws",)"
                           << R"("stateDir":")" << state_ << R"(","environment":"dev","targets":{"vnc":5900,"rdp":3389},)"
                           << R"("enabledTargets":["vnc"],"lease":{"issuer":"KIVHostBroker","kid":"k1",)"
                           << R"("pubBase64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})";
    rt_.stateDir = state_;
    rt_.count_paired = [](const std::string&) { return Result<uint64_t>(uint64_t{1}); };
    parts_.check_ticket = [this](const host::authority::MigrationTicket&) {
      ops_.push_back(25);
      return Status(Ok());
    };
    parts_.consume_ticket = [this](const host::authority::MigrationTicket&) {
      ops_.push_back(13);
      return consume_;
    };
    parts_.abort_ticket = [this](const host::authority::MigrationTicket&) { ops_.push_back(29); };
    parts_.modeConfig = [this](hm::Mode) { return Result<std::string>(config_); };
  }
  Outcome Serve(const std::string& expect) {
    return Run(kSourceToken, expect, [](host::authority::MigrationTicket& t) { t.Action = 2; t.Mode = 3; },
               [this](hm::ServerPipe& pipe, const host::authority::MigrationTicket& ticket, const hm::Peer& source,
                      const hm::Frame& hello, const hm::TokenSource& tokens) {
                 rt_.tokens = &tokens;
                 deviceConnection(rt_, pipe, PairHandover{ticket, source, hello}, parts_);
                 rt_.tokens = nullptr;
               });
  }

  p2p::ruri::testing::HostFixture host_;
  std::string state_, config_;
  machineRuntime rt_;
  DeviceConnectionParts parts_;
  std::vector<int> ops_;
  Status consume_ = Ok();
};

TEST_F(DeviceConnectionTest, ListAnsweredOverThePipeAndTheTicketConsumed) {
  Outcome o = Serve("device-list");
  EXPECT_TRUE(o.dispatched);
  EXPECT_EQ(ops_, (std::vector<int>{25, 25, 25, 25, 13}));
  EXPECT_FALSE(rt_.pairBusy.load());
  EXPECT_FALSE(rt_.pairCommitRefused.load());
  EXPECT_EQ(rt_.pairCount.load(), 1u);
}

TEST_F(DeviceConnectionTest, RefusedRequestsGetNoReplyAndTheTicketIsAborted) {
  Outcome o = Serve("device-oversize");
  EXPECT_TRUE(o.dispatched);
  EXPECT_EQ(ops_, std::vector<int>{29});

  // A serving run is active: aborted after the ticket's first check, no reply.
  ops_.clear();
  rt_.run.start(std::make_shared<serviceTargets>(nullptr, SystemClock()), [] {}, std::make_shared<RunDone>(), 3);
  Outcome serving = Serve("device-none");
  EXPECT_TRUE(serving.dispatched);
  EXPECT_EQ(ops_, (std::vector<int>{25, 29}));
  EXPECT_FALSE(rt_.pairBusy.load());
}

TEST_F(DeviceConnectionTest, FailedActionRepliesFlaggedAndABegunMutationRefusesLaterCommits) {
  consume_ = Fail(hm::ErrAuthorityRefused());
  Outcome o = Serve("device-failed");
  EXPECT_TRUE(o.dispatched);
  EXPECT_EQ(ops_, (std::vector<int>{25, 25, 25, 25, 13, 29}));
  EXPECT_FALSE(rt_.pairCommitRefused.load());

  // The action had begun a mutation when it failed.
  ops_.clear();
  consume_ = Ok();
  parts_.with_stopped_manager = [](const Context&, const p2p::ruri::HostConfig& cfg,
                                   const std::function<Status(p2p::ruri::AccessDeviceManager&)>&) -> Status {
    if (Status s = cfg.AccessDeviceMutationFence([] { return Status(Ok()); }); !s) return s;
    return Fail(Error::New("store write failed"));
  };
  Outcome mutated = Serve("device-failed");
  EXPECT_TRUE(mutated.dispatched);
  EXPECT_EQ(ops_, (std::vector<int>{25, 25, 25, 29}));
  EXPECT_TRUE(rt_.pairCommitRefused.load());
}

TEST(AllowPairSourceQueries, OnlyAnInteractiveConsoleUser) {
  struct Case {
    std::string name;
    std::function<void(platform::TokenFacts&)> token;
    std::function<void(platform::ScriptedConsole&)> console;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"console user", nullptr, nullptr, true},
      {"service session", [](auto& t) { t.session = 0; }, nullptr, false},
      {"no session", [](auto& t) { t.session = 0xFFFFFFFFu; }, nullptr, false},
      {"elevated", [](auto& t) { t.elevated = true; }, nullptr, false},
      {"administrators enabled",
       [](auto& t) { t.groups.push_back({std::string(platform::kAdministratorsSID), platform::kGroupEnabled}); },
       nullptr, false},
      {"administrators deny-only",
       [](auto& t) {
         t.groups.push_back({std::string(platform::kAdministratorsSID), platform::kGroupEnabled | platform::kGroupDenyOnly});
       },
       nullptr, true},
      {"no logon", [](auto& t) { t.logon = 0; }, nullptr, false},
      {"remote session",
       nullptr,
       [](auto& c) {
         platform::ConsoleSessionInfo remote;
         remote.protocol = 2;
         c.SetInfo(remote);
       },
       false},
      {"secure desktop", nullptr, [](auto& c) { c.SetDesktop(std::string("Winlogon")); }, false},
      {"not the console session", nullptr, [](auto& c) { c.SetNoConsole(); }, false},
  };
  for (const Case& c : cases) {
    platform::TokenFacts token = UserToken("S-1-5-21-1-2-3-1000", "S-1-5-5-0-77", 77);
    if (c.token) c.token(token);
    StatedTokens tokens(token);
    platform::ScriptedConsole console{platform::IdentityConfig{}};
    console.SetSession(2, platform::ConsoleSessionInfo{}, platform::SessionUser{});
    console.SetDesktop(std::string("Default"));
    if (c.console) c.console(console);
    Status s = AllowPairSourceQueries(tokens, console);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (!s) {
      EXPECT_TRUE(Is(s.error(), hm::ErrAuthorityRefused())) << c.name;
    }
  }
}

}  // namespace
}  // namespace kiv::host::linkruntime
