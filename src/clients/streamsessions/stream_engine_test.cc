#include "clients/streamsessions/stream_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "clients/ruri/outcome.h"

namespace kiv::clients::streamsessions {
namespace {

// The native engine's handle: its done queue carries one outcome, then is closed.
class FakeNative final : public engine::Handle {
 public:
  engine::Capabilities Capabilities() override { return {.Canvas = true}; }
  Status Close() override {
    ++closes;
    return close_result;
  }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return done; }
  engine::Surface Surface() override { return std::string(engine::kSurfaceCanvas); }

  void End(std::optional<engine::Outcome> outcome) {
    if (outcome) done->TrySend(*outcome);
    done->Close();
  }

  std::atomic<int> closes{0};
  Status close_result = Ok();
  std::shared_ptr<engine::OutcomeQueue> done = std::make_shared<engine::OutcomeQueue>(1);
};

engine::Outcome O(std::string code, uint32_t e = 0, uint32_t phase = 0, uint32_t cred = 0) {
  return {std::move(code), {e, phase, cred}};
}

struct Flags {
  bool local_stopped = false;
  bool transport_lost = false;
  bool host_stopped = false;
};

TEST(StreamDoneOutcomeTest, Table) {
  struct Row {
    const char* name;
    std::optional<engine::Outcome> native;
    std::optional<Flags> control;  // none: no control connection
    std::optional<std::string> link_code;  // none: no network error function (stream v3 path)
    engine::Outcome want;
  };
  const std::vector<Row> rows = {
      {"native transport failure on a live connection", O("failed", 0x2000D, 2, 0), Flags{}, std::nullopt,
       O("KIV_RURI_TRANSPORT_LOST", 0x2000D, 2, 0)},
      {"same end on a locally stopped connection", O("failed", 0x2000D, 2, 0), Flags{.local_stopped = true},
       std::nullopt, O("failed", 0x2000D, 2, 0)},
      {"closed while the host stopped sharing", O("closed"), Flags{.host_stopped = true}, std::nullopt,
       O("KIV_RURI_SHARING_STOPPED")},
      {"host stop beats a final code", O("authenticationFailed"), Flags{.host_stopped = true}, std::nullopt,
       O("KIV_RURI_SHARING_STOPPED")},
      {"authentication failure unchanged though the transport is lost", O("authenticationFailed"),
       Flags{.transport_lost = true}, std::string("KIV_RURI_TRANSPORT_LOST"), O("authenticationFailed")},
      {"queue closed without a value, live, intact, v3 path", std::nullopt, Flags{}, std::nullopt,
       O("KIV_RURI_TRANSPORT_LOST")},
      {"queue closed without a value and no control connection", std::nullopt, std::nullopt, std::nullopt,
       O("closed")},
      {"the link's final code replaces a plain failure", O("failed", 7, 0, 0), Flags{},
       std::string("KIV_RURI_ACCESS_REVOKED"), O("KIV_RURI_ACCESS_REVOKED")},
      {"a transient link code on a lost transport keeps the native numbers", O("failed", 9, 0, 1),
       Flags{.transport_lost = true}, std::string("KIV_RURI_HOST_OFFLINE"), O("KIV_RURI_TRANSPORT_LOST", 9, 0, 1)},
      {"a transient link code on an intact transport", O("failed", 9, 0, 1), Flags{},
       std::string("KIV_RURI_HOST_OFFLINE"), O("KIV_RURI_HOST_OFFLINE")},
      {"failed in a named phase is final", O("failed", 5, 5, 3), Flags{.transport_lost = true}, std::nullopt,
       O("failed", 5, 5, 3)},
      {"custody outcome is final", O("STREAM_CREDENTIAL_CUSTODY_IFEO"), Flags{.transport_lost = true},
       std::string("KIV_RURI_HOST_OFFLINE"), O("STREAM_CREDENTIAL_CUSTODY_IFEO")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StreamConnectionFlags flags;
    if (row.control) {
      flags.localStopped = row.control->local_stopped;
      flags.transportLost = row.control->transport_lost;
      flags.stopped = row.control->host_stopped;
    }
    NetworkErrorFunc network;
    if (row.link_code) {
      network = [code = *row.link_code]() -> std::optional<Error> { return ruri::NewReconnectFailure(code); };
    }
    EXPECT_EQ(StreamDoneOutcome(row.native, row.control ? &flags : nullptr, network), row.want);
  }
}

engine::Outcome Read(const Error& err) {
  const auto* open = As<engine::OpenError>(err);
  return open ? open->Result : engine::Outcome{"(plain) " + err.Text(), {}};
}

TEST(NativeOpenErrorTest, Table) {
  const Error transport = engine::NewOpenError(O("failed", 0x2000D, 5, 1));
  const Error rejected = engine::NewOpenError(O("failed", 0x2000D, 5, 3));
  const NetworkErrorFunc none;
  auto link = [](std::optional<std::string> code) -> NetworkErrorFunc {
    return [code]() -> std::optional<Error> {
      if (!code) return std::nullopt;
      return ruri::NewReconnectFailure(*code);
    };
  };
  EXPECT_EQ(Read(NativeOpenError(transport, std::nullopt, none)), O("KIV_RURI_TRANSPORT_LOST", 0x2000D, 5, 1));
  EXPECT_EQ(Read(NativeOpenError(rejected, std::nullopt, none)), O("STREAM_NLA_FAILED"));
  EXPECT_EQ(Read(NativeOpenError(transport, std::nullopt, link(std::nullopt))),
            O("KIV_RURI_TRANSPORT_LOST", 0x2000D, 5, 1));
  EXPECT_EQ(Read(NativeOpenError(transport, std::nullopt, link("KIV_RURI_HOST_OFFLINE"))),
            O("KIV_RURI_TRANSPORT_LOST", 0x2000D, 5, 1));
  EXPECT_EQ(Read(NativeOpenError(transport, std::nullopt, link("KIV_RURI_ACCESS_REVOKED"))),
            O("KIV_RURI_ACCESS_REVOKED"));
  EXPECT_EQ(Read(NativeOpenError(Error::New("engine exploded"), std::nullopt, none)), O("STREAM_NLA_FAILED"));
  const Error cert = Error::New("certificate rejected");
  EXPECT_TRUE(NativeOpenError(transport, cert, none).SameAs(cert));
}

struct HandleFixture {
  HandleFixture() {
    sealedStreamHandle::Parts parts;
    parts.native = native;
    parts.release = [this] { ++releases; };
    parts.control = control;
    handle = std::make_shared<sealedStreamHandle>(std::move(parts));
  }
  std::shared_ptr<FakeNative> native = std::make_shared<FakeNative>();
  std::shared_ptr<StreamConnectionFlags> control = std::make_shared<StreamConnectionFlags>();
  std::atomic<int> releases{0};
  std::shared_ptr<sealedStreamHandle> handle;
};

// A Close that ends before anything asked for Done must not take the native engine's outcome
// away from Done: the session still reports how it really ended.
TEST(SealedStreamHandleTest, CloseBeforeDoneKeepsTheOutcome) {
  HandleFixture f;
  f.native->End(O("authenticationFailed"));
  ASSERT_TRUE(f.handle->Close());
  std::shared_ptr<engine::OutcomeQueue> done = f.handle->Done();
  Result<engine::Outcome> got = done->Receive(Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, O("authenticationFailed"));
  EXPECT_FALSE(done->Receive(Context::Background()));  // one outcome, then closed
}

TEST(SealedStreamHandleTest, CloseOnceWaitsForTheNativeEnd) {
  HandleFixture f;
  f.native->close_result = Fail(Error::New("native close failed"));
  std::atomic<bool> returned{false};
  std::thread closer([&] {
    Status s = f.handle->Close();
    EXPECT_FALSE(s);
    returned.store(true);
  });
  // The native handle is closed and the release runs before Close waits for the engine's end.
  for (int i = 0; i < 5000 && f.releases.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(f.releases.load(), 1);
  EXPECT_FALSE(returned.load());
  f.native->End(O("closed"));
  closer.join();
  const Status again = f.handle->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "native close failed");
  EXPECT_EQ(f.native->closes.load(), 1);
  EXPECT_EQ(f.releases.load(), 1);
  // Done after the close: the live connection's plain close reads as a lost transport.
  EXPECT_EQ(*f.handle->Done()->Receive(Context::Background()), O("KIV_RURI_TRANSPORT_LOST"));
}

TEST(SealedStreamHandleTest, DoneIsOneQueueAndCloseRacesItSafely) {
  HandleFixture f;
  std::shared_ptr<engine::OutcomeQueue> first = f.handle->Done();
  EXPECT_EQ(f.handle->Done(), first);
  std::thread closer([&] { EXPECT_TRUE(f.handle->Close()); });
  f.native->End(O("failed", 0x2000D, 2, 0));
  closer.join();
  EXPECT_EQ(*first->Receive(Context::Background()), O("KIV_RURI_TRANSPORT_LOST", 0x2000D, 2, 0));
}

}  // namespace
}  // namespace kiv::clients::streamsessions
