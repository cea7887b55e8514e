// A small reader of PE32+ images: headers, data directories, sections, and reads of ranges by
// relative virtual address. Every length is checked before it is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::platform {

inline constexpr uint16_t kPEMachineAMD64 = 0x8664;
inline constexpr uint16_t kPEMagicPE32Plus = 0x20b;
inline constexpr uint16_t kDllDynamicBase = 0x40;
inline constexpr uint16_t kDllNXCompat = 0x100;
inline constexpr int kDirImport = 1;
inline constexpr int kDirResource = 2;
inline constexpr int kDirSecurity = 4;
// Section characteristics: the section is writable.
inline constexpr uint32_t kPESectionMemWrite = 0x80000000;
// The most sections an image may have (the Windows loader refuses more).
inline constexpr uint16_t kMaxPESections = 96;
inline constexpr int kDirDelayImport = 13;

// "invalid PE image"
const Error& ErrInvalidPE();

struct PEDirectory {
  uint32_t address = 0;
  uint32_t size = 0;
};

struct PESection {
  std::string name;
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;
  uint32_t raw_size = 0;
  uint32_t raw_pointer = 0;
  uint32_t characteristics = 0;
};

struct PEImage {
  uint16_t machine = 0;
  uint16_t magic = 0;
  uint16_t dll_characteristics = 0;
  std::vector<PEDirectory> directories;
  std::vector<PESection> sections;
};

Result<PEImage> ParsePE(ByteView file);

// True when the bytes begin like a PE image ("MZ"); says nothing of the rest.
inline bool StartsLikePE(ByteView head) {
  return head.size() >= 2 && head[0] == std::byte{'M'} && head[1] == std::byte{'Z'};
}

// The bytes [rva, rva + size) from the first section in table order whose virtual address is at
// or below rva and whose raw data covers the whole range; ErrInvalidPE when none does.
Result<ByteView> ReadRVA(const PEImage& image, ByteView file, uint32_t rva, uint32_t size);

}  // namespace kiv::platform
