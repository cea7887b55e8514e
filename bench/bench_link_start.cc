// The start of the link: from the exec of `kiv-link run --console` to the signalling service's
// receipt of its signed registration, on a fresh copy of an enrolled state folder each round
// (host key, activation state and a paired store holding one access device), against a bare
// registration to the same service: dial, challenge, the host key's signature and the register
// message, with the link's own signalling client. The bare registration runs two ways: inside
// this process (the ratio the link is held to: at most 2x), and as a process of its own (this
// program run again: exec, dial, register), which has the link's process layout and so shows
// what the link's composition adds beyond starting a process. All sides register with the same
// test signalling service on loopback under the same host key, and end when the service has read
// the register message; the rounds are interleaved, the order rotating from round to round.
//
// The link's start is split at the lines and connections the service and the bench see: exec
// and composition up to the announce line on standard error, then to the service's accepted
// connection (the rest of the composition and the dial: TCP, TLS and the WebSocket upgrade),
// then to the register message (the challenge and the signed register). The exec of the program
// alone is `kiv-link --version` from its spawn to its exit.
//
//   bench_link_start
//
// The ratios are the link's start over each bare registration (1.0 = as fast). The aim: at most 2
// against the registration inside this process; none is stated against the registration as a
// process of its own. The verdict lines at the end judge the first against its aim and print the
// second without a verdict. Most of the gap to the in-process registration is starting a process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/crypto/crypto.h"
#include "base/durable/test_dir.h"
#include "base/encoding/encoding.h"
#include "bench_timing.h"
#include "p2p/clientpairing/ceremony_testing.h"
#include "p2p/hostid/hostid.h"
#include "p2p/outbound/policy.h"
#include "p2p/ruri/host.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/signal/messages.h"
#include "p2p/sigwire/wire.h"
#include "p2p/version.h"

extern char** environ;

namespace {

using namespace kiv;
namespace fx = p2p::signal::fixture;
namespace cpt = p2p::clientpairing::testing;
using Steady = std::chrono::steady_clock;

constexpr int kWarmup = 2, kRounds = 15;
constexpr auto kBound = std::chrono::seconds(30);

double Between(Steady::time_point a, Steady::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A child process: its pid, and the pipes the bench holds (-1 when not asked for).
struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of its standard input
  int out = -1;  // read end of its standard output
  int err = -1;  // read end of its standard error
};

Child Spawn(const std::vector<std::string>& argv_text, const std::vector<std::string>& extra_env, bool pipe_in,
            bool pipe_out, bool pipe_err) {
  Child c;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if ((pipe_in && ::pipe2(in, O_CLOEXEC) != 0) || (pipe_out && ::pipe2(out, O_CLOEXEC) != 0) ||
      (pipe_err && ::pipe2(err, O_CLOEXEC) != 0)) {
    return c;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_in) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (pipe_out) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (pipe_err) {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<std::string> args = argv_text;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = extra_env;
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  if (posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : {in[0], out[1], err[1]}) {
    if (fd >= 0) ::close(fd);
  }
  c.in = in[1];
  c.out = out[0];
  c.err = err[0];
  return c;
}

// The child's exit code (128 + signal for a signal), killing it once the bound passed.
int Reap(Child& c, std::chrono::seconds bound) {
  for (int fd : {c.in, c.out, c.err}) {
    if (fd >= 0) ::close(fd);
  }
  c.in = c.out = c.err = -1;
  const auto end = Steady::now() + bound;
  for (;;) {
    int status = 0;
    if (::waitpid(c.pid, &status, WNOHANG) == c.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (Steady::now() > end) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      return -1;
    }
    ::usleep(1000);
  }
}

// The next line of `fd` that begins with `prefix`, within the bound; empty when none came.
std::string LineOf(int fd, const std::string& prefix, std::string& buffered) {
  const auto end = Steady::now() + kBound;
  for (;;) {
    for (std::size_t nl; (nl = buffered.find('\n')) != std::string::npos;) {
      std::string line = buffered.substr(0, nl);
      buffered.erase(0, nl + 1);
      if (line.rfind(prefix, 0) == 0) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
    if (left <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[1024];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffered.append(chunk, static_cast<std::size_t>(n));
  }
}

// The service's next connection that sends a register message, and when it was accepted and
// when that message was read; none within the bound.
struct Registered {
  Steady::time_point connected, registered;
  std::string host_id;
};
std::optional<Registered> NextRegister(fx::Service& service) {
  const auto end = Steady::now() + kBound;
  while (Steady::now() < end) {
    std::shared_ptr<fx::Session> session = service.NextSession(kBound);
    if (!session) return std::nullopt;
    Registered r;
    r.connected = Steady::now();
    for (std::optional<std::string> text; (text = session->Next(kBound));) {
      boost::json::object msg = boost::json::parse(*text).as_object();
      if (msg.at("type").as_string() != "register") continue;
      r.registered = Steady::now();
      r.host_id = std::string(msg.at("hostId").as_string());
      return r;
    }
  }
  return std::nullopt;
}

// The bare registration: the link's signalling client dials, reads the challenge, and sends the
// register message the link sends, signed by the host key.
Status BareRegister(const std::string& url, const Secret& key, const p2p::outbound::Policy& policy,
                    std::unique_ptr<p2p::sigwire::Wire>& wire) {
  Result<p2p::sigwire::Dialed> dialed = p2p::sigwire::DialChallengeOnly(Context::Background(), url, policy);
  if (!dialed) return Fail(dialed.error());
  wire = std::move(dialed->wire);
  const ByteView pub = key.View().subspan(32, 32);
  const std::string host_id = p2p::hostid::deriveHostID(pub);
  Result<crypto::Ed25519Signature> proof = crypto::Ed25519Sign(key, p2p::ruri::RegisterProofBytes(dialed->nonce, host_id));
  if (!proof) return Fail(proof.error());
  p2p::signal::Register reg;
  reg.V = 1;
  reg.Type = "register";
  reg.HostId = host_id;
  reg.Pub = Bytes(pub.begin(), pub.end());
  reg.ConnectorVersion = "kiv-link-" + std::string(p2p::Version());
  reg.Targets = {"rdp"};
  reg.Proof = Bytes(proof->begin(), proof->end());
  return wire->Send(Context::Background(), reg);
}

Result<Secret> ReadKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != 64) return Fail(Error::New("host key of " + std::to_string(bytes.size()) + " bytes"));
  return Secret(AsBytes(bytes));
}

// This program run again for the bare registration in a process of its own: it trusts what the
// link trusts (the environment's roots), registers, and holds the connection until its standard
// input ends.
int BareRegisterProcess(const std::string& url, const std::string& key_path) {
  Result<Secret> key = ReadKey(key_path);
  Result<p2p::outbound::Policy> policy = p2p::outbound::Policy::FromEnvironment();
  if (!key || !policy) return 2;
  std::unique_ptr<p2p::sigwire::Wire> wire;
  if (Status s = BareRegister(url, *key, *policy, wire); !s) {
    std::fprintf(stderr, "bare register: %s\n", s.error().Text().c_str());
    return 2;
  }
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  wire->CloseAndWait();
  return 0;
}

// One round's figures of the link's start.
struct LinkRound {
  double total = 0, to_announce = 0, to_connection = 0, to_register = 0;
};

class Bench {
 public:
  Bench(std::string self) : self_(std::move(self)), service_(Options()) {}

  bool Prepare() {
    bundle_ = dir_ / "roots.pem";
    std::ofstream(bundle_) << service_.RootPEM();
    env_ = {"SSL_CERT_FILE=" + bundle_, "SSL_CERT_DIR=" + dir_.path()};
    if (::setenv("SSL_CERT_FILE", bundle_.c_str(), 1) != 0) return false;
    Result<p2p::outbound::Policy> policy = p2p::outbound::Policy::FromEnvironment();
    if (!policy) return Failed("policy: " + policy.error().Text());
    policy_ = *policy;
    // The enrolled state: `kiv-link pair` at a console the bench types into, a device enrolling
    // with the code it shows.
    template_ = dir_ / "enrolled";
    const std::string config = dir_ / "pair.json";
    WriteConfig(config, template_);
    Child pair = Spawn({KIV_LINK, "pair", "--config", config}, env_, true, true, false);
    std::string out;
    const std::string shown = LineOf(pair.out, "Add access device: ", out);
    if (shown.size() < 33) return Failed("kiv-link pair showed no code");
    cpt::Input input(shown.substr(19, 14));
    p2p::clientpairing::Config dc = cpt::AccessConfig(service_, input);
    dc.SignalReceiptPin = service_.LeasePublicKey();
    auto device = p2p::clientpairing::Prepare(std::move(dc));
    if (!device) return Failed("device: " + device.error().Text());
    cpt::Running running = cpt::Start(**device, Context::Background());
    const std::string prompt = LineOf(pair.out, "Approve account ", out);
    const std::size_t at = prompt.find("Type approve ");
    if (at == std::string::npos) return Failed("kiv-link pair asked for no approval");
    const std::string typed = prompt.substr(at + 5, 40) + "\n";
    if (::write(pair.in, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) return Failed("type");
    std::optional<kiv::Result<p2p::clientpairing::Result>> enrolled = running.Wait();
    if (!enrolled || !*enrolled) return Failed("the device did not enrol");
    if (LineOf(pair.out, "Host device action committed", out).empty()) return Failed("kiv-link pair did not commit");
    if (const int code = Reap(pair, kBound); code != 0) return Failed("kiv-link pair exited " + std::to_string(code));
    Result<Secret> key = ReadKey(template_ + "/host.key");
    if (!key) return Failed(key.error().Text());
    key_.emplace(std::move(*key));
    host_id_ = p2p::hostid::deriveHostID(key_->View().subspan(32, 32));
    return true;
  }

  // `kiv-link run --console` on a fresh copy of the enrolled state, to the register's receipt.
  std::optional<LinkRound> Link() {
    const std::string round_dir = dir_ / ("round" + std::to_string(++round_));
    const std::string state = round_dir + "/state";
    std::filesystem::create_directories(round_dir);
    std::filesystem::copy(template_, state, std::filesystem::copy_options::recursive);
    std::filesystem::permissions(state, std::filesystem::perms::owner_all);
    const std::string config = round_dir + "/ruzozar.json";
    WriteConfig(config, state);
    std::atomic<bool> announced{false};
    Steady::time_point announce_at;
    const auto start = Steady::now();
    Child run = Spawn({KIV_LINK, "run", "--console", "--config", config}, env_, false, false, true);
    std::thread reader([&] {
      std::string buffered;
      if (!LineOf(run.err, "kiv-link: hostId=", buffered).empty()) {
        announce_at = Steady::now();
        announced = true;
      }
      char sink[1024];
      while (::read(run.err, sink, sizeof sink) > 0) {
      }
    });
    std::optional<Registered> r = NextRegister(service_);
    ::kill(run.pid, SIGINT);
    const int err_fd = run.err;
    run.err = -1;
    const int code = Reap(run, kBound);
    reader.join();
    ::close(err_fd);
    std::filesystem::remove_all(round_dir);
    if (!r || r->host_id != host_id_ || !announced || code != 0) {
      Failed("kiv-link run did not register as the enrolled host (exit code " + std::to_string(code) + ")");
      return std::nullopt;
    }
    LinkRound f;
    f.total = Between(start, r->registered);
    f.to_announce = Between(start, announce_at);
    f.to_connection = Between(announce_at, r->connected);
    f.to_register = Between(r->connected, r->registered);
    return f;
  }

  // The bare registration inside this process.
  std::optional<double> BareHere() {
    const auto start = Steady::now();
    std::unique_ptr<p2p::sigwire::Wire> wire;
    Status sent = BareRegister(service_.URL(), *key_, policy_, wire);
    std::optional<Registered> r = sent ? NextRegister(service_) : std::nullopt;
    if (wire) wire->CloseAndWait();
    if (!sent || !r || r->host_id != host_id_) {
      Failed("bare registration: " + (sent ? std::string("not received") : sent.error().Text()));
      return std::nullopt;
    }
    return Between(start, r->registered);
  }

  // The bare registration as a process of its own.
  std::optional<double> BareProcess() {
    const auto start = Steady::now();
    Child bare = Spawn({self_, "--bare-register", service_.URL(), template_ + "/host.key"}, env_, true, false, false);
    std::optional<Registered> r = NextRegister(service_);
    const int code = Reap(bare, kBound);  // its input ends: it closes and exits
    if (!r || r->host_id != host_id_ || code != 0) {
      Failed("bare registration process (exit code " + std::to_string(code) + ")");
      return std::nullopt;
    }
    return Between(start, r->registered);
  }

  // `kiv-link --version`, spawn to exit.
  std::optional<double> Exec() {
    const auto start = Steady::now();
    Child v = Spawn({KIV_LINK, "--version"}, {}, false, false, false);
    const int code = Reap(v, kBound);
    const double took = Between(start, Steady::now());
    if (code != 0) {
      Failed("kiv-link --version exited " + std::to_string(code));
      return std::nullopt;
    }
    return took;
  }

  const std::string& folder() const { return dir_.path(); }

 private:
  static fx::Options Options() {
    fx::Options o;
    o.access_receipts = true;
    o.access_proof_with_lease_key = true;
    return o;
  }
  static bool Failed(const std::string& what) {
    std::fprintf(stderr, "bench_link_start: %s\n", what.c_str());
    return false;
  }
  void WriteConfig(const std::string& path, const std::string& state) {
    std::ofstream(path) << R"({"signalUrl":")" << service_.URL() << R"(","stateDir":")" << state
                        << R"(","environment":"prod","targets":{"rdp":3389},"enabledTargets":["rdp"],)"
                        << R"("approvalPolicy":"on","lease":{"issuer":"KIVHostBroker","kid":"k1","pubBase64":")"
                        << encoding::Base64Encode(service_.LeasePublicKey()) << R"("}})";
  }

  std::string self_;
  fx::Service service_;
  durable::testing::TestDir dir_;
  std::string bundle_, template_, host_id_;
  std::vector<std::string> env_;
  p2p::outbound::Policy policy_;
  std::optional<Secret> key_;
  int round_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--bare-register") == 0) return BareRegisterProcess(argv[2], argv[3]);
  ::signal(SIGPIPE, SIG_IGN);
  Bench bench(std::filesystem::canonical("/proc/self/exe").string());
  if (!bench.Prepare()) return 1;
  std::vector<double> link, here, process, exec, to_announce, to_connection, to_register;
  // Four sides a round, the first of them rotating.
  for (int round = 0; round < kWarmup + kRounds; ++round) {
    LinkRound l;
    double h = 0, p = 0, e = 0;
    for (int i = 0; i < 4; ++i) {
      bool ok = true;
      switch ((round + i) % 4) {
        case 0:
          if (std::optional<LinkRound> r = bench.Link()) l = *r; else ok = false;
          break;
        case 1:
          if (std::optional<double> r = bench.BareHere()) h = *r; else ok = false;
          break;
        case 2:
          if (std::optional<double> r = bench.BareProcess()) p = *r; else ok = false;
          break;
        case 3:
          if (std::optional<double> r = bench.Exec()) e = *r; else ok = false;
          break;
      }
      if (!ok) return 1;
    }
    if (round < kWarmup) continue;
    link.push_back(l.total);
    to_announce.push_back(l.to_announce);
    to_connection.push_back(l.to_connection);
    to_register.push_back(l.to_register);
    here.push_back(h);
    process.push_back(p);
    exec.push_back(e);
  }
  using bench::Figure;
  using bench::Format;
  std::printf("file system of the state folders (%s; only the link's runs write there): %s\n", bench.folder().c_str(),
              bench::FileSystemOf(bench.folder()).c_str());
  bench::PrintPaired("kiv-link run, exec to the service's receipt of its register", "kiv-link run",
                     "bare registration in the bench's process", bench::PairRounds(here, link), Figure::kSeconds,
                     "as fast as dialling and registering in a running process");
  bench::PrintPaired("kiv-link run, exec to the service's receipt of its register", "kiv-link run",
                     "bare registration as a process of its own", bench::PairRounds(process, link), Figure::kSeconds,
                     "as fast as a process that only dials and registers");
  std::printf("kiv-link run split (medians of %d rounds): exec and composition to the announce line %s, to the "
              "service's accepted connection %s, to the register message %s; kiv-link --version spawn to exit %s\n",
              kRounds, Format(bench::Median(to_announce), Figure::kSeconds).c_str(),
              Format(bench::Median(to_connection), Figure::kSeconds).c_str(),
              Format(bench::Median(to_register), Figure::kSeconds).c_str(),
              Format(bench::Median(exec), Figure::kSeconds).c_str());
  kiv::bench::PrintLoad();
  bench::PrintVerdict("kiv-link run / bare registration in this process", bench::AtMost(2), bench::PairRounds(here, link),
                      Figure::kSeconds, "kiv-link run", "bare registration");
  bench::PrintVerdict("kiv-link run / bare registration as a process", bench::NoAim(), bench::PairRounds(process, link),
                      Figure::kSeconds, "kiv-link run", "bare registration process");
  return 0;
}
