// What the session journal needs of its custody: the root state it keeps under compare-and-
// replace, and the record authenticator keyed with the custody secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "clients/signin/records.h"

namespace kiv::clients::identity {

using Incarnation = std::array<std::byte, 16>;
using Digest = crypto::Sha256Digest;

// The journal's half kept inside the sealed custody: the newest record, the process epoch, the
// pending fence and the last signed-in account.
struct custodyRootState {
  uint64_t Revision = 0;
  uint64_t EpochGeneration = 0;
  Incarnation ProcessIncarnation{};
  uint64_t Head = 0;
  Digest HeadDigest{};
  uint64_t CheckpointSequence = 0;
  Digest CheckpointPreviousDigest{};
  Digest CheckpointDigest{};
  bool Pending = false;
  uint64_t FenceGeneration = 0;
  uint64_t FenceEpochGeneration = 0;
  Incarnation FenceProcessIncarnation{};
  signin::sealedAccountHandle Account;
  signin::sealedAccountHandle LastAccount;
  uint64_t CacheGeneration = 0;
  friend bool operator==(const custodyRootState&, const custodyRootState&) = default;
};

// The custody as the journal uses it. Failures are signin::ErrCustodyUnavailable(), and for
// storeState also ErrCustodyStateConflict() when the stored state is not `expected` or `next`
// is not its successor (Revision + 1, both cache generations non-zero).
class internalCustody {
 public:
  virtual ~internalCustody() = default;
  // Creates the sealed custody when missing; it must then inspect as valid.
  virtual Status initialize(const Context& ctx) = 0;
  // HMAC-SHA256 of data keyed with the custody secret.
  virtual Result<Digest> authenticate(const Context& ctx, ByteView data) = 0;
  virtual Result<custodyRootState> loadState(const Context& ctx) = 0;
  virtual Status storeState(const Context& ctx, const custodyRootState& expected, const custodyRootState& next) = 0;
};

}  // namespace kiv::clients::identity
