// Decodes arbitrary bytes as a notice record and offers them to a request gate twice: a decoded
// record must encode back to the same bytes, and a proof must decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "native/securenotice/request.h"

using namespace kiv::native::securenotice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto record = DecodeNoticeRecord(bytes);
  if (!record) return 0;
  auto again = EncodeNoticeRecord(*record);
  if (std::memcmp(again.data(), data, size) != 0) std::abort();
  RequestGate gate(record->nonce, record->creation);
  uint64_t now = record->deadline > 100 ? record->deadline - 100 : 0;
  if (gate.Accept(bytes, now)) {
    if (!DecodeNoticeRecord(gate.Proof(now))) std::abort();
    if (gate.Accept(bytes, now)) std::abort();  // the same sequence twice
  }
  return 0;
}
