// The client handshake against hostile server bytes: every path ends in a Remote or a fixed
// error, without reading past what arrived.
#include <cstddef>
#include <cstdint>

#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/conn_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::clients::rfbproxy;
  if (size < 1) return 0;
  // The first byte picks the options: policy, password, consent.
  const uint8_t pick = data[0];
  Options o;
  o.Policy = (pick & 3) == 0 ? "none" : (pick & 3) == 1 ? "require" : "allowUnencryptedFallback";
  if (pick & 4) o.Password = kiv::Secret(kiv::AsBytes("password"));
  if (pick & 8) o.Consent = [](const kiv::Context&) { return kiv::Ok(); };
  o.RequireVNCAuth = (pick & 16) != 0;
  o.Shared = (pick & 32) != 0;
  const auto* bytes = reinterpret_cast<const std::byte*>(data + 1);
  auto conn = std::make_unique<testing::BytesConn>(kiv::Bytes(bytes, bytes + size - 1));
  auto remote = Connect(kiv::Context::Background(), std::move(conn), std::move(o));
  if (remote) (*remote)->Close();
  return 0;
}
