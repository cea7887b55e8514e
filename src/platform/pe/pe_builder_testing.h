// For tests: a minimal PE32+ image with one section holding an import directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pe/pe.h"

namespace kiv::platform::testing {

struct PESpec {
  uint16_t machine = kPEMachineAMD64;
  uint16_t magic = kPEMagicPE32Plus;
  uint16_t dll_characteristics = kDllDynamicBase | kDllNXCompat;
  std::vector<std::string> imports;
  bool delay_import = false;
  bool terminate = true;  // end the descriptor list with an all-zero descriptor
  std::string trailer;    // bytes appended after the section data
};

inline std::string BuildPE(const PESpec& spec) {
  const uint32_t kSectionRVA = 0x1000, kRaw = 0x200;
  std::string img(kRaw, '\0');
  auto put16 = [&](size_t at, uint16_t v) {
    img[at] = static_cast<char>(v & 0xff);
    img[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) img[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  img[0] = 'M';
  img[1] = 'Z';
  put32(0x3C, 0x40);
  img.replace(0x40, 4, std::string("PE\0\0", 4));
  size_t coff = 0x44;
  put16(coff, spec.machine);
  put16(coff + 2, 1);
  put16(coff + 16, 240);
  size_t opt = coff + 20;
  put16(opt, spec.magic);
  put16(opt + 70, spec.dll_characteristics);
  put32(opt + 108, 16);
  // Section data: descriptors, then names.
  std::string data;
  size_t n = spec.imports.size();
  size_t desc_bytes = (n + (spec.terminate ? 1 : 0)) * 20;
  std::string names;
  std::vector<uint32_t> name_rva;
  for (const std::string& s : spec.imports) {
    name_rva.push_back(kSectionRVA + static_cast<uint32_t>(desc_bytes + names.size()));
    names += s;
    names.push_back('\0');
  }
  data.assign(desc_bytes, '\0');
  for (size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 4; ++k) data[i * 20 + 12 + k] = static_cast<char>((name_rva[i] >> (8 * k)) & 0xff);
    uint32_t thunk = kSectionRVA;
    for (int k = 0; k < 4; ++k) data[i * 20 + 16 + k] = static_cast<char>((thunk >> (8 * k)) & 0xff);
  }
  data += names;
  put32(opt + 112 + 8 * kDirImport, n == 0 && !spec.terminate ? 0 : kSectionRVA);
  put32(opt + 116 + 8 * kDirImport, n == 0 && !spec.terminate ? 0 : static_cast<uint32_t>(desc_bytes));
  if (spec.delay_import) {
    put32(opt + 112 + 8 * kDirDelayImport, kSectionRVA);
    put32(opt + 116 + 8 * kDirDelayImport, 32);
  }
  size_t sect = opt + 240;
  img.replace(sect, 5, ".data");
  put32(sect + 8, static_cast<uint32_t>(data.size()));
  put32(sect + 12, kSectionRVA);
  put32(sect + 16, static_cast<uint32_t>(data.size()));
  put32(sect + 20, kRaw);
  return img + data + spec.trailer;
}

}  // namespace kiv::platform::testing
