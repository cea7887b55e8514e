// The pairing overlay owner over the real focus arbiter and document: its refusals, one owner per
// document, the depth raised once and lowered once, and the document's retirement.
#include <gtest/gtest.h>

#include <thread>

#include "clients/presentation/presentation_testing.h"

namespace kiv::clients::presentation {
namespace {

struct PairingTest : ::testing::Test {
  presentationFixture f;

  OverlayManagerRequest Open(const std::string& id = "pair-1") {
    auto r = f.Request("pairing-open");
    r.OwnerKind = "pairing";
    r.OwnerID = id;
    return r;
  }
  OverlayManagerRequest Close(const std::string& id = "pair-1") {
    auto r = Open(id);
    r.Operation = "pairing-close";
    return r;
  }
  uint64_t Depth() { return f.arbiter.CustodySnapshotForDocument("doc-1", 4).ProtectionDepth; }
};

TEST_F(PairingTest, RefusedRequestsCreateNothing) {
  struct Case {
    const char* name;
    std::function<void(OverlayManagerRequest&)> change;
    bool fence_ok = true;
  };
  const Case cases[] = {
      {"empty owner id", [](auto& r) { r.OwnerID.clear(); }},
      {"owner id of 129 bytes", [](auto& r) { r.OwnerID = std::string(129, 'p'); }},
      {"another owner kind", [](auto& r) { r.OwnerKind = "task"; }},
      {"stale context generation", [](auto& r) { r.ContextGeneration = 3; }},
      {"another document", [](auto& r) { r.DocumentID = "doc-2"; }},
      {"control generation 0", [](auto& r) { r.ControlGeneration = 0; }},
      {"another control generation", [](auto& r) { r.ControlGeneration = 6; }},
      {"no fence", [](auto&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.neighbours->fence_ok = c.fence_ok;
    auto r = Open();
    c.change(r);
    EXPECT_TRUE(f.chrome->workspacePairingNative(r).empty());
    EXPECT_FALSE(f.arbiter.ProtectedUIActive());
    EXPECT_EQ(f.chrome->pairingOwner("pair-1"), nullptr);
  }
  // 128 bytes is still an id.
  f.neighbours->fence_ok = true;
  EXPECT_FALSE(f.chrome->workspacePairingNative(Open(std::string(128, 'p'))).empty());
}

TEST_F(PairingTest, OneOwnerRaisesTheDepthOnceAndClosingLowersItOnce) {
  f.chrome->manager.invalidation = 17;
  auto first = f.chrome->workspacePairingNative(Open());
  ASSERT_TRUE(first.ProtectedProof);
  EXPECT_FALSE(first.Ready);
  EXPECT_EQ(first.DocumentID, "doc-1");
  EXPECT_EQ(first.ContextGeneration, 4u);
  EXPECT_EQ(first.Invalidation, 17u);
  EXPECT_EQ(first.ProtectedProof->State, "pending");
  EXPECT_EQ(first.ProtectedProof->OwnerKind, "pairing");
  EXPECT_EQ(first.ProtectedProof->OwnerID, "pair-1");
  const uint64_t cycle = f.arbiter.CustodySnapshotForDocument("doc-1", 4).ProtectionCycle;
  EXPECT_NE(cycle, 0u);
  EXPECT_EQ(first.ProtectedProof->ProtectionCycle, cycle);
  EXPECT_EQ(Depth(), 1u);

  // Confirming the same owner raises nothing more; another id is refused and leaves it alone.
  auto again = f.chrome->workspacePairingNative(Open());
  ASSERT_TRUE(again.ProtectedProof);
  EXPECT_EQ(Depth(), 1u);
  EXPECT_TRUE(f.chrome->workspacePairingNative(Open("pair-2")).empty());
  EXPECT_TRUE(f.chrome->workspacePairingNative(Close("pair-2")).empty());
  EXPECT_NE(f.chrome->pairingOwner("pair-1"), nullptr);

  f.chrome->protected_mode.enabled = true;
  const int restricts = f.shell->restricts;
  auto closed = f.chrome->workspacePairingNative(Close());
  EXPECT_EQ(closed.Scope, "pairing-closed-v1");
  EXPECT_TRUE(closed.Ready);
  EXPECT_EQ(closed.Invalidation, 17u);
  EXPECT_FALSE(closed.ProtectedProof);
  EXPECT_FALSE(f.arbiter.ProtectedUIActive());
  EXPECT_FALSE(f.chrome->protected_mode.enabled);
  EXPECT_GT(f.shell->restricts, restricts);
  EXPECT_TRUE(f.chrome->workspacePairingNative(Close()).empty());  // nothing open any more
  // A new owner can be opened once the first is closed.
  EXPECT_FALSE(f.chrome->workspacePairingNative(Open("pair-2")).empty());
  EXPECT_EQ(Depth(), 1u);
}

TEST_F(PairingTest, ARetiringDocumentLowersTheDepthOfItsOwnerExactlyOnce) {
  // Another protected UI (a prompt elsewhere) keeps one level of its own throughout.
  f.arbiter.ProtectedUI();
  ASSERT_FALSE(f.chrome->workspacePairingNative(Open()).empty());
  ASSERT_EQ(f.arbiter.CustodySnapshot().ProtectionDepth, 2u);

  f.document->Revoke();
  EXPECT_EQ(f.chrome->pairingOwner("pair-1"), nullptr);  // the protected overlay no longer resolves it
  EXPECT_EQ(f.arbiter.CustodySnapshot().ProtectionDepth, 1u);

  // The owner stays recorded until it is closed; closing it now lowers nothing.
  EXPECT_TRUE(f.chrome->closePairingOwner(""));
  EXPECT_EQ(f.arbiter.CustodySnapshot().ProtectionDepth, 1u);
  EXPECT_TRUE(f.arbiter.ProtectedUIActive());
  f.arbiter.DismissProtectedUI();
  EXPECT_FALSE(f.arbiter.ProtectedUIActive());
}

TEST_F(PairingTest, AClosingManagerRefusesPairingRequests) {
  f.chrome->manager.closing = true;
  EXPECT_TRUE(f.chrome->workspacePairingNative(Open()).empty());
  EXPECT_FALSE(f.arbiter.ProtectedUIActive());
}

TEST_F(PairingTest, TheSealRefusesWhileTheOwnerIsLockedOrInactive) {
  ASSERT_FALSE(f.chrome->workspacePairingNative(Open()).empty());
  auto owner = f.chrome->pairingOwner("pair-1");
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(owner->withCurrent([] { return true; }));
  {
    std::lock_guard busy(owner->mu);
    bool ran = false;
    std::thread other([&] { EXPECT_FALSE(owner->withCurrent([&] { return ran = true; })); });
    other.join();
    EXPECT_FALSE(ran);
  }
  ASSERT_TRUE(f.chrome->closePairingOwner("pair-1"));
  EXPECT_FALSE(owner->withCurrent([] { return true; }));
}

// Opens, closes and retirement race: whatever the order, the depth ends at 0.
TEST_F(PairingTest, ConcurrentOpensClosesAndRetirementLeaveNoDepthBehind) {
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < 200; ++n) {
        if ((n + i) % 2 == 0) {
          f.chrome->workspacePairingNative(Open());
        } else {
          f.chrome->workspacePairingNative(Close());
        }
      }
    });
  }
  workers.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int n = 0; n < 50; ++n) std::this_thread::yield();
    f.document->Revoke();
  });
  go = true;
  for (auto& w : workers) w.join();
  f.chrome->closePairingOwner("");
  EXPECT_EQ(f.arbiter.CustodySnapshot().ProtectionDepth, 0u);
  EXPECT_FALSE(f.arbiter.ProtectedUIActive());
}

}  // namespace
}  // namespace kiv::clients::presentation
