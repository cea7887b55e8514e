#include "shell/webview/ledger.h"

#include <gtest/gtest.h>

namespace kiv::shell::webview {
namespace {

using nativepublication::Frontier;
using nativepublication::NewDocumentOwner;
using nativepublication::NewWindowOwner;

TEST(Ledger, WithNothingRegisteredEveryDocumentIsSettledAndNoOwnerIsNot) {
  auto frontier = Frontier::New();
  auto owner = NewDocumentOwner(NewWindowOwner(frontier));
  EXPECT_EQ(OriginalNativeDocumentInventory(owner), (NativeDocumentInventory{true, true, true}));
  EXPECT_EQ(OriginalNativeDocumentInventory(nullptr), (NativeDocumentInventory{false, false, false}));
}

TEST(Ledger, EachRecordStateUnsettlesItsOwnCounts) {
  auto frontier = Frontier::New();
  auto window = NewWindowOwner(frontier);
  auto owner = NewDocumentOwner(window);
  auto other = NewDocumentOwner(window);
  auto settled = [] {
    NativeTaskRecord t;
    t.closeDone = t.workerExited = t.nativeReleased = t.protocolSettled = true;
    return t;
  };
  struct Case {
    const char* name;
    void (*spoil)(NativeTaskRecord&);
    NativeDocumentInventory want;
  } cases[] = {
      {"settled", [](NativeTaskRecord&) {}, {true, true, true}},
      {"delivery in flight", [](NativeTaskRecord& t) { t.ingress = 1; }, {false, true, false}},
      {"pending", [](NativeTaskRecord& t) { t.pending = true; }, {false, true, false}},
      {"close not done", [](NativeTaskRecord& t) { t.closeDone = false; }, {false, true, false}},
      {"worker running", [](NativeTaskRecord& t) { t.workerExited = false; }, {false, true, false}},
      {"protocol open", [](NativeTaskRecord& t) { t.protocolSettled = false; }, {true, false, true}},
      {"native references held", [](NativeTaskRecord& t) { t.nativeReleased = false; }, {true, true, false}},
  };
  int key = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = std::make_shared<NativeTaskRecord>(settled());
    task->parent = owner;
    c.spoil(*task);
    RegisterNativeRequest(&key, NativeRequestRecord{nullptr, "t", task});
    EXPECT_EQ(OriginalNativeDocumentInventory(owner), c.want);
    EXPECT_EQ(OriginalNativeDocumentInventory(other), (NativeDocumentInventory{true, true, true})) << "another document's records";
    RemoveNativeRequest(&key);
  }
  EXPECT_EQ(OriginalNativeDocumentInventory(owner), (NativeDocumentInventory{true, true, true}));
}

TEST(Ledger, AReservationHoldsItsChargeUntilItsOneRelease) {
  auto frontier = Frontier::New();
  auto owner = NewDocumentOwner(NewWindowOwner(frontier));
  uint64_t before = NativeMessageCopyCharges();
  auto a = ReserveNativeMessageCopy(owner, 100);
  auto b = ReserveNativeMessageCopy(owner, 20);
  EXPECT_EQ(NativeMessageCopyCharges(), before + 120);
  EXPECT_EQ(OriginalNativeDocumentInventory(owner), (NativeDocumentInventory{false, true, false}));
  uint64_t revision = frontier->revision();
  Release(a);
  Release(a);
  a->Release();
  EXPECT_EQ(NativeMessageCopyCharges(), before + 20) << "a release counts once";
  EXPECT_EQ(frontier->revision(), revision + 1) << "the release is one change on the document's frontier";
  EXPECT_EQ(OriginalNativeDocumentInventory(owner), (NativeDocumentInventory{false, true, false}));
  Release(b);
  Release(nullptr);
  EXPECT_EQ(NativeMessageCopyCharges(), before);
  EXPECT_EQ(OriginalNativeDocumentInventory(owner), (NativeDocumentInventory{true, true, true}));
}

TEST(Ledger, AReservationDroppedWithoutReleaseGivesItsChargeBack) {
  auto frontier = Frontier::New();
  auto owner = NewDocumentOwner(NewWindowOwner(frontier));
  uint64_t before = NativeMessageCopyCharges();
  auto kept = ReserveNativeMessageCopy(owner, 7);
  ReserveNativeMessageCopy(owner, 100).reset();
  EXPECT_EQ(NativeMessageCopyCharges(), before + 7);
  EXPECT_EQ(OriginalNativeDocumentInventory(owner), (NativeDocumentInventory{false, true, false})) << "the kept one still counts";
  kept.reset();
  EXPECT_EQ(NativeMessageCopyCharges(), before);
  EXPECT_EQ(OriginalNativeDocumentInventory(owner), (NativeDocumentInventory{true, true, true}));
}

}  // namespace
}  // namespace kiv::shell::webview
