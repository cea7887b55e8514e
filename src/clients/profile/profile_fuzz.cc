// The lenient reader of the connection profile on arbitrary bytes. Whatever it reads and writes
// must settle into bytes that read back to an equal record and write the very same bytes again,
// and project to the safe form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/lenient.h"
#include "clients/profile/profile.h"

using namespace kiv;
using namespace kiv::clients::profile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::LenientLimits limits;
  limits.max_bytes = 1 << 16;
  limits.max_depth = 64;
  ConnectionProfile first;
  if (!json::DecodeLenient(text, first, limits)) return 0;
  Result<std::string> encoded = json::EncodeCanonical(first);
  if (!encoded) return 0;  // a union left without a branch (a plain target read from null)
  // A record whose members contradict the branch it was read into (a "TYPE" after "type")
  // writes what its members say and is read back into that branch: from the second writing on,
  // reading and writing are the identity.
  ConnectionProfile second;
  if (!json::DecodeLenient(*encoded, second)) std::abort();
  Result<std::string> canonical = json::EncodeCanonical(second);
  if (!canonical) std::abort();
  ConnectionProfile third;
  if (!json::DecodeLenient(*canonical, third)) std::abort();
  if (!(third == second)) std::abort();
  Result<std::string> again = json::EncodeCanonical(third);
  if (!again || *again != *canonical) std::abort();
  SafeConnectionProfile safe;
  if (!json::DecodeLenient(*canonical, safe)) std::abort();
  if (!json::EncodeCanonical(safe)) std::abort();
  return 0;
}
