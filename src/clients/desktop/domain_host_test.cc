#include "clients/desktop/domain_host.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/timefmt/timefmt.h"
#include "clients/currentstate/frontier.h"
#include "clients/uiprocessor/processor_testing.h"

namespace kiv::clients::desktop {
namespace {

namespace v2 = contract::desktopconnectv2;

json::Value Part(std::string name, int version) {
  return json::Value(json::Object{{"part", json::Value(std::move(name))}, {"v", json::Value(std::to_string(version))}});
}

// The projection: one state shared by every pass, counted.
struct Projection {
  std::mutex mu;
  ProjectionSnapshot state;
  int passes = 0;
  Result<ProjectionSnapshot> operator()(const std::shared_ptr<Document>&) {
    std::lock_guard lock(mu);
    ++passes;
    return state;
  }
  template <class F>
  void Change(F f) {
    std::lock_guard lock(mu);
    f(state);
  }
  int Passes() {
    std::lock_guard lock(mu);
    return passes;
  }
};

struct Published {
  std::mutex mu;
  std::vector<uiprocessor::Publication> list;
  std::vector<std::string> refused;  // events refused once each, in turn
  Publisher Fn() {
    return [this](const std::shared_ptr<uiprocessor::NativeDocument>&, const uiprocessor::Publication& p) -> Status {
      std::lock_guard lock(mu);
      for (auto it = refused.begin(); it != refused.end(); ++it) {
        if (*it == p.Event) {
          refused.erase(it);
          return Fail(Error::New("delivery refused"));
        }
      }
      list.push_back(p);
      return Ok();
    };
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.Event);
    return out;
  }
  std::vector<uiprocessor::Publication> All() {
    std::lock_guard lock(mu);
    return list;
  }
};

struct RevokeLog final : desktopstate::TaskRuntime {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> cancelled;
  void Close() override {}
  bool ExecutionsFinished() override { return true; }
  void CancelDocument(const Document& document) override {
    std::lock_guard lock(mu);
    cancelled.push_back(document.ID);
    cv.notify_all();
  }
  bool WaitFor(const std::string& id) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return std::find(cancelled.begin(), cancelled.end(), id) != cancelled.end(); });
  }
};

class DomainHostTest : public ::testing::Test {
 protected:
  DomainHostTest() : runtime(currentstate::NewFrontier(), currentstate::NewFrontier()) {
    runtime.Prompts = prompts::Broker::New(nullptr);
    runtime.tasks = tasks;
    projection.state = ProjectionSnapshot{Part("capabilities", 1), Part("library", 1), Part("credentials", 1),
                                          Part("vault", 1), Part("sessions", 1), {}};
    host = std::make_unique<DomainHost>(runtime, [this](const std::shared_ptr<Document>& d) { return projection(d); },
                                        clock);
  }
  ~DomainHostTest() override { host.reset(); }

  std::shared_ptr<uiprocessor::NativeDocument> NewNative(std::uint64_t window) {
    return uiprocessor::testing::Rig::NewDocument(std::make_shared<uiprocessor::testing::FakeWindow>(window, "main"));
  }

  // One projection pass of the single live Document: its tick falls due, and the pass has ended
  // once the task waits on its next tick.
  void Pass() {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(kProjectionTick);
    ASSERT_TRUE(clock.WaitForTimers(1));
  }

  FakeClock clock;
  std::shared_ptr<RevokeLog> tasks = std::make_shared<RevokeLog>();
  Runtime runtime;
  Projection projection;
  Published published;
  std::unique_ptr<DomainHost> host;
};

const std::vector<std::string> kAllParts = {"desktop.capabilities.changed", "library.snapshot", "credentials.snapshot",
                                            "vault.status.changed", "sessions.snapshot"};

TEST_F(DomainHostTest, IdlePassesPublishNothingAndOneChangeOneDelivery) {
  host->SetPublisher(published.Fn());
  auto native = NewNative(1);
  ASSERT_TRUE(host->document(native));
  Pass();
  EXPECT_EQ(published.Events(), kAllParts);
  for (int i = 0; i < 6; ++i) Pass();
  EXPECT_EQ(published.Events().size(), 5u) << "idle passes publish nothing";
  EXPECT_EQ(projection.Passes(), 7);

  projection.Change([](ProjectionSnapshot& s) { s.Library = Part("library", 2); });
  Pass();
  auto all = published.All();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.back().Topic, "desktop.library");
  EXPECT_EQ(all.back().Event, "library.snapshot");
  EXPECT_EQ(all.back().Data, Part("library", 2));
  EXPECT_FALSE(all.back().Prompt);

  // An empty list differs from an absent one.
  projection.Change([](ProjectionSnapshot& s) { s.Sessions = json::Value(json::Array{}); });
  Pass();
  projection.Change([](ProjectionSnapshot& s) { s.Sessions = json::Value(); });
  Pass();
  EXPECT_EQ(published.Events().size(), 8u);
}

TEST_F(DomainHostTest, NothingIsPublishedUntilThePublisherIsInstalled) {
  auto native = NewNative(1);
  ASSERT_TRUE(host->document(native));
  for (int i = 0; i < 3; ++i) Pass();
  EXPECT_EQ(projection.Passes(), 3);
  EXPECT_TRUE(published.Events().empty());
  host->SetPublisher(published.Fn());
  Pass();
  EXPECT_EQ(published.Events(), kAllParts);
}

TEST_F(DomainHostTest, AFailedPublicationIsRetriedAlone) {
  published.refused = {"sessions.snapshot"};
  host->SetPublisher(published.Fn());
  auto native = NewNative(1);
  ASSERT_TRUE(host->document(native));
  Pass();
  EXPECT_EQ(published.Events(), (std::vector<std::string>{"desktop.capabilities.changed", "library.snapshot",
                                                          "credentials.snapshot", "vault.status.changed"}));
  Pass();
  EXPECT_EQ(published.Events().back(), "sessions.snapshot");
  Pass();
  EXPECT_EQ(published.Events().size(), 5u);
}

v2::DesktopHostKeyPrompt Prompt(std::string id, Time expires) {
  v2::DesktopHostKeyPrompt p;
  p.PromptId = std::move(id);
  p.SessionId = "s1";
  p.Generation = 1;
  p.Host = "example.test";
  p.Port = 22;
  p.Algorithm = "ssh-ed25519";
  p.Sha256Fingerprint = "SHA256:abc";
  p.Change = "unknown";
  p.CreatedAt = timefmt::Format(expires - std::chrono::seconds(120));
  p.ExpiresAt = timefmt::Format(expires);
  return p;
}

TEST_F(DomainHostTest, HostKeyPromptsOpenAndCloseWithTheirReasons) {
  host->SetPublisher(published.Fn());
  auto native = NewNative(1);
  ASSERT_TRUE(host->document(native));
  const Time soon = clock.Now() + std::chrono::seconds(60);
  const Time past = clock.Now() - std::chrono::seconds(1);
  projection.Change([&](ProjectionSnapshot& s) {
    s.Prompts = {Prompt("answered", soon), Prompt("orphaned", soon), Prompt("expired", past)};
  });
  Pass();
  auto all = published.All();
  ASSERT_EQ(all.size(), 8u);
  for (std::size_t i = 5; i < 8; ++i) {
    EXPECT_EQ(all[i].Event, "prompt.hostKey");
    EXPECT_TRUE(all[i].Prompt);
  }

  host->RecordClosedReason("answered", "answered");
  projection.Change([](ProjectionSnapshot& s) { s.Prompts.clear(); });
  published.refused = {"prompt.hostKey.closed"};  // the first closing fails: the whole difference comes again
  Pass();
  Pass();
  Pass();
  std::map<std::string, std::string> reasons;
  int closings = 0;
  for (const auto& p : published.All()) {
    if (p.Event != "prompt.hostKey.closed") continue;
    ++closings;
    const json::Object* o = p.Data.if_object();
    ASSERT_TRUE(o);
    std::string id, reason;
    for (const auto& m : *o) {
      if (m.name == "promptId" && m.value.if_string()) id = *m.value.if_string();
      if (m.name == "reason" && m.value.if_string()) reason = *m.value.if_string();
    }
    reasons[id] = reason;
  }
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                         {"answered", "answered"}, {"orphaned", "orphaned"}, {"expired", "expired"}}));
  EXPECT_EQ(closings, 2 + 3) << "two closings of the failed pass, all three again in the next, none after";
}

TEST_F(DomainHostTest, OneDocumentPerUIDocumentAtMostEightLive) {
  std::vector<std::shared_ptr<uiprocessor::NativeDocument>> natives;
  std::vector<std::shared_ptr<Document>> documents;
  for (int i = 0; i < 8; ++i) {
    natives.push_back(NewNative(100 + i));
    auto made = host->document(natives.back());
    ASSERT_TRUE(made) << i;
    documents.push_back(*made);
  }
  auto again = host->document(natives[2]);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, documents[2]) << "the same Document, no second projection task";

  auto ninth = NewNative(200);
  auto refused = host->document(ninth);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), desktopstate::ErrDocumentAuthorityRevoked()));

  natives[4]->Revoke();
  auto admitted = host->document(ninth);
  ASSERT_TRUE(admitted) << "the stale one is pruned first";
  EXPECT_FALSE(documents[4]->Current());
  EXPECT_TRUE(tasks->WaitFor(documents[4]->ID)) << "its projection task ended through the Runtime's Revoke";
}

TEST_F(DomainHostTest, RevokingADocumentEndsItsProjectionThroughTheRuntime) {
  host->SetPublisher(published.Fn());
  auto native = NewNative(1);
  auto made = host->document(native);
  ASSERT_TRUE(made);
  Pass();
  (*made)->Revoke();
  EXPECT_TRUE(tasks->WaitFor((*made)->ID));
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the task stopped its tick";
  const auto before = published.Events().size();
  projection.Change([](ProjectionSnapshot& s) { s.Library = Part("library", 9); });
  clock.Advance(kProjectionTick * 3);
  EXPECT_EQ(published.Events().size(), before) << "nothing is published for a revoked Document";
}

}  // namespace
}  // namespace kiv::clients::desktop

namespace kiv::clients::desktop {
namespace {

pageCursor LibraryRemainder(std::uint64_t revision, std::string snapshot = "S1") {
  pageCursor record;
  record.profiles.resize(1);
  record.revision = revision;
  record.snapshotID = std::move(snapshot);
  record.kind = "library";
  return record;
}

TEST_F(DomainHostTest, ASnapshotWithoutChangeReusesItsCursorUntilItExpires) {
  auto document = desktopstate::NewDocument("d", 1, nullptr);
  auto lock = host->LockProjection();
  auto first = host->cursorLocked(document, std::nullopt, LibraryRemainder(3));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 26u);
  EXPECT_EQ(host->cursorLocked(document, first, LibraryRemainder(3)), first);
  clock.Advance(kCursorLifetime);
  auto renewed = host->cursorLocked(document, first, LibraryRemainder(3));
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed, first) << "reuse does not extend a cursor's life";
  EXPECT_EQ(host->CursorCountLocked(), 1u);
}

TEST_F(DomainHostTest, AMovingLibraryHoldsOneCursorNotOnePerSnapshot) {
  auto document = desktopstate::NewDocument("d", 1, nullptr);
  auto lock = host->LockProjection();
  std::optional<std::string> previous;
  for (std::uint64_t revision = 1; revision <= 40; ++revision) {
    auto id = host->cursorLocked(document, previous, LibraryRemainder(revision));
    ASSERT_TRUE(id) << "snapshot at revision " << revision;
    previous = id;
  }
  EXPECT_EQ(host->CursorCountLocked(), 1u);
}

TEST_F(DomainHostTest, ThirtyTwoLiveCursorsOfOtherDocumentsFillTheTable) {
  auto lock = host->LockProjection();
  std::vector<std::shared_ptr<Document>> others;
  for (int i = 0; i < 32; ++i) {
    others.push_back(desktopstate::NewDocument("o" + std::to_string(i), 1, nullptr));
    ASSERT_TRUE(host->cursorLocked(others.back(), std::nullopt, LibraryRemainder(1)));
  }
  auto document = desktopstate::NewDocument("d", 1, nullptr);
  EXPECT_FALSE(host->cursorLocked(document, std::nullopt, LibraryRemainder(1)));
  others[7]->Revoke();
  EXPECT_TRUE(host->cursorLocked(document, std::nullopt, LibraryRemainder(1)))
      << "a cursor of a document no longer current is swept";
  host->SetCursorIDSourceForTesting([] { return Fail(Error::New("no randomness")); });
  others[8]->Revoke();
  EXPECT_FALSE(host->cursorLocked(document, std::nullopt, LibraryRemainder(2)));
}

}  // namespace
}  // namespace kiv::clients::desktop

namespace kiv::clients::desktop {
namespace {

// Certificate prompts of the document's sessions reach the page through the certificate
// publisher: once when raised (again after a failed publication), once more when they close.
TEST_F(DomainHostTest, CertificatePromptsArePublishedOnceOpenAndOnceClosed) {
  std::mutex mu;
  std::condition_variable cv;
  int raised = 0;
  runtime.Prompts = prompts::Broker::New(
      [&](const prompts::Event& e) {
        std::lock_guard lock(mu);
        if (!e.Closed) ++raised;
        cv.notify_all();
      },
      nullptr, clock);
  std::vector<prompts::Event> events;
  int refuse = 1;
  host->SetPublisher(published.Fn());
  host->SetCertificatePublisher([&](const std::shared_ptr<uiprocessor::NativeDocument>&, const prompts::Event& e) -> Status {
    std::lock_guard lock(mu);
    if (refuse > 0) {
      --refuse;
      return Fail(Error::New("delivery refused"));
    }
    events.push_back(e);
    return Ok();
  });
  auto native = NewNative(1);
  Result<std::shared_ptr<Document>> doc = host->document(native);
  ASSERT_TRUE(doc);
  prompts::Owner owner;
  owner.Document = (*doc)->ID;
  owner.Session = "s-1";
  owner.Epoch = (*doc)->Epoch;
  owner.Generation = 3;
  owner.Current = [d = *doc] { return d->Current(); };
  vault::certtrust::PromptRequest request;
  request.AttemptID = "attempt-1";
  request.Generation = 3;
  request.Protocol = "vnc";
  request.Host = "desk.example";
  request.Port = 5900;
  request.LogicalProfileID = "profile-1";
  request.LeafSHA256 = std::string(64, 'a');
  request.Change = "untrusted";
  request.ValidationReasons = {"untrustedRoot"};
  request.AllowedDecisions = {"reject", "acceptOnce", "pin"};
  const Context background = Context::Background();
  std::thread waiter([&] { (void)runtime.Prompts->WaitCertificate(&background, owner, request); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return raised == 1; }));
  }
  Pass();  // refused
  Pass();  // published
  Pass();  // nothing new
  std::string id;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].Closed);
    ASSERT_TRUE(events[0].Certificate);
    EXPECT_EQ(events[0].Certificate->Host, "desk.example");
    id = events[0].prompt.ID;
  }
  // The session goes away: the broker closes the prompt and records why.
  runtime.Prompts->Disconnect(owner);
  waiter.join();
  Pass();
  Pass();
  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].Closed);
  EXPECT_EQ(events[1].prompt.ID, id);
  EXPECT_EQ(events[1].Reason, "disconnected") << "the broker's recorded reason";
  // The host-key prompt list saw none of it.
  for (const auto& p : published.All()) EXPECT_NE(p.Topic, "desktop.prompts");
}

}  // namespace
}  // namespace kiv::clients::desktop
