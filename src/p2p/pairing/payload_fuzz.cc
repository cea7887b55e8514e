// The readers of what a peer sends inside the sealed channel and the host name rules, on
// arbitrary bytes: the device's strict reading of the host payload, whose every acceptance must
// be canonical metadata that writes back to a payload read the same, and the host's lenient
// reading of the device payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/lenient.h"
#include "p2p/pairing/hostinfo.h"
#include "p2p/pairing/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::p2p::pairing;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto info = DecodeHostPayloadV2(text)) {
    auto again = CanonicalHostInfoV2(*info);
    if (!again || !(*again == *info)) std::abort();
    auto written = WriteHostPayload(*info);
    if (!written) std::abort();
    auto back = DecodeHostPayloadV2(*written);
    if (!back || !(*back == *info)) std::abort();
  }
  DevicePayload device;
  (void)kiv::json::DecodeLenient(text, device);
  if (auto name = NormalizeHostNameV2(text)) {
    auto twice = NormalizeHostNameV2(*name);
    if (!twice || *twice != *name) std::abort();
  }
  (void)ValidDeviceLabel(text);
  return 0;
}
