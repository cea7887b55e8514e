#include "clients/desktop/rdp_runtime.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktop/projection.h"
#include "clients/ruri/outcome.h"
#include "clients/uiprocessor/processor_testing.h"

namespace kiv::clients::desktop {
namespace {

// An inner RDP handle: counts closes, answers `close_error`, delivers `outcome` (none: closes
// its queue without one) and, as a remote keyboard, records the keys.
class FakeInner final : public engine::Handle, public kivsession::RemoteKeyboard {
 public:
  engine::Capabilities Capabilities() override { return {}; }
  Status Close() override {
    ++closes;
    return close_error ? Fail(*close_error) : Ok();
  }
  std::shared_ptr<engine::OutcomeQueue> Done() override {
    if (outcome) (void)queue->TrySend(*outcome);
    queue->Close();
    return queue;
  }
  engine::Surface Surface() override { return std::string(engine::kSurfaceCanvas); }
  Status SendRemoteKey(const std::string& key, const std::vector<std::string>& modifiers) override {
    keys.push_back(key + (modifiers.empty() ? "" : "+" + modifiers[0]));
    return Ok();
  }
  std::atomic<int> closes{0};
  std::optional<Error> close_error;
  std::optional<engine::Outcome> outcome;
  std::shared_ptr<engine::OutcomeQueue> queue = std::make_shared<engine::OutcomeQueue>(1);
  std::vector<std::string> keys;
};

// An inner handle with nothing but the engine handle.
class BareInner final : public engine::Handle {
 public:
  engine::Capabilities Capabilities() override { return {}; }
  Status Close() override { return Ok(); }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return nullptr; }
  engine::Surface Surface() override { return std::string(engine::kSurfaceCanvas); }
};

TEST(RDPWireHandleTest, CloseClosesTheInnerHandleOnceAndAnswersItsErrorEveryTime) {
  auto inner = std::make_shared<FakeInner>();
  inner->close_error = Error::New("inner close failed");
  int released = 0;
  rdpWireHandle::Parts parts;
  parts.inner = inner;
  parts.release = [&] { ++released; };
  auto handle = std::make_shared<rdpWireHandle>(std::move(parts));
  Status first = handle->Close();
  Status second = handle->Close();
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().Text(), "inner close failed");
  EXPECT_EQ(second.error().Text(), "inner close failed");
  EXPECT_EQ(inner->closes, 1);
  EXPECT_EQ(released, 1);
}

TEST(RDPWireHandleTest, TheLinksTerminalErrorReplacesTheOutcomeExceptForARefusedRedirect) {
  const engine::Outcome refused_redirect{"failed", {0x10, 9, 3}};
  const engine::Outcome refused_invalid{"failed", {0x10, 9, 7}};
  const engine::Outcome plain_failure{"failed", {0x10, 4, 3}};
  struct Row {
    const char* name;
    std::optional<engine::Outcome> inner;
    std::optional<std::string> link;  // the reconnect failure code of the link's error
    std::string code;
  } rows[] = {
      {"no link error", plain_failure, std::nullopt, "failed"},
      {"inner queue closed without an outcome", std::nullopt, std::nullopt, "closed"},
      {"a lost transport replaces a plain failure", plain_failure, "KIV_RURI_TRANSPORT_LOST", "KIV_RURI_TRANSPORT_LOST"},
      {"a refused redirect stands against a lost transport", refused_redirect, "KIV_RURI_TRANSPORT_LOST", "failed"},
      {"a refused redirect stands against an unavailable host", refused_redirect, "KIV_RURI_HOST_UNAVAILABLE", "failed"},
      {"a refused redirect does not stand against an offline host", refused_redirect, "KIV_RURI_HOST_OFFLINE",
       "KIV_RURI_HOST_OFFLINE"},
      {"a redirect with an invalid credential value does not stand", refused_invalid, "KIV_RURI_TRANSPORT_LOST",
       "KIV_RURI_TRANSPORT_LOST"},
  };
  for (const Row& row : rows) {
    auto inner = std::make_shared<FakeInner>();
    inner->outcome = row.inner;
    rdpWireHandle::Parts parts;
    parts.inner = inner;
    if (row.link) {
      const std::string code = *row.link;
      parts.networkError = [code]() -> std::optional<Error> { return ruri::NewReconnectFailure(code); };
    }
    auto handle = std::make_shared<rdpWireHandle>(std::move(parts));
    std::shared_ptr<engine::OutcomeQueue> done = handle->Done();
    ASSERT_EQ(done, handle->Done()) << "one outcome queue";
    Result<engine::Outcome> got = done->Receive(Context::Background());
    ASSERT_TRUE(got) << row.name;
    EXPECT_EQ(got->Code, row.code) << row.name;
    EXPECT_FALSE(done->Receive(Context::Background())) << row.name << ": a second outcome";
  }
}

// Whoever received the outcome may tear down at once what the handle and the inner handle refer
// to, so by then the task that gave it holds neither.
TEST(RDPWireHandleTest, TheOutcomeComesOnlyOnceItsTaskHoldsNeitherHandle) {
  for (int round = 0; round < 200; ++round) {
    auto inner = std::make_shared<FakeInner>();
    inner->outcome = engine::Outcome{"failed", {0x10, 4, 3}};
    rdpWireHandle::Parts parts;
    parts.inner = inner;
    parts.networkError = []() -> std::optional<Error> { return std::nullopt; };
    auto handle = std::make_shared<rdpWireHandle>(std::move(parts));
    std::shared_ptr<engine::OutcomeQueue> done = handle->Done();
    std::optional<engine::Outcome> got;
    while (!(got = done->TryReceive())) std::this_thread::yield();
    const long handles = handle.use_count();
    const long inners = inner.use_count();
    const long queues = inner->queue.use_count();
    ASSERT_EQ(handles, 1) << "round " << round;
    ASSERT_EQ(inners, 2) << "round " << round << ": the test's and the handle's";
    ASSERT_EQ(queues, 1) << "round " << round << ": the inner handle's own";
  }
}

TEST(RDPWireHandleTest, OptionalOperationsNeedTheInnerHandleToOfferThem) {
  auto keyboard = std::make_shared<FakeInner>();
  rdpWireHandle::Parts with;
  with.inner = keyboard;
  with.networkStatus = [] { return std::make_pair(std::string("degraded"), engine::Outcome{"KIV_RURI_TRANSPORT_LOST", {}}); };
  rdpWireHandle keyed(std::move(with));
  EXPECT_TRUE(keyed.SendRemoteKey("Tab", {"Alt"}));
  EXPECT_EQ(keyboard->keys, std::vector<std::string>{"Tab+Alt"});
  EXPECT_EQ(keyed.RuriNetworkStatus().first, "degraded");

  rdpWireHandle::Parts bare_parts;
  bare_parts.inner = std::make_shared<BareInner>();
  rdpWireHandle bare(std::move(bare_parts));
  for (Status s : {bare.SendRemoteKey("Tab", {}), bare.Resize(800, 600)}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "automation unavailable");
  }
  EXPECT_EQ(bare.AutomationTarget(), nullptr);
  EXPECT_EQ(bare.CanvasCapability(), nullptr);
  EXPECT_TRUE(bare.RuriNetworkStatus().first.empty());
}

TEST(RDPWireCredentialEditorTest, AnswersOnlyItsOwnCredential) {
  profile::CredentialMetadata held;
  held.ID = "cred-1";
  held.Name = "Held";
  rdpWireCredentialEditor editor(nullptr, held);
  Result<profile::CredentialMetadata> own = editor.CredentialMetadata("cred-1");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Name, "Held");
  Result<profile::CredentialMetadata> other = editor.CredentialMetadata("cred-2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "invalid or unavailable credential");
}

// The native canvas coordinator, faked: the owned handle, the entry check and the input
// authority are each switchable.
class FakeCoordinator final : public CanvasKeyCoordinator {
 public:
  void Close() override {}
  Status CloseError() override { return Ok(); }
  void Revoke(const std::string&, std::uint64_t) override {}
  Result<std::shared_ptr<engine::Handle>> ownedCanvasHandle(const std::shared_ptr<Document>&, const std::string& session,
                                                            std::uint64_t generation) override {
    if (session != "s-1" || generation != 2) return Fail(Error::New("canvas session not owned"));
    return handle;
  }
  bool RunCanvasInput(const std::shared_ptr<Document>&, const std::string&, std::uint64_t,
                      const std::function<void()>& send) override {
    if (!entry_matches) return false;
    send();
    return true;
  }
  std::shared_ptr<engine::Handle> handle;
  bool entry_matches = true;
};

class SessionKeyTest : public ::testing::Test {
 protected:
  SessionKeyTest() {
    runtime = std::make_unique<Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    host = std::make_unique<DomainHost>(*runtime, [](const std::shared_ptr<Document>&) -> Result<ProjectionSnapshot> { return Fail(Error::New("no projection")); });
    native = uiprocessor::testing::Rig::NewDocument(std::make_shared<uiprocessor::testing::FakeWindow>(1, "main"));
    doc = *host->document(native);
  }
  ~SessionKeyTest() override { host.reset(); }
  Status Send(const std::string& session = "s-1", std::int64_t generation = 2) {
    return SendSessionKey(*runtime, doc, session, generation, "Delete", {"Control"});
  }

  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<DomainHost> host;
  std::shared_ptr<uiprocessor::NativeDocument> native;
  std::shared_ptr<Document> doc;
};

TEST_F(SessionKeyTest, WithoutANativeCanvasEveryKeyIsRefusedAfterAdmission) {
  Status refused = Send();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "native RDP canvas unavailable");
  doc->Revoke();
  Status revoked = Send();
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
}

TEST_F(SessionKeyTest, ThroughACanvasCoordinatorTheKeyReachesTheOwnedHandleOnlyUnderItsInputAuthority) {
  auto coordinator = std::make_shared<FakeCoordinator>();
  auto inner = std::make_shared<FakeInner>();
  coordinator->handle = inner;
  runtime->SetRDPCanvas(coordinator);
  ASSERT_TRUE(Send());
  EXPECT_EQ(inner->keys, std::vector<std::string>{"Delete+Control"});

  Status stale = Send("s-1", 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "canvas session not owned");

  coordinator->entry_matches = false;
  Status moved = Send();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_EQ(inner->keys.size(), 1u) << "a key went past the input authority";

  coordinator->entry_matches = true;
  coordinator->handle = std::make_shared<BareInner>();
  Status keyless = Send();
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().Text(), "automation unavailable");
}

}  // namespace
}  // namespace kiv::clients::desktop
