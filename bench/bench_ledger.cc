// The host-access ledger's verification cost against bare Ed25519 verification of the same
// signatures, in interleaved rounds. The largest ledger the rules allow is built: 256 devices
// enrolled and each revoked again (512 events; a device is enrolled once and revoked once). A
// fold takes a list of up to 4,096 events, so the fold is timed on the largest list: the 512
// events followed by replays of them up to 4,096, each verified (an enroll's grant signature as
// well), looked up by transaction id and applied to a copy of the state. ValidateHostAccess
// folds the stored state's 512 events and compares. Printed: the median time of each side and
// the median of the rounds' ratios.
// No aim is stated for its ratios: the verdict lines at the end print each ratio, its rounds'
// range and both sides' figures without a verdict.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "p2p/hostid/hostid.h"
#include "p2p/registry/ledger.h"
#include "bench_timing.h"

namespace {

// The run's comparisons, for their verdict lines at its end.
kiv::bench::Verdicts verdicts;

using kiv::bench::Figure;
using kiv::bench::Interleave;
using kiv::bench::Paired;
using kiv::bench::Seconds;

using namespace kiv;
using namespace kiv::p2p::registry;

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
  // Each applied event's signatures: the grant's and the event's for an enroll, the event's for a
  // revoke.
  std::vector<std::vector<Signed>> signed_by_event;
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
      } else {
        e = event_base("revoke", Id("revoke", d), did, Id("enroll", d));
        e.At.emplace("2026-01-01T00:00:00Z");
      }
      Result<HostAccessEvent> s = SignHostEvent(host.secret_key, e);
      if (!s) return 1;
      std::vector<Signed> sigs;
      if (s->Grant) sigs.push_back({HostGrantBytes(*s->Grant), s->Grant->Signature});
      sigs.push_back({HostEventBytes(*s), s->Signature});
      signed_by_event.push_back(std::move(sigs));
      Result<HostAccessState> next = ApplyHostAccess(state, *s);
      if (!next) return 1;
      state = std::move(*next);
    }
  }
  // The fold's list: the applied events, then replays of them in the same order up to the most a
  // fold takes. A replay is verified like any event, found by its transaction id and accepted
  // without effect (the state copied unchanged), so the list folds to the same state.
  std::vector<HostAccessEvent> list;
  std::vector<Signed> list_signatures, state_signatures;
  for (std::size_t i = 0; list.size() < kMaxEvents; i = (i + 1) % state.Events.size()) {
    list.push_back(state.Events[i]);
    for (const Signed& s : signed_by_event[i]) list_signatures.push_back(s);
  }
  for (const auto& sigs : signed_by_event) state_signatures.insert(state_signatures.end(), sigs.begin(), sigs.end());
  auto bare = [&](const std::vector<Signed>& signatures) {
    return [&] {
      return Seconds([&] {
        for (const Signed& s : signatures) {
          if (!crypto::Ed25519Verify(pub, s.message, s.signature)) std::abort();
        }
      });
    };
  };
  const Paired fold = Interleave(1, 5, bare(list_signatures), [&] {
    return Seconds([&] {
      Result<HostAccessState> folded = FoldHostAccess(principal, host_id, pub, list);
      if (!folded || folded->Events.size() != state.Events.size() || folded->HeadHash != state.HeadHash) std::abort();
    });
  });
  const Paired validate = Interleave(1, 5, bare(state_signatures), [&] {
    return Seconds([&] {
      if (!ValidateHostAccess(principal, host_id, pub, state)) std::abort();
    });
  });
  std::printf("ledger of %zu events (%zu devices enrolled and revoked, the most the rules allow), %zu signatures\n",
              state.Events.size(), kMaxDevices, state_signatures.size());
  std::printf("fold list of %zu events (the most a fold takes: the %zu and %zu replays of them), %zu signatures\n",
              list.size(), state.Events.size(), list.size() - state.Events.size(), list_signatures.size());
  verdicts.PrintPaired("FoldHostAccess of the 4,096-event list", "fold", "bare Ed25519 verify of its signatures", fold,
              Figure::kSeconds, "folding costs no more than verifying the list's signatures");
  verdicts.PrintPaired("ValidateHostAccess of the 512-event state", "validate", "bare Ed25519 verify of its signatures",
              validate, Figure::kSeconds, "validating costs no more than verifying the state's signatures");
  verdicts.Print();
  return 0;
}
