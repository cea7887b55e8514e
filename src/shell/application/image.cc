#include "shell/application/image.h"

#include <png.h>

#include <cstring>
#include <string>

namespace kiv::shell::application {

Result<RGBAImage> pngToImage(const std::vector<uint8_t>& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string message = image.message;
    png_image_free(&image);
    return Fail(Error::New("png: " + message));
  }
  image.format = PNG_FORMAT_RGBA;
  RGBAImage out;
  out.Width = static_cast<int>(image.width);
  out.Height = static_cast<int>(image.height);
  out.pix.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pix.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return Fail(Error::New("png: " + message));
  }
  return out;
}

void IconResources::Add(uint16_t id, std::vector<uint8_t> png) {
  std::lock_guard lock(mu_);
  icons_[id] = std::move(png);
}

std::vector<uint8_t> IconResources::Get(uint16_t id) const {
  std::lock_guard lock(mu_);
  auto it = icons_.find(id);
  return it == icons_.end() ? std::vector<uint8_t>{} : it->second;
}

IconResources& ProgramIconResources() {
  static IconResources* resources = new IconResources;
  return *resources;
}

Result<RGBAImage> NewIconFromResource(const IconResources& module, uint16_t id) {
  std::vector<uint8_t> bytes = module.Get(id);
  auto image = bytes.empty() ? Result<RGBAImage>(Fail(Error::New("no icon"))) : pngToImage(bytes);
  if (!image) return Fail(Error::New("cannot load icon from resource with id " + std::to_string(id)));
  return image;
}

}  // namespace kiv::shell::application
