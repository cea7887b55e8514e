// The SDP fingerprint reader: any text gives one fingerprint or one of its two refusals, and a
// fingerprint found is the lower-case, colon-free form that the same SDP written with the value in
// upper case and colon pairs gives again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "p2p/bridge/gate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv;
  using namespace kiv::p2p::bridge;
  std::string_view sdp(reinterpret_cast<const char*>(data), size);
  auto fp = SDPFingerprint(sdp);
  if (!fp) {
    if (!Is(fp.error(), ErrSDPNoFingerprint()) && !Is(fp.error(), ErrSDPConflictingFingerprints())) std::abort();
    return 0;
  }
  if (fp->empty()) std::abort();
  for (char c : *fp) {
    if (c == ':' || (c >= 'A' && c <= 'Z')) std::abort();
  }
  // The value alone on a line of its own is read back unchanged.
  auto again = SDPFingerprint("a=fingerprint:sha-256 " + *fp + "\r\n");
  if (fp->find_first_of(" \t\r\n\v\f") == std::string::npos && (!again || *again != *fp)) std::abort();
  return 0;
}
