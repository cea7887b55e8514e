#include "clients/streamsessions/stream_clipboard.h"

#include <gtest/gtest.h>

#include <atomic>

#include "clients/clipboard/broker.h"
#include "clients/currentstate/frontier.h"
#include "clients/focus/arbiter_testing.h"
#include "clients/sessions/sessions_testing.h"

namespace kiv::clients::streamsessions {
namespace {

struct FakeNative final : clipboard::Native {
  bool ClearIfOwned(std::string_view) override { return false; }
  Status WriteText(ByteView, std::string_view) override { return Ok(); }
};

class StreamClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime_->Sessions = sessions::Manager::NewManager(0, 0, 0);
    Options(true, false);
    owner_ = {document_->ID, document_->Epoch, [d = document_] { return d->Current(); }};
    Result<sessions::ConnectResult> c = runtime_->Sessions->Connect(Context::Background(), {owner_, "op-1", handles_.Get()});
    ASSERT_TRUE(c);
    record_.id = c->ID;
    record_.document = document_;
    generation_ = c->Generation;
    ASSERT_TRUE(sessions::Eventually([&] {
      auto s = runtime_->Sessions->Snapshot(record_.id);
      return s && s->State == "connected";
    }));
  }
  void TearDown() override {
    scope_.second();
    if (handles_.At(0)) handles_.At(0)->Finish(std::nullopt);
  }
  void Options(bool to_remote, bool to_local) {
    desktopstate::StreamClipboardOptions o;
    o.native_clipboard = std::make_shared<FakeNative>();
    o.policy = std::make_shared<clipboard::Policy>(clipboard::Policy{to_remote, to_local});
    runtime_->streamClipboard = o;
  }
  EndpointAdmit Admit() {
    return [this](const std::function<Status()>& action) -> Status {
      if (refuse_) return Fail(Error::New("endpoint says no"));
      ++admitted_;
      return action();
    };
  }

  FakeClock clock_;
  std::pair<Context, Canceler> scope_ = WithCancel(Context::Background(clock_));
  std::unique_ptr<desktopstate::Runtime> runtime_;
  std::shared_ptr<desktopstate::Document> document_ = desktopstate::NewDocument("doc-1", 2, nullptr);
  sessions::Owner owner_;
  sessions::HandleFactory handles_;
  desktopstate::sessionMeta record_;
  std::uint64_t generation_ = 0;
  std::atomic<bool> refuse_{false};
  std::atomic<int> admitted_{0};
};

TEST_F(StreamClipboardTest, NoClipboardWithoutOptionsDirectionOrAdmission) {
  Options(false, false);
  EXPECT_EQ(streamTextClipboard(*runtime_, scope_.first, record_, generation_, Admit()), nullptr);
  Options(false, true);
  EXPECT_EQ(streamTextClipboard(*runtime_, scope_.first, record_, generation_, nullptr), nullptr);
  runtime_->streamClipboard.reset();
  EXPECT_EQ(streamTextClipboard(*runtime_, scope_.first, record_, generation_, Admit()), nullptr);
  desktopstate::StreamClipboardOptions no_native;
  no_native.policy = std::make_shared<clipboard::Policy>(clipboard::Policy{true, true});
  runtime_->streamClipboard = no_native;
  EXPECT_EQ(streamTextClipboard(*runtime_, scope_.first, record_, generation_, Admit()), nullptr);
}

TEST_F(StreamClipboardTest, EffectsPassTheEndpointAndTheGeneration) {
  auto board = streamTextClipboard(*runtime_, scope_.first, record_, generation_, Admit());
  ASSERT_NE(board, nullptr);
  EXPECT_TRUE(board->Offer());
  EXPECT_EQ(admitted_.load(), 1);

  refuse_ = true;
  const Status refused = board->Offer();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "endpoint says no");
  refuse_ = false;

  // A clipboard of an older generation: the session manager refuses it.
  auto stale = streamTextClipboard(*runtime_, scope_.first, record_, generation_ + 1, Admit());
  ASSERT_NE(stale, nullptr);
  EXPECT_FALSE(stale->Offer());
}

TEST_F(StreamClipboardTest, TheOpensEndDestroysTheClipboard) {
  auto board = streamTextClipboard(*runtime_, scope_.first, record_, generation_, Admit());
  ASSERT_NE(board, nullptr);
  // The expiry ticks on the open's clock.
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kClipboardExpiry));
  clock_.Advance(kClipboardExpiry);
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kClipboardExpiry));
  EXPECT_FALSE(board->Inspect().Destroyed);
  scope_.second();
  const Status late = board->Offer();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().SameAs(ErrStaleClipboardAuthority()));
  EXPECT_TRUE(sessions::Eventually([&] { return board->Inspect().Destroyed; }));
  EXPECT_EQ(admitted_.load(), 0);
}

// A session's clipboard channel that accepts every call.
struct OpenChannel final : kivsession::clipboardChannel {
  Status OfferClipboard(uint64_t) override { return Ok(); }
  Status RequestClipboardTransfer(uint64_t) override { return Ok(); }
  Status CancelClipboardRequest(uint64_t) override { return Ok(); }
};

TEST_F(StreamClipboardTest, GrantsExpireOnTheOpensClock) {
  Options(true, true);
  auto board = streamTextClipboard(*runtime_, scope_.first, record_, generation_, Admit());
  ASSERT_NE(board, nullptr);
  board->Attach(std::make_shared<OpenChannel>());
  ASSERT_TRUE(board->Offer());
  focus::FocusArbiter arbiter{clock_};
  auto lease = arbiter.Grant(focus::VisibleOwner(document_->ID, document_->Epoch, record_.id, generation_));
  ASSERT_TRUE(lease);
  ASSERT_TRUE(board->Approve(clipboard::Direction::kToLocal, *lease));
  EXPECT_EQ(board->Inspect().Grants, 1u);
  // Short of the grant's life the ticks keep it; past it the next tick drops it, with no real
  // time passing.
  clock_.Advance(clipboard::kGrantLifetime - kClipboardExpiry);
  EXPECT_EQ(board->Inspect().Grants, 1u);
  clock_.Advance(2 * kClipboardExpiry);
  EXPECT_EQ(board->Inspect().Grants, 0u);
  // Ending the open destroys the clipboard at once and leaves no tick armed.
  scope_.second();
  EXPECT_TRUE(board->Inspect().Destroyed);
  EXPECT_FALSE(clock_.WaitForTimerDueIn(kClipboardExpiry, std::chrono::milliseconds(50)));
}

TEST_F(StreamClipboardTest, AnOpenThatHasAlreadyEndedDestroysTheClipboardAtOnce) {
  scope_.second();
  auto board = streamTextClipboard(*runtime_, scope_.first, record_, generation_, Admit());
  ASSERT_NE(board, nullptr);
  EXPECT_TRUE(board->Inspect().Destroyed);
  EXPECT_FALSE(clock_.WaitForTimerDueIn(kClipboardExpiry, std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace kiv::clients::streamsessions
