// The capture step on a real display, publishing into a section.
#include "native/streamagent/capturestep.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "native/streamagent/agent_testing.h"
#include "native/wire.h"
#include "platform/capture/capture.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/desktop/xlib.h"

#include <X11/Xlib-xcb.h>
#include <xcb/render.h>

namespace kiv::native::streamagent {
namespace {

using platform::desktop::testing::ReadScreenWithXwd;
using platform::desktop::testing::SwitchMode;
using platform::desktop::testing::Xvfb;

// With the parameter true the section is a memory file the X server draws captured boxes into,
// as the agent's is; else memory the boxes are copied into.
class CaptureStepTest : public ::testing::TestWithParam<bool> {
 protected:
  ~CaptureStepTest() override {
    if (file_ != nullptr) ::munmap(file_, kSectionSize);
    if (fd_ >= 0) ::close(fd_);
  }
  std::span<uint8_t> MakeSection() {
    if (!GetParam()) return storage_;
    fd_ = ::memfd_create("kiv-capturestep-test", MFD_CLOEXEC);
    if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(kSectionSize)) != 0) return {};
    void* p = ::mmap(nullptr, kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return {};
    file_ = static_cast<uint8_t*>(p);
    return {file_, kSectionSize};
  }
  void SetUp() override {
    ASSERT_EQ(section_.size(), kSectionSize);
    ASSERT_TRUE(server_.ok()) << "Xvfb did not start";
    auto c = platform::desktop::ConnectLocal(server_.display());
    auto o = platform::desktop::ConnectLocal(server_.display());
    ASSERT_TRUE(c && o);
    agent_ = std::move(*c);
    other_ = std::move(*o);
    session_.emplace(agent_.get(), clock_, false);
    step_.emplace(*session_, publisher_, table_, buffer_, clock_, CaptureStepHooks{[this] {
                                                                     in_section_ = in_section_ || publisher_.begun();
                                                                     return true;
                                                                   },
                                                                   [this] {
                                                                     ++releases_;
                                                                     return true;
                                                                   }});
    if (GetParam()) {
      // As the agent starts: a first frame, then the server is given the section.
      ASSERT_EQ(session_->Open(), CaptureStatus::kFrame);
      ASSERT_EQ(session_->CaptureFrame(buffer_), CaptureStatus::kFrame);
      ASSERT_TRUE(
          session_->DrawIntoSection(fd_, static_cast<uint32_t>(kPixelsOffset), section_.subspan(kPixelsOffset)));
    }
  }
  void Grant() {
    AgentRecord g = testing::From(bootstrap_, kOpGrant, ++seq_);
    g.connection = testing::IdOf(1);
    g.flags = 1;
    g.local = testing::IdOf(2);
    g.enrollment.fill(3);
    ASSERT_EQ(table_.ApplyRecord(g, 0), Apply::kAccepted);
  }
  void Draw(uint32_t rgb) { platform::desktop::testing::MapTestWindow(other_.get(), 0, 0, 50, 50, rgb); }
  // Gives the root window a core cursor of width × height: pixel (x, y) is foreground (red)
  // where fg(x, y), background (green) elsewhere, and see-through where !shown(x, y).
  template <class Fg, class Shown>
  void DefineRootCursor(int width, int height, int xhot, int yhot, Fg fg, Shown shown) {
    Display* d = other_.get();
    int row = (width + 7) / 8;
    std::vector<char> source(static_cast<size_t>(row * height), 0), mask(source.size(), 0);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        char bit = static_cast<char>(1 << (x % 8));  // bitmaps are least significant bit first
        if (fg(x, y)) source[static_cast<size_t>(y * row + x / 8)] |= bit;
        if (shown(x, y)) mask[static_cast<size_t>(y * row + x / 8)] |= bit;
      }
    }
    Window root = DefaultRootWindow(d);
    Pixmap s = XCreateBitmapFromData(d, root, source.data(), static_cast<unsigned>(width), static_cast<unsigned>(height));
    Pixmap m = XCreateBitmapFromData(d, root, mask.data(), static_cast<unsigned>(width), static_cast<unsigned>(height));
    XColor red{}, green{};
    red.red = 0xffff;
    green.green = 0xffff;
    red.flags = green.flags = DoRed | DoGreen | DoBlue;
    Cursor c = XCreatePixmapCursor(d, s, m, &red, &green, static_cast<unsigned>(xhot), static_cast<unsigned>(yhot));
    XDefineCursor(d, root, c);
    XFreePixmap(d, s);
    XFreePixmap(d, m);
    XFreeCursor(d, c);
    XSync(d, 0);
  }
  void MovePointer(int x, int y) {
    XWarpPointer(other_.get(), 0, DefaultRootWindow(other_.get()), 0, 0, 0, 0, x, y);
    XSync(other_.get(), 0);
  }
  std::optional<FrameHeader> Header() const {
    return DecodeFrameHeader(std::span<const uint8_t>(section_.data(), section_.size()).first(kFrameHeaderSize));
  }
  uint32_t Sequence() const { return LoadLe<uint32_t>(section_, 0); }
  uint32_t PixelAt(int x, int y) const {
    size_t i = kPixelsOffset + (static_cast<size_t>(y) * 1920 + static_cast<size_t>(x)) * 4;
    return (uint32_t{section_[i + 2]} << 16) | (uint32_t{section_[i + 1]} << 8) | section_[i];
  }

  Xvfb server_{{.width = 1920, .height = 1080}};
  platform::desktop::XConnection agent_, other_;
  FakeClock clock_;
  AgentRecord bootstrap_ = testing::Bootstrap();
  GrantTable table_{bootstrap_};
  uint64_t seq_ = 0;
  std::vector<uint8_t> storage_ = std::vector<uint8_t>(GetParam() ? 0 : kSectionSize, 0);
  int fd_ = -1;
  uint8_t* file_ = nullptr;
  std::span<uint8_t> section_ = MakeSection();
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kCaptureBufferSize, 0);
  FramePublisher publisher_{section_, bootstrap_};
  std::optional<CaptureSession> session_;
  std::optional<CaptureStep> step_;
  int releases_ = 0;
  bool in_section_ = false;  // a step captured into the section itself
};

TEST_P(CaptureStepTest, FramesArePublishedOnlyWithAPublishableGrantChangedOrNot) {
  ASSERT_TRUE(step_->Run());
  EXPECT_EQ(Sequence(), 0u) << "no grant, no frame";
  Grant();
  Draw(0x112233);
  ASSERT_TRUE(step_->Run());
  EXPECT_EQ(Sequence(), 2u);
  EXPECT_EQ(PixelAt(10, 10), 0x112233u);
  auto shot = ReadScreenWithXwd(server_.display());
  ASSERT_TRUE(shot.ok);
  EXPECT_EQ(PixelAt(1919, 1079), shot.At(1919, 1079));
  ASSERT_TRUE(step_->Run());
  EXPECT_EQ(Sequence(), 4u) << "an unchanged frame is published again";
  Draw(0x445566);
  ASSERT_TRUE(step_->Run());
  EXPECT_EQ(Sequence(), 6u);
  EXPECT_EQ(PixelAt(10, 10), 0x445566u);
  auto header = DecodeFrameHeader(std::span<const uint8_t>(section_.data(), section_.size()).first(kFrameHeaderSize));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->width, 1920u);
  EXPECT_EQ(header->height, 1080u);
  EXPECT_EQ(step_->published(), 3u);
}

// Once the section holds the published frame, what changed is captured into it; a withdrawal
// between two steps never leaves a frame published in part, whether the screen changed or not.
TEST_P(CaptureStepTest, FramesCapturedIntoTheSectionStayWholeAcrossAWithdrawal) {
  Grant();
  platform::desktop::testing::MapTestWindow(other_.get(), 1800, 1000, 100, 60, 0x778899);
  Draw(0x112233);
  auto whole = [this](const char* when) {
    auto shot = ReadScreenWithXwd(server_.display());
    ASSERT_TRUE(shot.ok) << when;
    int wrong = 0;
    for (int y = 0; y < 1080; y += 7) {
      for (int x = 0; x < 1920; x += 7) wrong += PixelAt(x, y) != shot.At(x, y);
    }
    EXPECT_EQ(wrong, 0) << when << ": pixels that are not the screen's";
  };
  struct Step {
    const char* what;
    bool clear_first;       // the section withdrawn before the step, as a retirement does
    uint32_t draw;          // 0: the screen stays as it is
    bool into_section;      // the step captures into the section itself
  } steps[] = {
      {"the first frame", false, 0, false},
      {"a change", false, 0x445566, true},
      {"another change", false, 0x556677, true},
      {"withdrawn, nothing changed", true, 0, false},
      {"a change after that", false, 0x667788, true},
      {"another change after that", false, 0x778800, true},
      {"withdrawn, then a change", true, 0x8899aa, false},
      {"nothing changed", false, 0, true},
  };
  EXPECT_EQ(session_->draws_into_section(), GetParam());
  uint32_t sequence = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.clear_first) publisher_.Clear();
    if (s.draw != 0) Draw(s.draw);
    in_section_ = false;
    ASSERT_TRUE(step_->Run());
    EXPECT_EQ(in_section_, s.into_section);
    EXPECT_GT(Sequence(), sequence);
    EXPECT_EQ(Sequence() % 2, 0u);
    sequence = Sequence();
    whole(s.what);
    EXPECT_EQ(PixelAt(1850, 1030), 0x778899u);
  }
}

TEST_P(CaptureStepTest, AResolutionChangeWithdrawsTheFrameAndTheAgentLivesOn) {
  Grant();
  ASSERT_TRUE(step_->Run());
  ASSERT_EQ(Sequence(), 2u);
  ASSERT_TRUE(SwitchMode(other_.get(), 800, 600));
  EXPECT_TRUE(step_->Run()) << "the agent goes on";
  EXPECT_EQ(Sequence(), 0u);
  EXPECT_EQ(releases_, 1) << "held input is released when capture is lost";
  EXPECT_FALSE(session_->open());
  // The next opening comes after 10 ms; the new size is not the announced one.
  EXPECT_TRUE(step_->Run());
  EXPECT_FALSE(session_->open()) << "not yet due";
  clock_.Advance(std::chrono::milliseconds(10));
  EXPECT_TRUE(step_->Run());
  EXPECT_FALSE(session_->proven());
  EXPECT_EQ(Sequence(), 0u);
  EXPECT_FALSE(table_.stopped());
  // Back at the announced size, frames flow again.
  ASSERT_TRUE(SwitchMode(other_.get(), 1920, 1080));
  for (int i = 0; i < 4 && Sequence() == 0; ++i) {
    clock_.Advance(std::chrono::milliseconds(250));
    EXPECT_TRUE(step_->Run());
  }
  EXPECT_NE(Sequence(), 0u);
  // And they are the screen, at the new size's first frame and at the changes after it.
  for (uint32_t rgb : {0u, 0x123456u, 0x654321u}) {
    if (rgb != 0) {
      Draw(rgb);
      in_section_ = false;
      ASSERT_TRUE(step_->Run());
      EXPECT_TRUE(in_section_) << "the change was captured into the section";
    }
    auto shot = ReadScreenWithXwd(server_.display());
    ASSERT_TRUE(shot.ok);
    int wrong = 0;
    for (int y = 0; y < 1080; y += 7) {
      for (int x = 0; x < 1920; x += 7) wrong += PixelAt(x, y) != shot.At(x, y);
    }
    EXPECT_EQ(wrong, 0) << "pixels that are not the screen's after " << std::hex << rgb;
    EXPECT_EQ(Sequence() % 2, 0u);
  }
  EXPECT_EQ(session_->draws_into_section(), GetParam()) << "the server draws into the section again";
}

// Any client of the display can free the target's picture by name: one frame is lost, and the
// agent goes on publishing every change, its boxes copied into the section from then on.
TEST_P(CaptureStepTest, ATargetPictureFreedByAnotherClientCostsOneFrame) {
  if (!GetParam()) GTEST_SKIP() << "a section copied into has no target";
  Grant();
  Draw(0x112233);
  ASSERT_TRUE(step_->Run());
  Draw(0x223344);
  in_section_ = false;
  ASSERT_TRUE(step_->Run());
  ASSERT_TRUE(in_section_);
  ASSERT_EQ(step_->published(), 2u);
  xcb_connection_t* c = XGetXCBConnection(other_.get());
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_render_free_picture_checked(c, session_->target_for_test().picture_for_test()));
  ASSERT_EQ(error, nullptr) << "another client could not free it";
  int lost = 0;
  for (uint32_t rgb : {0x334455u, 0x445566u, 0x556677u, 0x667788u, 0x778899u, 0x8899aau}) {
    SCOPED_TRACE(rgb);
    Draw(rgb);
    const uint64_t before = step_->published();
    ASSERT_TRUE(step_->Run());
    if (step_->published() == before) {
      ++lost;
      // The source is opened again when due.
      for (int i = 0; i < 4 && step_->published() == before; ++i) {
        clock_.Advance(std::chrono::milliseconds(250));
        ASSERT_TRUE(step_->Run());
      }
    }
    ASSERT_GT(step_->published(), before);
    EXPECT_EQ(PixelAt(10, 10), rgb);
    auto shot = ReadScreenWithXwd(server_.display());
    ASSERT_TRUE(shot.ok);
    int wrong = 0;
    for (int y = 0; y < 1080; y += 7) {
      for (int x = 0; x < 1920; x += 7) wrong += PixelAt(x, y) != shot.At(x, y);
    }
    EXPECT_EQ(wrong, 0);
  }
  EXPECT_LE(lost, 1) << "frames lost after the picture was freed";
  EXPECT_FALSE(session_->draws_into_section());
}

// A captured frame is a new frame, and when it came is kept for the serving loop's cadence; an
// unchanged screen or a lost source brings none, and the last one's time stays.
TEST_P(CaptureStepTest, OnlyACapturedFrameIsANewFrame) {
  Grant();
  // The first capture into the section itself takes a whole frame; from then on a still screen
  // brings nothing new.
  for (int i = 0; i < 4 && !in_section_; ++i) ASSERT_TRUE(step_->Run());
  ASSERT_TRUE(in_section_);
  const std::optional<MonoTime> first = session_->last_new_frame();
  ASSERT_TRUE(first.has_value());
  clock_.Advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(step_->Run());
  EXPECT_FALSE(step_->new_frame()) << "nothing changed";
  EXPECT_EQ(session_->last_new_frame(), first);
  Draw(0x445566);
  ASSERT_TRUE(step_->Run());
  EXPECT_TRUE(step_->new_frame());
  const MonoTime second = clock_.Monotonic();
  EXPECT_GT(second, *first);
  EXPECT_EQ(session_->last_new_frame(), second);
  clock_.Advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(SwitchMode(other_.get(), 800, 600));
  ASSERT_TRUE(step_->Run());
  EXPECT_FALSE(session_->open());
  EXPECT_FALSE(step_->new_frame()) << "the source was lost";
  EXPECT_EQ(session_->last_new_frame(), second) << "closing keeps when the last one came";
}

TEST_P(CaptureStepTest, AHoldPublishesNothing) {
  Grant();
  AgentRecord hold = testing::From(bootstrap_, kOpHold, ++seq_);
  hold.control_epoch = 1;
  ASSERT_EQ(table_.ApplyRecord(hold, 0), Apply::kAccepted);
  ASSERT_TRUE(step_->Run());
  EXPECT_EQ(Sequence(), 0u);
}

TEST_P(CaptureStepTest, ThePointerIsPublishedWithTheServersCursorShape) {
  Grant();
  // 10 × 3, hotspot (2, 1): red where x + y is a multiple of 3, else green; column 9 see-through.
  DefineRootCursor(
      10, 3, 2, 1, [](int x, int y) { return (x + y) % 3 == 0; }, [](int x, int) { return x != 9; });
  MovePointer(300, 200);
  ASSERT_TRUE(step_->Run());
  auto h = Header();
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->sequence, 2u);
  EXPECT_EQ(h->pointer_x, 300);
  EXPECT_EQ(h->pointer_y, 200);
  EXPECT_EQ(h->pointer_present, 1u);
  // Colour rows of 30 bytes, mask rows of 2 (10 bits, padded to even bytes).
  ASSERT_EQ(h->shape_bytes, 24u + 30 * 3 + 2 * 3);
  const uint8_t* shape = section_.data() + kShapeOffset;
  std::span<const uint8_t> area(shape, kShapeAreaSize);
  EXPECT_EQ(LoadLe<uint32_t>(area, 0), 10u);
  EXPECT_EQ(LoadLe<uint32_t>(area, 4), 3u);
  EXPECT_EQ(LoadLe<uint32_t>(area, 8), 2u);
  EXPECT_EQ(LoadLe<uint32_t>(area, 12), 1u);
  EXPECT_EQ(LoadLe<uint32_t>(area, 16), 90u);
  EXPECT_EQ(LoadLe<uint32_t>(area, 20), 6u);
  for (int row = 0; row < 3; ++row) {
    int y = 2 - row;  // bottom-up
    for (int x = 0; x < 10; ++x) {
      const uint8_t* bgr = shape + 24 + row * 30 + x * 3;
      uint32_t got = (uint32_t{bgr[2]} << 16) | (uint32_t{bgr[1]} << 8) | bgr[0];
      uint32_t want = x == 9 ? 0 : (x + y) % 3 == 0 ? 0xff0000u : 0x00ff00u;
      EXPECT_EQ(got, want) << "colour at " << x << "," << y;
    }
    const uint8_t* mask = shape + 24 + 90 + row * 2;
    EXPECT_EQ(mask[0], 0x00) << "row " << y;
    EXPECT_EQ(mask[1], 0x40) << "row " << y << ": only column 9 shows the screen";
  }

  // The cursor changes: the next publication carries the new shape.
  DefineRootCursor(
      16, 16, 15, 0, [](int, int) { return true; }, [](int, int) { return true; });
  MovePointer(0, 1079);
  ASSERT_TRUE(step_->Run());
  h = Header();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->sequence, 4u);
  EXPECT_EQ(h->pointer_x, 0);
  EXPECT_EQ(h->pointer_y, 1079);
  EXPECT_EQ(h->pointer_present, 1u);
  EXPECT_EQ(h->shape_bytes, 24u + 48 * 16 + 2 * 16);
  EXPECT_EQ(LoadLe<uint32_t>(area, 0), 16u);
  EXPECT_EQ(LoadLe<uint32_t>(area, 8), 15u);
  EXPECT_EQ(shape[24 + 2], 0xff) << "red, as B, G, R";
}

TEST_P(CaptureStepTest, APointerTooLargeToDrawIsPublishedWithoutShapeOrPosition) {
  Grant();
  DefineRootCursor(
      129, 32, 0, 0, [](int, int) { return true; }, [](int, int) { return true; });
  MovePointer(500, 500);
  ASSERT_TRUE(step_->Run());
  auto h = Header();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->sequence, 2u) << "the frame is published all the same";
  EXPECT_EQ(h->pointer_present, 0u);
  EXPECT_EQ(h->shape_bytes, 0u);
  EXPECT_EQ(h->pointer_x, 0);
  EXPECT_EQ(h->pointer_y, 0);
  EXPECT_EQ(LoadLe<uint32_t>(std::span<const uint8_t>(section_.data() + kShapeOffset, 4), 0), 0u);
  // A drawable cursor again: the shape is back with the next frame.
  DefineRootCursor(
      128, 128, 127, 127, [](int, int) { return false; }, [](int, int) { return true; });
  ASSERT_TRUE(step_->Run());
  h = Header();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->pointer_present, 1u);
  EXPECT_EQ(h->shape_bytes, 24u + 384 * 128 + 16 * 128);
}

INSTANTIATE_TEST_SUITE_P(Section, CaptureStepTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("DrawnByTheServer") : std::string("Copied");
                         });

}  // namespace
}  // namespace kiv::native::streamagent
