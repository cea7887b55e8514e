// Decoding against a known exchange must refuse or accept any frame without crashing, under each
// of a few correlation states; whatever it accepts, the plain decoding accepts as the same kind and
// the typed context check passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/encoding/encoding.h"
#include "p2p/hostid/hostid.h"
#include "p2p/ruzozarwirev3/correlation.h"

namespace w = kiv::p2p::ruzozarwirev3;

namespace {

std::string B64(size_t n, int fill) { return kiv::encoding::Base64UrlEncode(kiv::Bytes(n, std::byte(fill))); }

const std::vector<w::FrameContext>& Contexts() {
  static const std::vector<w::FrameContext> contexts = [] {
    const kiv::Bytes connector(32, std::byte{0x42});
    const std::string host = kiv::p2p::hostid::deriveHostID(connector);
    const std::string sid = "0123456789abcdef0123456789abcdef";
    const std::string principal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
    const std::string chan = B64(16, 5);
    w::HostChannelInput channel{"sock", chan, host, connector, true, 4, "serve"};
    std::vector<w::FrameContext> out;
    for (uint8_t phase : {2, 3}) {
      auto owned = w::NewOwnedSession({sid, host, principal, B64(16, 0), "rdp", "rdp", "kiv-connect-factor-v1",
                                       B64(32, 1), "sock", chan, 2, phase, 2, channel});
      if (!owned) std::abort();
      out.push_back(w::FrameContext{4, 8, "sock", {true, chan}, {}, *owned});
    }
    auto snapshot = w::NewHostChannelSnapshot(channel);
    auto lookup = w::NewOpenLookup({sid, "unallocated", *snapshot});
    auto wire = w::NewPendingWireError({"host-bootstrap", "sock", B64(16, 4)});
    if (!lookup || !wire) std::abort();
    out.push_back(w::FrameContext{4, 8, "sock", {true, chan}, {}, *lookup});
    out.push_back(w::FrameContext{4, 4, "sock", {}, {}, *wire});
    return out;
  }();
  return contexts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  for (const w::FrameContext& ctx : Contexts()) {
    auto m = w::DecodeFor(frame, ctx);
    if (!m) continue;
    auto plain = w::Decode(frame);
    if (!plain || plain->Kind() != m->Kind() || !w::ValidateContext(*m, ctx)) std::abort();
  }
  return 0;
}
