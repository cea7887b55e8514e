// The certificate chain of a PEM text, as a server hands it over for a certificate decision.
#pragma once

#include <cstddef>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::clients::kivsession {

inline constexpr size_t kMaxChainCertificates = 16;

// The DER bytes of consecutive "CERTIFICATE" PEM blocks (whitespace between them only); an error
// for anything else, an empty block, or more than 16 blocks.
Result<std::vector<Bytes>> SplitCertificatePEM(ByteView pem);

}  // namespace kiv::clients::kivsession
