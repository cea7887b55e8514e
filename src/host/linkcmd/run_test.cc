#include "host/linkcmd/run.h"
#include "host/linkcmd/runstatus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/test_dir.h"
#include "base/encoding/encoding.h"
#include "p2p/hostactivation/errors.h"
#include "p2p/hostactivation/state_testing.h"
#include "p2p/hostid/hostid.h"
#include "host/linkpreview/preview.h"
#include "p2p/ruri/enabledtargets.h"
#include "p2p/ruri/servingbaseline.h"
#include "p2p/targetauthority/targetauthority.h"
#include "p2p/version.h"

namespace kiv::host::linkcmd {
namespace {

using durable::testing::TestDir;

namespace ct = ::kiv::p2p::ruzozaractivationv1::testing;
namespace ht = ::kiv::p2p::hostactivation::testing;

constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A standard error kept in memory.
struct Captured {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  ~Captured() {
    if (f) std::fclose(f);
    std::free(buf);
  }
  std::string Text() {
    std::fflush(f);
    return std::string(buf, len);
  }
};

// A state folder with the golden host's key and, when given, its activation state.
class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    state = dir / "state";
  }
  void WriteConfig(const std::string& environment, const std::string& baseline, bool v3 = false) {
    std::string text = "{";
    if (!baseline.empty()) text += R"("servingBaseline":")" + baseline + "\",";
    if (v3) {
      text += R"("v3":{"frameKid":"f1","framePubBase64":")" + std::string(kKey) +
              R"(","activationKid":"a1","activationPubBase64":")" + std::string(kKey) +
              R"(","policyKid":"","policyPubBase64":"","reauthAuthorizationUrls":[]},)";
    }
    text += R"("signalUrl":"wss://signal.example/ws","stateDir":")" + state + R"(","environment":")" + environment +
            R"(","targets":{"rdp":3389},"enabledTargets":["rdp"],"approvalPolicy":"on",)"
            R"("lease":{"issuer":"KIVHostBroker","kid":"k1","pubBase64":")" +
            std::string(kKey) + "\"}}";
    std::ofstream(config) << text;
  }
  // The golden host's key and activation document, as an earlier run would have left them.
  void Plant(const std::optional<p2p::hostactivation::stateObject>& activation) {
    Result<std::shared_ptr<p2p::hostactivation::windowsFileBackend>> backend = p2p::hostactivation::PrepareStateDir(state);
    ASSERT_TRUE(backend) << backend.error().Text();
    Bytes key = ct::Hex(ct::kConnectorSeedHex);
    Bytes pub = ct::Hex(ct::kConnectorPubHex);
    key.insert(key.end(), pub.begin(), pub.end());
    const int fd = ::open((state + "/host.key").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, key.data(), key.size()), static_cast<ssize_t>(key.size()));
    ::close(fd);
    if (!activation) return;
    auto release = (*backend)->Lock();
    ASSERT_TRUE(release);
    const std::string doc = ht::Encoded(*activation);
    Result<bool> swapped = (*backend)->Swap(ByteView(), AsBytes(doc));
    (*release)();
    ASSERT_TRUE(swapped && *swapped);
  }
  RunServices Services() {
    RunServices s = StandardRunServices();
    s.err = err.f;
    s.run_host = [this](const Context&, p2p::ruri::HostConfig c) -> Status {
      served = std::move(c);
      ++runs;
      return Ok();
    };
    return s;
  }
  Status Run(std::vector<std::string> words, const RunServices& s) {
    words.insert(words.begin(), {"--config", config});
    return cmdRunWithServices(Context::Background(), words, s);
  }

  TestDir dir;
  std::string state;
  std::string config = dir / "ruzozar.json";
  Captured err;
  std::optional<p2p::ruri::HostConfig> served;
  int runs = 0;
};

TEST(RunDevFault, Values) {
  struct Case {
    std::string value, environment, want, error;
  };
  const Case cases[] = {
      {"", "prod", "", ""},
      {"gen2Replay", "dev", "gen2Replay", ""},
      {"gen2Replay, ", "dev", "gen2Replay", ""},
      {" ,dtlsCertMismatch,, ", "dev", "dtlsCertMismatch", ""},
      {"gen2Replay,dtlsCertMismatch", "dev", "",
       "kiv-link: --dev-fault accepts exactly one fault name, got \"gen2Replay,dtlsCertMismatch\""},
      {" , ", "dev", "", "kiv-link: --dev-fault accepts exactly one fault name, got \" , \""},
      {"replay", "dev", "",
       "kiv-link: --dev-fault: unknown fault name \"replay\" (must be one of dtlsCertMismatch|gen2Replay)"},
      {"gen2Replay", "prod", "", "kiv-link: --dev-fault \"gen2Replay\" requires --environment=dev (refused in production)"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = validateDevFault(c.value, c.environment);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().Text(), c.error) << c.value;
    }
  }
}

TEST(RunRefusalSummary, FixedCodeAndReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"v3-activation-unavailable", "code=v3-activation-unavailable reason=v3 activation is unavailable in this release"},
      {"v3-composition-incomplete", "code=v3-composition-incomplete reason=v3 serving composition is incomplete"},
      {"activation-evidence-invalid", "code=activation-state-unavailable reason=activation state is unavailable"},
      {"baseline-downgrade-forbidden", "code=downgrade-forbidden reason=activation evidence forbids legacy serving"},
      {"v3-activation-transaction-required",
       "code=v3-activation-transaction-required reason=v3 activation transaction is incomplete"},
      {"baseline-config-invalid", "code=invalid-baseline reason=invalid serving baseline"},
  };
  for (const auto& [code, want] : cases) {
    const Error e = p2p::ruri::ServingBaselineRefusal{code, "a reason that must not show"}.AsError();
    EXPECT_EQ(safeServingBaselineRefusalLog(e), "kiv-link: servingBaseline=refused " + want) << code;
    // Wrapped, the refusal is still found.
    EXPECT_EQ(safeServingBaselineRefusalLog(Error::Wrap("outer: ", e)), "kiv-link: servingBaseline=refused " + want);
  }
  EXPECT_EQ(safeServingBaselineRefusalLog(Error::New("disk on fire")),
            "kiv-link: servingBaseline=refused code=baseline-error reason=unclassified");
}

TEST(RunBridgeCounters, RunningTotalsAfterTheDiagnostic) {
  BridgeCounters counters;
  p2p::ruri::BridgeDiagnostic d;
  d.Target = "rdp";
  d.LocalPort = 3391;
  d.Close.FirstSide = "ruri-peer";
  d.Close.EOFs = 1;
  d.Close.Errors = 2;
  (void)counters.Record(d);
  d.Close.FirstSide = "local-socket";
  d.Close.EOFs = 0;
  d.Close.Timeouts = 3;
  d.Close.Errors = 0;
  const std::string line = counters.Record(d);
  std::string prefix = p2p::ruri::MarshalJSON(d);
  prefix.pop_back();
  EXPECT_EQ(line, prefix +
                      R"(,"counters":{"closed":2,"localFirst":1,"ruriFirst":1,"eofs":1,"timeouts":3,"errors":2}})");
}

// The observation hook in a child with a real event pipe: a Stream session's stage reports stay
// inside the process (the wire has no record for them, and one would end the process with 2).
TEST(RunPreviewObservation, KindsTheWireCarriesAndNoOther) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    linkpreview::InstallPublisher(linkpreview::previewPublisher::NewPipe(durable::UniqueFd(fds[1]), 5, SystemClock()));
    auto hook = RunPreviewObservationHook("host-1");
    hook("stream-stage", "composition");
    hook("registered", "relay");
    hook("stream-stage", "local-admission");
    hook("client-open", "direct-host");
    hook("client-closed", "failed");
    hook("cohort-denied", "relay");
    hook("error", "relay");
    hook("registration-lost", "");
    linkpreview::InstallPublisher(nullptr);  // the writer drains and closes the pipe
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got,
            "{\"v\":1,\"generation\":5,\"sequence\":1,\"type\":\"registered\",\"hostId\":\"host-1\",\"route\":\"relay\"}\n"
            "{\"v\":1,\"generation\":5,\"sequence\":2,\"type\":\"client-open\",\"hostId\":\"host-1\",\"route\":\"direct-host\"}\n"
            "{\"v\":1,\"generation\":5,\"sequence\":3,\"type\":\"client-closed\",\"hostId\":\"host-1\"}\n"
            "{\"v\":1,\"generation\":5,\"sequence\":4,\"type\":\"error\",\"error\":\"cohort-denied\"}\n"
            "{\"v\":1,\"generation\":5,\"sequence\":5,\"type\":\"registration-lost\",\"hostId\":\"host-1\"}\n");
}

TEST_F(RunFixture, ArgumentErrorsBeforeAnyFileIsRead) {
  RunServices s = Services();
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {{}, "--config is required"},
      {{"--console"}, "--config is required"},
      {{"--config", config, "--dev-fault", "gen2Replay", "--dev-fault=gen2Replay"},
       "kiv-link: --dev-fault may be given at most once (got 2 occurrences)"},
      {{"--config", config, "--console=maybe"}, "invalid boolean value \"maybe\" for -console: parse error"},
      {{"--bogus"}, "flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    Status got = cmdRunWithServices(Context::Background(), c.words, s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_EQ(runs, 0);
}

// The baseline cases: activation never begun, begun or activated, against each request and both
// environments: the announce line or the refusal summary.
TEST_F(RunFixture, BaselineCases) {
  struct Case {
    std::string name;
    std::optional<p2p::hostactivation::stateObject> activation;
    std::string request, environment;
    std::string want;  // the baseline served, or the refusal summary's code
  };
  const Case cases[] = {
      {"never absent prod", std::nullopt, "", "prod", "legacy-m1c"},
      {"never legacy dev", std::nullopt, "legacy-m1c", "dev", "legacy-m1c"},
      {"never v3 dev", std::nullopt, "v3", "dev", "code=v3-activation-transaction-required"},
      {"never v3 prod", std::nullopt, "v3", "prod", "code=v3-activation-transaction-required"},
      {"provisioned absent", ht::NeverState(), "", "prod", "legacy-m1c"},
      {"begun absent", ht::PendingState(), "", "prod", "code=downgrade-forbidden"},
      {"begun legacy dev", ht::PendingState(), "legacy-m1c", "dev", "code=downgrade-forbidden"},
      {"activated absent", ht::CompletedState(), "", "dev", "code=downgrade-forbidden"},
      {"activated v3 prod", ht::CompletedState(), "v3", "prod", "code=v3-composition-incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state);
    served.reset();
    Plant(c.activation);
    WriteConfig(c.environment, c.request, c.request == "v3");
    Captured run_err;
    RunServices s = Services();
    s.err = run_err.f;
    Status got = Run({"--console"}, s);
    const std::string text = run_err.Text();
    if (c.want.rfind("code=", 0) == 0) {
      ASSERT_FALSE(got);
      EXPECT_NE(text.find("kiv-link: servingBaseline=refused " + c.want + " reason="), std::string::npos) << text;
      EXPECT_FALSE(served);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(served);
    EXPECT_EQ(std::string(p2p::ruri::String(served->ServingBaseline)), c.want);
    const std::string announce = "kiv-link: hostId=" + std::string(ct::kHostID) + " version=kiv-link-" +
                                 std::string(p2p::Version()) + " mode=console environment=" + c.environment +
                                 " servingBaseline=" + c.want + " legacyDev=false devFault=\"\"\n";
    EXPECT_EQ(text, announce);
  }
}

TEST_F(RunFixture, RepairGateEndsRunBeforeAnyDial) {
  struct Case {
    std::string name;
    p2p::hostactivation::stateObject activation;
    std::function<Status(p2p::hostactivation::Store&)> mark;
  };
  const Case cases[] = {
      {"repair latched", ht::PendingState(), [](p2p::hostactivation::Store& s) { return s.LatchRepair("policy-changed"); }},
      {"server quarantined", ht::CompletedState(),
       [](p2p::hostactivation::Store& s) { return s.QuarantineServer("server-contradiction"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state);
    Plant(c.activation);
    {
      Result<std::shared_ptr<p2p::hostactivation::windowsFileBackend>> backend = p2p::hostactivation::PrepareStateDir(state);
      ASSERT_TRUE(backend);
      auto store = p2p::hostactivation::Store::Open(*backend, std::string(ct::kHostID), std::string(ct::kKeyDigest));
      ASSERT_TRUE(store);
      Status marked = c.mark(**store);
      ASSERT_TRUE(marked) << marked.error().Text();
    }
    WriteConfig("dev", "v3", true);
    Captured run_err;
    RunServices s = Services();
    s.err = run_err.f;
    bool dialled = false;
    s.start_required_control = [&](const Context&,
                                   const p2p::hostadapter::SupervisorConfig&) -> Result<std::function<Status()>> {
      dialled = true;
      return std::function<Status()>([] { return Status(Ok()); });
    };
    s.off_available = [&](const std::string&, const p2p::linkconfig::resolvedConfig&) -> Result<bool> {
      dialled = true;
      return false;
    };
    Status got = Run({}, s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "activation-repair-pending");
    EXPECT_TRUE(Is(got.error(), p2p::hostactivation::ErrActivationRepairPending()));
    EXPECT_FALSE(dialled);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(run_err.Text(), "");
  }
}

TEST_F(RunFixture, ServiceModeAnnounceAndTheConfigurationServed) {
  Plant(std::nullopt);
  WriteConfig("dev", "legacy-m1c");
  Status got = Run({"--dev-fault", "gen2Replay, "}, Services());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(err.Text(), "kiv-link: hostId=" + std::string(ct::kHostID) + " version=kiv-link-" +
                            std::string(p2p::Version()) +
                            " mode=service environment=dev servingBaseline=legacy-m1c (rotating log file not yet "
                            "implemented \u2014 logging to stderr; use --console for the device proof)\n");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->DevFault, "gen2Replay");
  EXPECT_EQ(served->PairedPath, state + "/paired.json");
  EXPECT_EQ(served->Targets, (std::map<std::string, std::string>{{"rdp", "127.0.0.1:3389"}}));
  ASSERT_TRUE(served->HostPriv);
  EXPECT_EQ(p2p::hostid::deriveHostID(served->HostPriv->View().subspan(32, 32)), ct::kHostID);
  EXPECT_TRUE(served->BridgeDiagnostics);
  EXPECT_FALSE(served->V3Channel);
  // No preview pipes: the serving loop's observations feed the run's status record alone.
  Result<RunStatus> before = ReadRunStatus(state);
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(before->host_id, ct::kHostID);
  EXPECT_EQ(RunStatusPhase(*before), "registering");
  ASSERT_TRUE(served->PreviewObservation);
  served->PreviewObservation("registered", "");
  served->PreviewObservation("client-open", "direct");
  Result<RunStatus> after = ReadRunStatus(state);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(RunStatusPhase(*after), "connected");
  EXPECT_EQ(after->connections, 1u);
}

// With access devices on, the serving loop gets the manager and serves an enrolled device's
// remote management through it; off, neither.
TEST_F(RunFixture, AccessDevicesBringTheirRemoteManagement) {
  struct Case {
    std::vector<std::string> words;
    bool on;
  };
  const Case cases[] = {{{"--console"}, true}, {{}, true}, {{"--console", "--access-devices=false"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "service" : c.words.back());
    std::filesystem::remove_all(state);
    served.reset();
    Plant(std::nullopt);
    WriteConfig("prod", "");
    Captured run_err;
    RunServices s = Services();
    s.err = run_err.f;
    Status got = Run(c.words, s);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->AccessDevices != nullptr, c.on);
    EXPECT_EQ(served->AccessDeviceManagement, c.on);
    EXPECT_EQ(served->DisableAccessDevices, !c.on);
  }
}

// In preview mode the announcement is the first record, published before serving starts, and the
// serving loop gets the observation hook; a refused baseline still leaves its summary line.
TEST_F(RunFixture, PreviewModeAnnouncesOnTheEventPipe) {
  struct Case {
    std::optional<p2p::hostactivation::stateObject> activation;
    std::string want_records, want_err;
  };
  const Case cases[] = {
      {std::nullopt,
       "{\"v\":1,\"generation\":7,\"sequence\":1,\"type\":\"registration-lost\",\"hostId\":\"" + std::string(ct::kHostID) +
           "\"}\nserved hook=1\n",
       ""},
      {ht::PendingState(), "", "kiv-link: servingBaseline=refused code=downgrade-forbidden reason=activation evidence "
                               "forbids legacy serving\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(state);
    Plant(c.activation);
    WriteConfig("prod", "");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int errs[2];
    ASSERT_EQ(::pipe2(errs, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      ::close(errs[0]);
      const int event = ::dup(fds[1]);
      linkpreview::InstallPublisher(linkpreview::previewPublisher::NewPipe(durable::UniqueFd(event), 7, SystemClock()));
      RunServices s = StandardRunServices();
      s.err = ::fdopen(errs[1], "w");
      s.run_host = [&](const Context&, p2p::ruri::HostConfig h) -> Status {
        // Serving starts after the announcement was queued; the marker follows it on the pipe.
        linkpreview::InstallPublisher(nullptr);
        const std::string line = "served hook=" + std::to_string(h.PreviewObservation ? 1 : 0) + "\n";
        (void)!::write(fds[1], line.data(), line.size());
        return Ok();
      };
      Status got = cmdRunWithServices(Context::Background(), {"--config", config}, s);
      linkpreview::InstallPublisher(nullptr);
      std::fflush(s.err);
      std::_Exit(got ? 0 : 2);
    }
    ::close(fds[1]);
    ::close(errs[1]);
    auto drain = [](int fd) {
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      return got;
    };
    const std::string records = drain(fds[0]);
    const std::string err_text = drain(errs[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.want_err.empty() ? 0 : 2);
    EXPECT_EQ(records, c.want_records);
    EXPECT_EQ(err_text, c.want_err);
  }
}

TEST_F(RunFixture, SecondRunOnTheFolderIsRefusedWhileTheFirstServes) {
  Plant(std::nullopt);
  WriteConfig("prod", "");
  RunServices outer = Services();
  std::optional<Status> inner_result;
  outer.run_host = [&](const Context&, p2p::ruri::HostConfig) -> Status {
    Captured inner_err;
    RunServices inner = Services();
    inner.err = inner_err.f;
    inner_result = Run({}, inner);
    return Ok();
  };
  ASSERT_TRUE(Run({}, outer));
  ASSERT_TRUE(inner_result);
  ASSERT_FALSE(*inner_result);
  EXPECT_EQ(inner_result->error().Text(), "host-running: hostactivation: runtime lock held");
  EXPECT_TRUE(Is(inner_result->error(), p2p::hostactivation::ErrRuntimeLockHeld()));
  // The lock went with the first run: a third one serves.
  ASSERT_TRUE(Run({}, Services())) << "third run";
}

// The clean-ups run in reverse order of their set-up, whatever ends the command.
TEST_F(RunFixture, CleanupsInReverseOrder) {
  Plant(ht::CompletedState());
  WriteConfig("dev", "v3", true);
  std::vector<std::string> order;
  RunServices s = Services();
  s.off_available = [](const std::string&, const p2p::linkconfig::resolvedConfig&) -> Result<bool> { return true; };
  s.off_bootstrap = [&](const Context&, const Secret&, const std::shared_ptr<p2p::hostactivation::Store>& store,
                        const p2p::linkconfig::resolvedConfig&,
                        const std::shared_ptr<p2p::ruri::MutableEnabledTargetProvider>&) -> Result<OffRuntime> {
    EXPECT_TRUE(store);
    OffRuntime r;
    r.close = [&] { order.push_back("off"); };
    return r;
  };
  s.start_target_authority = [&](const std::string& dir, const std::shared_ptr<p2p::ruri::MutableEnabledTargetProvider>& t)
      -> Result<std::function<void()>> {
    EXPECT_EQ(dir, state);
    EXPECT_TRUE(t);
    return std::function<void()>([&] { order.push_back("authority"); });
  };
  // The serving loop ends with an error; the lock is still held then.
  s.run_host = [&](const Context&, p2p::ruri::HostConfig) -> Status {
    Captured probe_err;
    RunServices probe = Services();
    probe.err = probe_err.f;
    Status second = Run({}, probe);
    order.push_back(second ? "lock free" : "lock held");
    return Fail(Error::New("serving ended"));
  };
  s.configure_access_devices = nullptr;
  Status got = Run({}, s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "serving ended");
  EXPECT_EQ(order, (std::vector<std::string>{"lock held", "off", "authority"}));
  // The lock went last.
  EXPECT_TRUE(p2p::linkcompose::acquireCommandRuntimeLock(nullptr, state));
}


// While run serves, the state folder's target authority is run's: another lease gets run's
// targets, a second owner is refused; when serving ends the authority is gone with its locator.
TEST_F(RunFixture, ServingOwnsTheTargetAuthorityOfTheStateFolder) {
  WriteConfig("prod", "");
  RunServices s = Services();
  std::optional<p2p::ruri::EnabledTargetSnapshot> leased;
  bool owned_by_lease = true;
  std::string second_owner;
  s.run_host = [&](const Context&, p2p::ruri::HostConfig) -> Status {
    auto other = p2p::ruri::MutableEnabledTargetProvider::New("pair", {"vnc"}, {{"vnc", "127.0.0.1:5900"}});
    if (!other) return Fail(other.error());
    auto lease = p2p::targetauthority::acquireTargetAuthority(Context::Background(), state, *other);
    if (!lease) return Fail(lease.error());
    leased = (*lease)->Snapshot();
    owned_by_lease = (*lease)->owns_server();
    (*lease)->Release();
    auto second = p2p::targetauthority::startTargetAuthorityServer(Context::Background(), state, *other);
    second_owner = second ? "started" : second.error().Text();
    ++runs;
    return Ok();
  };
  Status got = Run({"--console"}, s);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(leased);
  EXPECT_FALSE(owned_by_lease);
  EXPECT_EQ(leased->EffectiveTargets(), std::vector<std::string>{"rdp"});
  EXPECT_EQ(leased->Endpoint("rdp"), "127.0.0.1:3389");
  EXPECT_EQ(second_owner, "target authority already has a live owner");
  EXPECT_FALSE(std::filesystem::exists(state + "/" + p2p::targetauthority::kLocatorName));
  auto after = p2p::targetauthority::tryAcquireTargetAuthorityOwnership(state);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value()) << "run released the ownership";
}

}  // namespace
}  // namespace kiv::host::linkcmd
