#include "host/streamtypes/desktoprecord.h"

#include "host/machineservice/refusal.h"

namespace kiv::host::streamtypes {

std::array<std::byte, kDesktopRecordSize> EncodeDesktopRecord(const desktopRecord& r) {
  std::array<std::byte, kDesktopRecordSize> out{};
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = std::byte((r.Class >> (8 * i)) & 0xFF);
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(4 + i)] = std::byte((r.Tick >> (8 * i)) & 0xFF);
  return out;
}

Result<desktopRecord> DecodeDesktopRecord(ByteView bytes) {
  if (bytes.size() != kDesktopRecordSize) return Fail(machineservice::ErrAuthorityRefused());
  desktopRecord r;
  for (int i = 0; i < 4; ++i) r.Class |= uint32_t(std::to_integer<uint8_t>(bytes[static_cast<size_t>(i)])) << (8 * i);
  for (int i = 0; i < 8; ++i) r.Tick |= uint64_t(std::to_integer<uint8_t>(bytes[static_cast<size_t>(4 + i)])) << (8 * i);
  return r;
}

}  // namespace kiv::host::streamtypes
