// Broker pipe input: a frame decodes only into a value that encodes back to the same 128 bytes,
// and a body decodes only into a detail whose encoding is stable: decoding it and encoding again
// gives the same text (absent and null members may differ in the decoded value, not on the wire).
#include <cstdlib>
#include <cstring>

#include "host/machineservice/frame.h"
#include "host/machineservice/publicdetail.h"

using namespace kiv::host::machineservice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::ByteView bytes(reinterpret_cast<const std::byte*>(data), size);
  if (auto frame = Decode(bytes)) {
    auto again = frame->Encode();
    if (size != again.size() || std::memcmp(again.data(), data, size) != 0) std::abort();
  }
  if (auto detail = DecodePublicDetail(bytes)) {
    std::string text = EncodePublicDetail(*detail);
    auto reread = DecodePublicDetail(kiv::AsBytes(text));
    if (!reread || EncodePublicDetail(*reread) != text) std::abort();
  }
  return 0;
}
