// The profiled decoding of a stored exchange must refuse or accept any input without crashing.
// What it accepts decodes as a plain exchange too, and its request member's raw bytes are the
// canonical request it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "p2p/ruzozaractivationv1/contract.h"

namespace a = kiv::p2p::ruzozaractivationv1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto spans = a::exchangeChildSpans(doc);
  auto v = a::DecodeLocalExchangeProfiled(doc);
  if (!v) return 0;
  if (!spans || !spans->request || !a::DecodeEntry("local-exchange", doc)) std::abort();
  if (!a::scanRaw(*spans->request, a::kMaxDocumentBytes, a::kMaxDocumentDepth)) std::abort();
  const std::string encoded = v->Encode();
  auto canonical = a::exchangeChildSpans(encoded);
  auto request = a::DecodeEntry("message", *spans->request);
  if (!canonical || !canonical->request || !request || *canonical->request != request->Encode()) std::abort();
  return 0;
}
