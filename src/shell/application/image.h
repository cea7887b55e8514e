// PNG bytes as plain 8-bit RGBA, whatever the PNG's colour model (the window mask and icons).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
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

// A module's icon resources: PNG images by resource id.
class IconResources {
 public:
  void Add(uint16_t id, std::vector<uint8_t> png);
  // The bytes of that id; empty when there are none.
  std::vector<uint8_t> Get(uint16_t id) const;

 private:
  mutable std::mutex mu_;
  std::map<uint16_t, std::vector<uint8_t>> icons_;  // guarded by mu_
};

// The program's own icon resources, which the program fills at start.
IconResources& ProgramIconResources();

// The program icon's resource id: the windows' icon, the one the message boxes show.
inline constexpr uint16_t kProgramIconResource = 3;

// The icon of that id in the module; "cannot load icon from resource with id <id>" when the
// module has no icon there, or none that can be read.
Result<RGBAImage> NewIconFromResource(const IconResources& module, uint16_t id);

}  // namespace kiv::shell::application
