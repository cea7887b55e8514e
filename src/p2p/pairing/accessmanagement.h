// The signed byte strings of remote access-device management that the host signs with its
// connector key and an enrolled device checks: one listed row, one page of the list and the
// answer to a self-revocation. Each is a bare label, then fields framed by an 8-byte
// little-endian length; integers inside a field are 8 bytes big-endian and a flag is one byte.
#pragma once

#include <vector>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "p2p/signal/messages.h"

namespace kiv::p2p::pairing {

// "ruzozar/access-management-row/v1": the grant's hash, the enroll event's canonical bytes, its
// signature, the revoke event's canonical bytes and signature as one field (empty without one),
// the label, the state and the pending-sync flag.
Bytes remoteRowBytes(const signal::AccessManagementRow& row);
// The snapshot digest over every row's bytes, in list order.
crypto::Sha256Digest remoteRowsDigest(const std::vector<signal::AccessManagementRow>& rows);
// "ruzozar/access-management-page/v1": the request's bytes, snapshot id, revision, head, page,
// page count, total, the whole list's digest and the digest of this page's own rows.
Bytes remotePageBytes(const signal::AccessManagementPage& page);
// "ruzozar/access-management-self-revoke-response/v1": the request's bytes, the revoke event's
// canonical bytes, its signature and the pending-sync flag.
Bytes remoteRevocationBytes(const signal::AccessManagementRevocation& revocation);

}  // namespace kiv::p2p::pairing
