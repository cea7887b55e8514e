// A host's paired store for tests: a temporary folder, the test host's store handle, and the
// signed records (events, authorizations, receipts, acknowledgments) its transactions take.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/durable/test_dir.h"
#include "p2p/pairing/authorization_testing.h"
#include "p2p/registry/ledger_testing.h"
#include "p2p/ruri/hostaccess.h"

namespace kiv::p2p::ruri::testing {

struct HostFixture {
  durable::testing::TestDir dir;
  registry::testing::TestHost h;
  std::string path = dir / "paired.json";
  HostAccessStore store{path, true, h.key.pub};
  registry::testing::TestKey signal = registry::testing::KeyFromSeed(0x40);

  // An empty paired-access file.
  bool Init() const { return static_cast<bool>(store.MigrateV1(h.key.priv, {})); }

  std::string Bytes() const {
    std::string out;
    durable::testing::ReadWhole(path, out);
    return out;
  }

  // The principal's ledger as stored, or a new one.
  registry::HostAccessState State(const std::string& principal) const {
    Result<PairedStore> s = LoadPairedStore(path);
    if (s && s->access) {
      if (auto b = s->LookupBinding(principal, h.host_id)) return b->Access;
    }
    return h.New(principal);
  }

  registry::HostAccessEvent Enroll(const std::string& principal, unsigned device) const {
    return h.Enroll(State(principal), registry::testing::DevicePub(device), registry::testing::Id("enroll", device));
  }

  // The authorization of an enroll event of device `device` made on `state`, expiring at `expires`.
  pairing::AccessDeviceAuthorization Authorize(const registry::HostAccessState& state, unsigned device,
                                               std::int64_t expires, const std::string& label) const {
    pairing::AccessDeviceRequest r;
    r.Capability = std::string(pairing::kAccessDeviceCapability);
    r.TransactionID = registry::testing::Id("enroll", device);
    r.Rendezvous = "rdv1";
    r.ExpiresAt = expires;
    r.ExpectedRevision = state.Revision;
    r.ExpectedHead = state.HeadHash;
    r.Principal = state.Principal;
    r.HostID = h.host_id;
    r.ConnectorPub = h.key.pub;
    r.DevicePub = registry::testing::DevicePub(device);
    r.Label = label;
    const registry::testing::TestKey device_key =
        registry::testing::KeyFromSeed(static_cast<unsigned char>(0x80 + device));
    return pairing::testing::Authorize(r, h.key.priv, device_key.priv);
  }

  // The service's receipt and the host's acknowledgment of an event.
  Result<PairedStore> Ack(const registry::HostAccessEvent& e) const {
    registry::HostAccessReceipt r = registry::testing::SignReceipt(e, signal);
    Result<registry::HostAccessAcknowledgment> a = registry::SignHostAcknowledgment(h.key.priv, e, r);
    if (!a) return Fail(a.error());
    return store.Acknowledge(signal.pub, r, *a);
  }
};

}  // namespace kiv::p2p::ruri::testing
