#include "platform/capture/capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/desktop/xlib.h"

#include <X11/Xlib-xcb.h>
#include <xcb/render.h>
#include <xcb/shm.h>

namespace kiv::platform::capture {
namespace {

using desktop::testing::ReadScreenWithXwd;
using desktop::testing::RunTool;
using desktop::testing::Xvfb;
using desktop::testing::XvfbOptions;

struct Session {
  explicit Session(XvfbOptions options = {}) : server(std::move(options)) {
    if (!server.ok()) return;
    auto c = desktop::ConnectLocal(server.display());
    auto o = desktop::ConnectLocal(server.display());
    if (c && o) {
      connection = std::move(*c);
      other = std::move(*o);
    }
  }
  bool ok() const { return connection.valid() && other.valid(); }
  Display* d() const { return connection.get(); }
  // A window of another client in a solid colour.
  void Draw(int x, int y, int w, int h, uint32_t rgb) { desktop::testing::MapTestWindow(other.get(), x, y, w, h, rgb); }
  Xvfb server;
  desktop::XConnection connection, other;
};

uint32_t PixelRgb(std::span<const std::byte> frame, int width, int x, int y) {
  size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
  return (std::to_integer<uint32_t>(frame[i + 2]) << 16) | (std::to_integer<uint32_t>(frame[i + 1]) << 8) |
         std::to_integer<uint32_t>(frame[i]);
}

// Every pixel of the frame equals what xwd reads from the server, and alpha is opaque (unless the
// frame is the server's own write, whose fourth byte the visual leaves undefined).
void ExpectFrameIsTheScreen(const Session& s, std::span<const std::byte> frame, const MonitorRect& r,
                            bool opaque = true) {
  auto shot = ReadScreenWithXwd(s.server.display());
  ASSERT_TRUE(shot.ok);
  int wrong = 0;
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.width; ++x) {
      if (PixelRgb(frame, r.width, x, y) != shot.At(r.x + x, r.y + y)) ++wrong;
      if (opaque && frame[(static_cast<size_t>(y) * static_cast<size_t>(r.width) + static_cast<size_t>(x)) * 4 + 3] != std::byte{0xff}) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(ShmCapture, FramesAreTheScreenAndUnchangedUntilSomethingIsDrawn) {
  Session s;
  ASSERT_TRUE(s.ok()) << "Xvfb did not start";
  s.Draw(10, 20, 100, 50, 0x336699);
  auto monitor = MonitorAt(s.d(), 0, 0);
  ASSERT_TRUE(monitor.has_value()) << monitor.error().Text();
  EXPECT_EQ(monitor->rect, (MonitorRect{0, 0, 640, 480}));
  ShmCapture shm;
  ASSERT_EQ(shm.Open(s.d(), *monitor).status, CaptureStatus::kFrame);
  std::vector<std::byte> frame(640 * 480 * 4);
  auto first = shm.Capture(frame);
  ASSERT_EQ(first.status, CaptureStatus::kFrame);
  EXPECT_EQ(PixelRgb(frame, 640, 10, 20), 0x336699u);
  ExpectFrameIsTheScreen(s, frame, monitor->rect);

  EXPECT_EQ(shm.Capture(frame).status, CaptureStatus::kUnchanged);
  EXPECT_EQ(shm.Capture(frame).status, CaptureStatus::kUnchanged);
  s.Draw(600, 400, 40, 80, 0xc0ffee);
  EXPECT_EQ(shm.Capture(frame).status, CaptureStatus::kFrame);
  EXPECT_EQ(PixelRgb(frame, 640, 639, 479), 0xc0ffeeu);
  ExpectFrameIsTheScreen(s, frame, monitor->rect);
  EXPECT_EQ(shm.Capture(frame).status, CaptureStatus::kUnchanged);

  // The pointer, moved by another client, is reported relative to the monitor.
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "123", "45"}, s.server.display()).status, 0);
  auto moved = shm.Capture(frame);
  EXPECT_TRUE(moved.pointer.visible);
  EXPECT_EQ(moved.pointer.x, 123);
  EXPECT_EQ(moved.pointer.y, 45);
  auto cursor = ReadCursor(s.d());
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->x, 123);
  EXPECT_EQ(cursor->y, 45);
  EXPECT_GT(cursor->width, 0);
  EXPECT_EQ(cursor->argb.size(), static_cast<size_t>(cursor->width) * static_cast<size_t>(cursor->height));
}

// Captured in place, in the segment's own frame area: the whole frame is the server's write, a
// damaged box lands at its place in it and leaves the rest as it was, and Close takes the area.
TEST(ShmCapture, InPlaceTheSegmentsFrameIsTheScreenAfterWholeFramesAndBoxes) {
  Session s;
  ASSERT_TRUE(s.ok()) << "Xvfb did not start";
  s.Draw(10, 20, 100, 50, 0x336699);
  auto monitor = MonitorAt(s.d(), 0, 0);
  ASSERT_TRUE(monitor.has_value()) << monitor.error().Text();
  ShmCapture shm;
  EXPECT_TRUE(shm.frame().empty());
  ASSERT_EQ(shm.Open(s.d(), *monitor).status, CaptureStatus::kFrame);
  std::span<std::byte> frame = shm.frame();
  ASSERT_EQ(frame.size(), size_t{640} * 480 * 4);
  auto first = shm.Capture(frame);
  ASSERT_EQ(first.status, CaptureStatus::kFrame);
  EXPECT_EQ(first.written, (MonitorRect{0, 0, 640, 480}));
  ExpectFrameIsTheScreen(s, frame, monitor->rect, false);
  // Boxes in several places, one across the first window, then the whole screen, then a box.
  for (auto [x, y, w, h, rgb] : {std::tuple{600, 400, 40, 80, 0xc0ffeeu}, std::tuple{0, 0, 7, 3, 0x123456u},
                                 std::tuple{50, 30, 300, 200, 0xabcdefu}, std::tuple{0, 0, 640, 480, 0x0f1e2du},
                                 std::tuple{320, 240, 20, 20, 0x778899u}}) {
    s.Draw(x, y, w, h, rgb);
    auto boxed = shm.Capture(frame);
    ASSERT_EQ(boxed.status, CaptureStatus::kFrame);
    EXPECT_LE(boxed.written.width, 640);
    EXPECT_EQ(PixelRgb(frame, 640, x + w - 1, y + h - 1), rgb);
    ExpectFrameIsTheScreen(s, frame, monitor->rect, false);
  }
  EXPECT_EQ(shm.Capture(frame).status, CaptureStatus::kUnchanged);
  shm.Close();
  EXPECT_TRUE(shm.frame().empty());
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The server's mappings of a target file (by the name TargetFile gives it).
int ServerMappings(const Session& s) {
  std::ifstream maps("/proc/" + std::to_string(s.server.pid()) + "/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) n += line.find("kiv-capture-target-test") != std::string::npos;
  return n;
}

// A memory file laid out as the stream agent's section: kHead bytes before the pixels and kTail
// after them, all 0x5a until something writes them.
struct TargetFile {
  static constexpr uint32_t kHead = 144;
  static constexpr size_t kTail = 4096;
  TargetFile(int width, int height) : size(kHead + static_cast<size_t>(width) * height * 4 + kTail) {
    fd = ::memfd_create("kiv-capture-target-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return;
    bytes = {static_cast<std::byte*>(p), size};
    std::memset(bytes.data(), 0x5a, size);
  }
  ~TargetFile() {
    if (!bytes.empty()) ::munmap(bytes.data(), size);
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return !bytes.empty(); }
  std::span<std::byte> pixels() const { return bytes.subspan(kHead, size - kHead - kTail); }
  // The bytes around the pixels that are no longer 0x5a.
  int Touched() const {
    int n = 0;
    for (size_t i = 0; i < kHead; ++i) n += bytes[i] != std::byte{0x5a};
    for (size_t i = size - kTail; i < size; ++i) n += bytes[i] != std::byte{0x5a};
    return n;
  }
  size_t size;
  int fd = -1;
  std::span<std::byte> bytes;
};

// The server draws what a capture into the target takes: whole at first, then only the boxes
// drawn since, each at its place and opaque, under windows of other clients and across them, and
// nothing outside the pixels; the same source still copies into any other buffer.
TEST(ServerTarget, CapturesIntoItAreTheServersDrawingOfTheScreenAndNothingOutsideThePixels) {
  Session s;
  ASSERT_TRUE(s.ok()) << "Xvfb did not start";
  s.Draw(10, 20, 100, 50, 0x336699);
  auto monitor = MonitorAt(s.d(), 0, 0);
  ASSERT_TRUE(monitor.has_value()) << monitor.error().Text();
  TargetFile file(640, 480);
  ASSERT_TRUE(file.ok());
  ServerTarget target;
  auto attached = target.Attach(s.d(), file.fd, TargetFile::kHead, 640, 480, file.bytes.subspan(TargetFile::kHead));
  ASSERT_TRUE(attached) << attached.error().Text();
  ASSERT_TRUE(target.open());
  ShmCapture shm;
  shm.SetTarget(&target);
  ASSERT_EQ(shm.Open(s.d(), *monitor).status, CaptureStatus::kFrame);
  std::span<std::byte> frame = target.pixels();
  auto first = shm.Capture(frame);
  ASSERT_EQ(first.status, CaptureStatus::kFrame);
  EXPECT_EQ(first.written, (MonitorRect{0, 0, 640, 480}));
  ExpectFrameIsTheScreen(s, frame, monitor->rect);
  const uint64_t whole = shm.pixels_read();
  for (auto [x, y, w, h, rgb] : {std::tuple{600, 400, 40, 80, 0xc0ffeeu}, std::tuple{0, 0, 7, 3, 0x123456u},
                                 std::tuple{50, 30, 300, 200, 0xabcdefu}, std::tuple{633, 0, 7, 480, 0x0f1e2du},
                                 std::tuple{320, 240, 20, 20, 0x778899u}}) {
    s.Draw(x, y, w, h, rgb);
    auto boxed = shm.Capture(frame);
    ASSERT_EQ(boxed.status, CaptureStatus::kFrame);
    EXPECT_EQ(PixelRgb(frame, 640, x + w - 1, y + h - 1), rgb);
    ExpectFrameIsTheScreen(s, frame, monitor->rect);
  }
  EXPECT_LT(shm.pixels_read() - whole, uint64_t{640} * 480) << "only the boxes were drawn again";
  EXPECT_EQ(file.Touched(), 0);
  // Into a buffer of its own the source copies, as ever, and then into the target again.
  std::vector<std::byte> copy(640 * 480 * 4);
  ASSERT_EQ(shm.Capture(copy).status, CaptureStatus::kFrame);
  ExpectFrameIsTheScreen(s, copy, monitor->rect);
  s.Draw(200, 100, 30, 30, 0x445566);
  ASSERT_EQ(shm.Capture(frame).status, CaptureStatus::kFrame);
  ExpectFrameIsTheScreen(s, frame, monitor->rect);
  EXPECT_EQ(file.Touched(), 0);
  // A target of another size than the monitor's is not drawn into: the boxes are copied there.
  ServerTarget small;
  TargetFile small_file(320, 240);
  ASSERT_TRUE(small_file.ok());
  ASSERT_TRUE(
      small.Attach(s.d(), small_file.fd, TargetFile::kHead, 320, 240, small_file.bytes.subspan(TargetFile::kHead)));
  shm.SetTarget(&small);
  std::vector<std::byte> big(640 * 480 * 4);
  ASSERT_EQ(shm.Capture(big).status, CaptureStatus::kFrame);
  ExpectFrameIsTheScreen(s, big, monitor->rect);
  EXPECT_EQ(small_file.Touched(), 0);
}

// Once attached, the file's segment has no name another client can use (a request naming it is
// refused), and the pixmap, which any client can draw into, reaches only the pixels.
TEST(ServerTarget, AnotherClientCanReachOnlyThePixels) {
  Session s;
  ASSERT_TRUE(s.ok()) << "Xvfb did not start";
  TargetFile file(640, 480);
  ASSERT_TRUE(file.ok());
  ServerTarget target;
  ASSERT_TRUE(target.Attach(s.d(), file.fd, TargetFile::kHead, 640, 480, file.bytes.subspan(TargetFile::kHead)));
  ASSERT_NE(target.segment_for_test(), 0u);
  xcb_connection_t* c = XGetXCBConnection(s.other.get());
  const auto root = static_cast<xcb_window_t>(DefaultRootWindow(s.other.get()));
  // Every request of MIT-SHM that names a segment: each would write the file at any offset.
  xcb_generic_error_t* error = nullptr;
  auto asked = xcb_shm_get_image(c, root, 0, 0, 16, 16, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, target.segment_for_test(), 0);
  std::free(xcb_shm_get_image_reply(c, asked, &error));
  ASSERT_NE(error, nullptr) << "the segment's name still reaches the file";
  std::free(error);
  const uint32_t pixmap = xcb_generate_id(c);
  error = xcb_request_check(c, xcb_shm_create_pixmap_checked(c, pixmap, root, 36, 1, 32, target.segment_for_test(), 0));
  ASSERT_NE(error, nullptr) << "a pixmap over the head of the file was made";
  std::free(error);
  // Drawing into the pixmap past its edges fills only its own pixels.
  const uint32_t gc = xcb_generate_id(c);
  const uint32_t white = 0xffffffff;
  xcb_create_gc(c, gc, target.pixmap_for_test(), XCB_GC_FOREGROUND, &white);
  const xcb_rectangle_t beyond{-100, -100, 1000, 1000};
  error = xcb_request_check(c, xcb_poly_fill_rectangle_checked(c, target.pixmap_for_test(), gc, 1, &beyond));
  EXPECT_EQ(error, nullptr);
  std::free(error);
  xcb_free_gc(c, gc);
  int filled = 0;
  for (std::byte b : target.pixels()) filled += b == std::byte{0xff};
  EXPECT_EQ(filled, 640 * 480 * 4) << "the drawing reached the pixels";
  EXPECT_EQ(file.Touched(), 0);
  target.Close();
  EXPECT_FALSE(target.open());
}

// Any client can free the target's pixmap or either of its pictures by name. The capture goes on:
// at most one capture fails, and then every frame in the target is the screen again, with
// nothing outside the pixels written.
TEST(ServerTarget, ItsResourcesFreedByAnotherClientDoNotStopTheCapture) {
  enum class Freed { kPixmap, kPicture, kRootPicture };
  for (Freed freed : {Freed::kPixmap, Freed::kPicture, Freed::kRootPicture}) {
    SCOPED_TRACE(static_cast<int>(freed));
    Session s;
    ASSERT_TRUE(s.ok()) << "Xvfb did not start";
    s.Draw(10, 20, 100, 50, 0x336699);
    auto monitor = MonitorAt(s.d(), 0, 0);
    ASSERT_TRUE(monitor.has_value());
    TargetFile file(640, 480);
    ASSERT_TRUE(file.ok());
    ServerTarget target;
    ASSERT_TRUE(target.Attach(s.d(), file.fd, TargetFile::kHead, 640, 480, file.bytes.subspan(TargetFile::kHead)));
    ShmCapture shm;
    shm.SetTarget(&target);
    ASSERT_EQ(shm.Open(s.d(), *monitor).status, CaptureStatus::kFrame);
    std::span<std::byte> frame = target.pixels();
    ASSERT_EQ(shm.Capture(frame).status, CaptureStatus::kFrame);
    xcb_connection_t* c = XGetXCBConnection(s.other.get());
    xcb_void_cookie_t done = freed == Freed::kPixmap
                                 ? xcb_free_pixmap_checked(c, target.pixmap_for_test())
                                 : xcb_render_free_picture_checked(c, freed == Freed::kPicture
                                                                          ? target.picture_for_test()
                                                                          : target.root_picture_for_test());
    xcb_generic_error_t* error = xcb_request_check(c, done);
    ASSERT_EQ(error, nullptr) << "another client could not free it";
    int failed = 0;
    for (auto [x, y, w, h, rgb] : {std::tuple{300, 200, 50, 50, 0xabcdefu}, std::tuple{0, 0, 640, 10, 0x123456u},
                                   std::tuple{600, 400, 40, 80, 0xc0ffeeu}, std::tuple{20, 300, 8, 8, 0x0f1e2du}}) {
      s.Draw(x, y, w, h, rgb);
      auto captured = shm.Capture(frame);
      if (captured.status != CaptureStatus::kFrame) {
        ++failed;
        // As the agent does after a failed capture: the source is opened again.
        ASSERT_EQ(shm.Open(s.d(), *monitor).status, CaptureStatus::kFrame);
        captured = shm.Capture(frame);
      }
      ASSERT_EQ(captured.status, CaptureStatus::kFrame);
      ExpectFrameIsTheScreen(s, frame, monitor->rect);
    }
    EXPECT_LE(failed, 1);
    EXPECT_EQ(file.Touched(), 0);
    target.Close();
    EXPECT_EQ(ServerMappings(s), 0) << "the server still maps the file";
  }
}

// A file that can no longer be mapped writable, or a size outside the limits, is refused with
// nothing attached, and the source copies into the memory as before.
TEST(ServerTarget, ASealedFileOrABadSizeIsRefusedAndCaptureCopiesInstead) {
  Session s;
  ASSERT_TRUE(s.ok()) << "Xvfb did not start";
  s.Draw(10, 20, 100, 50, 0x336699);
  TargetFile file(640, 480);
  ASSERT_TRUE(file.ok());
  ServerTarget target;
  EXPECT_FALSE(target.Attach(s.d(), file.fd, TargetFile::kHead, 0, 480, file.pixels()));
  EXPECT_FALSE(target.Attach(s.d(), file.fd, TargetFile::kHead, 4097, 1, file.bytes));
  EXPECT_FALSE(target.Attach(s.d(), file.fd, TargetFile::kHead, 640, 480, file.pixels().first(100)));
  {
    // Made and closed again, and refused: no descriptor stays behind.
    const int descriptors = OpenDescriptors();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(target.Attach(s.d(), file.fd, TargetFile::kHead, 640, 480, file.pixels()));
      EXPECT_EQ(ServerMappings(s), 1);
      target.Close();
      EXPECT_EQ(ServerMappings(s), 0) << "the server still maps the file";
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
  ASSERT_EQ(::fcntl(file.fd, F_ADD_SEALS, 0x0010 /* F_SEAL_FUTURE_WRITE */), 0);
  const int descriptors = OpenDescriptors();
  EXPECT_FALSE(target.Attach(s.d(), file.fd, TargetFile::kHead, 640, 480, file.pixels()));
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_FALSE(target.open());
  auto monitor = MonitorAt(s.d(), 0, 0);
  ASSERT_TRUE(monitor.has_value());
  ShmCapture shm;
  shm.SetTarget(&target);
  ASSERT_EQ(shm.Open(s.d(), *monitor).status, CaptureStatus::kFrame);
  ASSERT_EQ(shm.Capture(file.pixels()).status, CaptureStatus::kFrame);
  ExpectFrameIsTheScreen(s, file.pixels(), monitor->rect);
  s.Draw(300, 200, 50, 50, 0xabcdef);
  ASSERT_EQ(shm.Capture(file.pixels()).status, CaptureStatus::kFrame);
  ExpectFrameIsTheScreen(s, file.pixels(), monitor->rect);
  EXPECT_EQ(file.Touched(), 0);
}

// Over TCP no descriptor can pass: the server refuses the attach, and the connection lives on
// for the copying capture.
TEST(ServerTarget, AConnectionOverTcpIsRefusedAndKeepsWorking) {
  Session s({.extra = {"-listen", "tcp"}});
  ASSERT_TRUE(s.ok()) << "Xvfb did not start";
  Display* tcp = XOpenDisplay(("127.0.0.1:" + std::to_string(s.server.number())).c_str());
  ASSERT_NE(tcp, nullptr) << "no TCP connection to the server";
  TargetFile file(640, 480);
  ASSERT_TRUE(file.ok());
  const int descriptors = OpenDescriptors();
  for (int i = 0; i < 3; ++i) {
    ServerTarget target;
    EXPECT_FALSE(target.Attach(tcp, file.fd, TargetFile::kHead, 640, 480, file.pixels()));
    EXPECT_FALSE(target.open());
  }
  EXPECT_EQ(OpenDescriptors(), descriptors) << "a descriptor passed to no one stayed open";
  EXPECT_EQ(xcb_connection_has_error(XGetXCBConnection(tcp)), 0);
  EXPECT_NE(XSync(tcp, 0), 0);
  XCloseDisplay(tcp);
}

// Overlapping drawings are read once: a window's move reports the box it left and the one it
// entered, and their overlap is no more work than a bare read of what changed.
TEST(ShmCapture, OverlappingBoxesAreReadOnce) {
  Session s;
  ASSERT_TRUE(s.ok()) << "Xvfb did not start";
  auto monitor = MonitorAt(s.d(), 0, 0);
  ASSERT_TRUE(monitor.has_value());
  ShmCapture shm;
  ASSERT_EQ(shm.Open(s.d(), *monitor).status, CaptureStatus::kFrame);
  std::vector<std::byte> frame(640 * 480 * 4);
  ASSERT_EQ(shm.Capture(frame).status, CaptureStatus::kFrame);
  struct Case {
    const char* what;
    std::vector<MonitorRect> drawn;
    uint64_t pixels;  // their union
  } cases[] = {
      {"two crossing", {{100, 100, 100, 100}, {150, 150, 100, 100}}, 2 * 10000 - 2500},
      {"one inside another", {{100, 100, 200, 200}, {150, 150, 20, 20}}, 40000},
      {"a cross", {{100, 200, 300, 20}, {240, 100, 20, 300}}, 6000 + 6000 - 400},
      {"three in a row, overlapping", {{0, 0, 60, 60}, {40, 0, 60, 60}, {80, 0, 60, 60}}, 140 * 60},
  };
  uint32_t rgb = 0x102030;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const MonitorRect& r : c.drawn) s.Draw(r.x, r.y, r.width, r.height, rgb += 0x010203);
    const uint64_t before = shm.pixels_read();
    ASSERT_EQ(shm.Capture(frame).status, CaptureStatus::kFrame);
    EXPECT_EQ(shm.pixels_read() - before, c.pixels);
    ExpectFrameIsTheScreen(s, frame, monitor->rect);
  }
}

// What is drawn is known from the damage notices alone: boxes far apart, overlapping ones and more
// of them than are kept apart, drawn while nothing is captured (their notices taken meanwhile),
// all reach the next frame in the buffer, and no notice is left queued.
TEST(ShmCapture, EveryBoxDrawnSinceTheLastFrameReachesIt) {
  Session s;
  ASSERT_TRUE(s.ok()) << "Xvfb did not start";
  auto monitor = MonitorAt(s.d(), 0, 0);
  ASSERT_TRUE(monitor.has_value()) << monitor.error().Text();
  ShmCapture shm;
  ASSERT_EQ(shm.Open(s.d(), *monitor).status, CaptureStatus::kFrame);
  std::vector<std::byte> frame(640 * 480 * 4);
  ASSERT_EQ(shm.Capture(frame).status, CaptureStatus::kFrame);
  struct Box {
    int x, y, w, h;
  };
  std::vector<Box> many;
  for (int i = 0; i < 40; ++i) many.push_back({(i * 53) % 600, (i * 97) % 440, 9, 7});
  const std::vector<std::vector<Box>> cases = {
      {{0, 0, 20, 10}, {620, 470, 20, 10}},                   // two corners
      {{100, 100, 200, 150}, {137, 211, 200, 150}},           // a window that moved
      many,                                                   // more boxes than are kept apart
      {{630, 0, 30, 30}, {-10, 470, 30, 30}},                 // partly off the monitor
  };
  uint32_t rgb = 0x102030;
  for (const auto& boxes : cases) {
    for (const auto& b : boxes) {
      rgb += 0x050301;
      s.Draw(b.x, b.y, b.w, b.h, rgb);
      shm.TakeDamage();
    }
    auto result = shm.Capture(frame);
    ASSERT_EQ(result.status, CaptureStatus::kFrame);
    ExpectFrameIsTheScreen(s, frame, monitor->rect);
    EXPECT_EQ(XEventsQueued(s.d(), QueuedAlready), 0);
    EXPECT_EQ(shm.Capture(frame).status, CaptureStatus::kUnchanged);
  }
  // Notices of what is drawn after the last capture go with the source when it closes.
  s.Draw(5, 5, 30, 30, 0x445566);
  XSync(s.d(), 0);
  shm.Close();
  EXPECT_EQ(XEventsQueued(s.d(), QueuedAlready), 0);
}

// On a full-size monitor the large copies are written past the caches, in 32-byte stores where
// the processor has them: a whole frame, boxes of 2 MiB and more at places that are not aligned
// and of widths no multiple of a store, and small boxes beside them all land whole and opaque.
TEST(ShmCapture, LargeAndUnalignedBoxesLandWholeAndOpaque) {
  Session s({.width = 1920, .height = 1080});
  ASSERT_TRUE(s.ok()) << "Xvfb did not start";
  auto monitor = MonitorAt(s.d(), 0, 0);
  ASSERT_TRUE(monitor.has_value()) << monitor.error().Text();
  ShmCapture shm;
  ASSERT_EQ(shm.Open(s.d(), *monitor).status, CaptureStatus::kFrame);
  std::vector<std::byte> frame(size_t{1920} * 1080 * 4, std::byte{0});
  ASSERT_EQ(shm.Capture(frame).status, CaptureStatus::kFrame);
  ExpectFrameIsTheScreen(s, frame, monitor->rect);
  struct Box {
    int x, y, w, h;
  };
  const std::vector<Box> cases = {
      {0, 0, 1920, 1080},    // the whole screen
      {3, 5, 1001, 701},     // 2.8 MB, the first pixel of each row off a 16-byte line
      {1917, 0, 3, 1080},    // a column at the right edge
      {1, 1, 7, 1},          // fewer pixels than one store
      {13, 100, 1899, 300},  // 2.3 MB again, ending at the right edge
  };
  uint32_t rgb = 0x2468ac;
  for (const auto& b : cases) {
    rgb += 0x0b0703;
    s.Draw(b.x, b.y, b.w, b.h, rgb);
    auto result = shm.Capture(frame);
    ASSERT_EQ(result.status, CaptureStatus::kFrame);
    EXPECT_EQ(PixelRgb(frame, 1920, b.x + b.w - 1, b.y + b.h - 1), rgb);
    ExpectFrameIsTheScreen(s, frame, monitor->rect);
  }
}

TEST(CursorWatch, TellsWhenTheDisplayedCursorChangedAndLeavesNoNoticeQueued) {
  Session s;
  ASSERT_TRUE(s.ok()) << "Xvfb did not start";
  CursorWatch watch;
  ASSERT_TRUE(watch.Open(s.d()));
  EXPECT_TRUE(watch.Changed()) << "the first call: nothing read yet";
  EXPECT_FALSE(watch.Changed());
  // Another client gives the root window other cursors, many times over.
  Display* o = s.other.get();
  for (unsigned shape : {0u, 2u, 4u, 6u, 8u, 10u, 12u, 14u}) {
    Cursor c = XCreateFontCursor(o, shape);
    XDefineCursor(o, DefaultRootWindow(o), c);
    XFreeCursor(o, c);
    XSync(o, 0);
  }
  XSync(s.d(), 0);
  EXPECT_TRUE(watch.Changed());
  EXPECT_EQ(XPending(s.d()), 0) << "every notice was taken";
  EXPECT_FALSE(watch.Changed());
  watch.Close();
  Cursor c = XCreateFontCursor(o, 16);
  XDefineCursor(o, DefaultRootWindow(o), c);
  XFreeCursor(o, c);
  XSync(o, 0);
  XSync(s.d(), 0);
  EXPECT_EQ(XPending(s.d()), 0) << "no notices once closed";
}

TEST(ShmCapture, WithoutSharedMemoryTheFastPathIsUnsupportedAndTheImagePathServes) {
  Session s({.extra = {"-extension", "MIT-SHM"}});
  ASSERT_TRUE(s.ok()) << "Xvfb did not start";
  s.Draw(0, 0, 30, 30, 0xff8800);
  auto monitor = MonitorAt(s.d(), 0, 0);
  ASSERT_TRUE(monitor.has_value());
  ShmCapture shm;
  DuplicationGate gate;
  for (int i = 0; i < 2; ++i) {
    auto opened = shm.Open(s.d(), *monitor);
    EXPECT_EQ(opened.status, CaptureStatus::kUnsupported);
    gate.Record(opened.status);
  }
  EXPECT_FALSE(gate.allowed());
  ImageCapture image(SystemClock());
  ASSERT_EQ(image.Open(s.d(), *monitor).status, CaptureStatus::kFrame);
  std::vector<std::byte> frame(640 * 480 * 4);
  ASSERT_EQ(image.Capture(frame).status, CaptureStatus::kFrame);
  EXPECT_EQ(PixelRgb(frame, 640, 29, 29), 0xff8800u);
  ExpectFrameIsTheScreen(s, frame, monitor->rect);
}

TEST(DuplicationGate, TheSecondCountedFailureTurnsTheFastPathOffForGood) {
  struct Case {
    std::vector<CaptureStatus> statuses;
    bool allowed;
  } cases[] = {
      {{CaptureStatus::kAccessLost}, true},
      {{CaptureStatus::kAccessLost, CaptureStatus::kUnavailable}, false},
      {{CaptureStatus::kUnsupported, CaptureStatus::kFrame, CaptureStatus::kDisconnected}, true},
      {{CaptureStatus::kAccessDenied, CaptureStatus::kUnchanged, CaptureStatus::kUnchanged}, true},
      {{CaptureStatus::kAccessDenied, CaptureStatus::kUnchanged, CaptureStatus::kAccessLost}, false},
      {{CaptureStatus::kAccessLost, CaptureStatus::kAccessLost, CaptureStatus::kFrame}, false},
  };
  for (const auto& c : cases) {
    DuplicationGate gate;
    for (auto st : c.statuses) gate.Record(st);
    EXPECT_EQ(gate.allowed(), c.allowed) << c.statuses.size();
  }
}

TEST(ImageCapture, CopiesAtMostOncePer100MillisecondsOnTheClock) {
  Session s;
  ASSERT_TRUE(s.ok()) << "Xvfb did not start";
  FakeClock clock;
  auto monitor = MonitorAt(s.d(), 0, 0);
  ASSERT_TRUE(monitor.has_value());
  ImageCapture image(clock);
  ASSERT_EQ(image.Open(s.d(), *monitor).status, CaptureStatus::kFrame);
  std::vector<std::byte> frame(640 * 480 * 4);
  ASSERT_EQ(image.Capture(frame).status, CaptureStatus::kFrame);
  s.Draw(0, 0, 640, 480, 0x123456);
  EXPECT_EQ(image.Capture(frame).status, CaptureStatus::kUnchanged);
  clock.Advance(std::chrono::milliseconds(99));
  EXPECT_EQ(image.Capture(frame).status, CaptureStatus::kUnchanged);
  EXPECT_NE(PixelRgb(frame, 640, 5, 5), 0x123456u);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(image.Capture(frame).status, CaptureStatus::kFrame);
  EXPECT_EQ(PixelRgb(frame, 640, 5, 5), 0x123456u);
}

TEST(Capture, AModeChangeIsAccessLostAndAMonitorTurnedOffIsDisconnected) {
  Session s({.width = 1920, .height = 1080});
  ASSERT_TRUE(s.ok()) << "Xvfb did not start";
  auto monitor = MonitorAt(s.d(), 0, 0);
  ASSERT_TRUE(monitor.has_value());
  ASSERT_EQ(monitor->rect, (MonitorRect{0, 0, 1920, 1080}));
  ShmCapture shm;
  ImageCapture image(SystemClock());
  ASSERT_EQ(shm.Open(s.d(), *monitor).status, CaptureStatus::kFrame);
  ASSERT_EQ(image.Open(s.d(), *monitor).status, CaptureStatus::kFrame);
  std::vector<std::byte> frame(kMaxFrameBytes);
  ASSERT_EQ(shm.Capture(frame).status, CaptureStatus::kFrame);

  ASSERT_TRUE(desktop::testing::SwitchMode(s.other.get(), 800, 600));
  EXPECT_EQ(shm.Capture(frame).status, CaptureStatus::kAccessLost);
  EXPECT_EQ(image.Capture(frame).status, CaptureStatus::kAccessLost);
  auto now = ReadMonitor(s.d(), *monitor);
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(now->SameMonitor(*monitor));
  EXPECT_EQ(now->rect, (MonitorRect{0, 0, 800, 600}));
  ASSERT_EQ(shm.Open(s.d(), *now).status, CaptureStatus::kFrame);
  EXPECT_EQ(shm.Capture(frame).status, CaptureStatus::kFrame);

  ASSERT_TRUE(desktop::testing::SwitchMode(s.other.get(), 0, 0));
  EXPECT_EQ(shm.Capture(frame).status, CaptureStatus::kDisconnected);
  EXPECT_FALSE(ReadMonitor(s.d(), *monitor).has_value());
  EXPECT_EQ(image.Open(s.d(), *now).status, CaptureStatus::kDisconnected);
}

TEST(Capture, TheLargestMonitorIsCapturedAndOnePixelWiderIsRefused) {
  {
    Session s({.width = 4096, .height = 2160});
    ASSERT_TRUE(s.ok()) << "Xvfb did not start";
    s.Draw(4095, 2159, 1, 1, 0xabcdef);
    auto monitor = MonitorAt(s.d(), 4095, 2159);
    ASSERT_TRUE(monitor.has_value());
    std::vector<std::byte> frame(kMaxFrameBytes);
    ShmCapture shm;
    ASSERT_EQ(shm.Open(s.d(), *monitor).status, CaptureStatus::kFrame);
    ASSERT_EQ(shm.Capture(frame).status, CaptureStatus::kFrame);
    EXPECT_EQ(PixelRgb(frame, 4096, 4095, 2159), 0xabcdefu);
  }
  Session wide({.width = 4097, .height = 2160});
  ASSERT_TRUE(wide.ok()) << "Xvfb did not start";
  auto monitor = MonitorAt(wide.d(), 0, 0);
  ASSERT_TRUE(monitor.has_value());
  EXPECT_EQ(monitor->rect.width, 4097);
  ShmCapture shm;
  EXPECT_EQ(shm.Open(wide.d(), *monitor).status, CaptureStatus::kUnavailable);
  ImageCapture image(SystemClock());
  EXPECT_EQ(image.Open(wide.d(), *monitor).status, CaptureStatus::kUnavailable);
}

TEST(Capture, StatusNamesAreTheTraceNames) {
  const char* names[] = {"frame", "unchanged", "access-lost", "unsupported", "access-denied", "disconnected", "unavailable"};
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(StatusName(static_cast<CaptureStatus>(i)), names[i]);
}

}  // namespace
}  // namespace kiv::platform::capture
