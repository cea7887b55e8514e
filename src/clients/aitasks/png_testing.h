// PNG screenshots for the tests, written with libpng's own encoder, and frames holding them.
#pragma once

#include <png.h>

#include <cstring>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "clients/aitasks/run.h"

namespace kiv::clients::aitasks::testing {

// A grey w × h PNG of one shade.
inline Bytes GreyPNG(int w, int h, png_byte shade = 0x80) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_GRAY;
  std::vector<png_byte> pixels(static_cast<size_t>(w) * static_cast<size_t>(h), shade);
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) return {};
  Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

// A 40 × 30 grey screenshot of the first generation, captured after `after`.
inline Frame GreyFrame(uint64_t after) {
  Frame f;
  f.PNG = GreyPNG(40, 30);
  f.Width = 40;
  f.Height = 30;
  f.ConnectionGeneration = 1;
  f.CanvasGeneration = 1;
  f.SourceGeneration = 1;
  f.CanvasID = 1;
  f.PresentedSeq = 1;
  f.CaptureSeq = after + 1;
  f.CapturedAt = SystemClock().Now();
  return f;
}

}  // namespace kiv::clients::aitasks::testing
