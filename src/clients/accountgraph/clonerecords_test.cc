// The clone receipt index: the receipt checks one mutation at a time, what the request digest
// covers, the canonical clone encoding, and the committed-clone lookup over a real account vault
// on a fake clock.
#include "clients/accountgraph/clonerecords.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "clients/accountgraph/coordinator.h"
#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/records.h"
#include "clients/accountgraph/store_testing.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::accountgraph {
namespace {

const std::string kOp = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kScope(64, 'a');
std::string Hex(char c) { return std::string(64, c); }

json::Value Mapping(const std::string& kind, const std::string& from, const std::string& to) {
  return json::Object{{"kind", kind}, {"sourceId", from}, {"destinationId", to}};
}

json::Value Counts(std::uint64_t profiles, std::uint64_t favorites) {
  json::Object out;
  for (std::string_view kind : kRecordKinds) {
    out.push_back({std::string(kind), kind == "profile" ? profiles : kind == "favorite" ? favorites : std::uint64_t{0}});
  }
  return out;
}

// A valid receipt of a clone of profile p1 (and its favorite, and one reused tag) into kScope.
json::Value Receipt(const std::string& scope = kScope, std::uint64_t before = 0, const std::string& after_digest = Hex('2')) {
  json::Value r = json::Object{
      {"operationId", kOp},
      {"requestDigest", ""},
      {"source", json::Object{{"kind", "local"}, {"scopeKey", Hex('b')}, {"lifecycleEpoch", std::uint64_t{0}},
                              {"graphGeneration", std::uint64_t{3}}, {"graphDigest", Hex('c')}}},
      {"destination", json::Object{{"kind", "account"}, {"scopeKey", scope}, {"lifecycleEpoch", std::uint64_t{1}},
                                   {"beforeGeneration", before}, {"afterGeneration", before + 1},
                                   {"beforeDigest", Hex('1')}, {"afterDigest", after_digest}}},
      {"selection", json::Object{{"mode", "roots"}, {"roots", json::Array{json::Object{{"kind", "profile"}, {"id", "p1"}}}}}},
      {"closureDigest", Hex('d')},
      {"inventoryDigest", Hex('e')},
      {"policyDigest", Hex('f')},
      {"mappings", json::Array{Mapping("favorite", "p1", "q1"), Mapping("profile", "p1", "q1"), Mapping("tag", "t", "t")}},
      {"createdCounts", Counts(1, 1)},
      {"reusedTagCount", std::uint64_t{1}},
      {"committedAt", "2026-03-02T10:00:00.000Z"},
      {"expiresAt", "2026-03-09T10:00:00.000Z"},
      {"pendingThrough", std::uint64_t{0}}};
  *r.Find("requestDigest") = *managedCloneRequestDigest(r);
  return r;
}

void Redigest(json::Value& r) {
  Result<std::string> d = managedCloneRequestDigest(r);
  if (d) *r.Find("requestDigest") = *d;
}

TEST(CloneReceipt, OneMutationAtATime) {
  ASSERT_TRUE(validManagedCloneReceipt(kScope, Receipt()));
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
  } cases[] = {
      {"expires 7 days and 1 ms later", [](json::Value& r) { *r.Find("expiresAt") = "2026-03-09T10:00:00.001Z"; }},
      {"committed without milliseconds", [](json::Value& r) { *r.Find("committedAt") = "2026-03-02T10:00:00Z"; }},
      {"no counts but a new generation",
       [](json::Value& r) {
         *r.Find("createdCounts") = Counts(0, 0);
         *r.Find("mappings") = json::Array{Mapping("tag", "t", "t")};
       }},
      {"counts but the same digests", [](json::Value& r) { *r.Find("destination")->Find("afterDigest") = Hex('1'); }},
      {"counts but a generation up by two", [](json::Value& r) { *r.Find("destination")->Find("afterGeneration") = std::uint64_t{2}; }},
      {"an archive id on an account source",
       [](json::Value& r) {
         *r.Find("source")->Find("kind") = "account";
         *r.Find("source")->Find("lifecycleEpoch") = std::uint64_t{1};
         r.Find("source")->if_object()->push_back({"archiveId", kOp});
         Redigest(r);
       }},
      {"a retained source without an archive id",
       [](json::Value& r) {
         *r.Find("source")->Find("kind") = "retained";
         *r.Find("source")->Find("lifecycleEpoch") = std::uint64_t{1};
         Redigest(r);
       }},
      {"an account destination of epoch 0", [](json::Value& r) { *r.Find("destination")->Find("lifecycleEpoch") = std::uint64_t{0}, Redigest(r); }},
      {"a tag mapped to another id", [](json::Value& r) { *r.Find("mappings")->if_array()->at(2).Find("destinationId") = "u"; }},
      {"two profiles to one destination",
       [](json::Value& r) {
         r.Find("mappings")->if_array()->insert(r.Find("mappings")->if_array()->begin() + 2, Mapping("profile", "p2", "q1"));
         *r.Find("createdCounts")->Find("profile") = std::uint64_t{2};
       }},
      {"mappings out of order", [](json::Value& r) { std::swap(r.Find("mappings")->if_array()->at(0), r.Find("mappings")->if_array()->at(1)); }},
      {"a favorite off its profile's destination", [](json::Value& r) { *r.Find("mappings")->if_array()->at(0).Find("destinationId") = "q2"; }},
      {"a root without a mapping",
       [](json::Value& r) {
         r.Find("selection")->Find("roots")->if_array()->push_back(json::Object{{"kind", "profile"}, {"id", "p9"}});
         Redigest(r);
       }},
      {"tag mappings off the reused count", [](json::Value& r) { *r.Find("reusedTagCount") = std::uint64_t{0}; }},
      {"another destination scope", [](json::Value& r) { *r.Find("destination")->Find("scopeKey") = Hex('9'), Redigest(r); }},
      {"a stale request digest", [](json::Value& r) { *r.Find("requestDigest") = Hex('0'); }},
      {"an operation id that is no service id", [](json::Value& r) { *r.Find("operationId") = "op-1", Redigest(r); }},
      {"an unknown member", [](json::Value& r) { r.if_object()->push_back({"extra", std::uint64_t{1}}); }},
      {"a folder as a root",
       [](json::Value& r) { *r.Find("selection")->Find("roots")->if_array()->at(0).Find("kind") = "folder"; }},
  };
  for (const Case& c : cases) {
    json::Value r = Receipt();
    c.edit(r);
    EXPECT_FALSE(validManagedCloneReceipt(kScope, r)) << c.name;
  }
}

TEST(CloneReceipt, StoredRootsMustBeSorted) {
  json::Value sorted = json::Object{{"mode", "roots"}, {"roots", json::Array{json::Object{{"kind", "profile"}, {"id", "a"}},
                                                                             json::Object{{"kind", "profile"}, {"id", "b"}}}}};
  ASSERT_TRUE(decodeManagedCloneSelection(sorted));
  json::Value unsorted = sorted;
  std::swap(unsorted.Find("roots")->if_array()->at(0), unsorted.Find("roots")->if_array()->at(1));
  EXPECT_FALSE(decodeManagedCloneSelection(unsorted));
}

TEST(CloneReceipt, WhatTheRequestDigestCovers) {
  const std::string base = *managedCloneRequestDigest(Receipt());
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    bool changes;
  } cases[] = {
      {"after generation", [](json::Value& r) { *r.Find("destination")->Find("afterGeneration") = std::uint64_t{9}; }, false},
      {"after digest", [](json::Value& r) { *r.Find("destination")->Find("afterDigest") = Hex('7'); }, false},
      {"mappings", [](json::Value& r) { r.Find("mappings")->if_array()->pop_back(); }, false},
      {"counts", [](json::Value& r) { *r.Find("createdCounts") = Counts(4, 4); }, false},
      {"times", [](json::Value& r) { *r.Find("committedAt") = "2027-01-01T00:00:00.000Z"; }, false},
      {"pending bound", [](json::Value& r) { *r.Find("pendingThrough") = std::uint64_t{7}; }, false},
      {"archive id of a local source", [](json::Value& r) { r.Find("source")->if_object()->push_back({"archiveId", kOp}); }, false},
      {"operation id", [](json::Value& r) { *r.Find("operationId") = "AQEBAQEBAQEBAQEBAQEBAQ"; }, true},
      {"source generation", [](json::Value& r) { *r.Find("source")->Find("graphGeneration") = std::uint64_t{4}; }, true},
      {"source digest", [](json::Value& r) { *r.Find("source")->Find("graphDigest") = Hex('7'); }, true},
      {"before generation", [](json::Value& r) { *r.Find("destination")->Find("beforeGeneration") = std::uint64_t{5}; }, true},
      {"before digest", [](json::Value& r) { *r.Find("destination")->Find("beforeDigest") = Hex('7'); }, true},
  };
  for (const Case& c : cases) {
    json::Value r = Receipt();
    c.edit(r);
    Result<std::string> d = managedCloneRequestDigest(r);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(*d != base, c.changes) << c.name;
  }
}

TEST(CloneCanonical, OnlyTextsUnsignedIntegersObjectsAndArrays) {
  EXPECT_EQ(*encodeCloneCanonicalValue(json::Object{{"b", std::uint64_t{1}}, {"a", json::Array{"x"}}}), R"({"a":["x"],"b":1})");
  for (const char* bad : {"null", "true", "false", "-1", "1.5", "1e3", "9007199254740992", R"({"a":[null]})"}) {
    Result<json::Value> v = json::DecodeStrict(bad, json::Limits(1024, 8, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
    ASSERT_TRUE(v) << bad;
    EXPECT_FALSE(encodeCloneCanonicalValue(*v)) << bad;
  }
}

TEST(CloneReceiptIndex, RefusesRepeatsAndOtherScopes) {
  auto index = [](const std::string& scope, json::Array receipts) {
    return json::Encode(json::Object{{"v", std::int64_t{1}}, {"scopeKey", scope}, {"receipts", std::move(receipts)}}, kRecordWrite);
  };
  EXPECT_TRUE(decodeManagedCloneReceipts(index(kScope, {Receipt()}), kScope));
  EXPECT_FALSE(decodeManagedCloneReceipts(index(kScope, {Receipt(), Receipt()}), kScope));
  EXPECT_FALSE(decodeManagedCloneReceipts(index(Hex('9'), {}), kScope));
  EXPECT_FALSE(decodeManagedCloneReceipts(index(kScope, {}) + " {}", kScope));
}

std::string LinkJson(const std::string& op, const std::string& scope, const std::string& mappings) {
  return R"({"operationId":")" + op + R"(","requestDigest":")" + Hex('1') + R"(","SourceScope":")" + Hex('b') +
         R"(","DestinationScope":")" + scope + R"(","SourceGeneration":3,"DestinationGeneration":1,"SourceDigest":")" +
         Hex('c') + R"(","DestinationDigest":")" + Hex('2') + R"(","Mappings":[)" + mappings + "]}";
}
const std::string kProfileMapping = R"({"Kind":"profile","SourceID":"p1","DestinationID":"q1"})";

TEST(CloneProvenance, VersionsAndLinks) {
  auto v3 = [](const std::string& links) { return R"({"v":3,"scopeKey":")" + kScope + R"(","links":[)" + links + "]}"; };
  Result<managedCloneProvenance> none = decodeCloneProvenance(std::nullopt, kScope);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->V, 3);
  EXPECT_TRUE(none->links.empty());
  Result<managedCloneProvenance> one = decodeCloneProvenance(v3(LinkJson(kOp, kScope, kProfileMapping)), kScope);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->links.size(), 1u);
  EXPECT_EQ(one->links[0].Mappings[0], (CloneMapping{"profile", "p1", "q1"}));
  // Version 2 is read as the links of its receipts.
  const std::string v2 = json::Encode(json::Object{{"v", std::int64_t{2}}, {"scopeKey", kScope}, {"receipts", json::Array{Receipt()}}},
                                      kRecordWrite);
  Result<managedCloneProvenance> old = decodeCloneProvenance(v2, kScope);
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_EQ(old->V, 3);
  ASSERT_EQ(old->links.size(), 1u);
  EXPECT_EQ(old->links[0].DestinationGeneration, 1u);
  EXPECT_EQ(old->links[0].Mappings.size(), 3u);
  struct Case {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"version 1", R"({"v":1,"scopeKey":")" + kScope + R"(","links":[]})"},
      {"version 4", R"({"v":4,"scopeKey":")" + kScope + R"(","links":[]})"},
      {"another scope", v3("").replace(v3("").find(kScope), 64, Hex('9'))},
      {"a link to another scope", v3(LinkJson(kOp, Hex('9'), kProfileMapping))},
      {"two links of one operation", v3(LinkJson(kOp, kScope, kProfileMapping) + "," + LinkJson(kOp, kScope, kProfileMapping))},
      {"a mapping of no record kind", v3(LinkJson(kOp, kScope, R"({"Kind":"widget","SourceID":"a","DestinationID":"b"})"))},
      {"two mappings onto one tag",
       v3(LinkJson(kOp, kScope, R"({"Kind":"tag","SourceID":"a","DestinationID":"t"},{"Kind":"tag","SourceID":"b","DestinationID":"t"})"))},
      {"an unknown member", v3("").insert(1, R"("x":1,)")},
  };
  for (const Case& c : refused) {
    Result<managedCloneProvenance> r = decodeCloneProvenance(c.bytes, kScope);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrMalformed())) << c.name;
  }
  Result<managedCloneProvenance> big = decodeCloneProvenance(v3("") + std::string(524289 - v3("").size(), ' '), kScope);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), vault::privatefile::ErrStorageFailure()));
  // The category check reads the provenance against the vault's own scope record.
  vault::Records r;
  PutRecordBytes(r, kScopeRecordKey, R"({"kind":"account","scopeKey":")" + kScope + R"("})");
  PutRecordBytes(r, kCloneProvenanceKey, v3(LinkJson(kOp, kScope, kProfileMapping)));
  EXPECT_TRUE(validateManagedCategories(r));
  PutRecordBytes(r, kCloneProvenanceKey, R"({"v":4})");
  EXPECT_TRUE(Is(validateManagedCategories(r).error(), ErrMalformed()));
}

class CloneLookupTest : public testing::DataRootTest {
 protected:
  CloneLookupTest() : clock_(*timefmt::Parse("2026-03-02T10:00:00.000Z")) {}
  void SetUp() override {
    DataRootTest::SetUp();
    access_ = Create(Account(1), &clock_);
    store_ = *managedStoreForAccess(access_);
    // One local change brings the graph to generation 1, the clone's after state.
    profile::SyncRecord tag;
    tag.Tag.emplace(testing::Tag("t"));
    tag.Tag->Revision = {};
    Result<VerifiedLocalChangeSet> plan = access_.Purpose->PrepareLocal({{tag}, std::nullopt});
    ASSERT_TRUE(plan && access_.Local->Apply(*plan));
  }
  void TearDown() override { access_.Store->Close(); }
  std::string GraphDigest() {
    std::string out;
    EXPECT_TRUE(store_->Hold([&](vault::ManagedHold& hold) {
      vault::Records r = CopyRecords(hold.records());
      std::string g = testing::Text(r, kGraphKey);
      out = encoding::HexEncode(ByteView(crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(g.data()), g.size()))));
      vault::WipeRecords(r);
      return Ok();
    }));
    return out;
  }
  Status PutIndex(const json::Value& receipt) {
    return update(*store_, store_->epoch, false, [&](vault::Records& r) {
      PutRecordBytes(r, kCloneReceiptsKey,
                     json::Encode(json::Object{{"v", std::int64_t{1}}, {"scopeKey", store_->scopeKey}, {"receipts", json::Array{receipt}}},
                                  kRecordWrite));
      return Ok();
    });
  }
  FakeClock clock_;
  Access access_;
  std::shared_ptr<managedGraphStore> store_;
};

TEST_F(CloneLookupTest, FoundUntilItExpiresAndAfterLaterEdits) {
  ASSERT_TRUE(PutIndex(Receipt(store_->scopeKey, 0, GraphDigest())));
  Result<CloneLookup> found = access_.Clone->LookupCommitted(kOp);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(found->found);
  EXPECT_EQ(found->outcome.Action, "cloneLocal");
  EXPECT_EQ(found->outcome.DestinationGeneration, 1u);
  EXPECT_EQ(found->outcome.CreatedCounts, (CloneCounts{1, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(found->outcome.ReusedTagCount, 1u);
  EXPECT_FALSE(access_.Clone->LookupCommitted("AQEBAQEBAQEBAQEBAQEBAQ")->found);
  // A later edit raises the generation: still found.
  profile::SyncRecord tag;
  tag.Tag.emplace(testing::Tag("u"));
  tag.Tag->Revision = {};
  Result<VerifiedLocalChangeSet> plan = access_.Purpose->PrepareLocal({{tag}, std::nullopt});
  ASSERT_TRUE(plan && access_.Local->Apply(*plan));
  EXPECT_TRUE(access_.Clone->LookupCommitted(kOp)->found);
  clock_.Advance(std::chrono::hours(24 * 7) - std::chrono::milliseconds(1));
  EXPECT_TRUE(access_.Clone->LookupCommitted(kOp)->found);
  clock_.Advance(std::chrono::milliseconds(1));  // exactly at expiresAt
  Result<CloneLookup> expired = access_.Clone->LookupCommitted(kOp);
  ASSERT_TRUE(expired);
  EXPECT_FALSE(expired->found);
}

TEST_F(CloneLookupTest, AnAfterStateThatIsNotTheGraphsIsRefused) {
  ASSERT_TRUE(PutIndex(Receipt(store_->scopeKey, 0, Hex('2'))));  // generation 1, another digest
  Result<CloneLookup> r = access_.Clone->LookupCommitted(kOp);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrMalformed()));
  ASSERT_TRUE(PutIndex(Receipt(store_->scopeKey, 1, Hex('2'))));  // generation 2, above the graph's
  EXPECT_TRUE(Is(access_.Clone->LookupCommitted(kOp).error(), ErrMalformed()));
}

TEST_F(CloneLookupTest, AVaultWithADamagedIndexDoesNotValidate) {
  json::Value bad = Receipt(store_->scopeKey, 0, GraphDigest());
  *bad.Find("expiresAt") = "2026-03-09T10:00:00.001Z";
  EXPECT_FALSE(PutIndex(bad));
  EXPECT_FALSE(access_.Clone->LookupCommitted(kOp)->found);
}

}  // namespace
}  // namespace kiv::clients::accountgraph
