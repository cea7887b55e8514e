// kiv-link run as a process: its announcement, one serving process per state folder, the end an
// interrupt gives it, the first device a console run enrols, on a terminal or with no input, and
// an activated development host's way towards v3 serving.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/durable/test_dir.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/secret/secret.h"
#include "contract/contract.h"
#include "host/linkcmd/runstatus.h"
#include "p2p/clientpairing/ceremony_testing.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/hostactivation/state_testing.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostadapter/management.h"
#include "p2p/hostadapter/policysession_testing.h"
#include "p2p/hostadapter/service_testing.h"
#include "p2p/hostchannel/v3service_testing.h"
#include "p2p/hostid/hostid.h"
#include "p2p/linkcompose/v3.h"
#include "p2p/linkconfig/linkconfig.h"
#include "p2p/ruri/host.h"
#include "p2p/ruri/paired.h"
#include "p2p/ruri/policystore.h"
#include "p2p/ruzozaractivationv1/contract_testing.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/signing.h"
#include "p2p/signal/fixture_testing.h"

extern char** environ;

namespace {

using kiv::durable::testing::TestDir;

struct Child {
  pid_t pid = -1;
  int err = -1;  // read end of its standard error
  int out = -1;
};

Child Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  int err_pipe[2], out_pipe[2];
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // No console: its input has ended before the run starts.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  std::string program = KIV_LINK;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  std::vector<std::string> env_copy = extra_env;
  std::vector<char*> envp;
  for (std::string& e : env_copy) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  ::close(out_pipe[1]);
  c.err = err_pipe[0];
  c.out = out_pipe[0];
  return c;
}

// Reads `fd` until `want` has been seen (with none: until its writer is gone) or the bound
// passed; what was read.
std::string ReadUntil(int fd, const std::optional<std::string>& want, std::chrono::seconds bound) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!want || got.find(*want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Waits for the child's end within the bound; its exit code, or -1.
int Wait(const Child& c, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
    if (r == c.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > end) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      return -1;
    }
    ::usleep(10'000);
  }
}

// A run without --console: the link's default manager takes the access devices and serving
// starts at once, even on a host with no device (a console run enrols its first device first).
// A child on a terminal of its own: a new session whose controlling terminal is a
// pseudo-terminal, its standard input, output and error that terminal; the test holds the
// terminal's other side.
struct TerminalChild {
  pid_t pid = -1;
  int terminal = -1;  // the pseudo-terminal's controlling side
};

// With `as` given, the child runs as that uid (and gid), with no supplementary groups.
TerminalChild SpawnOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                              std::optional<uid_t> as = std::nullopt) {
  TerminalChild t;
  t.terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(t.terminal, 0);
  EXPECT_EQ(::grantpt(t.terminal), 0);
  EXPECT_EQ(::unlockpt(t.terminal), 0);
  const std::string side = ::ptsname(t.terminal);
  std::vector<std::string> argv_copy = {KIV_LINK};
  argv_copy.insert(argv_copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = extra_env;
  std::vector<char*> envp;
  for (std::string& e : env_copy) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  t.pid = ::fork();
  if (t.pid == 0) {
    ::setsid();
    const int fd = ::open(side.c_str(), O_RDWR);
    if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(126);
    for (int i = 0; i < 3; ++i) ::dup2(fd, i);
    if (as && (::setgroups(0, nullptr) != 0 || ::setresgid(*as, *as, *as) != 0 || ::setresuid(*as, *as, *as) != 0)) {
      ::_exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return t;
}

// Lines read from a descriptor (a terminal's carriage returns dropped), each within a bound.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // The next line that begins with `prefix`, skipping others; empty when none came in time.
  std::string Next(const std::string& prefix, std::chrono::seconds bound = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      for (std::size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        seen_ += line + "\n";
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[1024];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "";  // the other side closed (a terminal gives EIO)
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Takes the first whole line that begins with `prefix` from what arrives within `bound`,
  // leaving every other line for Next; empty when none came in time.
  std::string Take(const std::string& prefix, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      for (std::size_t from = 0, nl; (nl = buf_.find('\n', from)) != std::string::npos; from = nl + 1) {
        std::string line = buf_.substr(from, nl - from);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        if (line.rfind(prefix, 0) != 0) continue;
        buf_.erase(from, nl + 1 - from);
        seen_ += line + "\n";
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[1024];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Every line read so far, for failure messages.
  const std::string& seen() const { return seen_; }

 private:
  int fd_;
  std::string buf_, seen_;
};

// The fixture's host of the first device: access receipts signed with its lease key.
kiv::p2p::signal::fixture::Options DeviceService() {
  kiv::p2p::signal::fixture::Options o;
  o.access_receipts = true;
  o.access_proof_with_lease_key = true;
  return o;
}

void WriteConfig(const std::string& path, const std::string& url, const std::string& state, const kiv::Bytes& lease) {
  std::ofstream(path) << R"({"signalUrl":")" << url << R"(","stateDir":")" << state
                      << R"(","environment":"prod","targets":{"rdp":3389},"enabledTargets":["rdp"],)"
                      << R"("approvalPolicy":"on","lease":{"issuer":"KIVHostBroker","kid":"k1","pubBase64":")"
                      << kiv::encoding::Base64Encode(lease) << R"("}})";
}

// The message of `type` the session's endpoint sends next (others skipped), or none within the
// bound of each message.
std::optional<boost::json::object> NextOfType(kiv::p2p::signal::fixture::Session& session, std::string_view type,
                                              std::chrono::milliseconds each = std::chrono::seconds(20)) {
  for (;;) {
    std::optional<std::string> text = session.Next(each);
    if (!text) return std::nullopt;
    boost::json::object msg = boost::json::parse(*text).as_object();
    if (msg.at("type").as_string() == type) return msg;
  }
}

TEST(KivLinkRun, OneServingProcessPerFolderAndInterruptEndsIt) {
  TestDir dir;
  const std::string state = dir / "state";
  const std::string config = dir / "ruzozar.json";
  // Nothing listens on the signalling endpoint: run keeps retrying its registration.
  std::ofstream(config) << R"({"signalUrl":"wss://127.0.0.1:9/ws","stateDir":")" << state
                        << R"(","environment":"prod","targets":{"rdp":3389},"enabledTargets":["rdp"],)"
                        << R"("approvalPolicy":"on","lease":{"issuer":"KIVHostBroker","kid":"k1",)"
                        << R"("pubBase64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})";
  Child first = Spawn({"run", "--config", config});
  const std::string announce = ReadUntil(first.err, "the device proof)\n", std::chrono::seconds(20));
  const std::string prefix = "kiv-link: hostId=";
  ASSERT_EQ(announce.rfind(prefix, 0), 0u) << announce;
  const std::string host_id = announce.substr(prefix.size(), announce.find(' ', prefix.size()) - prefix.size());
  EXPECT_NE(announce.find(" mode=service environment=prod servingBaseline=legacy-m1c (rotating log file"),
            std::string::npos)
      << announce;

  // host-id reads the same key.
  Child id = Spawn({"host-id", "--state", state});
  const std::string id_out = ReadUntil(id.out, "hostPub: ", std::chrono::seconds(20));
  EXPECT_EQ(Wait(id, std::chrono::seconds(20)), 0);
  EXPECT_EQ(id_out.rfind("hostId: " + host_id + "\n", 0), 0u) << id_out;

  // A second run on the folder fails at once.
  Child second = Spawn({"run", "--config", config});
  const std::string second_err = ReadUntil(second.err, "\n", std::chrono::seconds(20));
  EXPECT_EQ(Wait(second, std::chrono::seconds(20)), 2);
  EXPECT_EQ(second_err, "kiv-link run: host-running: hostactivation: runtime lock held\n");

  // While the first serves, the lock is not to be had; after its interrupt it is.
  EXPECT_FALSE(kiv::p2p::linkcompose::acquireCommandRuntimeLock(nullptr, state));
  ASSERT_EQ(::kill(first.pid, SIGINT), 0);
  EXPECT_EQ(Wait(first, std::chrono::seconds(20)), 0);
  const std::string stopped = ReadUntil(first.err, std::nullopt, std::chrono::seconds(10));
  EXPECT_NE(stopped.find("kiv-link run: stopped (interrupt)\n"), std::string::npos) << stopped;
  EXPECT_TRUE(kiv::p2p::linkcompose::acquireCommandRuntimeLock(nullptr, state));
  for (int fd : {first.err, first.out, id.err, id.out, second.err, second.out}) ::close(fd);
}

// Against the signalling service on loopback, trusted through SSL_CERT_FILE alone: run answers
// the challenge with its signed register under the announced host id, and ends on an interrupt.
TEST(KivLinkRun, RegistersWithTheSignallingService) {
  kiv::p2p::signal::fixture::Service service;
  TestDir dir;
  const std::string state = dir / "state";
  const std::string config = dir / "ruzozar.json";
  const std::string bundle = dir / "roots.pem";
  std::ofstream(bundle) << service.RootPEM();
  std::ofstream(config) << R"({"signalUrl":")" << service.URL() << R"(","stateDir":")" << state
                        << R"(","environment":"prod","targets":{"rdp":3389},"enabledTargets":["rdp"],)"
                        << R"("approvalPolicy":"on","lease":{"issuer":"KIVHostBroker","kid":"k1",)"
                        << R"("pubBase64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})";
  Child run = Spawn({"run", "--console", "--access-devices=false", "--config", config},
                    {"SSL_CERT_FILE=" + bundle, "SSL_CERT_DIR=" + dir.path()});
  const std::string announce = ReadUntil(run.err, "devFault=\"\"\n", std::chrono::seconds(20));
  const std::string prefix = "kiv-link: hostId=";
  ASSERT_EQ(announce.rfind(prefix, 0), 0u) << announce;
  const std::string host_id = announce.substr(prefix.size(), announce.find(' ', prefix.size()) - prefix.size());

  std::shared_ptr<kiv::p2p::signal::fixture::Session> session = service.NextSession(std::chrono::seconds(20));
  ASSERT_TRUE(session) << "no connection; stderr: " << ReadUntil(run.err, "\n", std::chrono::seconds(1));
  std::optional<std::string> reg = session->Next(std::chrono::seconds(20));
  ASSERT_TRUE(reg);
  boost::json::object msg = boost::json::parse(*reg).as_object();
  EXPECT_EQ(msg.at("type").as_string(), "register");
  EXPECT_EQ(msg.at("hostId").as_string(), host_id);
  const kiv::Bytes nonce = session->ChallengeNonce();
  ASSERT_EQ(nonce.size(), 32u);
  // The proof is the host key's signature over the challenge and the host id.
  std::ifstream key_file(state + "/host.key", std::ios::binary);
  std::string key((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(key.size(), 64u);
  const kiv::ByteView pub = kiv::AsBytes(std::string_view(key).substr(32));
  kiv::Result<kiv::Bytes> sent_pub = kiv::encoding::Base64Decode(std::string(msg.at("pub").as_string()));
  kiv::Result<kiv::Bytes> proof = kiv::encoding::Base64Decode(std::string(msg.at("proof").as_string()));
  ASSERT_TRUE(sent_pub && proof);
  EXPECT_TRUE(std::equal(sent_pub->begin(), sent_pub->end(), pub.begin(), pub.end()));
  EXPECT_TRUE(kiv::crypto::Ed25519Verify(pub, kiv::p2p::ruri::RegisterProofBytes(nonce, host_id), *proof));

  ASSERT_EQ(::kill(run.pid, SIGINT), 0);
  EXPECT_EQ(Wait(run, std::chrono::seconds(20)), 0);
  EXPECT_TRUE(session->WaitClosed(std::chrono::seconds(20)).closed);
  EXPECT_TRUE(kiv::p2p::linkcompose::acquireCommandRuntimeLock(nullptr, state));
  ::close(run.err);
  ::close(run.out);
}

// `run --console` on a terminal, on a host with no device: the console shows the first device's
// code and the pairing window is registered, and answers what the operator types meanwhile; the
// device claims it, the operator types the prompt's token, and only then does the run register
// as the host and serve, offering the console's device actions. An interrupt ends it.
// The console run of the machine's owner: as the test's own account, or (as) an account of no
// privilege that owns only the run's folder.
void ConsoleRunEnrolsTheFirstDeviceThenServes(std::optional<uid_t> as) {
  namespace fx = kiv::p2p::signal::fixture;
  namespace cpt = kiv::p2p::clientpairing::testing;
  fx::Service service(DeviceService());
  TestDir dir;
  const std::string state = dir / "state";
  const std::string config = dir / "ruzozar.json";
  const std::string bundle = dir / "roots.pem";
  std::ofstream(bundle) << service.RootPEM();
  WriteConfig(config, service.URL(), state, service.LeasePublicKey());
  std::vector<std::string> env = {"SSL_CERT_FILE=" + bundle, "SSL_CERT_DIR=" + dir.path()};
  if (as) {
    for (const std::string& path : {dir.path(), config, bundle}) ASSERT_EQ(::chown(path.c_str(), *as, *as), 0) << path;
    env.push_back("HOME=" + dir.path());
  }
  TerminalChild run = SpawnOnTerminal({"run", "--console", "--config", config}, env, as);
  ASSERT_GT(run.pid, 0);
  Lines screen(run.terminal);

  const std::string announce = screen.Next("kiv-link: hostId=");
  ASSERT_FALSE(announce.empty()) << screen.seen();
  const std::string host_id = announce.substr(17, announce.find(' ', 17) - 17);
  const std::string shown = screen.Next("Add access device: ");
  ASSERT_FALSE(shown.empty()) << screen.seen();
  // "Add access device: XXXX-XXXX-XXXX (expires <RFC 3339, UTC>; remote admission paused)"
  const std::string code = shown.substr(19, 14);
  EXPECT_EQ(code.size(), 14u);
  EXPECT_EQ(code[4], '-');
  EXPECT_EQ(code[9], '-');
  const std::string rest = shown.substr(std::min(shown.size(), std::size_t{33}));
  EXPECT_EQ(rest.rfind(" (expires 20", 0), 0u) << shown;
  EXPECT_NE(rest.find("Z; remote admission paused)"), std::string::npos) << shown;
  // Its status record says so while the code is shown: no device, not registered.
  {
    kiv::Result<kiv::host::linkcmd::RunStatus> waiting = kiv::host::linkcmd::ReadRunStatus(state);
    ASSERT_TRUE(waiting) << waiting.error().Text();
    EXPECT_EQ(kiv::host::linkcmd::RunStatusPhase(*waiting), "waiting-for-pairing");
    EXPECT_EQ(waiting->pid, run.pid);
    EXPECT_EQ(waiting->host_id, host_id);
    EXPECT_EQ(waiting->paired_devices, 0u);
  }
  // What the operator types while the code waits is answered at once: an unknown command named as
  // such with the list of the commands, "help" with the list.
  {
    const std::string bogus = "bogus\n";
    ASSERT_EQ(::write(run.terminal, bogus.data(), bogus.size()), static_cast<ssize_t>(bogus.size()));
    EXPECT_EQ(screen.Next("Unknown command ", std::chrono::seconds(5)), "Unknown command \"bogus\".") << screen.seen();
    EXPECT_FALSE(screen.Next("Console commands:", std::chrono::seconds(5)).empty()) << screen.seen();
    const std::string help = "help\n";
    ASSERT_EQ(::write(run.terminal, help.data(), help.size()), static_cast<ssize_t>(help.size()));
    EXPECT_FALSE(screen.Next("Console commands:", std::chrono::seconds(5)).empty()) << screen.seen();
  }

  // The code's pairing window, registered by the host it belongs to.
  std::shared_ptr<fx::Session> window = service.NextSession(std::chrono::seconds(20));
  ASSERT_TRUE(window);
  std::optional<boost::json::object> reg = NextOfType(*window, "register-pairing-window");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->at("hostId").as_string(), host_id);
  EXPECT_EQ(reg->at("rendezvous").as_string(), code.substr(0, 4));

  cpt::Input input(code);
  kiv::p2p::clientpairing::Config dc = cpt::AccessConfig(service, input);
  dc.SignalReceiptPin = service.LeasePublicKey();
  auto device = kiv::p2p::clientpairing::Prepare(std::move(dc));
  ASSERT_TRUE(device) << device.error().Text();
  cpt::Running running = cpt::Start(**device, kiv::Context::Background());
  const std::string prompt = screen.Next("Approve account ");
  const std::size_t at = prompt.find("Type approve ");
  ASSERT_NE(at, std::string::npos) << screen.seen();
  const std::string token = prompt.substr(at + 5, 40);
  const std::string typed = token + "\n";
  ASSERT_EQ(::write(run.terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // Typed at once, the token may reach the console before the prompt noted its time, and counts
  // as typed before it: the prompt then asks again, and the operator types it again.
  std::optional<kiv::Result<kiv::p2p::clientpairing::Result>> enrolled;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !enrolled && std::chrono::steady_clock::now() < end;) {
    enrolled = running.Wait(std::chrono::milliseconds(100));
    if (!enrolled && !screen.Take("Please enter " + token + " again", std::chrono::milliseconds(100)).empty()) {
      ASSERT_EQ(::write(run.terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    }
  }
  ASSERT_TRUE(enrolled) << screen.seen();
  EXPECT_TRUE(*enrolled) << enrolled->error().Text();

  // Serving: the host's own registration under the announced id, and the console's actions.
  std::shared_ptr<fx::Session> host;
  std::optional<boost::json::object> registered;
  for (int i = 0; i < 4 && !registered; ++i) {
    host = service.NextSession(std::chrono::seconds(20));
    if (!host) break;
    registered = NextOfType(*host, "register");
  }
  ASSERT_TRUE(registered) << screen.seen();
  EXPECT_EQ(registered->at("hostId").as_string(), host_id);
  EXPECT_EQ(screen.Next("Host device actions: "),
            "Host device actions: add-access-device (fresh code; cancels the previous pending code), "
            "reconcile-access-devices")
      << screen.seen();
  kiv::Result<kiv::p2p::ruri::PairedStore> store = kiv::p2p::ruri::LoadPairedStore(state + "/paired.json");
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_TRUE(store->HasBinding());
  // Once the service answered the registration, the record says the run serves its one device.
  kiv::Result<kiv::host::linkcmd::RunStatus> serving = kiv::Fail(kiv::Error::New("not read"));
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    serving = kiv::host::linkcmd::ReadRunStatus(state);
    if (serving && kiv::host::linkcmd::RunStatusPhase(*serving) == "ready") break;
  }
  ASSERT_TRUE(serving) << serving.error().Text();
  EXPECT_EQ(kiv::host::linkcmd::RunStatusPhase(*serving), "ready");
  EXPECT_EQ(serving->paired_devices, 1u);
  EXPECT_EQ(serving->connections, 0u);

  ASSERT_EQ(::kill(run.pid, SIGINT), 0);
  EXPECT_EQ(Wait(Child{run.pid}, std::chrono::seconds(20)), 0) << screen.seen();
  if (!as) {
    auto lock = kiv::p2p::linkcompose::acquireCommandRuntimeLock(nullptr, state);
    EXPECT_TRUE(lock) << lock.error().Text();
  } else {
    // The folder is the account's: only the account takes its lock (another user's folder is
    // refused), so the check runs as the account.
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(*as, *as, *as) != 0 || ::setresuid(*as, *as, *as) != 0) {
        ::_exit(2);
      }
      ::_exit(kiv::p2p::linkcompose::acquireCommandRuntimeLock(nullptr, state) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock is left held: " << status;
  }
  if (as) {
    // What the run made is the account's own, and no one else's to read.
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, *as);
    EXPECT_EQ(st.st_mode & 077, 0u);
    ASSERT_EQ(::stat((state + "/host.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, *as);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((state + "/run-status.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, *as);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  ::close(run.terminal);
}

TEST(KivLinkRun, ConsoleRunOnATerminalEnrolsTheFirstDeviceThenServes) {
  ConsoleRunEnrolsTheFirstDeviceThenServes(std::nullopt);
}

// An account no one on the machine uses, with no right beyond its own folder.
TEST(KivLinkRun, ConsoleRunAsAnUnprivilegedAccountEnrolsTheFirstDeviceThenServes) {
  ConsoleRunEnrolsTheFirstDeviceThenServes(uid_t{3'999'931});
}

// `run --console` whose console input has ended (no terminal): the first device's code is still
// shown and its window registered, and the run waits for the device holding the state folder.
// What ends the wait ends the run before it ever serves: the device's claim (nobody can approve
// it) with exit code 2, or an interrupt, which stops it (exit code 0). With no signalling service
// the first enrolment cannot begin, and the run ends by itself (exit code 2).
TEST(KivLinkRun, ConsoleRunWithoutInputEndsAtItsFirstDevice) {
  namespace fx = kiv::p2p::signal::fixture;
  namespace cpt = kiv::p2p::clientpairing::testing;
  enum class End { kDeviceClaims, kInterrupt, kNoService };
  struct Case {
    const char* name;
    End end;
    std::string want_err;  // what standard error ends with
    int want_code;
  };
  const Case cases[] = {
      {"a device claims the code", End::kDeviceClaims, "kiv-link run: Host console closed\n", 2},
      {"an interrupt", End::kInterrupt, "kiv-link run: stopped (interrupt)\n", 0},
      {"no signalling service", End::kNoService,
       "kiv-link run: sigwire: dial: websocket: failed to dial: Connection refused\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx::Service service(DeviceService());
    TestDir dir;
    const std::string state = dir / "state";
    const std::string config = dir / "ruzozar.json";
    const std::string bundle = dir / "roots.pem";
    std::ofstream(bundle) << service.RootPEM();
    WriteConfig(config, c.end == End::kNoService ? "wss://127.0.0.1:9/ws" : service.URL(), state,
                service.LeasePublicKey());
    Child run = Spawn({"run", "--console", "--config", config}, {"SSL_CERT_FILE=" + bundle, "SSL_CERT_DIR=" + dir.path()});
    std::string out, err;
    if (c.end == End::kNoService) {
      EXPECT_EQ(Wait(run, std::chrono::seconds(60)), c.want_code);
      out = ReadUntil(run.out, "\n", std::chrono::seconds(1));
      err = ReadUntil(run.err, std::nullopt, std::chrono::seconds(10));
      EXPECT_EQ(out, "");
      EXPECT_EQ(service.Accepted(), 0u);
    } else {
      out = ReadUntil(run.out, ")\n", std::chrono::seconds(20));
      ASSERT_EQ(out.rfind("Add access device: ", 0), 0u) << out;
      std::shared_ptr<fx::Session> window = service.NextSession(std::chrono::seconds(20));
      ASSERT_TRUE(window);
      ASSERT_TRUE(NextOfType(*window, "register-pairing-window"));
      // Its console gone, the run still holds the folder while the window is open.
      EXPECT_FALSE(kiv::p2p::linkcompose::acquireCommandRuntimeLock(nullptr, state));
      std::optional<cpt::Input> input;
      std::unique_ptr<kiv::p2p::clientpairing::Prepared> device;
      std::optional<cpt::Running> running;
      if (c.end == End::kDeviceClaims) {
        input.emplace(out.substr(19, 14));
        kiv::p2p::clientpairing::Config dc = cpt::AccessConfig(service, *input);
        dc.SignalReceiptPin = service.LeasePublicKey();
        auto prepared = kiv::p2p::clientpairing::Prepare(std::move(dc));
        ASSERT_TRUE(prepared) << prepared.error().Text();
        device = std::move(*prepared);
        running.emplace(cpt::Start(*device, kiv::Context::Background()));
      } else {
        ASSERT_EQ(::kill(run.pid, SIGINT), 0);
      }
      EXPECT_EQ(Wait(run, std::chrono::seconds(30)), c.want_code);
      err = ReadUntil(run.err, std::nullopt, std::chrono::seconds(10));
      if (running) {
        // The device is left waiting on its own bounds (its host went); it never succeeds.
        std::optional<kiv::Result<kiv::p2p::clientpairing::Result>> claimed = running->Wait(std::chrono::seconds(1));
        if (claimed) {
          EXPECT_FALSE(*claimed) << "the device was enrolled with nobody to approve it";
        }
      }
      // It never served: none of the connections left (the run has ended; what it sent is in)
      // registered as the host.
      for (std::shared_ptr<fx::Session> s; (s = service.NextSession(std::chrono::seconds(1)));) {
        EXPECT_FALSE(NextOfType(*s, "register", std::chrono::milliseconds(500)));
      }
    }
    ASSERT_GE(err.size(), c.want_err.size()) << err;
    EXPECT_EQ(err.substr(err.size() - c.want_err.size()), c.want_err) << err;
    EXPECT_NE(err.find("kiv-link: hostId="), std::string::npos) << err;
    kiv::Result<kiv::p2p::ruri::PairedStore> store = kiv::p2p::ruri::LoadPairedStore(state + "/paired.json");
    ASSERT_TRUE(store) << store.error().Text();
    EXPECT_FALSE(store->HasBinding());
    EXPECT_TRUE(kiv::p2p::linkcompose::acquireCommandRuntimeLock(nullptr, state));
    for (int fd : {run.err, run.out}) ::close(fd);
  }
}

// The golden host's key and completed activation in a prepared state folder, as an earlier
// activation would have left them; the association generation of its last record.
std::uint64_t PlantActivatedHost(const std::string& state) {
  namespace ct = kiv::p2p::ruzozaractivationv1::testing;
  namespace ht = kiv::p2p::hostactivation::testing;
  kiv::Result<std::shared_ptr<kiv::p2p::hostactivation::windowsFileBackend>> backend =
      kiv::p2p::hostactivation::PrepareStateDir(state);
  EXPECT_TRUE(backend) << backend.error().Text();
  if (!backend) return 0;
  kiv::Bytes key = ct::Hex(ct::kConnectorSeedHex);
  const kiv::Bytes pub = ct::Hex(ct::kConnectorPubHex);
  key.insert(key.end(), pub.begin(), pub.end());
  const int fd = ::open((state + "/host.key").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, key.data(), key.size()), static_cast<ssize_t>(key.size()));
  ::close(fd);
  {
    auto release = (*backend)->Lock();
    EXPECT_TRUE(release);
    if (!release) return 0;
    const std::string doc = ht::Encoded(ht::CompletedState());
    kiv::Result<bool> swapped = (*backend)->Swap(kiv::ByteView(), kiv::AsBytes(doc));
    (*release)();
    EXPECT_TRUE(swapped && *swapped);
  }
  auto store = kiv::p2p::hostactivation::Store::Open(*backend, std::string(ct::kHostID), std::string(ct::kKeyDigest));
  EXPECT_TRUE(store) << store.error().Text();
  if (!store) return 0;
  auto snap = (*store)->Snapshot();
  EXPECT_TRUE(snap) << snap.error().Text();
  return snap ? kiv::p2p::hostadapter::view(snap->LastRecord).AssociationGeneration : 0;
}

// `run` of an activated host in the development environment, asked for v3 serving, against the
// tree's v3 signalling service on loopback: before anything is announced it authenticates its
// REQUIRED control channel there (the control scope, under its connector key), takes the first
// REQUIRED snapshot the service sends on that channel into its durable policy store, and then
// asks the same signalling address for its activation's confirmation ("activation-hello-v1"
// under its host id and connector key). That service does not serve activation, so the run goes
// no further: it announces no serving baseline, an interrupt stops it, and the snapshot stays
// in the policy store.
TEST(KivLinkRun, AnActivatedDevelopmentHostTakesItsRequiredPolicyBeforeItsActivationIsConfirmed) {
  namespace ct = kiv::p2p::ruzozaractivationv1::testing;
  namespace golden = kiv::p2p::ruzozarcontrolv1::testing;
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  kiv::p2p::hostchannel::testing::V3Service v3("https://signal.test", "dev");
  TestDir dir;
  const std::string state = dir / "state";
  const std::string config = dir / "ruzozar.json";
  const std::string bundle = dir / "roots.pem";
  std::ofstream(bundle) << v3.Fixture().RootPEM();
  const std::uint64_t generation = PlantActivatedHost(state);
  ASSERT_NE(generation, 0u);
  const kiv::p2p::ruzozarwirev3::ServerKey* frame = v3.Pins().Key("sig-test-1");
  ASSERT_NE(frame, nullptr);
  const std::string frame_pub = kiv::encoding::Base64Encode(kiv::ByteView(frame->pub.data(), frame->pub.size()));
  const std::string policy_pub = kiv::encoding::Base64Encode(golden::Hex(golden::kServerPubHex));
  std::ofstream(config)
      << R"({"servingBaseline":"v3","v3":{"frameKid":"sig-test-1","framePubBase64":")" << frame_pub
      << R"(","activationKid":"a1","activationPubBase64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
      << R"("policyKid":")" << golden::kKid << R"(","policyPubBase64":")" << policy_pub
      << R"(","reauthAuthorizationUrls":[]},"signalUrl":")" << v3.URL() << R"(","stateDir":")" << state
      << R"(","environment":"dev","targets":{"rdp":3389},"enabledTargets":["rdp"],)"
      << R"("approvalPolicy":"on","lease":{"issuer":"https://signal.test","kid":"k1",)"
      << R"("pubBase64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})";
  Child run = Spawn({"run", "--console", "--access-devices=false", "--config", config},
                    {"SSL_CERT_FILE=" + bundle, "SSL_CERT_DIR=" + dir.path()});
  struct Reaping {
    const Child& run;
    ~Reaping() {
      if (::kill(run.pid, 0) == 0) {
        ::kill(run.pid, SIGKILL);
        int status = 0;
        ::waitpid(run.pid, &status, 0);
      }
      for (int fd : {run.err, run.out}) ::close(fd);
    }
  } reaping{run};

  // The REQUIRED control channel, authenticated in the control scope under the golden host's key.
  const std::uint64_t now = static_cast<std::uint64_t>(kiv::SystemClock().Now().UnixSeconds());
  kiv::p2p::hostchannel::testing::Seen control;
  for (int i = 0; i < 3; ++i) {
    control = v3.ServeControlAuth(now, generation);
    if (control.error != "no connection") break;
  }
  ASSERT_EQ(control.error, "") << ReadUntil(run.err, std::nullopt, std::chrono::seconds(1));
  EXPECT_EQ(control.host_id, ct::kHostID);
  EXPECT_EQ(control.capability, "ruzozar-host-control-auth-v3");

  // The first REQUIRED snapshot on that channel; then the confirmation of the activation.
  kiv::p2p::hostadapter::testing::Service policy(&kiv::SystemClock());
  control.session->Send(policy.RequiredOn(control.channel_id, 9, generation));
  // (A control channel dialled again meanwhile is passed over.)
  std::shared_ptr<kiv::p2p::signal::fixture::Session> activation;
  std::optional<std::string> hello;
  boost::json::object msg;
  for (int i = 0; i < 4 && !activation; ++i) {
    std::shared_ptr<kiv::p2p::signal::fixture::Session> next = v3.Fixture().NextSession(std::chrono::seconds(20));
    if (!next) break;
    std::optional<std::string> first = next->Next(std::chrono::seconds(20));
    if (!first) continue;
    boost::system::error_code bad;
    boost::json::value parsed = boost::json::parse(*first, bad);
    const boost::json::object* o = bad ? nullptr : parsed.if_object();
    const boost::json::value* type = o ? o->if_contains("type") : nullptr;
    if (type && type->is_string() && type->as_string() == "activation-hello-v1") {
      activation = next;
      hello = first;
      msg = *o;
    }
  }
  ASSERT_TRUE(activation) << ReadUntil(run.err, std::nullopt, std::chrono::seconds(1));
  const auto text = [&](const char* name) { return std::string(msg.at(name).as_string()); };
  EXPECT_EQ(text("type"), "activation-hello-v1") << *hello;
  EXPECT_EQ(text("hostId"), ct::kHostID) << *hello;
  EXPECT_EQ(text("connectorPubBase64"), kiv::encoding::Base64UrlEncode(ct::Hex(ct::kConnectorPubHex))) << *hello;
  activation->Cut();

  // Nothing is served without that confirmation.
  const std::string before = ReadUntil(run.err, "servingBaseline=", std::chrono::seconds(3));
  EXPECT_EQ(before.find("servingBaseline="), std::string::npos) << before;
  ASSERT_EQ(::kill(run.pid, SIGINT), 0);
  EXPECT_EQ(Wait(run, std::chrono::seconds(20)), 0);
  const std::string after = before + ReadUntil(run.err, std::nullopt, std::chrono::seconds(10));
  EXPECT_NE(after.find("kiv-link run: stopped (interrupt)\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("servingBaseline="), std::string::npos) << after;
  EXPECT_TRUE(kiv::p2p::linkcompose::acquireCommandRuntimeLock(nullptr, state));

  // The snapshot was kept durably under the host's key.
  kiv::Result<kiv::p2p::linkconfig::resolvedConfig> loaded = kiv::p2p::linkconfig::loadConfig(config, false);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  kiv::Bytes key = ct::Hex(ct::kConnectorSeedHex);
  const kiv::Bytes pub = ct::Hex(ct::kConnectorPubHex);
  key.insert(key.end(), pub.begin(), pub.end());
  kiv::p2p::ruri::DurablePolicyStore::Opened opened =
      kiv::p2p::linkcompose::openV3Policy(kiv::Secret(kiv::ByteView(key)), nullptr, 0, *loaded);
  ASSERT_TRUE(opened.store) << (opened.err ? std::string() : opened.err.error().Text());
  const kiv::p2p::ruri::PolicyAvailability available = opened.store->Availability();
  EXPECT_EQ(available.Status, kiv::p2p::ruri::PolicyStatus::kReadyRequired);
  ASSERT_TRUE(available.Snapshot);
  EXPECT_EQ(available.Snapshot->Value.PolicyRevision, 9u);
  EXPECT_EQ(available.Snapshot->Value.AssociationGeneration, generation);
}

// One signalling address for a v3 host, on loopback: the tree's activation service answers the
// host's activation connections, and every other connection (the host's v3 control and
// registration dials) is handed to the test with its first message, to be served by the
// tree's v3 service: its control authentication, after which the first REQUIRED snapshot of
// the golden policy service is sent for the host, and its registration under a tuple.
class DevelopmentSignalling {
 public:
  DevelopmentSignalling() : v3_("https://signal.test", "dev"), policy_(&kiv::SystemClock()) {
    kiv::p2p::hostadapter::testing::ServiceOptions o;
    o.issuer = "https://signal.test";
    o.environment = "dev";
    // Pending records name a legacy retirement already past, so the host commits at once.
    o.horizon = static_cast<std::uint64_t>(kiv::SystemClock().Now().UnixSeconds()) - 60;
    o.others = [this](std::shared_ptr<kiv::p2p::signal::fixture::Session> s, std::string first) {
      std::lock_guard lock(mu_);
      dials_.emplace_back(std::move(s), std::move(first));
      cv_.notify_all();
    };
    activation_.emplace(std::move(o));
  }
  std::string URL() const { return activation_->URL(); }
  std::string RootPEM() const { return activation_->RootPEM(); }
  // What the activation service received and the faults it found, for failure messages.
  std::string Activation() const {
    std::string out;
    for (const std::string& r : activation_->Requests()) out += "request " + r + "\n";
    for (const std::string& f : activation_->Faults()) out += "fault " + f + "\n";
    return out;
  }
  // A development configuration for the state folder over this address, with the v3 service's
  // frame key, the activation service's key and the golden policy key; its targets are rdp and
  // a Stream target.
  std::string Config(const std::string& state) const {
    namespace avt = kiv::p2p::ruzozaractivationv1::testing;
    namespace golden = kiv::p2p::ruzozarcontrolv1::testing;
    const kiv::p2p::ruzozarwirev3::ServerKey* frame = v3_.Pins().Key("sig-test-1");
    const std::string frame_pub = kiv::encoding::Base64Encode(kiv::ByteView(frame->pub.data(), frame->pub.size()));
    return R"({"servingBaseline":"v3","v3":{"frameKid":"sig-test-1","framePubBase64":")" + frame_pub +
           R"(","activationKid":")" + std::string(avt::kCurrentKID) + R"(","activationPubBase64":")" +
           kiv::encoding::Base64Encode(avt::Hex(avt::kServerCurrentPubHex)) + R"(","policyKid":")" +
           std::string(golden::kKid) + R"(","policyPubBase64":")" +
           kiv::encoding::Base64Encode(golden::Hex(golden::kServerPubHex)) +
           R"(","reauthAuthorizationUrls":[]},"signalUrl":")" + URL() + R"(","stateDir":")" + state +
           R"(","environment":"dev","targets":{"rdp":3389,"stream":3391},"enabledTargets":["rdp","stream"],)"
           R"("approvalPolicy":"on","lease":{"issuer":"https://signal.test","kid":"k1",)"
           R"("pubBase64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})";
  }
  // Serves the host's next dial of `scope` ("control" or "serve"), serving every control dial
  // that comes first (a REQUIRED snapshot of revision 9 under generation 3 for `host_id` after
  // each); what the service saw of that dial, or the error.
  kiv::p2p::hostchannel::testing::Seen Serve(const std::string& scope, const std::string& host_id,
                                             const kiv::p2p::hostchannel::testing::Tuple& tuple = {},
                                             std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, end, [&] { return !dials_.empty(); })) {
        kiv::p2p::hostchannel::testing::Seen none;
        none.error = "no " + scope + " dial";
        return none;
      }
      auto [session, first] = std::move(dials_.front());
      dials_.pop_front();
      lock.unlock();
      const std::uint64_t now = static_cast<std::uint64_t>(kiv::SystemClock().Now().UnixSeconds());
      auto boot = kiv::p2p::ruzozarwirev3::Decode(first);
      const std::string got =
          boot && boot->AsHostBootstrap().second ? boot->AsHostBootstrap().first.Body.Scope : std::string();
      if (got == "control") {
        kiv::p2p::hostchannel::testing::Seen seen = v3_.ServeControlAuthOn(session, first, now, 3);
        if (seen.error.empty()) {
          kiv::p2p::ruri::PolicyStateSnapshot v = kiv::p2p::hostadapter::testing::Service::RequiredValue(9, 3);
          v.HostID = host_id;
          seen.session->Send(policy_.StateOn(seen.channel_id, v));
          ++controls;
        }
        if (scope == "control") return seen;
        continue;
      }
      if (scope == "serve" && !got.empty()) return v3_.ServeRegistrationOn(session, first, now, tuple);
      kiv::p2p::hostchannel::testing::Seen odd;
      odd.error = "unexpected first message: " + first;
      return odd;
    }
  }
  std::atomic<int> controls{0};

 private:
  kiv::p2p::hostchannel::testing::V3Service v3_;
  kiv::p2p::hostadapter::testing::Service policy_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::shared_ptr<kiv::p2p::signal::fixture::Session>, std::string>> dials_;  // guarded by mu_
  std::optional<kiv::p2p::hostadapter::testing::ActivationService> activation_;  // declared last: its threads end first
};

// A development host activated durably against the tree's signalling services and then run, as
// the operator would: `activation provision` records its deployment, `activate` takes one
// REQUIRED snapshot over its control channel and completes the activation with the activation
// service, and `run`, asked for v3, keeps its REQUIRED control session, confirms the activation,
// announces the v3 serving baseline and registers its v3 serving channel, its proof answering
// the service's challenge under the activation's tuple and announcing Stream serving. An
// interrupt stops it.
TEST(KivLinkRun, ADurablyActivatedDevelopmentHostServesV3) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  DevelopmentSignalling signalling;
  TestDir dir;
  const std::string state = dir / "state";
  const std::string config = dir / "ruzozar.json";
  const std::string bundle = dir / "roots.pem";
  std::ofstream(bundle) << signalling.RootPEM();
  std::ofstream(config) << signalling.Config(state);
  const std::vector<std::string> trust = {"SSL_CERT_FILE=" + bundle, "SSL_CERT_DIR=" + dir.path()};

  // The deployment the activation service serves, and an installation of this host.
  Child provision = Spawn({"activation", "provision", "--config", config, "--deployment", "AwMDAwMDAwMDAwMDAwMDAw",
                           "--installation", "BgYGBgYGBgYGBgYGBgYGBg"},
                          trust);
  EXPECT_EQ(Wait(provision, std::chrono::seconds(30)), 0)
      << ReadUntil(provision.err, std::nullopt, std::chrono::seconds(1));
  for (int fd : {provision.err, provision.out}) ::close(fd);
  std::ifstream key_file(state + "/host.key", std::ios::binary);
  const std::string key((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(key.size(), 64u);
  const std::string host_id = kiv::p2p::hostid::deriveHostID(kiv::AsBytes(std::string_view(key).substr(32)));

  Child activate = Spawn({"activate", "--config", config}, trust);
  kiv::p2p::hostchannel::testing::Seen sync = signalling.Serve("control", host_id);
  EXPECT_EQ(sync.error, "");
  EXPECT_EQ(sync.host_id, host_id);
  const int activate_code = Wait(activate, std::chrono::seconds(60));
  EXPECT_EQ(activate_code, 0) << ReadUntil(activate.err, std::nullopt, std::chrono::seconds(1)) << "\n"
                              << ReadUntil(activate.out, std::nullopt, std::chrono::seconds(1)) << "\n"
                              << signalling.Activation();
  const std::string activated = ReadUntil(activate.out, std::nullopt, std::chrono::seconds(5));
  for (int fd : {activate.err, activate.out}) ::close(fd);
  // The result's text form: its state, then the server's revision and state among the rest.
  ASSERT_EQ(activated.rfind("activated: ", 0), 0u) << activated;
  EXPECT_NE(activated.find("/activated "), std::string::npos) << activated;

  // The tuple the activation recorded, which serving registers under.
  kiv::p2p::hostchannel::testing::Tuple tuple;
  {
    auto backend = kiv::p2p::hostactivation::PrepareStateDir(state);
    ASSERT_TRUE(backend) << backend.error().Text();
    const kiv::crypto::Sha256Digest digest = kiv::crypto::Sha256(kiv::AsBytes(std::string_view(key).substr(32)));
    auto store = kiv::p2p::hostactivation::Store::Open(
        *backend, host_id, kiv::encoding::Base64UrlEncode(kiv::ByteView(digest.data(), digest.size())));
    ASSERT_TRUE(store) << store.error().Text();
    auto snap = (*store)->Snapshot();
    ASSERT_TRUE(snap) << snap.error().Text();
    const kiv::p2p::hostadapter::record head = kiv::p2p::hostadapter::view(snap->LastRecord);
    EXPECT_EQ(head.State, "activated") << snap->LastRecord.Encode();
    EXPECT_EQ(head.AssociationGeneration, 3u);
    EXPECT_EQ(head.PolicyRevision, 9u);
    tuple = {head.AssociationGeneration, head.PolicyRevision, head.PolicyStateDigestBase64};
  }

  Child run = Spawn({"run", "--console", "--access-devices=false", "--config", config}, trust);
  struct Reaping {
    const Child& run;
    ~Reaping() {
      if (::kill(run.pid, 0) == 0) {
        ::kill(run.pid, SIGKILL);
        int status = 0;
        ::waitpid(run.pid, &status, 0);
      }
      for (int fd : {run.err, run.out}) ::close(fd);
    }
  } reaping{run};
  kiv::p2p::hostchannel::testing::Seen control = signalling.Serve("control", host_id);
  ASSERT_EQ(control.error, "") << ReadUntil(run.err, std::nullopt, std::chrono::seconds(1));
  const std::string announce = ReadUntil(run.err, "devFault=\"\"\n", std::chrono::seconds(60));
  EXPECT_NE(announce.find("kiv-link: hostId=" + host_id + " version=kiv-link-"), std::string::npos) << announce;
  EXPECT_NE(announce.find(" mode=console environment=dev servingBaseline=v3 "), std::string::npos) << announce;
  kiv::p2p::hostchannel::testing::Seen registered = signalling.Serve("serve", host_id, tuple);
  EXPECT_EQ(registered.error, "") << ReadUntil(run.err, std::nullopt, std::chrono::seconds(1));
  EXPECT_EQ(registered.host_id, host_id);
  EXPECT_EQ(registered.capability, "ruzozar-session-auth-v3-unattended-stream-v1");

  ASSERT_EQ(::kill(run.pid, SIGINT), 0);
  EXPECT_EQ(Wait(run, std::chrono::seconds(30)), 0);
  const std::string stopped = ReadUntil(run.err, std::nullopt, std::chrono::seconds(10));
  EXPECT_NE(stopped.find("kiv-link run: stopped (interrupt)\n"), std::string::npos) << stopped;
  if (registered.session) {
    EXPECT_TRUE(registered.session->WaitClosed(std::chrono::seconds(20)).closed);
  }
  EXPECT_TRUE(kiv::p2p::linkcompose::acquireCommandRuntimeLock(nullptr, state));
}

}  // namespace
