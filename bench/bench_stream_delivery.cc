// Bytes into the stream worker through the service's delivery, against socat, in one run.
//   delivery: per connection, what a served Stream connection does before its first byte: the
//     credential prelude on an in-memory data channel (a scripted controller's request, the host's
//     binding checks, the reservation through the service delivery and its provider, the offer,
//     the controller's accept, the commit: the ticket installed over the ingress pipe, the grant,
//     the socket to 127.0.0.1:3391 opened and its preface admitted by a stand-in worker, then the
//     ready record read by the controller), then the byte bridge between that data channel and
//     the socket; the application writes into the channel's far end, the worker's side of the
//     socket is the sink. The provider is the service's, under the service's authority; stand-ins
//     take the places that need the machine service or a served session: the device manager's
//     stream admission and the broker's grants (answering at once), the broker commit around
//     each publication (runs it), the generation's custody (no files), and the session authority
//     around the prelude's record writes and its reservation and socket hooks (runs them).
//   socat: the application writes to a loopback socket, socat relays it to a loopback sink.
//   floor: the delivery's fake channel pair, writer and sink, with one bare relay thread in place
//     of the delivery (channel frames to a loopback TCP connection, the sink at its far end): the
//     share of the rate the in-memory channel stand-in itself sets (one mutex, the writer spinning
//     on its buffered amount), which the socat ratio carries too.
// Both move the same bytes in the same message size, the writer kept at most kCeiling bytes
// ahead of what the channel has taken (TCP's own window does this for socat); the sink reads
// them all. The three sides run in the same rounds, the order rotating from round to round.
// Printed: the median rate of each side, the median of the rounds' ratios of the delivery to
// socat (aim: 0.7 or more) and to the floor, the floor's of socat, and each side's setup time per
// connection with the median of the rounds' ratios of the two: for the delivery, from the controller's first record (the clock read on its own
// thread as it goes to write it) to the ready record read by it and the prelude's return (the
// socket in hand); for socat, from the connect to socat's onward
// connection accepted by the sink. The rate is timed after the setup on the delivery's and
// socat's sides. The bench's own threads (the controller, the bridging task, the writer and the
// floor's relay; socat's sink) are started before the clock they sit under, and the clock starts
// only once each of the delivery's and the floor's has run up to its gate; the threads the
// bridge starts itself are timed (the prelude starts none: its records are written on the
// serving thread). A thread's start is timed on its own before each delivery round and printed
// beside the setup, as a gauge of the machine's load: a setup that started a thread would pay
// it (several milliseconds on a loaded machine). The reservation's retirement after each
// connection is not timed.
// The delivery's and the floor's bytes cross one loopback connection (bridge or relay to sink),
// socat's two with its relay process between them.
// The run enters a network namespace of its own (root), so that port 3391 is free.
// Usage: bench_stream_delivery [total-bytes]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/bridge/bridge.h"
#include "p2p/bridge/bridge_testing.h"
#include "p2p/bridge/conn.h"
#include "p2p/ruri/hostbridge.h"
#include "p2p/ruri/streambootstrap.h"
#include "p2p/ruri/streambootstrap_testing.h"
#include "p2p/ruri/streamdelivery.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "p2p/streamhost/delivery.h"
#include "p2p/streamhost/provider.h"
#include "p2p/streamhost/provider_testing.h"
#include "p2p/streamhost/worker.h"
#include "p2p/streamhost/worker_testing.h"
#include "p2p/transport/channel_testing.h"

#include "bench_timing.h"

extern char** environ;

namespace {

using namespace kiv;
using namespace kiv::p2p;
namespace sc = kiv::p2p::streamcredentialv1;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kMessage = 16384;
constexpr std::uint64_t kCeiling = 4 << 20;
constexpr int kWarmup = 1;
constexpr int kRounds = 11;
constexpr uint16_t kSocatPort = 39101;
constexpr uint16_t kSinkPort = 39102;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_stream_delivery: %s\n", what.c_str());
  std::exit(1);
}

double Since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

streamhost::ID16 Id(int n) {
  streamhost::ID16 id{};
  id[0] = std::byte{static_cast<uint8_t>(n)};
  id[15] = std::byte{0x5A};
  return id;
}

// Threads started before a timed stretch wait here, so that the stretch holds no thread's start
// (socat's side likewise has its sink thread waiting in accept before its clock starts): Open
// waits until every one of them has arrived, so that each has run before the clock starts.
class StartGate {
 public:
  explicit StartGate(int threads) : expected_(threads) {}
  void Wait() {
    arrived_.fetch_add(1);
    arrived_.notify_all();
    open_.wait(false);
  }
  void Open() {
    for (int a = arrived_.load(); a < expected_; a = arrived_.load()) arrived_.wait(a);
    open_.store(true);
    open_.notify_all();
  }

 private:
  const int expected_;
  std::atomic<int> arrived_{0};
  std::atomic<bool> open_{false};
};

// Seconds from a thread's construction to its first statement, on this machine as loaded now.
double ThreadStart() {
  Steady::time_point at;
  const Steady::time_point t = Steady::now();
  std::thread th([&] {
    at = Steady::now();
  });
  th.join();
  return std::chrono::duration<double>(at - t).count();
}

// The application's side of the channel: data frames of kMessage payload bytes, kept at most
// kCeiling bytes ahead of what the far end has read, then the FIN frame.
void WriteFrames(transport::testing::FakeChannelEnd& peer, std::uint64_t total) {
  Bytes message(1 + kMessage, std::byte{0x61});
  message[0] = std::byte{bridge::kFrameData};
  for (std::uint64_t sent = 0; sent < total; sent += kMessage) {
    while (peer.BufferedAmount() > kCeiling) std::this_thread::yield();
    if (!peer.Write(message)) Die("channel write");
  }
  const Bytes fin{std::byte{bridge::kFrameFIN}};
  if (!peer.Write(fin)) Die("channel write");
}

// Reads up to n bytes through one 64 KiB buffer, counting them, as the stand-in worker's sink
// does; gives how many came.
std::size_t CountBytes(int fd, std::size_t n) {
  std::vector<char> buf(std::size_t{1} << 16);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf.data(), std::min(buf.size(), n - got));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// A round's figures: the rate and the setup time; for the delivery also the setup's parts: up to
// the reservation, from there to the socket in hand, from there to the ready record read.
struct Figures {
  double rate = 0;
  double setup = 0;
  double reserved = 0, socket = 0, ready = 0;
};

// The service's worker connection over the stand-in worker, as the delivery holds it.
struct Delivery {
  Delivery() : fake(streamhost::testing::TestGeneration()) {
    if (!fake.listening()) Die("the stand-in worker cannot listen on 127.0.0.1:3391");
    lease.Epoch = Id(9);
    lease.Revision = 3;
    lease.Generation = 4;
    lease.Mode = 2;
    streamhost::ServiceWorkerDeps deps;
    deps.manager = admission;
    deps.brokerLease = lease;
    deps.ingress = fake.LinkChannel();
    deps.peer_instance = 77;
    deps.peer_pid = 4077;
    deps.generation = streamhost::testing::TestGeneration();
    deps.current = [] { return true; };
    deps.reap = [](const Context&, uint32_t, uint64_t) { return Ok(); };
    deps.inputDrained = [](const Context&, const streamhost::ID16&) { return Ok(); };
    deps.open_admission = [this](const Context&) -> Result<std::unique_ptr<streamhost::AdmissionClient>> {
      return std::unique_ptr<streamhost::AdmissionClient>(
          new streamhost::testing::FakeAdmissionClient(lease, &grants, &grants_mu));
    };
    deps.report_failure = [](std::string_view check, const Error& e) {
      std::fprintf(stderr, "worker check %.*s: %s\n", static_cast<int>(check.size()), check.data(), e.Text().c_str());
    };
    deps.clock = &SystemClock();
    worker = std::make_shared<streamhost::serviceWorker>(std::move(deps));
    worker->StartReports();
    Result<streamhost::Provider> provider =
        streamhost::newProvider(std::make_shared<streamhost::serviceAuthority>(
                                    admission, [] { return true; },
                                    [](const Context&, const streamhost::Step& step) { return step(); }, nullptr),
                                worker,
                                std::make_shared<streamhost::testing::FakeCustody>(),
                                streamhost::testing::TestPassword(), streamhost::testing::TestGeneration(), SystemClock());
    if (!provider) Die("provider: " + provider.error().Text());
    credentials = std::make_unique<ruri::ServiceStreamCredentials>(
        std::make_shared<streamhost::ServiceDelivery>(Context::Background(), *provider, nullptr, nullptr));
  }
  ~Delivery() {
    credentials.reset();
    worker->close();
    (void)worker->done().Wait(Context::Background());
  }

  Figures Round(int n, std::uint64_t total) {
    Figures f;
    const Context ctx = Context::Background();
    auto [host_end, peer_end] = transport::testing::NewFakeChannelPair({});
    // The session as the serving loop binds it: host, session, device and enrollment ids and the
    // two DTLS certificate fingerprints; a legacy session has no attempt id.
    char sid[33];
    std::snprintf(sid, sizeof sid, "%032x", 0xb000 + n);
    const sc::VerifiedBindingInput binding{"m1c",
                                           "0123456789abcdefghjkmnpqrstvwxyz",
                                           sid,
                                           std::string(64, 'c'),
                                           "enrollment-0123456",
                                           "",
                                           std::string(64, 'd'),
                                           std::string(64, 'e')};
    sc::Setup setup;
    setup.HostID = binding.HostID;
    setup.SID = binding.SID;
    setup.DeviceID = binding.DeviceID;
    setup.EnrollmentID = binding.EnrollmentID;
    setup.AttemptID = binding.AttemptID;
    setup.AccessRevision = 1;
    setup.CancellationEpoch = 1;
    setup.Deadline = SystemClock().Now() + 60s;
    std::unique_ptr<ruri::StreamDataChannel> host_stream = ruri::NewChannelStream(host_end);
    std::unique_ptr<ruri::StreamDataChannel> controller_stream = ruri::NewChannelStream(peer_end);
    ruri::StreamPublish publish = [](bool, const std::function<Status()>& effect, const sc::Setup&) {
      return effect();
    };
    Steady::time_point t0, at_reservation, at_socket;
    ruri::StreamOnReservation on_reservation = [&](const std::shared_ptr<sc::Reservation>&) {
      at_reservation = Steady::now();
      return Ok();
    };
    ruri::StreamOnSocket on_socket = [&](int) {
      at_socket = Steady::now();
      return Ok();
    };

    ruri::testing::ControllerResult answered;
    StartGate exchange(1);
    // The clock starts in the controller as it goes to write its request, so that the gate's own
    // wake-up is not timed.
    std::thread controller([&] {
      exchange.Wait();
      t0 = Steady::now();
      answered = ruri::testing::RunController(*controller_stream, binding, ruri::testing::Controller{});
    });
    exchange.Open();
    Result<ruri::HostStreamPreludeResult> prelude =
        ruri::hostStreamPrelude(ctx, host_stream.get(), credentials.get(), publish, on_reservation, on_socket,
                                binding, setup);
    controller.join();
    f.setup = Since(t0);
    if (!prelude) Die("prelude: " + prelude.error().Text());
    f.reserved = std::chrono::duration<double>(at_reservation - t0).count();
    f.socket = std::chrono::duration<double>(at_socket - at_reservation).count();
    f.ready = f.setup - f.reserved - f.socket;
    if (answered.ready_kind != sc::kKindReady) Die("the controller did not read the ready record");
    const streamhost::ID16 id = fake.LastAdmitted();
    if (id == streamhost::ID16{} || id == last_id) Die("the stand-in worker admitted no new connection");
    last_id = id;
    std::shared_ptr<sc::Reservation> reservation = prelude->reservation;
    durable::UniqueFd sock = std::move(prelude->socket);

    bridge::testing::GateWorld world;
    Result<bridge::BridgeAuthorization> auth = world.AuthorizeHost(SystemClock().Now());
    if (!auth) Die("authorization: " + auth.error().Text());
    auto conn = std::make_unique<bridge::TCPConn>(sock.Release());
    StartGate bytes(2);
    std::thread bridging([&] {
      bytes.Wait();
      Result<bridge::BridgeStats> r =
          bridge::Bridge(world.host_agent, *auth, host_end.get(), host_end.get(), conn.get(), {}, SystemClock());
      if (!r) Die("bridge: " + r.error().Text());
      if (r->ChanToConnBytes != total) Die("the bridge carried " + std::to_string(r->ChanToConnBytes) + " bytes");
    });
    std::thread writer([&, peer = peer_end] {
      bytes.Wait();
      WriteFrames(*peer, total);
    });
    const Steady::time_point t1 = Steady::now();
    bytes.Open();
    // The sink reads the way socat's sink does: one 64 KiB buffer, the bytes counted.
    const std::size_t got = fake.CountAfterPreface(id, total);
    const double seconds = Since(t1);
    if (got != total) Die("the sink got " + std::to_string(got) + " bytes");
    writer.join();
    // The worker's side stays open; the bridge's other direction ends with the socket.
    (void)conn->Close();
    bridging.join();
    (void)peer_end->Close();
    if (Status s = reservation->Retire(ctx); !s) Die("retire: " + s.error().Text());
    f.rate = static_cast<double>(total) / seconds;
    return f;
  }

  streamhost::testing::FakeStreamWorker fake;
  std::shared_ptr<streamhost::testing::FakeAdmission> admission = std::make_shared<streamhost::testing::FakeAdmission>();
  streamhost::LeaseFrame lease;
  std::mutex grants_mu;
  std::vector<streamhost::StreamGrantRequest> grants;
  std::shared_ptr<streamhost::serviceWorker> worker;
  std::unique_ptr<ruri::ServiceStreamCredentials> credentials;
  streamhost::ID16 last_id{};
};

// The floor: the same fake channel pair, writer and sink, with one bare relay thread in place of
// the delivery and its bridge: it reads each frame off the channel and sends its payload to a
// loopback TCP connection whose far end is the sink. What the delivery's rate would be if the
// prelude's socket and the bridge cost nothing.
double Floor(std::uint64_t total) {
  auto [host_end, peer_end] = transport::testing::NewFakeChannelPair({});
  auto [sink, relay_end] = bridge::testing::LoopbackPair();
  StartGate bytes(2);
  std::thread relay([&, in = host_end, out = relay_end] {
    bytes.Wait();
    Bytes buf(1 + bridge::kMaxFramePayload);
    for (;;) {
      Result<std::size_t> n = in->Read(buf);
      if (!n) Die("relay read: " + n.error().Text());
      if (*n == 0) Die("relay read: an empty frame");
      if (buf[0] == std::byte{bridge::kFrameFIN}) break;
      for (std::size_t off = 1; off < *n;) {
        const ssize_t w = ::send(out, buf.data() + off, *n - off, MSG_NOSIGNAL);
        if (w <= 0) Die("relay send");
        off += static_cast<std::size_t>(w);
      }
    }
    ::shutdown(out, SHUT_WR);
  });
  std::thread writer([&, peer = peer_end] {
    bytes.Wait();
    WriteFrames(*peer, total);
  });
  const Steady::time_point t1 = Steady::now();
  bytes.Open();
  const std::size_t got = CountBytes(sink, total);
  const double seconds = Since(t1);
  if (got != total) Die("the floor's sink got " + std::to_string(got) + " bytes");
  writer.join();
  relay.join();
  (void)peer_end->Close();
  (void)host_end->Close();
  ::close(sink);
  ::close(relay_end);
  return static_cast<double>(total) / seconds;
}

int Listen(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) Die("listen");
  return s;
}

// socat relaying one connection from kSocatPort to the sink on kSinkPort.
Figures Socat(std::uint64_t total) {
  Figures f;
  const int sink = Listen(kSinkPort);
  std::string listen = "TCP4-LISTEN:" + std::to_string(kSocatPort) + ",bind=127.0.0.1,reuseaddr";
  std::string onward = "TCP4:127.0.0.1:" + std::to_string(kSinkPort);
  std::string prog = "socat";
  std::string quiet = "-b65536";
  char* argv[] = {prog.data(), quiet.data(), listen.data(), onward.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "socat", nullptr, nullptr, argv, environ) != 0) Die("socat is missing");
  std::atomic<std::uint64_t> read{0};
  std::atomic<bool> accepted{false};
  Steady::time_point t0;
  double setup = 0;
  std::thread sinker([&] {
    const int c = ::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) Die("accept");
    setup = Since(t0);
    accepted = true;
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      read += static_cast<std::uint64_t>(n);
      if (read >= total) break;
    }
    ::close(c);
  });
  // The first connect that socat's listener takes; until then the connect is refused.
  int client = -1;
  for (int i = 0; i < 10'000 && client < 0; ++i) {
    t0 = Steady::now();
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kSocatPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      client = s;
    } else {
      ::close(s);
      std::this_thread::sleep_for(1ms);
    }
  }
  if (client < 0) Die("socat does not listen");
  while (!accepted) std::this_thread::yield();
  f.setup = setup;
  const Steady::time_point t1 = Steady::now();
  std::vector<char> message(kMessage, 'a');
  for (std::uint64_t sent = 0; sent < total;) {
    const ssize_t n = ::write(client, message.data(), message.size());
    if (n <= 0) Die("write to socat");
    sent += static_cast<std::uint64_t>(n);
  }
  sinker.join();
  const double seconds = Since(t1);
  ::close(client);
  ::close(sink);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (read.load() < total) Die("the socat sink got " + std::to_string(read.load()) + " bytes");
  f.rate = static_cast<double>(total) / seconds;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (64ull << 20);
  if (total == 0 || total % kMessage != 0) Die("the total must be a positive multiple of 16384");
  if (!streamhost::testing::EnterOwnNetworkNamespace()) Die("a network namespace of its own needs root");
  Delivery delivery;
  int n = 0;
  // Three sides a round, the order rotating from round to round: socat, the delivery, the floor.
  std::vector<double> socat_rate, delivery_rate, floor_rate;
  std::vector<double> delivery_setup, socat_setup, reserved, socket, ready, thread_start;
  for (int round = 0; round < kWarmup + kRounds; ++round) {
    Figures d, so;
    double fl = 0, start = 0;
    for (int k = 0; k < 3; ++k) {
      switch ((k + round) % 3) {
        case 0: so = Socat(total); break;
        case 1:
          start = ThreadStart();
          d = delivery.Round(++n, total);
          break;
        default: fl = Floor(total);
      }
    }
    // The warm-up round is left out.
    if (round < kWarmup) continue;
    socat_rate.push_back(so.rate);
    delivery_rate.push_back(d.rate);
    floor_rate.push_back(fl);
    socat_setup.push_back(so.setup);
    delivery_setup.push_back(d.setup);
    reserved.push_back(d.reserved);
    socket.push_back(d.socket);
    ready.push_back(d.ready);
    thread_start.push_back(start);
  }
  const bench::Paired p = bench::PairRounds(socat_rate, delivery_rate);
  const bench::Paired over_floor = bench::PairRounds(floor_rate, delivery_rate);
  const bench::Paired floor_socat = bench::PairRounds(socat_rate, floor_rate);
  const bench::Paired setup_socat = bench::PairRounds(socat_setup, delivery_setup);
  // The lowest and highest of the rounds kept.
  auto spread = [](std::vector<double> v, auto format) {
    std::sort(v.begin(), v.end());
    return format(v.front()) + " .. " + format(v.back());
  };
  auto ratio = [](double v) { return bench::FormatRatio(v); };
  auto rate = [](double v) { return bench::Format(v, bench::Figure::kBytesPerSecond); };
  auto secs = [](double v) { return bench::Format(v, bench::Figure::kSeconds); };
  std::printf("bench_stream_delivery: %llu bytes per connection in %zu-byte messages\n",
              static_cast<unsigned long long>(total), kMessage);
  bench::PrintPaired("throughput", "delivery", "socat", p, bench::Figure::kBytesPerSecond,
                     "the delivery moves bytes as fast as socat");
  bench::PrintPaired("throughput against the floor", "delivery", "floor (the same fake channel, writer and sink, "
                     "a bare relay thread in place of the delivery)", over_floor, bench::Figure::kBytesPerSecond,
                     "the delivery costs nothing over the channel stand-in");
  std::printf("  rounds' ratios: delivery/socat %s, delivery/floor %s, floor/socat %s (the stand-in's own share: a "
              "delivery that cost nothing would print this of socat)\n",
              spread(p.ratios, ratio).c_str(), spread(over_floor.ratios, ratio).c_str(),
              spread(floor_socat.ratios, ratio).c_str());
  std::printf("  rates: delivery %s, floor %s, socat %s\n", spread(p.measured, rate).c_str(),
              spread(over_floor.base, rate).c_str(), spread(p.base, rate).c_str());
  std::printf("setup per connection: delivery %s (credential prelude: request to ready, the reservation, "
              "install and admitted preface inside it), socat %s (connect to onward connection); ratio %s (median of "
              "the rounds' delivery/socat, %s)\n",
              secs(bench::Median(delivery_setup)).c_str(), secs(bench::Median(socat_setup)).c_str(),
              ratio(setup_socat.ratio_median()).c_str(), spread(setup_socat.ratios, ratio).c_str());
  std::printf("  delivery setup %s; its medians: request to reservation %s, to the socket (offer, accept, commit: "
              "install, grant, dial, preface, ready report) %s, to the ready record read %s; socat setup %s\n",
              spread(delivery_setup, secs).c_str(),
              secs(bench::Median(reserved)).c_str(),
              secs(bench::Median(socket)).c_str(),
              secs(bench::Median(ready)).c_str(),
              spread(socat_setup, secs).c_str());
  std::printf("  a thread's start (construction to its first statement; the setup starts none), measured before "
              "each delivery round as a gauge of the machine's load: median %s, %s\n",
              secs(bench::Median(thread_start)).c_str(), spread(thread_start, secs).c_str());
  bench::PrintLoad();
  bench::PrintVerdict("delivery / socat, throughput", bench::AtLeast(0.7), p, bench::Figure::kBytesPerSecond, "delivery",
                      "socat");
  bench::PrintVerdict("delivery / floor, throughput", bench::NoAim(), over_floor, bench::Figure::kBytesPerSecond,
                      "delivery", "floor");
  return 0;
}
