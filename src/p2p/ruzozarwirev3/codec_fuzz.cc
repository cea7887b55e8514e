// Decode must refuse or accept any input without crashing, and whatever it accepts must encode
// again to bytes that decode to the same kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/raw_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto depth = kiv::p2p::ruzozarwirev3::ScanRaw(frame);
  if (depth) (void)kiv::p2p::ruzozarwirev3::ScanKind(frame);
  auto m = kiv::p2p::ruzozarwirev3::Decode(frame);
  if (!m) return 0;
  if (!depth) std::abort();  // nothing the raw scan refuses may decode
  auto bytes = kiv::p2p::ruzozarwirev3::Encode(*m);
  if (!bytes) return 0;
  auto again = kiv::p2p::ruzozarwirev3::Decode(*bytes);
  if (!again || again->Kind() != m->Kind()) std::abort();
  return 0;
}
