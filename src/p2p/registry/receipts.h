// The online service's receipts of ledger events, the host's acknowledgments of them, and the
// check of an expired-enrollment abort (an enroll event undone by the revoke chained right after
// it). Pure functions: verifiers answer true or false; signing fails with ErrInvalidAuthority.
#pragma once

#include "base/crypto/crypto.h"
#include "base/secret/secret.h"
#include "p2p/registry/ledger.h"

namespace kiv::p2p::registry {

// SHA-256 of the grant's bytes and its signature.
crypto::Sha256Digest HostGrantHash(const HostDeviceGrant& grant);
Bytes HostReceiptBytes(const HostAccessReceipt& receipt);
// SHA-256 of the receipt's bytes and its signature.
crypto::Sha256Digest ReceiptHash(const HostAccessReceipt& receipt);
Bytes HostAcknowledgmentBytes(const HostAccessAcknowledgment& ack);

// The receipt is the service's, under the key the caller trusts, for exactly this event.
bool VerifyHostReceipt(ByteView signal_pub, const HostAccessReceipt& receipt, const HostAccessEvent& event);
// Event, receipt (checked under its own signalPub) and acknowledgment belong together, and the
// acknowledgment is the host's.
bool VerifyHostAcknowledgment(std::string_view principal, std::string_view host_id, ByteView connector_pub,
                              const HostAccessAcknowledgment& ack, const HostAccessEvent& event,
                              const HostAccessReceipt& receipt);
Result<HostAccessAcknowledgment> SignHostAcknowledgment(const Secret& host_priv, const HostAccessEvent& event,
                                                        const HostAccessReceipt& receipt);

// The revoke directly undoes the enroll: same authority, device and enrollment, the next revision
// and the enroll's head hash as its previous head.
bool ValidExpiredAccessAbort(const HostAccessEvent& enroll, const HostAccessEvent& revoke);

}  // namespace kiv::p2p::registry
