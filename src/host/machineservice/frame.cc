#include "host/machineservice/frame.h"

#include <algorithm>
#include <cstring>

#include "host/machineservice/refusal.h"

namespace kiv::host::machineservice {
namespace {

void Put32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}
void Put64(std::byte* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}
uint32_t Get32(const std::byte* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
uint64_t Get64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
template <size_t N>
void PutBytes(std::byte* p, const std::array<uint8_t, N>& a) {
  std::memcpy(p, a.data(), N);
}
template <size_t N>
void GetBytes(const std::byte* p, std::array<uint8_t, N>& a) {
  std::memcpy(a.data(), p, N);
}

constexpr char kGrantMagic[8] = {'K', 'I', 'V', 'S', 'G', '0', '0', '2'};

}  // namespace

Nonce LocalConnectionID(const Frame& request) {
  Nonce id{};
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<uint8_t>(request.Sequence >> (8 * i));
    id[8 + i] = static_cast<uint8_t>(request.Value >> (8 * i));
  }
  return id;
}

bool IsZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

void Frame::Encode(std::span<std::byte, kFrameSize> out) const {
  std::byte* p = out.data();
  std::memset(p, 0, kFrameSize);
  Put32(p + 0, kFrameMagic);
  Put32(p + 4, kFrameVersion);
  Put32(p + 8, Operation);
  Put32(p + 12, Mode);
  PutBytes(p + 16, Epoch);
  PutBytes(p + 32, Challenge);
  PutBytes(p + 48, RequestID);
  Put64(p + 64, Revision);
  Put64(p + 72, Generation);
  Put64(p + 80, Sequence);
  Put64(p + 88, Value);
  Put64(p + 96, Window);
  Put32(p + 104, Flags);
}

std::array<std::byte, kFrameSize> Frame::Encode() const {
  std::array<std::byte, kFrameSize> out;
  Encode(std::span<std::byte, kFrameSize>(out));
  return out;
}

Result<Frame> Decode(ByteView bytes) {
  if (bytes.size() != kFrameSize) return Fail(BoundaryRefusal());
  const std::byte* p = bytes.data();
  if (Get32(p) != kFrameMagic || Get32(p + 4) != kFrameVersion) return Fail(BoundaryRefusal());
  for (size_t i = 108; i < kFrameSize; ++i) {
    if (p[i] != std::byte{0}) return Fail(BoundaryRefusal());
  }
  Frame f;
  f.Operation = Get32(p + 8);
  if (f.Operation < kMinOperation || f.Operation > kMaxOperation) return Fail(BoundaryRefusal());
  f.Mode = Get32(p + 12);
  GetBytes(p + 16, f.Epoch);
  GetBytes(p + 32, f.Challenge);
  GetBytes(p + 48, f.RequestID);
  f.Revision = Get64(p + 64);
  f.Generation = Get64(p + 72);
  f.Sequence = Get64(p + 80);
  f.Value = Get64(p + 88);
  f.Window = Get64(p + 96);
  f.Flags = Get32(p + 104);
  return f;
}

std::array<std::byte, kGrantRecordSize> EncodeGrantRecord(const StreamGrantRequest& grant) {
  std::array<std::byte, kGrantRecordSize> out{};
  std::memcpy(out.data(), kGrantMagic, sizeof(kGrantMagic));
  PutBytes(out.data() + 8, grant.Local);
  PutBytes(out.data() + 24, grant.Native);
  PutBytes(out.data() + 40, grant.Enrollment);
  return out;
}

Result<StreamGrantRequest> DecodeGrantRecord(ByteView bytes) {
  if (bytes.size() != kGrantRecordSize || std::memcmp(bytes.data(), kGrantMagic, sizeof(kGrantMagic)) != 0) {
    return Fail(ErrAuthorityRefused());
  }
  StreamGrantRequest g;
  GetBytes(bytes.data() + 8, g.Local);
  GetBytes(bytes.data() + 24, g.Native);
  GetBytes(bytes.data() + 40, g.Enrollment);
  if (IsZero(g.Local) || IsZero(g.Native) || IsZero(g.Enrollment)) return Fail(ErrAuthorityRefused());
  return g;
}

Result<std::array<uint8_t, 32>> DecodeEnrollmentDigest(ByteView bytes) {
  std::array<uint8_t, 32> d{};
  if (bytes.size() != d.size()) return Fail(ErrAuthorityRefused());
  GetBytes(bytes.data(), d);
  if (IsZero(d)) return Fail(ErrAuthorityRefused());
  return d;
}

}  // namespace kiv::host::machineservice
