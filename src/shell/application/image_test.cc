#include "shell/application/image.h"

#include <png.h>

#include <gtest/gtest.h>

#include <cstring>

namespace kiv::shell::application {
namespace {

// A PNG written by libpng's own writer in the given colour model.
std::vector<uint8_t> Png(int width, int height, uint32_t format, const std::vector<uint8_t>& pixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST(PngToImage, EveryColourModelComesBackAsRgba) {
  auto rgba = pngToImage(Png(2, 1, PNG_FORMAT_RGBA, {255, 0, 0, 0, 0, 255, 0, 128}));
  ASSERT_TRUE(rgba) << rgba.error().Text();
  EXPECT_EQ(rgba->Width, 2);
  EXPECT_EQ(rgba->Height, 1);
  EXPECT_EQ(rgba->pix, (std::vector<uint8_t>{255, 0, 0, 0, 0, 255, 0, 128}));
  EXPECT_EQ(rgba->Alpha(1, 0), 128);

  auto grey = pngToImage(Png(1, 2, PNG_FORMAT_GRAY, {10, 200}));
  ASSERT_TRUE(grey) << grey.error().Text();
  EXPECT_EQ(grey->pix, (std::vector<uint8_t>{10, 10, 10, 255, 200, 200, 200, 255})) << "opaque where the PNG has no alpha";
}

TEST(PngToImage, BytesThatAreNotAPngGiveTheDecodersError) {
  for (const auto& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a'}}) {
    auto image = pngToImage(bytes);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().Text().rfind("png: ", 0), 0u) << image.error().Text();
  }
  auto truncated = Png(4, 4, PNG_FORMAT_RGBA, std::vector<uint8_t>(64, 7));
  truncated.resize(truncated.size() - 20);
  EXPECT_FALSE(pngToImage(truncated));
}

TEST(NewIconFromResource, LoadsTheIconOfItsIdOrNamesTheIdItLacks) {
  IconResources module;
  module.Add(3, Png(2, 2, PNG_FORMAT_RGBA, std::vector<uint8_t>(16, 9)));
  module.Add(7, {'n', 'o', 't', ' ', 'p', 'n', 'g'});
  auto icon = NewIconFromResource(module, kProgramIconResource);
  ASSERT_TRUE(icon) << icon.error().Text();
  EXPECT_EQ(icon->Width, 2);
  EXPECT_EQ(icon->pix, std::vector<uint8_t>(16, 9));
  struct Case {
    uint16_t id;
    const char* error;
  };
  for (const Case& c : {Case{4, "cannot load icon from resource with id 4"}, Case{7, "cannot load icon from resource with id 7"},
                        Case{65535, "cannot load icon from resource with id 65535"}}) {
    auto missing = NewIconFromResource(module, c.id);
    ASSERT_FALSE(missing) << c.id;
    EXPECT_EQ(missing.error().Text(), c.error);
  }
  // A module without the program icon names id 3.
  auto none = NewIconFromResource(IconResources{}, kProgramIconResource);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "cannot load icon from resource with id 3");
}

}  // namespace
}  // namespace kiv::shell::application
