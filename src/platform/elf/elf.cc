#include "platform/elf/elf.h"

#include <elf.h>

#include <optional>

namespace kiv::platform {

static_assert(kELFMachineX86_64 == EM_X86_64 && kELFTypeExecutable == ET_EXEC && kELFTypeShared == ET_DYN);

namespace {

constexpr size_t kHeaderSize = 64;
constexpr size_t kSegmentSize = 56;
constexpr size_t kDynamicSize = 16;

uint64_t Le(ByteView b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = v << 8 | static_cast<uint64_t>(b[at + i]);
  return v;
}

// True when [offset, offset + size) lies inside a file of file_size bytes.
bool Inside(uint64_t offset, uint64_t size, size_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

struct Segment {
  uint32_t type = 0;
  uint32_t flags = 0;
  uint64_t offset = 0;
  uint64_t vaddr = 0;
  uint64_t filesz = 0;
  uint64_t memsz = 0;
};

// The file offset of [address, address + size) when one loadable segment's file bytes hold it whole.
std::optional<uint64_t> FileOffsetOf(const std::vector<Segment>& loads, uint64_t address, uint64_t size) {
  for (const Segment& s : loads) {
    if (address < s.vaddr) continue;
    uint64_t into = address - s.vaddr;
    if (into > s.filesz || size > s.filesz - into) continue;
    return s.offset + into;
  }
  return std::nullopt;
}

}  // namespace

const Error& ErrInvalidELF() {
  static const Error e = Error::New("invalid ELF image");
  return e;
}

Result<ELFImage> ParseELF(ByteView f) {
  if (f.size() < kHeaderSize || !StartsLikeELF(f)) return Fail(ErrInvalidELF());
  if (f[EI_CLASS] != std::byte{ELFCLASS64} || f[EI_DATA] != std::byte{ELFDATA2LSB} ||
      f[EI_VERSION] != std::byte{EV_CURRENT}) {
    return Fail(ErrInvalidELF());
  }
  ELFImage img;
  img.type = static_cast<uint16_t>(Le(f, 16, 2));
  img.machine = static_cast<uint16_t>(Le(f, 18, 2));
  if (Le(f, 20, 4) != EV_CURRENT) return Fail(ErrInvalidELF());
  const uint64_t phoff = Le(f, 32, 8);
  const uint64_t ehsize = Le(f, 52, 2);
  const uint64_t phentsize = Le(f, 54, 2);
  const uint64_t phnum = Le(f, 56, 2);
  if (ehsize < kHeaderSize || phentsize != kSegmentSize || phnum > kMaxELFSegments) return Fail(ErrInvalidELF());
  if (!Inside(phoff, phnum * kSegmentSize, f.size())) return Fail(ErrInvalidELF());

  std::vector<Segment> loads;
  std::optional<Segment> dynamic;
  for (uint64_t i = 0; i < phnum; ++i) {
    const size_t at = static_cast<size_t>(phoff + i * kSegmentSize);
    Segment s;
    s.type = static_cast<uint32_t>(Le(f, at, 4));
    s.flags = static_cast<uint32_t>(Le(f, at + 4, 4));
    s.offset = Le(f, at + 8, 8);
    s.vaddr = Le(f, at + 16, 8);
    s.filesz = Le(f, at + 32, 8);
    s.memsz = Le(f, at + 40, 8);
    if (s.type == PT_GNU_STACK) {
      img.executable_stack = (s.flags & PF_X) != 0;
      continue;
    }
    if (s.type != PT_LOAD && s.type != PT_DYNAMIC) continue;
    if (!Inside(s.offset, s.filesz, f.size()) || s.filesz > s.memsz) return Fail(ErrInvalidELF());
    if (s.type == PT_DYNAMIC) {
      if (dynamic) return Fail(ErrInvalidELF());
      dynamic = s;
      continue;
    }
    // Loadable segments come in ascending address order; one that wraps or starts inside the
    // previous one's memory would map two contents at one address.
    if (s.memsz > UINT64_MAX - s.vaddr) return Fail(ErrInvalidELF());
    if (!loads.empty() && s.vaddr < loads.back().vaddr + loads.back().memsz) return Fail(ErrInvalidELF());
    loads.push_back(s);
  }
  if (!dynamic) return img;
  img.has_dynamic = true;

  std::optional<uint64_t> strtab, strsz;
  std::vector<uint64_t> needed;
  bool ended = false;
  const uint64_t entries = dynamic->filesz / kDynamicSize;
  for (uint64_t i = 0; i < entries && i < kMaxELFDynamicEntries; ++i) {
    const size_t at = static_cast<size_t>(dynamic->offset + i * kDynamicSize);
    const uint64_t tag = Le(f, at, 8);
    const uint64_t value = Le(f, at + 8, 8);
    if (tag == DT_NULL) {
      ended = true;
      break;
    }
    switch (tag) {
      case DT_NEEDED:
        if (needed.size() == kMaxELFNeeded) return Fail(ErrInvalidELF());
        needed.push_back(value);
        break;
      case DT_STRTAB:
        if (strtab) return Fail(ErrInvalidELF());
        strtab = value;
        break;
      case DT_STRSZ:
        if (strsz) return Fail(ErrInvalidELF());
        strsz = value;
        break;
      case DT_RPATH:
        img.rpath = true;
        break;
      case DT_RUNPATH:
        img.runpath = true;
        break;
      default:
        break;
    }
  }
  if (!ended) return Fail(ErrInvalidELF());
  if (needed.empty()) return img;
  if (!strtab || !strsz) return Fail(ErrInvalidELF());
  std::optional<uint64_t> table = FileOffsetOf(loads, *strtab, *strsz);
  if (!table) return Fail(ErrInvalidELF());
  const ByteView strings = f.subspan(static_cast<size_t>(*table), static_cast<size_t>(*strsz));
  for (uint64_t at : needed) {
    if (at >= strings.size()) return Fail(ErrInvalidELF());
    std::string name;
    size_t i = static_cast<size_t>(at);
    for (; i < strings.size() && strings[i] != std::byte{0}; ++i) {
      if (name.size() == kMaxELFNeededName) return Fail(ErrInvalidELF());
      name.push_back(static_cast<char>(strings[i]));
    }
    if (i == strings.size() || name.empty()) return Fail(ErrInvalidELF());
    img.needed.push_back(std::move(name));
  }
  return img;
}

Result<std::optional<ByteView>> FindELFSection(ByteView f, std::string_view name) {
  constexpr size_t kSectionSize = 64;
  if (f.size() < kHeaderSize || !StartsLikeELF(f)) return Fail(ErrInvalidELF());
  if (f[EI_CLASS] != std::byte{ELFCLASS64} || f[EI_DATA] != std::byte{ELFDATA2LSB} ||
      f[EI_VERSION] != std::byte{EV_CURRENT}) {
    return Fail(ErrInvalidELF());
  }
  const uint64_t shoff = Le(f, 40, 8);
  const uint64_t shentsize = Le(f, 58, 2);
  const uint64_t shnum = Le(f, 60, 2);
  const uint64_t shstrndx = Le(f, 62, 2);
  if (shnum == 0) return std::optional<ByteView>();
  if (shentsize != kSectionSize || shnum > kMaxELFSections || shstrndx >= shnum) return Fail(ErrInvalidELF());
  if (!Inside(shoff, shnum * kSectionSize, f.size())) return Fail(ErrInvalidELF());
  const size_t names_at = static_cast<size_t>(shoff + shstrndx * kSectionSize);
  const uint64_t names_offset = Le(f, names_at + 24, 8);
  const uint64_t names_size = Le(f, names_at + 32, 8);
  if (!Inside(names_offset, names_size, f.size())) return Fail(ErrInvalidELF());
  const ByteView names = f.subspan(static_cast<size_t>(names_offset), static_cast<size_t>(names_size));
  std::optional<ByteView> found;
  for (uint64_t i = 0; i < shnum; ++i) {
    const size_t at = static_cast<size_t>(shoff + i * kSectionSize);
    const uint64_t name_at = Le(f, at, 4);
    if (name_at >= names.size()) return Fail(ErrInvalidELF());
    std::string section_name;
    for (size_t k = static_cast<size_t>(name_at);; ++k) {
      if (k >= names.size() || section_name.size() > kMaxELFSectionName) return Fail(ErrInvalidELF());
      if (names[k] == std::byte{0}) break;
      section_name.push_back(static_cast<char>(names[k]));
    }
    if (section_name != name) continue;
    const uint32_t type = static_cast<uint32_t>(Le(f, at + 4, 4));
    const uint64_t offset = Le(f, at + 24, 8);
    const uint64_t size = Le(f, at + 32, 8);
    if (found || type == SHT_NOBITS || !Inside(offset, size, f.size())) return Fail(ErrInvalidELF());
    found = f.subspan(static_cast<size_t>(offset), static_cast<size_t>(size));
  }
  return found;
}

}  // namespace kiv::platform
