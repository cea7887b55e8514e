// Hostile bytes through the bounded scan, the command wrapper, the unsigned parser and the raw
// stage: none of them may crash, hang or read past the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contract/boundary/bounded_scan.h"
#include "contract/boundary/raw_check.h"

using namespace kiv::contract::boundary;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  BoundedStats stats;
  (void)ScanBoundedJSON(in, BoundedLimits{}, &stats);
  (void)ScanBoundedJSON(in, M1CommandLimits, &stats);
  (void)DecodeM1Wire(in, &stats);
  (void)ParseCanonicalUint(in, 64);
  (void)ParseCanonicalUint(in, 32);
  static const NumericPolicy kNoRows;
  (void)ValidateRawWithPolicy(in, "e", "library.local-write", 0, 0, kNoRows);
  (void)InspectInboundObject(in, "ipc.desktop-connect-v2.event");
  return 0;
}
