#include "platform/capture/capture.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <immintrin.h>

#include "platform/desktop/desktop.h"
#include "platform/desktop/xlib.h"

#include <X11/Xlib-xcb.h>
#include <xcb/render.h>
#include <xcb/shm.h>

namespace kiv::platform::capture {

namespace {

using desktop::XErrorTrap;

constexpr int kBadAccess = 10;  // X protocol error code
constexpr auto kImageInterval = std::chrono::milliseconds(100);
// The damaged boxes kept apart before they are merged into one.
constexpr size_t kMaxBoxes = 16;
// Boxes of this many bytes in all and more are written past the caches.
constexpr int64_t kStreamBytes = 2 << 20;

CaptureResult Report(CaptureStatus status, int os_error = 0) { return CaptureResult{status, os_error, {}}; }

// The visual's pixels can be copied as B, G, R, X bytes.
bool PlainBgrx(const XImage* image) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
         image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

// The bytes of a whole image.
size_t FrameBytes(const XImage* image) {
  return static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(image->height);
}

// Copies n pixels, each pixel's fourth byte (unused by the visual) made opaque.
void CopyOpaque(const uint8_t* __restrict from, uint8_t* __restrict to, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t pixel;
    std::memcpy(&pixel, from + 4 * i, 4);
    pixel |= 0xff000000u;  // little-endian: the fourth byte
    std::memcpy(to + 4 * i, &pixel, 4);
  }
}

// The same, for memory that is read elsewhere and not here again: written past the caches
// (aligned 16-byte stores), so that no line of it is read in first. StreamFence orders those
// stores before whatever is written after it.
void StreamOpaque(const uint8_t* __restrict from, uint8_t* __restrict to, size_t n) {
  size_t head = std::min(n, ((16 - reinterpret_cast<uintptr_t>(to) % 16) % 16) / 4);
  if (reinterpret_cast<uintptr_t>(to) % 4 != 0) head = n;
  CopyOpaque(from, to, head);
  size_t i = head;
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
  for (; i + 4 <= n; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4 * i));
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + 4 * i), _mm_or_si128(v, opaque));
  }
  CopyOpaque(from + 4 * i, to + 4 * i, n - i);
}

void StreamFence() { _mm_sfence(); }

// The same two with 32-byte loads and stores, where the processor has them (most do): the
// copy of a damaged box is most of what a capture costs beyond the server's own write.
__attribute__((target("avx2"))) void CopyOpaqueWide(const uint8_t* __restrict from, uint8_t* __restrict to,
                                                     size_t n) {
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 4 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 4 * i), _mm256_or_si256(v, opaque));
  }
  CopyOpaque(from + 4 * i, to + 4 * i, n - i);
}

__attribute__((target("avx2"))) void StreamOpaqueWide(const uint8_t* __restrict from, uint8_t* __restrict to,
                                                       size_t n) {
  size_t head = std::min(n, ((32 - reinterpret_cast<uintptr_t>(to) % 32) % 32) / 4);
  if (reinterpret_cast<uintptr_t>(to) % 4 != 0) head = n;
  CopyOpaque(from, to, head);
  size_t i = head;
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  for (; i + 8 <= n; i += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 4 * i));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(to + 4 * i), _mm256_or_si256(v, opaque));
  }
  CopyOpaque(from + 4 * i, to + 4 * i, n - i);
}

bool HaveWide() {
  static const bool kHave = __builtin_cpu_supports("avx2") != 0;
  return kHave;
}

// Copies the rows y0..y1 and columns x0..x1 (exclusive ends) into out, whose rows are width
// pixels.
void CopyRows(const XImage* image, int width, int x0, int y0, int x1, int y1, std::span<std::byte> out) {
  auto w = static_cast<size_t>(width);
  for (int y = y0; y < y1; ++y) {
    const auto* from = reinterpret_cast<const uint8_t*>(image->data) + static_cast<size_t>(y) * static_cast<size_t>(image->bytes_per_line);
    auto* to = reinterpret_cast<uint8_t*>(out.data()) + static_cast<size_t>(y) * w * 4;
    CopyOpaque(from + 4 * static_cast<size_t>(x0), to + 4 * static_cast<size_t>(x0), static_cast<size_t>(x1 - x0));
  }
}

void CopyRows(const XImage* image, int width, int height, std::span<std::byte> out) {
  CopyRows(image, width, 0, 0, width, height, out);
}

// Copies a box of the screen, its rows packed at from, into out at its place (out's rows are
// width pixels).
void CopyBox(const uint8_t* from, const MonitorRect& box, int width, bool stream, std::span<std::byte> out) {
  const auto row = static_cast<size_t>(box.width) * 4;
  auto* copy = HaveWide() ? (stream ? StreamOpaqueWide : CopyOpaqueWide) : (stream ? StreamOpaque : CopyOpaque);
  for (int y = 0; y < box.height; ++y) {
    auto* to = reinterpret_cast<uint8_t*>(out.data()) +
               (static_cast<size_t>(box.y + y) * static_cast<size_t>(width) + static_cast<size_t>(box.x)) * 4;
    copy(from + static_cast<size_t>(y) * row, to, static_cast<size_t>(box.width));
  }
}

int64_t Area(const MonitorRect& r) { return int64_t{r.width} * r.height; }

MonitorRect Union(const MonitorRect& a, const MonitorRect& b) {
  int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return MonitorRect{x0, y0, x1 - x0, y1 - y0};
}

// Appends to out the parts of box outside cut (none, when cut holds it): a band above and one
// below cut, and the strips left and right of it between them.
void Outside(const MonitorRect& box, const MonitorRect& cut, std::vector<MonitorRect>& out) {
  const int x0 = std::max(box.x, cut.x), x1 = std::min(box.x + box.width, cut.x + cut.width);
  const int y0 = std::max(box.y, cut.y), y1 = std::min(box.y + box.height, cut.y + cut.height);
  if (x0 >= x1 || y0 >= y1) {
    out.push_back(box);
    return;
  }
  if (box.y < y0) out.push_back({box.x, box.y, box.width, y0 - box.y});
  if (y1 < box.y + box.height) out.push_back({box.x, y1, box.width, box.y + box.height - y1});
  if (box.x < x0) out.push_back({box.x, y0, x0 - box.x, y1 - y0});
  if (x1 < box.x + box.width) out.push_back({x1, y0, box.x + box.width - x1, y1 - y0});
}

// Adds box to the damaged boxes, which never overlap: only its parts that no box holds yet are
// added (a window's move reports the box it left and the one it entered, which overlap, and
// their bounding box would read up to a sixth more), each merged with a box it makes one
// rectangle with; past kMaxBoxes all become their bounding box.
void AddBox(std::vector<MonitorRect>& boxes, MonitorRect box) {
  std::vector<MonitorRect> pieces{box}, next;
  for (const auto& held : boxes) {
    next.clear();
    for (const auto& piece : pieces) Outside(piece, held, next);
    pieces.swap(next);
    if (pieces.empty()) return;
  }
  for (MonitorRect piece : pieces) {
    for (size_t i = 0; i < boxes.size();) {
      // Disjoint boxes whose bounding box holds no more than both are one rectangle together.
      MonitorRect both = Union(boxes[i], piece);
      if (Area(both) <= Area(boxes[i]) + Area(piece)) {
        piece = both;
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(i));
        i = 0;
      } else {
        ++i;
      }
    }
    boxes.push_back(piece);
  }
  if (boxes.size() > kMaxBoxes) {
    MonitorRect all = boxes.front();
    for (const auto& b : boxes) all = Union(all, b);
    boxes.assign(1, all);
  }
}

PointerState QueryPointer(Display* display, const MonitorRect& rect) {
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned mask = 0;
  PointerState pointer;
  if (XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask) != 0) {
    pointer.x = root_x - rect.x;
    pointer.y = root_y - rect.y;
    pointer.visible = true;
  }
  return pointer;
}

// Walks the connected outputs with a CRTC; pick returns true for the one wanted.
template <class Pick>
Result<MonitorIdentity> FindMonitor(Display* display, Pick pick) {
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return Fail(Error::New("capture: no RandR"));
  XErrorTrap trap(display);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
  if (resources == nullptr) return Fail(Error::New("capture: no screen resources"));
  std::optional<MonitorIdentity> found;
  for (int i = 0; i < resources->noutput && !found; ++i) {
    XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[i]);
    if (output == nullptr) continue;
    if (output->connection == RR_Connected && output->crtc != 0) {
      XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc);
      if (crtc != nullptr) {
        MonitorIdentity id;
        id.valid = true;
        id.output = resources->outputs[i];
        id.crtc = output->crtc;
        id.name.assign(output->name, std::min<size_t>(static_cast<size_t>(output->nameLen), 32));
        id.rect = MonitorRect{crtc->x, crtc->y, static_cast<int>(crtc->width), static_cast<int>(crtc->height)};
        if (pick(id)) found = id;
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(output);
  }
  XRRFreeScreenResources(resources);
  if (trap.Sync() != 0 || !found) return Fail(Error::New("capture: no such monitor"));
  return *found;
}

}  // namespace

std::string_view StatusName(CaptureStatus status) {
  switch (status) {
    case CaptureStatus::kFrame: return "frame";
    case CaptureStatus::kUnchanged: return "unchanged";
    case CaptureStatus::kAccessLost: return "access-lost";
    case CaptureStatus::kUnsupported: return "unsupported";
    case CaptureStatus::kAccessDenied: return "access-denied";
    case CaptureStatus::kDisconnected: return "disconnected";
    case CaptureStatus::kUnavailable: return "unavailable";
  }
  return "unavailable";
}

Result<MonitorIdentity> MonitorAt(_XDisplay* display, int x, int y) {
  return FindMonitor(display, [x, y](const MonitorIdentity& id) {
    return x >= id.rect.x && y >= id.rect.y && x < id.rect.x + id.rect.width && y < id.rect.y + id.rect.height;
  });
}

Result<MonitorIdentity> ReadMonitor(_XDisplay* display, const MonitorIdentity& recorded) {
  return FindMonitor(display, [&recorded](const MonitorIdentity& id) { return id.output == recorded.output; });
}

Result<CursorImage> ReadCursor(_XDisplay* display) {
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(display, &event_base, &error_base)) return Fail(Error::New("capture: no XFIXES"));
  XFixesCursorImage* image = XFixesGetCursorImage(display);
  if (image == nullptr) return Fail(Error::New("capture: no cursor image"));
  CursorImage cursor{image->x, image->y, image->width, image->height, image->xhot, image->yhot, {}};
  cursor.argb.resize(static_cast<size_t>(image->width) * image->height);
  // Xlib hands the 32-bit pixels over in longs.
  for (size_t i = 0; i < cursor.argb.size(); ++i) cursor.argb[i] = static_cast<uint32_t>(image->pixels[i]);
  XFree(image);
  return cursor;
}

bool CursorWatch::Open(_XDisplay* display) {
  Close();
  int error_base = 0;
  if (!XFixesQueryExtension(display, &event_base_, &error_base)) return false;
  XErrorTrap trap(display);
  XFixesSelectCursorInput(display, DefaultRootWindow(display), XFixesDisplayCursorNotifyMask);
  if (trap.Sync() != 0) return false;
  display_ = display;
  first_ = true;
  return true;
}

bool CursorWatch::Changed() {
  if (display_ == nullptr) return true;
  bool changed = first_;
  first_ = false;
  XEvent event;
  while (XCheckTypedEvent(display_, event_base_ + XFixesCursorNotify, &event) != 0) changed = true;
  return changed;
}

void CursorWatch::Close() {
  if (display_ != nullptr) {
    XErrorTrap trap(display_);
    XFixesSelectCursorInput(display_, DefaultRootWindow(display_), 0);
    XEvent event;
    (void)trap.Sync();
    while (XCheckTypedEvent(display_, event_base_ + XFixesCursorNotify, &event) != 0) {
    }
  }
  display_ = nullptr;
}

namespace {

// The picture formats the target needs: the root visual's (no alpha) and 32-bit A, R, G, B.
struct TargetFormats {
  xcb_render_pictformat_t root = 0, argb = 0;
};

std::optional<TargetFormats> FindTargetFormats(Display* display) {
  xcb_connection_t* c = XGetXCBConnection(display);
  xcb_render_query_pict_formats_reply_t* reply =
      xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr);
  if (reply == nullptr) return std::nullopt;
  TargetFormats found;
  std::optional<xcb_render_directformat_t> root_direct;
  const auto visual = static_cast<xcb_visualid_t>(XVisualIDFromVisual(DefaultVisual(display, DefaultScreen(display))));
  for (auto s = xcb_render_query_pict_formats_screens_iterator(reply); s.rem != 0; xcb_render_pictscreen_next(&s)) {
    for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem != 0; xcb_render_pictdepth_next(&d)) {
      for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem != 0; xcb_render_pictvisual_next(&v)) {
        if (v.data->visual == visual) found.root = v.data->format;
      }
    }
  }
  for (auto f = xcb_render_query_pict_formats_formats_iterator(reply); f.rem != 0; xcb_render_pictforminfo_next(&f)) {
    const xcb_render_pictforminfo_t& info = *f.data;
    const xcb_render_directformat_t& d = info.direct;
    if (info.type != XCB_RENDER_PICT_TYPE_DIRECT) continue;
    if (info.id == found.root) root_direct = d;
    if (info.depth == 32 && d.alpha_shift == 24 && d.alpha_mask == 0xff && d.red_shift == 16 && d.red_mask == 0xff &&
        d.green_shift == 8 && d.green_mask == 0xff && d.blue_shift == 0 && d.blue_mask == 0xff) {
      found.argb = info.id;
    }
  }
  std::free(reply);
  // The screen's pixels must come out as B, G, R with the fourth byte made opaque: a root
  // format of the same channels and no alpha of its own.
  if (found.root == 0 || found.argb == 0 || !root_direct || root_direct->alpha_mask != 0 ||
      root_direct->red_shift != 16 || root_direct->red_mask != 0xff || root_direct->green_shift != 8 ||
      root_direct->green_mask != 0xff || root_direct->blue_shift != 0 || root_direct->blue_mask != 0xff) {
    return std::nullopt;
  }
  return found;
}

}  // namespace

Status ServerTarget::Attach(_XDisplay* display, int fd, uint32_t offset, int width, int height,
                            std::span<std::byte> pixels) {
  Close();
  if (width <= 0 || height <= 0 || width > kMaxWidth || height > kMaxHeight ||
      pixels.size() < static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
    return Fail(Error::New("capture target: size outside the limits"));
  }
  xcb_connection_t* c = XGetXCBConnection(display);
  xcb_shm_query_version_reply_t* version = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
  const bool shared = version != nullptr && (version->major_version > 1 || version->minor_version >= 2) &&
                      version->shared_pixmaps != 0 && version->pixmap_format == XCB_IMAGE_FORMAT_Z_PIXMAP;
  std::free(version);
  if (!shared) return Fail(Error::New("capture target: the server has no shared pixmaps on passed memory"));
  xcb_render_query_version_reply_t* render =
      xcb_render_query_version_reply(c, xcb_render_query_version(c, 0, 11), nullptr);
  const bool have_render = render != nullptr;
  std::free(render);
  if (!have_render) return Fail(Error::New("capture target: no RENDER"));
  auto formats = FindTargetFormats(display);
  if (!formats) return Fail(Error::New("capture target: no picture format for the screen's pixels"));
  // The descriptor goes to the server, which maps the file and closes its copy.
  const int passed = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (passed < 0) return Fail(Error::New("capture target: " + std::string(std::strerror(errno))));
  const auto root = static_cast<xcb_window_t>(DefaultRootWindow(display));
  const uint32_t segment = xcb_generate_id(c), pixmap = xcb_generate_id(c), picture = xcb_generate_id(c),
                 root_picture = xcb_generate_id(c);
  // Nothing of another client's runs between the attach and the detach: no one else can name
  // the segment while it exists.
  xcb_grab_server(c);
  const xcb_void_cookie_t steps[] = {
      xcb_shm_attach_fd_checked(c, segment, passed, 0),
      xcb_shm_create_pixmap_checked(c, pixmap, root, static_cast<uint16_t>(width), static_cast<uint16_t>(height), 32,
                                    segment, offset),
      xcb_shm_detach_checked(c, segment),
  };
  xcb_ungrab_server(c);
  const uint32_t include_inferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
  const xcb_void_cookie_t pictures[] = {
      xcb_render_create_picture_checked(c, picture, pixmap, formats->argb, 0, nullptr),
      xcb_render_create_picture_checked(c, root_picture, root, formats->root, XCB_RENDER_CP_SUBWINDOW_MODE,
                                        &include_inferiors),
  };
  int code = 0;
  for (const auto& cookie : steps) {
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    if (error != nullptr && code == 0) code = error->error_code;
    std::free(error);
  }
  for (const auto& cookie : pictures) {
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    if (error != nullptr && code == 0) code = error->error_code;
    std::free(error);
  }
  display_ = display;
  pixels_ = pixels.first(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  width_ = width;
  height_ = height;
  pixmap_ = pixmap;
  segment_ = segment;
  picture_ = picture;
  root_picture_ = root_picture;
  if (code != 0 || xcb_connection_has_error(c) != 0) {
    // Whatever was made goes (freeing what does not exist is an error no one waits for).
    Close();
    return Fail(Error::New("capture target: the server refused it (X error " + std::to_string(code) + ")"));
  }
  return Ok();
}

uint32_t ServerTarget::Draw(int x, int y, const MonitorRect& box) const {
  return xcb_render_composite_checked(XGetXCBConnection(display_), XCB_RENDER_PICT_OP_SRC, root_picture_,
                                      XCB_RENDER_PICTURE_NONE, picture_, static_cast<int16_t>(x),
                                      static_cast<int16_t>(y), 0, 0, static_cast<int16_t>(box.x),
                                      static_cast<int16_t>(box.y), static_cast<uint16_t>(box.width),
                                      static_cast<uint16_t>(box.height))
      .sequence;
}

void ServerTarget::Close() {
  if (display_ != nullptr) {
    xcb_connection_t* c = XGetXCBConnection(display_);
    // The pictures first: each holds the pixmap, which holds the server's mapping.
    const xcb_void_cookie_t frees[] = {
        xcb_render_free_picture_checked(c, root_picture_),
        xcb_render_free_picture_checked(c, picture_),
        xcb_free_pixmap_checked(c, pixmap_),
    };
    for (const auto& cookie : frees) std::free(xcb_request_check(c, cookie));
  }
  display_ = nullptr;
  pixels_ = {};
  width_ = height_ = 0;
  segment_ = pixmap_ = picture_ = root_picture_ = 0;
}

struct ShmCapture::Segment {
  XShmSegmentInfo info{};
  bool mapped = false;
  // A capture's reads: a box and where in the segment the server writes it.
  struct Band {
    MonitorRect box;
    uint32_t offset = 0;
    xcb_shm_get_image_cookie_t cookie{};
    bool copy = true;  // into out, from the segment
    // Drawn by the server into the target at its place, no reply: a later request's reply says
    // it is done.
    bool drawn = false;
    xcb_void_cookie_t drawing{};
  };
  std::vector<Band> bands;
  std::vector<MonitorRect> boxes;  // the boxes a capture reads
};

ShmCapture::ShmCapture() = default;
ShmCapture::~ShmCapture() { Close(); }

CaptureResult ShmCapture::Open(_XDisplay* display, const MonitorIdentity& monitor) {
  Close();
  int major = 0, minor = 0, event_base = 0, error_base = 0;
  int pixmaps = 0;
  if (!XShmQueryVersion(display, &major, &minor, &pixmaps) || !XDamageQueryExtension(display, &event_base, &error_base)) {
    return Report(CaptureStatus::kUnsupported);
  }
  int fixes_event = 0, fixes_error = 0;
  if (!XFixesQueryExtension(display, &fixes_event, &fixes_error)) return Report(CaptureStatus::kUnsupported);
  if (!monitor.valid || !monitor.rect.WithinLimits()) return Report(CaptureStatus::kUnavailable);
  display_ = display;
  monitor_ = monitor;
  damage_event_ = event_base;
  int screen = DefaultScreen(display);
  segment_ = std::make_unique<Segment>();
  XShmSegmentInfo& info = segment_->info;
  info.shmid = -1;
  image_ = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                           ZPixmap, nullptr, &info, static_cast<unsigned>(monitor.rect.width),
                           static_cast<unsigned>(monitor.rect.height));
  if (image_ == nullptr || !PlainBgrx(image_)) {
    Close();
    return Report(CaptureStatus::kUnavailable);
  }
  // The frame area, then as much again for a damaged box, which the server writes packed.
  info.shmid = ::shmget(IPC_PRIVATE,
                        2 * static_cast<size_t>(image_->bytes_per_line) * static_cast<size_t>(image_->height),
                        IPC_CREAT | 0600);
  if (info.shmid < 0) {
    int e = errno;
    Close();
    return Report(CaptureStatus::kUnavailable, e);
  }
  void* addr = ::shmat(info.shmid, nullptr, 0);
  // Gone once both sides detach, whatever happens to this process.
  ::shmctl(info.shmid, IPC_RMID, nullptr);
  if (addr == reinterpret_cast<void*>(-1)) {
    int e = errno;
    Close();
    return Report(CaptureStatus::kUnavailable, e);
  }
  segment_->mapped = true;
  info.shmaddr = image_->data = static_cast<char*>(addr);
  info.readOnly = 0;
  XErrorTrap trap(display);
  XShmAttach(display, &info);
  int code = trap.Sync();
  if (code != 0) {
    Close();
    return Report(code == kBadAccess ? CaptureStatus::kAccessDenied : CaptureStatus::kUnavailable, code);
  }
  attached_ = true;
  int randr_error = 0;
  if (!XRRQueryExtension(display, &randr_event_, &randr_error)) {
    Close();
    return Report(CaptureStatus::kUnsupported);
  }
  XRRSelectInput(display, DefaultRootWindow(display),
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  have_monitor_ = false;
  // Every drawing reported as its rectangle, in the notice itself: no region to fetch.
  damage_ = XDamageCreate(display, DefaultRootWindow(display), XDamageReportRawRectangles);
  damaged_.clear();
  if (int c = trap.Sync(); c != 0) {
    Close();
    return Report(CaptureStatus::kUnavailable, c);
  }
  have_frame_ = false;
  return Report(CaptureStatus::kFrame);
}

void ShmCapture::TakeDamage() {
  if (image_ == nullptr) return;
  XEvent event;
  while (XCheckTypedEvent(display_, damage_event_ + XDamageNotify, &event) != 0) {
    const auto& notice = reinterpret_cast<const XDamageNotifyEvent&>(event);
    if (notice.damage != damage_) continue;
    // Each notice is one rectangle drawn, in the root window's coordinates.
    const auto& r = monitor_.rect;
    int x0 = std::max(int{notice.area.x} - r.x, 0), y0 = std::max(int{notice.area.y} - r.y, 0);
    int x1 = std::min(int{notice.area.x} + int{notice.area.width} - r.x, r.width);
    int y1 = std::min(int{notice.area.y} + int{notice.area.height} - r.y, r.height);
    if (x0 < x1 && y0 < y1) AddBox(damaged_, MonitorRect{x0, y0, x1 - x0, y1 - y0});
  }
}

MonitorRect ShmCapture::AskForBoxes(std::span<std::byte> out, bool whole) {
  auto& boxes = segment_->boxes;  // they never overlap (AddBox)
  MonitorRect bound = boxes.front();
  for (const auto& b : boxes) {
    bound = Union(bound, b);
    pixels_read_ += static_cast<uint64_t>(Area(b));
  }
  auto& bands = segment_->bands;
  bands.clear();
  xcb_connection_t* c = XGetXCBConnection(display_);
  const auto& r = monitor_.rect;
  if (Drawn(out)) {
    // The server draws each box from the screen into the target at its place, opaque (RENDER's
    // Src of a picture without alpha).
    for (const auto& b : boxes) {
      Segment::Band band{b, 0, {}, false, true, {}};
      band.drawing.sequence = target_->Draw(r.x + b.x, r.y + b.y, b);
      bands.push_back(band);
    }
    return bound;
  }
  // A whole frame captured in place is the server's own write into the frame area; else the
  // boxes go into the area after the frame, all asked for at once (one round trip), and are
  // copied.
  if (whole && out.data() == reinterpret_cast<const std::byte*>(image_->data)) {
    bands.push_back(Segment::Band{bound, 0, {}, false});
  } else {
    auto offset = static_cast<uint32_t>(FrameBytes(image_));
    for (const auto& b : boxes) {
      bands.push_back(Segment::Band{b, offset, {}, true});
      offset += static_cast<uint32_t>(Area(b)) * 4;
    }
  }
  const auto root = static_cast<xcb_window_t>(DefaultRootWindow(display_));
  for (auto& band : bands) {
    band.cookie = xcb_shm_get_image(c, root, static_cast<int16_t>(r.x + band.box.x), static_cast<int16_t>(r.y + band.box.y),
                                    static_cast<uint16_t>(band.box.width), static_cast<uint16_t>(band.box.height), ~0u,
                                    XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_shm_seg_t>(segment_->info.shmseg),
                                    band.offset);
  }
  return bound;
}

bool ShmCapture::TakeBoxes(std::span<std::byte> out, int* code) {
  xcb_connection_t* c = XGetXCBConnection(display_);
  auto* base = reinterpret_cast<const uint8_t*>(segment_->info.shmaddr);
  int64_t bytes = 0;
  for (const auto& band : segment_->bands) bytes += Area(band.box) * 4;
  const bool stream = bytes >= kStreamBytes;
  bool ok = true;
  bool refused = false;  // a drawing into the target
  for (auto& band : segment_->bands) {
    if (band.drawn) {
      // Its error, if any, came before the later reply the caller has taken (else this waits
      // for the server to get here).
      xcb_generic_error_t* error = xcb_request_check(c, band.drawing);
      if (error != nullptr) {
        if (ok) *code = error->error_code;
        ok = false;
        refused = true;
      }
      std::free(error);
      continue;
    }
    if (!ok) {
      xcb_discard_reply(c, band.cookie.sequence);
      continue;
    }
    xcb_generic_error_t* error = nullptr;
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(c, band.cookie, &error);
    // The server writes a box's rows packed, 4 bytes a pixel.
    ok = reply != nullptr && reply->size == static_cast<uint32_t>(Area(band.box)) * 4;
    if (error != nullptr) *code = error->error_code;
    std::free(reply);
    std::free(error);
    if (ok && band.copy) CopyBox(base + band.offset, band.box, monitor_.rect.width, stream, out);
  }
  if (stream) StreamFence();
  segment_->bands.clear();
  // A target the server no longer draws into (another client freed one of its pictures, as any
  // client can by name) would fail every capture into it: the boxes are copied there instead.
  if (refused && target_ != nullptr) target_->Close();
  return ok;
}

CaptureResult ShmCapture::Capture(std::span<std::byte> out) {
  if (image_ == nullptr) return Report(CaptureStatus::kUnavailable);
  const auto& r = monitor_.rect;
  if (out.size() < static_cast<size_t>(r.width) * static_cast<size_t>(r.height) * 4) {
    return Report(CaptureStatus::kUnavailable);
  }
  xcb_connection_t* c = XGetXCBConnection(display_);
  const auto root = static_cast<xcb_window_t>(DefaultRootWindow(display_));
  // What the notices that came so far tell is read at once, with the pointer, in one round trip;
  // with the previous frame in out only the damaged boxes, else the whole frame.
  TakeDamage();
  const bool whole = !have_frame_ || out.data() != last_out_;
  auto& boxes = segment_->boxes;
  boxes.clear();
  if (whole) {
    boxes.push_back(MonitorRect{0, 0, r.width, r.height});
    damaged_.clear();
  } else {
    boxes.swap(damaged_);
  }
  // Boxes the server draws into the target send no reply: the pointer's, asked after them, says
  // they are done.
  const bool drawn = Drawn(out);
  xcb_query_pointer_cookie_t asked{};
  if (!drawn) asked = xcb_query_pointer(c, root);
  MonitorRect written;
  if (!boxes.empty()) written = AskForBoxes(out, whole);
  if (drawn) asked = xcb_query_pointer(c, root);
  xcb_flush(c);
  int code = 0;
  xcb_generic_error_t* error = nullptr;
  xcb_query_pointer_reply_t* at = xcb_query_pointer_reply(c, asked, &error);
  bool ok = at != nullptr;
  PointerState pointer;
  if (at != nullptr && at->same_screen != 0) {
    pointer.visible = true;
    pointer.x = at->root_x - r.x;
    pointer.y = at->root_y - r.y;
  }
  if (error != nullptr) code = error->error_code;
  std::free(at);
  std::free(error);
  if (!segment_->bands.empty() && !TakeBoxes(out, &code)) ok = false;
  // The pointer's reply came after every notice the server sent before it: what was drawn
  // before this capture and came only now is read too (a second round trip only then). Later
  // notices are the next frame's (so are those after a whole frame, which may have read them).
  TakeDamage();
  if (ok && !whole && !damaged_.empty()) {
    boxes.clear();
    boxes.swap(damaged_);
    const MonitorRect more = AskForBoxes(out, false);
    written = written.Empty() ? more : Union(written, more);
    xcb_flush(c);
    if (!TakeBoxes(out, &code)) ok = false;
  }
  // The monitor is read again only after a RandR notice of a change (or on the first capture);
  // one made before the reads explains their failure.
  bool moved = !have_monitor_;
  XEvent event;
  while (XCheckTypedEvent(display_, randr_event_ + RRScreenChangeNotify, &event) != 0 ||
         XCheckTypedEvent(display_, randr_event_ + RRNotify, &event) != 0) {
    moved = true;
  }
  if (moved) {
    auto read = ReadMonitor(display_, monitor_);
    if (!read) {
      have_frame_ = false;
      return Report(CaptureStatus::kDisconnected);
    }
    current_ = *read;
    have_monitor_ = true;
  }
  if (current_.rect != monitor_.rect) {
    have_frame_ = false;
    return Report(CaptureStatus::kAccessLost);
  }
  if (!ok) {
    have_frame_ = false;
    return Report(CaptureStatus::kUnavailable, code);
  }
  if (written.Empty()) {
    CaptureResult result = Report(CaptureStatus::kUnchanged);
    result.pointer = pointer;
    return result;
  }
  last_out_ = out.data();
  have_frame_ = true;
  CaptureResult result = Report(CaptureStatus::kFrame);
  result.written = written;
  result.pointer = pointer;
  result.monitor = current_;
  return result;
}

bool ShmCapture::Drawn(std::span<const std::byte> out) const {
  return target_ != nullptr && target_->open() && target_->display_ == display_ &&
         out.data() == target_->pixels_.data() && target_->width_ == monitor_.rect.width &&
         target_->height_ == monitor_.rect.height;
}

std::span<std::byte> ShmCapture::frame() const {
  if (image_ == nullptr || image_->data == nullptr || image_->bytes_per_line != image_->width * 4) return {};
  return {reinterpret_cast<std::byte*>(image_->data), FrameBytes(image_)};
}

void ShmCapture::Close() {
  if (display_ != nullptr) {
    XErrorTrap trap(display_);
    if (damage_ != 0) XDamageDestroy(display_, damage_);
    if (randr_event_ != 0) XRRSelectInput(display_, DefaultRootWindow(display_), 0);
    if (attached_) XShmDetach(display_, &segment_->info);
    (void)trap.Sync();
    // The damage's last notices came before that reply: none stays queued.
    XEvent event;
    while (damage_ != 0 && XCheckTypedEvent(display_, damage_event_ + XDamageNotify, &event) != 0) {
    }
  }
  if (image_ != nullptr) {
    image_->data = nullptr;
    XDestroyImage(image_);
  }
  if (segment_ && segment_->mapped) ::shmdt(segment_->info.shmaddr);
  image_ = nullptr;
  segment_.reset();
  attached_ = false;
  randr_event_ = 0;
  have_monitor_ = false;
  damage_ = 0;
  damaged_.clear();
  display_ = nullptr;
  have_frame_ = false;
}

CaptureResult ImageCapture::Open(_XDisplay* display, const MonitorIdentity& monitor) {
  Close();
  if (!monitor.valid || !monitor.rect.WithinLimits()) return Report(CaptureStatus::kUnavailable);
  auto now = ReadMonitor(display, monitor);
  if (!now) return Report(CaptureStatus::kDisconnected);
  if (now->rect != monitor.rect) return Report(CaptureStatus::kUnavailable);
  display_ = display;
  monitor_ = monitor;
  copied_ = false;
  return Report(CaptureStatus::kFrame);
}

CaptureResult ImageCapture::Capture(std::span<std::byte> out) {
  if (display_ == nullptr) return Report(CaptureStatus::kUnavailable);
  auto now = ReadMonitor(display_, monitor_);
  if (!now) return Report(CaptureStatus::kDisconnected);
  const auto& r = monitor_.rect;
  if (now->rect != r) return Report(CaptureStatus::kAccessLost);
  MonoTime tick = clock_.Monotonic();
  if (copied_ && tick - last_copy_ < kImageInterval) return Report(CaptureStatus::kUnchanged);
  if (out.size() < static_cast<size_t>(r.width) * static_cast<size_t>(r.height) * 4) {
    return Report(CaptureStatus::kUnavailable);
  }
  XErrorTrap trap(display_);
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), r.x, r.y, static_cast<unsigned>(r.width),
                            static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
  int code = trap.Sync();
  if (image == nullptr || code != 0) {
    if (image != nullptr) XDestroyImage(image);
    return Report(CaptureStatus::kUnavailable, code);
  }
  if (!PlainBgrx(image)) {
    XDestroyImage(image);
    return Report(CaptureStatus::kUnavailable);
  }
  CopyRows(image, r.width, r.height, out);
  XDestroyImage(image);
  copied_ = true;
  last_copy_ = tick;
  CaptureResult result = Report(CaptureStatus::kFrame);
  result.pointer = QueryPointer(display_, r);
  result.monitor = *now;
  result.written = MonitorRect{0, 0, r.width, r.height};
  return result;
}

void ImageCapture::Close() {
  display_ = nullptr;
  copied_ = false;
}

void DuplicationGate::Record(CaptureStatus status) {
  if (status == CaptureStatus::kFrame) {
    failures_ = 0;
  } else if (status != CaptureStatus::kUnchanged) {
    if (++failures_ >= 2) disabled_ = true;
  }
}

}  // namespace kiv::platform::capture
