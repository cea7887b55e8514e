// The attach servers' byte paths against node's ws doing the same relay, in one run:
//   (a) VNC-sized binary messages from the page through the relay to a loopback TCP sink, which
//       echoes them back through the relay to the page: the attach server's WebSocket and its
//       byte-stream view of it (the connection the RFB proxy reads and writes), against a ws
//       server that joins the same WebSocket to the same sink;
//   (b) terminal output to the page: the terminal attach server (ticket, pumps, queue, writer)
//       over a stream read from a loopback TCP source, against the ws relay sending the same
//       bytes in the same 32,768-byte messages.
// The page and the sink are one node process (attach_peer.js driver) for both sides; each relay
// is one process apart from it (this one, or a node process running attach_peer.js relay), so the
// process layout is the same. Rounds alternate sides; figures are medians of kRounds rounds
// after one warm-up, as rates of the page's bytes.
// Usage: bench_attach [scale] (a factor on the bytes moved per round, default 1).
// No aim is stated for its ratios: the verdict lines at the end print each ratio, its rounds'
// range and both sides' figures without a verdict.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "clients/localattach/terminal/server.h"
#include "clients/localattach/vnc/server.h"
#include "clients/localattach/wsserver.h"
#include "clients/rfbproxy/fdconn.h"

#include "bench_timing.h"

extern char** environ;

namespace {

// The run's comparisons, for their verdict lines at its end.
kiv::bench::Verdicts verdicts;

using namespace kiv;
using namespace kiv::clients::localattach;

constexpr int kRounds = 5;
constexpr std::string_view kOrigin = "https://app.kiv.test";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_attach: %s\n", what.c_str());
  std::exit(1);
}

// A node process with pipes to its standard input and output.
struct Node {
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;

  explicit Node(std::vector<std::string> args) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) Die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    posix_spawn_file_actions_addclose(&actions, to[1]);
    posix_spawn_file_actions_addclose(&actions, from[0]);
    args.insert(args.begin(), {"node", KIV_BENCH_SOURCE_DIR "/attach_peer.js"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string node_path = "NODE_PATH=/usr/share/nodejs";
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(node_path.data());
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), envp.data()) != 0) Die("node");
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    in = ::fdopen(to[1], "w");
    out = ::fdopen(from[0], "r");
  }
  ~Node() {
    if (in) std::fclose(in);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out) std::fclose(out);
  }
  std::string Line() {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, out)) Die("node ended");
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }
  int Port() {
    const std::string l = Line();
    if (l.rfind("port ", 0) != 0) Die("node: " + l);
    return std::stoi(l.substr(5));
  }
  // Runs one driver command; the page's bytes per second.
  double Run(const std::string& cmd, double bytes) {
    std::fprintf(in, "%s\n", cmd.c_str());
    std::fflush(in);
    const std::string l = Line();
    if (l.rfind("done ", 0) != 0) Die("driver: " + l);
    return bytes / (std::stod(l.substr(5)) / 1e9);
  }
};

// The VNC attach server's byte path: its WebSocket server and the byte-stream view the RFB proxy
// is handed, joined to the sink with one task each way.
std::shared_ptr<wsserver::Server> OurEchoRelay(int sink_port) {
  auto http = wsserver::Listen(SystemClock());
  if (!http) Die("listen");
  (*http)->Serve([sink_port](const wsserver::Request& r, wsserver::Exchange& ex) {
    auto ws = ex.Accept(vnc::kSubprotocol);
    if (!ws) return;
    auto first = (*ws)->Read(Context::Background(), vnc::kMaxAuthBytes);
    if (!first) return;
    auto sink = clients::rfbproxy::DialNumeric(Context::Background(), {"127.0.0.1", static_cast<uint16_t>(sink_port)});
    if (!sink) return;
    auto conn = std::make_shared<vnc::serverWebSocketConn>(*ws, Context::Background(),
                                                          p2p::outbound::TCPAddress{r.remote_ip, 0});
    std::shared_ptr<p2p::outbound::Conn> tcp = std::move(*sink);
    std::thread back([conn, tcp] {
      std::vector<std::byte> buf(65536);
      for (;;) {
        auto n = tcp->Read(Context::Background(), buf);
        if (!n || *n == 0 || !conn->Write(Context::Background(), ByteView(buf.data(), *n))) break;
      }
      (void)conn->Close();
    });
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = conn->Read(Context::Background(), buf);
      if (!n || *n == 0 || !tcp->Write(Context::Background(), ByteView(buf.data(), *n))) break;
    }
    (void)tcp->Close();
    back.join();
  });
  return *http;
}

// A terminal whose standard output is a TCP connection to the source, read with plain blocking
// reads (the SSH engine's output comes from memory, not through the RFB proxy's poll-based
// connection); closing it shuts the socket down, which ends a read.
class SourcedTerminal final : public clients::engine::Streamable {
 public:
  explicit SourcedTerminal(int fd) : out_(fd) {}
  ~SourcedTerminal() override { ::close(out_.fd); }
  clients::engine::Capabilities Capabilities() override { return {true, false, true, true, false}; }
  Status Close() override {
    ::shutdown(out_.fd, SHUT_RDWR);
    return Ok();
  }
  std::shared_ptr<clients::engine::OutcomeQueue> Done() override { return done_; }
  clients::engine::Surface Surface() override { return "terminal"; }
  Status Resize(int, int) override { return Ok(); }
  clients::engine::ByteReader& Stderr() override { return none_; }
  clients::engine::ByteWriteCloser& Stdin() override { return in_; }
  clients::engine::ByteReader& Stdout() override { return out_; }

 private:
  struct reader final : clients::engine::ByteReader {
    explicit reader(int f) : fd(f) {}
    Result<size_t> Read(const Context&, std::span<std::byte> buf) override {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) return Fail(Error::New("read failed"));
      return static_cast<size_t>(n);
    }
    int fd;
  } out_;
  struct empty final : clients::engine::ByteReader {
    Result<size_t> Read(const Context&, std::span<std::byte>) override { return std::size_t{0}; }
  } none_;
  struct discard final : clients::engine::ByteWriteCloser {
    Status Write(const Context&, std::span<const std::byte>) override { return Ok(); }
    Status Close() override { return Ok(); }
  } in_;
  std::shared_ptr<clients::engine::OutcomeQueue> done_ = std::make_shared<clients::engine::OutcomeQueue>(1);
};

int DialSource(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  Node driver({"driver"});
  const int sink_port = driver.Port();
  Node node_relay({"relay", std::to_string(sink_port)});
  const std::string node_addr = "127.0.0.1:" + std::to_string(node_relay.Port());

  auto ours_echo = OurEchoRelay(sink_port);
  auto lifetime = WithCancel(Context::Background());
  std::atomic<int> session{0};
  auto term = terminal::Listen(kOrigin, [sink_port](const Owner&) -> Result<std::shared_ptr<clients::engine::Streamable>> {
    const int fd = DialSource(sink_port);
    if (fd < 0) return Fail(Error::New("dial"));
    return std::shared_ptr<clients::engine::Streamable>(std::make_shared<SourcedTerminal>(fd));
  });
  if (!term) Die("terminal server");
  const auto mint = [&] {
    Owner o;
    o.Document = "doc";
    o.Session = "s" + std::to_string(session.fetch_add(1));
    o.Epoch = 1;
    o.Generation = 1;
    o.Current = [] { return true; };
    o.Lifetime = lifetime.first;
    auto d = (*term)->Broker().Mint(o);
    if (!d) Die("mint");
    return *d;
  };
  const std::string token(43, 'A');

  std::printf("bench_attach: page and sink in one node process; each relay one process apart (%d rounds, 1 warm-up)\n",
              kRounds);
  for (const std::size_t size : {std::size_t{1024}, std::size_t{65536}}) {
    const double total = (size < 4096 ? 16.0 : 128.0) * 1024 * 1024 * scale;
    const auto cmd = [&](const std::string& addr) {
      return "echo ws://" + addr + "/vnc/x kiv-vnc-v1 " + std::string(kOrigin) + " " + token + " " +
             std::to_string(static_cast<long long>(total)) + " " + std::to_string(size);
    };
    auto p = bench::Interleave(
        1, kRounds, [&] { return driver.Run(cmd(node_addr), total); },
        [&] { return driver.Run(cmd(ours_echo->Address()), total); });
    verdicts.PrintPaired("VNC echo, " + std::to_string(size) + "-byte messages (page bytes echoed per second)",
                       "attach server", "node ws", p, bench::Figure::kBytesPerSecond, "as fast as node's ws");
  }
  {
    const double total = 256.0 * 1024 * 1024 * scale;
    const std::string bytes = std::to_string(static_cast<long long>(total));
    auto p = bench::Interleave(
        1, kRounds,
        [&] {
          return driver.Run("output ws://" + node_addr + "/terminal kiv-terminal-v1 " + std::string(kOrigin) + " " + token +
                                " " + bytes,
                            total);
        },
        [&] {
          const Descriptor d = mint();
          return driver.Run("output " + d.WSURL + " kiv-terminal-v1 " + std::string(kOrigin) + " " + d.Token + " " + bytes,
                            total);
        });
    verdicts.PrintPaired("terminal output to the page (bytes per second)", "attach server", "node ws", p,
                       bench::Figure::kBytesPerSecond, "as fast as node's ws");
  }
  (void)(*term)->Close();
  ours_echo->Close();
  verdicts.Print();
  return 0;
}
