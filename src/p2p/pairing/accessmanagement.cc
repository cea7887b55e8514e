#include "p2p/pairing/accessmanagement.h"

#include <cstdint>

#include "base/canonical/labeled_fields.h"
#include "p2p/pairing/admissionproof.h"
#include "p2p/registry/canonical.h"
#include "p2p/registry/receipts.h"

namespace kiv::p2p::pairing {

namespace {

Bytes Flag(bool flag) { return Bytes{flag ? std::byte{1} : std::byte{0}}; }

Bytes SignedEvent(const registry::HostAccessEvent& event) {
  Bytes out = registry::HostEventBytes(event);
  out.insert(out.end(), event.Signature.begin(), event.Signature.end());
  return out;
}

}  // namespace

Bytes remoteRowBytes(const signal::AccessManagementRow& row) {
  const crypto::Sha256Digest grant = registry::HostGrantHash(row.Grant);
  return canonical::LabeledFields("ruzozar/access-management-row/v1")
      .Field(ByteView(grant.data(), grant.size()))
      .Field(registry::HostEventBytes(row.EnrollEvent))
      .Field(row.EnrollEvent.Signature)
      .Field(row.RevokeEvent ? SignedEvent(*row.RevokeEvent) : Bytes())
      .Text(row.Label)
      .Text(row.State)
      .Field(Flag(row.PendingSync))
      .Take();
}

crypto::Sha256Digest remoteRowsDigest(const std::vector<signal::AccessManagementRow>& rows) {
  std::vector<Bytes> each;
  each.reserve(rows.size());
  for (const signal::AccessManagementRow& row : rows) each.push_back(remoteRowBytes(row));
  return AccessManagementDigest(each);
}

Bytes remotePageBytes(const signal::AccessManagementPage& page) {
  const crypto::Sha256Digest own = remoteRowsDigest(page.Rows);
  return canonical::LabeledFields("ruzozar/access-management-page/v1")
      .Field(AccessManagementRequestBytes(page.Request))
      .Text(page.SnapshotId)
      .Uint64(page.Revision)
      .Field(page.Head)
      .Uint64(static_cast<std::uint64_t>(page.Page))
      .Uint64(static_cast<std::uint64_t>(page.Pages))
      .Uint64(static_cast<std::uint64_t>(page.Total))
      .Field(page.Digest)
      .Field(ByteView(own.data(), own.size()))
      .Take();
}

Bytes remoteRevocationBytes(const signal::AccessManagementRevocation& revocation) {
  return canonical::LabeledFields("ruzozar/access-management-self-revoke-response/v1")
      .Field(AccessManagementRequestBytes(revocation.Request))
      .Field(registry::HostEventBytes(revocation.Event))
      .Field(revocation.Event.Signature)
      .Field(Flag(revocation.PendingSync))
      .Take();
}

}  // namespace kiv::p2p::pairing
