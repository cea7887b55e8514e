#include "clients/workspace/rows.h"

#include <gtest/gtest.h>

#include "clients/workspace/placement.h"

namespace kiv::clients::workspace {
namespace {

v3::OwnedDisposition Row(std::string issuer, std::string id) {
  v3::OwnedDisposition r;
  r.Issuer = std::move(issuer);
  r.ResourceID = std::move(id);
  return r;
}

TEST(OwnedRows, CanonicalOrder) {
  std::vector<v3::OwnedDisposition> rows = {Row("focus-arbiter", "2"), Row("canvas-coordinator", "10"), Row("session-manager", "10"),
                                            Row("canvas-coordinator", "9"), Row("session-manager", "9")};
  ASSERT_TRUE(sortWorkspaceOwnedDispositions(rows));
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.Issuer + "/" + r.ResourceID);
  EXPECT_EQ(order, (std::vector<std::string>{"session-manager/9", "session-manager/10", "canvas-coordinator/9", "canvas-coordinator/10",
                                             "focus-arbiter/2"}));
  for (const char* bad : {"x1", "", "18446744073709551616"}) {
    std::vector<v3::OwnedDisposition> refused = {Row("focus-arbiter", "2"), Row("session-manager", bad)};
    Status s = sortWorkspaceOwnedDispositions(refused);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(Is(s.error(), errWorkspaceOwnerJoinIncomplete()));
    EXPECT_EQ(refused[0].Issuer, "focus-arbiter") << "left unsorted";
  }
  std::vector<v3::OwnedDisposition> stranger = {Row("someone", "1")};
  EXPECT_FALSE(sortWorkspaceOwnedDispositions(stranger));
}

TEST(OwnedRows, CompletionFactWords) {
  struct Case {
    uint64_t op;
    uint8_t state;
    bool err;
    std::string word;
    std::optional<std::string> id;
  } cases[] = {{1, 1, false, "pending", "1"},    {2, 2, false, "succeeded", "2"}, {3, 3, false, "failed", "3"}, {4, 4, false, "unsupported", "4"},
               {5, 0, false, "unknown", "5"},    {6, 9, false, "unknown", "6"},   {7, 2, true, "failed", "7"},  {0, 2, false, "succeeded", std::nullopt}};
  for (const Case& c : cases) {
    v3::OwnedCompletionFact f = workspaceCompletionFact(c.op, c.state, c.err ? std::optional(Error::New("x")) : std::nullopt);
    EXPECT_EQ(f.State, c.word) << int(c.state);
    EXPECT_EQ(f.OperationID, c.id) << c.op;
  }
}

sessions::ResourceIdentity Id(uint64_t resource, std::string session, uint64_t generation = 1) { return {"doc", 4, std::move(session), generation, resource}; }

sessions::CompletionFact Fact(sessions::CompletionState s, uint64_t op = 1) { return {op, s, std::nullopt}; }

struct Inventory {
  sessions::OwnedSnapshot snapshot;
  std::vector<v3::SessionProjection> projections = {{"a", 1, "rdp", "connected", true, true}, {"b", 1, "rdp", "disconnected", false, false}};
  std::map<std::string, ManagerSessionMeta> meta = {{"a", {"a", "rdp", true, "doc", 4}}, {"b", {"b", "rdp", true, "doc", 4}}};
  Inventory() {
    snapshot.DocumentID = "doc";
    snapshot.DocumentEpoch = 4;
    snapshot.CoverageComplete = true;
    snapshot.Sessions = {{0, "a", 1, "connected", {}, {}, {}}};
    snapshot.ActiveHandles = {Id(10, "a")};
  }
  Result<OwnedRows> Rows() { return workspaceManagerOwnedDispositions(meta, projections, snapshot); }
};

TEST(OwnedRows, SessionManagerRows) {
  Inventory inv;
  sessions::RetiredHandle retired{Id(9, "b"), "outgoing", Fact(sessions::CompletionState::kSucceeded), {}, false,
                                  Fact(sessions::CompletionState::kSucceeded, 0), {}, {}, 1};
  inv.snapshot.RetiredHandles = {retired};
  Result<OwnedRows> r = inv.Rows();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[0].ResourceID, "9") << "resource 9 before 10";
  EXPECT_EQ(r->rows[0].Disposition, "retired");
  EXPECT_EQ(r->rows[0].HandleState, "retired");
  EXPECT_FALSE(r->rows[0].Done->OperationID) << "operation id 0 has none";
  EXPECT_EQ(r->rows[1].Disposition, "active");
  EXPECT_TRUE(r->complete);

  struct Case {
    const char* name;
    std::function<void(Inventory&)> change;
    std::string disposition;  // of the retired row; empty: refused
    bool complete;
  } cases[] = {
      {"close succeeded, done pending", [](Inventory& i) { i.snapshot.RetiredHandles[0].Done.State = sessions::CompletionState::kPending; }, "outgoing",
       false},
      {"a failed close in the history",
       [](Inventory& i) { i.snapshot.RetiredHandles[0].CloseHistory = {Fact(sessions::CompletionState::kFailed)}; }, "retired", false},
      {"a succeeded close with an error", [](Inventory& i) { i.snapshot.RetiredHandles[0].Close.Err = Error::New("close"); }, "failed-cleanup", false},
      {"a pending open", [](Inventory& i) { i.snapshot.PendingOpens = {{Id(11, "c"), sessions::CompletionState::kNone}}; }, "retired", false},
      {"a succeeded pending open", [](Inventory& i) { i.snapshot.PendingOpens = {{Id(11, "c"), sessions::CompletionState::kSucceeded}}; }, "", false},
      {"a connected session without a handle", [](Inventory& i) { i.snapshot.ActiveHandles.clear(); }, "", false},
      {"another provider", [](Inventory& i) { i.meta["a"].provider = "stream"; }, "", false},
      {"metadata of another epoch", [](Inventory& i) { i.meta["a"].documentEpoch = 5; }, "", false},
      {"a resource id twice", [](Inventory& i) { i.snapshot.RetiredHandles[0].Identity.ResourceID = 10; }, "", false},
      {"257 entries",
       [](Inventory& i) {
         for (uint64_t n = 0; n < 256; ++n) i.snapshot.PendingOpens.push_back({Id(100 + n, "p" + std::to_string(n)), sessions::CompletionState::kPending});
       },
       "", false},
  };
  for (const Case& c : cases) {
    Inventory i;
    i.snapshot.RetiredHandles = {retired};
    c.change(i);
    Result<OwnedRows> got = i.Rows();
    if (c.disposition.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(Is(got.error(), errWorkspaceOwnerJoinIncomplete())) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    const v3::OwnedDisposition* row = nullptr;
    for (const auto& x : got->rows) {
      if (x.ResourceID == "9") row = &x;
    }
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->Disposition, c.disposition) << c.name;
    EXPECT_EQ(got->complete, c.complete) << c.name;
  }
}

}  // namespace
}  // namespace kiv::clients::workspace
