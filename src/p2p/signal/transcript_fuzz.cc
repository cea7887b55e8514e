// The offer transcript decoder: any input is refused or decoded without crashing, and a decoded
// transcript encodes to exactly the bytes it was decoded from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/signal/transcript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = kiv::p2p::signal::DecodeTranscript(in, {});
  if (!t) return 0;
  auto again = kiv::p2p::signal::EncodeTranscript(*t);
  if (!again || *again != in) std::abort();
  return 0;
}
