// The notice record "KIVSN002": 112 bytes, little-endian. The broker sends requests (kind 1);
// the notice answers each with a proof (kind 2): the request with its paint tick at 96.
//
//   0  8 magic            24 16 nonce             72  8 deadline tick
//   8  4 kind             40 16 boot id           80  8 request sequence
//  12  4 console session  56  8 generation        88  8 the notice's creation time
//  16  4 device count     64  8 console generation 96 8 paint tick (0 in a request)
//  20  4 zero                                     104 8 zero
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kiv::native::securenotice {

inline constexpr size_t kNoticeRecordSize = 112;
// How far ahead of the notice's tick a request's deadline may lie (the broker sets its tick +
// 3,000 ms).
inline constexpr uint64_t kDeadlineAheadMax = 5000;

using Id16 = std::array<uint8_t, 16>;

struct NoticeRecord {
  uint32_t kind = 0;
  uint32_t session = 0;
  uint32_t devices = 0;
  Id16 nonce{}, boot{};
  uint64_t generation = 0, console_generation = 0;
  uint64_t deadline = 0, sequence = 0, creation = 0, paint_tick = 0;
  bool operator==(const NoticeRecord&) const = default;
};

// Nothing unless 112 bytes with the magic and zero words at 20 and 104 (checks no ranges).
std::optional<NoticeRecord> DecodeNoticeRecord(std::span<const uint8_t> bytes);
std::array<uint8_t, kNoticeRecordSize> EncodeNoticeRecord(const NoticeRecord& record);

// The request rules of one notice process, from its nonce and its own creation time.
class RequestGate {
 public:
  RequestGate(const Id16& nonce, uint64_t creation) : nonce_(nonce), creation_(creation) {}

  // Accepts a request read at tick now: kind 1, paint tick 0; the nonce and creation time the
  // notice's own; boot id not all zero; session neither 0 nor 2^32 − 1; 1-64 devices; both
  // generations non-zero; a sequence neither 0 nor 2^64 − 1 and above the last accepted; a
  // deadline after now, at most kDeadlineAheadMax ahead. From the second request on, session,
  // nonce, boot id, generations and creation time must equal the first's.
  bool Accept(std::span<const uint8_t> bytes, uint64_t now);

  // The proof of the last accepted request: kind 2 and the paint tick.
  std::array<uint8_t, kNoticeRecordSize> Proof(uint64_t paint_tick) const;

  bool any() const { return first_.has_value(); }
  const NoticeRecord& last() const { return last_; }

 private:
  Id16 nonce_;
  uint64_t creation_;
  std::optional<NoticeRecord> first_;
  NoticeRecord last_;
};

// "KIV Remote active · N device(s)", in UTF-8.
std::string BannerText(uint32_t devices);

struct BannerPlace {
  int x = 0, y = 0, width = 0, height = 0;
};
// 320 × 36 pixels, 8 from the top and right edges; nothing on a screen under 640 × 480.
std::optional<BannerPlace> PlaceBanner(int screen_width, int screen_height);

}  // namespace kiv::native::securenotice
