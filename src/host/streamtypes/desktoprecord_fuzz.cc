// Whatever the desktop observer's child writes, the 12-byte record decoder never crashes, and
// what it accepts encodes back to the bytes read. The codec is the desktop observer's own
// (host/broker/console); this target sits with the other Stream record targets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/streamtypes/desktoprecord.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::ByteView in(reinterpret_cast<const std::byte*>(data), size);
  auto r = kiv::host::streamtypes::DecodeDesktopRecord(in);
  Check(bool(r) == (size == kiv::host::streamtypes::kDesktopRecordSize));
  if (r) {
    auto again = kiv::host::streamtypes::EncodeDesktopRecord(*r);
    Check(std::memcmp(again.data(), data, size) == 0);
  }
  return 0;
}
