#include "native/securenotice/request.h"

#include <cstring>

#include "native/wire.h"

namespace kiv::native::securenotice {

namespace {
constexpr char kMagic[8] = {'K', 'I', 'V', 'S', 'N', '0', '0', '2'};

bool AllZero(const Id16& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}
}  // namespace

std::optional<NoticeRecord> DecodeNoticeRecord(std::span<const uint8_t> b) {
  if (b.size() != kNoticeRecordSize || std::memcmp(b.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  if (LoadLe<uint32_t>(b, 20) != 0 || LoadLe<uint64_t>(b, 104) != 0) return std::nullopt;
  NoticeRecord r;
  r.kind = LoadLe<uint32_t>(b, 8);
  r.session = LoadLe<uint32_t>(b, 12);
  r.devices = LoadLe<uint32_t>(b, 16);
  LoadBytes(b, 24, r.nonce);
  LoadBytes(b, 40, r.boot);
  r.generation = LoadLe<uint64_t>(b, 56);
  r.console_generation = LoadLe<uint64_t>(b, 64);
  r.deadline = LoadLe<uint64_t>(b, 72);
  r.sequence = LoadLe<uint64_t>(b, 80);
  r.creation = LoadLe<uint64_t>(b, 88);
  r.paint_tick = LoadLe<uint64_t>(b, 96);
  return r;
}

std::array<uint8_t, kNoticeRecordSize> EncodeNoticeRecord(const NoticeRecord& r) {
  std::array<uint8_t, kNoticeRecordSize> out{};
  std::span<uint8_t> b(out);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  StoreLe<uint32_t>(b, 8, r.kind);
  StoreLe<uint32_t>(b, 12, r.session);
  StoreLe<uint32_t>(b, 16, r.devices);
  StoreBytes(b, 24, r.nonce);
  StoreBytes(b, 40, r.boot);
  StoreLe<uint64_t>(b, 56, r.generation);
  StoreLe<uint64_t>(b, 64, r.console_generation);
  StoreLe<uint64_t>(b, 72, r.deadline);
  StoreLe<uint64_t>(b, 80, r.sequence);
  StoreLe<uint64_t>(b, 88, r.creation);
  StoreLe<uint64_t>(b, 96, r.paint_tick);
  return out;
}

bool RequestGate::Accept(std::span<const uint8_t> bytes, uint64_t now) {
  auto r = DecodeNoticeRecord(bytes);
  if (!r || r->kind != 1 || r->paint_tick != 0) return false;
  if (r->nonce != nonce_ || r->creation != creation_ || AllZero(r->boot)) return false;
  if (r->session == 0 || r->session == 0xffffffffu || r->devices < 1 || r->devices > 64) return false;
  if (r->generation == 0 || r->console_generation == 0) return false;
  if (r->sequence == 0 || r->sequence == ~uint64_t{0}) return false;
  if (r->deadline <= now || r->deadline - now > kDeadlineAheadMax) return false;
  if (first_) {
    if (r->sequence <= last_.sequence || r->session != first_->session || r->boot != first_->boot ||
        r->generation != first_->generation || r->console_generation != first_->console_generation) {
      return false;
    }
  } else {
    first_ = *r;
  }
  last_ = *r;
  return true;
}

std::array<uint8_t, kNoticeRecordSize> RequestGate::Proof(uint64_t paint_tick) const {
  NoticeRecord proof = last_;
  proof.kind = 2;
  proof.paint_tick = paint_tick;
  return EncodeNoticeRecord(proof);
}

std::string BannerText(uint32_t devices) {
  return "KIV Remote active \xc2\xb7 " + std::to_string(devices) + " device(s)";
}

std::optional<BannerPlace> PlaceBanner(int screen_width, int screen_height) {
  if (screen_width < 640 || screen_height < 480) return std::nullopt;
  return BannerPlace{screen_width - 328, 8, 320, 36};
}

}  // namespace kiv::native::securenotice
