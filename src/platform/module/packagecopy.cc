#include "platform/module/packagecopy.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kiv::platform {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSectionVerdef = 0x6ffffffd;   // SHT_GNU_verdef
constexpr uint32_t kSectionVerneed = 0x6ffffffe;  // SHT_GNU_verneed
constexpr size_t kMaxSections = 4096;
constexpr size_t kMaxVersionEntries = 4096;

Error Malformed() { return Error::New("library image: malformed version tables"); }

template <typename T>
bool ReadAt(const std::string& image, uint64_t offset, T& out) {
  if (offset > image.size() || image.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, image.data() + offset, sizeof(T));
  return true;
}

template <typename T>
void WriteAt(std::string& image, uint64_t offset, T value) {
  std::memcpy(image.data() + offset, &value, sizeof(T));
}

// The System V hash of a name, the one version entries carry.
uint32_t ELFHash(std::string_view name) {
  uint32_t h = 0;
  for (char c : name) {
    h = (h << 4) + static_cast<unsigned char>(c);
    uint32_t g = h & 0xf0000000U;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

struct Section {
  uint32_t type = 0;
  uint64_t offset = 0, size = 0;
  uint32_t link = 0, info = 0;
};

// Renames the zero-terminated name at strtab + name (inside the table) and rewrites the hash at
// hash_at; true when it was renamed. A name already renamed (two entries sharing one string) is
// hashed again the same way.
Result<bool> RenameOne(std::string& image, const Section& strtab, uint32_t name, uint64_t hash_at,
                       const std::vector<std::pair<std::string, std::string>>& prefixes) {
  if (name >= strtab.size) return Fail(Malformed());
  const uint64_t at = strtab.offset + name;
  size_t end = image.find('\0', at);
  if (end == std::string::npos || end >= strtab.offset + strtab.size) return Fail(Malformed());
  std::string_view current(image.data() + at, end - at);
  for (const auto& [from, to] : prefixes) {
    if (!current.starts_with(from) && !current.starts_with(to)) continue;
    image.replace(at, to.size(), to);
    WriteAt<uint32_t>(image, hash_at, ELFHash(std::string_view(image.data() + at, end - at)));
    return true;
  }
  return false;
}

Status RunPatchELF(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kPatchELF));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, kPatchELF, nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Fail(Error::New(std::string("patchelf: ") + std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::New(std::string("patchelf: ") + std::strerror(errno)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(Error::New("patchelf failed"));
  return Ok();
}

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::New("read " + path + ": cannot open"));
  std::ostringstream out;
  out << in.rdbuf();
  if (!in.good() && !in.eof()) return Fail(Error::New("read " + path + ": failed"));
  return out.str();
}

}  // namespace

Result<size_t> RenameSymbolVersions(std::string& image, const std::vector<std::pair<std::string, std::string>>& prefixes) {
  for (const auto& [from, to] : prefixes) {
    if (from.size() != to.size() || from.empty()) return Fail(Error::New("version prefixes of unequal length"));
  }
  uint64_t shoff = 0;
  uint16_t shentsize = 0, shnum = 0;
  if (image.size() < 64 || image.compare(0, 4, "\x7f" "ELF") != 0 || image[4] != 2 || image[5] != 1 ||
      !ReadAt(image, 0x28, shoff) || !ReadAt(image, 0x3a, shentsize) || !ReadAt(image, 0x3c, shnum) ||
      shentsize != 64 || shnum > kMaxSections) {
    return Fail(Error::New("library image: not an ELF64 little-endian image with sections"));
  }
  std::vector<Section> sections(shnum);
  for (size_t i = 0; i < shnum; ++i) {
    const uint64_t at = shoff + i * 64;
    Section& s = sections[i];
    if (!ReadAt(image, at + 4, s.type) || !ReadAt(image, at + 24, s.offset) || !ReadAt(image, at + 32, s.size) ||
        !ReadAt(image, at + 40, s.link) || !ReadAt(image, at + 44, s.info)) {
      return Fail(Malformed());
    }
  }
  // Only the sections read are held to the file (a section without file bytes, as .bss, may
  // name a range past its end).
  auto inside = [&](const Section& s) { return s.offset <= image.size() && image.size() - s.offset >= s.size; };
  size_t renamed = 0;
  for (const Section& s : sections) {
    if (s.type != kSectionVerdef && s.type != kSectionVerneed) continue;
    if (s.link >= sections.size() || s.info > kMaxVersionEntries) return Fail(Malformed());
    const Section& strtab = sections[s.link];
    if (!inside(s) || !inside(strtab)) return Fail(Malformed());
    uint64_t at = s.offset;
    for (uint32_t i = 0; i < s.info; ++i) {
      if (at < s.offset || at >= s.offset + s.size) return Fail(Malformed());
      uint16_t count = 0;
      uint32_t aux = 0, next = 0;
      if (s.type == kSectionVerdef) {
        // Elf64_Verdef: version, flags, ndx, cnt, hash, aux, next. Its first aux names it.
        uint32_t name = 0;
        if (!ReadAt(image, at + 6, count) || !ReadAt(image, at + 12, aux) || !ReadAt(image, at + 16, next) ||
            !ReadAt(image, at + aux, name)) {
          return Fail(Malformed());
        }
        Result<bool> r = RenameOne(image, strtab, name, at + 8, prefixes);
        if (!r) return Fail(r.error());
        renamed += *r ? 1 : 0;
      } else {
        // Elf64_Verneed: version, cnt, file, aux, next; each Elf64_Vernaux: hash, flags, other,
        // name, next.
        if (!ReadAt(image, at + 2, count) || !ReadAt(image, at + 8, aux) || !ReadAt(image, at + 12, next)) {
          return Fail(Malformed());
        }
        uint64_t a = at + aux;
        for (uint16_t j = 0; j < count && j < kMaxVersionEntries; ++j) {
          uint32_t name = 0, anext = 0;
          if (a < s.offset || a >= s.offset + s.size || !ReadAt(image, a + 8, name) || !ReadAt(image, a + 12, anext)) {
            return Fail(Malformed());
          }
          Result<bool> r = RenameOne(image, strtab, name, a, prefixes);
          if (!r) return Fail(r.error());
          renamed += *r ? 1 : 0;
          if (anext == 0) break;
          a += anext;
        }
      }
      if (next == 0) break;
      at += next;
    }
  }
  return renamed;
}

Status MakePackageCopy(const PackageCopy& copy) {
  std::error_code ec;
  fs::remove(copy.to, ec);
  if (!fs::copy_file(copy.from, copy.to, ec)) return Fail(Error::New("copy " + copy.from + ": " + ec.message()));
  auto fail = [&](const Error& e) {
    fs::remove(copy.to, ec);
    return Fail(e);
  };
  // Needed names first, the library name in a call of its own: patchelf 0.14 given both at once
  // points the library name at a needed name's new string.
  std::vector<std::string> needed;
  for (const auto& [from, to] : copy.needed) {
    needed.push_back("--replace-needed");
    needed.push_back(from);
    needed.push_back(to);
  }
  if (!needed.empty()) {
    needed.push_back(copy.to);
    if (Status s = RunPatchELF(needed); !s) return fail(s.error());
  }
  if (!copy.keep_name) {
    if (Status s = RunPatchELF({"--set-soname", fs::path(copy.to).filename().string(), copy.to}); !s) return fail(s.error());
  }
  if (copy.versions.empty()) return Ok();
  Result<std::string> image = ReadWhole(copy.to);
  if (!image) return fail(image.error());
  Result<size_t> renamed = RenameSymbolVersions(*image, copy.versions);
  if (!renamed) return fail(renamed.error());
  std::ofstream out(copy.to, std::ios::binary | std::ios::trunc);
  out.write(image->data(), static_cast<std::streamsize>(image->size()));
  out.close();
  if (!out) return fail(Error::New("write " + copy.to + ": failed"));
  return Ok();
}

}  // namespace kiv::platform
