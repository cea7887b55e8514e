// PNG bytes as plain 8-bit RGBA, whatever the PNG's colour model (the window mask and icons).
#pragma once

#include <cstdint>
#include <vector>

#include "base/error/error.h"

namespace kiv::shell::application {

struct RGBAImage {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> pix;  // rows top to bottom, 4 bytes a pixel
  uint8_t Alpha(int x, int y) const { return pix[(static_cast<size_t>(y) * Width + x) * 4 + 3]; }
};

// The decoder's error for bytes that are not a PNG it can read.
Result<RGBAImage> pngToImage(const std::vector<uint8_t>& bytes);

}  // namespace kiv::shell::application
