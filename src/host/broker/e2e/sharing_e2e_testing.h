// The set-up the broker's sharing runs share: a development install with the real broker and
// link program (kiv-ruri.exe), the signalling service the link program was built to reach, a user
// at the console (the login manager's files and a lock-state answer on a bus of the test's own),
// the console's displays, and the service manager program (kiv-service-manager serve) running the
// install's services, the runtime under its virtual account. Each run takes a network namespace of
// its own: the signalling endpoint (port 443 on loopback) and the local targets' ports are fixed.
//
// The including test defines KIV_E2E_SIGNING, KIV_SERVICE_MANAGER and KIV_E2E_FAKE_RUNTIME.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "host/broker/e2e/fixed_groups_testing.h"
#include "host/broker/e2e/process_tree_testing.h"
#include "host/broker/e2e/run_program_testing.h"
#include "host/devinstall/devinstall.h"
#include "p2p/keyfile/keyfile.h"
#include "host/linkruntime/runstart.h"
#include "host/linkruntime/signalurl.h"
#include "p2p/pairing/authorization.h"
#include "p2p/registry/ledger.h"
#include "p2p/registry/ledger_testing.h"
#include "p2p/ruri/hostaccess_testing.h"
#include "p2p/ruriclient/client.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/streamhost/provider_testing.h"
#include "platform/console/console_session_testing.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/eventlog/eventlog.h"
#include "platform/identity/identity.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/service.h"

namespace kiv::host::broker::testing {

inline constexpr uint32_t kStoppedState = static_cast<uint32_t>(platform::ServiceState::kStopped);
inline constexpr uint32_t kRunningState = static_cast<uint32_t>(platform::ServiceState::kRunning);
// A reply's flags: sharing is on; the request is under way.
inline constexpr unsigned long kReplyServing = 0x1;
inline constexpr unsigned long kReplyPending = 0x10;
// The issuer of the signalling service's session leases.
inline constexpr const char* kSignalIssuer = "kiv-test-signalling";

// The processes of an image, zombies left out.
inline std::vector<pid_t> ImageProcesses(const std::string& image) {
  std::vector<pid_t> out;
  for (const ProcessEntry& e : AllProcesses()) {
    if (e.image == image && e.state != 'Z') out.push_back(e.pid);
  }
  return out;
}

// Waits (real time, at most `limit`) for pred: a bound for a stuck program, wide enough for a
// fully loaded machine.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A link service profile: the signalling endpoint the link program was built with, the given
// targets (their JSON members) and enabled targets, and the lease key of the signalling service,
// which signs each session's lease.
inline std::string LinkServiceProfile(const p2p::signal::fixture::Service& signal, const std::string& targets,
                                      const std::string& enabled) {
  namespace fx = p2p::signal::fixture;
  return R"({"servingBaseline":"legacy-m1c","signalUrl":")" + std::string(host::linkruntime::ServiceSignalURL()) +
         R"(","environment":"dev","targets":{)" + targets + R"(},"enabledTargets":[)" + enabled + R"(],)"
         R"("lease":{"issuer":")" + kSignalIssuer + R"(","kid":")" + fx::Service::kLeaseKID + R"(","pubBase64":")" +
         encoding::Base64Encode(signal.LeasePublicKey()) + R"("}})";
}

// What a run installs and starts.
struct SharingInstall {
  std::map<std::string, std::string> programs;  // the package's programs (member → file)
  std::optional<devinstall::DevStream> stream;  // an attended stream package's members
  uint32_t runtime_uid = 0;
  uid_t owner_uid = 0;  // the console user
  gid_t operator_gid = 0;
  uint32_t session = 0;  // the console session's number
  bool console = true;  // a user at the console (its session's login manager files and lock state)
  bool desktops = false;  // the console's two displays
  // The signalling service's knobs of the run (its endpoint, issuer and the two answers below are
  // the set-up's).
  p2p::signal::fixture::Options signal;
  // What the run adds to the install before the supervisor starts (its own service records,
  // machine settings); a fatal failure there ends the set-up.
  std::function<void()> before_serving;
};

class SharingE2E : public ::testing::Test {
 protected:
  // Installs and starts what `o` names; fails the test (through ASSERT_NO_FATAL_FAILURE) when a
  // step cannot be taken.
  void Install(const SharingInstall& o) {
    namespace fx = p2p::signal::fixture;
    setup_ = o;
    ASSERT_TRUE(p2p::streamhost::testing::EnterOwnNetworkNamespace()) << std::strerror(errno);
    auto root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    ASSERT_EQ(::chmod(root_->path().c_str(), 0755), 0);
    groups_ = std::make_unique<FixedGroups>(platform::DefaultFileIdentity(), o.operator_gid);
    devinstall::DevInstallOptions d;
    d.root = root_->path();
    d.signing = KIV_E2E_SIGNING;
    d.programs = o.programs;
    d.runtime_uid = o.runtime_uid;
    d.owner_uid = o.owner_uid;
    d.groups = groups_.get();
    d.stream = o.stream;
    ASSERT_NO_FATAL_FAILURE(StartSignalling());
    d.service_profile = LinkServiceProfile(*signal_, R"("vnc":5900,"rdp":3389)", R"("rdp")");
    if (o.stream) d.stream_service_profile = LinkServiceProfile(*signal_, R"("stream":3391)", R"("stream")");
    auto installed = devinstall::InstallDevelopment(d);
    ASSERT_TRUE(installed) << installed.error().Text();
    install_ = *installed;
    ASSERT_NO_FATAL_FAILURE(TrustSignalling());
    manager_.emplace(install_.service_records);
    control_ = root_->path() + "/control";
    if (o.before_serving) {
      ASSERT_NO_FATAL_FAILURE(o.before_serving());
    }
    if (o.console) {
      ASSERT_NO_FATAL_FAILURE(console_.Start(root_->roots(), o.owner_uid, o.session));
    }
    if (o.desktops) {
      ASSERT_NO_FATAL_FAILURE(StartDesktops());
    }
    ASSERT_NO_FATAL_FAILURE(Serve());
  }

  // The signalling service at the endpoint the link program was built with, its certificate
  // issued under a root of the test's; a session's lease renewed on its endpoint's ask, and its
  // access-device receipts given, so the run's first reconciliation settles at once.
  void StartSignalling() {
    namespace fx = p2p::signal::fixture;
    fx::Options o = setup_.signal;
    o.path = "/ws";
    o.port = 443;
    o.issuer = kSignalIssuer;
    o.answer_lease_renew = true;
    o.access_receipts = true;
    ASSERT_EQ(std::string(host::linkruntime::ServiceSignalURL()), "wss://127.0.0.1:443/ws");
    signal_ = std::make_unique<fx::Service>(o);
    ASSERT_EQ(signal_->URL(), host::linkruntime::ServiceSignalURL());
  }
  // The signalling service's root joins the machine's trusted roots; the services are told the
  // bundle's place (SSL_CERT_FILE).
  void TrustSignalling() {
    trust_roots_ = root_->roots().TrustedRootCertificates();
    std::ofstream bundle(trust_roots_, std::ios::app | std::ios::binary);
    bundle << "\n" << signal_->RootPEM();
    bundle.close();
    ASSERT_TRUE(bundle.good()) << trust_roots_;
  }

  // The state folder as a finished machine pairing leaves it: one device (device 1 of the test
  // keys, under the principal the signalling service's leases name) paired with the host key,
  // the key and the paired-access file written (each renamed into place) by the runtime's
  // account. Returns the host id of the key. `enrolment`, when given, is the device's enroll
  // event instead (a device of the test's own, under the same principal).
  std::string SeedPairing(const std::optional<p2p::registry::HostAccessEvent>& enrolment = std::nullopt) {
    namespace fx = p2p::signal::fixture;
    const uint32_t runtime = setup_.runtime_uid;
    const std::string state = root_->path() + "/var/lib/RUZOzar/" + std::string(host::linkruntime::kStateFolder);
    struct stat st {};
    EXPECT_TRUE(Eventually([&] { return ::stat(state.c_str(), &st) == 0; })) << Logs();
    host_ = std::make_unique<p2p::ruri::testing::HostFixture>();
    EXPECT_TRUE(host_->Init());
    device_ = enrolment ? *enrolment : host_->Enroll(std::string(fx::kSessionPrincipal), 1);
    const p2p::registry::HostAccessEvent& e = device_;
    EXPECT_TRUE(host_->store.CommitEnrollment(0, "", e, "", {}));
    EXPECT_TRUE(host_->Ack(e));
    const ByteView key = host_->h.key.priv.View();
    const std::string files[][2] = {
        {state + "/host.key", std::string(reinterpret_cast<const char*>(key.data()), key.size())},
        {state + "/paired.json", host_->Bytes()}};
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(runtime, runtime, runtime) != 0 ||
          ::setresuid(runtime, runtime, runtime) != 0) {
        ::_exit(10);
      }
      int step = 11;
      for (const auto& [path, bytes] : files) {
        const std::string part = path + ".seed";
        Result<durable::UniqueFd> fd = p2p::keyfile::createExclusive(part);
        if (!fd || !durable::WriteSyncClose(std::move(*fd), AsBytes(std::string_view(bytes)), part) ||
            ::rename(part.c_str(), path.c_str()) != 0) {
          ::_exit(step);
        }
        step++;
      }
      ::_exit(0);
    }
    int status = -1;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "seeding the pairing failed: " << status;
    return host_->h.host_id;
  }

  // The runtime's registration with the signalling service, once its serving run has dialled (a
  // connection whose first message is "register"): the host id and the targets it registered.
  std::pair<std::string, std::string> AwaitRegistration(std::chrono::seconds limit = std::chrono::seconds(60)) {
    namespace fx = p2p::signal::fixture;
    std::vector<std::string> other;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      std::shared_ptr<fx::Session> session = signal_->NextSession(std::chrono::seconds(5));
      if (!session) continue;
      std::optional<std::string> first = session->Next(std::chrono::seconds(10));
      if (!first) continue;
      boost::json::error_code ec;
      boost::json::value v = boost::json::parse(*first, ec);
      const boost::json::value* type = !ec && v.is_object() ? v.as_object().if_contains("type") : nullptr;
      if (type == nullptr || !type->is_string() || type->as_string() != "register") {
        other.push_back(type != nullptr && type->is_string() ? std::string(type->as_string()) : *first);
        continue;
      }
      const boost::json::value* host = v.as_object().if_contains("hostId");
      const boost::json::value* targets = v.as_object().if_contains("targets");
      registered_ = session;
      return {host != nullptr && host->is_string() ? std::string(host->as_string()) : std::string(),
              targets != nullptr ? boost::json::serialize(*targets) : std::string()};
    }
    ADD_FAILURE() << "the runtime never registered with the signalling service; other connections began with "
                  << ::testing::PrintToString(other) << "\n" << Logs();
    return {};
  }

  // A link between two addresses of the test's network namespace (a veth pair, 10.77.250.1 and
  // .2): the peer connection of a session gathers no loopback candidates, so without it the
  // client and the host, both in this namespace, have no address to meet on.
  void AddPeerLink() {
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", "kivpeer0", "type", "veth", "peer", "name", "kivpeer1"},
        {"addr", "add", "10.77.250.1/30", "dev", "kivpeer0"},
        {"addr", "add", "10.77.250.2/30", "dev", "kivpeer1"},
        {"link", "set", "kivpeer0", "up"},
        {"link", "set", "kivpeer1", "up"}};
    for (std::vector<std::string> step : steps) {
      step.insert(step.begin(), "/usr/sbin/ip");
      const Ran r = RunProgram(step, {});
      ASSERT_EQ(r.status, 0) << ::testing::PrintToString(step) << ": " << r.out;
    }
  }

  // The link client of the device the seeded pairing enrolled, for the registered host's (host_id)
  // target of `proto`, listening on loopback.
  p2p::ruriclient::ClientConfig PairedClient(const std::string& host_id, const std::string& proto = "rdp") {
    namespace fx = p2p::signal::fixture;
    p2p::ruriclient::ClientConfig c;
    c.SignalURL = signal_->URL();
    c.Token = "paired-client-token";
    c.Principal = std::string(fx::kSessionPrincipal);
    c.Target = {host_id, host_->h.key.pub};
    const p2p::registry::testing::TestKey device = p2p::registry::testing::KeyFromSeed(0x81);
    c.Access = {std::string(p2p::pairing::kAccessDeviceCapability), device_.DeviceID, device_.EnrollmentID};
    const ByteView priv = device.priv.View();
    c.DevicePriv = Bytes(priv.begin(), priv.end());
    c.Proto = proto;
    c.Lease = {kSignalIssuer, fx::Service::kLeaseKID, signal_->LeasePublicKey(), std::nullopt};
    c.ListenIP = "127.0.0.1";
    c.OutboundPolicy = fx::Trusting(*signal_);
    return c;
  }

  void TearDown() override {
    if (parent_ >= 0) ::close(parent_);
    if (serving_ > 0) {
      // On its pipe's end the supervisor stops each service it runs (10 s each, then a kill).
      int status = 0;
      bool ended = false;
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
           !ended && std::chrono::steady_clock::now() < end;) {
        ended = ::waitpid(serving_, &status, WNOHANG) == serving_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!ended) {
        ADD_FAILURE() << "the supervisor did not end within 40 s of its pipe's close";
        ::kill(serving_, SIGKILL);
        ::waitpid(serving_, &status, 0);
      }
    }
    console_.Stop();
  }

  // kiv-service-manager serve over the install's records, reading the end of a pipe whose other
  // end the test holds: once the test closes it, or ends in whatever way, the supervisor stops
  // the services it runs and ends.
  void Serve() {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> argv{KIV_SERVICE_MANAGER, "serve", "--records", install_.service_records, "--notify",
                                  root_->path() + "/notify", "--control", control_,
                                  "--env", "KIV_PLATFORM_ROOT=" + root_->path(), "--env", "SSL_CERT_FILE=" + trust_roots_,
                                  "--parent-pipe", "0"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    const int spawned = ::posix_spawn(&serving_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    parent_ = fds[1];
    ASSERT_EQ(spawned, 0);
    struct stat st {};
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         ::stat(control_.c_str(), &st) != 0 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(S_ISSOCK(st.st_mode)) << "the supervisor made no control socket";
  }

  Ran Manager(std::vector<std::string> words) {
    words.insert(words.begin(), KIV_SERVICE_MANAGER);
    return RunProgram(words, {});
  }

  // The service's status once `done` holds (real time, at most `limit`).
  platform::ServiceStatus WaitFor(std::string_view name, const std::function<bool(const platform::ServiceStatus&)>& done,
                                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    platform::ServiceStatus last;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (auto st = manager_->QueryStatus(name)) {
        last = *st;
        if (done(last)) return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << name << ": the awaited status never came; last state " << last.state << " exit "
                  << last.exit_code << " text " << last.text;
    return last;
  }

  std::vector<std::string> Events(const char* source) {
    std::ifstream in(platform::EventLog::ForRoots(root_->roots()).PathOf(source));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string Log(const char* source) {
    std::string out;
    for (const std::string& line : Events(source)) out += line + "\n";
    return out;
  }
  std::string Logs() { return "RUZOzar:\n" + Log("RUZOzar") + "KIVHostBroker:\n" + Log("KIVHostBroker"); }

  // The link runtime stand-in's answers to its commands on a broker pipe, run as the given user
  // (its gid the same number, no supplementary groups) inside the console session's scope.
  Ran AtConsole(const std::string& pipe, const std::string& command, uid_t uid) {
    const std::string line = InConsoleSession(uid, std::string(KIV_E2E_FAKE_RUNTIME) + " '" + root_->roots().PipeNamespace() +
                                                       "' '\\\\.\\pipe\\KIVHost.Service." + pipe + "' " + command);
    if (line.empty()) return {};
    return RunProgram({"/bin/sh", "-c", line}, {});
  }

  // A shell command line that runs `command` (a command line itself) as the given user (its gid
  // the same number, no supplementary groups) inside the console session's scope; empty without
  // the unified cgroup hierarchy.
  std::string InConsoleSession(uid_t uid, const std::string& command) {
    auto mount = platform::UnifiedCgroupMount();
    if (!mount) return {};
    return "echo 0 >'" + *mount + console_.scope() + "/cgroup.procs' && exec /usr/bin/setpriv --reuid=" +
           std::to_string(uid) + " --regid=" + std::to_string(uid) + " --clear-groups -- " + command;
  }

  // Starts a service through the service manager and waits until it runs; its status.
  platform::ServiceStatus StartService(const std::string& name) {
    Ran started = Manager({"start", "--control", control_, name});
    EXPECT_EQ(started.status, 0) << started.out;
    return WaitFor(name, [](const platform::ServiceStatus& s) { return s.state == kRunningState; });
  }

  // The console user's sharing start (`start`, e.g. "start:1:0:0" on Control.v1) asked again
  // until its answer is no longer pending (60 s at most): every "3 ok" answer, in order.
  std::vector<std::string> ConsoleStartAnswers(const std::string& start) {
    std::vector<std::string> answers;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;) {
      const std::string out = AtConsole("Control.v1", start, setup_.owner_uid).out;
      if (out.rfind("3 ok ", 0) == 0) answers.push_back(out);
      if (!answers.empty() && (std::stoul(answers.back().substr(5), nullptr, 16) & kReplyPending) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return answers;
  }

  // The console user's start, after which the broker starts RUZOzar and the badge; then sharing is
  // off again and the runtime stays, polling without a lease: its status. `before_off` runs once
  // the runtime runs (seeding its state folder, say).
  platform::ServiceStatus StartRuntimeThenOff(const std::function<void()>& before_off = {}) {
    platform::ServiceStatus runtime;
    EXPECT_EQ(StartService("TermService").state, kRunningState);
    EXPECT_EQ(StartService("KIVHostBroker").state, kRunningState) << Logs();
    if (::testing::Test::HasFailure()) return runtime;
    (void)ConsoleStartAnswers("start:1:0:0");
    runtime = WaitFor("RUZOzar", [](const platform::ServiceStatus& s) { return s.state == kRunningState; });
    EXPECT_EQ(runtime.state, kRunningState) << Logs();
    if (runtime.state != kRunningState) return runtime;
    if (before_off) before_off();
    // The user's stop once the badge shows; a machine that could not settle its console meanwhile
    // (a slow lock-state answer is taken as uncertain) has gone off by itself. Either way the
    // broker's latest phase is off, and the runtime stays.
    const auto last_phase = [&] {
      const std::string log = Log("KIVHostBroker");
      const size_t at = log.rfind("phase observation: phase=");
      if (at == std::string::npos) return std::string();
      const size_t from = at + std::string("phase observation: phase=").size();
      return log.substr(from, log.find(' ', from) - from);
    };
    EXPECT_TRUE(Eventually([&] {
      return Log("KIVHostBroker").find("reason=badge-reproof prior=WAIT_BADGE next=ON_VISIBLE") != std::string::npos ||
             Log("KIVHostBroker").find("KIVHost OFF transition: ") != std::string::npos;
    })) << Logs();
    if (Log("KIVHostBroker").find("KIVHost OFF transition: ") == std::string::npos) {
      const std::string stopped = AtConsole("Control.v1", "stop", setup_.owner_uid).out;
      EXPECT_EQ(stopped.rfind("4 ok ", 0), 0u) << stopped << Logs();
      EXPECT_TRUE(Eventually([&] { return Log("KIVHostBroker").find("off_path=broker-stop-control") != std::string::npos; }))
          << Logs();
    }
    EXPECT_TRUE(Eventually([&] { return last_phase() == "off"; })) << Logs();
    EXPECT_EQ(manager_->QueryStatus("RUZOzar")->pid, runtime.pid) << Logs();
    return runtime;
  }

  // The console's two displays (the session's and the secure one), each an X server of the
  // test's, and the record naming them where the programs look, the session's shown.
  void StartDesktops() {
    for (auto* display : {&session_display_, &secure_display_}) {
      *display = std::make_unique<platform::desktop::testing::Xvfb>();
      ASSERT_TRUE((*display)->ok()) << (*display)->failure();
    }
    const std::string record = root_->roots().Under(std::string(platform::desktop::kDefaultRecordPath));
    const std::string folder = record.substr(0, record.rfind('/'));
    ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", "-m", "0755", folder}, {}).status, 0);
    platform::desktop::DesktopRecord r;
    r.default_display = session_display_->display();
    r.secure_display = secure_display_->display();
    r.input = platform::desktop::DesktopKind::kDefault;
    Status written = platform::desktop::WriteDesktopRecord(record, r);
    ASSERT_TRUE(written) << written.error().Text();
  }

  SharingInstall setup_;
  std::unique_ptr<platform::desktop::testing::Xvfb> session_display_, secure_display_;
  std::optional<platform::TempRoot> root_;
  std::unique_ptr<p2p::signal::fixture::Service> signal_;
  std::shared_ptr<p2p::signal::fixture::Session> registered_;
  std::unique_ptr<p2p::ruri::testing::HostFixture> host_;
  p2p::registry::HostAccessEvent device_;  // the device the seeded pairing enrolled
  std::string trust_roots_;
  std::unique_ptr<platform::LocalGroups> groups_;
  devinstall::DevInstall install_;
  std::optional<platform::FileServiceManager> manager_;
  std::string control_;
  platform::testing::ConsoleSessionStandIn console_;
  pid_t serving_ = -1;
  int parent_ = -1;
};

}  // namespace kiv::host::broker::testing
