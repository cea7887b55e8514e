// The broker starting the link program's service end to end: a development install with the
// link program as its link runtime (kiv-ruri.exe), a user at the console (the login manager's
// files and a lock-state answer on a bus of the test's own, as in the console runs), and the
// broker and the runtime under the service manager program (kiv-service-manager serve), which
// starts every service as the service manager does, the runtime under its virtual account.
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "host/badge/hiding_testing.h"
#include "host/broker/e2e/install_testing.h"
#include "host/broker/e2e/process_tree_testing.h"
#include "host/broker/e2e/run_program_testing.h"
#include "host/broker/e2e/remote_desktop_testing.h"
#include "host/broker/e2e/sharing_e2e_testing.h"
#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "host/devinstall/devinstall.h"
#include "host/machineservice/operations.h"
#include "p2p/clientpairing/ceremony_testing.h"
#include "p2p/hostid/hostid.h"
#include "p2p/keyfile/keyfile.h"
#include "host/linkruntime/hostmanager_testing.h"
#include "host/linkruntime/machinepair.h"
#include "host/linkruntime/runstart.h"
#include "host/linkruntime/signalurl.h"
#include "p2p/pairing/authorization.h"
#include "p2p/registry/ledger.h"
#include "p2p/registry/ledger_testing.h"
#include "p2p/ruri/hostaccess.h"
#include "p2p/ruri/paired.h"
#include "p2p/ruri/hostaccess_testing.h"
#include "p2p/ruriclient/session.h"
#include "p2p/signal/client.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/signal/messages.h"
#include "platform/console/console.h"
#include "platform/console/console_session_testing.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/eventlog/eventlog.h"
#include "platform/groups/groups.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/identity.h"
#include "platform/process/spawn_testing.h"
#include "platform/registry/registry.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/service.h"
// Xlib last: its macros would rename the project's own words.
#include "platform/desktop/xlib.h"

namespace kiv::host::broker {
namespace {

namespace hm = host::machineservice;
namespace fx = p2p::signal::fixture;
using namespace std::chrono_literals;

using platform::ServiceState;
using platform::ServiceStatus;
using testing::Eventually;
using testing::ImageProcesses;
using testing::kSignalIssuer;
using testing::ProcessEntry;
using testing::Ran;
using testing::RunProgram;

constexpr uint32_t kStopped = static_cast<uint32_t>(ServiceState::kStopped);
constexpr uint32_t kRunning = static_cast<uint32_t>(ServiceState::kRunning);
// Accounts of these runs: uids no one else on the machine uses.
constexpr uint32_t kRuntimeUid = 61891;
constexpr uid_t kOwnerUid = 65534;  // the console user: an account of the machine's that runs nothing here
constexpr gid_t kOperatorGid = 61893;
constexpr uint32_t kSession = 9;  // not the console runs' session: the two may run at once
// A reply's flags: sharing is on; the request is under way.
constexpr unsigned long kServing = 0x1;
constexpr unsigned long kPending = 0x10;

// The shared set-up with this file's knobs: the program installed as the broker (KIVHostBroker.exe);
// console: with the console user's session; remote_desktop: with the settings and the remote
// desktop service a native RDP start needs; session: the program installed as the badge
// (KIVHostSession.exe).
class LinkServiceE2E : public testing::SharingE2E {
 protected:
  void SetUp() override { Install(KIV_E2E_BROKER, true, true); }
  void Install(const std::string& broker, bool console, bool remote_desktop,
               const std::string& session = KIV_E2E_STANDIN) {
    testing::SharingInstall o;
    o.programs = testing::PackagePrograms(broker, KIV_E2E_LINK, KIV_E2E_STANDIN);
    o.programs["KIVHostSession.exe"] = session;
    o.runtime_uid = kRuntimeUid;
    o.owner_uid = kOwnerUid;
    o.operator_gid = kOperatorGid;
    o.session = kSession;
    o.console = console;
    o.signal = signal_options_;
    if (remote_desktop) o.before_serving = [this] { testing::AllowRemoteDesktop(root_->roots().RegistryStore(), *manager_, KIV_E2E_STANDIN); };
    ASSERT_NO_FATAL_FAILURE(SharingE2E::Install(o));
  }

  // The runtime's registration (see SharingE2E): the host id it registered, with one target.
  std::string AwaitRegistration() {
    const auto [host, targets] = SharingE2E::AwaitRegistration();
    boost::json::error_code ec;
    const boost::json::value v = boost::json::parse(targets, ec);
    EXPECT_TRUE(!ec && v.is_array() && v.as_array().size() == 1) << targets;
    return host;
  }

  // A client of the signalling service asking for a session with the registered host for the
  // target `proto`: what the service answers the connect, and what then reaches the client (the
  // host's own answer to the session, relayed), as "<type> <reason>" texts.
  std::vector<std::string> ConnectAsClient(const std::string& host_id, const std::string& proto) {
    std::vector<std::string> seen;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto dialed = p2p::signal::DialWithPolicy(ctx, signal_->URL(), fx::Trusting(*signal_));
    if (!dialed) {
      ADD_FAILURE() << "the client's dial failed: " << dialed.error().Text();
      return seen;
    }
    p2p::signal::Client& client = *dialed->client;
    if (Status hello = client.Hello(ctx, "e2e-client"); !hello) {
      ADD_FAILURE() << hello.error().Text();
      return seen;
    }
    p2p::signal::Connect connect;
    connect.V = 1;
    connect.Type = "connect";
    connect.HostId = host_id;
    connect.Proto = proto;
    if (Status sent = client.Send(ctx, connect); !sent) {
      ADD_FAILURE() << sent.error().Text();
      return seen;
    }
    for (int i = 0; i < 2; i++) {
      Result<p2p::signal::Received> got = client.Recv(ctx);
      if (!got) break;
      boost::json::error_code ec;
      boost::json::value v = boost::json::parse(got->Data.view(), ec);
      std::string line = got->Env.Type;
      if (!ec && v.is_object()) {
        for (const char* member : {"reason", "code"}) {
          if (const boost::json::value* r = v.as_object().if_contains(member); r && r->is_string()) {
            line += " " + std::string(r->as_string());
          }
        }
      }
      seen.push_back(line);
      if (got->Env.Type != "connect-ok") break;
    }
    (void)client.Close();
    return seen;
  }

  std::string Transcript() {
    std::ifstream in(root_->path() + "/scripted-broker.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // After the broker's stop: the runtime of process `pid` stopped cleanly (its drain done in
  // time: exit 0, and event 606 with exit 0 last), and no process of the runtime's or the
  // broker's image is left.
  void ExpectRuntimeEndedCleanly(uint32_t pid) {
    const ServiceStatus done = *manager_->QueryStatus("RUZOzar");
    EXPECT_EQ(done.state, kStopped);
    EXPECT_EQ(done.exit_pid, pid);
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_EQ(done.win32_exit_code, 0u);
    EXPECT_EQ(done.service_exit_code, 0u);
    const std::vector<std::string> events = Events("RUZOzar");
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().find("\"id\":606,\"type\":\"error\",\"text\":\"KIVHost OFF transition: "
                                 "off_path=runtime-exit off_exit=0 "),
              std::string::npos)
        << Logs();
    EXPECT_TRUE(ImageProcesses(install_.package_directory + "/kiv-ruri.exe").empty());
    EXPECT_TRUE(ImageProcesses(install_.package_directory + "/KIVHostBroker.exe").empty());
  }

  // The console user's start ("start:1:0:0" on Control.v1) asked again until its answer is no
  // longer pending (60 s at most): every "3 ok" answer, in order.
  std::vector<std::string> ConsoleStartAnswers() { return SharingE2E::ConsoleStartAnswers("start:1:0:0"); }

  fx::Options signal_options_;
};

// The console user asks for native RDP on Control.v1. The broker, with no runtime yet, answers
// pending and starts the RUZOzar service itself, inside a job of its own: the link program's
// `service` command under the runtime's account, which passes its nine start-up stages (token
// accepted, event 603; the signed package and the update fence; the manager's record naming it;
// the broker proved on the Ruri pipe) and reports running. The next ask finds the runtime attached
// and starts the transition (the lock state waits for the badge, which this install's stand-in
// cannot show, so the broker turns it off again). The runtime's loop syncs and polls on: the same
// process runs on with no refusal. The broker's stop drains: it stops the runtime, which ends
// cleanly (exit 0, event 606 with exit 0), then ends with exit 0 itself, no process of either
// program left.
TEST_F(LinkServiceE2E, TheConsoleUsersStartMakesTheBrokerStartTheLinkServiceWhichPassesItsStagesAndDrainsOnStop) {
  ASSERT_EQ(StartService("TermService").state, kRunning);
  ServiceStatus broker = StartService("KIVHostBroker");
  ASSERT_EQ(broker.state, kRunning) << Logs();
  EXPECT_EQ(manager_->QueryStatus("RUZOzar")->state, kStopped) << "the broker starts its runtime only when asked";

  // The answers until one is no longer pending: the first (once the console is read) is pending
  // while the broker starts its runtime.
  const std::vector<std::string> answers = ConsoleStartAnswers();
  ASSERT_GE(answers.size(), 2u) << ::testing::PrintToString(answers) << Logs();
  EXPECT_EQ(answers.front(), "3 ok 190\n") << "pending, with the native RDP preference, on a status frame";
  // Then the start itself: serving, no longer pending.
  EXPECT_EQ(std::stoul(answers.back().substr(5), nullptr, 16) & (kServing | kPending), kServing) << answers.back();

  const ServiceStatus runtime = WaitFor("RUZOzar", [](const ServiceStatus& s) { return s.state == kRunning; });
  ASSERT_EQ(runtime.state, kRunning) << Logs();
  const std::optional<ProcessEntry> process = testing::ReadProcess(static_cast<pid_t>(runtime.pid));
  ASSERT_TRUE(process);
  const std::string image = install_.package_directory + "/kiv-ruri.exe";
  EXPECT_EQ(process->image, image);
  EXPECT_EQ(process->args, (std::vector<std::string>{image, "service"}));
  EXPECT_EQ(process->uid, kRuntimeUid);
  // Started in a job of the broker's: the supervisor makes it a process group led by the job's
  // anchor, which the runtime joins instead of leading a session of its own.
  const pid_t group = ::getpgid(static_cast<pid_t>(runtime.pid));
  EXPECT_GT(group, 0);
  EXPECT_NE(group, static_cast<pid_t>(runtime.pid)) << "the runtime was not started in a job";
  std::vector<std::string> events = Events("RUZOzar");
  ASSERT_EQ(events.size(), 1u) << Logs();
  EXPECT_NE(events[0].find("\"id\":603,\"type\":\"information\",\"text\":\"RUZOzar service token accepted: "),
            std::string::npos)
      << events[0];
  EXPECT_TRUE(Eventually([&] { return Log("KIVHostBroker").find("reason=start prior=OFF next=WAIT_BADGE") != std::string::npos; }))
      << Logs();

  // The runtime's loop syncs and polls every 250 ms; a failed exchange ends it with exit 3 within
  // a few seconds. After that long it is the same process, running.
  std::this_thread::sleep_for(3s);
  const ServiceStatus later = *manager_->QueryStatus("RUZOzar");
  EXPECT_EQ(later.state, kRunning);
  EXPECT_EQ(later.pid, runtime.pid);
  EXPECT_EQ(Events("RUZOzar").size(), 1u) << Logs();

  Ran stop = Manager({"control", "--control", control_, "KIVHostBroker", "1"});
  ASSERT_EQ(stop.status, 0) << stop.out;
  const ServiceStatus broker_done = WaitFor("KIVHostBroker", [](const ServiceStatus& s) { return s.state == kStopped; });
  EXPECT_EQ(broker_done.exit_code, 0) << Logs();
  EXPECT_EQ(broker_done.win32_exit_code, 0u);
  ExpectRuntimeEndedCleanly(runtime.pid);
  EXPECT_EQ(Events("RUZOzar").size(), 2u) << Logs();
}

// The same install with the badge program as KIVHostSession.exe, on the console's displays.
class BadgeLinkServiceE2E : public LinkServiceE2E {
 protected:
  void SetUp() override {
    Install(KIV_E2E_BROKER, true, true, KIV_E2E_SESSION);
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartDesktops());
  }

  // What sharing runs on once it is on: the runtime's process, the host id its serving run
  // registered, and the badge's process.
  struct Sharing {
    uint32_t runtime_pid = 0;
    std::string host_id;
    pid_t badge_pid = -1;
  };

  // The remote desktop service and the broker started, the console user's native RDP start, a
  // pairing in the runtime's state folder, the badge shown in the console session as its user,
  // and the broker's lease: the serving run registered with the seeded host id.
  void StartSharing(Sharing& out) {
    ASSERT_EQ(StartService("TermService").state, kRunning);
    ASSERT_EQ(StartService("KIVHostBroker").state, kRunning) << Logs();

    const std::vector<std::string> answers = ConsoleStartAnswers();
    ASSERT_FALSE(answers.empty()) << Logs();
    EXPECT_EQ(std::stoul(answers.back().substr(5), nullptr, 16) & (kServing | kPending), kServing) << answers.back();
    const ServiceStatus runtime = WaitFor("RUZOzar", [](const ServiceStatus& s) { return s.state == kRunning; });
    ASSERT_EQ(runtime.state, kRunning) << Logs();
    out.runtime_pid = runtime.pid;
    const std::string paired_host = SeedPairing();
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(Eventually([&] { return !ImageProcesses(BadgeImage()).empty(); })) << Logs();
    const std::optional<ProcessEntry> badge = testing::ReadProcess(ImageProcesses(BadgeImage()).front());
    ASSERT_TRUE(badge);
    EXPECT_EQ(badge->uid, kOwnerUid);
    out.badge_pid = badge->pid;

    out.host_id = AwaitRegistration();
    ASSERT_EQ(out.host_id, paired_host) << Logs() << "KIVHostSession:\n" << Log("KIVHostSession");
  }

  // The first event of the source whose line holds `text`, shown in the test's output ("" when
  // there is none).
  std::string EventWith(const char* source, const std::string& text) {
    for (const std::string& line : Events(source)) {
      if (line.find(text) == std::string::npos) continue;
      std::printf("%s: %s\n", source, line.c_str());
      return line;
    }
    ADD_FAILURE() << "no " << source << " event with " << text << "\n" << Log(source);
    return {};
  }

  // An event line's time (its "time_unix_ns"; 0 when it has none).
  static int64_t EventTime(const std::string& line) {
    constexpr std::string_view kKey = "\"time_unix_ns\":";
    const size_t at = line.find(kKey);
    return at == std::string::npos ? 0 : std::strtoll(line.c_str() + at + kKey.size(), nullptr, 10);
  }

  std::string BadgeImage() const { return install_.package_directory + "/KIVHostSession.exe"; }
  std::string BadgeLogs() { return Logs() + "KIVHostSession:\n" + Log("KIVHostSession"); }

  // The badge's window on the session's display: the override-redirect window of its size at its
  // place, mapped (0 when there is none).
  unsigned long FindBadge() {
    auto x = platform::desktop::ConnectLocal(session_display_->display());
    if (!x) return 0;
    Display* d = x->get();
    Window root_window = 0, parent = 0, found = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root_window, &parent, &children, &count) == 0) return 0;
    for (unsigned int i = 0; i < count; i++) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) == 0) continue;
      if (a.override_redirect && a.map_state == IsViewable && a.x == 20 && a.y == 20 && a.width == 360 &&
          a.height == 100) {
        found = children[i];
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // The status pipe's answer, as the status printer's JSON.
  std::string StatusJSON() {
    Ran status = RunProgram({KIV_E2E_STATUS, "--json"}, {"KIV_PLATFORM_ROOT=" + root_->path()});
    EXPECT_EQ(status.status, 0) << status.out;
    return status.out;
  }

  // After sharing ended without the broker's stop: the serving run's signalling connection
  // closed within `limit` of `since`, the badge gone, the broker still running and the status
  // pipe saying nothing is served; then the broker's stop ends the runtime cleanly. The broker's
  // records of the end go to the caller (its log).
  void ExpectSharingEndedWithin(std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit,
                                const Sharing& sharing) {
    const fx::CloseSeen closed = registered_->WaitClosed(limit + 10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    ASSERT_TRUE(closed.closed) << "the serving run still holds its signalling connection\n" << Logs();
    EXPECT_LE(took, limit) << "sharing ended " << took.count() << " ms after its cause\n" << Logs();
    std::printf("sharing ended %lld ms after its cause\n", static_cast<long long>(took.count()));
    EXPECT_TRUE(Eventually([&] { return ImageProcesses(BadgeImage()).empty(); }, 10s)) << "the badge stayed";
    EXPECT_EQ(manager_->QueryStatus("KIVHostBroker")->state, kRunning) << Logs();
    EXPECT_TRUE(Eventually([&] { return StatusJSON().find("\"serving\":false") != std::string::npos; }, 10s))
        << StatusJSON();

    Ran stop = Manager({"control", "--control", control_, "KIVHostBroker", "1"});
    ASSERT_EQ(stop.status, 0) << stop.out;
    const ServiceStatus broker_done = WaitFor("KIVHostBroker", [](const ServiceStatus& s) { return s.state == kStopped; });
    EXPECT_EQ(broker_done.exit_code, 0) << Logs();
    ExpectRuntimeEndedCleanly(sharing.runtime_pid);
  }

  // The service's history (service-notices.json in its state folder) as the kinds of its events
  // in order and the number still open, "<kind> ... open <n>", once each event after the start
  // names the same connection scope and the open ones are among the events; a text of what is
  // wrong otherwise.
  std::string NoticeKinds() {
    const std::string path = root_->path() + "/var/lib/RUZOzar/" + std::string(host::linkruntime::kStateFolder) +
                             "/service-notices.json";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    boost::json::error_code ec;
    const boost::json::value v = boost::json::parse(text.str(), ec);
    if (ec || !v.is_object()) return "unreadable: " + text.str();
    const boost::json::object& image = v.as_object();
    const boost::json::value* events = image.if_contains("Events");
    if (events == nullptr || !events->is_array()) return "no events: " + text.str();
    std::string out;
    const boost::json::value* scope = nullptr;
    for (const boost::json::value& e : events->as_array()) {
      const boost::json::value& kind = e.at("Kind");
      out += std::to_string(kind.to_number<int>()) + " ";
      if (kind.to_number<int>() == 1) continue;
      if (scope == nullptr) scope = &e.at("Scope");
      if (e.at("Scope") != *scope) return "another connection: " + text.str();
    }
    size_t open = 0;
    if (const boost::json::value* o = image.if_contains("Open")) {
      for (const boost::json::value& e : o->as_array()) {
        if (std::find(events->as_array().begin(), events->as_array().end(), e) == events->as_array().end()) {
          return "an open connection not among the events: " + text.str();
        }
        open++;
      }
    }
    return out + "open " + std::to_string(open);
  }

  // Whether the broker has recorded the service's notices on a poll: a lock transition for a
  // session's start or end whose notice summary holds both words ("notice_total=3", "active=0").
  bool BrokerSawNotices(const std::string& total, const std::string& active) {
    for (const std::string& line : Events("KIVHostBroker")) {
      if (line.find("reason=session-start-end ") != std::string::npos && line.find(" " + total + " ") != std::string::npos &&
          line.find(" " + active + " ") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

// Reads exactly `n` bytes from `fd` within `limit`; fewer when the connection ends, the time
// passes or `over` (asked between reads) holds first.
std::string ReadBytes(int fd, size_t n, std::chrono::milliseconds limit,
                      const std::function<bool()>& over = [] { return false; }) {
  std::string out;
  for (auto end = std::chrono::steady_clock::now() + limit; out.size() < n && std::chrono::steady_clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      if (over()) break;
      continue;
    }
    char buf[256];
    const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// The console user's native RDP start, as above, now starts the badge: the broker makes the
// badge's Session pipe (its name too long for a socket address under this root, so the pipe file
// is its digest form) open to the console session's logon, starts the package's badge in the
// console session as the console user, and the badge connects, binds and shows: the lock state
// goes from waiting for the badge to on and visible, with no refusal of the badge on the way (the
// runtime's lease waits for the badge's first proof). The broker's stop ends the badge with it.
TEST_F(BadgeLinkServiceE2E, TheBrokerStartsTheBadgeInTheConsoleSessionAndItShows) {
  ASSERT_EQ(StartService("TermService").state, kRunning);
  ASSERT_EQ(StartService("KIVHostBroker").state, kRunning) << Logs();

  const std::vector<std::string> answers = ConsoleStartAnswers();
  ASSERT_FALSE(answers.empty()) << Logs();
  EXPECT_EQ(std::stoul(answers.back().substr(5), nullptr, 16) & (kServing | kPending), kServing) << answers.back();

  // The badge: the package's program, in the console session as its user.
  const std::string badge_image = install_.package_directory + "/KIVHostSession.exe";
  ASSERT_TRUE(Eventually([&] { return !ImageProcesses(badge_image).empty(); })) << Logs();
  const std::optional<ProcessEntry> badge = testing::ReadProcess(ImageProcesses(badge_image).front());
  ASSERT_TRUE(badge);
  EXPECT_EQ(badge->uid, kOwnerUid);
  std::ifstream cgroup("/proc/" + std::to_string(badge->pid) + "/cgroup");
  const std::string cgroup_line((std::istreambuf_iterator<char>(cgroup)), std::istreambuf_iterator<char>());
  EXPECT_NE(cgroup_line.find("/session-" + std::to_string(kSession) + ".scope"), std::string::npos) << cgroup_line;

  // Its Session pipe, in the digest form of its long name.
  bool digest_pipe = false;
  for (const auto& entry : std::filesystem::directory_iterator(root_->roots().PipeNamespace())) {
    const std::string name = entry.path().filename().string();
    digest_pipe = digest_pipe || (name.rfind("KIVHost.Service.~", 0) == 0 && entry.is_socket());
  }
  EXPECT_TRUE(digest_pipe) << "no Session pipe in " << root_->roots().PipeNamespace();

  EXPECT_TRUE(Eventually([&] {
    return Log("KIVHostBroker").find("reason=badge-reproof prior=WAIT_BADGE next=ON_VISIBLE") != std::string::npos;
  })) << BadgeLogs();
  EXPECT_EQ(Log("KIVHostBroker").find("off_path=broker-indicator"), std::string::npos) << BadgeLogs();
  // Nothing names the badge's indicator, but for the runtime's lease asked between the badge's
  // bind and its first proof (whenever its poll falls there): refused, awaiting the badge's report.
  bool shown = false;
  for (const std::string& line : Events("KIVHostBroker")) {
    shown = shown || line.find("reason=badge-reproof prior=WAIT_BADGE next=ON_VISIBLE") != std::string::npos;
    if (line.find("indicator-") == std::string::npos) continue;
    EXPECT_FALSE(shown) << "after the badge showed: " << line << "\n" << BadgeLogs();
    EXPECT_NE(line.find("awaited=indicator-report last_error=denied ipc_check=lease-indicator "), std::string::npos)
        << line << "\n" << BadgeLogs();
  }

  Ran stop = Manager({"control", "--control", control_, "KIVHostBroker", "1"});
  ASSERT_EQ(stop.status, 0) << stop.out;
  const ServiceStatus broker_done = WaitFor("KIVHostBroker", [](const ServiceStatus& s) { return s.state == kStopped; });
  EXPECT_EQ(broker_done.exit_code, 0) << Logs();
  EXPECT_TRUE(Eventually([&] { return ImageProcesses(badge_image).empty(); }, 10s)) << "the badge outlived the broker";
}

// The console user's native RDP start, as above, now reaches the lease: the broker starts its
// runtime and the badge in the console session, on the session's display; once the badge shows
// (and the state folder holds a pairing), the broker grants the runtime the lease on its poll,
// and the runtime's serving run registers with the signalling service, where a client reaches
// it. The grant lasts 4 s: well past that the run still serves (the broker renewed it) and a
// client still reaches it, and the status pipe says so. The broker's stop withdraws the lease
// and drains the runtime, which ends cleanly, and the badge with it.
TEST_F(BadgeLinkServiceE2E, TheBadgeShowsAndTheBrokersLeaseStartsTheServingRunUntilItsStop) {
  Sharing sharing;
  ASSERT_NO_FATAL_FAILURE(StartSharing(sharing));
  const std::string& host_id = sharing.host_id;
  const std::string badge_image = BadgeImage();
  EXPECT_EQ(ConnectAsClient(host_id, "rdp"), (std::vector<std::string>{"connect-ok", "session-terminate identity"}))
      << Logs();
  EXPECT_EQ(Log("KIVHostBroker").find("off_path="), std::string::npos) << Logs();

  // Three grants later: the same run, still registered, still reached.
  std::this_thread::sleep_for(12s);
  EXPECT_FALSE(registered_->WaitClosed(0ms).closed) << "the serving run ended without its lease renewed\n" << Logs();
  EXPECT_EQ(manager_->QueryStatus("RUZOzar")->pid, sharing.runtime_pid);
  EXPECT_EQ(ConnectAsClient(host_id, "rdp"), (std::vector<std::string>{"connect-ok", "session-terminate identity"}))
      << Logs();
  // The status pipe's answer: serving native RDP, ready (no client connected at that moment).
  Ran status = RunProgram({KIV_E2E_STATUS, "--json"}, {"KIV_PLATFORM_ROOT=" + root_->path()});
  ASSERT_EQ(status.status, 0) << status.out;
  for (const char* member : {"\"refused\":false", "\"serving\":true", "\"phase\":\"ready\"",
                             "\"mode\":\"native-rdp\""}) {
    EXPECT_NE(status.out.find(member), std::string::npos) << member << " in " << status.out;
  }

  Ran stop = Manager({"control", "--control", control_, "KIVHostBroker", "1"});
  ASSERT_EQ(stop.status, 0) << stop.out;
  const ServiceStatus broker_done = WaitFor("KIVHostBroker", [](const ServiceStatus& s) { return s.state == kStopped; });
  EXPECT_EQ(broker_done.exit_code, 0) << Logs();
  ExpectRuntimeEndedCleanly(sharing.runtime_pid);
  EXPECT_TRUE(registered_->WaitClosed(1s).closed) << "the drained run left its signalling connection open";
  EXPECT_TRUE(Eventually([&] { return ImageProcesses(badge_image).empty(); }, 10s)) << "the badge outlived the broker";
}

// Sharing on, as above; then another client of the session's display unmaps the badge. Its next
// renewal finds it not viewable and still sends the proof, as not visible, before the program
// ends: the broker stops sharing at once on that report (recording the refused report as the
// cause), withdraws the lease, and the runtime's serving run drains and leaves signalling. The
// whole takes at most a renewal period, the check and the runtime's drain, well within the
// grant's 4 s the broker would otherwise let lapse. The runtime stays, attached and not serving.
TEST_F(BadgeLinkServiceE2E, AnUnmappedBadgeFailsItsNextProofAndTheBrokerEndsSharing) {
  Sharing sharing;
  ASSERT_NO_FATAL_FAILURE(StartSharing(sharing));
  EXPECT_EQ(Log("KIVHostBroker").find("off_path="), std::string::npos) << Logs();

  unsigned long badge = 0;
  ASSERT_TRUE(Eventually([&] { return (badge = FindBadge()) != 0; }, 10s)) << "the badge is not on the screen";
  const auto unmapped = std::chrono::steady_clock::now();
  auto tool = platform::desktop::testing::RunTool({"xdotool", "windowunmap", std::to_string(badge)},
                                                  session_display_->display());
  ASSERT_EQ(tool.status, 0) << tool.out;
  ASSERT_NO_FATAL_FAILURE(ExpectSharingEndedWithin(unmapped, 4s, sharing));

  const std::string broker = Log("KIVHostBroker");
  const std::string cause = EventWith("KIVHostBroker", "KIVHost OFF transition: off_path=indicator-report-failed ");
  EXPECT_NE(cause.find("\"type\":\"error\""), std::string::npos) << broker;
  EXPECT_EQ(broker.find("off_path=broker-stop-local"), std::string::npos) << broker;
  // The badge's own record: the renewal found it not viewable, and it ended without a user stop.
  const std::string session = Log("KIVHostSession");
  EXPECT_NE(session.find("KIVHost proof renewal:"), std::string::npos) << session;
  EXPECT_NE(session.find("badge_predicate=visible badge_expected=yes badge_actual=no"), std::string::npos) << session;
  EXPECT_EQ(session.find("off_path=session-user-stop"), std::string::npos) << session;
}

// Sharing on, as above; then another client of the session's display hides the badge between its
// renewals, timed by the repaints each renewal's check makes, and gives it back before the next:
// moved off the screen and back to its corner, unmapped and mapped again, or a 400 x 140 pointer
// warped over it and away; or in the ways no event of the badge's window tells: an opaque child
// mapped inside it, redirected off the screen, drawn over and cleared, an empty clip shape, the
// screen saver forced on. Each check finds the badge shown where it belongs, but the renewal
// after one hiding reports it not visible, by what hid it; the broker stops sharing on that
// report, within the same bound as above (2 s for the ways no event tells).
class HiddenBadgeLinkServiceE2E : public BadgeLinkServiceE2E,
                                  public ::testing::WithParamInterface<
                                      platform::desktop::testing::RepaintTimedHider::Mode> {};

TEST_P(HiddenBadgeLinkServiceE2E, ABadgeHiddenBetweenItsRenewalsEndsSharing) {
  using Hider = platform::desktop::testing::RepaintTimedHider;
  Sharing sharing;
  ASSERT_NO_FATAL_FAILURE(StartSharing(sharing));
  unsigned long badge = 0;
  ASSERT_TRUE(Eventually([&] { return (badge = FindBadge()) != 0; }, 10s)) << "the badge is not on the screen";
  const auto hiding = std::chrono::steady_clock::now();
  Hider hider(session_display_->display(), badge, GetParam());
  ASSERT_TRUE(hider.ok());
  // The ways no event of the badge's window tells end sharing within 2 s of the hiding's start.
  const bool unannounced = GetParam() != Hider::kMove && GetParam() != Hider::kUnmap && GetParam() != Hider::kPointer;
  ASSERT_NO_FATAL_FAILURE(ExpectSharingEndedWithin(hiding, unannounced ? 2s : 4s, sharing));

  const std::string broker = Log("KIVHostBroker");
  EXPECT_NE(EventWith("KIVHostBroker", "KIVHost OFF transition: off_path=indicator-report-failed "), "") << broker;
  const std::string session = Log("KIVHostSession");
  EXPECT_TRUE(host::badge::testing::ReportsHiding(session, GetParam()))
      << host::badge::testing::HidingWords(GetParam()) << "\n" << session;
  EXPECT_EQ(session.find("off_path=session-user-stop"), std::string::npos) << session;
}

INSTANTIATE_TEST_SUITE_P(Hidings, HiddenBadgeLinkServiceE2E,
                         ::testing::ValuesIn(platform::desktop::testing::RepaintTimedHider::kModes),
                         platform::desktop::testing::RepaintTimedHider::ParamName());

// Sharing on, as above; then the console user clicks the badge. The badge asks the broker on the
// Stop pipe to stop sharing (operation 4) and ends; the broker records the local stop as the
// cause, withdraws the lease, and the serving run drains, within the same bound as above.
TEST_F(BadgeLinkServiceE2E, AClickOnTheBadgeStopsSharingThroughTheStopPipe) {
  Sharing sharing;
  ASSERT_NO_FATAL_FAILURE(StartSharing(sharing));
  ASSERT_TRUE(Eventually([&] { return FindBadge() != 0; }, 10s)) << "the badge is not on the screen";

  const auto clicked = std::chrono::steady_clock::now();
  auto click = platform::desktop::testing::RunTool({"xdotool", "mousemove", "100", "60", "click", "1"},
                                                   session_display_->display());
  ASSERT_EQ(click.status, 0) << click.out;
  ASSERT_NO_FATAL_FAILURE(ExpectSharingEndedWithin(clicked, 4s, sharing));

  const std::string broker = Log("KIVHostBroker");
  const std::string local_stop = EventWith("KIVHostBroker", "KIVHost OFF transition: off_path=broker-stop-local ");
  EXPECT_NE(local_stop, "") << broker;
  EXPECT_EQ(broker.find("off_path=indicator-report-failed"), std::string::npos) << broker;
  EXPECT_EQ(broker.find("off_path=lease-expired"), std::string::npos) << broker;
  // The badge's own record: the user's stop, and no failed check before it. The broker's stop
  // reaps the badge as soon as it has answered, so the badge records its stop before it asks.
  const std::string session = Log("KIVHostSession");
  EXPECT_NE(session.find("off_path=session-user-stop"), std::string::npos) << session;
  EXPECT_EQ(session.find("badge_predicate="), std::string::npos) << session;
  const std::string user_stop = EventWith("KIVHostSession", "off_path=session-user-stop");
  EXPECT_LE(EventTime(user_stop), EventTime(local_stop)) << user_stop << "\n" << local_stop;
}

// A paired device's full session through the lease: the broker's grant starts the serving run as
// above, and the device the pairing enrolled connects with the link client, through the
// signalling service and a peer connection to the run, to the machine's remote desktop service.
// What its local consumer writes there (an X.224 connection request offering TLS and network
// level authentication) reaches the service, whose connection confirm (selecting network level
// authentication) comes back byte for byte. The client's close ends the session at the host,
// while the lease stays as it was: the same run serves on, registered, and the broker's stop
// then drains it cleanly.
//
// The run asks the broker to admit the connection while the broker renews its lease on each poll:
// an admission that arrives before the run acknowledged the latest renewal waits for it. A
// session that ends before the client's close fails the case at once, not after every later wait.
TEST_F(BadgeLinkServiceE2E, APairedDevicesSessionReachesTheRemoteDesktopServiceThroughTheLeasedRun) {
  ASSERT_NO_FATAL_FAILURE(AddPeerLink());
  Sharing sharing;
  ASSERT_NO_FATAL_FAILURE(StartSharing(sharing));
  // The device connects once the broker has the run's lease acknowledged and counts it ready.
  std::string ready;
  EXPECT_TRUE(Eventually([&] {
    ready = RunProgram({KIV_E2E_STATUS, "--json"}, {"KIV_PLATFORM_ROOT=" + root_->path()}).out;
    return ready.find("\"phase\":\"ready\"") != std::string::npos;
  })) << ready;

  std::mutex mu;
  std::vector<std::string> states, errors;
  p2p::ruriclient::ClientConfig config = PairedClient(sharing.host_id);
  config.events = p2p::ruriclient::Events{};
  config.events->OnState = [&](p2p::ruriclient::State st) {
    std::lock_guard lock(mu);
    states.emplace_back(p2p::ruriclient::StateText(st));
  };
  config.events->OnError = [&](std::string_view kind, std::string_view message) {
    std::lock_guard lock(mu);
    errors.push_back(std::string(kind) + ": " + std::string(message));
  };
  const auto seen = [&] {
    std::lock_guard lock(mu);
    return "states " + ::testing::PrintToString(states) + " errors " + ::testing::PrintToString(errors);
  };
  // Whether the session has ended before the client's close: the broker refused a request on the
  // run's admission pipe, the run recorded the connection's end, or the client closed or failed.
  const auto ended = [&] {
    {
      std::lock_guard lock(mu);
      if (!errors.empty() || std::find(states.begin(), states.end(), "closed") != states.end()) return true;
    }
    const std::string kinds = NoticeKinds();
    return kinds.rfind("1 2 3 ", 0) == 0 || Log("KIVHostBroker").find("IPC refused: endpoint=7 ") != std::string::npos;
  };
  // Waits for pred while the session lasts: false at once when it has ended.
  const auto while_live = [&](const std::function<bool()>& pred) {
    return Eventually([&] { return ended() || pred(); }) && !ended();
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::shared_ptr<p2p::ruriclient::Client>> started = p2p::ruriclient::StartClient(ctx, std::move(config));
  ASSERT_TRUE(started) << started.error().Text();
  std::shared_ptr<p2p::ruriclient::Client> client = *started;
  // On every way out (a failed assertion too) the consumer and the client are closed, and the
  // client's end waited for, before the records its events write to go.
  struct Closing {
    std::shared_ptr<p2p::ruriclient::Client> client;
    int local = -1;
    ~Closing() {
      if (local >= 0) ::close(local);
      client->Close();
      auto [wait, stop_waiting] = WithTimeout(Context::Background(), std::chrono::seconds(20));
      (void)client->Completion()->Wait(wait);
    }
  } closing{client};

  // The consumer: a remote desktop client's first unit, a cookie and a negotiation request for
  // TLS and network level authentication.
  const std::string cookie = "Cookie: mstshash=kiv\r\n";
  std::string request = {3, 0, 0, static_cast<char>(4 + 1 + 6 + cookie.size() + 8),
                         static_cast<char>(6 + cookie.size() + 8), static_cast<char>(0xE0), 0, 0, 0, 0, 0};
  request += cookie;
  request += std::string({1, 0, 8, 0, 3, 0, 0, 0});
  const std::string confirm = {3, 0, 0, 19, 14, static_cast<char>(0xD0), 0, 0, 0x12, 0x34, 0, 2, 0, 8, 0, 2, 0, 0, 0};
  const int local = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(local, 0);
  closing.local = local;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(client->LocalPort()));
  ASSERT_EQ(::connect(local, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::write(local, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const std::string answer = ReadBytes(local, confirm.size(), 20s, ended);
  ASSERT_EQ(answer, confirm) << seen() << "\n" << Logs();
  EXPECT_TRUE(client->Stats().state == p2p::ruriclient::State::kConnectedDirect) << seen();
  // While it runs: the service's history holds the run's start and the connection opened (a
  // native RDP connection's notices name no stream connection, so none is listed open), which
  // the broker learns on its poll (one connection active of the two notices); the status pipe
  // says connected, one connection.
  ASSERT_TRUE(while_live([&] { return NoticeKinds() == "1 2 open 0"; })) << NoticeKinds() << "\n" << seen();
  ASSERT_TRUE(while_live([&] { return BrokerSawNotices("notice_total=2", "active=1"); })) << Logs();
  Ran during = RunProgram({KIV_E2E_STATUS, "--json"}, {"KIV_PLATFORM_ROOT=" + root_->path()});
  ASSERT_EQ(during.status, 0) << during.out;
  for (const char* member : {"\"serving\":true", "\"phase\":\"connected\"", "\"connections\":1"}) {
    EXPECT_NE(during.out.find(member), std::string::npos) << member << " in " << during.out;
  }

  // The client's close ends the session.
  ::close(local);
  closing.local = -1;
  client->Close();
  {
    auto [wait, stop_waiting] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    EXPECT_TRUE(client->Completion()->Wait(wait)) << seen();
  }
  const p2p::ruriclient::ClientStats done = client->Stats();
  EXPECT_EQ(done.ConnToChanBytes, request.size());
  EXPECT_EQ(done.ChanToConnBytes, confirm.size());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(states.back(), "closed");
    EXPECT_TRUE(errors.empty()) << seen();
  }
  // The host ends the session: its history records the connection's end (the same connection's
  // scope), none left open, and the broker learns of it on its next poll.
  EXPECT_TRUE(Eventually([&] { return NoticeKinds() == "1 2 3 open 0"; })) << NoticeKinds();
  EXPECT_TRUE(Eventually([&] { return BrokerSawNotices("notice_total=3", "active=0"); })) << Logs();

  // The lease as it was: the same run, still registered, serving and ready, no connection.
  EXPECT_FALSE(registered_->WaitClosed(0ms).closed) << Logs();
  EXPECT_EQ(manager_->QueryStatus("RUZOzar")->pid, sharing.runtime_pid);
  Ran status = RunProgram({KIV_E2E_STATUS, "--json"}, {"KIV_PLATFORM_ROOT=" + root_->path()});
  ASSERT_EQ(status.status, 0) << status.out;
  for (const char* member : {"\"refused\":false", "\"serving\":true", "\"phase\":\"ready\"",
                             "\"mode\":\"native-rdp\"", "\"connections\":0"}) {
    EXPECT_NE(status.out.find(member), std::string::npos) << member << " in " << status.out;
  }
  EXPECT_EQ(Log("KIVHostBroker").find("off_path="), std::string::npos) << Logs();

  Ran stop = Manager({"control", "--control", control_, "KIVHostBroker", "1"});
  ASSERT_EQ(stop.status, 0) << stop.out;
  const ServiceStatus broker_done = WaitFor("KIVHostBroker", [](const ServiceStatus& s) { return s.state == kStopped; });
  EXPECT_EQ(broker_done.exit_code, 0) << Logs();
  ExpectRuntimeEndedCleanly(sharing.runtime_pid);
  EXPECT_TRUE(registered_->WaitClosed(1s).closed) << "the drained run left its signalling connection open";
  EXPECT_TRUE(Eventually([&] { return ImageProcesses(BadgeImage()).empty(); }, 10s)) << "the badge outlived the broker";
}

// The same install with the scripted broker as KIVHostBroker, which grants the lease the real
// broker grants only once its badge shows, in the mode of the parameter. A native RDP grant has
// the remote desktop settings, which the runtime's account reads from keys only Users may read,
// and its service running.
class ScriptedBrokerLinkServiceE2E : public LinkServiceE2E, public ::testing::WithParamInterface<hm::Mode> {
 protected:
  void SetUp() override {
    const bool native = GetParam() == hm::kModeNativeRDP;
    Install(KIV_E2E_SCRIPTED_BROKER, false, native);
    if (native) {
      ASSERT_TRUE(durable::WriteFileAtomic(root_->path() + "/scripted-broker.mode", AsBytes(std::string_view("1")),
                                           durable::FileOptions{0644, std::nullopt, std::nullopt}));
      ASSERT_EQ(StartService("TermService").state, kRunning);
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, ScriptedBrokerLinkServiceE2E, ::testing::Values(hm::kModeLocalVNC, hm::kModeNativeRDP),
                         [](const ::testing::TestParamInfo<hm::Mode>& info) {
                           return std::string(info.param == hm::kModeNativeRDP ? "NativeRDP" : "LocalVNC");
                         });

// The scripted broker starts RUZOzar, which passes its stages (the broker proved through the
// service manager), syncs and polls; its state folder then holds a finished pairing. A poll's grant (local VNC, lease sequence 9) starts a
// serving run from the package's profile and the state folder (a native RDP one once the remote
// desktop settings and service are checked): the loop acknowledges the lease
// with its sequence only once the run has started, and the run awaits its signalling
// registration (event 606 of its progress), registers with the signalling service, and a client
// reaches it there. The broker's stop withdraws the lease: the runtime
// fences the run and acknowledges the drain, with no further lease acknowledgment; stopped by the
// broker, it drains and ends cleanly, and so does the broker, no process of either left.
TEST_P(ScriptedBrokerLinkServiceE2E, AGrantStartsAServingRunAndTheBrokersStopDrainsIt) {
  Ran broker_started = Manager({"start", "--control", control_, "KIVHostBroker"});
  ASSERT_EQ(broker_started.status, 0) << broker_started.out;
  const ServiceStatus runtime = WaitFor("RUZOzar", [](const ServiceStatus& s) { return s.state == kRunning; });
  ASSERT_EQ(runtime.state, kRunning) << Logs();
  const std::string paired_host = SeedPairing();
  ASSERT_FALSE(HasFailure());

  const auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(Transcript());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const auto after = [](const std::vector<std::string>& all, const std::string& mark) {
    const auto at = std::find(all.begin(), all.end(), mark);
    return at == all.end() ? std::vector<std::string>{} : std::vector<std::string>(at + 1, all.end());
  };
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> all = lines();
    return std::find(all.begin(), all.end(), "6 0 9") != all.end();
  })) << Transcript() << Logs();
  std::vector<std::string> all = lines();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0], "hello");
  EXPECT_EQ(all[1], "26 0 0");
  EXPECT_EQ(all[2].rfind("5 ", 0), 0u) << all[2];
  EXPECT_EQ(std::count(all.begin(), all.end(), "hello"), 1) << "one connection: " << Transcript();
  EXPECT_TRUE(Eventually([&] {
    return Log("RUZOzar").find("phase observation: phase=registering awaited=signal-registration") != std::string::npos;
  })) << Logs();
  // The run registers with the signalling service at the endpoint the program was built with,
  // offering the one target of the grant's mode, and a client reaches it there: the service
  // opens the session at the host, whose answer (this client is no paired device) comes back.
  const std::string host_id = AwaitRegistration();
  ASSERT_EQ(host_id, paired_host);
  EXPECT_EQ(ConnectAsClient(host_id, GetParam() == hm::kModeNativeRDP ? "rdp" : "vnc"),
            (std::vector<std::string>{"connect-ok", "session-terminate identity"}))
      << Logs();

  Ran stop = Manager({"control", "--control", control_, "KIVHostBroker", "1"});
  ASSERT_EQ(stop.status, 0) << stop.out;
  const ServiceStatus broker_done = WaitFor("KIVHostBroker", [](const ServiceStatus& s) { return s.state == kStopped; });
  EXPECT_EQ(broker_done.exit_code, 0) << "the drain was not acknowledged or the runtime did not stop\n"
                                      << Transcript() << Logs();
  const std::vector<std::string> stopping = after(lines(), "stop");
  EXPECT_NE(std::find(stopping.begin(), stopping.end(), "7 0 0"), stopping.end()) << Transcript();
  for (const std::string& line : stopping) EXPECT_NE(line.rfind("6 ", 0), 0u) << "a lease acknowledged after its withdrawal";
  EXPECT_EQ(std::count(all.begin(), all.end(), "hello"), 1) << Transcript();

  ExpectRuntimeEndedCleanly(runtime.pid);
  EXPECT_TRUE(registered_->WaitClosed(1s).closed) << "the drained run left its signalling connection open";
  const std::vector<std::string> events = Events("RUZOzar");
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.front().find("\"id\":603,"), std::string::npos) << events.front();
  for (const std::string& e : events) EXPECT_EQ(e.find("\"id\":602,"), std::string::npos) << e;
}

// The same install with a user at the console and its displays, and the signalling service
// settling access-device changes as the service does (receipts, its lease key proving each
// pairing window): the service's profile names that key.
class MachinePairLinkServiceE2E : public LinkServiceE2E {
 protected:
  void SetUp() override {
    signal_options_.access_receipts = true;
    signal_options_.access_proof_with_lease_key = true;
    Install(KIV_E2E_BROKER, true, true, KIV_E2E_SESSION);
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartDesktops());
  }

  std::string StateFolder() const {
    return root_->path() + "/var/lib/RUZOzar/" + std::string(host::linkruntime::kStateFolder);
  }

  // The console user's start, as above: the broker starts RUZOzar and the badge; then sharing
  // is off, where the owner may pair, and the runtime stays, polling without a lease.
  void StartRuntime() {
    runtime_ = StartRuntimeThenOff();
    ASSERT_FALSE(HasFailure());
  }

  // The host manager running the installed link program's `machine-pair windows-rdp` as the
  // console user in the console session, with its event pipe (descriptor 3) and command pipe
  // (descriptor 4) and preview generation 1; the test is the host manager (the owner answers
  // `approve`) and a device claims the window's code. Returns the command's exit code.
  int MachinePair(bool approve, host::linkruntime::testing::HostManagerRun& out) {
    auto mount = platform::UnifiedCgroupMount();
    EXPECT_TRUE(mount);
    if (!mount) return -1;
    int event[2], command[2];
    EXPECT_EQ(::pipe2(event, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(command, O_CLOEXEC), 0);
    const std::string line = "echo 0 >'" + *mount + console_.scope() + "/cgroup.procs' && exec /usr/bin/setpriv --reuid=" +
                             std::to_string(kOwnerUid) + " --regid=" + std::to_string(kOwnerUid) + " --clear-groups -- '" +
                             install_.package_directory + "/kiv-ruri.exe' machine-pair windows-rdp "
                             "--preview-event-handle 3 --preview-command-handle 4 --preview-generation 1";
    int spawned = 0;
    const pid_t child = platform::testing::SpawnWithEnvironment(
        {"/bin/sh", "-c", line}, {"KIV_PLATFORM_ROOT=" + root_->path(), "PATH=/usr/bin:/bin"},
        {{event[1], 3}, {command[0], 4}}, &spawned);
    ::close(event[1]);
    ::close(command[0]);
    EXPECT_EQ(spawned, 0);
    if (spawned == 0) host::linkruntime::testing::RelayHostManager(event[0], command[1], approve, *signal_, out);
    ::close(event[0]);
    ::close(command[1]);
    int status = 0;
    if (spawned != 0 || ::waitpid(child, &status, 0) != child) return -1;
    EXPECT_TRUE(WIFEXITED(status)) << status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The host's paired store in the state folder.
  std::optional<p2p::ruri::PairedStore> Store() {
    Result<p2p::ruri::PairedStore> store = p2p::ruri::LoadPairedStore(StateFolder() + "/paired.json");
    EXPECT_TRUE(store) << store.error().Text();
    if (!store) return std::nullopt;
    return std::move(*store);
  }

  // Revokes the device's enrolment in the host's store, signed with the host key of the state
  // folder, as the runtime's account (whose files these are).
  void RevokeDevice(const std::string& principal, const std::string& host_id, const std::string& device_id) {
    std::ifstream in(StateFolder() + "/host.key", std::ios::binary);
    const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(key.size(), 64u) << "host.key";
    p2p::registry::testing::TestHost host;
    host.key.priv = Secret(Bytes(reinterpret_cast<const std::byte*>(key.data()),
                                 reinterpret_cast<const std::byte*>(key.data()) + key.size()));
    host.key.pub = Bytes(host.key.priv.View().begin() + 32, host.key.priv.View().end());
    host.host_id = p2p::hostid::deriveHostID(host.key.pub);
    ASSERT_EQ(host.host_id, host_id) << "the state folder's key is the paired host's";
    std::optional<p2p::ruri::PairedStore> store = Store();
    ASSERT_TRUE(store);
    std::optional<p2p::registry::HostAccessState> state;
    if (auto b = store->LookupBinding(principal, host_id)) state = b->Access;
    ASSERT_TRUE(state) << "no binding for the device's account";
    const auto device = state->Devices.find(device_id);
    ASSERT_NE(device, state->Devices.end());
    const p2p::registry::HostAccessEvent revoke =
        host.Revoke(*state, device_id, device->second.Grant.EnrollmentID, p2p::registry::testing::Id("revoke", 1));
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kRuntimeUid, kRuntimeUid, kRuntimeUid) != 0 ||
          ::setresuid(kRuntimeUid, kRuntimeUid, kRuntimeUid) != 0) {
        ::_exit(10);
      }
      p2p::ruri::HostAccessStore access{StateFolder() + "/paired.json", true, host.key.pub};
      ::_exit(access.RevokeDevice(state->Revision, revoke) ? 0 : 11);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the revocation failed: " << status;
  }

  ServiceStatus runtime_;
};

// The owner pairs a device with the machine: the host manager runs the link program's
// `machine-pair windows-rdp` as the console user. It asks the real broker for a pair ticket,
// which RUZOzar (the link program's `service`, started by the broker) takes in on its poll and
// serves on an Import pipe; the service runs the pairing ceremony on the mode's configuration it
// writes from its profile, against the signalling service at the endpoint the program was built
// with. The command relays the window (its code goes to a real device, which claims it) and the
// approval, which the owner approves on the command pipe: the device is enrolled with the host
// the window named, recorded in the host's store in the state folder, and the command exits 0
// after "pair-saved". A claim the owner denies is not recorded (exit 2, no record saved). Then
// the device's enrolment is revoked in that store: a further run with the same device reaches
// the owner's approval again, but the service refuses to record it, and the command ends with
// the recovery record and exit 2, the store still holding the device as revoked and inactive.
TEST_F(MachinePairLinkServiceE2E, TheOwnersMachinePairEnrolsADeviceThroughTheBrokersServiceAndARevokedOneIsRefused) {
  namespace cpt = p2p::clientpairing::testing;
  // The runtime's account may add its Import pipe to the pipe namespace (its group's, sticky).
  struct stat pipes {};
  ASSERT_EQ(::stat(root_->roots().PipeNamespace().c_str(), &pipes), 0);
  EXPECT_EQ(pipes.st_uid, 0u);
  EXPECT_EQ(pipes.st_gid, kRuntimeUid);
  EXPECT_EQ(pipes.st_mode & 07777, 01775u);
  ASSERT_NO_FATAL_FAILURE(StartRuntime());

  host::linkruntime::testing::HostManagerRun first;
  const int paired = MachinePair(true, first);
  first.WaitDevice(std::chrono::milliseconds(fx::kWait));
  EXPECT_EQ(paired, host::linkruntime::kMachinePairPaired) << Logs();
  EXPECT_EQ(first.records, (std::vector<std::string>{"pair-window:", "pair-approval:", "pair-saved:"})) << Logs();
  EXPECT_EQ(first.problems, std::vector<std::string>{});
  ASSERT_TRUE(first.outcome) << "the device's ceremony did not end";
  ASSERT_TRUE(*first.outcome) << first.outcome->error().Text();
  const p2p::clientpairing::Result& enrolled = **first.outcome;
  EXPECT_EQ(enrolled.Enrollment.Kind, p2p::clientpairing::EnrollmentKind::kHostGranted);
  EXPECT_EQ(enrolled.Host.HostID, first.host_id) << "the device paired with the host the window named";
  // The service wrote the mode's configuration into its state folder, owner-only.
  struct stat st {};
  ASSERT_EQ(::stat((StateFolder() + "/machine-pair-config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kRuntimeUid);
  EXPECT_EQ(st.st_mode & 077, 0u);
  std::optional<p2p::ruri::PairedStore> store = Store();
  ASSERT_TRUE(store);
  std::optional<p2p::registry::DeviceEnrollment> stored =
      store->LookupActiveDevice(enrolled.Host.Principal, enrolled.Host.HostID, enrolled.Enrollment.DeviceID);
  ASSERT_TRUE(stored) << "the enrolled device is active in the host's store";
  EXPECT_EQ(stored->Grant.DevicePub, enrolled.Enrollment.DevicePub);
  EXPECT_EQ(enrolled.Enrollment.DeviceID, p2p::registry::DeviceID(cpt::PubOf(cpt::DeviceKey())));
  // The service is the same process throughout. Its event log holds the pairing's trace and no
  // failure.
  EXPECT_EQ(manager_->QueryStatus("RUZOzar")->pid, runtime_.pid);
  EXPECT_NE(Log("RUZOzar").find("KIVHost pairing stream observation: "), std::string::npos) << Logs();
  EXPECT_EQ(Log("RUZOzar").find("KIVHost phase observation: phase=waiting-for-pairing"), std::string::npos) << Logs();

  // The owner denies the same device's next claim: nothing is recorded, the store is as it was,
  // and the service serves on.
  const uint64_t revision = store->LookupBinding(enrolled.Host.Principal, enrolled.Host.HostID)->Access.Revision;
  host::linkruntime::testing::HostManagerRun denied_run;
  const int denied = MachinePair(false, denied_run);
  denied_run.WaitDevice(2000ms);
  EXPECT_EQ(denied, host::linkruntime::kMachinePairFailed) << Logs();
  ASSERT_GE(denied_run.records.size(), 2u) << Logs();
  EXPECT_EQ(denied_run.records[0], "pair-window:");
  EXPECT_EQ(denied_run.records[1], "pair-approval:");
  EXPECT_EQ(std::count(denied_run.records.begin(), denied_run.records.end(), "pair-saved:"), 0);
  EXPECT_EQ(std::count(denied_run.records.begin(), denied_run.records.end(), "error:pair-recovery-required"), 0);
  EXPECT_EQ(denied_run.problems, std::vector<std::string>{});
  EXPECT_TRUE(!denied_run.outcome || !*denied_run.outcome) << "a denied device is not enrolled";
  store = Store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->LookupBinding(enrolled.Host.Principal, enrolled.Host.HostID)->Access.Revision, revision);
  EXPECT_EQ(manager_->QueryStatus("RUZOzar")->pid, runtime_.pid);
  EXPECT_EQ(Log("RUZOzar").find("runtime-pair-commit"), std::string::npos) << Logs();
  // The service reported the refused pairing in its event log (the saved one it did not).
  EXPECT_NE(Log("RUZOzar").find("\"KIVHost phase observation: phase=waiting-for-pairing awaited=pairing last_error="),
            std::string::npos)
      << Logs();

  // The device's enrolment revoked in the store: its next claim reaches the owner, who approves,
  // but the store refuses to enrol a revoked device. The command publishes the recovery record
  // and exits 2; the service, whose durable attempt began and did not close, ends with the check
  // "runtime-pair-commit" (exit 3); the device stays revoked and inactive.
  ASSERT_NO_FATAL_FAILURE(RevokeDevice(enrolled.Host.Principal, enrolled.Host.HostID, enrolled.Enrollment.DeviceID));
  host::linkruntime::testing::HostManagerRun revoked_run;
  const int refused = MachinePair(true, revoked_run);
  revoked_run.WaitDevice(2000ms);
  EXPECT_EQ(refused, host::linkruntime::kMachinePairFailed) << Logs();
  EXPECT_EQ(revoked_run.records,
            (std::vector<std::string>{"pair-window:", "pair-approval:", "error:pair-recovery-required"}))
      << Logs();
  EXPECT_EQ(revoked_run.problems, std::vector<std::string>{});
  EXPECT_TRUE(!revoked_run.outcome || !*revoked_run.outcome) << "a revoked device is not enrolled again";
  store = Store();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->LookupActiveDevice(enrolled.Host.Principal, enrolled.Host.HostID, enrolled.Enrollment.DeviceID));
  {
    auto binding = store->LookupBinding(enrolled.Host.Principal, enrolled.Host.HostID);
    ASSERT_TRUE(binding);
    const auto device = binding->Access.Devices.find(enrolled.Enrollment.DeviceID);
    ASSERT_NE(device, binding->Access.Devices.end());
    EXPECT_TRUE(device->second.Revocation) << "the device is still revoked";
  }
  EXPECT_TRUE(Eventually([&] {
    return Log("RUZOzar").find("\"KIVHost OFF transition: off_path=runtime-exit off_exit=3 ipc_check=runtime-pair-commit ") !=
           std::string::npos;
  })) << Logs();

  Ran stop = Manager({"control", "--control", control_, "KIVHostBroker", "1"});
  ASSERT_EQ(stop.status, 0) << stop.out;
  const ServiceStatus broker_done = WaitFor("KIVHostBroker", [](const ServiceStatus& s) { return s.state == kStopped; });
  EXPECT_EQ(broker_done.exit_code, 0) << Logs();
}

}  // namespace
}  // namespace kiv::host::broker
