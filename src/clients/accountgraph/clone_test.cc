#include "clients/accountgraph/clone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/accountgraph/graph_testing.h"

namespace kiv::clients::accountgraph {
namespace {

const ValidatedInventory& Inventory() {
  static const ValidatedInventory inv = [] {
    Result<ValidatedInventory> r = LoadEmbeddedInventory();
    if (!r) std::abort();
    return *r;
  }();
  return inv;
}

json::Value Parse(std::string_view text) {
  Result<json::Value> v = json::DecodeStrict(text, json::Limits(1u << 24, 128, {json::DepthRule::Scalars::kDoNotCount,
                                                                               json::DepthRule::Root::kLevel1}));
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string Canonical(std::string_view text) { return canonicalJSON(Parse(text)).value_or("?"); }

// A graph document as generic JSON, built record by record; each live document is made whole
// (testing::Complete).
class GraphText {
 public:
  GraphText& Add(std::string_view kind, std::string_view id, std::string_view doc, bool deleted = false) {
    std::string& m = maps_[std::string(kind)];
    if (!m.empty()) m += ",";
    m += "\"" + std::string(id) + R"(":{"type":")" + std::string(kind) + R"(","id":")" + std::string(id) +
         R"(","revision":{"wallTime":"2026-03-02T10:00:00.000Z","counter":0,"actorId":"a"},"deleted":)" +
         (deleted ? "true" : "false") + R"(,"doc":)" + (deleted ? std::string("null") : testing::Complete(kind, doc)) +
         "}";
    return *this;
  }
  GraphText& Profile(std::string_view id, std::string_view provider, std::string_view rest = "") {
    return Add("profile", id, R"({"id":")" + std::string(id) + R"(","provider":")" + std::string(provider) +
                                  R"(","folderId":null,"templateId":null)" + std::string(rest) + "}");
  }
  json::Value Value() const {
    std::string out = R"({"v":2,"scopeKey":")" + testing::kScope + R"(","graphGeneration":0,"records":{)";
    bool first = true;
    for (std::string_view kind : kRecordKinds) {
      if (!first) out += ",";
      first = false;
      auto it = maps_.find(std::string(kind));
      out += "\"" + std::string(kind) + "\":{" + (it == maps_.end() ? "" : it->second) + "}";
    }
    return Parse(out + "}}");
  }

 private:
  std::map<std::string, std::string> maps_;
};

const CloneSelection kAll{std::string(kCloneAllMode), {}};
CloneSelection Roots(std::vector<TypedCloneRoot> roots) { return {std::string(kCloneRootsMode), std::move(roots)}; }

TEST(CloneClosureTest, LivenessAndJumpHosts) {
  struct Case {
    const char* name;
    GraphText graph;
    const char* error;  // empty: succeeds
  };
  const std::string jump_b = R"(,"settings":{"ssh":{"jumpHosts":["b"]}})";
  const std::string jump_c = R"(,"settings":{"ssh":{"jumpHosts":["c"]}})";
  const std::string jump_a = R"(,"settings":{"ssh":{"jumpHosts":["a"]}})";
  const Case cases[] = {
      {"folder deleted", GraphText().Add("folder", "f", "", true).Profile("p", "rdp", "").Add(
           "profile", "q", R"({"id":"q","provider":"rdp","folderId":"f","templateId":null})"),
       "invalid clone closure"},
      {"folder null", GraphText().Profile("p", "rdp"), ""},
      {"folder live", GraphText().Add("folder", "f", R"({"id":"f","parentId":null})").Add(
           "profile", "q", R"({"id":"q","provider":"rdp","folderId":"f","templateId":null})"),
       ""},
      {"jump host is rdp", GraphText().Profile("a", "ssh", jump_b).Profile("b", "rdp"), "invalid clone closure"},
      {"jump host missing", GraphText().Profile("a", "ssh", jump_b), "invalid clone closure"},
      {"jump cycle", GraphText().Profile("a", "ssh", jump_b).Profile("b", "ssh", jump_a), "invalid clone closure"},
      {"jump chain of three", GraphText().Profile("a", "ssh", jump_b).Profile("b", "ssh", jump_c).Profile("c", "ssh"), ""},
      {"folder jump host needs ssh", GraphText().Add("folder", "f",
           R"({"id":"f","parentId":null,"defaults":{"ssh":{"ssh":{"jumpHosts":["r"]}}}})").Profile("r", "rdp"),
       "invalid clone closure"},
      // The folder's jump host adds no edge: a -> a through the folder is no cycle.
      {"folder jump host no edge", GraphText().Add("folder", "f",
           R"({"id":"f","parentId":null,"defaults":{"ssh":{"ssh":{"jumpHosts":["a"]}}}})").Add(
           "profile", "a", R"({"id":"a","provider":"ssh","folderId":"f","templateId":null})"),
       ""},
      {"tag missing", GraphText().Profile("p", "rdp", R"(,"tags":["prod"])"), "invalid clone closure"},
      {"tag live", GraphText().Profile("p", "rdp", R"(,"tags":["prod"])").Add("tag", "prod", R"({"name":"prod"})"), ""},
      {"favorite of a deleted profile", GraphText().Profile("p", "rdp", "").Add("profile", "q", "", true).Add(
           "favorite", "q", R"({"profileId":"q"})"),
       "invalid clone closure"},
      {"credential deleted", GraphText().Profile("p", "rdp", R"(,"credential":{"credentialId":"c"})").Add(
           "credentialMetadata", "c", "", true),
       "invalid clone closure"},
  };
  for (const Case& c : cases) {
    Result<CloneClosure> r = ClosureOfGraphValue(Inventory(), c.graph.Value(), kAll);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
    }
  }
}

TEST(CloneClosureTest, RootsBringTheirFavoriteAndDependencies) {
  GraphText g;
  g.Add("folder", "f", R"({"id":"f","parentId":null})")
      .Add("profile", "p", R"({"id":"p","provider":"rdp","folderId":"f","templateId":null})")
      .Add("favorite", "p", R"({"profileId":"p"})")
      .Profile("other", "rdp");
  Result<CloneClosure> r = ClosureOfGraphValue(Inventory(), g.Value(), Roots({{"profile", "p"}}));
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<RecordRef> want_deps{{"favorite", "p"}, {"folder", "f"}};
  EXPECT_EQ(r->Dependencies, want_deps);
  ASSERT_EQ(r->Records.size(), 3u);
  EXPECT_EQ(r->Records[0].Kind, "favorite");
  EXPECT_EQ(r->Records[2].ID, "p");
  CloneCounts counts{1, 1, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(r->Counts, counts);

  // Roots may only be profiles or overlays: a folder root is refused, as are repeated roots.
  for (const CloneSelection& bad : {Roots({{"profile", "p"}, {"folder", "f"}}), Roots({{"profile", "p"}, {"profile", "p"}}),
                                    Roots({}), CloneSelection{std::string(kCloneAllMode), {{"profile", "p"}}},
                                    Roots({{"profile", std::string(256, 'x')}})}) {
    Result<CloneClosure> refused = ClosureOfGraphValue(Inventory(), g.Value(), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "invalid clone closure");
    EXPECT_EQ(ValidateCloneSelection(bad).error().Text(), "invalid desktop connect v3 clone contract");
  }
  // 255 code points of two bytes each pass.
  std::string id;
  for (int i = 0; i < 255; ++i) id += "\xc3\xa9";
  EXPECT_TRUE(ValidateCloneSelection(Roots({{"providerFolderOverlay", id}})));
  std::vector<TypedCloneRoot> many;
  for (int i = 0; i < 257; ++i) many.push_back({"profile", "p" + std::to_string(i)});
  EXPECT_FALSE(ValidateCloneSelection(Roots(many)));
  many.pop_back();
  EXPECT_TRUE(ValidateCloneSelection(Roots(many)));
  // A root that is not live.
  Result<CloneClosure> missing = ClosureOfGraphValue(Inventory(), g.Value(), Roots({{"profile", "nope"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "invalid clone closure");
}

// The digest: SHA-256 of the 27-byte tag (26 characters and a zero byte) and the canonical
// closure document, here written out by hand.
TEST(CloneClosureTest, DigestGoldenVector) {
  GraphText g;
  g.Add("tag", "prod", R"({"name":"prod"})");
  Result<CloneClosure> r = ClosureOfGraphValue(Inventory(), g.Value(), kAll);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Records.size(), 1u);
  // SHA-256 of {"name":"prod","updatedAt":"2026-03-02T10:00:00.000Z"}.
  EXPECT_EQ(r->Records[0].DocDigest, "4eddc091b6e2f8957a5c07a14f1b0ba692ea97f55164200bce8b5957ad141ab6");
  EXPECT_EQ(encoding::HexEncode(ByteView(reinterpret_cast<const std::byte*>(kClosureDigestTag.data()), 27)),
            "4b49562d47524150482d434c4f4e452d434c4f535552452d563100");
  std::string doc = R"({"inventoryDigest":")" + Inventory().Digest + R"(","policyDigest":")" + Inventory().PolicyDigest +
                    R"(","records":[{"docDigest":")" + r->Records[0].DocDigest +
                    R"(","id":"prod","kind":"tag","revision":{"actorId":"a","counter":0,"wallTime":"2026-03-02T10:00:00.000Z"}}],)"
                    R"("selection":{"mode":"allBookmarksAndOrganization"}})";
  std::string input = std::string("KIV-GRAPH-CLONE-CLOSURE-V1") + '\0' + doc;
  EXPECT_EQ(r->ClosureDigest, encoding::HexEncode(ByteView(crypto::Sha256(
                                  ByteView(reinterpret_cast<const std::byte*>(input.data()), input.size())))));
}

TEST(CloneClosureTest, EmptyGraphAndRecordLimit) {
  Result<CloneClosure> empty = Closure(Inventory(), EmptyGraph(testing::kScope), kAll);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->Records.empty());
  EXPECT_EQ(empty->Counts, CloneCounts{});
  for (int n : {8192, 8193}) {
    GraphText g;
    for (int i = 0; i < n; ++i) {
      std::string name = "t" + std::to_string(i);
      g.Add("tag", name, R"({"name":")" + name + "\"}");
    }
    Result<CloneClosure> r = ClosureOfGraphValue(Inventory(), g.Value(), kAll);
    if (n == 8192) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Counts[2], 8192u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "clone closure exceeds bounded inventory limits");
    }
  }
}

// The closure's bound counts the references it follows. A library of 1,000 whole SSH profiles
// holds some 70,000 member occurrences and no reference, and clones whole; 65,537 references
// (tags) across the closure are over the bound.
TEST(CloneClosureTest, TheBoundCountsReferences) {
  Result<json::Value> fixture = json::DecodeStrict(profile::Fixture("profile-ssh.json"),
                                                   json::Limits(1u << 20, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                                               json::DepthRule::Root::kLevel1}));
  ASSERT_TRUE(fixture);
  // Without its credential, jump host and certificate, so that it names nothing.
  std::string doc;
  {
    json::Object kept;
    for (const json::Member& m : *fixture->if_object()) {
      if (m.name == "credential" || m.name == "id" || m.name == "folderId" || m.name == "templateId" ||
          m.name == "tags") {
        continue;
      }
      kept.push_back(m);
      if (m.name != "settings") continue;
      json::Value* ssh = kept.back().value.Find("ssh");
      ASSERT_TRUE(ssh && ssh->if_object());
      std::erase_if(*ssh->if_object(), [](const json::Member& s) {
        return s.name == "jumpHosts" || s.name == "certificates";
      });
    }
    doc = json::Encode(json::Value(std::move(kept)), json::WriteOptions{});
    doc.pop_back();
  }
  auto profile = [&](const std::string& id, const std::string& tags) {
    return doc + R"(,"id":")" + id + R"(","folderId":null,"templateId":null,"tags":[)" + tags + "]}";
  };
  Result<std::vector<Occurrence>> one = Enumerate(Inventory(), "profile", testing::Complete("profile", profile("p", "")));
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_GT(one->size() * 1000, kMaxOccurrences) << "the library holds more occurrences than the bound";
  GraphText big;
  for (int i = 0; i < 1000; ++i) big.Add("profile", "p" + std::to_string(i), profile("p" + std::to_string(i), ""));
  Result<CloneClosure> whole = ClosureOfGraphValue(Inventory(), big.Value(), kAll);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->Counts[0], 1000u);

  // 64 profiles of 1,024 tags each, and one of none or of one: 65,536 and 65,537 tag references.
  std::string tags;
  for (int i = 0; i < 1024; ++i) tags += std::string(i ? "," : "") + "\"t\"";
  for (int last : {0, 1}) {
    GraphText g;
    g.Add("tag", "t", R"({"name":"t"})");
    for (int i = 0; i < 64; ++i) g.Add("profile", "p" + std::to_string(i), profile("p" + std::to_string(i), tags));
    g.Add("profile", "q", profile("q", last == 0 ? "" : "\"t\""));
    Result<CloneClosure> r = ClosureOfGraphValue(Inventory(), g.Value(), kAll);
    if (last == 0) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "clone closure exceeds bounded inventory limits");
    }
  }
}

TEST(CloneRewriteTest, ProfileAndOverlay) {
  TypedMapping mapping{{{"profile", "p"}, "P"},        {{"folder", "f"}, "F"},
                       {{"template", "t"}, "T"},       {{"credentialMetadata", "c"}, "C"},
                       {{"profile", "j"}, "J"},        {{"credentialMetadata", "k"}, "K"}};
  std::string profile = R"({"id":"p","provider":"ssh","folderId":"f","templateId":"t","tags":["prod"],)"
                        R"("credential":{"credentialId":"c"},"settings":{"ssh":{"jumpHosts":["j",null],)"
                        R"("certificates":[{"credentialId":"k"}]}}})";
  profile = testing::Complete("profile", profile);
  Result<std::string> r = Rewrite(Inventory(), "profile", profile, mapping);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, Canonical(testing::Complete(
                    "profile", R"({"credential":{"credentialId":"C"},"folderId":"F","id":"P","provider":"ssh",)"
                               R"("settings":{"ssh":{"certificates":[{"credentialId":"K"}],"jumpHosts":["J",null]}},)"
                               R"("tags":["prod"],"templateId":"T"})")));
  for (const RecordRef& drop : {RecordRef{"profile", "p"}, RecordRef{"folder", "f"}, RecordRef{"template", "t"},
                                RecordRef{"credentialMetadata", "c"}, RecordRef{"profile", "j"}}) {
    TypedMapping partial = mapping;
    partial.erase(drop);
    Result<std::string> missing = Rewrite(Inventory(), "profile", profile, partial);
    ASSERT_FALSE(missing) << drop.Kind << "/" << drop.ID;
    EXPECT_EQ(missing.error().Text(), "invalid clone closure");
  }

  TypedMapping overlay_map{{{"providerFolderOverlay", "o"}, "O"}, {{"broker", "b"}, "B"},
                           {{"credentialMetadata", "c"}, "C"}};
  std::string overlay = R"({"id":"o","provider":"proxmox","brokerId":"b","mountFolderId":null,)"
                        R"("defaultCredential":{"credentialId":"c"},)"
                        R"("defaults":{"proxmox":{"ssh":{"localeEnv":{"LANG":"C"},"x":1},"vnc":{"sshTunnel":null}}}})";
  overlay = testing::Complete("providerFolderOverlay", overlay);
  Result<std::string> o = Rewrite(Inventory(), "providerFolderOverlay", overlay, overlay_map);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(*o, Canonical(testing::Complete(
                    "providerFolderOverlay",
                    R"({"brokerId":"B","defaultCredential":{"credentialId":"C"},)"
                    R"("defaults":{"proxmox":{"ssh":{"x":1},"vnc":{"sshTunnel":null}}},"id":"O","mountFolderId":null,)"
                    R"("provider":"proxmox"})")));
}

}  // namespace
}  // namespace kiv::clients::accountgraph

namespace kiv::clients::accountgraph {
namespace {

std::string Roots(std::size_t n, const std::string& prefix = "p") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"kind":"profile","id":")" + prefix + std::to_string(i) + R"("})";
  }
  return out;
}

std::string RootsRequest(const std::string& roots) {
  return R"({"action":"cloneLocal","selection":{"mode":"roots","roots":[)" + roots + "]}}";
}

TEST(ClonePrepareRequestTest, DecodesOnlyTheExactRequest) {
  std::string eu;  // 255 two-byte characters
  for (int i = 0; i < 255; ++i) eu += "\xc3\xa9";
  const std::string all = R"({"action":"cloneLocal","selection":{"mode":"allBookmarksAndOrganization"}})";
  std::string padded = all;
  padded += std::string(65536 - padded.size(), ' ');
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
  };
  const Case cases[] = {
      {"all", all, true},
      {"all with roots", R"({"action":"cloneLocal","selection":{"mode":"allBookmarksAndOrganization","roots":[]}})", false},
      {"roots missing", R"({"action":"cloneLocal","selection":{"mode":"roots"}})", false},
      {"roots null", R"({"action":"cloneLocal","selection":{"mode":"roots","roots":null}})", false},
      {"0 roots", RootsRequest(""), false},
      {"256 roots", RootsRequest(Roots(256)), true},
      {"257 roots", RootsRequest(Roots(257)), false},
      {"a folder root", RootsRequest(R"({"kind":"folder","id":"f1"})"), false},
      {"an empty id", RootsRequest(R"({"kind":"profile","id":""})"), false},
      {"255 two-byte characters", RootsRequest(R"({"kind":"profile","id":")" + eu + R"("})"), true},
      {"256 code points", RootsRequest(R"({"kind":"profile","id":")" + eu + R"(x"})"), false},
      {"the same root twice", RootsRequest(R"({"kind":"profile","id":"a"},{"kind":"profile","id":"a"})"), false},
      {"a root member more", RootsRequest(R"({"kind":"profile","id":"a","x":"y"})"), false},
      {"Action", R"({"Action":"cloneLocal","selection":{"mode":"allBookmarksAndOrganization"}})", false},
      {"action with a blank", R"({"action":"cloneLocal ","selection":{"mode":"allBookmarksAndOrganization"}})", false},
      {"a member more", R"({"action":"cloneLocal","selection":{"mode":"allBookmarksAndOrganization"},"n":"1"})", false},
      {"a zero", R"({"action":"cloneLocal","selection":{"mode":"allBookmarksAndOrganization"},"n":0})", false},
      {"a negative number", R"({"action":"cloneLocal","selection":{"mode":"allBookmarksAndOrganization"},"n":-1})", false},
      {"2^53", R"({"action":"cloneLocal","selection":{"mode":"allBookmarksAndOrganization"},"n":9007199254740992})", false},
      {"an exponent", R"({"action":"cloneLocal","selection":{"mode":"allBookmarksAndOrganization"},"n":1e2})", false},
      {"an unknown mode", R"({"action":"cloneLocal","selection":{"mode":"some"}})", false},
      {"a duplicate member", R"({"action":"cloneLocal","action":"cloneLocal","selection":{"mode":"allBookmarksAndOrganization"}})", false},
      {"65,536 bytes", padded, true},
      {"65,537 bytes", padded + " ", false},
      {"white space around", " \t\r\n" + all + "\n", true},
      {"a second value", all + " {}", false},
      {"null", "null", false},
  };
  for (const Case& c : cases) {
    Result<ClonePrepareRequest> r = DecodeClonePrepareRequest(c.raw);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(r->Action, "cloneLocal");
    } else {
      EXPECT_EQ(r.error().Text(), "invalid desktop connect v3 clone contract") << c.name;
    }
  }
  Result<ClonePrepareRequest> sorted = DecodeClonePrepareRequest(
      RootsRequest(R"({"kind":"providerFolderOverlay","id":"o1"},{"kind":"profile","id":"b"},{"kind":"profile","id":"a"})"));
  ASSERT_TRUE(sorted);
  const std::vector<TypedCloneRoot> want{{"profile", "a"}, {"profile", "b"}, {"providerFolderOverlay", "o1"}};
  EXPECT_EQ(sorted->Selection.Roots, want);
  EXPECT_EQ(sorted->Selection.Mode, "roots");
}

TEST(ConflictSummaryTest, Validate) {
  const ConflictSummaryV3 good{"AAAAAAAAAAAAAAAAAAAAAA", "concurrent", std::nullopt, std::nullopt, {"repairConflict"},
                               "2026-03-02T10:00:00.000Z"};
  ASSERT_TRUE(good.Validate());
  struct Case {
    const char* name;
    std::function<void(ConflictSummaryV3&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"graph kind", [](ConflictSummaryV3& c) { c.Kind = "graph"; }, true},
      {"other kind", [](ConflictSummaryV3& c) { c.Kind = "other"; }, false},
      {"no actions", [](ConflictSummaryV3& c) { c.AllowedActions.clear(); }, false},
      {"three actions", [](ConflictSummaryV3& c) { c.AllowedActions = {"repairConflict", "abandonConflict", "restoreRecord"}; }, true},
      {"four actions", [](ConflictSummaryV3& c) { c.AllowedActions = {"repairConflict", "abandonConflict", "restoreRecord", "restoreRecord"}; }, false},
      {"an action twice", [](ConflictSummaryV3& c) { c.AllowedActions = {"repairConflict", "repairConflict"}; }, false},
      {"an unknown action", [](ConflictSummaryV3& c) { c.AllowedActions = {"ignore"}; }, false},
      {"record type profile", [](ConflictSummaryV3& c) { c.RecordType = "profile"; }, true},
      {"record type Profile", [](ConflictSummaryV3& c) { c.RecordType = "Profile"; }, false},
      {"display name of 256", [](ConflictSummaryV3& c) { c.DisplayName = std::string(256, 'n'); }, true},
      {"display name of 257", [](ConflictSummaryV3& c) { c.DisplayName = std::string(257, 'n'); }, false},
      {"a tab", [](ConflictSummaryV3& c) { c.DisplayName = "a\tb"; }, true},
      {"a line feed", [](ConflictSummaryV3& c) { c.DisplayName = "a\nb"; }, false},
      {"a carriage return", [](ConflictSummaryV3& c) { c.DisplayName = "a\rb"; }, false},
      {"a NUL", [](ConflictSummaryV3& c) { c.DisplayName = std::string("a\0b", 3); }, false},
      {"invalid UTF-8", [](ConflictSummaryV3& c) { c.DisplayName = "a\xff"; }, false},
      {"two fraction digits", [](ConflictSummaryV3& c) { c.CreatedAt = "2026-03-02T10:00:00.00Z"; }, false},
      {"four fraction digits", [](ConflictSummaryV3& c) { c.CreatedAt = "2026-03-02T10:00:00.0000Z"; }, false},
      {"an offset", [](ConflictSummaryV3& c) { c.CreatedAt = "2026-03-02T10:00:00.000+01:00"; }, false},
      {"30 February", [](ConflictSummaryV3& c) { c.CreatedAt = "2026-02-30T10:00:00.000Z"; }, false},
      {"an id whose last character has low bits", [](ConflictSummaryV3& c) { c.ID = "AAAAAAAAAAAAAAAAAAAAAB"; }, false},
      {"an id of 23 characters", [](ConflictSummaryV3& c) { c.ID = "AAAAAAAAAAAAAAAAAAAAAAA"; }, false},
      {"an id with +", [](ConflictSummaryV3& c) { c.ID = "+AAAAAAAAAAAAAAAAAAAAA"; }, false},
      {"an id with /", [](ConflictSummaryV3& c) { c.ID = "/AAAAAAAAAAAAAAAAAAAAA"; }, false},
      {"an id with - and _", [](ConflictSummaryV3& c) { c.ID = "-_AAAAAAAAAAAAAAAAAAAA"; }, true},
  };
  for (const Case& c : cases) {
    ConflictSummaryV3 s = good;
    c.change(s);
    Status v = s.Validate();
    EXPECT_EQ(static_cast<bool>(v), c.ok) << c.name;
    if (!v) {
      EXPECT_EQ(v.error().Text(), "invalid desktop connect v3 clone contract") << c.name;
    }
  }
}

}  // namespace
}  // namespace kiv::clients::accountgraph
