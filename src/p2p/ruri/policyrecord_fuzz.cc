// Reading a policy file must refuse or accept any text without crashing. What it accepts is
// written again as a text that reads back to the same record and is written again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "p2p/ruri/policyrecord.h"

namespace ruri = kiv::p2p::ruri;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = ruri::DecodePolicyRecord(text);
  if (!record) {
    if (!kiv::Is(record.error(), ruri::ErrCorruptPolicyState())) std::abort();
    return 0;
  }
  const std::string encoded = ruri::EncodePolicyRecord(*record);
  auto again = ruri::DecodePolicyRecord(encoded);
  if (!again || !(*again == *record) || ruri::EncodePolicyRecord(*again) != encoded) std::abort();
  return 0;
}
