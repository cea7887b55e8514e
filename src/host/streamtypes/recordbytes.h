// Fixed-size record bytes for the Stream helpers' pipes and the frame section: little-endian
// field access at given offsets, and a buffer that wipes itself.
//
// Received record bytes and written command records carry nonces, connection ids and enrolment
// digests; they are overwritten with zeros as soon as they are judged or written. RecordBytes
// does that when it goes out of scope, WipeBytes for a caller's own buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string.h>
#include <string_view>

#include "base/bytes/bytes.h"

namespace kiv::host::streamtypes {

// Overwrites the bytes with zeros in a way the compiler keeps.
inline void WipeBytes(std::span<std::byte> bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

template <size_t N>
class RecordBytes {
 public:
  RecordBytes() = default;
  RecordBytes(const RecordBytes& o) : bytes_(o.bytes_) {}
  RecordBytes& operator=(const RecordBytes& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~RecordBytes() { Wipe(); }

  static constexpr size_t size() { return N; }
  std::span<std::byte, N> Mutable() { return std::span<std::byte, N>(bytes_); }
  ByteView View() const { return ByteView(bytes_.data(), N); }
  const std::byte* data() const { return bytes_.data(); }
  void Wipe() { WipeBytes(std::span<std::byte>(bytes_)); }
  bool operator==(const RecordBytes&) const = default;

 private:
  std::array<std::byte, N> bytes_{};
};

namespace wire {

inline void Put32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (8 * i));
}
inline void Put64(std::byte* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::byte(v >> (8 * i));
}
inline uint32_t Get32(const std::byte* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(std::to_integer<uint8_t>(p[i])) << (8 * i);
  return v;
}
inline uint64_t Get64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(std::to_integer<uint8_t>(p[i])) << (8 * i);
  return v;
}
template <size_t M>
void PutArray(std::byte* p, const std::array<uint8_t, M>& a) {
  for (size_t i = 0; i < M; ++i) p[i] = std::byte(a[i]);
}
template <size_t M>
void GetArray(const std::byte* p, std::array<uint8_t, M>& a) {
  for (size_t i = 0; i < M; ++i) a[i] = std::to_integer<uint8_t>(p[i]);
}
inline bool ZeroRange(ByteView b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (b[i] != std::byte{0}) return false;
  }
  return true;
}
inline bool HasMagic(ByteView b, size_t at, std::string_view magic) {
  if (b.size() < at + magic.size()) return false;
  for (size_t i = 0; i < magic.size(); ++i) {
    if (b[at + i] != std::byte(magic[i])) return false;
  }
  return true;
}
inline void PutMagic(std::byte* p, std::string_view magic) {
  for (size_t i = 0; i < magic.size(); ++i) p[i] = std::byte(magic[i]);
}
template <size_t M>
bool AllZero(const std::array<uint8_t, M>& a) {
  for (uint8_t v : a) {
    if (v != 0) return false;
  }
  return true;
}

}  // namespace wire
}  // namespace kiv::host::streamtypes
