#include "native/securenotice/episode.h"

#include <array>
#include <cstring>

#include "native/securenotice/banner.h"
#include "platform/desktop/xlib.h"

namespace kiv::native::securenotice {

namespace {

constexpr auto kReadLimit = std::chrono::milliseconds(2000);
constexpr auto kWriteLimit = std::chrono::milliseconds(500);

uint64_t Tick(const Context& ctx) { return static_cast<uint64_t>(ctx.clock().Monotonic().Nanos() / 1'000'000); }

// Reads one request and offers it to the gate: nothing read is kRead, a refused one kRefused.
std::optional<NoticeEnd> ReadRequest(platform::PipeHandle& pipe, RequestGate& gate, const Context& ctx) {
  std::array<std::byte, kNoticeRecordSize + 1> buf{};
  auto m = pipe.Read(buf, ctx, kReadLimit);
  if (!m) return NoticeEnd::kRead;
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(buf.data()), m->size);
  if (!gate.Accept(bytes, Tick(ctx))) return NoticeEnd::kRefused;
  return std::nullopt;
}

}  // namespace

NoticeEnd RunNoticeEpisode(platform::PipeHandle& pipe, _XDisplay* display, RequestGate& gate, const NoticeChecks& checks,
                           const Context& ctx) {
  if (ReadRequest(pipe, gate, ctx)) return NoticeEnd::kFirstRequest;
  if (!checks.own_token()) return NoticeEnd::kFirstRequest;
  if (!checks.exposure_clean()) return NoticeEnd::kProbe;
  if (!checks.in_job()) return NoticeEnd::kJob;
  if (!checks.notice_current()) return NoticeEnd::kNotCurrent;
  Window focus_before = 0, focus_after = 0;
  int revert = 0;
  XGetInputFocus(display, &focus_before, &revert);
  auto banner = NoticeBanner::Open(display);
  if (!banner) return NoticeEnd::kScreen;
  XGetInputFocus(display, &focus_after, &revert);
  if (focus_after != focus_before) return NoticeEnd::kFocus;
  for (;;) {
    banner->Paint(gate.last().devices, Tick(ctx));
    if (!banner->Check()) return NoticeEnd::kBanner;
    if (!checks.notice_current() || !checks.exposure_clean() || !checks.own_token()) return NoticeEnd::kNotCurrent;
    if (Tick(ctx) >= gate.last().deadline) return NoticeEnd::kDeadline;
    auto proof = gate.Proof(banner->paint_tick());
    std::span<const std::byte> out(reinterpret_cast<const std::byte*>(proof.data()), proof.size());
    if (!pipe.Write(out, ctx, kWriteLimit)) return NoticeEnd::kWrite;
    if (auto end = ReadRequest(pipe, gate, ctx)) return *end;
  }
}

}  // namespace kiv::native::securenotice
