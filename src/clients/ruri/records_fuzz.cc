// Stored link records as a hostile vault presents them: every record kind is read from the same
// bytes; what reads must be exactly its own canonical form, and must read again to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/ruri/custody.h"
#include "clients/ruri/enrollment.h"
#include "clients/ruri/forget.h"
#include "clients/ruri/records.h"

using namespace kiv;
using namespace kiv::clients::ruri;

namespace {

template <class R>
void RoundTrip(std::string_view input) {
  R record;
  if (!DecodeCanonical(input, record)) return;
  Result<std::string> again = EncodeCanonical(record);
  if (!again || *again != input) __builtin_trap();
  R back;
  if (!DecodeCanonical(*again, back) || !(back == record)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTrip<HostPinRecord>(input);
  RoundTrip<PendingPin>(input);
  RoundTrip<wrappedDeviceKey>(input);
  RoundTrip<freshForgetOperations>(input);
  RoundTrip<PendingAccess>(input);
  RoundTrip<RevocationIntent>(input);
  HostPinRecord pin;
  if (DecodeCanonical(input, pin)) {
    for (PinState s : {PinState::kPending, PinState::kServing, PinState::kRevocationRetained, PinState::kRevoked}) {
      (void)validRecord(s, pin);
    }
  }
  return 0;
}
