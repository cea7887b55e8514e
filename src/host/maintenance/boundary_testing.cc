#include "host/maintenance/boundary_testing.h"

#include <algorithm>
#include <utility>

namespace kiv::host::maintenance::testing {

Peer TestPeer(uint32_t pid) {
  Peer peer;
  peer.Principal = "S-1-5-21-1004336348-1177238915-682003330-500";
  peer.ProcessID = pid;
  peer.ProcessStart = 133'500'000'000'000'000ULL;
  for (size_t i = 0; i < peer.Credential.size(); ++i) peer.Credential[i] = static_cast<std::byte>(i + 1);
  return peer;
}

Bytes ProofFor(const Challenge& challenge) {
  Bytes proof(challenge.Nonce.begin(), challenge.Nonce.end());
  proof.insert(proof.end(), challenge.Digest.begin(), challenge.Digest.end());
  return proof;
}

Status FakeSession::Authorize(const Context& ctx, const Authorization& authorization, ByteView proof) {
  ++authorize_calls_;
  AuthorizeFn fn;
  {
    std::lock_guard lock(mu_);
    last_ = authorization;
    fn = authorize_;
  }
  if (fn) return fn(ctx, authorization, proof);
  const Bytes expected = ProofFor(authorization.challenge);
  if (!std::equal(proof.begin(), proof.end(), expected.begin(), expected.end())) {
    return Fail(Error::New("proof refused"));
  }
  return Ok();
}

std::string FakeSession::Endpoint() {
  std::lock_guard lock(mu_);
  return endpoint_;
}

Result<Peer> FakeSession::Peer() {
  ++peer_calls_;
  std::lock_guard lock(mu_);
  return peer_;
}

void FakeSession::SetEndpoint(std::string endpoint) {
  std::lock_guard lock(mu_);
  endpoint_ = std::move(endpoint);
}

void FakeSession::SetPeer(Result<maintenance::Peer> peer) {
  std::lock_guard lock(mu_);
  peer_ = std::move(peer);
}

void FakeSession::SetAuthorize(AuthorizeFn fn) {
  std::lock_guard lock(mu_);
  authorize_ = std::move(fn);
}

std::optional<Authorization> FakeSession::LastAuthorization() {
  std::lock_guard lock(mu_);
  return last_;
}

Status RecordingExecutor::Execute(const Context& ctx, const Mutation& mutation) {
  ran.push_back(mutation);
  if (body) return body(ctx, mutation);
  return Ok();
}

Harness::Harness(Duration ttl, int64_t max_challenges) : ttl(ttl), max_challenges(max_challenges) {}

BoundaryConfig Harness::Config() {
  BoundaryConfig config;
  config.policy = InstallationPolicy(kRoot);
  config.ttl = ttl;
  config.now = [this] { return clock.Now(); };
  // Distinct non-zero identifiers: a counter in the first eight bytes.
  config.random = [this](std::span<std::byte> out) {
    const uint64_t n = ++draws;
    std::fill(out.begin(), out.end(), std::byte{0});
    for (size_t i = 0; i < 8 && i < out.size(); ++i) out[i] = static_cast<std::byte>(n >> (8 * i));
    out[out.size() - 1] = std::byte{0x5a};
    return Ok();
  };
  config.validatePaths = [this](const Paths&) -> Status {
    if (!paths_protected) return Fail(Error::New("root is writable by users"));
    return Ok();
  };
  config.maxChallenges = max_challenges;
  config.audit = [this](const AuditEvent& event) {
    std::lock_guard lock(mu);
    audits.push_back(event);
  };
  return config;
}

std::unique_ptr<Boundary> Harness::Make() {
  auto boundary = NewBoundary(Config());
  return boundary ? std::move(*boundary) : nullptr;
}

std::vector<std::string> Harness::Reasons() {
  std::lock_guard lock(mu);
  std::vector<std::string> reasons;
  for (const AuditEvent& event : audits) reasons.push_back(event.Reason);
  return reasons;
}

}  // namespace kiv::host::maintenance::testing
