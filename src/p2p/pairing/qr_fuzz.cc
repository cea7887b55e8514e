// The QR payload reader on arbitrary text: a well-formed result re-encodes to a payload that
// reads back the same; nothing else may happen but a refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/bytes/bytes.h"
#include "base/encoding/encoding.h"
#include "p2p/pairing/code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::p2p::pairing;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string as_cbor = std::string(kQRPrefix) + kiv::encoding::Base64UrlEncode(kiv::ByteView(
                                                         reinterpret_cast<const std::byte*>(data), size));
  for (const std::string& input : {text, as_cbor}) {
    auto got = DecodeQR(input);
    if (!got) continue;
    auto again = EncodeQR(static_cast<std::int64_t>(got->V), got->Rendezvous, kiv::AsText(got->Secret.View()),
                          got->SignalURL);
    if (!again) std::abort();
    auto back = DecodeQR(*again);
    if (!back || back->Rendezvous != got->Rendezvous || back->SignalURL != got->SignalURL ||
        !(back->Secret == got->Secret)) {
      std::abort();
    }
  }
  return 0;
}
