// The owner socket's readers must refuse or accept any line without crashing, and refuse only
// with their own error. An accepted request reads back the same after it is written again; any
// accepted event, once the server's writer has turned it into a line, is a line that reads back
// and keeps the event rules; the line reader never returns a line longer than its limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "p2p/ownerauth/protocol.h"

namespace ownerauth = kiv::p2p::ownerauth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = ownerauth::decodeRequest(text)) {
    std::string line = ownerauth::EncodeRequestLine(*request);
    line.pop_back();
    auto again = ownerauth::decodeRequest(line);
    if (!again || again->RequestID != request->RequestID || again->Action != request->Action ||
        again->TokenBase64 != request->TokenBase64 || again->HostID != request->HostID) {
      std::abort();
    }
  } else if (!kiv::Is(request.error(), ownerauth::ErrInvalidClosedMessage())) {
    std::abort();
  }
  if (auto event = ownerauth::DecodeEvent(text)) {
    for (std::string_view action : {"off", "status"}) {
      auto line = ownerauth::EncodeEventLine(*event, "AAECAwQFBgcICQoLDA0ODw", action);
      if (!line) continue;
      if (line->size() > ownerauth::kMaxEventLine + 1 || line->back() != '\n') std::abort();
      auto back = ownerauth::DecodeEvent(std::string_view(*line).substr(0, line->size() - 1));
      if (!back || !ownerauth::validEvent(*back)) std::abort();
      if (back->Password && action != "off") std::abort();
    }
  }
  (void)ownerauth::DecodeTokenRecord(text);
  // The line reader over the input in chunks of 7 bytes, with a small limit.
  std::size_t at = 0;
  auto line = ownerauth::readLine(
      [&](char* buf, std::size_t n) -> long {
        const std::size_t k = std::min({n, size - at, std::size_t{7}});
        std::memcpy(buf, data + at, k);
        at += k;
        return static_cast<long>(k);
      },
      64);
  if (line && (line->size() > 64 || line->find('\n') != std::string::npos)) std::abort();
  return 0;
}
