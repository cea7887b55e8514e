// The lenient reading of message bodies: any input is refused or read without crashing, and a
// record read writes bytes that read back to the same record and write the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "p2p/signal/messages.h"

namespace {

template <class T>
void RoundTrip(std::string_view in) {
  kiv::Result<T> first = kiv::json::DecodeLenient<T>(in);
  if (!first) return;
  kiv::Result<std::string> bytes = kiv::json::EncodeCanonical(*first);
  if (!bytes) return;  // a raw member read as written may still be written only when valid
  kiv::Result<T> second = kiv::json::DecodeLenient<T>(*bytes);
  if (!second) std::abort();
  kiv::Result<std::string> again = kiv::json::EncodeCanonical(*second);
  if (!again || *again != *bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace kiv::p2p::signal;
  RoundTrip<ConnectOK>(in);
  RoundTrip<SessionOpen>(in);
  RoundTrip<Report>(in);
  RoundTrip<PairClaimAccept>(in);
  RoundTrip<AccessDeviceSync>(in);
  RoundTrip<AccessManagement>(in);
  return 0;
}
