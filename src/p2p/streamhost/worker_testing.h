// A stand-in for the stream worker service on loopback, speaking the ingress messages and the
// preface as the worker does: it installs tickets for its generation, admits a socket on
// 127.0.0.1:3391 whose preface carries an installed, unused, unexpired ticket (compared over all
// 32 bytes) and reports it ready, retires connections (reporting nothing for an id it never
// installed) and answers quiescence requests. The ingress pipe is a message socket pair.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/streamhost/ingress.h"
#include "p2p/streamhost/provider_testing.h"
#include "p2p/streamhost/worker.h"

namespace kiv::p2p::streamhost::testing {

// The link's end of the ingress pipe.
class PairChannel final : public IngressChannel {
 public:
  explicit PairChannel(int fd) : fd_(fd) {}
  ~PairChannel() override { ::close(fd_); }
  Status WriteMessage(const Context&, ByteView message) override {
    if (fail_writes) return Fail(Error::New("write failed"));
    if (::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
      return Fail(Error::New("write failed"));
    }
    return Ok();
  }
  Result<Secret> ReadMessage(size_t limit) override {
    Secret buf = Secret::Zeroed(limit + 1);
    ssize_t n = ::recv(fd_, buf.Mutable().data(), limit + 1, 0);
    if (n <= 0 || static_cast<size_t>(n) > limit) return Fail(Error::New("read failed"));
    return Secret(buf.View().first(static_cast<size_t>(n)));
  }
  Status Health(bool) override { return healthy ? Ok() : Fail(Error::New("unhealthy")); }
  void Fence() override { fenced = true; }
  void Close() override {
    closes.fetch_add(1);
    ::shutdown(fd_, SHUT_RDWR);
  }
  Status CloseConfirmed(const Context&) override { return Ok(); }

  std::atomic<bool> healthy{true}, fenced{false}, fail_writes{false};
  std::atomic<int> closes{0};

 private:
  int fd_;
};

// The worker side.
class FakeStreamWorker {
 public:
  explicit FakeStreamWorker(const Generation& g) : generation_(g), listener_(kShadowPort) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
    link_fd_ = sv[0];
    fd_ = sv[1];
    pipe_thread_ = std::thread([this] { Pipe(); });
    accept_thread_ = std::thread([this] { Accept(); });
  }
  ~FakeStreamWorker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      installed_.notify_all();
    }
    ::shutdown(fd_, SHUT_RDWR);
    ::shutdown(listener_.fd(), SHUT_RDWR);
    pipe_thread_.join();
    accept_thread_.join();
    ::close(fd_);
    for (auto& [id, c] : conns_) {
      if (c.socket >= 0) ::close(c.socket);
    }
  }
  bool listening() const { return listener_.ok(); }
  // The link's end, handed over once.
  std::shared_ptr<PairChannel> LinkChannel() { return std::make_shared<PairChannel>(link_fd_); }

  // Sends any message text to the link, as a misbehaving worker would.
  void SendRaw(std::string_view text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  void Report(IngressKind kind, const ID16& id) {
    ingressData d;
    d.kind = kind;
    d.connection = id;
    ingressMessage m(d);
    auto enc = encodeIngress(&m);
    std::lock_guard lock(write_mu_);
    ::send(fd_, enc->data(), enc->size(), MSG_NOSIGNAL);
  }
  // Ends a connection from the worker's side: it is retired here and reported closed once.
  void CloseConnection(const ID16& id) {
    {
      std::lock_guard lock(mu_);
      auto it = conns_.find(id);
      if (it != conns_.end()) {
        it->second.retired = true;
        if (it->second.socket >= 0) ::shutdown(it->second.socket, SHUT_RDWR);
      }
    }
    Report(IngressKind::kIngressClosed, id);
  }
  // Messages received, by kind, in order.
  std::vector<IngressKind> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  bool Installed(const ID16& id) {
    std::lock_guard lock(mu_);
    return conns_.count(id) != 0;
  }
  // The connection whose preface was admitted last (all zero before any).
  ID16 LastAdmitted() {
    std::lock_guard lock(mu_);
    return last_admitted_;
  }
  // Reads what arrived on the admitted socket of a connection after its preface.
  std::string ReadAfterPreface(const ID16& id, size_t n) {
    int s;
    {
      std::lock_guard lock(mu_);
      s = conns_[id].socket;
    }
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(s, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // Reads up to n bytes that arrived on the admitted socket after its preface through one
  // 64 KiB buffer, as a sink that only counts them does; gives how many came.
  size_t CountAfterPreface(const ID16& id, size_t n) {
    int s;
    {
      std::lock_guard lock(mu_);
      s = conns_[id].socket;
    }
    std::vector<char> buf(size_t{1} << 16);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(s, buf.data(), std::min(buf.size(), n - got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

  std::atomic<bool> answer_ready{true};
  std::atomic<bool> answer_quiesce{true};
  std::atomic<int> admitted_count{0};  // sockets whose preface was admitted

 private:
  struct Conn {
    ID32 ticket{};
    bool bound = false;
    bool retired = false;
    int socket = -1;
  };

  void Pipe() {
    std::vector<std::byte> buf(kMaxIngressMessage + 1);
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0 || stop_) return;
      auto m = decodeIngress(ByteView(buf.data(), static_cast<size_t>(n)));
      if (!m) continue;
      const ingressData& d = *m->data();
      {
        std::lock_guard lock(mu_);
        received_.push_back(d.kind);
      }
      switch (d.kind) {
        case IngressKind::kInstallIngress: {
          if (d.setup.BootID != generation_.BootID || d.setup.WorkerID != generation_.WorkerID) break;
          std::lock_guard lock(mu_);
          if (conns_.count(d.connection) != 0) break;
          conns_[d.connection].ticket = d.ticket;
          installed_.notify_all();
          break;
        }
        case IngressKind::kRetireIngress: {
          bool had = false;
          {
            std::lock_guard lock(mu_);
            auto it = conns_.find(d.connection);
            if (it != conns_.end() && !it->second.retired) {
              it->second.retired = true;
              if (it->second.socket >= 0) ::shutdown(it->second.socket, SHUT_RDWR);
              had = true;
            }
          }
          if (had) Report(IngressKind::kIngressClosed, d.connection);
          break;
        }
        case IngressKind::kQuiesceIngress:
          if (answer_quiesce) Report(IngressKind::kIngressQuiescent, d.connection);
          break;
        default:
          break;
      }
    }
  }

  void Accept() {
    for (;;) {
      int s = ::accept(listener_.fd(), nullptr, nullptr);
      if (s < 0 || stop_) {
        if (s >= 0) ::close(s);
        return;
      }
      ID32 presented{};
      std::byte pre[kPrefaceSize];
      size_t got = 0;
      while (got < kPrefaceSize) {
        ssize_t r = ::read(s, pre + got, kPrefaceSize - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      bool admitted = false;
      ID16 id{};
      if (got == kPrefaceSize && ParsePreface(ByteView(pre, kPrefaceSize), presented) && presented != ID32{}) {
        // The admission step has 5 s: the install may still be on its way through the pipe.
        std::unique_lock lock(mu_);
        installed_.wait_for(lock, std::chrono::seconds(5), [&] {
          for (auto& [cid, c] : conns_) {
            unsigned diff = 0;
            for (size_t i = 0; i < 32; ++i) diff |= static_cast<unsigned>(c.ticket[i] ^ presented[i]);
            if (diff == 0 && !c.bound && !c.retired) {
              c.bound = true;
              c.socket = s;
              c.ticket = {};
              id = cid;
              last_admitted_ = cid;
              admitted = true;
            }
          }
          return admitted || stop_.load();
        });
      }
      if (!admitted) {
        ::close(s);
        continue;
      }
      admitted_count.fetch_add(1);
      if (answer_ready) Report(IngressKind::kIngressReady, id);
    }
  }

  Generation generation_;
  Listener listener_;
  int fd_ = -1, link_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_, write_mu_;
  std::condition_variable installed_;
  std::map<ID16, Conn> conns_;
  ID16 last_admitted_{};
  std::vector<IngressKind> received_;
  std::thread pipe_thread_, accept_thread_;
};

// The access-device manager's stream admission, with a fixed local id.
class FakeAdmission final : public StreamAdmission {
 public:
  Result<StreamAdmissionTarget> StreamLocalAdmission(const Context&, bool, const Setup&) override {
    calls.fetch_add(1);
    if (refuse) return Fail(Error::New("not admitted"));
    StreamAdmissionTarget t;
    t.connection = local;
    t.target = "stream";
    t.endpoint = "127.0.0.1:3391";
    t.device = "dev";
    t.enrollment = "enr";
    return t;
  }
  Status WithStreamAuthority(const Context&, const Setup&, const Step& step) override { return step(); }
  bool TargetsPaused() override { return paused.load(); }
  std::atomic<bool> paused{false};
  ID16 local = [] {
    ID16 l{};
    l.fill(std::byte{0x4c});
    return l;
  }();
  std::atomic<bool> refuse{false};
  std::atomic<int> calls{0};
};

class FakeAdmissionClient final : public AdmissionClient {
 public:
  explicit FakeAdmissionClient(LeaseFrame hello, std::vector<StreamGrantRequest>* grants, std::mutex* mu)
      : hello_(hello), grants_(grants), mu_(mu) {}
  LeaseFrame Hello() const override { return hello_; }
  Status StreamGrantConnection(const Context&, bool, const StreamGrantRequest& grant) override {
    std::lock_guard lock(*mu_);
    grants_->push_back(grant);
    return Ok();
  }

 private:
  LeaseFrame hello_;
  std::vector<StreamGrantRequest>* grants_;
  std::mutex* mu_;
};

}  // namespace kiv::p2p::streamhost::testing
