// Stream credential records: any input is refused or accepted without crashing; an accepted
// record has a kind, and after Close it has none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/streamcredentialv1/streamcredential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = kiv::p2p::streamcredentialv1::Decode(kiv::ByteView(reinterpret_cast<const std::byte*>(data), size));
  if (!r) return 0;
  if (r->Kind().empty()) std::abort();
  (void)r->Info();
  r->Close();
  if (!r->Kind().empty()) std::abort();
  return 0;
}
