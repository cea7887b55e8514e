// Whatever a pipe peer sends as "KIVSE001", "KIVSP001" or "KIVSW001", the decoders never crash;
// what they accept re-encodes to the bytes read, and the request record's bytes are wiped.
//
// The first input byte picks the record; the rest is the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/streamtypes/workerrecords.h"

namespace ms = kiv::host::machineservice;
namespace st = kiv::host::streamtypes;

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0] % 3;
  std::vector<std::byte> in(reinterpret_cast<const std::byte*>(data + 1),
                            reinterpret_cast<const std::byte*>(data + size));
  if (pick == 0) {
    auto r = st::DecodeStreamEndpointRecord(in);
    if (r) {
      auto again = st::EncodeStreamEndpointRecord(*r);
      Check(std::memcmp(again.data(), in.data(), in.size()) == 0);
    }
  } else if (pick == 1) {
    // Take the worker, hello and tick from the record itself, so that valid records are reachable.
    ms::Instance worker{1, 1};
    ms::Nonce hello{};
    uint64_t now = 0;
    if (in.size() == st::kStreamWorkerBootstrapSize) {
      std::memcpy(&worker.PID, in.data() + 80, 4);
      std::memcpy(&worker.Start, in.data() + 88, 8);
      std::memcpy(hello.data(), in.data() + 152, 16);
      std::memcpy(&now, in.data() + 168, 8);
      now -= 1;
    }
    auto r = st::DecodeStreamWorkerBootstrap(in, worker, hello, now);
    if (r) {
      Check(st::streamBindingMatches(st::StreamLinkRequestOf(r->binding), r->binding));
      auto again = st::encodeStreamWorkerBootstrap(*r);
      Check(std::memcmp(again.data(), in.data(), in.size()) == 0);
    }
  } else {
    std::vector<std::byte> copy = in;
    auto r = st::DecodeStreamWorkerRequest(copy);
    for (std::byte b : copy) Check(b == std::byte{0});
    if (r) {
      auto again = st::EncodeStreamWorkerRequest(*r);
      Check(std::memcmp(again.data(), in.data(), in.size()) == 0);
      for (uint64_t kind = 0; kind <= 7; ++kind) (void)st::CheckStreamWorkerRequest(*r, kind, r->target);
    }
  }
  return 0;
}
