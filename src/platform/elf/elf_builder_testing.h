// For tests: a minimal ELF64 little-endian image: one loadable segment covering the whole file,
// a dynamic segment, an optional stack segment, and a string table with the needed names.
#pragma once

#include <elf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/elf/elf.h"

namespace kiv::platform::testing {

enum class ELFStack { kNone, kNonExecutable, kExecutable };

struct ELFSpec {
  uint16_t type = ET_DYN;
  uint16_t machine = EM_X86_64;
  ELFStack stack = ELFStack::kNonExecutable;
  std::vector<std::string> needed;
  bool rpath = false;
  bool runpath = false;
  std::string trailer;  // bytes appended after the dynamic table
};

// Where the builder puts things, for tests that corrupt one field.
inline constexpr size_t kELFSegmentsAt = 64;        // program headers: load, dynamic, [stack]
inline constexpr size_t kELFStringsAt = 0x100;      // the string table's file offset
inline constexpr size_t kELFDynamicAt = 0x400;      // the dynamic table's file offset
inline constexpr uint64_t kELFExecBase = 0x400000;  // the load address of a non-PIE image

inline void PutLE(std::string& img, size_t at, uint64_t v, size_t width) {
  if (img.size() < at + width) img.resize(at + width, '\0');
  for (size_t i = 0; i < width; ++i) img[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

inline std::string BuildELF(const ELFSpec& spec) {
  const uint64_t base = spec.type == ET_EXEC ? kELFExecBase : 0;
  std::string img(kELFDynamicAt, '\0');
  img[0] = 0x7f;
  img[1] = 'E';
  img[2] = 'L';
  img[3] = 'F';
  img[EI_CLASS] = ELFCLASS64;
  img[EI_DATA] = ELFDATA2LSB;
  img[EI_VERSION] = EV_CURRENT;
  const uint16_t segments = spec.stack == ELFStack::kNone ? 2 : 3;
  PutLE(img, 16, spec.type, 2);
  PutLE(img, 18, spec.machine, 2);
  PutLE(img, 20, EV_CURRENT, 4);
  PutLE(img, 32, kELFSegmentsAt, 8);
  PutLE(img, 52, 64, 2);
  PutLE(img, 54, 56, 2);
  PutLE(img, 56, segments, 2);

  // The string table: a leading NUL, then each name and the two search paths.
  std::string strings(1, '\0');
  std::vector<uint64_t> names;
  for (const std::string& n : spec.needed) {
    names.push_back(strings.size());
    strings += n + '\0';
  }
  const uint64_t path_at = strings.size();
  strings += std::string("$ORIGIN") + '\0';
  img.replace(kELFStringsAt, strings.size(), strings);

  std::vector<std::pair<uint64_t, uint64_t>> dyn;
  for (uint64_t at : names) dyn.push_back({DT_NEEDED, at});
  if (spec.rpath) dyn.push_back({DT_RPATH, path_at});
  if (spec.runpath) dyn.push_back({DT_RUNPATH, path_at});
  dyn.push_back({DT_STRTAB, base + kELFStringsAt});
  dyn.push_back({DT_STRSZ, strings.size()});
  dyn.push_back({DT_NULL, 0});
  for (size_t i = 0; i < dyn.size(); ++i) {
    PutLE(img, kELFDynamicAt + i * 16, dyn[i].first, 8);
    PutLE(img, kELFDynamicAt + i * 16 + 8, dyn[i].second, 8);
  }
  const uint64_t dynamic_size = dyn.size() * 16;
  img += spec.trailer;
  const uint64_t total = img.size();

  auto segment = [&](size_t index, uint32_t type, uint32_t flags, uint64_t offset, uint64_t size) {
    const size_t at = kELFSegmentsAt + index * 56;
    PutLE(img, at, type, 4);
    PutLE(img, at + 4, flags, 4);
    PutLE(img, at + 8, offset, 8);
    PutLE(img, at + 16, base + offset, 8);
    PutLE(img, at + 24, base + offset, 8);
    PutLE(img, at + 32, size, 8);
    PutLE(img, at + 40, size, 8);
    PutLE(img, at + 48, type == PT_LOAD ? 0x1000 : 8, 8);
  };
  segment(0, PT_LOAD, PF_R | PF_W, 0, total);
  segment(1, PT_DYNAMIC, PF_R | PF_W, kELFDynamicAt, dynamic_size);
  if (spec.stack != ELFStack::kNone) {
    const size_t at = kELFSegmentsAt + 2 * 56;
    PutLE(img, at, PT_GNU_STACK, 4);
    PutLE(img, at + 4, spec.stack == ELFStack::kExecutable ? (PF_R | PF_W | PF_X) : (PF_R | PF_W), 4);
    PutLE(img, at + 48, 16, 8);
  }
  return img;
}

}  // namespace kiv::platform::testing
