// Ingress messages and prefaces: any input is refused or accepted without crashing; an accepted
// message encodes back to bytes the decoder accepts with the same content, and Close drops it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/streamhost/ingress.h"

using namespace kiv::p2p::streamhost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::ByteView in(reinterpret_cast<const std::byte*>(data), size);
  kiv::p2p::streamcredentialv1::ID32 ticket{};
  if (ParsePreface(in, ticket) && BuildPreface(ticket) != Preface()) {
    Preface again = BuildPreface(ticket);
    if (!std::equal(again.begin(), again.end(), in.begin())) std::abort();
  }
  auto m = decodeIngress(in);
  if (!m) return 0;
  if (m->data() == nullptr) std::abort();
  auto enc = encodeIngress(&*m);
  if (!enc) std::abort();
  auto back = decodeIngress(enc->View());
  if (!back || back->data()->kind != m->data()->kind || back->data()->ticket != m->data()->ticket ||
      back->data()->connection != m->data()->connection || back->data()->ttl != m->data()->ttl ||
      back->data()->setup.HostID != m->data()->setup.HostID) {
    std::abort();
  }
  m->Close();
  if (m->data() != nullptr) std::abort();
  return 0;
}
