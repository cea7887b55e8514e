// Everything the page can send as a host command: the command check never crashes and accepts
// nothing over its 4,096 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/bytes/bytes.h"
#include "cmd/kiv-connect/host_processor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kiv::ByteView bytes(reinterpret_cast<const std::byte*>(data), size);
  kiv::Result<kiv::cmd::kivconnect::HostCommand> command = kiv::cmd::kivconnect::decodeHostPreview(bytes);
  if (command && size > 4096) std::abort();
  return 0;
}
