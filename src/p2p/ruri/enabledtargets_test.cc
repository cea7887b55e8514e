#include "p2p/ruri/enabledtargets.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "p2p/ruri/admission_testing.h"

namespace kiv::p2p::ruri {
namespace {

using Endpoints = std::map<std::string, std::string>;
const Endpoints kAll = {{"rdp", "127.0.0.1:3389"}, {"vnc", "127.0.0.1:5900"}, {"stream", "127.0.0.1:3391"}};

TEST(EnabledTargets, SnapshotTable) {
  struct Row {
    std::string name;
    std::vector<std::string> enabled;
    Endpoints endpoints;
    std::string error;  // empty: built
    std::vector<std::string> targets;
  };
  const Row rows[] = {
      {"order is rdp, vnc, stream", {"stream", "rdp"}, kAll, "", {"rdp", "stream"}},
      {"all three", {"vnc", "stream", "rdp"}, kAll, "", {"rdp", "vnc", "stream"}},
      {"enabled without endpoint", {"vnc"}, {{"vnc", ""}}, "", {}},
      {"endpoint not enabled", {"rdp"}, kAll, "", {"rdp"}},
      {"nothing enabled", {}, kAll, "", {}},
      {"case matters", {"RDP"}, kAll, "enabledTargets: unknown target \"RDP\" (must be rdp|vnc|stream)", {}},
      {"unknown", {"ssh"}, kAll, "enabledTargets: unknown target \"ssh\" (must be rdp|vnc|stream)", {}},
      {"quoted with escapes", {"a\"b"}, kAll, "enabledTargets: unknown target \"a\\\"b\" (must be rdp|vnc|stream)", {}},
      {"duplicate", {"rdp", "rdp"}, kAll, "enabledTargets: duplicate target \"rdp\"", {}},
      {"unknown before duplicate", {"rdp", "rdp", "x"}, kAll, "enabledTargets: duplicate target \"rdp\"", {}},
  };
  for (const Row& r : rows) {
    auto s = NewEnabledTargetSnapshot("v1", r.enabled, r.endpoints);
    if (!r.error.empty()) {
      ASSERT_FALSE(s) << r.name;
      EXPECT_EQ(s.error().Text(), r.error) << r.name;
      continue;
    }
    ASSERT_TRUE(s) << r.name << ": " << s.error().Text();
    EXPECT_EQ(s->EffectiveTargets(), r.targets) << r.name;
    EXPECT_EQ(s->Endpoints().size(), r.targets.size()) << r.name;
    for (const std::string& t : r.targets) EXPECT_EQ(s->Endpoint(t), kAll.at(t)) << r.name;
    for (const char* t : {"rdp", "vnc", "stream"}) {
      bool effective = std::find(r.targets.begin(), r.targets.end(), t) != r.targets.end();
      EXPECT_EQ(s->Endpoint(t).has_value(), effective) << r.name << " " << t;
    }
  }
  auto empty = NewEnabledTargetSnapshot("", {"rdp"}, kAll);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "enabled targets: version is required");
}

TEST(EnabledTargets, StillCurrentNeedsTheSameNonEmptyVersion) {
  auto a = NewEnabledTargetSnapshot("e:1", {"rdp"}, kAll);
  auto b = NewEnabledTargetSnapshot("e:1", {"vnc"}, kAll);
  auto c = NewEnabledTargetSnapshot("e:2", {"rdp"}, kAll);
  EXPECT_TRUE(a->StillCurrent(*b));
  EXPECT_FALSE(a->StillCurrent(*c));
  EXPECT_FALSE(EnabledTargetSnapshot().StillCurrent(EnabledTargetSnapshot()));
  // A copy of the target list is the caller's own.
  auto list = a->EffectiveTargets();
  list.push_back("vnc");
  EXPECT_EQ(a->EffectiveTargets().size(), 1u);
}

TEST(EnabledTargets, VersionsMoveOnlyOnSuccess) {
  EXPECT_EQ(MutableEnabledTargetProvider::New("", {"rdp"}, kAll).error().Text(),
            "enabled targets: process epoch is required");
  EXPECT_EQ(MutableEnabledTargetProvider::New("E", {"bad"}, kAll).error().Text(),
            "enabledTargets: unknown target \"bad\" (must be rdp|vnc|stream)");
  auto p = MutableEnabledTargetProvider::New("E", {"rdp"}, kAll);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Snapshot().Version(), "E:1");
  ASSERT_TRUE((*p)->Replace({"vnc"}, kAll));
  EXPECT_EQ((*p)->Snapshot().Version(), "E:2");
  auto failed = (*p)->Replace({"rdp", "rdp"}, kAll);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "enabledTargets: duplicate target \"rdp\"");
  EXPECT_EQ((*p)->Snapshot().Version(), "E:2");
  EXPECT_EQ((*p)->Snapshot().EffectiveTargets(), std::vector<std::string>{"vnc"});
  ASSERT_TRUE((*p)->Replace({"stream", "rdp"}, kAll));
  EXPECT_EQ((*p)->Snapshot().Version(), "E:3") << "a failed replacement used no generation";
  EXPECT_EQ((*p)->Snapshot().EffectiveTargets(), (std::vector<std::string>{"rdp", "stream"}));
}

TEST(EnabledTargets, AcquiredSnapshotHoldsReplaceUntilReleasedOnce) {
  auto p = *MutableEnabledTargetProvider::New("E", {"rdp"}, kAll);
  auto acquired = p->AcquireSnapshot();
  EXPECT_EQ(acquired.snapshot.Version(), "E:1");
  std::atomic<bool> replaced{false};
  std::thread writer([&] {
    ASSERT_TRUE(p->Replace({"vnc"}, kAll));
    replaced = true;
  });
  // The writer must not get through while the snapshot is pinned. This only waits for something
  // not to happen, so the wait is short real time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(replaced.load());
  acquired.release();
  writer.join();
  EXPECT_TRUE(replaced.load());
  EXPECT_EQ(p->Snapshot().Version(), "E:2");
  // A second release does nothing: were it to unlock again, the reader count would go wrong and
  // the next replacement would not wait for the next reader.
  acquired.release();
  auto second = p->AcquireSnapshot();
  std::atomic<bool> replaced_again{false};
  std::thread w2([&] {
    ASSERT_TRUE(p->Replace({"rdp"}, kAll));
    replaced_again = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(replaced_again.load());
  second.release();
  w2.join();
  EXPECT_EQ(p->Snapshot().Version(), "E:3");
}

TEST(EnabledTargets, ReplaceInvalidatesTheOwnerAfterTheNewSnapshotIsVisible) {
  auto p = *MutableEnabledTargetProvider::New("E", {"rdp"}, kAll);
  auto owner = testing::NewOwner();
  EXPECT_FALSE(SetAdmissionAuthorityOwner(nullptr, owner));
  EXPECT_FALSE(p->SetAdmissionAuthorityOwner(nullptr));
  ASSERT_TRUE(p->SetAdmissionAuthorityOwner(owner));
  ASSERT_TRUE(p->SetAdmissionAuthorityOwner(owner)) << "the same owner again";
  auto other = testing::NewOwner();
  auto refused = p->SetAdmissionAuthorityOwner(other);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrAdmissionRefused()));

  // A live attempt's cancel function runs once, when the replacement retires the authority, and
  // by then the new snapshot is what readers see.
  int cancels = 0;
  std::string seen_version;
  owner->BeginAttempt([&] {
    cancels++;
    seen_version = p->Snapshot().Version();
  });
  EXPECT_FALSE(p->Replace({"rdp", "bad"}, kAll));
  EXPECT_EQ(cancels, 0) << "a failed replacement retires nothing";
  EXPECT_FALSE(owner->Retired());
  ASSERT_TRUE(p->Replace({"vnc"}, kAll));
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(seen_version, "E:2");
  EXPECT_TRUE(owner->Retired());
}

}  // namespace
}  // namespace kiv::p2p::ruri
