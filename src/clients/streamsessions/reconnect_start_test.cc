#include "clients/streamsessions/reconnect_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "clients/currentstate/frontier.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/outcome.h"
#include "clients/ruri/owned_testing.h"
#include "clients/sessions/sessions_testing.h"
#include "clients/streamsessions/stream_connection_testing.h"
#include "clients/streamsessions/stream_runtime.h"

namespace kiv::clients::streamsessions {
namespace {

using ruri::testing::CountingLease;

class ReconnectStartTest : public ruri::testing::OwnedEndpointFixture {
 public:  // the refusal table's cases arrange the fixture
  void SetUp() override {
    OwnedEndpointFixture::SetUp();
    if (HasFatalFailure()) return;
    runtime_ = EligibleRuntime();
    ASSERT_TRUE(ConfigureRuzOzarSessions(
        *runtime_, nullptr, nullptr,
        [this](const std::shared_ptr<desktopstate::Document>&, const std::string&, std::uint64_t,
               std::uint64_t) -> Result<RuzOzarCapture> {
          if (capture_error_) return Fail(*capture_error_);
          return RuzOzarCapture{authority_, tokens_, gate_};
        }));
    tokens_->make = [this] { return std::make_shared<CountingLease>(f_.principal, clock_.Now() + std::chrono::hours(1)); };

    record_ = ConnectedRecord(*runtime_, document_, handles_, "op-1", "vnc", generation_);
    ASSERT_NE(record_, nullptr);
    // The session's generation went down.
    handles_.At(0)->Finish(engine::Outcome{"KIV_RURI_TRANSPORT_LOST", {}});
    ASSERT_TRUE(sessions::Eventually([&] {
      auto s = runtime_->Sessions->Snapshot(record_->id);
      return s && s->State == "failed";
    }));
    target_.KindValue = "ruri";
    target_.DeviceID = pin_.RuriRef;
    target_.Tag = "vnc";
    profile_.VNC = profile::Ref<profile::VNCConnectionProfile>(profile::VNCConnectionProfile{});
    profile_.VNC->Target.Ruri = profile::Ref<profile::RuriTarget>(target_);
  }
  void TearDown() override {
    release_retry_.Fire();
    runtime_.reset();
    OwnedEndpointFixture::TearDown();
  }

  ReconnectStartParts Parts() {
    ReconnectStartParts parts;
    parts.resolveAny = [this](const std::shared_ptr<desktopstate::Document>&, const std::string&,
                              std::int64_t) -> Result<profile::ConnectionProfile> { return profile_; };
    parts.sessionBelongsTo = [](const std::shared_ptr<desktopstate::Document>& d,
                                const std::shared_ptr<desktopstate::sessionMeta>& r) { return r->document == d; };
    parts.retrySession = [this](const Context& ctx, const std::shared_ptr<desktopstate::Document>&,
                                const std::string& open_id, const std::string& session_id, std::uint64_t generation,
                                const std::string&, std::int64_t,
                                const std::shared_ptr<ruzOzarReconnect>& cycle) -> Result<std::uint64_t> {
      {
        std::lock_guard lock(mu_);
        retried_session_ = session_id;
        retried_generation_ = generation;
        retried_open_id_ = open_id;
        retried_cycle_ = cycle;
      }
      retrying_.Fire();
      (void)release_retry_.Wait(ctx);
      return Fail(ruri::NewReconnectFailure("KIV_RURI_ACCESS_REVOKED"));
    };
    parts.track = [this](const Context&, const std::shared_ptr<ruri::Authority>&,
                         const std::shared_ptr<const ruri::ReconnectPinBinding>&,
                         ReconnectRetire) -> Result<std::function<void()>> {
      tracked_.fetch_add(1);
      return std::function<void()>([this] { tracking_stops_.fetch_add(1); });
    };
    return parts;
  }

  Result<ReconnectStarted> Start(std::uint64_t generation, const std::string& profile_id = "profile-1") {
    return startRuzOzarReconnect(*runtime_, Parts(), document_, record_->id, generation, profile_id, 3);
  }
  std::shared_ptr<ruzOzarReconnect> CycleOf(const desktopstate::sessionMeta& record) {
    std::lock_guard source(runtime_->mu);
    return std::static_pointer_cast<ruzOzarReconnect>(record.reconnect);
  }

  std::unique_ptr<desktopstate::Runtime> runtime_;
  std::shared_ptr<desktopstate::Document> document_ = desktopstate::NewDocument("doc-1", 2, nullptr);
  std::shared_ptr<desktopstate::sessionMeta> record_;
  sessions::HandleFactory handles_;
  std::uint64_t generation_ = 0;
  profile::RuriTarget target_;
  profile::ConnectionProfile profile_;
  std::optional<Error> capture_error_;
  std::mutex mu_;
  std::string retried_session_, retried_open_id_;
  std::uint64_t retried_generation_ = 0;
  std::shared_ptr<ruzOzarReconnect> retried_cycle_;
  sync::Signal retrying_, release_retry_;
  std::atomic<int> tracked_{0}, tracking_stops_{0};
};

TEST_F(ReconnectStartTest, AManualStartRunsOneCycleForTheProfile) {
  Result<ReconnectStarted> started = Start(generation_);
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(started->session, record_->id);
  EXPECT_EQ(started->generation, generation_);
  std::shared_ptr<ruzOzarReconnect> cycle = CycleOf(*record_);
  ASSERT_NE(cycle, nullptr);
  EXPECT_FALSE(cycle->automaticStream);
  EXPECT_EQ(cycle->link_authority(), authority_);
  EXPECT_EQ(tracked_.load(), 1);

  // The cycle retries the generation it follows, under itself.
  ASSERT_TRUE(retrying_.Wait(Context::Background()));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(retried_session_, record_->id);
    EXPECT_EQ(retried_generation_, generation_);
    EXPECT_EQ(retried_cycle_, cycle);
    EXPECT_EQ(retried_open_id_.size(), 36u);
  }
  // While it runs, the profile gets no second cycle.
  Result<ReconnectStarted> second = Start(generation_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameAs(ruri::ErrUnavailable()));
  EXPECT_EQ(CycleOf(*record_), cycle);

  // A non-transient failure ends it with its recovery, and everything it attached is undone.
  release_retry_.Fire();
  ASSERT_TRUE(cycle->done->Wait(Context::Background()));
  EXPECT_EQ(cycle->snapshot(), (LinkRecovery{"blocked", "accessRevoked"}));
  EXPECT_FALSE(cycle->active.load());
  EXPECT_EQ(tracking_stops_.load(), 1);
  EXPECT_EQ(authority_->Registered(), 0u);
  EXPECT_FALSE(cycle->link_authority());

  // A finished cycle stays on the record, and a new start for the profile is accepted.
  Result<ReconnectStarted> again = Start(generation_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE(CycleOf(*record_), cycle);
}

TEST_F(ReconnectStartTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(ReconnectStartTest&)> arrange;
    std::uint64_t generation_delta;  // added to the session's generation
    std::string profile;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"another generation", nullptr, 1, "profile-1", "session generation is no longer current"},
      {"a generation that is not down",
       [](ReconnectStartTest& t) {
         // A second session of the profile, still connected.
         t.record_ = ConnectedRecord(*t.runtime_, t.document_, t.handles_, "op-2", "vnc", t.generation_);
         ASSERT_NE(t.record_, nullptr);
       },
       0, "profile-1", "session generation is no longer current"},
      {"a session of another profile", nullptr, 0, "profile-2", "DOCUMENT_AUTHORITY_REVOKED"},
      {"a profile being deleted",
       [](ReconnectStartTest& t) {
         std::lock_guard source(t.runtime_->mu);
         t.runtime_->deleting["profile-1"] = true;
       },
       0, "profile-1", "DOCUMENT_AUTHORITY_REVOKED"},
      {"a stream the user is stopping",
       [](ReconnectStartTest& t) {
         std::lock_guard source(t.runtime_->mu);
         t.record_->streamStopping = true;
       },
       0, "profile-1", "DOCUMENT_AUTHORITY_REVOKED"},
      {"a session of another document",
       [](ReconnectStartTest& t) {
         std::lock_guard source(t.runtime_->mu);
         t.record_->document = desktopstate::NewDocument("doc-2", 1, nullptr);
       },
       0, "profile-1", "DOCUMENT_AUTHORITY_REVOKED"},
      {"a profile without a link target",
       [](ReconnectStartTest& t) { t.profile_.VNC->Target.Ruri = profile::Ref<profile::RuriTarget>(); }, 0,
       "profile-1", "ruri unavailable"},
  };
  const std::shared_ptr<desktopstate::sessionMeta> original = record_;
  const std::uint64_t original_generation = generation_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard source(runtime_->mu);
      runtime_->deleting.clear();
      original->streamStopping = false;
      original->document = document_;
    }
    record_ = original;
    generation_ = original_generation;
    profile_.VNC->Target.Ruri = profile::Ref<profile::RuriTarget>(target_);
    if (c.arrange) c.arrange(*this);
    Result<ReconnectStarted> started = Start(generation_ + c.generation_delta, c.profile);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(), c.want);
    EXPECT_EQ(CycleOf(*record_), nullptr);
    EXPECT_EQ(tracked_.load(), 0);
  }
  for (std::size_t i = 1; handles_.At(i); ++i) handles_.At(i)->Finish(std::nullopt);
}

TEST_F(ReconnectStartTest, AStartAfterCloseOrWhileSuspendedIsRefused) {
  {
    std::lock_guard background(runtime_->backgroundMu);
    std::lock_guard source(runtime_->mu);
    runtime_->suspended = true;
  }
  Result<ReconnectStarted> suspended = Start(generation_);
  ASSERT_FALSE(suspended);
  EXPECT_EQ(suspended.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  {
    std::lock_guard background(runtime_->backgroundMu);
    std::lock_guard source(runtime_->mu);
    runtime_->suspended = false;
  }
  runtime_->Close();
  Result<ReconnectStarted> closed = Start(generation_);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_EQ(CycleOf(*record_), nullptr);
  EXPECT_EQ(tracked_.load(), 0);
}

TEST_F(ReconnectStartTest, AFailedLinkCaptureEndsTheCycleWithItsRecovery) {
  capture_error_ = ruri::NewReconnectFailure("KIV_RURI_HOST_OFFLINE");
  Result<ReconnectStarted> started = Start(generation_);
  ASSERT_FALSE(started);
  EXPECT_EQ(ruri::NetworkOutcome(started.error()).Code, "KIV_RURI_HOST_OFFLINE");
  std::shared_ptr<ruzOzarReconnect> cycle = CycleOf(*record_);
  ASSERT_NE(cycle, nullptr);
  EXPECT_TRUE(cycle->done->Fired());
  EXPECT_FALSE(cycle->active.load());
  EXPECT_EQ(cycle->snapshot(), (LinkRecovery{ruri::RecoveryFor({"KIV_RURI_HOST_OFFLINE", {}}).State,
                                             ruri::RecoveryFor({"KIV_RURI_HOST_OFFLINE", {}}).Reason}));
  EXPECT_EQ(tracked_.load(), 0);
  // The finished cycle does not hold the profile.
  capture_error_.reset();
  Result<ReconnectStarted> again = Start(generation_);
  EXPECT_TRUE(again) << again.error().Text();
}

TEST_F(ReconnectStartTest, AnAutomaticStartNeedsTheSessionsOwnLiveConnection) {
  std::uint64_t generation = 0;
  std::shared_ptr<desktopstate::sessionMeta> record =
      ConnectedRecord(*runtime_, document_, handles_, "op-2", "stream", generation);
  ASSERT_NE(record, nullptr);
  auto connection = streamConnection::newStreamConnection(Context::Background(), generation, nullptr);
  auto stranger = streamConnection::newStreamConnection(Context::Background(), generation, nullptr);
  {
    std::lock_guard source(runtime_->mu);
    record->stream = connection;
  }
  auto start = [&](const std::shared_ptr<streamConnection>& conn) {
    return startRuzOzarReconnect(*runtime_, Parts(), document_, record->id, generation, "profile-1", 3, conn);
  };

  Result<ReconnectStarted> foreign = start(stranger);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_EQ(CycleOf(*record), nullptr);

  connection->localStopped.store(true);
  Result<ReconnectStarted> stopped = start(connection);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  connection->localStopped.store(false);

  // The session's own connection: the old stream is drained before the link is captured.
  Result<ReconnectStarted> started = start(connection);
  ASSERT_TRUE(started) << started.error().Text();
  std::shared_ptr<ruzOzarReconnect> cycle = CycleOf(*record);
  ASSERT_NE(cycle, nullptr);
  EXPECT_TRUE(cycle->automaticStream);
  EXPECT_TRUE(connection->retired());
  EXPECT_EQ(tracked_.load(), 1);
  EXPECT_EQ(cycle->snapshot(), (LinkRecovery{"reconnecting", "none"}));
  cycle->retire("stopped", "none");
  release_retry_.Fire();
  ASSERT_TRUE(cycle->done->Wait(Context::Background()));
  EXPECT_EQ(tracking_stops_.load(), 1);
  for (std::size_t i = 1; handles_.At(i); ++i) handles_.At(i)->Finish(std::nullopt);
}

// The watch starts an automatic cycle also for a generation that failed under its connection:
// one that failed with a transient link code starts (and its drain does not fail it again), one
// that failed otherwise is no longer the start's generation.
TEST_F(ReconnectStartTest, AnAutomaticStartFollowsAGenerationThatFailedTransiently) {
  struct Case {
    const char* code;
    bool starts;
  };
  std::size_t handle = 1;
  for (const Case& c : {Case{"KIV_RURI_ACCESS_REVOKED", false}, Case{"KIV_RURI_TRANSPORT_LOST", true}}) {
    SCOPED_TRACE(c.code);
    std::uint64_t generation = 0;
    std::shared_ptr<desktopstate::sessionMeta> record =
        ConnectedRecord(*runtime_, document_, handles_, "op-" + std::to_string(handle + 1), "stream", generation);
    ASSERT_NE(record, nullptr);
    auto connection = streamConnection::newStreamConnection(Context::Background(), generation, nullptr);
    {
      std::lock_guard source(runtime_->mu);
      record->stream = connection;
    }
    handles_.At(handle++)->Finish(engine::Outcome{c.code, {}});
    ASSERT_TRUE(sessions::Eventually([&] {
      auto s = runtime_->Sessions->Snapshot(record->id);
      return s && s->State == "failed";
    }));

    Result<ReconnectStarted> started =
        startRuzOzarReconnect(*runtime_, Parts(), document_, record->id, generation, "profile-1", 3, connection);
    if (!c.starts) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().Text(), "session generation is no longer current");
      EXPECT_EQ(CycleOf(*record), nullptr);
      EXPECT_FALSE(connection->retired());
      continue;
    }
    ASSERT_TRUE(started) << started.error().Text();
    EXPECT_EQ(started->generation, generation);
    std::shared_ptr<ruzOzarReconnect> cycle = CycleOf(*record);
    ASSERT_NE(cycle, nullptr);
    EXPECT_TRUE(cycle->automaticStream);
    EXPECT_TRUE(connection->retired());
    std::optional<sessions::Snapshot> after = runtime_->Sessions->Snapshot(record->id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Generation, generation);
    EXPECT_EQ(after->Outcome.Code, c.code);
    cycle->retire("stopped", "none");
    release_retry_.Fire();
    ASSERT_TRUE(cycle->done->Wait(Context::Background()));
  }
  for (std::size_t i = handle; handles_.At(i); ++i) handles_.At(i)->Finish(std::nullopt);
}

}  // namespace
}  // namespace kiv::clients::streamsessions
