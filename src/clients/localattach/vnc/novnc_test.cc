// The VNC attach server with an RFB viewer the developers did not write: noVNC in headless
// Chromium, handed the WebSocket after the first message, shows the screen of x11vnc on Xvfb
// through the RFB proxy; its canvas equals xwd's dump of the display.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/localattach/browser_testing.h"
#include "clients/localattach/vnc/server.h"
#include "clients/rfbproxy/fdconn.h"
#include "clients/rfbproxy/xvnc_testing.h"

namespace kiv::clients::localattach::vnc {
namespace {

constexpr int kW = 96, kH = 64;

uint32_t Be32(const std::string& b, std::size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}

// The root window as RGB bytes, read from xwd's dump (32 bits a pixel, true colour).
Bytes XwdRGB(const std::string& display, int* width, int* height) {
  std::string dump;
  FILE* p = ::popen(("xwd -root -silent -display " + display).c_str(), "r");
  if (p == nullptr) return {};
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) dump.append(buf, n);
  ::pclose(p);
  if (dump.size() < 100) return {};
  const uint32_t header = Be32(dump, 0), byte_order = Be32(dump, 7 * 4), bpp = Be32(dump, 11 * 4);
  const uint32_t line = Be32(dump, 12 * 4), rmask = Be32(dump, 14 * 4), gmask = Be32(dump, 15 * 4),
                 bmask = Be32(dump, 16 * 4), ncolors = Be32(dump, 19 * 4);
  *width = static_cast<int>(Be32(dump, 4 * 4));
  *height = static_cast<int>(Be32(dump, 5 * 4));
  if (bpp != 32) return {};
  const std::size_t pixels = header + ncolors * 12;
  if (dump.size() < pixels + std::size_t(line) * *height) return {};
  const auto shift = [](uint32_t m) { return m == 0 ? 0 : __builtin_ctz(m); };
  Bytes rgb;
  for (int y = 0; y < *height; y++) {
    for (int x = 0; x < *width; x++) {
      const std::size_t at = pixels + std::size_t(y) * line + std::size_t(x) * 4;
      uint32_t v = 0;
      for (int i = 0; i < 4; i++) {
        const uint32_t byte = uint8_t(dump[at + i]);
        v |= byte_order == 0 ? byte << (8 * i) : byte << (8 * (3 - i));
      }
      rgb.push_back(std::byte((v & rmask) >> shift(rmask)));
      rgb.push_back(std::byte((v & gmask) >> shift(gmask)));
      rgb.push_back(std::byte((v & bmask) >> shift(bmask)));
    }
  }
  return rgb;
}

TEST(VNCNoVNC, CanvasEqualsTheDisplay) {
  rfbproxy::testing::X11vnc x11vnc(kW, kH);
  ASSERT_TRUE(x11vnc.ok());
  rfbproxy::testing::XScreen screen(x11vnc.display());
  ASSERT_TRUE(screen.ok());
  screen.PaintRandom(7, 0, 0, kW, kH);
  int w = 0, h = 0;
  const Bytes truth = XwdRGB(x11vnc.display(), &w, &h);
  ASSERT_EQ(w, kW);
  ASSERT_EQ(h, kH);
  ASSERT_EQ(truth.size(), std::size_t(kW) * kH * 3);

  auto dialled = rfbproxy::DialNumeric(Context::Background(), {"127.0.0.1", x11vnc.port()});
  ASSERT_TRUE(dialled) << dialled.error().Text();
  rfbproxy::Options o;
  o.Policy = "none";
  auto remote = rfbproxy::Connect(Context::Background(), std::move(*dialled), std::move(o));
  ASSERT_TRUE(remote) << remote.error().Text();

  testing::PageServer page;
  auto lifetime = WithCancel(Context::Background());
  auto server = Listen(page.Origin(), [&](const Owner&) -> Result<LookupResult> {
    LookupResult r;
    r.remote = *remote;
    return r;
  });
  ASSERT_TRUE(server);
  Owner owner;
  owner.Document = "doc";
  owner.Session = "vnc";
  owner.Epoch = 1;
  owner.Generation = 1;
  owner.Current = [] { return true; };
  owner.Lifetime = lifetime.first;
  auto d = (*server)->Broker().MintVNC(owner);
  ASSERT_TRUE(d);
  page.Serve(R"(<!doctype html><div id="screen"></div><script type="module">
import RFB from '/novnc/core/rfb.js';
const d = )" + d->ToJSON() + R"(;
const report = (q) => fetch('/report?' + q);
const ws = new WebSocket(d.wsUrl, ['kiv-vnc-v1']);
ws.binaryType = 'arraybuffer';
ws.onopen = () => {
  ws.send(JSON.stringify({v: 1, type: 'auth', token: d.token}));
  const rfb = new RFB(document.getElementById('screen'), ws, {shared: true});
  rfb.addEventListener('disconnect', (e) => report('disconnect=' + e.detail.clean));
  rfb.addEventListener('connect', () => {
    // Until the first full frame has been drawn, the digest changes; each digest steady for half a
    // second is reported once (a frame drawn in parts with a pause between them gives more than one).
    let last = '', same = 0, reported = '';
    const look = async () => {
      const c = document.querySelector('#screen canvas');
      const img = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const rgb = new Uint8Array(c.width * c.height * 3);
      for (let i = 0, j = 0; i < img.length; i += 4) { rgb[j++] = img[i]; rgb[j++] = img[i + 1]; rgb[j++] = img[i + 2]; }
      const hex = [...new Uint8Array(await crypto.subtle.digest('SHA-256', rgb))]
          .map((b) => b.toString(16).padStart(2, '0')).join('');
      same = hex === last ? same + 1 : 0;
      last = hex;
      if (same >= 5 && hex !== reported) {
        reported = hex;
        report('size=' + c.width + 'x' + c.height + '&sha256=' + hex);
      }
      setTimeout(look, 100);
    };
    look();
  });
};
</script>)");
  testing::Browser browser(page.Origin() + "/");
  ASSERT_GT(browser.pid, 0);
  const std::string want = "size=" + std::to_string(kW) + "x" + std::to_string(kH) +
                           "&sha256=" + encoding::HexEncode(crypto::Sha256(truth));
  // The display's frame among the steady ones the page reported (a partial frame may come first).
  std::string seen;
  for (std::size_t n = 1; n <= 20; ++n) {
    seen = page.Report(n);
    if (seen == want || seen.empty()) break;
  }
  EXPECT_EQ(seen, want);
  EXPECT_TRUE((*server)->Close().has_value());
}

}  // namespace
}  // namespace kiv::clients::localattach::vnc
