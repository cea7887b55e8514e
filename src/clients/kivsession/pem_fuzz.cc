// The PEM splitter: any input is refused or split without crashing; a split chain holds 1 to 16
// non-empty certificates, or none for a text of whitespace only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "clients/kivsession/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto chain = kiv::clients::kivsession::SplitCertificatePEM(kiv::ByteView(reinterpret_cast<const std::byte*>(data), size));
  if (!chain) return 0;
  if (chain->size() > kiv::clients::kivsession::kMaxChainCertificates) std::abort();
  for (const auto& der : *chain) {
    if (der.empty()) std::abort();
  }
  return 0;
}
