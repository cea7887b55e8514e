#include "clients/kivsession/text_clipboard.h"

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "clients/automation/automation.h"
#include "clients/focus/arbiter_testing.h"

namespace kiv::clients::kivsession {
namespace {

using clipboard::Direction;

struct LocalClipboard : clipboard::Native {
  std::vector<std::string> written;
  bool ClearIfOwned(std::string_view) override { return true; }
  Status WriteText(ByteView text, std::string_view) override {
    written.emplace_back(reinterpret_cast<const char*>(text.data()), text.size());
    return Ok();
  }
};

struct Channel : clipboardChannel {
  std::vector<std::string> calls;
  Status refuse = Ok();
  Status OfferClipboard(uint64_t id) override {
    calls.push_back("offer " + std::to_string(id));
    return refuse;
  }
  Status RequestClipboardTransfer(uint64_t id) override {
    calls.push_back("request " + std::to_string(id));
    return refuse;
  }
  Status CancelClipboardRequest(uint64_t id) override {
    calls.push_back("cancel " + std::to_string(id));
    return Ok();
  }
};

Bytes B(std::string_view s) { return Bytes(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size()); }

struct TextClipboardTest : ::testing::Test {
  FakeClock clock;
  focus::FocusArbiter arbiter{clock};
  LocalClipboard local;
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  bool admit = true;
  std::shared_ptr<TextClipboard> board = TextClipboard::NewTextClipboard(
      &local, &clock, "doc", 1, clipboard::Policy{true, true},
      [this](const std::function<Status()>& step) -> Status {
        if (!admit) return Fail(clipboard::ErrStaleAuthority());
        return step();
      },
      clipboard::Authority{"s", 1, 0});

  focus::InputLease Lease() {
    auto lease = arbiter.Grant(focus::VisibleOwner("doc", 1, "s", 1));
    EXPECT_TRUE(lease);
    return *lease;
  }
};

TEST_F(TextClipboardTest, ApprovalsNeedAnAnnouncementAChannelAndThisSessionsLease) {
  auto lease = Lease();
  EXPECT_TRUE(Is(board->Approve(Direction::kToLocal, lease).error(), automation::ErrUnavailable()));
  ASSERT_TRUE(board->Offer());
  EXPECT_TRUE(Is(board->Approve(Direction::kToLocal, lease).error(), automation::ErrUnavailable()));  // no channel yet
  board->Attach(channel);
  EXPECT_TRUE(Is(board->Approve(Direction::kToLocal, focus::InputLease{}).error(), clipboard::ErrStaleAuthority()));
  auto other = arbiter.Grant(focus::VisibleOwner("doc", 1, "other-session", 1));
  ASSERT_TRUE(other);
  EXPECT_TRUE(Is(board->Approve(Direction::kToLocal, *other).error(), clipboard::ErrStaleAuthority()));
  lease = Lease();
  auto token = board->Approve(Direction::kToLocal, lease);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_FALSE(token->empty());
  // The commit function's refusal stops every step.
  admit = false;
  EXPECT_TRUE(Is(board->Offer().error(), clipboard::ErrStaleAuthority()));
}

TEST_F(TextClipboardTest, RemoteTextReachesTheLocalClipboardOncePerGrant) {
  board->Attach(channel);
  ASSERT_TRUE(board->Offer());
  auto token = board->Approve(Direction::kToLocal, Lease()).value();
  ASSERT_TRUE(board->RequestRemote(token));
  EXPECT_TRUE(Is(board->RequestRemote(token).error(), automation::ErrUnavailable()));  // one pending at a time
  EXPECT_EQ(channel->calls, std::vector<std::string>{"request 1"});
  board->ReceiveResult(7, B("not this one"));  // another id: ignored
  board->ReceiveResult(1, B("remote text"));
  EXPECT_EQ(local.written, std::vector<std::string>{"remote text"});
  // A new request needs a new announcement, and the grant is spent.
  EXPECT_TRUE(Is(board->RequestRemote(token).error(), automation::ErrUnavailable()));
  ASSERT_TRUE(board->Offer());
  EXPECT_FALSE(board->RequestRemote(token));
}

TEST_F(TextClipboardTest, ANewFocusLeaseRevokesEarlierGrants) {
  board->Attach(channel);
  ASSERT_TRUE(board->Offer());
  auto first = board->Approve(Direction::kToLocal, Lease()).value();
  auto second = board->Approve(Direction::kToLocal, Lease()).value();  // a new resource id
  EXPECT_FALSE(board->RequestRemote(first));
  ASSERT_TRUE(board->RequestRemote(second));
}

TEST_F(TextClipboardTest, RequestsWithoutAChannelAreRefused) {
  ASSERT_TRUE(board->Offer());
  EXPECT_TRUE(Is(board->RequestRemote("token").error(), automation::ErrUnavailable()));
}

TEST_F(TextClipboardTest, LocalTextGoesOutOnlyForTheOfferedTransfer) {
  Config config;
  board->Configure(config);
  ASSERT_TRUE(config.ClipboardText && config.ClipboardSend && config.ClipboardOffer && config.ClipboardResult);
  board->Attach(channel);
  config.ClipboardOffer();
  auto token = board->Approve(Direction::kToRemote, Lease()).value();
  ASSERT_TRUE(board->SubmitLocal(token, AsBytes("local text"), "someone-else"));
  EXPECT_EQ(channel->calls, std::vector<std::string>{"offer 1"});
  std::string sent;
  auto writer = [&](const Bytes& text) {
    sent.assign(reinterpret_cast<const char*>(text.data()), text.size());
    return Status(Ok());
  };
  EXPECT_TRUE(Is(config.ClipboardSend(2, writer).error(), clipboard::ErrStaleAuthority()));
  EXPECT_TRUE(sent.empty());
  ASSERT_TRUE(config.ClipboardSend(1, writer));  // the offer was kept
  EXPECT_EQ(sent, "local text");
  EXPECT_EQ(board->Inspect().StagedBytes, 0u);
  EXPECT_TRUE(Is(config.ClipboardSend(1, writer).error(), clipboard::ErrStaleAuthority()));  // once
  // A channel that refuses the offer leaves nothing staged.
  token = board->Approve(Direction::kToRemote, Lease()).value();
  channel->refuse = Fail(Error::New("channel closed"));
  EXPECT_EQ(board->SubmitLocal(token, AsBytes("again"), "someone-else").error().Text(), "channel closed");
  EXPECT_EQ(board->Inspect().StagedBytes, 0u);
}

TEST_F(TextClipboardTest, ExpiryCancelsTransfersWhoseLeaseEnded) {
  board->Attach(channel);
  ASSERT_TRUE(board->Offer());
  auto token = board->Approve(Direction::kToLocal, Lease()).value();
  ASSERT_TRUE(board->RequestRemote(token));
  board->Expire();
  EXPECT_EQ(channel->calls, std::vector<std::string>{"request 1"});  // still current
  auto other = arbiter.Grant(focus::VisibleOwner("doc", 1, "other-session", 1));  // focus moves away
  ASSERT_TRUE(other);
  board->Expire();
  EXPECT_EQ(channel->calls, (std::vector<std::string>{"request 1", "cancel 1"}));
  board->ReceiveResult(1, B("late"));
  EXPECT_TRUE(local.written.empty());
}

TEST_F(TextClipboardTest, AfterDestroyEveryStepIsStale) {
  board->Attach(channel);
  ASSERT_TRUE(board->Offer());
  auto lease = Lease();
  auto token = board->Approve(Direction::kToLocal, lease).value();
  ASSERT_TRUE(board->RequestRemote(token));
  board->Destroy();
  EXPECT_EQ(channel->calls, (std::vector<std::string>{"request 1", "cancel 1"}));
  EXPECT_TRUE(board->Inspect().Destroyed);
  EXPECT_TRUE(Is(board->Offer().error(), clipboard::ErrStaleAuthority()));
  EXPECT_TRUE(Is(board->Approve(Direction::kToLocal, lease).error(), clipboard::ErrStaleAuthority()));
  EXPECT_TRUE(Is(board->RequestRemote(token).error(), clipboard::ErrStaleAuthority()));
  EXPECT_TRUE(Is(board->SubmitLocal(token, AsBytes("x"), "o").error(), clipboard::ErrStaleAuthority()));
  board->Expire();
  board->Destroy();
  EXPECT_EQ(channel->calls.size(), 2u);
}

}  // namespace
}  // namespace kiv::clients::kivsession
