// The page's messages on arbitrary bytes: the control reader accepts only what its rules allow
// (and the same control written out again reads back the same), and the capability offer gives
// only a valid secret.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "clients/localattach/broker.h"
#include "clients/localattach/terminal/server.h"
#include "clients/localattach/vnc/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::clients::localattach;
  const kiv::ByteView message(reinterpret_cast<const std::byte*>(data), size);
  if (auto c = terminal::parseControl(message)) {
    if (size == 0 || size > terminal::kMaxControlBytes || c->V != 1) std::abort();
    std::string again = R"({"v":1,"type":")" + c->Type + "\"";
    if (c->Type == "resize") {
      if (!c->Cols || !c->Rows || *c->Cols < 1 || *c->Cols > 1000 || *c->Rows < 1 || *c->Rows > 1000) std::abort();
      again += ",\"cols\":" + std::to_string(*c->Cols) + ",\"rows\":" + std::to_string(*c->Rows);
    } else if (c->Type != "close" || c->Cols || c->Rows) {
      std::abort();
    }
    again += "}";
    auto back = terminal::parseControl(kiv::ByteView(reinterpret_cast<const std::byte*>(again.data()), again.size()));
    if (!back || back->Type != c->Type || back->Cols != c->Cols || back->Rows != c->Rows) std::abort();
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto cap = vnc::hostAttestedCapabilityOffer({text})) {
    if (!ValidSecret(*cap) || text.find("kiv-vnc-v1") == std::string::npos) std::abort();
  }
  return 0;
}
