#include "clients/streamsessions/stream_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "clients/streamsessions/stream_connection_testing.h"

namespace kiv::clients::streamsessions {
namespace {

// A canvas host that offers only what the test gives it.
struct PlainCanvas : desktopstate::CanvasHost {
  void Close() override {}
  Status CloseError() override { return Ok(); }
  void Revoke(const std::string&, std::uint64_t) override {}
};
struct StreamCanvas final : PlainCanvas, StreamSurfaceRetirer, StreamKeyboardRecovery {
  Status RetireStream(const std::shared_ptr<desktopstate::Document>&, const std::string& session,
                      std::uint64_t generation) override {
    std::lock_guard lock(mu);
    retired.push_back(session + "/" + std::to_string(generation));
    return Ok();
  }
  void PrepareKeyboardRecovery(const std::shared_ptr<desktopstate::Document>&, const std::string&,
                               std::uint64_t) override {
    ++keyboard;
  }
  std::vector<std::string> Retired() {
    std::lock_guard lock(mu);
    return retired;
  }
  std::mutex mu;
  std::vector<std::string> retired;
  std::atomic<int> keyboard{0};
};

StreamControlFrame DesktopState(std::string state) {
  StreamControlFrame f;
  f.Kind = "desktop-state";
  f.V = 1;
  f.State = std::move(state);
  return f;
}

engine::Outcome Code(std::string code) {
  engine::Outcome o;
  o.Code = std::move(code);
  return o;
}

class StreamWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bed_.ready); }
  std::shared_ptr<const sync::Signal> Watch() {
    return watchStreamConnection(
        *bed_.runtime, bed_.record, bed_.connection,
        [this](const std::shared_ptr<desktopstate::sessionMeta>&, const std::shared_ptr<streamConnection>& c) {
          EXPECT_EQ(c, bed_.connection);
          ++starts_;
        });
  }
  Status FailSession(const std::string& code) {
    return bed_.runtime->Sessions->Fail(Context::Background(), bed_.owner, bed_.record->id, bed_.generation,
                                        Code(code));
  }
  bool Ended(const std::shared_ptr<const sync::Signal>& finished) {
    auto [limit, stop] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    const bool ok = static_cast<bool>(finished->Wait(limit));
    stop();
    return ok;
  }

  FakeClock clock_;
  std::shared_ptr<FakeStreamControlAuthority> authority_ = std::make_shared<FakeStreamControlAuthority>();
  StreamSessionBed bed_{authority_, clock_};
  std::atomic<int> starts_{0};
};

TEST_F(StreamWatchTest, HostStopFailsTheSessionWithSharingStoppedOverATransientLoss) {
  auto canvas = std::make_shared<StreamCanvas>();
  bed_.runtime->SetRDPCanvas(canvas);
  // Both the stop and a lost transport are reported before the watch looks.
  bed_.connection->lost();
  bed_.connection->receive(DesktopState("stopped"));
  auto finished = Watch();
  ASSERT_TRUE(Ended(finished));
  auto snap = bed_.Snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->State, "failed");
  EXPECT_EQ(snap->Outcome.Code, "KIV_RURI_SHARING_STOPPED");
  EXPECT_TRUE(bed_.connection->retired());
  EXPECT_EQ(canvas->Retired(), std::vector<std::string>{bed_.record->id + "/" + std::to_string(bed_.generation)});
  EXPECT_EQ(starts_.load(), 0);
}

TEST_F(StreamWatchTest, WhatStartsAnAutomaticReconnect) {
  struct Case {
    std::string name;
    std::string failure;  // empty: the session stays connected
    std::string state;    // the desktop state reported, empty for none
    bool transitions;
    bool consentWithdrawn;
    bool starts;
  };
  const Case cases[] = {
      {"transient failure", "KIV_RURI_TRANSPORT_LOST", "", false, false, true},
      {"other transient failure", "STREAM_CREDENTIAL_EXPIRED", "", false, false, true},
      {"access revoked", "KIV_RURI_ACCESS_REVOKED", "", false, false, false},
      {"consent withdrawn", "KIV_RURI_HOST_OFFLINE", "", false, true, false},
      {"transitioning with transitions", "", "transitioning", true, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeClock clock;
    auto authority = std::make_shared<FakeStreamControlAuthority>();
    authority->transitions = k.transitions;
    StreamSessionBed bed(authority, clock);
    ASSERT_TRUE(bed.ready);
    std::atomic<int> starts{0};
    auto finished =
        watchStreamConnection(*bed.runtime, bed.record, bed.connection, [&](const auto&, const auto&) { ++starts; });
    if (k.consentWithdrawn) bed.connection->consentDisabled = true;
    if (!k.state.empty()) bed.connection->receive(DesktopState(k.state));
    if (!k.failure.empty()) {
      (void)bed.runtime->Sessions->Fail(Context::Background(), bed.owner, bed.record->id, bed.generation,
                                        Code(k.failure));
    }
    ASSERT_TRUE(Ended(finished));
    EXPECT_EQ(starts.load(), k.starts ? 1 : 0);
  }
}

TEST_F(StreamWatchTest, TransitioningWithoutTransitionSupportOrWithARetiredAuthorityKeepsWatching) {
  auto finished = Watch();
  bed_.connection->receive(DesktopState("transitioning"));
  authority_->transitions = true;
  bed_.connection->proofRetired = true;
  bed_.connection->receive(DesktopState("transitioning"));
  // Still watching: a transient failure then starts one.
  bed_.connection->proofRetired = false;
  ASSERT_TRUE(FailSession("STREAM_NOT_READY"));
  ASSERT_TRUE(Ended(finished));
  EXPECT_EQ(starts_.load(), 1);
}

TEST_F(StreamWatchTest, AGenerationChangeOrALocalStopEndsTheWatchWithoutAction) {
  auto finished = Watch();
  ASSERT_TRUE(bed_.runtime->Sessions->Retry(Context::Background(), bed_.record->id, bed_.generation, "op-2"));
  ASSERT_TRUE(Ended(finished));
  EXPECT_EQ(starts_.load(), 0);
  EXPECT_FALSE(bed_.connection->retired());

  FakeClock clock;
  StreamSessionBed bed(std::make_shared<FakeStreamControlAuthority>(), clock);
  ASSERT_TRUE(bed.ready);
  bed.connection->localStopped = true;
  bed.connection->receive(DesktopState("stopped"));
  auto stopped = watchStreamConnection(*bed.runtime, bed.record, bed.connection, nullptr);
  ASSERT_TRUE(Ended(stopped));
  EXPECT_EQ(bed.Snapshot()->State, "connected");
}

TEST_F(StreamWatchTest, AnAutomaticReconnectAlreadyRunningIsNotStartedAgain) {
  auto running = ruzOzarReconnect::New(bed_.scope.first, bed_.generation, true);
  bed_.record->reconnect = running;
  auto start = [this](const auto&, const auto&) { ++starts_; };
  beginAutomaticStreamReconnect(*bed_.runtime, bed_.record, bed_.connection, start);
  EXPECT_EQ(starts_.load(), 0);

  // A manual cycle is stopped and awaited first.
  auto manual = ruzOzarReconnect::New(bed_.scope.first, bed_.generation, false);
  bed_.record->reconnect = manual;
  std::thread finisher([&] {
    (void)manual->ctx().Sleep(std::chrono::hours(1));  // ends when the cycle is retired
    manual->Finish();
  });
  beginAutomaticStreamReconnect(*bed_.runtime, bed_.record, bed_.connection, start);
  finisher.join();
  EXPECT_EQ(manual->snapshot(), (LinkRecovery{"stopped", "none"}));
  EXPECT_EQ(starts_.load(), 1);

  // Not once the connection is no longer the record's.
  bed_.record->reconnect.reset();
  bed_.connection->localStopped = true;
  beginAutomaticStreamReconnect(*bed_.runtime, bed_.record, bed_.connection, start);
  EXPECT_EQ(starts_.load(), 1);
}

TEST_F(StreamWatchTest, TheRuntimesCloseEndsAndJoinsAWatchBeforeTheRuntimeGoes) {
  // The watch meets a transient loss while a manual cycle that never finishes holds the record:
  // it stops that cycle and waits for it when the Runtime closes.
  auto manual = ruzOzarReconnect::New(bed_.scope.first, bed_.generation, false);
  bed_.record->reconnect = manual;
  auto finished = Watch();
  ASSERT_TRUE(FailSession("KIV_RURI_TRANSPORT_LOST"));
  ASSERT_TRUE(sessions::Eventually([&] { return manual->snapshot() == LinkRecovery{"stopped", "none"}; }));
  bed_.runtime->Close();
  EXPECT_TRUE(finished->Fired());
  bed_.runtime.reset();
  // The old cycle's late end finds no task left to reach into the Runtime.
  manual->Finish();
  EXPECT_TRUE(Ended(finished));
  EXPECT_EQ(starts_.load(), 0);
}

TEST_F(StreamWatchTest, NoWatchOrDrainStartsOnAClosedRuntime) {
  bed_.runtime->Close();
  EXPECT_TRUE(Watch()->Fired());
  auto cycle = ruzOzarReconnect::New(bed_.scope.first, bed_.generation, true);
  const Status drained = drainStream(*bed_.runtime, bed_.record, *cycle, bed_.connection);
  ASSERT_FALSE(drained);
  EXPECT_TRUE(drained.error().SameAs(desktopstate::ErrDocumentAuthorityRevoked()));
}

TEST_F(StreamWatchTest, DrainWithoutACanvasHostRetiresTheStreamAndFailsTheGeneration) {
  auto cycle = ruzOzarReconnect::New(bed_.scope.first, bed_.generation, true);
  ASSERT_TRUE(drainStream(*bed_.runtime, bed_.record, *cycle, bed_.connection));
  EXPECT_TRUE(bed_.connection->retired());
  auto snap = bed_.Snapshot();
  EXPECT_EQ(snap->State, "failed");
  EXPECT_EQ(snap->Outcome.Code, "KIV_RURI_TRANSPORT_LOST");
}

TEST_F(StreamWatchTest, DrainReportsACanvasHostThatCannotRetireTheSurfaceAndStillFails) {
  bed_.runtime->SetRDPCanvas(std::make_shared<PlainCanvas>());
  auto cycle = ruzOzarReconnect::New(bed_.scope.first, bed_.generation, true);
  const Status drained = drainStream(*bed_.runtime, bed_.record, *cycle, bed_.connection);
  ASSERT_FALSE(drained);
  EXPECT_TRUE(drained.error().SameAs(ErrNativeCanvasUnavailable()));
  EXPECT_EQ(bed_.Snapshot()->Outcome.Code, "KIV_RURI_TRANSPORT_LOST");

  auto canvas = std::make_shared<StreamCanvas>();
  bed_.runtime->SetRDPCanvas(canvas);
  ASSERT_TRUE(drainStream(*bed_.runtime, bed_.record, *cycle, bed_.connection));
  EXPECT_EQ(canvas->keyboard.load(), 1);
  EXPECT_EQ(canvas->Retired().size(), 1u);
}

TEST_F(StreamWatchTest, TheDrainIsProvedOnlyOnceTheOldHandleClosedAndFinished) {
  auto handle = bed_.handles.At(0);
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(streamDrainProved(*bed_.runtime, *bed_.record, bed_.generation));  // still active
  auto cycle = ruzOzarReconnect::New(bed_.scope.first, bed_.generation, true);
  ASSERT_TRUE(drainStream(*bed_.runtime, bed_.record, *cycle, bed_.connection));
  ASSERT_TRUE(sessions::Eventually([&] { return handle->Closes() == 1; }));

  // Closed, but its end not yet observed: the wait goes on, tick by tick, on the cycle's clock.
  auto proof = std::async(std::launch::async, [&] { return awaitStreamDrain(*bed_.runtime, *bed_.record, *cycle); });
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kDrainProofTick));
  clock_.Advance(kDrainProofTick);
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kDrainProofTick));
  EXPECT_FALSE(streamDrainProved(*bed_.runtime, *bed_.record, bed_.generation));
  handle->Finish(Code("closed"));
  ASSERT_TRUE(sessions::Eventually([&] { return streamDrainProved(*bed_.runtime, *bed_.record, bed_.generation); }));
  clock_.Advance(kDrainProofTick);
  EXPECT_TRUE(proof.get());
  // A generation of which nothing is left counts as drained.
  EXPECT_TRUE(streamDrainProved(*bed_.runtime, *bed_.record, bed_.generation + 5));
}

TEST_F(StreamWatchTest, AFailedCloseOrTheLimitEndsTheDrainWaitUnproved) {
  auto handle = bed_.handles.At(0);
  ASSERT_NE(handle, nullptr);
  handle->FailCloses(100);
  auto cycle = ruzOzarReconnect::New(bed_.scope.first, bed_.generation, true);
  (void)drainStream(*bed_.runtime, bed_.record, *cycle, bed_.connection);
  ASSERT_TRUE(sessions::Eventually([&] { return handle->Closes() >= 1; }));
  EXPECT_FALSE(awaitStreamDrain(*bed_.runtime, *bed_.record, *cycle));

  // The limit: an old handle that never finishes closing.
  FakeClock clock;
  StreamSessionBed bed(std::make_shared<FakeStreamControlAuthority>(), clock);
  ASSERT_TRUE(bed.ready);
  auto blocked = bed.handles.At(0);
  blocked->BlockClose();
  auto slow = ruzOzarReconnect::New(bed.scope.first, bed.generation, true);
  bed.connection->retire();
  std::thread failer([&] {
    (void)bed.runtime->Sessions->Fail(Context::Background(), bed.owner, bed.record->id, bed.generation,
                                      Code("KIV_RURI_TRANSPORT_LOST"));
  });
  ASSERT_TRUE(sessions::Eventually([&] { return blocked->Closes() == 1; }));
  auto proof = std::async(std::launch::async, [&] { return awaitStreamDrain(*bed.runtime, *bed.record, *slow); });
  ASSERT_TRUE(clock.WaitForTimerDueIn(kDrainProofTick));
  clock.Advance(kDrainLimit);
  EXPECT_FALSE(proof.get());
  blocked->Unblock();
  failer.join();
}

}  // namespace
}  // namespace kiv::clients::streamsessions
