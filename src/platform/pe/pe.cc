#include "platform/pe/pe.h"

namespace kiv::platform {
namespace {

bool U16(ByteView b, size_t at, uint16_t& out) {
  if (at > b.size() || b.size() - at < 2) return false;
  out = static_cast<uint16_t>(static_cast<uint16_t>(b[at]) | static_cast<uint16_t>(b[at + 1]) << 8);
  return true;
}
bool U32(ByteView b, size_t at, uint32_t& out) {
  if (at > b.size() || b.size() - at < 4) return false;
  out = 0;
  for (int i = 3; i >= 0; --i) out = out << 8 | static_cast<uint32_t>(b[at + static_cast<size_t>(i)]);
  return true;
}

}  // namespace

const Error& ErrInvalidPE() {
  static const Error e = Error::New("invalid PE image");
  return e;
}

Result<PEImage> ParsePE(ByteView f) {
  uint16_t mz = 0;
  uint32_t lfanew = 0;
  if (!U16(f, 0, mz) || mz != 0x5A4D || !U32(f, 0x3C, lfanew)) return Fail(ErrInvalidPE());
  uint32_t sig = 0;
  if (!U32(f, lfanew, sig) || sig != 0x00004550) return Fail(ErrInvalidPE());
  size_t coff = size_t{lfanew} + 4;
  PEImage img;
  uint16_t sections = 0, opt_size = 0;
  if (!U16(f, coff, img.machine) || !U16(f, coff + 2, sections) || !U16(f, coff + 16, opt_size)) return Fail(ErrInvalidPE());
  size_t opt = coff + 20;
  if (!U16(f, opt, img.magic)) return Fail(ErrInvalidPE());
  if (img.magic != kPEMagicPE32Plus || opt_size < 112) return Fail(ErrInvalidPE());
  uint32_t count = 0;
  if (!U16(f, opt + 70, img.dll_characteristics) || !U32(f, opt + 108, count)) return Fail(ErrInvalidPE());
  if (count > 16 || 112 + size_t{count} * 8 > opt_size) return Fail(ErrInvalidPE());
  for (uint32_t i = 0; i < count; ++i) {
    PEDirectory d;
    if (!U32(f, opt + 112 + i * 8, d.address) || !U32(f, opt + 116 + i * 8, d.size)) return Fail(ErrInvalidPE());
    img.directories.push_back(d);
  }
  // The loader's own limit; it also bounds the scans that search the table for an address.
  if (sections > kMaxPESections) return Fail(ErrInvalidPE());
  size_t table = opt + opt_size;
  for (uint16_t i = 0; i < sections; ++i) {
    size_t at = table + size_t{i} * 40;
    if (at > f.size() || f.size() - at < 40) return Fail(ErrInvalidPE());
    PESection s;
    for (size_t k = 0; k < 8 && f[at + k] != std::byte{0}; ++k) s.name += static_cast<char>(f[at + k]);
    U32(f, at + 8, s.virtual_size);
    U32(f, at + 12, s.virtual_address);
    U32(f, at + 16, s.raw_size);
    U32(f, at + 20, s.raw_pointer);
    U32(f, at + 36, s.characteristics);
    img.sections.push_back(s);
  }
  return img;
}

Result<ByteView> ReadRVA(const PEImage& image, ByteView file, uint32_t rva, uint32_t size) {
  for (const PESection& s : image.sections) {
    if (s.virtual_address > rva) continue;
    uint64_t offset = uint64_t{rva} - s.virtual_address;
    if (offset + size > s.raw_size) continue;
    uint64_t start = uint64_t{s.raw_pointer} + offset;
    if (start + size > file.size()) return Fail(ErrInvalidPE());
    return file.subspan(static_cast<size_t>(start), size);
  }
  return Fail(ErrInvalidPE());
}

}  // namespace kiv::platform
