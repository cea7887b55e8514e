#include "clients/sync/rebase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::clients::sync {
namespace {

const std::string kT = "2026-03-01T09:15:00.250Z";

Candidate Make(std::string wall, int64_t counter, std::string actor, bool deleted, std::optional<std::string> doc,
               std::string incarnation = "tag\0t1") {
  Candidate c;
  c.Revision = profile::Revision{std::move(wall), counter, std::move(actor)};
  c.Deleted = deleted;
  c.Document = std::move(doc);
  c.Incarnation = std::move(incarnation);
  return c;
}

TEST(SyncRebase, Incarnations) {
  Candidate a = Make(kT, 1, "a", false, "{}");
  Candidate b = a;
  b.Incarnation = "tag-other";
  auto r = Rebase(a, b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDifferentIncarnations()));
  a.Incarnation.clear();
  b.Incarnation.clear();
  EXPECT_FALSE(Rebase(a, b));
}

TEST(SyncRebase, EqualRevisions) {
  Candidate a = Make(kT, 5, "a", false, R"({"name":"x","sort":1})");
  Candidate b = Make(kT, 5, "a", false, "{ \"sort\" : 1.0, \"name\" : \"x\" }");
  auto same = Rebase(a, b);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->winner, a);
  EXPECT_FALSE(same->loser);
  for (const Candidate& other : {Make(kT, 5, "a", true, R"({"name":"x","sort":1})"),
                                 Make(kT, 5, "a", false, R"({"name":"y","sort":1})"),
                                 Make(kT, 5, "a", false, "not json")}) {
    auto r = Rebase(a, other);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrDivergentDocuments()));
  }
}

TEST(SyncRebase, LastWriterWins) {
  struct Case {
    Candidate left, right;
    bool right_wins;
  };
  const std::vector<Case> cases = {
      {Make(kT, 5, "a", false, "1"), Make(kT, 6, "a", false, "2"), true},
      {Make(kT, 6, "a", false, "1"), Make(kT, 5, "a", false, "2"), false},
      {Make(kT, 5, "a", false, "1"), Make(kT, 5, "b", false, "2"), true},
      {Make("2026-03-01T09:15:00.251Z", 1, "a", false, "1"), Make(kT, 9, "z", false, "2"), false},
      // A live credential metadata version with the newer revision loses to its tombstone.
      {Make(kT, 9, "a", false, "{}", std::string("credentialMetadata\0c1", 21)),
       Make(kT, 1, "a", true, "null", std::string("credentialMetadata\0c1", 21)), true},
      {Make(kT, 1, "a", true, "null", std::string("credentialMetadata\0c1", 21)),
       Make(kT, 9, "a", false, "{}", std::string("credentialMetadata\0c1", 21)), false},
      // Any other kind: the newer revision wins, tombstone or not.
      {Make(kT, 9, "a", false, "{}"), Make(kT, 1, "a", true, "null"), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = Rebase(cases[i].left, cases[i].right);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->winner, cases[i].right_wins ? cases[i].right : cases[i].left) << i;
    ASSERT_TRUE(r->loser) << i;
    EXPECT_EQ(*r->loser, cases[i].right_wins ? cases[i].left : cases[i].right) << i;
  }
  // An absent document stays absent, an empty one empty.
  auto kept = Rebase(Make(kT, 1, "a", false, std::nullopt), Make(kT, 2, "a", false, ""));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->winner.Document, std::optional<std::string>(""));
  EXPECT_EQ(kept->loser->Document, std::nullopt);
}

TEST(SyncRebase, JSONEquality) {
  EXPECT_TRUE(jsonValueEqual("", ""));
  EXPECT_FALSE(jsonValueEqual("", "{}"));
  EXPECT_TRUE(jsonValueEqual(R"({"a":1,"a":2})", R"({"a":2})"));
  EXPECT_TRUE(jsonValueEqual(R"([1,{"b":[true,null]}])", R"([ 1.0 , { "b" : [ true , null ] } ])"));
  EXPECT_TRUE(jsonValueEqual(R"("\u0041")", R"("A")"));
  EXPECT_FALSE(jsonValueEqual("[1,2]", "[2,1]"));
  EXPECT_FALSE(jsonValueEqual("{", "{"));
  EXPECT_FALSE(jsonValueEqual("1", "\"1\""));
}

TEST(SyncRebase, CredentialReferences) {
  std::set<std::string> ids;
  ASSERT_TRUE(collectCredentialIDs(
      R"({"credentialId":"c1","defaults":{"credentialId":"c2","list":[{"credentialId":"c3"},{"credentialId":""}]},)"
      R"("CredentialId":"no","other":{"credentialId":7}})",
      ids));
  EXPECT_EQ(ids, (std::set<std::string>{"c1", "c2", "c3"}));
  auto bad = collectCredentialIDs("{", ids);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrRepositoryUnavailable()));
}

}  // namespace
}  // namespace kiv::clients::sync
