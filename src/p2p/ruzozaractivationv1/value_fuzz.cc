// DecodeEntry must refuse or accept any input without crashing, under every entry name. Whatever
// it accepts passed the strict scan, encodes to canonical bytes that decode to an equal value,
// and has signing bytes computable without a fault.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/ruzozaractivationv1/contract.h"

namespace a = kiv::p2p::ruzozaractivationv1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::array<std::string_view, 9> kEntries = {
      "message",          "message-host-to-server", "message-server-to-host",
      "local-record",     "server-record",          "local-exchange",
      "local-high-water", "server-high-water",      "no-such-entry"};
  if (size == 0) return 0;
  const std::string_view entry = kEntries[data[0] % kEntries.size()];
  const std::string_view doc(reinterpret_cast<const char*>(data + 1), size - 1);
  auto v = a::DecodeEntry(entry, doc);
  if (!v) return 0;
  const std::size_t max = entry == "local-exchange" ? a::kMaxExchangeBytes : a::kMaxDocumentBytes;
  if (!a::scanRaw(doc, max, a::kMaxDocumentDepth)) std::abort();  // nothing the scan refuses may decode
  const std::string text = v->Encode();
  if (text.empty()) std::abort();
  auto again = a::DecodeEntry(v->Entry(), text);
  if (!again || again->Kind() != v->Kind() || again->Encode() != text) std::abort();
  (void)a::ChallengeBytes(*v);
  (void)a::RequestDigest(*v);
  (void)a::ReceiptBytes(*v);
  (void)a::ServerRecordDigest(*v);
  (void)a::LocalRecordDigest(*v);
  return 0;
}
