// The paired store's readers on arbitrary bytes: the loader of either form and the strict reader
// of the paired-access file never crash, and whatever the strict reader accepts is exactly what
// writing it again gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/ruri/pairedaccess.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::p2p::ruri;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kiv::Result<PairedStore> store = decodePairedStore(bytes, "fuzz");
  if (store) {
    (void)store->HasBinding();
    (void)store->PendingHostAccess();
  }
  kiv::Result<pairedFileV2> v2 = decodePairedV2(bytes);
  if (v2) {
    kiv::Result<std::string> again = encodePairedV2(*v2);
    if (!again || *again != bytes) std::abort();
  }
  return 0;
}
