// Seals a pairing result as a ceremony would, for tests of what consumes ceremony results.
#pragma once

#include <optional>
#include <string>

#include "p2p/clientpairing/results.h"

namespace kiv::p2p::clientpairing {

struct ReceiptTesting {
  static bool Seal(Result& result, const std::string& ceremony_id) {
    std::optional<crypto::Sha256Digest> digest = resultDigest(result);
    if (!digest) return false;
    result.receipt = Result::Receipt{ceremony_id, *digest};
    return true;
  }
};

}  // namespace kiv::p2p::clientpairing
