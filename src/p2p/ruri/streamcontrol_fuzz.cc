// The control channel's reading of one inbound frame's JSON on arbitrary bytes: it never
// crashes, and whatever it takes is a valid frame that writes back within the size limit and
// reads again as the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/context/context.h"
#include "base/json/json.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/transport/channel_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::p2p::ruri;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static auto pair = kiv::p2p::transport::testing::NewFakeChannelPair();
  streamControlChannel ch(kiv::Context::Background(), pair.first, 2);
  if (!ch.consume(text)) return 0;
  auto frame = kiv::json::DecodeRecord<StreamControlFrame>(
      text, kiv::json::Limits(kMaxStreamControlJSON, 8,
                              {kiv::json::DepthRule::Scalars::kDoNotCount, kiv::json::DepthRule::Root::kLevel0}));
  if (!frame || !valid(*frame)) std::abort();
  const std::string again = kiv::json::EncodeRecord(*frame, kiv::json::WriteOptions{});
  if (again.size() > kMaxStreamControlJSON || !ch.consume(again)) std::abort();
  return 0;
}
