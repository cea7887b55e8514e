// The request credential of a sync account: the Ed25519 key every request to the library sync
// service is signed with, in the sync client's credential interface. Kept apart from the custody's
// header so that only its users see the sync client's namespace.
#pragma once

#include <cstddef>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/sync/ranked_mutex.h"
#include "clients/accountcomposition/device_authority.h"
#include "clients/sync/transport.h"

namespace kiv::clients::accountcomposition {

// The account's request credential: the 64-byte Ed25519 private key (seed, then public key).
class syncRequestCredential final : public sync::RequestCredential {
 public:
  explicit syncRequestCredential(Secret private_key) : private_(std::move(private_key)) {}
  Result<Bytes> PublicKey(const Context& ctx) override;
  Result<Bytes> Sign(const Context& ctx, ByteView message) override;
  void close();

 private:
  kiv::sync::RankedMutex mu_{kRequestCredentialLockRank, "accountcomposition.request-credential"};
  Secret private_;  // guarded by mu_; empty once closed
};

}  // namespace kiv::clients::accountcomposition
