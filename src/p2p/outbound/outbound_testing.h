// Test peers of the outbound dials, all on loopback and started by the tests themselves: a
// test CA, coturn with a TLS listener on port 443, tinyproxy with Basic credentials, a fixture
// proxy that gives the exact replies a test asks for, and a small TLS server for HTTP and
// WebSocket. A peer that cannot start fails the test (ADD_FAILURE), it never skips.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kiv::p2p::outbound::testing {

// A certificate authority minted for one test (openssl command line), and leaf certificates.
class TestPKI {
 public:
  TestPKI();
  ~TestPKI();
  const std::string& ca_pem() const { return ca_pem_; }
  struct Leaf {
    std::string cert_path, key_path, cert_pem, key_pem;
  };
  // A server certificate for DNS names and IP addresses.
  Leaf Issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips);
  // A server certificate with this common name and these DNS names (no alternative names at all
  // when dns is empty).
  Leaf IssueNamed(const std::string& common_name, const std::vector<std::string>& dns);
  const std::string& dir() const { return dir_; }

 private:
  Leaf IssueWith(const std::string& cn, const std::string& extensions);
  std::string dir_;
  std::string ca_pem_;
  int serial_ = 0;
};

// A free TCP port on ip (bound once and released).
uint16_t FreePort(const std::string& ip);

// What a child process writes to a pipe, read on a thread of its own as it comes: a child that
// logs much (coturn's usage lines, a server's line per connection) never blocks on a full pipe,
// however long the test goes without looking.
class ChildOutput {
 public:
  // Takes the pipe's read end.
  explicit ChildOutput(int fd);
  // Stops reading and closes the pipe.
  ~ChildOutput();
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;
  // Waits (real time, at most limit_ms) until the output holds text at or after `from`; its
  // position, or none once the time is up or the child closed the pipe without writing it.
  std::optional<std::size_t> WaitFor(const std::string& text, std::size_t from = 0, int limit_ms = 10'000);
  // Waits (real time, at most limit_ms) until the child closed the pipe; whether it has.
  bool WaitEnded(int limit_ms = 5'000);
  // All read so far.
  std::string Text() const;

 private:
  void Read();
  const int fd_;
  const int stop_fd_;  // eventfd: readable once stopping
  mutable std::mutex mu_;
  std::condition_variable grown_;
  std::string text_;    // guarded by mu_
  bool ended_ = false;  // the pipe was closed; guarded by mu_
  std::thread reader_;
};

// A program started by the test; its standard output and error are collected. Ended (SIGTERM,
// then reaped) on destruction.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv);
  ~Process();
  // Waits (real time, at most limit_ms) until a line containing text was printed.
  bool WaitForOutput(const std::string& text, int limit_ms = 10'000);
  std::string Output();
  bool started() const { return pid_ > 0; }
  // The child's process id, for a caller that must end it harder than SIGTERM.
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::unique_ptr<ChildOutput> output_;
};

// coturn on ip:443 (TLS) with long-term credentials user:password in realm "kiv.test"; it
// relays between loopback peers too.
std::unique_ptr<Process> StartCoturn(const std::string& ip, const TestPKI::Leaf& cert, const std::string& user,
                                     const std::string& password, const std::string& dir);

// coturn on ip:port serving TURN over UDP and TCP (no TLS) with long-term credentials
// user:password in realm "kiv.test"; it relays between loopback peers, so two agents on one
// machine can meet through it.
std::unique_ptr<Process> StartCoturnRelay(const std::string& ip, uint16_t port, const std::string& user,
                                          const std::string& password, const std::string& dir);

// tinyproxy on ip:port with Basic credentials, CONNECT to port 443 only, optionally chained to
// an upstream proxy ("host:port").
std::unique_ptr<Process> StartTinyproxy(const std::string& ip, uint16_t port, const std::string& user,
                                        const std::string& password, const std::string& upstream,
                                        const std::string& dir);

// The fixture proxy: reads one CONNECT request per connection and answers as scripted.
class FixtureProxy {
 public:
  enum class Mode {
    kTunnel,  // "200 Connection established" (padded to reply_bytes when set), then relays
    kEarly,   // "200" and early_bytes in one write, then relays
    kReply,   // the canned reply, then closes
    kSilent,  // reads the request and never answers
  };
  explicit FixtureProxy(const std::string& ip, uint16_t port = 0);
  ~FixtureProxy();
  uint16_t port() const { return port_; }
  std::string Address() const { return ip_ + ":" + std::to_string(port_); }
  void SetMode(Mode mode) { mode_ = mode; }
  void SetReply(std::string reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  // The whole reply header of kTunnel is exactly this many bytes when non-zero.
  void SetReplyBytes(std::size_t n) {
    std::lock_guard lock(mu_);
    reply_bytes_ = n;
  }
  void SetEarlyBytes(std::string bytes) {
    std::lock_guard lock(mu_);
    early_ = std::move(bytes);
  }
  // Test names resolved by the proxy: "relay.test:443" → "127.0.15.1:443".
  void Map(const std::string& authority, const std::string& address);
  // The CONNECT requests seen, whole header text.
  std::vector<std::string> Requests();
  int Connections() const { return connections_.load(); }
  // Waits (real time) until n requests were read.
  bool WaitForRequests(std::size_t n, int limit_ms = 10'000);

 private:
  void Serve(int fd);
  std::string ip_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<Mode> mode_{Mode::kTunnel};
  std::string reply_, early_;
  std::size_t reply_bytes_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> map_;
  std::vector<std::string> requests_;
  std::vector<int> fds_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A small HTTP and WebSocket server, plain or TLS.
class TestServer {
 public:
  enum class Mode {
    kHello,      // HTTP 200 "hello"
    kRedirect,   // HTTP 302 to /elsewhere
    kBigHeader,  // HTTP 200 whose header holds a field of SetHeaderPad bytes
    kWebSocket,  // WebSocket upgrade, then echoes every message, except for two commands:
                 // the text "close:<status>" closes with that status ("close:" with none),
                 // "end" ends the TCP stream without a close frame
    kHold,       // reads the request and holds it until Release()
    kStatus,     // the status and field of SetStatus, with an empty body
  };
  struct Options {
    std::string ip = "127.0.0.1";
    uint16_t port = 0;                   // any free port when 0
    const TestPKI::Leaf* tls = nullptr;  // plain when null
    bool tls11_only = false;
  };
  explicit TestServer(Options options);
  ~TestServer();
  uint16_t port() const { return port_; }
  void SetMode(Mode mode) { mode_ = mode; }
  void SetHeaderPad(std::size_t n) { header_pad_ = n; }
  // A field the 101 reply of kWebSocket carries besides its own.
  void SetUpgradeField(std::string name, std::string value) {
    std::lock_guard lock(upgrade_mu_);
    upgrade_field_ = {std::move(name), std::move(value)};
  }
  // The reply of kStatus.
  void SetStatus(unsigned status, std::string name = {}, std::string value = {}) {
    std::lock_guard lock(upgrade_mu_);
    status_ = status;
    status_field_ = {std::move(name), std::move(value)};
  }
  void Release();
  // Requests read (header text).
  std::vector<std::string> Requests();
  bool WaitForRequests(std::size_t n, int limit_ms = 10'000);
  // Connections whose peer ended them while held.
  int EndedWhileHeld() const { return ended_while_held_.load(); }
  bool WaitForEndedWhileHeld(int n, int limit_ms = 10'000);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<Mode> mode_{Mode::kHello};
  std::atomic<std::size_t> header_pad_{0};
  std::mutex upgrade_mu_;
  std::pair<std::string, std::string> upgrade_field_;
  unsigned status_ = 503;
  std::pair<std::string, std::string> status_field_;
  std::atomic<int> ended_while_held_{0};
};

// The calling thread in the named network namespace (/run/netns/<name>) until the guard ends;
// threads it starts meanwhile, and the programs they spawn, stay there. A failure to enter or
// leave is a test failure.
class NetnsThread {
 public:
  explicit NetnsThread(const std::string& name);
  ~NetnsThread();
  bool ok() const { return ok_; }
  NetnsThread(const NetnsThread&) = delete;
  NetnsThread& operator=(const NetnsThread&) = delete;

 private:
  int saved_ = -1;
  bool ok_ = false;
};

// Whether the TCP socket fd sends without delay (TCP_NODELAY set and readable).
bool NoDelaySet(int fd);

// A listening TCP socket on 127.0.0.1 and a port of the system's choosing, closed on destruction.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  bool ok() const { return port_ != 0; }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A network namespace whose name server lies: every A query is answered with `answer`
// (198.51.100.7 unless given), every other query with no record. The namespace has only its
// loopback link, which also holds `answer` and the address of the machine's first IPv4 name
// server (from /etc/resolv.conf, 127.0.0.1 when none), where the responder listens on UDP port
// 53, so this process's own resolver asks it from inside. Removed on destruction.
class LyingResolverNetns {
 public:
  explicit LyingResolverNetns(std::string answer = "198.51.100.7");
  ~LyingResolverNetns();
  LyingResolverNetns(const LyingResolverNetns&) = delete;
  LyingResolverNetns& operator=(const LyingResolverNetns&) = delete;
  bool ok() const { return ok_; }
  const std::string& answer() const { return answer_; }
  // The names asked for, as asked.
  std::vector<std::string> Queries();

  // The calling thread in the namespace until the guard ends; threads it starts meanwhile stay
  // there.
  class Inside : public NetnsThread {
   public:
    explicit Inside(const LyingResolverNetns& ns) : NetnsThread(ns.name_) {}
  };

 private:
  void Serve();
  std::string name_, answer_, server_;
  bool ok_ = false;
  int udp_fd_ = -1;
  int stop_fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> queries_;
  std::thread responder_;
};

}  // namespace kiv::p2p::outbound::testing
