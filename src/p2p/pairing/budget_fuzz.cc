// Reading the attempt budget must refuse or accept any text without crashing, and only with the
// store's own error. What it accepts is written again as a text that reads back to the same
// record (the unlock flag always written false) and is written again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "p2p/pairing/budget.h"

namespace pairing = kiv::p2p::pairing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = pairing::DecodeAttemptBudgetRecord(text);
  if (!record) {
    if (record.error().Text() != pairing::ErrAttemptStoreUnavailable().Text()) std::abort();
    return 0;
  }
  const std::string encoded = pairing::EncodeAttemptBudgetRecord(*record);
  auto again = pairing::DecodeAttemptBudgetRecord(encoded);
  pairing::unattendedBudgetRecord want = *record;
  want.local_unlock_required = false;
  if (!again || !(*again == want) || pairing::EncodeAttemptBudgetRecord(*again) != encoded) std::abort();
  return 0;
}
