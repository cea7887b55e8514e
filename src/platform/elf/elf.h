// A small reader of ELF64 little-endian images: the header, the program headers, the stack
// segment's flags and the dynamic section's needed names and search paths. Every offset and size
// is checked against the file before it is read, and every count is bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::platform {

inline constexpr uint16_t kELFMachineX86_64 = 62;  // EM_X86_64
inline constexpr uint16_t kELFTypeExecutable = 2;  // ET_EXEC: loaded at the addresses it names
inline constexpr uint16_t kELFTypeShared = 3;      // ET_DYN: position independent

// The most program headers an image may have; it bounds the scans that translate an address.
inline constexpr uint16_t kMaxELFSegments = 256;
// The most dynamic entries read, and the most needed names an image may list.
inline constexpr size_t kMaxELFDynamicEntries = 4096;
inline constexpr size_t kMaxELFNeeded = 256;
// The longest needed name, without its NUL.
inline constexpr size_t kMaxELFNeededName = 255;

// "invalid ELF image"
const Error& ErrInvalidELF();

struct ELFImage {
  uint16_t type = 0;     // e_type: ET_EXEC, ET_DYN, ...
  uint16_t machine = 0;  // e_machine
  // No PT_GNU_STACK, or one with PF_X: the loader gives such a program an executable stack.
  bool executable_stack = true;
  bool has_dynamic = false;
  bool rpath = false;    // DT_RPATH present
  bool runpath = false;  // DT_RUNPATH present
  std::vector<std::string> needed;  // DT_NEEDED, in table order
};

// True when the bytes begin like an ELF image ("\x7f" "ELF"); says nothing of the rest.
inline bool StartsLikeELF(ByteView head) {
  return head.size() >= 4 && head[0] == std::byte{0x7f} && head[1] == std::byte{'E'} && head[2] == std::byte{'L'} &&
         head[3] == std::byte{'F'};
}

// Parses an ELF64 little-endian image. Refused (ErrInvalidELF): another class, byte order or
// version; program headers outside the file or of another size; a segment whose file range is
// outside the file or larger than its memory size; loadable segments out of address order or
// overlapping; more than one dynamic segment; a dynamic table without its end; a string table
// that no loadable segment's file bytes hold whole; a needed name outside it or without its NUL.
Result<ELFImage> ParseELF(ByteView file);

// The most section headers read.
inline constexpr uint64_t kMaxELFSections = 4096;
// The longest section name, without its NUL.
inline constexpr size_t kMaxELFSectionName = 255;

// The bytes of the one section named `name` that holds data in the file (not SHT_NOBITS): its
// file range inside the file. Nothing when no section has the name. Refused (ErrInvalidELF): a
// file that is no ELF64 little-endian image, section headers outside the file, of another size or
// more than kMaxELFSections of them, a section-name table outside the file, a name outside it or
// without its NUL, two sections of the name, or the named section outside the file.
Result<std::optional<ByteView>> FindELFSection(ByteView file, std::string_view name);

}  // namespace kiv::platform
