// Little-endian reads and writes at byte offsets, for the native helpers' fixed records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kiv::native {

template <class T>
T LoadLe(std::span<const uint8_t> bytes, size_t at) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[at + i]) << (8 * i));
  return value;
}

template <class T>
void StoreLe(std::span<uint8_t> bytes, size_t at, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) bytes[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

template <class Array>
void LoadBytes(std::span<const uint8_t> bytes, size_t at, Array& out) {
  std::memcpy(out.data(), bytes.data() + at, out.size());
}

template <class Array>
void StoreBytes(std::span<uint8_t> bytes, size_t at, const Array& in) {
  std::memcpy(bytes.data() + at, in.data(), in.size());
}

}  // namespace kiv::native
