#include "platform/pe/pe.h"

#include <gtest/gtest.h>

#include "platform/pe/pe_builder_testing.h"

namespace kiv::platform {
namespace {

TEST(PE, ReadsHeadersDirectoriesAndSections) {
  testing::PESpec spec;
  spec.imports = {"kernel32.dll", "winpr3.dll"};
  std::string bytes = testing::BuildPE(spec);
  Result<PEImage> img = ParsePE(AsBytes(bytes));
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(img->machine, kPEMachineAMD64);
  EXPECT_EQ(img->dll_characteristics, kDllDynamicBase | kDllNXCompat);
  ASSERT_EQ(img->directories.size(), 16u);
  EXPECT_EQ(img->directories[kDirImport].address, 0x1000u);
  EXPECT_EQ(img->directories[kDirImport].size, 60u);
  ASSERT_EQ(img->sections.size(), 1u);
  EXPECT_EQ(img->sections[0].name, ".data");
  Result<ByteView> names = ReadRVA(*img, AsBytes(bytes), 0x1000 + 60, 12);
  ASSERT_TRUE(names);
  EXPECT_EQ(AsText(*names), "kernel32.dll");
  EXPECT_FALSE(ReadRVA(*img, AsBytes(bytes), 0x0fff, 4)) << "below every section";
  EXPECT_FALSE(ReadRVA(*img, AsBytes(bytes), 0x1000, 10000)) << "beyond the raw data";
}

TEST(PE, RefusesMalformedImages) {
  std::string good = testing::BuildPE({});
  std::vector<std::string> bad = {"", "MZ", good.substr(0, 0x60)};
  std::string no_pe = good;
  no_pe[0x40] = 'X';
  bad.push_back(no_pe);
  testing::PESpec pe32;
  pe32.magic = 0x10b;
  bad.push_back(testing::BuildPE(pe32));
  std::string far = good;
  far[0x3C] = static_cast<char>(0xff);
  far[0x3D] = static_cast<char>(0xff);
  bad.push_back(far);
  for (const std::string& b : bad) EXPECT_FALSE(ParsePE(AsBytes(b))) << b.size();

  // At most 96 sections, with room in the file for every header either way.
  auto with_sections = [&](uint16_t n) {
    std::string img = good + std::string(size_t{n} * 40, '\0');
    size_t at = 0x40 + 6;  // the COFF header's section count, after "PE\0\0" and the machine
    img[at] = static_cast<char>(n & 0xff);
    img[at + 1] = static_cast<char>(n >> 8);
    return img;
  };
  Result<PEImage> most = ParsePE(AsBytes(with_sections(96)));
  ASSERT_TRUE(most);
  EXPECT_EQ(most->sections.size(), 96u);
  EXPECT_FALSE(ParsePE(AsBytes(with_sections(97))));
}

}  // namespace
}  // namespace kiv::platform
