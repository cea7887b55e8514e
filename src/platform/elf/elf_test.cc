#include "platform/elf/elf.h"

#include <elf.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/elf/elf_builder_testing.h"

namespace kiv::platform {
namespace {

using testing::BuildELF;
using testing::ELFSpec;
using testing::ELFStack;
using testing::PutLE;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Needs(const ELFImage& img, const std::string& name) {
  return std::find(img.needed.begin(), img.needed.end(), name) != img.needed.end();
}

// A program linked as the build's own programs are, and the system's: position independent
// x86-64 programs with a non-executable stack, needing the C library by its plain name.
TEST(ElfReader, ReadsRealPrograms) {
  struct Case {
    std::string path;
    std::vector<std::string> needs;
  } cases[] = {
      {KIV_ELF_PROBE, {"libc.so.6", "libstdc++.so.6"}},
      {"/bin/true", {"libc.so.6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string bytes = ReadWhole(c.path);
    ASSERT_GT(bytes.size(), 4096u);
    Result<ELFImage> img = ParseELF(AsBytes(bytes));
    ASSERT_TRUE(img) << img.error().Text();
    EXPECT_EQ(img->machine, EM_X86_64);
    EXPECT_EQ(img->type, ET_DYN);
    EXPECT_FALSE(img->executable_stack);
    EXPECT_TRUE(img->has_dynamic);
    EXPECT_FALSE(img->rpath);
    EXPECT_FALSE(img->runpath);
    for (const std::string& n : c.needs) EXPECT_TRUE(Needs(*img, n)) << n;
    for (const std::string& n : img->needed) EXPECT_EQ(n.find('/'), std::string::npos) << n;
  }
}

TEST(ElfReader, ReportsTypeStackNeededAndSearchPaths) {
  struct Case {
    const char* name;
    ELFSpec spec;
    bool executable_stack;
  } cases[] = {
      {"a program", {ET_DYN, EM_X86_64, ELFStack::kNonExecutable, {"libc.so.6", "libm.so.6"}, false, false, ""}, false},
      {"no stack segment", {ET_DYN, EM_X86_64, ELFStack::kNone, {"libc.so.6"}, false, false, ""}, true},
      {"an executable stack", {ET_DYN, EM_X86_64, ELFStack::kExecutable, {}, false, false, ""}, true},
      {"fixed address", {ET_EXEC, EM_X86_64, ELFStack::kNonExecutable, {"libc.so.6"}, false, false, ""}, false},
      {"another machine", {ET_DYN, EM_AARCH64, ELFStack::kNonExecutable, {"libc.so.6"}, false, false, ""}, false},
      {"run path", {ET_DYN, EM_X86_64, ELFStack::kNonExecutable, {"libc.so.6"}, false, true, ""}, false},
      {"both paths", {ET_DYN, EM_X86_64, ELFStack::kNonExecutable, {"libc.so.6"}, true, true, ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = BuildELF(c.spec);
    Result<ELFImage> img = ParseELF(AsBytes(bytes));
    ASSERT_TRUE(img) << img.error().Text();
    EXPECT_EQ(img->type, c.spec.type);
    EXPECT_EQ(img->machine, c.spec.machine);
    EXPECT_EQ(img->executable_stack, c.executable_stack);
    EXPECT_EQ(img->needed, c.spec.needed);
    EXPECT_EQ(img->rpath, c.spec.rpath);
    EXPECT_EQ(img->runpath, c.spec.runpath);
  }
  // A static program has no dynamic segment and needs nothing.
  std::string bytes = BuildELF({});
  PutLE(bytes, testing::kELFSegmentsAt + 56, PT_NOTE, 4);
  Result<ELFImage> img = ParseELF(AsBytes(bytes));
  ASSERT_TRUE(img);
  EXPECT_FALSE(img->has_dynamic);
  EXPECT_TRUE(img->needed.empty());
}

// The file offset of the dynamic entry with the tag (the builder's table), or 0.
size_t DynamicEntry(const std::string& img, uint64_t tag) {
  for (size_t at = testing::kELFDynamicAt; at + 16 <= img.size(); at += 16) {
    uint64_t t = 0;
    for (size_t i = 8; i-- > 0;) t = t << 8 | static_cast<unsigned char>(img[at + i]);
    if (t == tag) return at;
    if (t == DT_NULL) break;
  }
  return 0;
}

TEST(ElfReader, RefusesMalformedImages) {
  const ELFSpec spec{ET_DYN, EM_X86_64, ELFStack::kNonExecutable, {"libc.so.6", "libm.so.6"}, false, false, ""};
  const std::string good = BuildELF(spec);
  ASSERT_TRUE(ParseELF(AsBytes(good)));
  const size_t load = testing::kELFSegmentsAt, dynamic = load + 56, stack = load + 112;
  struct Case {
    const char* name;
    std::function<void(std::string&)> spoil;
  } cases[] = {
      {"empty", [](std::string& b) { b.clear(); }},
      {"a truncated header", [](std::string& b) { b.resize(63); }},
      {"no magic", [](std::string& b) { b[1] = 'e'; }},
      {"32-bit class", [](std::string& b) { b[EI_CLASS] = ELFCLASS32; }},
      {"big endian", [](std::string& b) { b[EI_DATA] = ELFDATA2MSB; }},
      {"unknown ident version", [](std::string& b) { b[EI_VERSION] = 0; }},
      {"unknown header version", [](std::string& b) { PutLE(b, 20, 2, 4); }},
      {"a short header size", [](std::string& b) { PutLE(b, 52, 52, 2); }},
      {"program headers of another size", [](std::string& b) { PutLE(b, 54, 32, 2); }},
      {"too many program headers", [](std::string& b) { PutLE(b, 56, kMaxELFSegments + 1, 2); }},
      {"the extended-count marker", [](std::string& b) { PutLE(b, 56, 0xffff, 2); }},
      {"program headers past the end", [](std::string& b) { PutLE(b, 32, b.size() - 100, 8); }},
      {"program headers at a wrapping offset", [](std::string& b) { PutLE(b, 32, ~uint64_t{0} - 8, 8); }},
      {"a truncated file", [](std::string& b) { b.resize(b.size() - 1); }},
      {"a load past the end", [=](std::string& b) { PutLE(b, load + 8, 16, 8); }},
      {"a load at a wrapping offset", [=](std::string& b) { PutLE(b, load + 8, ~uint64_t{0}, 8); }},
      {"a load larger on file than in memory", [=](std::string& b) { PutLE(b, load + 40, 8, 8); }},
      {"a load wrapping the address space", [=](std::string& b) { PutLE(b, load + 16, ~uint64_t{0} - 8, 8); }},
      {"overlapping loads",
       [=](std::string& b) {
         PutLE(b, stack, PT_LOAD, 4);
         PutLE(b, stack + 16, 0x100, 8);  // inside the first load's memory
         PutLE(b, stack + 32, 0x10, 8);
         PutLE(b, stack + 40, 0x10, 8);
       }},
      {"loads out of address order",
       [=](std::string& b) {
         // The first load moves above a second one at address 0.
         PutLE(b, stack, PT_LOAD, 4);
         PutLE(b, stack + 32, 0x10, 8);
         PutLE(b, stack + 40, 0x10, 8);
         PutLE(b, load + 16, 0x10000, 8);
         PutLE(b, DynamicEntry(b, DT_STRTAB) + 8, 0x10000 + testing::kELFStringsAt, 8);
       }},
      {"two dynamic segments",
       [=](std::string& b) {
         // A second copy of the first, so only the count refuses it.
         b.replace(stack, 56, b.substr(dynamic, 56));
       }},
      {"a dynamic segment past the end", [=](std::string& b) { PutLE(b, dynamic + 32, b.size(), 8); }},
      {"a dynamic table without its end",
       [](std::string& b) { PutLE(b, DynamicEntry(b, DT_NULL), DT_DEBUG, 8); }},
      {"a dynamic segment cut before its end",
       [=](std::string& b) { PutLE(b, dynamic + 32, 16, 8); }},
      {"no string table", [](std::string& b) { PutLE(b, DynamicEntry(b, DT_STRTAB), DT_DEBUG, 8); }},
      {"no string table size", [](std::string& b) { PutLE(b, DynamicEntry(b, DT_STRSZ), DT_DEBUG, 8); }},
      {"a second string table",
       [](std::string& b) { PutLE(b, DynamicEntry(b, DT_STRSZ), DT_STRTAB, 8); }},
      {"a string table past the end",
       [](std::string& b) { PutLE(b, DynamicEntry(b, DT_STRTAB) + 8, b.size() + 1, 8); }},
      {"a string table below every load",
       [=](std::string& b) {
         PutLE(b, load + 16, 0x10000, 8);
         PutLE(b, dynamic + 16, 0x10000 + testing::kELFDynamicAt, 8);
       }},
      {"a string table size past the end",
       [](std::string& b) { PutLE(b, DynamicEntry(b, DT_STRSZ) + 8, b.size(), 8); }},
      {"a string table size that wraps",
       [](std::string& b) { PutLE(b, DynamicEntry(b, DT_STRSZ) + 8, ~uint64_t{0}, 8); }},
      {"a name past the string table",
       [](std::string& b) { PutLE(b, DynamicEntry(b, DT_NEEDED) + 8, 4096, 8); }},
      {"a name without its NUL",
       // The table ends inside the last name: "\0libc.so.6\0libm".
       [](std::string& b) { PutLE(b, DynamicEntry(b, DT_STRSZ) + 8, 1 + 10 + 4, 8); }},
      {"an empty name", [](std::string& b) { PutLE(b, DynamicEntry(b, DT_NEEDED) + 8, 0, 8); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    c.spoil(bad);
    EXPECT_FALSE(ParseELF(AsBytes(bad)));
  }
  // No prefix of an image parses: its one load covers the whole file.
  for (size_t n = 0; n < good.size(); ++n) ASSERT_FALSE(ParseELF(AsBytes(good.substr(0, n)))) << n;
}

TEST(ElfReader, BoundsNamesAndCounts) {
  ELFSpec longest;
  longest.needed = {std::string(kMaxELFNeededName, 'a')};
  Result<ELFImage> ok = ParseELF(AsBytes(BuildELF(longest)));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->needed, longest.needed);
  ELFSpec too_long;
  too_long.needed = {std::string(kMaxELFNeededName + 1, 'a')};
  EXPECT_FALSE(ParseELF(AsBytes(BuildELF(too_long))));

  // Needed entries pointing at one name: the most an image may list, and one more.
  auto with_needed = [](size_t n) {
    ELFSpec spec;
    spec.needed = {"libc.so.6"};
    std::string img = BuildELF(spec);
    std::string tail = img.substr(testing::kELFDynamicAt + 16);  // the entries after the one needed
    img.resize(testing::kELFDynamicAt);
    for (size_t i = 0; i < n; ++i) {
      PutLE(img, img.size(), DT_NEEDED, 8);
      PutLE(img, img.size(), 1, 8);
    }
    img += tail;
    PutLE(img, testing::kELFSegmentsAt + 32, img.size(), 8);
    PutLE(img, testing::kELFSegmentsAt + 40, img.size(), 8);
    PutLE(img, testing::kELFSegmentsAt + 56 + 32, img.size() - testing::kELFDynamicAt, 8);
    PutLE(img, testing::kELFSegmentsAt + 56 + 40, img.size() - testing::kELFDynamicAt, 8);
    return img;
  };
  Result<ELFImage> most = ParseELF(AsBytes(with_needed(kMaxELFNeeded)));
  ASSERT_TRUE(most) << most.error().Text();
  EXPECT_EQ(most->needed.size(), kMaxELFNeeded);
  EXPECT_FALSE(ParseELF(AsBytes(with_needed(kMaxELFNeeded + 1))));
}

}  // namespace
}  // namespace kiv::platform

namespace kiv::platform {
namespace {

using testing::PutLE;

uint64_t ReadLE(const std::string& b, uint64_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// A section added to a real program after linking, as the release build adds its records.
TEST(ElfSections, ASectionIsFoundByNameWithinTheFile) {
  char dir[] = "/tmp/kiv.elfXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  std::ofstream(base + "/record", std::ios::binary) << "the record's bytes";
  const std::string cmd = "objcopy --add-section .kiv.record=" + base + "/record --set-section-flags .kiv.record=noload,readonly " +
                          std::string(KIV_ELF_PROBE) + " " + base + "/with-record";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string bytes = ReadWhole(base + "/with-record");
  Result<std::optional<ByteView>> found = FindELFSection(AsBytes(bytes), ".kiv.record");
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*found)->data()), (*found)->size()), "the record's bytes");
  Result<std::optional<ByteView>> absent = FindELFSection(AsBytes(bytes), ".kiv.other");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // .bss holds no bytes in the file; a cut file loses its section table.
  EXPECT_FALSE(FindELFSection(AsBytes(bytes), ".bss"));
  EXPECT_FALSE(FindELFSection(AsBytes(bytes).first(bytes.size() - 100), ".kiv.record"));
  EXPECT_FALSE(FindELFSection(AsBytes(std::string("MZ not an ELF file at all, long enough for a header ..........")), ".x"));
  // A second section of the same name: the name of the section table's own string table entry
  // for ".kiv.record" is pointed at by another header too.
  std::string twice = bytes;
  const uint64_t shoff = ReadLE(twice, 40, 8), shnum = ReadLE(twice, 60, 2), shstrndx = ReadLE(twice, 62, 2);
  const uint64_t strtab = ReadLE(twice, shoff + shstrndx * 64 + 24, 8);
  uint64_t record_name = 0;
  for (uint64_t i = 0; i < shnum; ++i) {
    const uint64_t at = shoff + i * 64;
    const uint64_t name = ReadLE(twice, at, 4);
    if (std::string(twice.c_str() + strtab + name) == ".kiv.record") record_name = name;
  }
  ASSERT_NE(record_name, 0u);
  PutLE(twice, shoff + 1 * 64, record_name, 4);  // section 1 now carries the name as well
  EXPECT_FALSE(FindELFSection(AsBytes(twice), ".kiv.record"));
  std::system(("rm -rf " + base).c_str());
}

}  // namespace
}  // namespace kiv::platform
