// The link client's filter of legacy inbound messages on arbitrary bytes: it never crashes, takes
// only a strict envelope of version 1 whose type is one the client reads, and only for the
// version, type and session id the envelope itself carries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "p2p/ruri/link.h"
#include "p2p/signal/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::p2p;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto peeked = signal::Peek(raw);
  if (!peeked) {
    // Without an envelope nothing is taken, whatever the caller says the message holds.
    if (ruri::clientAcceptsLegacyInboundRaw(raw, 1, "lease", "")) std::abort();
    if (ruri::clientAcceptsLegacyInboundRaw(raw, 1, "answer", "s")) std::abort();
    return 0;
  }
  const bool taken = ruri::clientAcceptsLegacyInboundRaw(raw, peeked->V, peeked->Type, peeked->SID);
  if (taken) {
    if (peeked->V != 1) std::abort();
    static constexpr std::string_view kRead[] = {"lease", "answer", "candidate", "connect-ok", "connect-err", "approval-request",
                                                 "session-terminate"};
    bool known = false;
    for (std::string_view t : kRead) known = known || t == peeked->Type;
    if (!known) std::abort();
  }
  // Any other version, type or session id than the envelope's own is refused.
  if (ruri::clientAcceptsLegacyInboundRaw(raw, peeked->V + 1, peeked->Type, peeked->SID)) std::abort();
  if (ruri::clientAcceptsLegacyInboundRaw(raw, peeked->V, peeked->Type + "x", peeked->SID)) std::abort();
  if (ruri::clientAcceptsLegacyInboundRaw(raw, peeked->V, peeked->Type, peeked->SID + "x")) std::abort();
  return 0;
}
