// The certificate pins of the trust decision, kept as JSON records in the client's vault: one pin
// record per pinned leaf ("trust/certificate/v1/" + SHA-256 of the scope and leaf), one index
// record per scope naming its current leaf ("trust/certificate-index/v1/" + SHA-256 of the scope),
// and, while a scope is being forgotten, a deletion fence ("trust/certificate-deleted/v1/" + the
// index key, holding "deleted") that blocks every new pin of it.
//
// All record access goes through the vault service under the epoch the store was made with, so a
// store made before a lock or re-open fails instead of touching the new vault. Anything invalid is
// certtrust::ErrTrustUnavailable; vault errors pass through unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "clients/vault/certtrust/certtrust.h"
#include "clients/vault/service/service.h"

namespace kiv::clients::vault::pinstore {

// The compact JSON of a scope, as hashed into the keys and kept in the records.
std::string ScopeJSON(const certtrust::PinScope& scope);
std::string CertificatePinKey(const std::string& leaf_sha256, const certtrust::PinScope& scope);
std::string CertificatePinIndexKey(const certtrust::PinScope& scope);
std::string CertificateDeleteFenceKey(const certtrust::PinScope& scope);

class JSONPinStore final : public certtrust::PinStore {
 public:
  JSONPinStore(Service* vault, std::uint64_t epoch) : vault_(vault), epoch_(epoch) {}
  // Writes the leaf as the scope's pin when the stored pin is still `previous_sha256` (empty when
  // none): a compare-and-swap, refused while the scope's deletion fence stands.
  Status Commit(const certtrust::PinScope& scope, const std::string& leaf_sha256, const std::string& previous_sha256,
                const certtrust::CurrentFunction& current) override;
  kiv::Result<Found> Lookup(const certtrust::PinScope& scope) override;
  // Removes every pin of the scope and its index, in one vault update.
  Status Clear(const certtrust::PinScope& scope);

 private:
  Service* vault_;
  std::uint64_t epoch_;
};

// Inside a transaction the caller holds (its update fails as a whole when these fail):
Status RetireInTransaction(Tx& tx, const certtrust::PinScope& scope);
Status ClearInTransaction(Tx& tx, const certtrust::PinScope& scope);
Status FinishDeletionInTransaction(Tx& tx, const certtrust::PinScope& scope);

}  // namespace kiv::clients::vault::pinstore
