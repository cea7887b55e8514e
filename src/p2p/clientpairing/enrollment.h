// The device's checks of an access-device enrollment: that the host's offer enrolls this device
// with this host in this ceremony, and that the host's final answer proves the enrollment was
// committed to the host's ledger, receipted by the signalling service and acknowledged by the
// host. Pure functions of their inputs and the current time.
#pragma once

#include <string_view>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "p2p/clientpairing/results.h"
#include "p2p/pairing/accessrecords.h"
#include "p2p/registry/ledgerrecords.h"
#include "p2p/signal/messages.h"

namespace kiv::p2p::clientpairing {

// How far ahead an offer may expire, in whole seconds.
inline constexpr std::int64_t kMaxOfferLifetimeSeconds = 600;

// A well-formed request naming the candidate's principal, host, connector key and device key,
// this ceremony's rendezvous and the device's own label (byte for byte), expiring after now and
// at most 600 seconds from now, both in whole Unix seconds.
bool validOffer(std::string_view device_label, std::string_view rendezvous, Time now,
                const pairing::AccessDeviceRequest& request, const PinCandidate& candidate);

// The authorization verifies, carries exactly the request, and the bundle proves it
// (verifyBundleRequest). Every refusal is the identity-refused failure.
Status verifyEnrollment(ByteView receipt_key, const pairing::AccessDeviceRequest& request,
                        const pairing::AccessDeviceAuthorization& authorization,
                        const signal::AccessDeviceBundle& bundle);

// The bundle is complete for the request's authority, transaction and device key; its event is
// an enroll of this device under the request's transaction id, with a grant of exactly "connect"
// at the event's own revision, extending the ledger state the request named. Every refusal is the
// identity-refused failure.
Status verifyBundleRequest(ByteView receipt_key, const pairing::AccessDeviceRequest& request,
                           const signal::AccessDeviceBundle& bundle);

// With R the event's revision and E the request's expected revision: R = E + 1 needs the event's
// previous head to be the expected head; R = E needs the event's own hash to be it; R < E holds
// without a head; R > E + 1 never holds.
bool enrollmentRequestMatchesEvent(const pairing::AccessDeviceRequest& request,
                                   const registry::HostAccessEvent& event);

}  // namespace kiv::p2p::clientpairing
