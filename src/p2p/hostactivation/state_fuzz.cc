// Validation of the activation state file must accept or refuse any bytes without crashing, with a
// refusal of one of the three classes. Whatever it accepts re-encodes to a document that validates
// again to the same content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/hostactivation/state.h"

namespace h = kiv::p2p::hostactivation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The identity of the contract's golden host, so that seeds from its documents get past the
  // identity checks.
  static const h::ProcessIdentity identity{"22x6gb4at4th75ryhdb8g6nbhfbg5ew0",
                                           "ELpoLIrRNROXHotWiBqri9cCu4B3luyoGTLHNalNbm0"};
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto state = h::ValidateState(bytes, identity);
  if (!state) {
    const h::stateValidationError* v = h::AsValidationError(state.error());
    if (v == nullptr || v->Class < h::validationMalformed || v->Class > h::validationSemantic) std::abort();
    return 0;
  }
  if (state->records.empty() || state->records.size() > h::kMaxHistory) std::abort();
  if (state->records.size() != state->object.History.size()) std::abort();
  auto encoded = h::encodeState(state->object);
  if (!encoded) std::abort();
  auto again = h::ValidateState(*encoded, identity);
  if (!again || !(again->object == state->object)) std::abort();
  return 0;
}
