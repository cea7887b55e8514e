// The device's reading of an opened access-device offer, on arbitrary bytes: every request it
// accepts is valid and writes back to exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/pairing/accessdevice.h"
#include "p2p/pairing/authorization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::p2p::pairing;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = ReadAccessDeviceRequest(text);
  if (!request) return 0;
  if (!ValidAccessDeviceRequest(*request)) std::abort();
  auto again = EncodeAccessDeviceRequest(*request);
  if (!again || *again != text) std::abort();
  (void)AccessDeviceRequestBytes(*request);
  return 0;
}
