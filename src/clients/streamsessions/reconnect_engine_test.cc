#include "clients/streamsessions/reconnect_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "clients/ruri/errors.h"
#include "clients/ruri/outcome.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::streamsessions {
namespace {

struct CountingHandle final : engine::Handle {
  engine::Capabilities Capabilities() override { return {}; }
  Status Close() override {
    closes.fetch_add(1);
    return Fail(Error::New("close said no"));
  }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return done; }
  engine::Surface Surface() override { return std::string(engine::kSurfaceCanvas); }
  std::atomic<int> closes{0};
  std::shared_ptr<engine::OutcomeQueue> done = std::make_shared<engine::OutcomeQueue>(1);
};

// Opens with the scripted answer and keeps the context it was given.
struct ScriptedOpen final : engine::SessionEngine {
  Result<std::shared_ptr<engine::Handle>> Open(const Context& ctx) override {
    opened_with = ctx;
    if (error) return Fail(*error);
    return handle;
  }
  std::optional<Error> error;
  std::shared_ptr<engine::Handle> handle;
  std::optional<Context> opened_with;
};

std::string CodeOf(const Error& err) {
  const auto* open = As<engine::OpenError>(err);
  return open ? open->Result.Code : "<plain> " + err.Text();
}

// How a failed link open reaches the session manager, and that the attempt always ends.
TEST(ReconnectEngine, AFailedOpenFinishesTheAttemptWithTheLinksOutcome) {
  struct Row {
    const char* name;
    std::optional<Error> error;  // none: neither handle nor error
    bool timed_out;
    std::string code;
  };
  const Row rows[] = {
      {"a mapped link failure", ruri::NewReconnectFailure("KIV_RURI_HOST_OFFLINE"), false, "KIV_RURI_HOST_OFFLINE"},
      {"a locked vault", vault::ErrLocked(), false, "KIV_RURI_VAULT_LOCKED"},
      {"a cancelled attempt the cycle gave up on", Canceled(), true, "KIV_RURI_TRANSPORT_LOST"},
      {"a deadline of an attempt the cycle gave up on", DeadlineExceeded(), true, "KIV_RURI_TRANSPORT_LOST"},
      {"a plain cancellation", Canceled(), false, "<plain> context canceled"},
      {"an error the link does not know", Error::New("something else"), false, "<plain> something else"},
      {"no handle and no error", std::nullopt, false, "<plain> ruri unavailable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto cycle = ruzOzarReconnect::New(Context::Background(), 3, false);
    auto attempt = std::make_shared<reconnectAttempt>(cycle);
    attempt->timedOut.store(row.timed_out);
    auto inner = std::make_shared<ScriptedOpen>();
    inner->error = row.error;
    reconnectEngine engine(inner, attempt);
    Result<std::shared_ptr<engine::Handle>> opened = engine.Open(Context::Background());
    ASSERT_FALSE(opened);
    EXPECT_EQ(CodeOf(opened.error()), row.code);
    EXPECT_TRUE(attempt->joined->Fired());
    ASSERT_TRUE(inner->opened_with);
    EXPECT_TRUE(inner->opened_with->Done()) << "the open's context is cancelled";
  }
}

// An open engine keeps the attempt until its handle closes; the cycle's end cancels the open.
TEST(ReconnectEngine, TheHandleKeepsTheAttemptUntilItClosesOnce) {
  auto cycle = ruzOzarReconnect::New(Context::Background(), 3, false);
  auto attempt = std::make_shared<reconnectAttempt>(cycle);
  auto inner = std::make_shared<ScriptedOpen>();
  auto native = std::make_shared<CountingHandle>();
  inner->handle = native;
  reconnectEngine engine(inner, attempt);
  Result<std::shared_ptr<engine::Handle>> opened = engine.Open(Context::Background());
  ASSERT_TRUE(opened) << opened.error().Text();
  auto handle = std::dynamic_pointer_cast<reconnectHandle>(*opened);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->inner(), native);
  EXPECT_EQ(handle->Done(), native->done);
  EXPECT_FALSE(attempt->joined->Fired());
  ASSERT_TRUE(inner->opened_with);
  EXPECT_FALSE(inner->opened_with->Done());
  cycle->cancel();
  EXPECT_TRUE(inner->opened_with->Done()) << "the cycle's end reaches the session";

  Status first = handle->Close();
  Status second = handle->Close();
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().Text(), "close said no");
  EXPECT_EQ(second.error().Text(), "close said no");
  EXPECT_EQ(native->closes.load(), 1);
  EXPECT_TRUE(attempt->joined->Fired());
}

// An ordinary open (no cycle) is not tied to any cycle and still ends its attempt.
TEST(ReconnectEngine, AnOpenWithoutACycleEndsItsAttemptAtClose) {
  auto attempt = std::make_shared<reconnectAttempt>(nullptr);
  auto inner = std::make_shared<ScriptedOpen>();
  inner->handle = std::make_shared<CountingHandle>();
  reconnectEngine engine(inner, attempt);
  Result<std::shared_ptr<engine::Handle>> opened = engine.Open(Context::Background());
  ASSERT_TRUE(opened);
  EXPECT_FALSE(attempt->joined->Fired());
  (void)(*opened)->Close();
  EXPECT_TRUE(attempt->joined->Fired());
}

}  // namespace
}  // namespace kiv::clients::streamsessions
