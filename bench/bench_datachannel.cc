// The data channel's throughput, in one run:
//   (a) the project's channel between two agents on loopback, each alone in a process of its own
//       (this program started again as a peer), against libwebrtc's between two peer connections
//       on loopback, each alone in a node process of its own (npm @roamhq/wrtc, driven by
//       datachannel_peer.js): the same process layout, message sizes, signalling over a socket
//       and ceiling (never more than kCeiling bytes sent and not yet read by the receiver).
//       Printed per size: both rates, the CPU time both peers spent per MiB (every thread of both
//       processes, from the first message sent to the last one read), and the ratios.
//   (b) TCP bytes through two bridges over the project's channel (application, loopback TCP,
//       bridge, channel, bridge, loopback TCP, application; both agents in this process) against
//       the raw channel with the bridge's own frame size between two agents in this process,
//       printed as the bridge's overhead. Its runs and those raw runs are two more sides of that
//       size's rounds, so each bridged run has a raw run of its own round to be divided by.
// Every side's figure is the median of kRounds runs, each on new peers; the sides' rounds are
// interleaved (the order rotating from round to round), so a machine whose load changes weighs on
// all alike. Every ratio is the median of the rounds' own ratios (one round's figures divided by
// each other), printed with the lowest and highest of them. A run moves kTotal bytes. Both
// receivers of (a) report their reads to their senders alike, every 256 KiB and at the end; every
// round's rate is printed beside the medians, and a round below half its side's median is printed
// as a stall, and both sides' context switches per MiB (the waits their threads woke from, the
// times they were put off a processor). The load is printed with the figures; bench/under-load
// runs this beside stress-ng.
// The ratios of (a): the project's rate over libwebrtc's (1.0 = as fast as libwebrtc's channel),
// aim at least 2 at every size (twice libwebrtc's rate), and libwebrtc's CPU per MiB over the
// project's (1.0 = as much processor time per byte), for which no aim is stated. The verdict lines
// at the end judge each size's median rate ratio against its aim and print the CPU ratio without a
// verdict. A short run (16 MiB) under load has rounds of a second or two, whose ratios spread
// further than a long run's.
// Usage: bench_datachannel [total-bytes]; the npm peers folder is KIV_TEST_PEERS or
// /opt/kiv-test-peers. bench_datachannel total-bytes own SIZE runs the project's channel between
// two agents of this process once, messages of SIZE bytes, for a profiler to watch (through coturn
// in forced relay with "relay" after SIZE, through its TLS port with "relay-tls").
// bench_datachannel peer sender|receiver TOTAL CEILING SIZE is one peer of (a), as
// datachannel_peer.js is for libwebrtc, speaking its protocol over descriptor 3.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/encoding.h"
#include "p2p/bridge/bridge.h"
#include "p2p/bridge/bridge_testing.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/outbound/policy.h"
#include "p2p/sigwire/wire.h"
#include "p2p/transport/agent.h"

#include "bench_agents.h"
#include "bench_timing.h"

extern char** environ;

namespace {

using namespace kiv;
using namespace kiv::p2p;
using Steady = std::chrono::steady_clock;

constexpr std::uint64_t kCeiling = 4 << 20;
// Each receiver (the project's and libwebrtc's alike) reports its reads to its sender once another
// this many bytes have been read, and at the end: a line per message cost the node receiver's JS
// thread a tenth of its processor time with 16 KiB messages.
constexpr std::uint64_t kProgressBytes = 256 << 10;
// A round whose rate is below this share of its side's median is printed as a stall.
constexpr double kStallShare = 0.5;
constexpr int kRounds = 9;
const std::vector<std::size_t> kSizes = {16384, bridge::kMaxFramePayload + 1};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_datachannel: %s\n", what.c_str());
  std::exit(1);
}

using Agents = bench::LoopbackAgents;

// How far the receiver has read; the sender waits on it.
struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t read = 0;
  void Add(std::uint64_t n) {
    std::lock_guard lock(mu);
    read += n;
    cv.notify_all();
  }
  void WaitRoom(std::uint64_t sent, std::uint64_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sent - read + n <= kCeiling; });
  }
};

// Context switches of this process so far (every thread): the waits it woke from (voluntary) and
// the times it was put off a processor for another (involuntary).
struct Switches {
  double voluntary = 0, involuntary = 0;
};
Switches SwitchesOf() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return {static_cast<double>(u.ru_nvcsw), static_cast<double>(u.ru_nivcsw)};
}

// One run of (a): its rate and the CPU time its peers spent.
struct Run {
  double mbps = 0;
  double cpu_seconds = 0;
  // The project's side only: the sender's datagrams per MiB carried and per send call, and the
  // receiver's (acknowledgements) per send call.
  double packets_per_mib = 0, sender_batch = 0, receiver_batch = 0;
  // The project's peers in processes of their own: the sender's connect, in ms, from the offer to
  // the answer handled, to the pair ICE selected, to the connected state (DTLS), to the channel
  // open (SCTP).
  double signalling_ms = 0, ice_ms = 0, dtls_ms = 0, sctp_ms = 0;
  // Both peers' context switches over the transfer (voluntary: wake-ups; involuntary: preempted).
  Switches switches;
};

double CPUSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// (a): total bytes in messages of `size` over the project's channel.
Run RawChannel(std::uint64_t total, std::size_t size, const std::string& turn_url = {},
               const std::string& trust_pem = {}) {
  Agents agents("kiv", turn_url, trust_pem);
  Progress progress;
  const Bytes message(size, std::byte{0x5a});
  const double cpu0 = CPUSeconds(RUSAGE_SELF);
  const auto start = Steady::now();
  std::thread receiver([&] {
    Bytes buf(size);
    std::uint64_t got = 0;
    while (got < total) {
      auto n = agents.host_ch.rwc->Read(buf);
      if (!n) Die("read: " + n.error().Text());
      got += *n;
      progress.Add(*n);
    }
  });
  std::uint64_t sent = 0;
  while (sent < total) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, total - sent));
    progress.WaitRoom(sent, n);
    auto w = agents.client_ch.rwc->Write(ByteView(message.data(), n));
    if (!w) Die("write: " + w.error().Text());
    sent += n;
  }
  receiver.join();
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  Run run{static_cast<double>(total) / seconds / 1e6, CPUSeconds(RUSAGE_SELF) - cpu0};
  const auto tx = agents.client->Stats(), rx = agents.host->Stats();
  auto per = [](std::uint64_t a, std::uint64_t b) { return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b); };
  run.packets_per_mib = per(tx.packets_sent, total >> 20);
  run.sender_batch = per(tx.packets_sent, tx.send_calls);
  run.receiver_batch = per(rx.packets_sent, rx.send_calls);
  return run;
}

// (b): MB/s of total TCP bytes carried by two bridges over the project's channel.
double Bridged(std::uint64_t total) { return static_cast<double>(total) / bench::TwoBridgesSeconds(total) / 1e6; }

// One peer of (a) in a process of its own: its role's process, joined to the other peer at
// descriptor 3, its standard output a pipe. `program` is looked up on the PATH; `env` replaces the
// variable of its name.
struct PeerProcess {
  pid_t pid = -1;
  int out = -1;

  PeerProcess(const char* program, std::vector<std::string> args, int link, const std::string& env = {}) {
    std::vector<char*> argv = {const_cast<char*>(program)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    const std::string env_name = env.substr(0, env.find('=') + 1);
    for (char** e = environ; *e != nullptr; ++e) {
      if (env_name.empty() || std::strncmp(*e, env_name.c_str(), env_name.size()) != 0) envp.push_back(*e);
    }
    if (!env.empty()) envp.push_back(const_cast<char*>(env.c_str()));
    envp.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) Die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, link, 3);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    if (::posix_spawnp(&pid, program, &actions, nullptr, argv.data(), envp.data()) != 0) Die(program);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    out = pipe_fds[0];
  }

  // What it printed, once it has ended; it must end well.
  std::string Finish() {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      Die("a peer failed: " + text);
    }
    return text;
  }
};

std::vector<std::string> PeerArgs(const char* role, std::uint64_t total, std::size_t size) {
  return {role, std::to_string(total), std::to_string(kCeiling), std::to_string(size)};
}

// (a) for the reference: a sender and a receiver, each a node process of its own.
Run Reference(std::uint64_t total, std::size_t size) {
  int link[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) Die("socketpair");
  const char* peers = std::getenv("KIV_TEST_PEERS");
  const std::string node_path = "NODE_PATH=" + std::string(peers ? peers : "/opt/kiv-test-peers") + "/node_modules";
  auto args = [&](const char* role) {
    std::vector<std::string> a = PeerArgs(role, total, size);
    a.insert(a.begin(), KIV_BENCH_SOURCE_DIR "/datachannel_peer.js");
    return a;
  };
  PeerProcess sender("node", args("sender"), link[0], node_path);
  PeerProcess receiver("node", args("receiver"), link[1], node_path);
  ::close(link[0]);
  ::close(link[1]);
  const std::string sent = sender.Finish(), received = receiver.Finish();
  double seconds = 0, sender_cpu = 0, receiver_cpu = 0;
  Switches tx, rx;
  if (std::sscanf(sent.c_str(), "sender %lf %lf %lf %lf", &seconds, &sender_cpu, &tx.voluntary, &tx.involuntary) != 4 ||
      std::sscanf(received.c_str(), "receiver %lf %lf %lf", &receiver_cpu, &rx.voluntary, &rx.involuntary) != 3 ||
      seconds <= 0) {
    Die("the reference peers said: " + sent + received);
  }
  Run run{static_cast<double>(total) / seconds / 1e6, sender_cpu + receiver_cpu};
  run.switches = {tx.voluntary + rx.voluntary, tx.involuntary + rx.involuntary};
  return run;
}

// (a) for the project: a sender and a receiver, each this program as a peer in a process of its
// own.
Run OwnProcesses(std::uint64_t total, std::size_t size) {
  int link[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) Die("socketpair");
  auto args = [&](const char* role) {
    std::vector<std::string> a = PeerArgs(role, total, size);
    a.insert(a.begin(), "peer");
    return a;
  };
  PeerProcess sender("/proc/self/exe", args("sender"), link[0]);
  PeerProcess receiver("/proc/self/exe", args("receiver"), link[1]);
  ::close(link[0]);
  ::close(link[1]);
  const std::string sent = sender.Finish(), received = receiver.Finish();
  Run run;
  double seconds = 0, sender_cpu = 0, receiver_cpu = 0;
  Switches tx, rx;
  if (std::sscanf(sent.c_str(), "sender %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &seconds, &sender_cpu,
                  &run.packets_per_mib, &run.sender_batch, &run.signalling_ms, &run.ice_ms, &run.dtls_ms, &run.sctp_ms,
                  &tx.voluntary, &tx.involuntary) != 10 ||
      std::sscanf(received.c_str(), "receiver %lf %lf %lf %lf", &receiver_cpu, &run.receiver_batch, &rx.voluntary,
                  &rx.involuntary) != 4 ||
      seconds <= 0) {
    Die("the project's peers said: " + sent + received);
  }
  run.switches = {tx.voluntary + rx.voluntary, tx.involuntary + rx.involuntary};
  run.mbps = static_cast<double>(total) / seconds / 1e6;
  run.cpu_seconds = sender_cpu + receiver_cpu;
  return run;
}

// The peer's end of the signalling socket at descriptor 3: whole lines each way.
class PeerLink {
 public:
  void Send(const std::string& line) {
    std::lock_guard lock(mu_);
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(3, text.data() + done, text.size() - done);
      if (n <= 0) Die("peer link write");
      done += static_cast<std::size_t>(n);
    }
  }
  // The next line; false once the other end has closed.
  bool Next(std::string& line) {
    for (;;) {
      const std::size_t at = pending_.find('\n');
      if (at != std::string::npos) {
        line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return true;
      }
      char buf[4096];
      const ssize_t n = ::read(3, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  std::mutex mu_;
  std::string pending_;
};

std::string Word(const std::string& line) { return line.substr(0, line.find(' ')); }
std::string Rest(const std::string& line) {
  const std::size_t at = line.find(' ');
  return at == std::string::npos ? std::string() : line.substr(at + 1);
}

std::string DescriptionLine(const char* kind, const transport::SessionDescription& d) {
  const auto* p = reinterpret_cast<const std::byte*>(d.sdp.data());
  return std::string(kind) + " " + encoding::HexEncode(ByteView(p, d.sdp.size()));
}

transport::SessionDescription DescriptionOf(const char* type, const std::string& line) {
  auto sdp = encoding::HexDecode(Rest(line));
  if (!sdp) Die("peer link: a description");
  return transport::SessionDescription{type, std::string(reinterpret_cast<const char*>(sdp->data()), sdp->size())};
}

// One peer of (a): the sender offers the channel and sends `total` bytes in messages of `size`,
// never more than `ceiling` sent and not yet read; the receiver reads them and reports its reads
// every kProgressBytes.
// The protocol, the timing and the printed lines are datachannel_peer.js's, the sender's and the
// receiver's line followed by the figures of their datagrams.
[[noreturn]] void RunPeer(const std::string& role, std::uint64_t total, std::uint64_t ceiling, std::size_t size) {
  const bool sender = role == "sender";
  transport::TransportConfig cfg;
  cfg.SID = bridge::testing::kSid;
  cfg.IncludeLoopback = true;
  if (auto policy = outbound::Policy::New({})) cfg.OutboundPolicy = *policy;
  // The connect's moments, on the sender: the answer handled, the pair ICE selected, the connected
  // state (DTLS), the channel open (SCTP and the channel's own open).
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Steady::time_point> answered, selected, connected;
  auto made = transport::NewAgent(
      [&](transport::PeerState state) {
        std::lock_guard lock(mu);
        if (state == transport::PeerState::kConnected && !connected) connected = Steady::now();
      },
      cfg);
  if (!made) Die("agent");
  std::shared_ptr<transport::Agent> agent = *made;
  agent->OnSelectedPairChange([&](const transport::stack::CandidatePair&) {
    std::lock_guard lock(mu);
    if (!selected) selected = Steady::now();
  });
  PeerLink link;
  agent->OnLocalCandidate([&link](const sigwire::ICECandidate& c) {
    if (auto json = sigwire::CandidateJSON(c)) link.Send("candidate " + *json);
  });
  bool peer_ready = false, link_closed = false;
  std::uint64_t read = 0;
  // Candidates wait for the description they belong with.
  bool described = false;
  std::vector<sigwire::ICECandidate> early;
  auto add_candidate = [&](const sigwire::ICECandidate& c) {
    if (!described) {
      early.push_back(c);
      return;
    }
    (void)agent->AddRemoteCandidate(c);
  };
  auto described_now = [&] {
    described = true;
    for (const auto& c : early) (void)agent->AddRemoteCandidate(c);
    early.clear();
  };
  std::thread reader([&] {
    std::string line;
    while (link.Next(line)) {
      const std::string word = Word(line);
      if (word == "offer") {
        auto answer = agent->AcceptOffer(DescriptionOf("offer", line));
        if (!answer) Die("accept: " + answer.error().Text());
        link.Send(DescriptionLine("answer", *answer));
        described_now();
      } else if (word == "answer") {
        if (!agent->HandleAnswer(DescriptionOf("answer", line))) Die("answer");
        {
          std::lock_guard lock(mu);
          answered = Steady::now();
        }
        described_now();
      } else if (word == "candidate") {
        auto c = sigwire::ParseCandidate(Rest(line));
        if (c) add_candidate(*c);
      } else {
        std::lock_guard lock(mu);
        if (word == "ready") peer_ready = true;
        if (word == "read") read = std::strtoull(Rest(line).c_str(), nullptr, 10);
        cv.notify_all();
      }
    }
    std::lock_guard lock(mu);
    link_closed = true;
    cv.notify_all();
  });
  reader.detach();  // it ends with the process
  const auto connect_start = Steady::now();
  if (sender) {
    auto offer = agent->OfferInit("kiv");
    if (!offer) Die(offer.error().Text());
    link.Send(DescriptionLine("offer", *offer));
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    if (!agent->Ready()->Wait(ctx)) Die("the channel did not open");
  }
  const auto opened = Steady::now();
  auto ch = agent->Channel();
  if (!ch) Die("channel");
  if (!sender) {
    link.Send("ready");
    Bytes buf(size);
    std::uint64_t got = 0;
    double cpu0 = -1;
    Switches switched0;
    std::uint64_t reported = 0;
    while (got < total) {
      auto n = ch->rwc->Read(buf);
      if (!n) Die("read: " + n.error().Text());
      if (cpu0 < 0) {  // the data came before the word to start
        cpu0 = CPUSeconds(RUSAGE_SELF);
        switched0 = SwitchesOf();
      }
      got += *n;
      if (got - reported >= kProgressBytes || got >= total) {
        reported = got;
        link.Send("read " + std::to_string(got));
      }
    }
    const auto stats = agent->Stats();
    const Switches switched = SwitchesOf();
    std::printf("receiver %f %f %f %f\n", CPUSeconds(RUSAGE_SELF) - cpu0,
                stats.send_calls == 0 ? 0.0 : static_cast<double>(stats.packets_sent) / static_cast<double>(stats.send_calls),
                switched.voluntary - switched0.voluntary, switched.involuntary - switched0.involuntary);
    std::fflush(stdout);
    // The sender ends the run by closing the link; until then this end still acknowledges.
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return link_closed; });
    }
    (void)agent->Close();
    std::_Exit(0);  // the figures are out; the agent's threads end with the process
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return peer_ready; });
  }
  link.Send("go");
  const double cpu0 = CPUSeconds(RUSAGE_SELF);
  const Switches switched0 = SwitchesOf();
  const auto start = Steady::now();
  const Bytes message(size, std::byte{0x5a});
  std::uint64_t sent = 0;
  while (sent < total) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, total - sent));
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return sent - read + n <= ceiling; });
    }
    auto w = ch->rwc->Write(ByteView(message.data(), n));
    if (!w) Die("write: " + w.error().Text());
    sent += n;
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return read >= total; });
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  const double cpu = CPUSeconds(RUSAGE_SELF) - cpu0;
  const Switches switched = SwitchesOf();
  const auto stats = agent->Stats();
  auto per = [](std::uint64_t a, std::uint64_t b) { return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b); };
  double phases[4] = {-1, -1, -1, -1};  // signalling, ICE, DTLS, SCTP: ms; -1 where not seen in order
  {
    std::lock_guard lock(mu);
    const std::optional<Steady::time_point> moments[5] = {connect_start, answered, selected, connected, opened};
    for (int i = 0; i < 4; ++i) {
      if (moments[i] && moments[i + 1] && *moments[i + 1] >= *moments[i]) {
        phases[i] = std::chrono::duration<double, std::milli>(*moments[i + 1] - *moments[i]).count();
      }
    }
  }
  std::printf("sender %f %f %f %f %f %f %f %f %f %f\n", seconds, cpu, per(stats.packets_sent, total >> 20),
              per(stats.packets_sent, stats.send_calls), phases[0], phases[1], phases[2], phases[3],
              switched.voluntary - switched0.voluntary, switched.involuntary - switched0.involuntary);
  std::fflush(stdout);
  ::shutdown(3, SHUT_RDWR);
  (void)agent->Close();
  std::_Exit(0);
}

double MsPerMiB(double cpu_seconds, std::uint64_t total) {
  return 1000.0 * cpu_seconds / (static_cast<double>(total) / (1 << 20));
}

// The median of the rounds' ratios with their lowest and highest: "1.23x (rounds 1.10x .. 1.31x)".
std::string RatioSpread(const std::vector<double>& ratios, const char* format) {
  auto one = [format](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, v);
    return std::string(buf);
  };
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  return one(bench::Median(ratios)) + " (rounds " + one(*lo) + " .. " + one(*hi) + ")";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 5 && std::strcmp(argv[1], "peer") == 0) {
    RunPeer(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
            std::strtoull(argv[5], nullptr, 10));
  }
  const std::uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64u << 20;
  if (argc > 3 && std::strcmp(argv[2], "own") == 0) {
    const std::size_t size = std::strtoull(argv[3], nullptr, 10);
    // "relay": through coturn on loopback, both agents in forced relay; "relay-tls": the same
    // through coturn's TLS port (TURN over TLS, as a network that lets only 443 out leaves it).
    std::unique_ptr<outbound::testing::Process> turn;
    std::unique_ptr<outbound::testing::TestPKI> pki;
    std::string turn_url, trust_pem;
    char dir[] = "/tmp/kiv-bench-relay-XXXXXX";
    const bool tls = argc > 4 && std::strcmp(argv[4], "relay-tls") == 0;
    if (tls) {
      // An address of its own on loopback: coturn's TLS port is 443.
      const std::string ip = "127.0.61.7";
      pki = std::make_unique<outbound::testing::TestPKI>();
      turn = outbound::testing::StartCoturn(ip, pki->Issue({"relay.test"}, {ip}), "kivuser", "kivpass", pki->dir());
      if (!turn || !turn->started()) Die("coturn did not start");
      turn_url = "turns:" + ip + ":443?transport=tcp";
      trust_pem = pki->ca_pem();
    } else if (argc > 4 && std::strcmp(argv[4], "relay") == 0) {
      if (::mkdtemp(dir) == nullptr) Die("mkdtemp");
      const std::string ip = "127.0.0.1";
      const std::uint16_t port = outbound::testing::FreePort(ip);
      turn = outbound::testing::StartCoturnRelay(ip, port, "kivuser", "kivpass", dir);
      if (!turn || !turn->started()) Die("coturn did not start");
      turn_url = "turn:" + ip + ":" + std::to_string(port) + "?transport=udp";
    }
    const Run run = RawChannel(total, size, turn_url, trust_pem);
    if (turn && !tls) (void)std::system((std::string("rm -rf ") + dir).c_str());
    std::printf("own%s, messages of %zu bytes: %.1f MB/s %.2f ms CPU/MiB; sender %.0f datagrams/MiB, %.2f per send"
                " call; receiver %.2f per send call\n",
                tls ? " relayed over TLS" : turn ? " relayed" : "", size, run.mbps, MsPerMiB(run.cpu_seconds, total),
                run.packets_per_mib, run.sender_batch, run.receiver_batch);
    bench::PrintLoad();
    return 0;
  }
  std::printf("data channel, %llu MiB per run, ceiling %llu MiB in flight, reads reported every %llu KiB, median of %d "
              "rounds, the sides'\n"
              "rounds interleaved; in (a) each peer alone in a process of its own, the project's as libwebrtc's\n",
              static_cast<unsigned long long>(total >> 20), static_cast<unsigned long long>(kCeiling >> 20),
              static_cast<unsigned long long>(kProgressBytes >> 10), kRounds);
  bench::PrintLoad();
  constexpr bench::Aim kRateAim = bench::AtLeast(2);  // own rate / libwebrtc's, every size
  bench::Verdicts verdicts;
  constexpr std::size_t kBridgeSize = bridge::kMaxFramePayload + 1;
  for (std::size_t size : kSizes) {
    // Sides: 0 the project's channel, 1 libwebrtc's; at the bridge's frame size also 2 the
    // project's channel in this process and 3 two bridges over it.
    const int sides = size == kBridgeSize ? 4 : 2;
    std::vector<double> own_mbps, own_cpu, ref_mbps, ref_cpu, raw_mbps, bridged_mbps;
    std::vector<double> rate_ratio, cpu_ratio, bridged_ratio;
    std::vector<double> own_packets, own_batch, own_ack_batch;
    std::vector<double> signalling, ice, dtls, sctp;
    std::vector<double> own_woken, own_preempted, ref_woken, ref_preempted;  // per MiB, both peers
    const double mib = static_cast<double>(total) / (1 << 20);
    for (int r = 0; r < kRounds; ++r) {
      double own = 0, own_ms = 0, ref = 0, ref_ms = 0, raw = 0, bridged = 0;
      for (int k = 0; k < sides; ++k) {
        switch ((k + r) % sides) {
          case 0: {
            const Run run = OwnProcesses(total, size);
            own = run.mbps;
            own_ms = MsPerMiB(run.cpu_seconds, total);
            own_packets.push_back(run.packets_per_mib);
            own_batch.push_back(run.sender_batch);
            own_ack_batch.push_back(run.receiver_batch);
            signalling.push_back(run.signalling_ms);
            ice.push_back(run.ice_ms);
            dtls.push_back(run.dtls_ms);
            sctp.push_back(run.sctp_ms);
            own_woken.push_back(run.switches.voluntary / mib);
            own_preempted.push_back(run.switches.involuntary / mib);
            break;
          }
          case 1: {
            const Run run = Reference(total, size);
            ref = run.mbps;
            ref_ms = MsPerMiB(run.cpu_seconds, total);
            ref_woken.push_back(run.switches.voluntary / mib);
            ref_preempted.push_back(run.switches.involuntary / mib);
            break;
          }
          case 2:
            raw = RawChannel(total, size).mbps;
            break;
          default:
            bridged = Bridged(total);
        }
      }
      own_mbps.push_back(own);
      own_cpu.push_back(own_ms);
      ref_mbps.push_back(ref);
      ref_cpu.push_back(ref_ms);
      rate_ratio.push_back(own / ref);
      cpu_ratio.push_back(ref_ms / own_ms);
      if (sides == 4) {
        raw_mbps.push_back(raw);
        bridged_mbps.push_back(bridged);
        bridged_ratio.push_back(1.0 - bridged / raw);
      }
    }
    bench::PrintLoad();
    std::printf("(a) messages of %6zu bytes: own %7.1f MB/s %6.2f ms CPU/MiB, libwebrtc %7.1f MB/s %6.2f ms CPU/MiB:"
                " rate %s, CPU %s\n",
                size, bench::Median(own_mbps), bench::Median(own_cpu), bench::Median(ref_mbps), bench::Median(ref_cpu),
                RatioSpread(rate_ratio, "%.2fx").c_str(), RatioSpread(cpu_ratio, "%.2fx").c_str());
    char own_figure[64], ref_figure[64];
    std::snprintf(own_figure, sizeof own_figure, "own %.1f MB/s", bench::Median(own_mbps));
    std::snprintf(ref_figure, sizeof ref_figure, "libwebrtc %.1f MB/s", bench::Median(ref_mbps));
    verdicts.Add("rate, own / libwebrtc, messages of " + std::to_string(size) + " bytes", kRateAim, rate_ratio,
                 own_figure, ref_figure);
    std::snprintf(own_figure, sizeof own_figure, "own %.2f ms CPU/MiB", bench::Median(own_cpu));
    std::snprintf(ref_figure, sizeof ref_figure, "libwebrtc %.2f ms CPU/MiB", bench::Median(ref_cpu));
    verdicts.Add("CPU per MiB, libwebrtc / own, messages of " + std::to_string(size) + " bytes", bench::NoAim(),
                 cpu_ratio, own_figure, ref_figure);
    // The rounds the medians above would hide: any side's run below kStallShare of its median.
    auto stalls = [&](const char* side, const std::vector<double>& mbps) {
      const double median = bench::Median(mbps);
      for (std::size_t i = 0; i < mbps.size(); ++i) {
        if (mbps[i] < kStallShare * median) {
          std::printf("    stalled round: %s, round %zu of %zu, %.1f MB/s against its median %.1f\n", side, i + 1,
                      mbps.size(), mbps[i], median);
        }
      }
    };
    stalls("own", own_mbps);
    stalls("libwebrtc", ref_mbps);
    std::printf("    every round, MB/s: own");
    for (double v : own_mbps) std::printf(" %.1f", v);
    std::printf("; libwebrtc");
    for (double v : ref_mbps) std::printf(" %.1f", v);
    std::printf("\n");
    std::printf("    context switches per MiB, both peers (medians): own %.0f wake-ups, %.0f preempted; libwebrtc %.0f"
                " wake-ups, %.0f preempted\n",
                bench::Median(own_woken), bench::Median(own_preempted), bench::Median(ref_woken),
                bench::Median(ref_preempted));
    std::printf("    own sender: %.0f datagrams/MiB, %.2f datagrams per send call; receiver %.2f per send call\n",
                bench::Median(own_packets), bench::Median(own_batch), bench::Median(own_ack_batch));
    std::printf("    own connect (the sender's, medians): offer to answer %.1f ms, to the pair selected (ICE)"
                " %.1f ms, to connected (DTLS) %.1f ms, to the channel open (SCTP) %.1f ms; the slowest round's"
                " whole connect %.1f ms\n",
                bench::Median(signalling), bench::Median(ice), bench::Median(dtls), bench::Median(sctp), [&] {
                  double worst = 0;
                  for (std::size_t i = 0; i < signalling.size(); ++i) {
                    worst = std::max(worst, signalling[i] + ice[i] + dtls[i] + sctp[i]);
                  }
                  return worst;
                }());
    if (sides == 4) {
      for (double& v : bridged_ratio) v *= 100.0;
      std::printf("(b) TCP through two bridges: %8.1f MB/s against the raw channel's %8.1f MB/s in this process in the"
                  " same rounds: overhead %s\n",
                  bench::Median(bridged_mbps), bench::Median(raw_mbps), RatioSpread(bridged_ratio, "%.1f%%").c_str());
    }
  }
  verdicts.Print();
  return 0;
}
