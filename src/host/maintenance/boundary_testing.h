// Test doubles for the maintenance boundary: a session whose peer, endpoint and approval a test
// controls, a counting random source, and a configuration over an installation root under
// /var/tmp on a FakeClock with every audit event recorded.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/maintenance/boundary.h"

namespace kiv::host::maintenance::testing {

inline constexpr std::string_view kRoot = "/var/tmp/kiv-maintenance-test/Host";

Peer TestPeer(uint32_t pid = 4242);

// Accepts exactly the proof the maintenance program builds: the nonce followed by the digest.
class FakeSession : public Session {
 public:
  using AuthorizeFn = std::function<Status(const Context&, const Authorization&, ByteView)>;

  explicit FakeSession(maintenance::Peer peer = TestPeer()) : peer_(std::move(peer)) {}

  Status Authorize(const Context& ctx, const Authorization& authorization, ByteView proof) override;
  Status AuthorizeConnector() override { return Ok(); }
  Status Close() override { return Ok(); }
  std::string Endpoint() override;
  Result<maintenance::Peer> Peer() override;

  void SetEndpoint(std::string endpoint);
  void SetPeer(Result<maintenance::Peer> peer);
  void SetAuthorize(AuthorizeFn fn);
  std::optional<Authorization> LastAuthorization();
  int PeerCalls() const { return peer_calls_; }
  int AuthorizeCalls() const { return authorize_calls_; }

 private:
  std::mutex mu_;
  std::string endpoint_ = "admin";
  Result<maintenance::Peer> peer_;
  AuthorizeFn authorize_;
  std::optional<Authorization> last_;
  std::atomic<int> peer_calls_{0};
  std::atomic<int> authorize_calls_{0};
};

Bytes ProofFor(const Challenge& challenge);

// An executor that records the mutations it ran and returns a set result.
class RecordingExecutor : public Executor {
 public:
  Status Execute(const Context& ctx, const Mutation& mutation) override;
  std::vector<Mutation> ran;
  std::function<Status(const Context&, const Mutation&)> body;
};

struct Harness {
  explicit Harness(Duration ttl = std::chrono::seconds(10), int64_t max_challenges = 8);
  BoundaryConfig Config();
  std::unique_ptr<Boundary> Make();
  std::vector<std::string> Reasons();

  FakeClock clock;
  Context ctx = Context::Background(clock);
  Duration ttl;
  int64_t max_challenges;
  std::mutex mu;
  std::vector<AuditEvent> audits;
  std::atomic<uint64_t> draws{0};
  std::atomic<bool> paths_protected{true};
};

}  // namespace kiv::host::maintenance::testing
