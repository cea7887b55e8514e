// Full-screen Raw updates from TigerVNC's Xvnc at 1920 × 1080, decoded into the retained
// framebuffer, against a bare reader of the same requests and bytes on the same connection:
// each side asks for one non-incremental update of the whole screen and reads all of it, the bare
// reader through the same 64 KiB reads into a buffer it throws away. The two sides run in
// interleaved rounds; the ratio is the retained frame's update rate over the bare reader's
// (1.0 = decoding costs nothing beyond reading the bytes).
// No aim is stated for its ratios: the verdict lines at the end print each ratio, its rounds'
// range and both sides' figures without a verdict.
#include <array>
#include <cstdio>
#include <vector>

#include "bench_timing.h"
#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/fdconn.h"
#include "clients/rfbproxy/framebuffer.h"
#include "clients/rfbproxy/xvnc_testing.h"

namespace {

// The run's comparisons, for their verdict lines at its end.
kiv::bench::Verdicts verdicts;

using namespace kiv::clients::rfbproxy;
using kiv::bench::Figure;
using kiv::bench::Interleave;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kUpdatesPerRound = 10;

bool Request(Conn& conn) {
  std::array<std::byte, 10> m{std::byte{3}, std::byte{0}};
  PutBe16(m.data() + 6, kWidth);
  PutBe16(m.data() + 8, kHeight);
  return write(kiv::Context::Background(), conn, m).has_value();
}

// Reads one FramebufferUpdate of Raw rectangles and drops its data.
bool BareRead(Conn& conn, std::vector<std::byte>& sink) {
  const auto& ctx = kiv::Context::Background();
  auto type = header(ctx, conn);
  if (!type || *type != 0) return false;
  std::array<std::byte, 3> head{};
  if (!payload(ctx, conn, head)) return false;
  for (unsigned i = 0, n = Be16(head.data() + 1); i < n; i++) {
    std::array<std::byte, 12> rect{};
    if (!payload(ctx, conn, rect)) return false;
    uint64_t left = uint64_t(Be16(rect.data() + 4)) * Be16(rect.data() + 6) * 4;
    while (left > 0) {
      std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(left, sink.size()));
      if (!payload(ctx, conn, std::span(sink.data(), chunk))) return false;
      left -= chunk;
    }
  }
  return true;
}

bool Decode(Conn& conn, retainedFrame& frame) {
  auto type = header(kiv::Context::Background(), conn);
  return type && *type == 0 && frame.update(kiv::Context::Background(), conn).has_value();
}

}  // namespace

int main() {
  testing::Xvnc server(testing::XvncConfig{"None", "", "", "", kWidth, kHeight});
  if (!server.ok()) return 1;
  auto dialled = DialNumeric(kiv::Context::Background(), {"127.0.0.1", server.port()});
  if (!dialled) return 1;
  Options o;
  o.Policy = "none";
  auto remote = Connect(kiv::Context::Background(), std::move(*dialled), std::move(o));
  if (!remote) {
    std::fprintf(stderr, "connect: %s\n", remote.error().Text().c_str());
    return 1;
  }
  Conn& conn = (*remote)->conn();
  std::array<std::byte, 20> format{};
  std::copy(kRelayPixelFormat.begin(), kRelayPixelFormat.end(), format.begin() + 4);
  std::array<std::byte, 8> encodings{std::byte{2}, std::byte{0}, std::byte{0}, std::byte{1}};  // Raw only
  if (!write(kiv::Context::Background(), conn, format) || !write(kiv::Context::Background(), conn, encodings)) return 1;

  retainedFrame frame;
  if (!frame.resize(kWidth, kHeight)) return 1;
  std::vector<std::byte> sink(kCopyBuffer);
  bool ok = true;
  auto rate = [&](auto&& one) {
    double seconds = kiv::bench::Seconds([&] {
      for (int i = 0; i < kUpdatesPerRound && ok; i++) ok = Request(conn) && one();
    });
    return kUpdatesPerRound / seconds;
  };
  auto paired = Interleave(
      2, 9, [&] { return rate([&] { return BareRead(conn, sink); }); },
      [&] { return rate([&] { return Decode(conn, frame); }); });
  if (!ok) {
    std::fprintf(stderr, "a full-screen update failed\n");
    return 1;
  }
  verdicts.PrintPaired("1920x1080 Raw full-screen updates from Xvnc", "retained frame", "bare reader", paired,
              Figure::kPerSecond, "the bare reader's rate of the same requests and bytes");
  (*remote)->Close();
  verdicts.Print();
  return 0;
}
