// Unattended host metadata, client side. After an unattended-password factor is confirmed, the
// host may send signed metadata about itself (name, operating system, targets, access policy).
// ConnectFactorClient::VerifyUnattendedMetadataAt binds it to the factor just proved and to the
// session's unattended preflight setup (the client's metadata route) and checks the host's
// signature; the result is a one-use receipt that hands out the host payload while the factor's
// context and the setup are still live.
//
// The metadata informs; it authorizes nothing and proves nothing about the exchange. A client
// holds at most one route and verifies at most once. Every failure is ErrPairingFailed.
#pragma once

#include <memory>
#include <mutex>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "p2p/ruzozarwirev3/records.h"

namespace kiv::p2p::pairing {

// The session's unattended preflight setup that host metadata is checked against.
struct factorMetadataRoute {
  ruzozarwirev3::UnattendedPreflightSetupV3 setup;
};

// The host payload against the route's setup: the setup's target among the payload's targets, an
// associated version-3 payload of the same host, an unattended-password policy of the setup's
// association generation, policy revision, password generation and salt.
bool metadataPayloadMatches(const ruzozarwirev3::AssociatedHostPayloadV3& payload,
                            const ruzozarwirev3::UnattendedPreflightSetupV3& setup);

// A verified payload, consumed once. Copies share one state, so all copies together consume it
// once; a default receipt has no state and fails.
class UnattendedMetadataReceipt {
 public:
  UnattendedMetadataReceipt() = default;
  // The first call on any copy spends the receipt, even one that then fails its time checks: the
  // factor's context must still be live and now before the setup's expiry.
  Result<ruzozarwirev3::AssociatedHostPayloadV3> Consume(Time now) const;

 private:
  friend class ConnectFactorClient;
  struct metadataReceiptState {
    std::mutex mu;
    ruzozarwirev3::AssociatedHostPayloadV3 payload;
    ruzozarwirev3::UnattendedFactorContext context;
    ruzozarwirev3::UnattendedPreflightSetupV3 setup;
    bool consumed = false;
  };
  explicit UnattendedMetadataReceipt(std::shared_ptr<metadataReceiptState> state) : state_(std::move(state)) {}
  std::shared_ptr<metadataReceiptState> state_;
};

}  // namespace kiv::p2p::pairing
