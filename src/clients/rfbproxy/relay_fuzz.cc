// Relay messages from a hostile server and a hostile viewer: the input is split into the server's
// stream after its handshake and the viewer's stream after the local handshake; the relay
// validates both and ends with an outcome.
#include <cstddef>
#include <cstdint>

#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/conn_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::clients::rfbproxy;
  if (size < 2) return 0;
  const size_t split = std::min<size_t>(data[0] * 4, size - 1);
  const auto* rest = reinterpret_cast<const std::byte*>(data + 1);
  testing::Msg server;
  server.Text("RFB 003.008\n").U8(1).U8(1).U32(0);
  server.U16(64).U16(48).Append(kRelayPixelFormat).U32(1).Text("f");
  server.Append(kiv::ByteView(rest + split, size - 1 - split));
  testing::Msg viewer;
  viewer.Text("RFB 003.008\n").U8(1).U8(0);
  viewer.Append(kiv::ByteView(rest, split));
  Options o;
  o.Policy = "none";
  auto remote = Connect(kiv::Context::Background(), std::make_unique<testing::BytesConn>(server.take()), std::move(o));
  if (!remote) return 0;
  RelayPolicy policy;
  policy.AuthorizeInput = [](const std::function<bool()>& send) { return send(); };
  policy.Clipboard.ServerCutText = [](kiv::ByteView) { return kiv::Ok(); };
  (void)(*remote)->Serve(kiv::Context::Background(), std::make_shared<testing::BytesConn>(viewer.take()), policy);
  return 0;
}
