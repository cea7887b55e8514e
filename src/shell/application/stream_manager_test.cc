#include "shell/application/stream_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "shell/application/fake_window_testing.h"
#include "shell/application/page_request_testing.h"

namespace kiv::shell::application {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPayloadURL = "dravo://localhost/dravo/eventpayload/";

// Takes every slot; the requests are kept so that each stays taken.
std::vector<std::shared_ptr<resourceRequest>> Fill(streamManager& m) {
  std::vector<std::shared_ptr<resourceRequest>> all;
  for (size_t i = 0; i < kResourceRequestSlots; ++i) {
    all.push_back(m.reserveResourceRequest(0));
    EXPECT_NE(all.back(), nullptr) << i;
  }
  return all;
}

TEST(ResourceRequests, TheSixtyFifthIsRefusedUntilOneIsReleased) {
  streamManager m(nullptr);
  auto all = Fill(m);
  PageRequest page(kPayloadURL, {}, "");
  EXPECT_EQ(acquireResourceRequest(&m, page.reply, page, 0), nullptr);
  EXPECT_EQ(page.reply.code, 429);
  EXPECT_EQ(page.reply.headers["Retry-After"], std::vector<std::string>{"0"});
  EXPECT_EQ(page.reply.body, "resource capacity reached\n");

  all[5]->complete(true, false);
  auto next = m.reserveResourceRequest(0);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->slot(), 5u) << "the lowest free slot";
  EXPECT_EQ(m.reserveResourceRequest(0), nullptr);

  PageRequest without(kPayloadURL, {}, "");
  EXPECT_EQ(acquireResourceRequest(nullptr, without.reply, without, 0), nullptr);
  EXPECT_EQ(without.reply.code, 503);
  EXPECT_EQ(without.reply.body, "resource owner unavailable\n");
}

TEST(ResourceRequests, OnlyAProvenReleaseGivesTheSlotBack) {
  struct Case {
    bool done, failed, handler_exited;
    bool released;
  } cases[] = {
      {true, false, true, true},
      // A reply whose write failed is still let go of: its slot comes back.
      {true, true, true, true},
      {false, false, true, false},
      {false, true, true, false},
      {true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "done=" << c.done << " failed=" << c.failed << " exited=" << c.handler_exited);
    streamManager m(nullptr);
    auto r = m.reserveResourceRequest(100);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->reserveEncoding(50));
    EXPECT_EQ(m.scratchBytes(), 150);
    r->complete(c.done, c.failed, c.handler_exited);
    EXPECT_TRUE(r->completed());
    EXPECT_EQ(r->failed(), c.failed || !c.done);
    EXPECT_EQ(m.OccupiedSlots(), c.released ? 0u : 1u);
    EXPECT_EQ(m.scratchBytes(), c.released ? 0 : 150);
    EXPECT_EQ(r->scratch(), c.released ? 0 : 150);
    // A second completion changes nothing, whatever it says.
    r->complete(true, false);
    EXPECT_EQ(m.OccupiedSlots(), c.released ? 0u : 1u);
    EXPECT_FALSE(r->reserveEncoding(1)) << "nothing more after completion";
    EXPECT_FALSE(m.resourceUnknown());
  }
}

TEST(ResourceRequests, SixtyFourFailedFetchesLeaveTheSlotsFree) {
  streamManager m(nullptr);
  for (int round = 0; round < 2; ++round) {
    auto all = Fill(m);
    for (auto& r : all) {
      r->fail();
      r->complete(true, false);
    }
    EXPECT_EQ(m.OccupiedSlots(), 0u) << round;
  }
}

TEST(ResourceRequests, TheScratchBudgetToTheByte) {
  streamManager m(nullptr);
  auto first = m.reserveResourceRequest(1000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(m.reserveResourceRequest(kResourceScratchBudget - 999), nullptr);
  EXPECT_EQ(m.reserveResourceRequest(-1), nullptr);
  auto rest = m.reserveResourceRequest(kResourceScratchBudget - 1000);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(m.scratchBytes(), kResourceScratchBudget);
  EXPECT_FALSE(first->reserveEncoding(1));
  EXPECT_EQ(first->encodingSize(), 0);
  EXPECT_TRUE(first->reserveEncoding(0));
  rest->complete(true, false);
  EXPECT_FALSE(first->reserveEncoding(-1));
  EXPECT_FALSE(first->reserveEncoding(kResourceScratchBudget - 999));
  EXPECT_TRUE(first->reserveEncoding(kResourceScratchBudget - 1000));
  EXPECT_EQ(first->encodingSize(), kResourceScratchBudget - 1000);
  EXPECT_EQ(first->allocateBody(16).size(), 16u);
  first->complete(true, false);
  EXPECT_EQ(m.scratchBytes(), 0);
}

TEST(ResourceRequests, ChunkBackingOverReleasedPoisonsTheAccounting) {
  streamManager m(nullptr);
  EXPECT_TRUE(m.reserveChunkBacking(kChunkBackingBudget));
  EXPECT_FALSE(m.reserveChunkBacking(1));
  m.releaseChunkBacking(kChunkBackingBudget - 10);
  EXPECT_FALSE(m.reserveChunkBacking(-1));
  EXPECT_TRUE(m.reserveChunkBacking(kChunkBackingBudget - 10));
  auto held = m.reserveResourceRequest(0);
  ASSERT_NE(held, nullptr);
  m.releaseChunkBacking(kChunkBackingBudget + 1);
  EXPECT_TRUE(m.resourceUnknown());
  EXPECT_EQ(m.chunkBacking(), kChunkBackingBudget) << "the refused release changed nothing";
  EXPECT_EQ(m.reserveResourceRequest(0), nullptr);
  EXPECT_FALSE(m.reserveChunkBacking(0));
  EXPECT_FALSE(held->reserveEncoding(0));
  PageRequest page(kPayloadURL, {}, "");
  EXPECT_EQ(acquireResourceRequest(&m, page.reply, page, 0), nullptr);
  EXPECT_EQ(page.reply.code, 429);
}

TEST(ResourceRequests, ASecondRequestOfOneOwnerIsRefused) {
  streamManager m(nullptr);
  auto owner = std::make_shared<resourceRequestOwner>();
  Context ctx = WithValue(Context::Background(), &resourceOwnerContextKey, owner);
  PageRequest first(kPayloadURL, {}, "");
  first.context = ctx;
  auto r = acquireResourceRequest(&m, first.reply, first, 10);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(owner->request, r);
  PageRequest second(kPayloadURL, {}, "");
  second.context = ctx;
  EXPECT_EQ(acquireResourceRequest(&m, second.reply, second, 20), nullptr);
  EXPECT_EQ(second.reply.code, 409);
  EXPECT_EQ(second.reply.body, "duplicate resource owner\n");
  EXPECT_EQ(m.OccupiedSlots(), 1u);
  EXPECT_EQ(m.scratchBytes(), 10);
  EXPECT_EQ(owner->request, r);
  // With an owner the handler's end leaves the request to it.
  finishHTTP(r, first, false);
  EXPECT_FALSE(r->completed());
}

TEST(ResourceRequests, TheHandlersEndCompletesTheRequest) {
  struct Case {
    std::string what;
    bool failed, cancelled, panics;
  } cases[] = {
      {"clean", false, false, false},
      {"failed", true, false, false},
      {"client gone", false, true, false},
      {"panic", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    streamManager m(nullptr);
    auto r = m.reserveResourceRequest(0);
    ASSERT_NE(r, nullptr);
    PageRequest page(kPayloadURL, {}, "");
    auto [ctx, cancel] = WithCancel(Context::Background());
    page.context = ctx;
    if (c.cancelled) cancel();
    auto handler = [&] {
      FinishHTTPGuard finish(r, page);
      if (c.failed) r->fail();
      if (c.panics) throw std::runtime_error("boom");
    };
    if (c.panics) {
      EXPECT_THROW(handler(), std::runtime_error) << "the panic goes on";
    } else {
      handler();
    }
    EXPECT_TRUE(r->completed());
    EXPECT_EQ(r->failed(), c.failed || c.cancelled || c.panics);
    EXPECT_EQ(m.OccupiedSlots(), 0u);
  }
  // A reply written short or failing marks its request failed.
  streamManager m(nullptr);
  auto r = m.reserveResourceRequest(0);
  PageRequest page(kPayloadURL, {}, "");
  page.reply.write_fails = true;
  std::string text = "x";
  r->write(page.reply, std::as_bytes(std::span(text)));
  EXPECT_TRUE(r->failed());
}

TEST(ResourceRequests, APayloadFetchHoldsItsSlotAndEveryWindowsDrain) {
  FakeWindowApp env;
  App& app = env.app();
  WebviewWindowOptions o;
  o.Name = "main";
  auto w = app.window_manager().NewWithOptions(o);
  EXPECT_TRUE(app.originalResourcesDrained(w.get()));
  auto held = app.Streams().reserveResourceRequest(0);
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(app.originalResourcesDrained(w.get())) << "a slot without a session holds every window";
  EXPECT_FALSE(app.originalResourcesDrained(nullptr));
  held->complete(true, true);
  EXPECT_TRUE(app.originalResourcesDrained(w.get()));

  // A fetch served completes its payload with its request; with every slot taken it is refused
  // and the payload stays parked.
  auto record = app.EventPayloads().putLocked(PayloadOrigin{}, 0, "[1]", nullptr);
  ASSERT_NE(record, nullptr);
  auto all = Fill(app.Streams());
  PageRequest refused(kPayloadURL + record->id, {}, "");
  refused.method = "GET";
  app.ServeAsset(refused);
  EXPECT_EQ(refused.reply.code, 429);
  EXPECT_EQ(app.EventPayloads().records(), 1u);
  all.back()->complete(true, false);
  PageRequest fetch(kPayloadURL + record->id, {}, "");
  fetch.method = "GET";
  app.ServeAsset(fetch);
  EXPECT_EQ(fetch.reply.code, 200);
  EXPECT_EQ(fetch.reply.body, "[1]");
  EXPECT_EQ(app.EventPayloads().records(), 0u) << "delivered and gone";
  EXPECT_EQ(app.Streams().OccupiedSlots(), kResourceRequestSlots - 1);

  // The manager closes with the application: nothing more is admitted.
  for (auto& r : all) r->complete(true, false);
  app.Streams().close();
  EXPECT_EQ(app.Streams().reserveResourceRequest(0), nullptr);
}

TEST(ResourceRequests, AWindowCloseWaitsForAHeldSlotAndReopensAfterFiveSeconds) {
  FakeWindowApp env;
  auto window = env.app().window_manager().NewWithOptions({});
  ASSERT_TRUE(env.WaitFor([&] { return env.Impl(window->ID()) != nullptr; }));
  auto held = env.app().Streams().reserveResourceRequest(0);
  ASSERT_NE(held, nullptr);
  const size_t before = env.clock().PendingTimers();
  window->Close();
  // The drain's 5 s limit and its first 5 ms check.
  ASSERT_TRUE(env.clock().WaitForTimers(before + 2));
  EXPECT_EQ(window->CloseLatch(), 2);
  env.clock().Advance(std::chrono::seconds(5) + std::chrono::milliseconds(1));
  ASSERT_TRUE(env.WaitFor([&] { return window->CloseLatch() == 0; }));
  EXPECT_THAT(env.Errors(), ::testing::ElementsAre("dravo: original resource drain unresolved"));
  EXPECT_FALSE(window->isDestroyed());

  // Released, the slot no longer holds the window: the next close ends it at once.
  held->complete(true, false);
  window->Close();
  ASSERT_TRUE(env.WaitFor([&] { return window->isDestroyed(); }));
  EXPECT_EQ(window->CloseLatch(), 1);
}

TEST(ResourceRequests, StreamSessionsHoldOnlyTheirOwnWindowsDrain) {
  FakeWindowApp env;
  App& app = env.app();
  auto w1 = app.window_manager().NewWithOptions({});
  auto w2 = app.window_manager().NewWithOptions({});
  auto request = app.Streams().reserveResourceRequest(0);
  auto session = app.Streams().admitSession("page", w2->ID(), 3, true, true, request, PayloadOrigin{}).session;
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(app.originalResourcesDrained(w1.get())) << "another window's session and its request's slot";
  EXPECT_FALSE(app.originalResourcesDrained(w2.get()));
  EXPECT_FALSE(app.originalResourcesDrained(nullptr));
  request->complete(true, false);
  EXPECT_FALSE(app.originalResourcesDrained(w2.get())) << "a live session holds its window";
  // Dropping the window's resources closes its sessions; a terminal session without requests
  // no longer holds it, and is gone.
  app.dropOriginalWindowResources(*w2);
  EXPECT_TRUE(session->closed());
  EXPECT_TRUE(app.originalResourcesDrained(w2.get()));
  EXPECT_TRUE(app.originalResourcesDrained(nullptr));
  EXPECT_EQ(app.Streams().SessionCount(), 0u);
  EXPECT_EQ(app.Streams().RetiredThrough(w2->ID()), 3u) << "the closed page cannot come back";
}

TEST(ResourceRequests, TheStreamPathsAreServedByTheApplication) {
  FakeWindowApp env;
  PageRequest poll("dravo://localhost/dravo/stream/poll", {{"x-dravo-stream-session", {"s"}}}, "");
  poll.method = "GET";
  env.app().ServeAsset(poll);
  EXPECT_EQ(poll.reply.code, 410);
  EXPECT_EQ(poll.reply.body, "stream runtime is out of date\n");
  PageRequest other("dravo://localhost/dravo/stream/", {}, "");
  other.method = "GET";
  env.app().ServeAsset(other);
  EXPECT_EQ(other.reply.code, 404);
  EXPECT_EQ(other.reply.body, "404 page not found\n");
  PageRequest runtime("dravo://localhost/dravo/runtime.js", {}, "");
  runtime.method = "GET";
  env.app().ServeAsset(runtime);
  EXPECT_EQ(runtime.reply.code, 200);
  EXPECT_EQ(runtime.reply.ContentType(), "text/javascript");
  EXPECT_NE(runtime.reply.body.find("dravo.DravoSocket = DravoSocket;"), std::string::npos);
  EXPECT_EQ(runtime.reply.body.size(), RuntimeScriptBytes().size());
}

}  // namespace
}  // namespace kiv::shell::application
