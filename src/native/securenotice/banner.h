// The notice's banner on the secure display: a topmost banner in the top-right corner that
// reads BannerText on RGB(20, 28, 36) in white, and the check each proof rests on.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error/error.h"
#include "native/securenotice/request.h"
#include "platform/topmost/topmost.h"

struct _XDisplay;

namespace kiv::native::securenotice {

inline constexpr uint32_t kBannerColour = 0x141c24;

// The banner's image: the text centred on the banner colour, in the server's default font.
Result<platform::topmost::Image> RenderBanner(_XDisplay* display, int width, int height, uint32_t devices);

class NoticeBanner {
 public:
  // Places and shows the banner for the screen; refused on a screen under 640 × 480.
  static Result<NoticeBanner> Open(_XDisplay* display);

  // Draws the banner for the device count; the paint tick becomes now, or 0 when drawing
  // failed.
  void Paint(uint32_t devices, uint64_t now);
  uint64_t paint_tick() const { return paint_tick_; }

  // The banner is proven when: it has been painted; it is mapped at its place; it is on top at
  // (left + 8, top + 8), (right − 8, top + 8), (left + 8, bottom − 8) and (right − 8, bottom − 8);
  // the screen shows its whole image; and no pointer image larger than the standard size lies
  // over it.
  Status Check() const;

  const BannerPlace& place() const { return place_; }
  unsigned long window() const { return banner_.window(); }

 private:
  NoticeBanner(_XDisplay* display, BannerPlace place, platform::topmost::Banner banner)
      : display_(display), place_(place), banner_(std::move(banner)) {}
  _XDisplay* display_;
  BannerPlace place_;
  platform::topmost::Banner banner_;
  platform::topmost::Image shown_;
  uint64_t paint_tick_ = 0;
};

}  // namespace kiv::native::securenotice
