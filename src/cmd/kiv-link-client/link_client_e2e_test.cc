// kiv-link-client as a new user runs it against a development host, end to end: the test
// signalling service, x11vnc on Xvfb as the host's VNC target and kiv-link pairing and serving, as
// the link's other end-to-end tests start them (once as the host manager's connector child, in its
// job with the preview pipes), with the program run as a child process for every command. It reads the run-host folder's link files (the service's configuration and
// roots; the service's certificate is trusted through roots.pem alone) and keeps its vault in
// the user's local application data under a platform root of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/test_dir.h"
#include "clients/ruri/e2e/e2e_testing.h"
#include "clients/ruri/e2e/vnc_fixture_testing.h"
#include "host/hostmanager/connector.h"
#include "platform/roots/temp_root_testing.h"

#ifndef KIV_LINK_CLIENT
#error "KIV_LINK_CLIENT names the kiv-link-client program"
#endif
#ifndef KIV_HOST_STATUS
#error "KIV_HOST_STATUS names the kiv-host-status program"
#endif

namespace kiv::cmd::linkclient {
namespace {

namespace fs = std::filesystem;
using clients::ruri::e2e::LinkProcess;

// What a finished run of the program printed and how it ended.
struct Ran {
  int code = -1;
  std::string output;
};

// A viewer's TCP connection to 127.0.0.1:port, open until destroyed, and the first bytes the
// server sent on it (bounded by real time), or what went wrong.
class Viewer {
 public:
  Viewer(int port, std::size_t want) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) {
      greeting_ = "no socket";
      return;
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      greeting_ = "connect refused";
      return;
    }
    while (greeting_.size() < want) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) break;
      char buf[64];
      const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, want - greeting_.size()));
      if (n <= 0) break;
      greeting_.append(buf, static_cast<std::size_t>(n));
    }
  }
  ~Viewer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;
  const std::string& greeting() const { return greeting_; }

 private:
  const int fd_;
  std::string greeting_;
};

// The first bytes of a viewer's connection that it closes at once.
std::string Greeting(int port, std::size_t want) { return Viewer(port, want).greeting(); }

// The host's name and the link reference a pairing printed, or empties.
std::pair<std::string, std::string> NameAndRef(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex("paired with (.+): ([0-9a-f-]{36}) \\(targets [a-z,]+\\)"))) return {};
  return {m[1], m[2]};
}

// Waits for the program's end, then for the end of its output (its pipe's close), so that the
// output read is all it wrote.
Ran Ended(LinkProcess& p) {
  Ran r;
  r.code = p.Wait(60'000);
  (void)p.WaitFor(std::string(1, '\0'), 0, 10'000);
  r.output = p.Output();
  return r;
}

// kiv-host-status on a kiv-link run's state folder (with --json when asked).
Ran HostStatus(const std::string& state, bool json = false) {
  std::vector<std::string> args = {"--state", state};
  if (json) args.push_back("--json");
  LinkProcess p(KIV_HOST_STATUS, args);
  EXPECT_TRUE(p.started());
  return Ended(p);
}

// Asks kiv-host-status (real time, bounded: the run rewrites its record as the bridge opens or
// ends) until its JSON answer holds `want`; the last answer.
Ran HostStatusUntil(const std::string& state, const std::string& want) {
  Ran r;
  for (int i = 0; i < 300; ++i) {
    r = HostStatus(state, true);
    if (r.code == 0 && r.output.find(want) != std::string::npos) break;
    (void)::poll(nullptr, 0, 100);
  }
  return r;
}

class LinkClientEndToEnd : public clients::ruri::e2e::RuriVncEndToEnd {
 protected:
  void SetUp() override {
    RuriVncEndToEnd::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(client_root_) << client_root_.error().Text();
    // The run-host folder's link files, as scripts/run-host writes them for its link run.
    fs::create_directories(folder_ / "link");
    fs::copy_file(config_, folder_ / "link/ruzozar.json");
    std::ofstream(folder_ / "link/roots.pem") << signal_->RootPEM();
    std::ofstream(folder_ / "link/vnc.passwd") << "8 bytes.";
  }

  // The program with the run-host folder, under its own platform root and without the test's
  // SSL_CERT_FILE (kiv-link's): what it trusts is what roots.pem holds.
  std::unique_ptr<LinkProcess> Client(std::vector<std::string> args) {
    std::vector<std::string> argv = {"-u", "SSL_CERT_FILE", "KIV_PLATFORM_ROOT=" + client_root_->path(),
                                     KIV_LINK_CLIENT};
    if (std::find(args.begin(), args.end(), "--folder") == args.end()) argv.insert(argv.end(), {"--folder", folder_.path()});
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<LinkProcess>("/usr/bin/env", argv);
    EXPECT_TRUE(p->started());
    return p;
  }
  Ran Run(std::vector<std::string> args) { return Ended(*Client(std::move(args))); }

  // The access-device ceremony with the program as the device: kiv-link pair shows its code, the
  // program claims it, and the operator types the approval token kiv-link shows. What the
  // program printed, once both have ended.
  Ran PairWithTheProgram() {
    LinkProcess pair(KIV_LINK, {"pair", "--config", config_, "--label", "Desk"});
    EXPECT_TRUE(pair.started());
    std::optional<std::string> code = AccessDeviceCode(pair);
    if (!code) {
      ADD_FAILURE() << "no code shown: " << pair.Output();
      return {};
    }
    std::unique_ptr<LinkProcess> client = Client({"pair", *code, "--label", "Laptop"});
    if (!TypeApproval(pair)) {
      ADD_FAILURE() << "no approval prompt: " << pair.Output() << "\n" << client->Output();
      return {};
    }
    const Ran host = Ended(pair);
    EXPECT_EQ(host.code, 0) << host.output;
    EXPECT_NE(host.output.find("Host device action committed"), std::string::npos) << host.output;
    return Ended(*client);
  }

  const Result<platform::TempRoot> client_root_ = platform::TempRoot::Make(false);
  durable::testing::TestDir folder_;
};

// The newcomer's road: pair by the code, list, connect (the printed port reaches the host's VNC
// server), Ctrl-C, forget.
TEST_F(LinkClientEndToEnd, PairsListsConnectsAndForgetsAHost) {
  const Ran paired = PairWithTheProgram();
  ASSERT_EQ(paired.code, 0) << paired.output;
  const auto [name, ref] = NameAndRef(paired.output);
  ASSERT_FALSE(ref.empty()) << paired.output;
  EXPECT_NE(paired.output.find("claiming the code: waiting for the host to accept the code, then for your approval there"),
            std::string::npos)
      << paired.output;
  // A machine without a TPM is its normal state: one plain line says so, with no diagnostic code.
  EXPECT_EQ(paired.output.find("KIV_"), std::string::npos) << paired.output;
  EXPECT_NE(paired.output.find("kiv-link-client: no TPM on this machine: this device's keys are protected by the "
                               "user's key alone\n"),
            std::string::npos)
      << paired.output;

  // The data folder is the user's alone, in its local application data, and holds the vault.
  Result<std::string> local = client_root_->roots().LocalAppData();
  ASSERT_TRUE(local) << local.error().Text();
  struct stat st {};
  ASSERT_EQ(::lstat((*local + "/KIV/LinkClient").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(::lstat((*local + "/KIV/LinkClient/credentials.vault").c_str(), &st), 0);

  const Ran listed = Run({"list"});
  ASSERT_EQ(listed.code, 0) << listed.output;
  EXPECT_EQ(listed.output.find("KIV_"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find(ref + "  " + name + "  host "), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("targets vnc\n"), std::string::npos) << listed.output;

  std::unique_ptr<LinkProcess> run = Serve(true);
  ASSERT_TRUE(run);
  // The run's own status, before any client: serving, its one device, no connection.
  const std::string state = dir_ / "state";
  {
    const Ran ready = HostStatusUntil(state, "\"phase\":\"ready\"");
    ASSERT_EQ(ready.code, 0) << ready.output;
    EXPECT_NE(ready.output.find("\"link_pid\":" + std::to_string(run->pid()) + ","), std::string::npos) << ready.output;
    EXPECT_NE(ready.output.find("\"serving\":true,\"paired_devices\":1,\"connections\":0,"), std::string::npos)
        << ready.output;
    const Ran text = HostStatus(state);
    EXPECT_EQ(text.code, 0) << text.output;
    EXPECT_NE(text.output.find("kiv-link run (process " + std::to_string(run->pid()) + ") serving from " + state + "\n"),
              std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("  phase           ready\n  sharing         on\n  paired devices  1\n"
                               "  connections     0\n"),
              std::string::npos)
        << text.output;
  }

  // The pairing's targets are vnc alone: rdp is refused before anything is dialled.
  const Ran rdp = Run({"connect", ref, "--target", "rdp"});
  EXPECT_EQ(rdp.code, 1) << rdp.output;
  EXPECT_NE(rdp.output.find("offers no rdp (its targets: vnc)"), std::string::npos) << rdp.output;

  {
    std::unique_ptr<LinkProcess> connect = Client({"connect", name});
    std::optional<std::size_t> at = connect->WaitFor("127.0.0.1:", 0, 60'000);
    ASSERT_TRUE(at) << connect->Output() << "\n" << run->Output();
    ASSERT_TRUE(connect->WaitFor("until Ctrl-C", *at));
    // The viewer it suggests takes the development host's VNC password file.
    EXPECT_NE(connect->Output().find("(for example: vncviewer -passwd " + folder_ / "link/vnc.passwd" + " 127.0.0.1::"),
              std::string::npos)
        << connect->Output();
    const int port = std::atoi(connect->LineAt(*at + 10).c_str());
    ASSERT_GT(port, 0) << connect->Output();
    ASSERT_NE(port, TargetPort());
    // The viewer stays connected until the session has been closed.
    Viewer viewer(port, 12);
    EXPECT_TRUE(std::regex_match(viewer.greeting(), std::regex("RFB 003\\.00[0-9]\n")))
        << "\"" << viewer.greeting() << "\"\n" << connect->Output() << "\n" << run->Output();
    // While the viewer is bridged the run serves one connection.
    const Ran bridged = HostStatusUntil(state, "\"connections\":1,");
    EXPECT_NE(bridged.output.find("\"phase\":\"connected\",\"serving\":true,\"paired_devices\":1,\"connections\":1,"),
              std::string::npos)
        << bridged.output << "\n" << run->Output();
    // The session holds this device's vault open: another run meanwhile says so.
    const Ran busy = Run({"list"});
    EXPECT_EQ(busy.code, 1) << busy.output;
    EXPECT_NE(busy.output.find("another kiv-link-client may have it open: a connect holds it"), std::string::npos)
        << busy.output;
    ASSERT_EQ(::kill(connect->pid(), SIGINT), 0);
    const Ran stopped = Ended(*connect);
    EXPECT_EQ(stopped.code, 0) << stopped.output;
    EXPECT_NE(stopped.output.find("closed the session to " + name), std::string::npos) << stopped.output;
    // Once the client has left, none.
    const Ran left = HostStatusUntil(state, "\"connections\":0,");
    EXPECT_NE(left.output.find("\"phase\":\"ready\",\"serving\":true,\"paired_devices\":1,\"connections\":0,"),
              std::string::npos)
        << left.output << "\n" << run->Output();
  }
  // An endpoint serves one viewer: once it has gone, the session and the program end by themselves.
  {
    std::unique_ptr<LinkProcess> connect = Client({"connect", ref});
    std::optional<std::size_t> at = connect->WaitFor("127.0.0.1:", 0, 60'000);
    ASSERT_TRUE(at) << connect->Output() << "\n" << run->Output();
    EXPECT_EQ(Greeting(std::atoi(connect->LineAt(*at + 10).c_str()), 12).substr(0, 8), "RFB 003.") << connect->Output();
    const Ran ended = Ended(*connect);
    EXPECT_EQ(ended.code, 0) << ended.output;
    EXPECT_NE(ended.output.find("the session to " + name + " ended after 12 bytes from the host"), std::string::npos)
        << ended.output;
  }

  // A host that goes away under a live session ends it as a failure, never as a session that
  // ended well: the viewer was left with its last frame.
  std::unique_ptr<LinkProcess> live = Client({"connect", ref});
  std::optional<std::size_t> live_at = live->WaitFor("127.0.0.1:", 0, 60'000);
  ASSERT_TRUE(live_at) << live->Output() << "\n" << run->Output();
  Viewer held(std::atoi(live->LineAt(*live_at + 10).c_str()), 12);
  EXPECT_EQ(held.greeting().substr(0, 8), "RFB 003.") << live->Output();

  // An orderly stop closes the run's sessions on its way out: the device hears the end at once,
  // not when its transport gives up on a silent peer (about 15 s, as after a kill).
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(run->pid(), SIGTERM), 0);
  EXPECT_EQ(run->Wait(60'000), 0) << run->Output();
  const Ran lost = Ended(*live);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(2)) << lost.output;
  EXPECT_EQ(lost.code, 1) << lost.output;
  EXPECT_NE(lost.output.find("the session to " + name + " ended after 12 bytes from the host ("), std::string::npos)
      << lost.output;
  // A run that has ended leaves its record behind: that is said, and no count.
  const Ran ended = HostStatus(state);
  EXPECT_EQ(ended.code, 1) << ended.output;
  EXPECT_NE(ended.output.find("kiv-host-status: the host is not running (the kiv-link run of process " +
                              std::to_string(run->pid()) + " that wrote " + state + "/run-status.json has ended)\n"),
            std::string::npos)
      << ended.output;
  EXPECT_EQ(ended.output.find("connections"), std::string::npos) << ended.output;

  const Ran forgot = Run({"forget", ref});
  ASSERT_EQ(forgot.code, 0) << forgot.output;
  EXPECT_NE(forgot.output.find("forgot " + name + ": " + ref), std::string::npos) << forgot.output;
  const Ran empty = Run({"list"});
  EXPECT_EQ(empty.code, 0) << empty.output;
  EXPECT_EQ(empty.output.find(ref), std::string::npos) << empty.output;
  EXPECT_NE(empty.output.find("no paired hosts"), std::string::npos) << empty.output;
  const Ran gone = Run({"connect", ref});
  EXPECT_EQ(gone.code, 1) << gone.output;
  EXPECT_NE(gone.output.find("no paired host \"" + ref + "\""), std::string::npos) << gone.output;
}

// The host manager's orderly stop of its serving connector (its Stop sharing, its quit, its end on
// a termination request) lets kiv-link end by itself and close a live session on its way out: the
// device says the session ended within 2 s, not once its transport gave up on a silent peer
// (about 15 s, as after a kill), and the connector reports no failure of its own to the manager.
TEST_F(LinkClientEndToEnd, ALiveConnectHearsTheHostManagersStopOfItsConnectorAtOnce) {
  const Ran paired = PairWithTheProgram();
  ASSERT_EQ(paired.code, 0) << paired.output;
  const auto [name, ref] = NameAndRef(paired.output);
  ASSERT_FALSE(ref.empty()) << paired.output;

  // The host manager's serving connector on the host's configuration, and the records it reports.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  auto runtime = std::make_shared<host::hostmanager::PreviewRuntime>();
  runtime->Generation = 7;
  runtime->Event = [&](const host::hostmanager::PreviewEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e.Type + (e.Error.empty() ? "" : " " + e.Error));
    cv.notify_all();
    return Ok();
  };
  const auto reported = [&](const std::string& type) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60),
                       [&] { return std::find(events.begin(), events.end(), type) != events.end(); });
  };
  const auto said = [&] {
    std::lock_guard lock(mu);
    std::string out;
    for (const std::string& e : events) out += e + "; ";
    return out;
  };
  host::hostmanager::storage prepared;
  prepared.bundle = dir_.path();
  prepared.snapshot = config_;
  prepared.executable = KIV_LINK;
  prepared.preview = runtime;
  Result<std::shared_ptr<host::hostmanager::Child>> child = host::hostmanager::startConnector(prepared, false, nullptr, nullptr);
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE(reported("registered")) << said();

  std::unique_ptr<LinkProcess> live = Client({"connect", ref});
  std::optional<std::size_t> at = live->WaitFor("127.0.0.1:", 0, 60'000);
  ASSERT_TRUE(at) << live->Output() << "\n" << said();
  Viewer held(std::atoi(live->LineAt(*at + 10).c_str()), 12);
  ASSERT_EQ(held.greeting().substr(0, 8), "RFB 003.") << live->Output();
  ASSERT_TRUE(reported("client-open")) << said();

  const auto stopped_at = std::chrono::steady_clock::now();
  const auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped_at).count();
  };
  auto bounded = WithTimeout(Context::Background(), host::hostmanager::kChildStopLimit);
  const Status stopped = (*child)->Stop(bounded.first);
  EXPECT_TRUE(stopped) << stopped.error().Text();
  // kiv-link ended by itself: the stop did not come to the end of its wait (2 s) and kill the job.
  const auto stop_took = ms();
  EXPECT_LT(stop_took, 2'000);
  const Ran lost = Ended(*live);
  EXPECT_LT(ms(), 2'000) << "the stop took " << stop_took << " ms\n" << lost.output;
  EXPECT_EQ(lost.code, 1) << lost.output;
  EXPECT_NE(lost.output.find("the session to " + name + " ended after 12 bytes from the host ("), std::string::npos)
      << lost.output;
  EXPECT_EQ(said().find("error"), std::string::npos) << said();
}

// A host that asks for each session's approval (approval policy "on") sends the viewer nothing:
// the endpoint ends unanswered, and the program says so and fails.
TEST_F(LinkClientEndToEnd, ASessionThatEndsBeforeTheHostSentAnythingFails) {
  {
    std::ifstream in(config_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t lease = text.find("\"lease\":");
    ASSERT_NE(lease, std::string::npos) << text;
    text.insert(lease, "\"approvalPolicy\":\"on\",");
    std::ofstream(config_) << text;
  }
  const Ran paired = PairWithTheProgram();
  ASSERT_EQ(paired.code, 0) << paired.output;
  std::unique_ptr<LinkProcess> run = Serve(true);
  ASSERT_TRUE(run);
  const auto [name, ref] = NameAndRef(paired.output);
  ASSERT_FALSE(ref.empty()) << paired.output;
  std::unique_ptr<LinkProcess> connect = Client({"connect", ref});
  std::optional<std::size_t> at = connect->WaitFor("127.0.0.1:", 0, 60'000);
  ASSERT_TRUE(at) << connect->Output() << "\n" << run->Output();
  EXPECT_EQ(Greeting(std::atoi(connect->LineAt(*at + 10).c_str()), 12), "");
  const Ran ended = Ended(*connect);
  EXPECT_EQ(ended.code, 1) << ended.output;
  EXPECT_NE(ended.output.find("kiv-link-client: the session to " + name + " ended before the host sent anything"),
            std::string::npos)
      << ended.output;
}

// A host whose one target is rdp: connect with no --target takes it. With the host not serving,
// and then with no host running at all (scripts/run-host's signalling service gone with it),
// connect and pair say so first.
TEST_F(LinkClientEndToEnd, ConnectTakesAHostsOneTargetAndAHostNotRunningIsSaidFirst) {
  {
    std::ifstream in(config_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& [vnc, rdp] : {std::pair<std::string, std::string>{"\"targets\":{\"vnc\":", "\"targets\":{\"rdp\":"},
                                   {"\"enabledTargets\":[\"vnc\"]", "\"enabledTargets\":[\"rdp\"]"}}) {
      const std::size_t at = text.find(vnc);
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, vnc.size(), rdp);
    }
    std::ofstream(config_) << text;
  }
  const Ran paired = PairWithTheProgram();
  ASSERT_EQ(paired.code, 0) << paired.output;
  // Plain names, as the lambda below takes them (clang 14 lets no lambda capture a structured
  // binding).
  const std::pair<std::string, std::string> host = NameAndRef(paired.output);
  const std::string& name = host.first;
  const std::string& ref = host.second;
  ASSERT_FALSE(ref.empty()) << paired.output;
  EXPECT_NE(paired.output.find("(targets rdp)"), std::string::npos) << paired.output;

  auto connect_once = [&]() {
    std::unique_ptr<LinkProcess> connect = Client({"connect", ref});
    std::optional<std::size_t> at = connect->WaitFor("127.0.0.1:", 0, 60'000);
    EXPECT_TRUE(at) << connect->Output();
    if (!at) return Ended(*connect);
    EXPECT_TRUE(connect->WaitFor("until Ctrl-C", *at)) << connect->Output();
    EXPECT_NE(connect->Output().find("kiv-link-client: rdp of " + name + " at 127.0.0.1:"), std::string::npos)
        << connect->Output();
    EXPECT_EQ(Greeting(std::atoi(connect->LineAt(*at + 10).c_str()), 12), "") << connect->Output();
    return Ended(*connect);
  };
  // The host's absence first, then the failure with its code.
  const std::string start = " (start it: sudo scripts/run-host, or sudo scripts/kiv-connect)\n";
  auto said_in_order = [](const std::string& output, const std::string& first, const std::string& then) {
    const std::size_t at = output.find(first);
    return at != std::string::npos && output.find(then, at + first.size()) != std::string::npos;
  };
  const Ran not_serving = connect_once();
  EXPECT_EQ(not_serving.code, 1) << not_serving.output;
  EXPECT_TRUE(said_in_order(not_serving.output,
                            "kiv-link-client: " + name +
                                " is not running: the signalling service has no host registered as it" + start,
                            "kiv-link-client: the session to " + name +
                                " ended before the host sent anything (KIV_RURI_HOST_OFFLINE)\n"))
      << not_serving.output;

  const std::string url = signal_->URL();
  signal_.reset();
  const Ran none = connect_once();
  EXPECT_EQ(none.code, 1) << none.output;
  EXPECT_TRUE(said_in_order(none.output,
                            "kiv-link-client: " + name + " did not answer: no host is running, or its signalling "
                                "service at " + url + " cannot be reached" + start,
                            "kiv-link-client: the session to " + name +
                                " ended before the host sent anything (KIV_RURI_HOST_UNAVAILABLE)\n"))
      << none.output;
  const Ran pair = Run({"pair", "ABCD-EFGH-JKLM"});
  EXPECT_EQ(pair.code, 1) << pair.output;
  EXPECT_TRUE(said_in_order(pair.output,
                            "kiv-link-client: no host is running: the signalling service at " + url + " does not answer" +
                                start,
                            "kiv-link-client: pairing: pairing signaling unavailable outbound: service unavailable\n"))
      << pair.output;
}

// A failure is one line and a non-zero exit; a command line it does not know is the usage too.
TEST_F(LinkClientEndToEnd, FailuresAreOneLineAndBadCommandsShowTheUsage) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
    bool usage;
  };
  const Case cases[] = {
      {{}, 2, "kiv-link-client: no command given\n", true},
      {{"status"}, 2, "kiv-link-client: unknown command \"status\"\n", true},
      {{"connect", "nobody"}, 1, "kiv-link-client: connect: no paired host \"nobody\"", false},
      {{"forget", "nobody"}, 1, "kiv-link-client: forget: no paired host \"nobody\"", false},
      {{"--folder", "/nonexistent/rh", "list"}, 1,
       "kiv-link-client: the host's link files in /nonexistent/rh/link (start it first", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = Run(c.args);
    // The note on the vault's protection (a machine without a TPM) and any diagnostic line of the
    // device key custody stand beside the failure, which is the rest.
    std::string rest;
    int diagnostic_lines = 0;
    for (std::size_t at = 0; at < r.output.size();) {
      std::size_t end = r.output.find('\n', at);
      end = end == std::string::npos ? r.output.size() : end + 1;
      const std::string line = r.output.substr(at, end - at);
      if (line.rfind("KIV_RURI_CUSTODY state=", 0) == 0 || line.rfind("KIV_VAULT_TPM state=", 0) == 0 ||
          line.rfind("kiv-link-client: no TPM on this machine: ", 0) == 0) {
        ++diagnostic_lines;
      } else {
        rest += line;
      }
      at = end;
    }
    EXPECT_LE(diagnostic_lines, 2) << r.output;
    r.output = rest;
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_EQ(r.output.rfind(c.says, 0), 0u) << r.output;
    EXPECT_EQ(r.output.find("usage: kiv-link-client") != std::string::npos, c.usage) << r.output;
    if (!c.usage) {
      EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    }
  }
}

// kiv-host-status on a state folder whose record is missing, corrupt or not the running one's:
// each is said on one line with exit code 1, never as a count of connections.
TEST(HostStatusOfARun, AMissingOrCorruptRecordIsSaidAsSuch) {
  durable::testing::TestDir state;
  const std::string record = state / "run-status.json";
  const std::string ours = R"({"v":1,"pid":)" + std::to_string(::getpid()) +
                           R"(,"start":1,"hostId":"h","registered":true,"waitingForPairing":false,"connections":0,)"
                           R"("pairedDevices":1,"updated":1})";
  struct Case {
    std::optional<std::string> text;
    std::string says;
  };
  const Case cases[] = {
      {std::nullopt, "kiv-host-status: no status record " + record + " (no kiv-link run has served from this state folder)"},
      {"", "kiv-host-status: the status record " + record + " is corrupt: "},
      {R"({"v":1,"pid":12,"connections":)", "kiv-host-status: the status record " + record + " is corrupt: "},
      {R"({"v":1,"pid":12})", "kiv-host-status: the status record " + record + " is corrupt: "},
      // This very process, but another start tick: the record is not its.
      {ours, "kiv-host-status: the host is not running (the kiv-link run of process " + std::to_string(::getpid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    ::unlink(record.c_str());
    if (c.text) std::ofstream(record) << *c.text;
    for (bool json : {false, true}) {
      const Ran r = HostStatus(state.path(), json);
      EXPECT_EQ(r.code, 1) << r.output;
      EXPECT_EQ(r.output.rfind(c.says, 0), 0u) << r.output;
      EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
      EXPECT_EQ(r.output.find("connections"), std::string::npos) << r.output;
    }
  }
  LinkProcess bare(KIV_HOST_STATUS, {"--state"});
  const Ran usage = Ended(bare);
  EXPECT_EQ(usage.code, 2) << usage.output;
}

}  // namespace
}  // namespace kiv::cmd::linkclient
