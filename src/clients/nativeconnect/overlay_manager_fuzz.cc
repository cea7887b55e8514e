// Hostile overlay-manager bodies through the strict request reader: no input may crash or hang
// it, and a request it accepts keeps the entry bounds and encodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/record.h"
#include "clients/nativeconnect/overlay_manager.h"

namespace nc = kiv::clients::nativeconnect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const nc::NativeDocumentIdentity document{7, "main", "dravo://localhost/", "ctx-1", 1, 2, 1};
  std::uint64_t sequence = 0;
  auto request = nc::DecodeOverlayManagerRequest(body, document, &sequence);
  if (!request) return 0;
  if (request->Sequence != sequence || request->Sequence == 0 || request->Sequence > 9007199254740991u ||
      request->StartupNonce.size() != 32 || request->Nonce.empty() || request->Nonce.size() > 128 ||
      request->DocumentID != document.ContextID || request->ContextGeneration != document.ContextGeneration) {
    std::abort();
  }
  if (kiv::json::EncodeRecord(*request, {}).empty()) std::abort();
  return 0;
}
