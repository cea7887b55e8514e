#include "clients/accountgraph/graph.h"

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "clients/accountgraph/graph_testing.h"
#include "contract/boundary/bounded_scan.h"
#include "contract/validation/registry.h"

namespace kiv::clients::accountgraph {
namespace {

using testing::kOtherScope;
using testing::kScope;

std::string EmptyDocument(const std::string& scope = kScope) {
  return R"({"v":2,"scopeKey":")" + scope +
         R"(","graphGeneration":0,"records":{"profile":{},"folder":{},"tag":{},"favorite":{},"template":{},"broker":{},"credentialMetadata":{},"providerFolderOverlay":{}}})";
}

// The empty document with the tag map replaced.
std::string WithTags(const std::string& tags) {
  std::string doc = EmptyDocument();
  doc.replace(doc.find(R"("tag":{})"), 8, R"("tag":)" + tags);
  return doc;
}

TEST(GraphV2, EmptyGraphRoundTrips) {
  Result<std::string> bytes = Encode(kScope, EmptyGraph(kScope));
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(*bytes, EmptyDocument());
  Result<GraphV2> back = Decode(*bytes, kScope);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, EmptyGraph(kScope));
}

TEST(GraphV2, RecordsRoundTripInKeyOrderWithEscapes) {
  GraphV2 g = EmptyGraph(kScope);
  g.GraphGeneration = 7;
  (*g.Records.Folders)["f-b"] = testing::Folder("f-b", "B <&> \u2028");
  (*g.Records.Folders)["f-a"] = testing::Folder("f-a");
  (*g.Records.Profiles)["p-ssh"] = testing::SshProfile();
  (*g.Records.Tags)["prod"] = testing::Tag("prod");
  Result<std::string> bytes = Encode(kScope, g);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_LT(bytes->find(R"("f-a":)"), bytes->find(R"("f-b":)"));
  EXPECT_NE(bytes->find(R"(B \u003c\u0026\u003e \u2028)"), std::string::npos) << *bytes;
  Result<GraphV2> back = Decode(*bytes, kScope);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, g);
  Result<std::string> again = Encode(kScope, *back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bytes);
}

TEST(GraphV2, NullMapEncodesAndFailsIncomplete) {
  GraphV2 g = EmptyGraph(kScope);
  g.Records.Brokers.reset();
  Result<std::string> bytes = Encode(kScope, g);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(Is(bytes.error(), ErrGraphIncomplete()));
}

TEST(GraphV2, ByteLimitIsInclusive) {
  std::string doc = EmptyDocument();
  std::string padded = doc.substr(0, doc.size() - 1) + std::string(kGraphMaxBytes - doc.size(), ' ') + "}";
  ASSERT_EQ(padded.size(), kGraphMaxBytes);
  EXPECT_TRUE(Decode(padded, kScope));
  padded.insert(padded.size() - 1, " ");
  Result<GraphV2> over = Decode(padded, kScope);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), contract::boundary::ErrBytesLimit()));
  EXPECT_EQ(over.error().Text(), "graph raw validation: BYTES_LIMIT");
}

struct Refusal {
  const char* name;
  std::string document;
  std::string text;  // the whole error text, or its beginning when it ends with "*"
};

TEST(GraphV2, RefusalsTable) {
  const std::string live_tag = R"({"type":"tag","id":"work","revision":{"wallTime":"2026-03-02T10:00:00.000Z","counter":0,"actorId":"a"},"deleted":false,"doc":{"name":"work","updatedAt":"2026-03-02T10:00:00.000Z"}})";
  auto tag_with = [&](const std::string& from, const std::string& to) {
    std::string t = live_tag;
    t.replace(t.find(from), from.size(), to);
    return WithTags(R"({"work":)" + t + "}");
  };
  std::string doc = EmptyDocument();
  std::vector<Refusal> cases = {
      {"other scope", EmptyDocument(kOtherScope), "graph scope does not match native scope"},
      {"scope member spelled ScopeKey",
       [&] {
         std::string d = doc;
         d.replace(d.find("scopeKey"), 8, "ScopeKey");
         return d;
       }(),
       "graph scope does not match native scope"},
      {"version 3", [&] { std::string d = doc; d.replace(d.find("\"v\":2"), 5, "\"v\":3"); return d; }(),
       "graph closed aggregate is incomplete"},
      {"missing overlay map",
       [&] { std::string d = doc; d.replace(d.find(",\"providerFolderOverlay\":{}"), 27, ""); return d; }(),
       "graph closed aggregate is incomplete"},
      {"null map", WithTags("null"), "graph closed aggregate is incomplete"},
      {"generation 2^53", [&] { std::string d = doc; d.replace(d.find("\"graphGeneration\":0"), 19, "\"graphGeneration\":9007199254740992"); return d; }(),
       "graph closed aggregate is incomplete"},
      {"ninth map", [&] { std::string d = doc; d.insert(d.size() - 2, ",\"extra\":{}"); return d; }(),
       "graph typed decode: *"},
      {"fifth root member", [&] { std::string d = doc; d.insert(d.size() - 1, ",\"extra\":1"); return d; }(),
       "graph typed decode: *"},
      {"duplicate member", [&] { std::string d = doc; d.insert(1, "\"v\":2,"); return d; }(),
       "graph raw validation: DUPLICATE_KEY"},
      {"byte-order mark", "\xEF\xBB\xBF" + doc, "graph raw validation: BOM_FORBIDDEN"},
      {"trailing data", doc + " {}", "graph raw validation: TRAILING_JSON"},
      {"name differs from key", tag_with(R"("doc":{"name":"work")", R"("doc":{"name":"Work")"),
       "graph tag/work document identity mismatch"},
      {"envelope id differs from key", tag_with(R"("id":"work")", R"("id":"play")"),
       "graph tag/work envelope identity mismatch"},
      {"four members", tag_with(R"("deleted":false,)", ""), "graph tag/work envelope malformed"},
      {"seven members", tag_with(R"("deleted":false,)", R"("deleted":false,"restore":null,"Doc":null,)"),
       "graph tag/work envelope malformed"},
      {"tombstone with document", tag_with(R"("deleted":false)", R"("deleted":true)"),
       "graph tag/work tombstone has document"},
      {"updatedAt differs", tag_with(R"("updatedAt":"2026-03-02T10:00:00.000Z")", R"("updatedAt":"2026-03-02T10:00:00.001Z")"),
       "graph tag/work updatedAt does not match revision"},
      {"undeclared member in a document", tag_with(R"("doc":{"name":"work")", R"("doc":{"name":"work","colour":"red")"),
       "graph typed decode: *"},
      {"live without document", tag_with(R"("doc":{"name":"work","updatedAt":"2026-03-02T10:00:00.000Z"})", R"("doc":null)"),
       "graph tag/work live document missing"},
  };
  for (const Refusal& c : cases) {
    Result<GraphV2> got = Decode(c.document, kScope);
    ASSERT_FALSE(got) << c.name;
    if (c.text.back() == '*') {
      EXPECT_EQ(got.error().Text().substr(0, c.text.size() - 1), c.text.substr(0, c.text.size() - 1)) << c.name;
    } else {
      EXPECT_EQ(got.error().Text(), c.text) << c.name;
    }
  }
}

TEST(GraphV2, AcceptedShapes) {
  const std::string tombstone = R"({"work":{"type":"tag","id":"work","revision":{"wallTime":"2026-03-02T10:00:00.000Z","counter":1,"actorId":"a"},"deleted":true,"doc":null}})";
  EXPECT_TRUE(Decode(WithTags(tombstone), kScope));
  // A favorite is named by its document's profileId; a live document without updatedAt passes.
  std::string doc = EmptyDocument();
  doc.replace(doc.find(R"("favorite":{})"), 13,
              R"("favorite":{"p1":{"type":"favorite","id":"p1","revision":{"wallTime":"2026-03-02T10:00:00.000Z","counter":0,"actorId":"a"},"deleted":false,"doc":{"profileId":"p1","sort":0}}})");
  Result<GraphV2> g = Decode(doc, kScope);
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->Records.Favorites->at("p1").Doc.value().ProfileID, "p1");
  EXPECT_FALSE(Decode(doc, ""));
  EXPECT_TRUE(Is(Decode(doc, "").error(), ErrExpectedScopeRequired()));
}

// Every profile fixture of the profile records, in its secret-free form, reads as a live profile of
// a graph and writes again: the strict reading refuses nothing the records' own writer writes.
TEST(GraphV2, ProfileFixturesAreReadWhole) {
  for (const char* name : {"profile-avd.json", "profile-proxmox.json", "profile-rdp.json", "profile-ssh.json",
                           "profile-stream-v1.json", "profile-stream.json", "profile-vnc.json", "profile-windows365.json"}) {
    SCOPED_TRACE(name);
    // The fixture in its secret-free form, as a synced profile holds it.
    profile::SyncConnectionProfile safe = profile::Decode<profile::SyncConnectionProfile>(profile::Fixture(name));
    std::string doc = profile::Encode(safe);
    Result<json::Value> value = contract::validation::DecodeJSONValue(doc);
    ASSERT_TRUE(value);
    const json::Value* id = value->Find("id");
    const json::Value* updated = value->Find("updatedAt");
    ASSERT_TRUE(id && id->is_string());
    std::string wall = updated && updated->is_string() ? *updated->if_string() : "2026-03-02T10:00:00.000Z";
    std::string graph = EmptyDocument();
    graph.replace(graph.find(R"("profile":{})"), 12,
                  R"("profile":{")" + *id->if_string() + R"(":{"type":"profile","id":")" + *id->if_string() +
                      R"(","revision":{"wallTime":")" + wall + R"(","counter":0,"actorId":"a"},"deleted":false,"doc":)" +
                      doc + "}}");
    Result<GraphV2> g = Decode(graph, kScope);
    ASSERT_TRUE(g) << g.error().Text();
    Result<std::string> again = Encode(kScope, *g);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE(Decode(*again, kScope));
  }
}

// Encode's check of a graph made from a checked one reads again only the entries whose bytes
// changed: it refuses exactly what Encode refuses, and gives the bytes and the graph Decode gives.
TEST(GraphV2, CheckedEncodingIsEncodesOwnCheck) {
  GraphV2 base = EmptyGraph(kScope);
  base.GraphGeneration = 7;
  for (int i = 0; i < 5; ++i) (*base.Records.Folders)["f" + std::to_string(i)] = testing::Folder("f" + std::to_string(i));
  (*base.Records.Tags)["work"] = testing::Tag("work");
  (*base.Records.CredentialMetadata)["c1"] = testing::Credential("c1");
  (*base.Records.Profiles)["p-ssh"] = testing::SshProfile();
  Result<std::string> base_bytes = Encode(kScope, base);
  ASSERT_TRUE(base_bytes) << base_bytes.error().Text();
  Result<CheckedGraph> known = DecodeChecked(*base_bytes, kScope);
  ASSERT_TRUE(known) << known.error().Text();
  EXPECT_EQ(known->entries.size(), 8u);
  EXPECT_EQ(known->graph, *Decode(*base_bytes, kScope));

  struct Case {
    const char* name;
    std::function<void(GraphV2&)> change;
  };
  // One folder's name grown until the document is `size` bytes.
  auto sized = [](std::size_t size) {
    return [size](GraphV2& g) {
      Result<std::string> now = Encode(kScope, g);
      ASSERT_TRUE(now);
      (*g.Records.Folders)["f1"].Doc.mutable_value()->Name += std::string(size - now->size(), 'n');
    };
  };
  const Case cases[] = {
      {"nothing", [](GraphV2&) {}},
      {"a renamed folder",
       [](GraphV2& g) { (*g.Records.Folders)["f2"] = testing::Folder("f2", "Other", "2026-03-03T10:00:00.000Z"); }},
      {"a new tag and a deleted credential", [](GraphV2& g) {
         (*g.Records.Tags)["prod"] = testing::Tag("prod");
         g.Records.CredentialMetadata->erase("c1");
       }},
      {"the next generation", [](GraphV2& g) { g.GraphGeneration = 8; }},
      // Refused, each for its own reason.
      {"a folder under another key", [](GraphV2& g) { (*g.Records.Folders)["f9"] = testing::Folder("f1"); }},
      {"a tag whose name differs from its key", [](GraphV2& g) { (*g.Records.Tags)["work"] = testing::Tag("Work"); }},
      {"updatedAt apart from the revision",
       [](GraphV2& g) { (*g.Records.Folders)["f3"].Revision.WallTime = "2026-03-09T10:00:00.000Z"; }},
      {"a tombstone with its document", [](GraphV2& g) { (*g.Records.Folders)["f4"].Deleted = true; }},
      {"a live record without its document",
       [](GraphV2& g) { (*g.Records.Folders)["f0"].Doc = json::Field<profile::SyncFolder>::Null(); }},
      {"version 3", [](GraphV2& g) { g.V = 3; }},
      {"a generation past 2^53 - 1", [](GraphV2& g) { g.GraphGeneration = kMaxJsonInteger + 1; }},
      {"another scope", [](GraphV2& g) { g.ScopeKey = kOtherScope; }},
      {"a null map", [](GraphV2& g) { g.Records.Brokers.reset(); }},
      // Refused by the scan of the whole document, which no entry shows alone: two keys that are
      // not UTF-8 are written alike (each byte that starts no sequence as U+FFFD), and a document
      // past its size.
      {"two keys written alike",
       [](GraphV2& g) {
         for (const std::string name : {"\xff", "\xfe"}) {
           profile::TagSyncRecord tag = testing::Tag("x");
           tag.ID = name;
           tag.Doc.mutable_value()->Name = name;
           (*g.Records.Tags)[name] = tag;
         }
       }},
      {"a document past 8 MiB of two entries within it",
       [](GraphV2& g) {
         (*g.Records.Folders)["f1"].Doc.mutable_value()->Name = std::string(kGraphMaxBytes / 2, 'n');
         (*g.Records.Folders)["f2"].Doc.mutable_value()->Name = std::string(kGraphMaxBytes / 2, 'n');
       }},
      {"a document of 8 MiB exactly", sized(kGraphMaxBytes)},
      {"a document of 8 MiB and one byte", sized(kGraphMaxBytes + 1)},
  };
  for (const Case& c : cases) {
    GraphV2 changed = known->graph;
    c.change(changed);
    Result<std::string> whole = Encode(kScope, changed);
    Result<EncodedGraph> checked = EncodeChecked(kScope, changed, &*known);
    ASSERT_EQ(static_cast<bool>(whole), static_cast<bool>(checked)) << c.name;
    if (!whole) {
      EXPECT_EQ(checked.error().Text(), whole.error().Text()) << c.name;
      continue;
    }
    EXPECT_EQ(checked->bytes, *whole) << c.name;
    EXPECT_EQ(checked->checked.bytes, *whole) << c.name;
    EXPECT_EQ(checked->checked.digest, crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(whole->data()), whole->size())))
        << c.name;
    EXPECT_EQ(checked->checked.graph, *Decode(*whole, kScope)) << c.name;
    // And it reads on from there as a graph read whole would.
    Result<CheckedGraph> read = DecodeChecked(*whole, kScope);
    ASSERT_TRUE(read);
    EXPECT_EQ(checked->checked.entries, read->entries) << c.name;
    // Told which entries changed, it takes the others' bytes from the known document and gives the
    // same.
    std::set<std::pair<std::string, std::string>> differ;
    auto collect = [&](std::string_view kind, const auto& a, const auto& b) {
      if (!a || !b) return;
      for (const auto& [key, record] : *a) {
        if (!b->contains(key) || !(b->at(key) == record)) differ.emplace(std::string(kind), key);
      }
      for (const auto& [key, record] : *b) {
        if (!a->contains(key)) differ.emplace(std::string(kind), key);
      }
    };
    collect("profile", changed.Records.Profiles, known->graph.Records.Profiles);
    collect("folder", changed.Records.Folders, known->graph.Records.Folders);
    collect("tag", changed.Records.Tags, known->graph.Records.Tags);
    collect("credentialMetadata", changed.Records.CredentialMetadata, known->graph.Records.CredentialMetadata);
    Result<EncodedGraph> told = EncodeChecked(kScope, changed, &*known, &differ);
    ASSERT_TRUE(told) << c.name;
    EXPECT_EQ(told->bytes, *whole) << c.name;
    EXPECT_EQ(told->checked.graph, checked->checked.graph) << c.name;
    EXPECT_EQ(told->checked.entries, read->entries) << c.name;
  }

  // A record whose bytes are unchanged is the stored one, whatever the caller's copy holds that
  // its bytes do not show.
  {
    GraphV2 changed = known->graph;
    Result<EncodedGraph> checked = EncodeChecked(kScope, changed, &*known);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->checked.graph, known->graph);
  }
  // A stored document not in this encoder's form names no entry by its bytes: everything is read.
  std::string spaced = *base_bytes;
  spaced.insert(spaced.find("\"records\":") + 10, " ");
  Result<CheckedGraph> foreign = DecodeChecked(spaced, kScope);
  ASSERT_TRUE(foreign) << foreign.error().Text();
  EXPECT_TRUE(foreign->entries.empty());
  GraphV2 bad = foreign->graph;
  (*bad.Records.Tags)["work"] = testing::Tag("Work");
  Result<EncodedGraph> refused = EncodeChecked(kScope, bad, &*foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), Encode(kScope, bad).error().Text());
}

// Changes one after another, each encoded with its check from what the one before gave (as a
// store's local changes are): every step gives what Encode gives, refusals alike, and goes on from
// there. The keys are drawn from a few, some of them not UTF-8 and written as another.
TEST(GraphV2, CheckedEncodingFollowsEncodeOverRandomChanges) {
  std::mt19937 random(53);
  const std::string keys[] = {"a", "b", "c", "\xef\xbf\xbd", "\xff", "\xfe", "d\xc3"};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  GraphV2 start = EmptyGraph(kScope);
  (*start.Records.Folders)["f"] = testing::Folder("f");
  (*start.Records.Tags)["a"] = testing::Tag("a");
  Result<std::string> start_bytes = Encode(kScope, start);
  ASSERT_TRUE(start_bytes);
  Result<CheckedGraph> first = DecodeChecked(*start_bytes, kScope);
  ASSERT_TRUE(first);
  CheckedGraph known = std::move(*first);
  int refused = 0, taken = 0;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    GraphV2 changed = known.graph;
    std::set<std::pair<std::string, std::string>> told;
    for (std::size_t n = 1 + pick(3); n > 0; --n) {
      const std::string& key = keys[pick(std::size(keys))];
      switch (pick(5)) {
        case 0:
        case 1: {  // a tag put under a key, named for it or for another
          profile::TagSyncRecord tag = testing::Tag("x");
          const std::string& name = pick(4) == 0 ? keys[pick(std::size(keys))] : key;
          tag.ID = name;
          tag.Doc.mutable_value()->Name = name;
          (*changed.Records.Tags)[key] = tag;
          told.emplace("tag", key);
          break;
        }
        case 2:  // a tag removed
          changed.Records.Tags->erase(key);
          told.emplace("tag", key);
          break;
        case 3:  // the folder renamed
          (*changed.Records.Folders)["f"].Doc.mutable_value()->Name = "n" + std::to_string(pick(3));
          told.emplace("folder", "f");
          break;
        default:
          changed.GraphGeneration = pick(2) == 0 ? changed.GraphGeneration + 1 : kMaxJsonInteger + 1;
          break;
      }
    }
    Result<std::string> whole = Encode(kScope, changed);
    Result<EncodedGraph> checked = EncodeChecked(kScope, changed, &known, &told);
    ASSERT_EQ(static_cast<bool>(whole), static_cast<bool>(checked)) << (whole ? checked.error().Text() : whole.error().Text());
    if (!whole) {
      EXPECT_EQ(checked.error().Text(), whole.error().Text());
      ++refused;
      continue;
    }
    ++taken;
    EXPECT_EQ(checked->bytes, *whole);
    Result<GraphV2> read = Decode(*whole, kScope);
    ASSERT_TRUE(read);
    EXPECT_EQ(checked->checked.graph, *read);
    known = std::move(checked->checked);
  }
  // Both ways were taken often.
  EXPECT_GT(refused, 40);
  EXPECT_GT(taken, 40);
}

}  // namespace
}  // namespace kiv::clients::accountgraph
