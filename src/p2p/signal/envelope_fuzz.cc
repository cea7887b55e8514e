// The routing read: any input is refused or read without crashing; a refusal returns the
// invalid-routing error, and an envelope read has a version of at least 1 and a type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/signal/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto e = kiv::p2p::signal::Peek(in);
  if (!e) {
    if (!kiv::p2p::signal::IsInvalidRoutingEnvelope(e.error())) std::abort();
    return 0;
  }
  if (e->V < 1 || e->Type.empty()) std::abort();
  return 0;
}
