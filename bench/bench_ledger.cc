// The host-access ledger's verification cost against the Ed25519 verify rate of the same run.
// The largest ledger the rules allow is built: 256 devices enrolled and each revoked again (512
// events; no ledger can hold more, since a device is enrolled once and revoked once). Folding it
// (FoldHostAccess) verifies 768 signatures (each enroll carries its grant's) and copies the state
// once per event; ValidateHostAccess folds and compares. Printed: the median time of each, and
// its ratio to 768 bare Ed25519 verifications of the same messages.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "p2p/hostid/hostid.h"
#include "p2p/registry/ledger.h"
#include "bench_timing.h"

namespace {

using kiv::bench::Seconds;
using kiv::bench::UpperMedian;

using namespace kiv;
using namespace kiv::p2p::registry;
using Clock = std::chrono::steady_clock;

Bytes Seed(unsigned char first) {
  Bytes s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::byte>(first + i);
  return s;
}

std::string Id(const char* prefix, unsigned n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s-%012u", prefix, n);
  return buf;
}

}  // namespace

int main() {
  crypto::Ed25519KeyPair host = *crypto::Ed25519FromSeed(Secret(Seed(0)));
  const Bytes pub(host.public_key.begin(), host.public_key.end());
  const std::string host_id = kiv::p2p::hostid::deriveHostID(pub);
  const std::string principal = "00000001-0000-4000-8000-000000000001:00000002-1111-4111-8111-000000000002";
  HostAccessState state = *NewHostAccess(principal, host_id, pub);
  struct Signed {
    Bytes message, signature;
  };
  std::vector<Signed> signatures;
  auto event_base = [&](const char* op, const std::string& tx, const std::string& device, const std::string& enrollment) {
    HostAccessEvent e;
    e.Principal = principal;
    e.HostID = host_id;
    e.ConnectorPub = pub;
    e.Revision = state.Revision + 1;
    e.PreviousHead = state.HeadHash;
    e.Operation = op;
    e.TransactionID = tx;
    e.DeviceID = device;
    e.EnrollmentID = enrollment;
    return e;
  };
  for (unsigned phase = 0; phase < 2; ++phase) {
    for (unsigned d = 0; d < kMaxDevices; ++d) {
      crypto::Ed25519KeyPair device = *crypto::Ed25519FromSeed(Secret(Seed(static_cast<unsigned char>(d))));
      const Bytes dpub(device.public_key.begin(), device.public_key.end());
      const std::string did = DeviceID(dpub);
      HostAccessEvent e;
      if (phase == 0) {
        e = event_base("enroll", Id("enroll", d), did, Id("enroll", d));
        HostDeviceGrant g;
        g.Principal = principal;
        g.HostID = host_id;
        g.ConnectorPub = pub;
        g.DeviceID = did;
        g.DevicePub = dpub;
        g.EnrollmentID = Id("enroll", d);
        g.Revision = e.Revision;
        g.Rights = "connect";
        e.Grant.emplace(*SignHostGrant(host.secret_key, g));
        signatures.push_back({HostGrantBytes(*e.Grant), e.Grant->Signature});
      } else {
        e = event_base("revoke", Id("revoke", d), did, Id("enroll", d));
        e.At.emplace("2026-01-01T00:00:00Z");
      }
      Result<HostAccessEvent> s = SignHostEvent(host.secret_key, e);
      if (!s) return 1;
      signatures.push_back({HostEventBytes(*s), s->Signature});
      Result<HostAccessState> next = ApplyHostAccess(state, *s);
      if (!next) return 1;
      state = std::move(*next);
    }
  }
  std::vector<double> fold_ratios, validate_ratios, folds, verifies;
  for (int round = 0; round < 6; ++round) {
    const double bare = Seconds([&] {
      for (const Signed& s : signatures) {
        if (!crypto::Ed25519Verify(pub, s.message, s.signature)) std::abort();
      }
    });
    const double fold = Seconds([&] {
      if (!FoldHostAccess(principal, host_id, pub, state.Events)) std::abort();
    });
    const double validate = Seconds([&] {
      if (!ValidateHostAccess(principal, host_id, pub, state)) std::abort();
    });
    if (round == 0) continue;
    fold_ratios.push_back(fold / bare);
    validate_ratios.push_back(validate / bare);
    folds.push_back(fold);
    verifies.push_back(bare);
  }
  std::printf("ledger of %zu events, %zu signatures\n", state.Events.size(), signatures.size());
  std::printf("Ed25519 verify: %.0f per second\n", static_cast<double>(signatures.size()) / UpperMedian(verifies));
  std::printf("FoldHostAccess: %.2f ms, %.2fx the bare verifications\n", UpperMedian(folds) * 1e3, UpperMedian(fold_ratios));
  std::printf("ValidateHostAccess: %.2fx the bare verifications\n", UpperMedian(validate_ratios));
  return 0;
}
