#include "native/securenotice/episode.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "native/securenotice/banner.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/desktop/xlib.h"

namespace kiv::native::securenotice {
namespace {

using platform::desktop::testing::Xvfb;

constexpr uint64_t kCreation = 0x01D9A0B2C3D4E5F6;

Id16 Nonce() {
  Id16 n{};
  n.fill(0x5a);
  return n;
}

// The broker's side of the notice pipe, on a fake clock, and the notice's episode on a thread.
class EpisodeTest : public ::testing::Test {
 protected:
  void Start(int width = 640, int height = 480) {
    server_.emplace(platform::desktop::testing::XvfbOptions{.width = width, .height = height});
    ASSERT_TRUE(server_->ok()) << "Xvfb did not start";
    auto c = platform::desktop::ConnectLocal(server_->display());
    auto o = platform::desktop::ConnectLocal(server_->display());
    ASSERT_TRUE(c && o);
    display_ = std::move(*c);
    other_ = std::move(*o);
    auto root = platform::TempRoot::Make();
    ASSERT_TRUE(root.has_value());
    root_.emplace(std::move(*root));
    platform::PipeServerOptions options;
    options.path = *platform::PipePath(root_->roots().PipeNamespace(), "\\\\.\\pipe\\KIVHost.Service.Notice.test");
    options.access = platform::PipeAccess{0, 0, {0}, {}};
    auto instance = platform::PipeInstance::Create(options);
    ASSERT_TRUE(instance.has_value()) << instance.error().Text();
    broker_ = std::move(*instance);
    auto client = platform::ConnectPipe(broker_->path(), ctx_);
    ASSERT_TRUE(client.has_value());
    notice_ = std::move(*client);
    ASSERT_TRUE(broker_->Accept(ctx_, std::chrono::seconds(1)).has_value());
    checks_.exposure_clean = [] { return true; };
    checks_.in_job = [] { return true; };
    checks_.notice_current = [this] { return current_.load(); };
    checks_.own_token = [] { return true; };
    done_ = std::async(std::launch::async, [this] { return RunNoticeEpisode(*notice_, display_.get(), gate_, checks_, ctx_); });
  }
  uint64_t Now() const { return static_cast<uint64_t>(clock_.Monotonic().Nanos() / 1'000'000); }
  NoticeRecord Request(uint64_t sequence, uint32_t devices = 3) const {
    NoticeRecord r;
    r.kind = 1;
    r.session = 1;
    r.devices = devices;
    r.nonce = Nonce();
    r.boot.fill(0x22);
    r.generation = 4;
    r.console_generation = 9;
    r.deadline = Now() + 3000;
    r.sequence = sequence;
    r.creation = kCreation;
    return r;
  }
  void Send(const NoticeRecord& r) {
    auto bytes = EncodeNoticeRecord(r);
    ASSERT_TRUE(broker_->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()),
                               ctx_, std::chrono::seconds(1))
                    .has_value());
  }
  // The next proof, read on the real clock's bound (the fake clock does not move by itself).
  std::optional<NoticeRecord> Proof() {
    std::array<std::byte, 128> buf{};
    auto real = Context::Background();
    auto m = broker_->Read(buf, real, std::chrono::seconds(10));
    if (!m) return std::nullopt;
    return DecodeNoticeRecord(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), m->size));
  }
  NoticeEnd End() {
    // The episode's end: a bound for a stuck one.
    EXPECT_EQ(done_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return done_.get();
  }
  void TearDown() override {
    if (done_.valid()) {
      broker_->Close();
      clock_.Advance(std::chrono::seconds(5));
      done_.wait();
    }
  }

  FakeClock clock_;
  Context ctx_ = Context::Background(clock_);
  std::optional<Xvfb> server_;
  platform::desktop::XConnection display_, other_;
  std::optional<platform::TempRoot> root_;
  std::unique_ptr<platform::PipeInstance> broker_;
  std::unique_ptr<platform::PipeHandle> notice_;
  RequestGate gate_{Nonce(), kCreation};
  NoticeChecks checks_;
  std::atomic<bool> current_{true};
  std::future<NoticeEnd> done_;
};

TEST_F(EpisodeTest, EachRequestGetsItsProofWithThePaintTick) {
  Start();
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    auto request = Request(seq, static_cast<uint32_t>(seq));
    Send(request);
    auto proof = Proof();
    ASSERT_TRUE(proof.has_value()) << seq;
    NoticeRecord want = request;
    want.kind = 2;
    want.paint_tick = proof->paint_tick;
    EXPECT_EQ(*proof, want);
    EXPECT_NE(proof->paint_tick, 0u);
    EXPECT_LE(proof->paint_tick, Now());
    clock_.Advance(std::chrono::milliseconds(100));
  }
  Send(Request(3));  // the same sequence again
  EXPECT_EQ(End(), NoticeEnd::kRefused);
}

TEST_F(EpisodeTest, AWindowOverACornerEndsTheEpisodeAtTheNextPass) {
  Start();
  Send(Request(1));
  ASSERT_TRUE(Proof().has_value());
  auto place = *PlaceBanner(640, 480);
  platform::desktop::testing::MapTestWindow(other_.get(), place.x + place.width - 8, place.y + place.height - 8, 8, 8,
                                            0xffffff);
  Send(Request(2));
  EXPECT_EQ(End(), NoticeEnd::kBanner);
}

TEST_F(EpisodeTest, ALateRequestEndsTheEpisode) {
  Start();
  Send(Request(1));
  ASSERT_TRUE(Proof().has_value());
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(End(), NoticeEnd::kRead);
}

TEST_F(EpisodeTest, LostCurrentnessEndsTheEpisodeWithoutAProof) {
  Start();
  Send(Request(1));
  ASSERT_TRUE(Proof().has_value());
  current_ = false;
  Send(Request(2));
  EXPECT_EQ(End(), NoticeEnd::kNotCurrent);
}

TEST_F(EpisodeTest, AScreen639WideEndsTheEpisodeBeforeAnyWindow) {
  Start(639, 480);
  Send(Request(1));
  EXPECT_EQ(End(), NoticeEnd::kScreen);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  XQueryTree(display_.get(), DefaultRootWindow(display_.get()), &root, &parent, &children, &count);
  if (children != nullptr) XFree(children);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace kiv::native::securenotice
