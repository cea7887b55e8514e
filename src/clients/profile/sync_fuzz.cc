// The lenient reader of the sync blob on arbitrary bytes: whatever it reads and writes settles
// (roundtrip_fuzz_testing.h).
#include <cstdint>
#include <string_view>

#include "clients/profile/roundtrip_fuzz_testing.h"
#include "clients/profile/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::clients::profile::CheckSettles<kiv::clients::profile::SyncBlobV1>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
