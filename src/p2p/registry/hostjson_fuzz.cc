// The strict ledger-document reader on arbitrary bytes: it never crashes, and whatever it accepts
// is exactly what writing the record again gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/registry/hostjson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::p2p::registry;
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  (void)ScanHostAccessJSON(doc, kPairedAccessFileLimit);
  HostAccessState state;
  if (DecodeHostAccessJSON(doc, state, kPairedAccessFileLimit)) {
    kiv::Result<std::string> again = EncodeHostAccessJSON(state);
    if (!again || *again != doc) std::abort();
  }
  HostAccessReceipt receipt;
  if (DecodeHostAccessJSON(doc, receipt, kSignallingDocumentLimit)) {
    kiv::Result<std::string> again = EncodeHostAccessJSON(receipt);
    if (!again || *again != doc) std::abort();
  }
  return 0;
}
