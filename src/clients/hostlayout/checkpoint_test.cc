#include "clients/hostlayout/checkpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::clients::hostlayout {
namespace {

// The smallest checkpoint Decode takes, with `extra` members spliced in before the closing brace.
std::string Doc(const std::string& extra = "", const std::string& anchors = R"({"computers":0,"tasks":1.5,"you":0})",
                const std::string& route = R"({"kind":"master"})") {
  return R"({"version":1,"sessionVisible":false,"destination":"computers","route":)" + route +
         R"(,"selectedIds":{},"masterScrollAnchors":)" + anchors + R"(,"detailScrollAnchor":0)" + extra + "}";
}

std::string Outcome(const Result<Checkpoint>& r) { return r ? "ok" : r.error().Text(); }

Result<Checkpoint> DecodeText(const std::string& text) { return Decode(AsBytes(text)); }

TEST(LayoutCheckpoint, EncodesInMemberOrderAndDecodesBack) {
  Checkpoint c;
  c.Version = 1;
  c.SessionVisible = true;
  c.Destination = "tasks";
  c.Route = {"detail", "task-7"};
  c.SelectedIDs = {{"you", "me"}, {"computers", "pc-1"}};
  c.MasterScrollAnchors = {{"tasks", 12.5}};
  c.DetailScrollAnchor = 3;
  c.OpenOverlayID = "menu <1>";
  c.DesiredArrangement = "2x2";
  c.Draft = {{"editor.port", json::Value(std::int64_t{3389})},
             {"delete.expectedLibraryRevision", json::Value(std::int64_t{9007199254740991})},
             {"computers.search", json::Value("a&b")},
             {"editor.shared", json::Value(true)},
             {"editor.name", json::Value()}};
  auto bytes = Encode(c);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  // The anchors the checkpoint did not give are written as 0; maps by key; no HTML escaping.
  EXPECT_EQ(
      AsText(*bytes),
      R"({"version":1,"sessionVisible":true,"destination":"tasks","route":{"kind":"detail","entityId":"task-7"},)"
      R"("selectedIds":{"computers":"pc-1","you":"me"},"masterScrollAnchors":{"computers":0,"tasks":12.5,"you":0},)"
      R"("detailScrollAnchor":3,"openOverlayId":"menu <1>","desiredArrangement":"2x2","draft":{)"
      R"("computers.search":"a&b","delete.expectedLibraryRevision":9007199254740991,"editor.name":null,)"
      R"("editor.port":3389,"editor.shared":true}})");
  auto back = Decode(*bytes);
  ASSERT_TRUE(back) << back.error().Text();
  auto again = Encode(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(AsText(*again), AsText(*bytes));
}

TEST(LayoutCheckpoint, DecodeRefusesWhatTheRecordForbids) {
  struct Row {
    std::string name;
    std::string text;
    bool ok;
  };
  const std::string rev = R"(,"draft":{"delete.expectedLibraryRevision":)";
  const std::vector<Row> rows = {
      {"smallest", Doc(), true},
      {"anchors without you", Doc("", R"({"computers":0,"tasks":0})"), false},
      {"a null anchor", Doc("", R"({"computers":0,"tasks":0,"you":null})"), false},
      {"an anchor of another key", Doc("", R"({"computers":0,"tasks":0,"you":0,"me":0})"), false},
      {"a negative anchor", Doc("", R"({"computers":-1,"tasks":0,"you":0})"), false},
      {"detail without entity", Doc("", R"({"computers":0,"tasks":0,"you":0})", R"({"kind":"detail"})"), false},
      {"detail with entity", Doc("", R"({"computers":0,"tasks":0,"you":0})", R"({"kind":"detail","entityId":"x"})"),
       true},
      {"master with entity", Doc("", R"({"computers":0,"tasks":0,"you":0})", R"({"kind":"master","entityId":"x"})"),
       false},
      {"route with another member", Doc("", R"({"computers":0,"tasks":0,"you":0})", R"({"kind":"master","x":1})"),
       false},
      {"entity of 1,025 bytes",
       Doc("", R"({"computers":0,"tasks":0,"you":0})",
           R"({"kind":"detail","entityId":")" + std::string(1025, 'e') + "\"}"),
       false},
      {"draft key outside the table", Doc(R"(,"draft":{"editor.colour":"red"})"), false},
      {"draft value object", Doc(R"(,"draft":{"editor.name":{}})"), false},
      {"draft value array", Doc(R"(,"draft":{"editor.name":[]})"), false},
      {"draft value null", Doc(R"(,"draft":{"editor.name":null})"), true},
      {"revision 1.5", Doc(rev + "1.5}"), false},
      {"revision -1", Doc(rev + "-1}"), false},
      {"revision 2^53", Doc(rev + "9007199254740992}"), false},
      {"revision 2^53-1", Doc(rev + "9007199254740991}"), true},
      {"revision a text", Doc(rev + "\"4\"}"), false},
      {"delete profile empty", Doc(R"(,"draft":{"delete.profileId":""})"), false},
      {"delete profile a number", Doc(R"(,"draft":{"delete.profileId":4})"), false},
      {"arrangement 3x1", Doc(R"(,"desiredArrangement":"3x1")"), false},
      {"arrangement empty", Doc(R"(,"desiredArrangement":"")"), false},
      {"arrangement 1x2", Doc(R"(,"desiredArrangement":"1x2")"), true},
      {"overlay empty", Doc(R"(,"openOverlayId":"")"), false},
      {"focus key of 1,024 bytes", Doc(R"(,"focusRestorationKey":")" + std::string(1024, 'k') + "\""), true},
      {"focus key of 1,025 bytes", Doc(R"(,"focusRestorationKey":")" + std::string(1025, 'k') + "\""), false},
      {"selected id of another key", Doc("").replace(Doc("").find("{}"), 2, R"({"me":"x"})"), false},
      {"selected id empty", Doc("").replace(Doc("").find("{}"), 2, R"({"you":""})"), false},
      {"a null optional member", Doc(R"(,"openOverlayId":null)"), false},
      {"an unknown member", Doc(R"(,"extra":1)"), false},
      {"version 2", "{\"version\":2" + Doc().substr(std::string("{\"version\":1").size()), false},
      {"destination other", Doc().replace(Doc().find("computers"), 9, "library"), false},
      {"text after the object", Doc() + " x", false},
      {"white space after the object", Doc() + " \n", true},
      {"duplicate member", Doc(R"(,"detailScrollAnchor":1)"), false},
      {"not UTF-8", Doc(",\"openOverlayId\":\"\xff\""), false},
      {"empty", "", false},
      {"an array", "[]", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Outcome(DecodeText(row.text)), row.ok ? "ok" : "layout checkpoint rejected") << row.name;
  }
}

TEST(LayoutCheckpoint, SizeIsBoundedBeforeParsingAndWhenEncoding) {
  // A decodable document padded with white space to exactly 65,536 bytes, and one byte more.
  std::string padded = Doc();
  padded.insert(1, std::string(kMaxCheckpointBytes - padded.size(), ' '));
  ASSERT_EQ(padded.size(), kMaxCheckpointBytes);
  EXPECT_TRUE(DecodeText(padded));
  EXPECT_FALSE(DecodeText(" " + padded));
  // A checkpoint whose encoding passes 65,536 bytes is refused by Encode and Validate alike.
  Checkpoint c;
  c.Version = 1;
  c.Destination = "you";
  c.Route.Kind = "master";
  for (const char* key : {"computers.search", "computers.folder", "computers.tag", "computers.section", "editor.name",
                          "editor.host", "editor.policy", "editor.transport", "editor.clipboard", "editor.protocol",
                          "editor.contextMode", "editor.profileId", "editor.credentialId", "editor.credentialName",
                          "editor.credentialUsername", "editor.knownHostsScope"}) {
    c.Draft[key] = json::Value(std::string(4096, 'd'));
  }
  EXPECT_FALSE(Encode(c));
  EXPECT_FALSE(Validate(c));
  c.Draft.erase("editor.host");
  EXPECT_TRUE(Encode(c));
}

TEST(LayoutCheckpoint, EncodeFillsAnchorsThatDecodeRequires) {
  Checkpoint c;
  c.Version = 1;
  c.Destination = "computers";
  c.Route.Kind = "master";
  c.MasterScrollAnchors = {{"computers", 4}, {"tasks", 1}};
  EXPECT_TRUE(Validate(c));  // a given anchor is checked; a missing one is not required here
  auto bytes = Encode(c);
  ASSERT_TRUE(bytes);
  auto back = Decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->MasterScrollAnchors.at("you"), 0);
  EXPECT_EQ(back->MasterScrollAnchors.at("computers"), 4);
  // An empty arrangement is simply left out; an invalid record is refused by Encode.
  EXPECT_EQ(AsText(*bytes).find("desiredArrangement"), std::string_view::npos);
  c.Version = 2;
  EXPECT_EQ(Encode(c).error().Text(), "layout checkpoint rejected");
}

Checkpoint At(const std::string& destination) {
  Checkpoint c;
  c.Version = 1;
  c.Destination = destination;
  c.Route.Kind = "master";
  return c;
}

std::string Text(const Status& s) { return s ? "ok" : s.error().Text(); }
std::string Text(const Result<Checkpoint>& r) { return r ? "ok " + r->Destination : r.error().Text(); }

TEST(LayoutCheckpointOwner, RegistersOnlyNewerGenerations) {
  Owner owner;
  EXPECT_EQ(Text(owner.Register({0, 1})), "layout document generation rejected");
  EXPECT_EQ(Text(owner.Register({1, 0})), "layout document generation rejected");
  EXPECT_EQ(Text(owner.Register({1, 5})), "ok");
  EXPECT_EQ(Text(owner.Register({1, 5})), "layout document generation rejected");
  EXPECT_EQ(Text(owner.Register({1, 4})), "layout document generation rejected");
  EXPECT_TRUE(owner.Current({1, 5}));
  EXPECT_EQ(Text(owner.Register({2, 1})), "ok");  // another line
  EXPECT_EQ(Text(owner.Register({1, 6})), "ok");
  EXPECT_FALSE(owner.Current({1, 5}));
  EXPECT_TRUE(owner.Current({1, 6}));
}

TEST(LayoutCheckpointOwner, ANewGenerationRestoresThePreviousSaveOnce) {
  Owner owner;
  const Document g1{7, 1}, g2{7, 2};
  ASSERT_TRUE(owner.Register(g1));
  EXPECT_EQ(Text(owner.Save(g1, At("tasks"))), "ok");
  EXPECT_EQ(Text(owner.Save(g1, At("you"))), "ok");                                 // the same generation saves again
  EXPECT_EQ(Text(owner.Restore(g1, true)), "layout document generation rejected");  // never its own save
  owner.Retire(g1);
  EXPECT_EQ(Text(owner.Save(g1, At("you"))), "layout document generation rejected");
  ASSERT_TRUE(owner.Register(g2));
  // Saving before restoring would lose g1's checkpoint.
  EXPECT_EQ(Text(owner.Save(g2, At("computers"))), "layout core resync required");
  EXPECT_EQ(Text(owner.Restore(g2, false)), "layout core resync required");
  EXPECT_EQ(Text(owner.Restore(g1, true)), "layout document generation rejected");
  EXPECT_EQ(Text(owner.Restore(g2, true)), "ok you");
  EXPECT_EQ(Text(owner.Restore(g2, true)), "layout checkpoint already consumed");
  EXPECT_EQ(Text(owner.Save(g2, At("computers"))), "ok");
  EXPECT_EQ(Text(owner.Save(g2, At("nowhere"))), "layout checkpoint rejected");
  const Document g3{7, 3};
  ASSERT_TRUE(owner.Register(g3));
  EXPECT_EQ(Text(owner.Restore(g3, true)), "ok computers");
}

TEST(LayoutCheckpointOwner, NothingSavedIsUnavailableThenConsumed) {
  Owner owner;
  ASSERT_TRUE(owner.Register({3, 1}));
  EXPECT_EQ(Text(owner.Restore({3, 1}, true)), "layout checkpoint unavailable");
  EXPECT_EQ(Text(owner.Restore({3, 1}, true)), "layout checkpoint already consumed");
  EXPECT_EQ(Text(owner.Restore({4, 1}, true)), "layout document generation rejected");  // no slot
}

TEST(LayoutCheckpointOwner, DropAllAndForget) {
  Owner owner;
  ASSERT_TRUE(owner.Register({1, 1}));
  ASSERT_TRUE(owner.Save({1, 1}, At("tasks")));
  ASSERT_TRUE(owner.Register({2, 1}));
  ASSERT_TRUE(owner.Save({2, 1}, At("tasks")));
  owner.DropAll();
  EXPECT_FALSE(owner.Current({1, 1}));
  EXPECT_EQ(Text(owner.Save({1, 1}, At("you"))), "layout document generation rejected");
  // The next generation finds nothing: the checkpoint was wiped.
  ASSERT_TRUE(owner.Register({1, 2}));
  EXPECT_EQ(Text(owner.Restore({1, 2}, true)), "layout checkpoint unavailable");
  owner.Forget(2);
  EXPECT_FALSE(owner.Current({2, 1}));
  EXPECT_EQ(Text(owner.Register({2, 1})), "ok");  // a forgotten line starts over
}

}  // namespace
}  // namespace kiv::clients::hostlayout
