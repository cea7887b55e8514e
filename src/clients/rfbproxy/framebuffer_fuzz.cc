// Framebuffer updates from a hostile server: decoded into a small retained frame, never past its
// buffers, within the update bounds.
#include <cstddef>
#include <cstdint>

#include "clients/rfbproxy/conn_testing.h"
#include "clients/rfbproxy/framebuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::clients::rfbproxy;
  retainedFrame frame;
  if (!frame.resize(64, 48)) return 0;
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  testing::BytesConn conn(kiv::Bytes(bytes, bytes + size));
  // Several updates back to back, as the owner's read task would apply them.
  for (int i = 0; i < 8 && frame.update(kiv::Context::Background(), conn); i++) {
  }
  return 0;
}
