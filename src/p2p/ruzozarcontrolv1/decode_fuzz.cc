// Decoding must refuse or accept any input without crashing. What it accepts passed the raw
// scan, encodes to a document that decodes again to the same encoding, and has canonical bytes
// or a contract refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "p2p/ruzozarcontrolv1/contract.h"

namespace c = kiv::p2p::ruzozarcontrolv1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  const kiv::Status scanned = c::scanRaw(doc);
  auto v = c::DecodeFor(doc, "AQEBAQEBAQEBAQEBAQEBAQ");
  if (!v) {
    if (c::AsContractError(v.error()) == nullptr) std::abort();
    return 0;
  }
  if (!scanned || v->Raw() != doc) std::abort();
  const std::string encoded = v->Encode();
  auto again = c::DecodeFor(encoded, "AQEBAQEBAQEBAQEBAQEBAQ");
  if (!again || again->Encode() != encoded || again->Kind() != v->Kind()) std::abort();
  auto bytes = c::CanonicalBytes(*v, c::FormFuncs{});
  if (!bytes && c::AsContractError(bytes.error()) == nullptr) std::abort();
  return 0;
}
