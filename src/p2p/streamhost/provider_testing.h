// Stand-ins for the provider's worker and authorities, a current setup for a generation, and a
// network namespace of the test's own for the fixed loopback port of the shadow server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/ranked_mutex.h"
#include "p2p/streamhost/provider.h"
#include "platform/netns/netns_testing.h"

namespace kiv::p2p::streamhost::testing {

inline Generation TestGeneration() {
  Generation g;
  for (size_t i = 0; i < 16; ++i) {
    g.BootID[i] = std::byte(static_cast<uint8_t>(1 + i));
    g.WorkerID[i] = std::byte(static_cast<uint8_t>(0x11 + i));
  }
  g.PolicyRevision = 5;
  g.DesktopEpoch = 7;
  g.CertificateSHA256 = std::string(64, 'a');
  return g;
}

inline Setup SetupFor(const Generation& g, Time deadline, std::string attempt = "a1", std::string sid = std::string(32, 'b')) {
  Setup s;
  s.Binding.fill(std::byte{1});
  s.RequestID.fill(std::byte{2});
  s.OfferID.fill(std::byte{3});
  s.HostID = "0123456789abcdefghjkmnpqrstvwxyz";
  s.SID = std::move(sid);
  s.DeviceID = std::string(64, 'c');
  s.EnrollmentID = "enrollment-0123456";
  s.AttemptID = std::move(attempt);
  s.BootID = g.BootID;
  s.WorkerID = g.WorkerID;
  s.PolicyRevision = g.PolicyRevision;
  s.DesktopEpoch = g.DesktopEpoch;
  s.AccessRevision = 1;
  s.CancellationEpoch = 1;
  s.Deadline = deadline;
  return s;
}

inline Secret TestPassword() {
  std::string p(52, 'A');
  for (size_t i = 0; i < p.size(); ++i) p[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"[i % 32];
  return Secret(ByteView(reinterpret_cast<const std::byte*>(p.data()), p.size()));
}

// Both authorities; each scope holds a lock ranked below the provider's, so a provider that
// called its authority with its own lock held would abort in a checked build.
class FakeAuthority final : public Authority, public PublicationAuthority {
 public:
  Status WithCurrent(const Context& ctx, const Setup& setup, const Step& step) override {
    std::lock_guard lock(scope_);
    current_calls.fetch_add(1);
    if (refuse_current) return Fail(Error::New("device authority gone"));
    return WithPublicationLocked(ctx, setup, step);
  }
  bool Paused() override { return paused.load(); }
  Status WithPublication(const Context& ctx, const Setup& setup, const Step& step) override {
    std::lock_guard lock(publication_);
    return WithPublicationLocked(ctx, setup, step);
  }
  std::atomic<bool> refuse_current{false};
  // The targets held back until a renewal (with refuse_current, a refusal that may pass).
  std::atomic<bool> paused{false};
  std::atomic<int> current_calls{0};

 private:
  Status WithPublicationLocked(const Context&, const Setup&, const Step& step) { return step(); }
  sync::RankedMutex scope_{kRankProvider - 20, "device authority scope"};
  sync::RankedMutex publication_{kRankProvider - 10, "publication lock"};
};

class FakeCustody final : public custody {
 public:
  Status release() override {
    releases.fetch_add(1);
    if (fail_release) return Fail(Error::New("release failed"));
    return Ok();
  }
  std::atomic<int> releases{0};
  std::atomic<bool> fail_release{false};
};

// A loopback listener on a given port (0: any), accepting nothing itself.
class Listener {
 public:
  explicit Listener(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 128) == 0;
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // A new client socket connected to this listener.
  durable::UniqueFd Dial() const {
    durable::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return {};
    return s;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// A worker whose answers the test sets; each call is counted.
class FakeWorker final : public PinnedSocketWorker {
 public:
  Status Authenticated(const Context& ctx, const ID16&) override {
    authenticated_calls.fetch_add(1);
    if (on_authenticated) on_authenticated();
    if (block_authenticated) {
      Status s = ctx.Sleep(std::chrono::hours(1));
      return s ? Fail(Error::New("woke")) : s;
    }
    return fail_authenticated ? Fail(Error::New("no NLA")) : Ok();
  }
  Status Check(const Context&, const Setup&) override {
    if (check_error) return Fail(*check_error);
    return Ok();
  }
  // Passes this many generation checks, then fails every later one (-1: never fails).
  Status CheckGeneration(const Context&, const Generation&) override {
    if (generation_checks_before_failure >= 0 && generation_checks.fetch_add(1) >= generation_checks_before_failure) {
      return Fail(Error::New("generation changed"));
    }
    return Ok();
  }
  int generation_checks_before_failure = -1;
  std::atomic<int> generation_checks{0};
  Status Drain(const Context&, const ID16& connection) override {
    std::lock_guard lock(mu);
    drained.push_back(connection);
    return fail_drain ? Fail(Error::New("drain failed")) : Ok();
  }
  Status KillAndWait(const Context&) override {
    kills.fetch_add(1);
    return fail_kill ? Fail(Error::New("kill failed")) : Ok();
  }
  Status Reserve(const Context&, const Setup&, const ID16& connection, ByteView ticket, Duration ttl) override {
    std::lock_guard lock(mu);
    reserved.push_back(connection);
    last_ticket.assign(ticket.begin(), ticket.end());
    last_ttl = ttl;
    return fail_reserve ? Fail(Error::New("reserve failed")) : Ok();
  }
  Result<durable::UniqueFd> TakeSocket(const Context&, const ID16&) override {
    if (socket_port == 0) return Fail(Error::New("no socket"));
    Listener* l = listener;
    return l->Dial();
  }

  // Clears every answer back to success.
  void ResetAnswers() {
    fail_reserve = fail_drain = fail_kill = fail_authenticated = block_authenticated = false;
    check_error.reset();
  }

  std::mutex mu;
  std::vector<ID16> reserved, drained;
  Bytes last_ticket;
  Duration last_ttl{};
  std::atomic<int> kills{0}, authenticated_calls{0};
  std::atomic<bool> fail_reserve{false}, fail_drain{false}, fail_kill{false}, fail_authenticated{false},
      block_authenticated{false};
  std::optional<Error> check_error;
  // Runs as NLA completes, before the reservation checks again (set before the call).
  std::function<void()> on_authenticated;
  uint16_t socket_port = 0;
  Listener* listener = nullptr;
};

// A network namespace of the test's own with loopback up, so a test may listen on the fixed port
// 3391. Call before any thread starts.
using kiv::platform::testing::EnterOwnNetworkNamespace;

// Polls cond (set by another thread) for up to 10 s of real time.
inline bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 10'000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace kiv::p2p::streamhost::testing
