// The canonical bytes of the host-access ledger's grants and events, and an event's head hash.
// Each is a label followed by length-prefixed fields (base/canonical/labeled_fields.h); an optional access time is
// the byte 1 and its text when present, the single byte 0 when absent.
#pragma once

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "p2p/registry/ledgerrecords.h"

namespace kiv::p2p::registry {

// A grant's signed bytes (its own signature not included).
Bytes HostGrantBytes(const HostDeviceGrant& grant);
// An event's signed bytes: its own signature not included, the embedded grant's signature
// included (an event without a grant has an empty field there).
Bytes HostEventBytes(const HostAccessEvent& event);
// SHA-256 of the event's bytes and its signature: the ledger head after it.
crypto::Sha256Digest HostEventHash(const HostAccessEvent& event);

}  // namespace kiv::p2p::registry
