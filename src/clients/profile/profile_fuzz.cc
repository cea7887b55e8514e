// The lenient reader of the connection profile on arbitrary bytes: whatever it reads and writes
// settles (roundtrip_fuzz_testing.h) and projects to the safe form.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "clients/profile/profile.h"
#include "clients/profile/roundtrip_fuzz_testing.h"

using namespace kiv;
using namespace kiv::clients::profile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<std::string> canonical =
      CheckSettles<ConnectionProfile>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!canonical) return 0;
  SafeConnectionProfile safe;
  if (!json::DecodeLenient(*canonical, safe)) std::abort();
  if (!json::EncodeCanonical(safe)) std::abort();
  return 0;
}
