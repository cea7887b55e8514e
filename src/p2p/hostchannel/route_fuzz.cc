// Routing must sort or refuse any frame of the service without crashing. A frame it refuses the
// codec refuses with the same error, or the codec reads it and its kind is none the channel
// takes, refused with the channel's refusal. A frame it takes the codec reads as the same kind,
// and the session an open, offer or candidate names is the frame's own top-level "sid".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "p2p/hostadapter/config.h"
#include "p2p/hostchannel/channel.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/wire_error.h"

namespace hc = kiv::p2p::hostchannel;
namespace w = kiv::p2p::ruzozarwirev3;
namespace json = kiv::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto routed = hc::RouteOf(frame);
  auto decoded = w::Decode(frame);
  if (!routed) {
    if (!decoded) {
      if (routed.error().Text() != decoded.error().Text()) std::abort();
    } else if (routed.error().Text() != kiv::p2p::hostadapter::ErrServerAgreementRequired().Text()) {
      std::abort();
    }
    return 0;
  }
  if (!decoded || decoded->Kind() != routed->message.Kind() || size > w::kMaxFrameBytes) std::abort();
  const bool names_session = routed->to == hc::Routing::kOpen || routed->to == hc::Routing::kSession;
  if (names_session != !routed->sid.empty()) std::abort();
  if (names_session) {
    auto tree = json::DecodeStrict(frame, json::Limits(size, json::kMaxDepth,
                                                       {json::DepthRule::Scalars::kDoNotCount,
                                                        json::DepthRule::Root::kLevel0}));
    if (!tree || !tree->is_object()) std::abort();
    std::string sid;
    for (const json::Member& m : *tree->if_object()) {
      if (m.name == "sid" && m.value.is_string()) sid = *m.value.if_string();
    }
    if (sid != routed->sid) std::abort();
  }
  return 0;
}
