#include "p2p/updatefeed/feed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes/bytes.h"

namespace kiv::p2p::updatefeed {
namespace {

constexpr std::string_view kPublisher = "KIVPUBLISHER0001";
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

std::string ReleaseJSON(const std::string& extra = "") {
  return R"({"product":"kiv-host","channel":"stable","os":"windows","arch":"amd64","version":"1.2.3",)"
         R"("release_sequence":7,"security_epoch":2,"state_schema":1,"min_updater":1,"package_id":"kiv-host-1.2.3",)"
         R"("apply_kind":"host-stage-msi","publisher_id":"KIVPUBLISHER0001",)"
         R"("compatibility":{"host_protocol_min":1,"host_protocol_max":1})" +
         extra + "}";
}

std::string Entry(const std::string& name, const std::string& digest = kDigestA, int64_t size = 10) {
  return R"({"name":")" + name + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + digest + "\"}";
}

std::string IdentityJSON(const std::string& files, const std::string& release = ReleaseJSON(),
                         const std::string& primary = "host-stage.msi") {
  return R"({"schema":1,"release":)" + release + R"(,"primary":")" + primary + R"(","files":[)" + files + "]}";
}

Result<SignedIdentity> Parse(const std::string& text) { return ParseIdentity(AsBytes(text), kPublisher); }

TEST(SafeName, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"bin/app.exe", true},  {"COM0", true},         {"CONFIG", true},     {"_x", true},
      {"-x", true},           {"a//b", false},        {"./a", false},       {"a/..", false},
      {"a.", false},          {"x/", false},          {"con.txt", false},   {"Com1", false},
      {"LPT9.log", false},    {"bin/nul", false},     {".hidden", false},   {"/abs", false},
      {"", false},            {"a b", false},         {"a\\b", false},      {std::string(240, 'a'), true},
      {std::string(241, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeName(c.name), c.ok) << c.name;
}

TEST(Version, Table) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"1.2.3", true},   {"1.2.3-rc.1", true}, {"0.0.0", true},     {"1.2.3-a-b.c", true},
      {"01.2.3", false}, {"1.2", false},       {"1.2.3+5", false},  {"v1.2.3", false},
      {"1.2.3-", false}, {"1.2.3-a..b", false}, {"1.2.3-rc.", false},
      {"1.2.3-" + std::string(58, 'a'), true},   // 64 bytes
      {"1.2.3-" + std::string(59, 'a'), false},  // 65 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(IsVersion(c.text), c.ok) << c.text;
}

TEST(InventoryDigest, MatchesTheCanonicalFormAndIgnoresOrder) {
  std::vector<InventoryEntry> inv = {{"b.dll", 2, kDigestB}, {"a/x.bin", 1, kDigestA}};
  Result<std::string> d = InventoryDigest(inv);
  ASSERT_TRUE(d) << d.error().Text();
  std::string canonical = R"([{"name":"a/x.bin","size":1,"sha256":")" + kDigestA +
                          R"("},{"name":"b.dll","size":2,"sha256":")" + kDigestB + R"("}])";
  EXPECT_EQ(*d, Sha256Text(AsBytes(canonical)));
  std::vector<InventoryEntry> reversed = {inv[1], inv[0]};
  EXPECT_EQ(InventoryDigest(reversed).value(), *d);
}

TEST(InventoryDigest, Refusals) {
  std::vector<InventoryEntry> many;
  for (int i = 0; i < 257; ++i) many.push_back({"f" + std::to_string(i), 1, kDigestA});
  std::vector<std::vector<InventoryEntry>> cases = {
      {},
      many,
      {{"App.exe", 1, kDigestA}, {"app.exe", 1, kDigestB}},
      {{"a", 0, kDigestA}},
      {{"a", 1, std::string(64, 'A')}},
      {{"../a", 1, kDigestA}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Result<std::string> d = InventoryDigest(cases[i]);
    ASSERT_FALSE(d) << i;
    EXPECT_TRUE(Is(d.error(), ErrPackageMismatch())) << i;
  }
  many.pop_back();
  EXPECT_TRUE(InventoryDigest(many));
}

TEST(ParseIdentity, AcceptsAValidIdentity) {
  Result<SignedIdentity> id = Parse(IdentityJSON(Entry("payload/KIVHostService.exe")));
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->release.release_sequence, 7u);
  EXPECT_EQ(id->release.min_updater, 1u);
  EXPECT_EQ(id->primary, "host-stage.msi");
  ASSERT_EQ(id->files.size(), 1u);
  EXPECT_EQ(id->files[0].size, 10);
}

TEST(ParseIdentity, Refusals) {
  std::string files255;
  for (int i = 0; i < 255; ++i) files255 += (i ? "," : "") + Entry("f" + std::to_string(i));
  std::string files256 = files255 + "," + Entry("f255");
  const std::string one = Entry("a.bin");
  struct Case {
    std::string what, text;
  };
  const std::vector<Case> cases = {
      {"no files", IdentityJSON("")},
      {"256 files", IdentityJSON(files256)},
      {"file named as the primary", IdentityJSON(Entry("host-stage.msi"))},
      {"schema 2", R"({"schema":2,"release":)" + ReleaseJSON() + R"(,"primary":"p.msi","files":[)" + one + "]}"},
      {"duplicate member", R"({"schema":1,"schema":1,"release":)" + ReleaseJSON() +
                               R"(,"primary":"p.msi","files":[)" + one + "]}"},
      {"unknown member", IdentityJSON(one).substr(0, IdentityJSON(one).size() - 1) + R"(,"extra":1})"},
      {"missing member", R"({"schema":1,"release":)" + ReleaseJSON() + R"(,"files":[)" + one + "]}"},
      {"null data_compatibility", IdentityJSON(one, ReleaseJSON(R"(,"data_compatibility":null)"))},
      {"host release with data_compatibility",
       IdentityJSON(one, ReleaseJSON(R"(,"data_compatibility":{"previous_release_sequence":1,)"
                                     R"("previous_inventory_sha256":")" +
                                     kDigestA + R"(","formats":["db"]})"))},
      {"unsafe primary", IdentityJSON(one, ReleaseJSON(), "../x.msi")},
      {"other publisher", IdentityJSON(one, [] {
         std::string r = ReleaseJSON();
         r.replace(r.find("KIVPUBLISHER0001"), 16, "KIVPUBLISHER0002");
         return r;
       }())},
      {"fractional size", IdentityJSON(R"({"name":"a","size":1.0,"sha256":")" + kDigestA + "\"}")},
      {"lone high surrogate", IdentityJSON(one, ReleaseJSON(), "p\\ud800.msi")},
      {"trailing data", IdentityJSON(one) + " {}"},
      {"case-duplicate files", IdentityJSON(Entry("A.bin") + "," + Entry("a.bin"))},
      {"too large", IdentityJSON(one) + std::string(131073, ' ')},
  };
  for (const Case& c : cases) {
    Result<SignedIdentity> id = Parse(c.text);
    ASSERT_FALSE(id) << c.what;
    EXPECT_TRUE(Is(id.error(), ErrPackageMismatch())) << c.what << ": " << id.error().Text();
  }
  EXPECT_TRUE(Parse(IdentityJSON(files255)));
  EXPECT_TRUE(Parse(IdentityJSON(one) + " \n"));
}

TEST(StrictJSON, NestingBound) {
  // The top level is level 0: an empty object at level 16 passes, one holding a member fails.
  auto nested = [](int levels, const std::string& inner) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"a":)";
    text += inner;
    for (int i = 0; i < levels; ++i) text += "}";
    return text;
  };
  json::Value v;
  EXPECT_TRUE(detail::StrictValue(nested(16, "{}"), v));
  Status deep = detail::StrictValue(nested(16, R"({"b":1})"), v);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(Is(deep.error(), ErrMalformedMetadata()));
  EXPECT_FALSE(detail::StrictValue(R"([1,null])", v));
}

TEST(ValidateRelease, Rules) {
  Result<Release> base = ParseRelease(AsBytes(ReleaseJSON()), kPublisher);
  ASSERT_TRUE(base) << base.error().Text();
  struct Case {
    std::string what;
    void (*mutate)(Release&);
  };
  const std::vector<Case> cases = {
      {"product", [](Release& r) { r.product = "kiv"; }},
      {"channel", [](Release& r) { r.channel = "Stable"; }},
      {"os", [](Release& r) { r.os = "linux"; }},
      {"version", [](Release& r) { r.version = "1.2"; }},
      {"sequence 0", [](Release& r) { r.release_sequence = 0; }},
      {"min_updater 0", [](Release& r) { r.min_updater = 0; }},
      {"package id with /", [](Release& r) { r.package_id = "a/b"; }},
      {"apply kind", [](Release& r) { r.apply_kind = "client-zip"; }},
      {"protocol range", [](Release& r) { r.compatibility = {2, 1}; }},
      {"protocol min 0", [](Release& r) { r.compatibility = {0, 1}; }},
  };
  for (const Case& c : cases) {
    Release r = *base;
    c.mutate(r);
    EXPECT_FALSE(ValidateRelease(r, kPublisher)) << c.what;
  }
  EXPECT_TRUE(ValidateRelease(*base, kPublisher));
  // A client release may carry data compatibility, with distinct formats.
  Release client = *base;
  client.product = "kiv-connect";
  client.apply_kind = "client-zip";
  client.data_compatibility = json::Field<DataCompatibility>(DataCompatibility{1, kDigestA, {"db", "cache"}});
  EXPECT_TRUE(ValidateRelease(client, kPublisher));
  client.data_compatibility = json::Field<DataCompatibility>(DataCompatibility{1, kDigestA, {"db", "db"}});
  EXPECT_FALSE(ValidateRelease(client, kPublisher));
}

State ValidState() {
  State s;
  s.initialized = true;
  s.floors = {5, 2, 1, "kiv-host-1.0.0", kDigestA, kDigestB};
  s.stable = {9, kDigestA};
  return s;
}

TEST(State, CorruptStates) {
  struct Case {
    std::string what;
    void (*mutate)(State&);
  };
  const std::vector<Case> cases = {
      {"not initialised", [](State& s) { s.initialized = false; }},
      {"floor 0", [](State& s) { s.floors.security_epoch = 0; }},
      {"upper-case digest", [](State& s) { s.floors.inventory_sha256 = std::string(64, 'B'); }},
      {"package id with /", [](State& s) { s.floors.package_id = "a/b"; }},
      {"reserved package id", [](State& s) { s.floors.package_id = "aux"; }},
      {"sequence 0 with digest", [](State& s) { s.beta = {0, kDigestA}; }},
      {"sequence 5 without digest", [](State& s) { s.beta = {5, ""}; }},
  };
  for (const Case& c : cases) {
    State s = ValidState();
    c.mutate(s);
    Status v = ValidateState(s);
    ASSERT_FALSE(v) << c.what;
    EXPECT_TRUE(Is(v.error(), ErrStateCorrupt())) << c.what;
  }
  EXPECT_TRUE(ValidateState(ValidState()));
}

TEST(State, Transitions) {
  struct Case {
    std::string what;
    void (*mutate)(State&);
    bool ok;
    void (*previous)(State&) = nullptr;  // the state moved from, when not ValidState()
  };
  const std::vector<Case> cases = {
      {"unchanged", [](State&) {}, true},
      {"stable 9 to 8", [](State& s) { s.stable = {8, kDigestA}; }, false},
      {"stable 9 to 9 with another digest", [](State& s) { s.stable = {9, kDigestB}; }, false},
      {"stable 9 to 1,033", [](State& s) { s.stable = {1033, kDigestB}; }, true},
      {"stable 9 to 1,034", [](State& s) { s.stable = {1034, kDigestB}; }, false},
      {"same release, other inventory", [](State& s) { s.floors.inventory_sha256 = kDigestA; }, false},
      {"raised release, lowered epoch",
       [](State& s) {
         s.floors.release_sequence = 6;
         s.floors.security_epoch = 1;
       },
       false},
      {"raised release, other package",
       [](State& s) {
         s.floors.release_sequence = 6;
         s.floors.package_id = "kiv-host-1.1.0";
       },
       true},
      {"raised release, lowered state schema",
       [](State& s) {
         s.floors.release_sequence = 6;
         s.floors.state_schema = 1;
       },
       false, [](State& s) { s.floors.state_schema = 2; }},
      {"raised release and epoch", [](State& s) { s.floors = {6, 3, 2, "kiv-host-1.1.0", kDigestB, kDigestA}; }, true},
      {"same release, raised epoch", [](State& s) { s.floors.security_epoch = 3; }, false},
      {"same release, raised state schema", [](State& s) { s.floors.state_schema = 2; }, false},
      // The beta record follows the same rules as the stable one.
      {"beta 0 to 1,024", [](State& s) { s.beta = {1024, kDigestB}; }, true},
      {"beta 0 to 1,025", [](State& s) { s.beta = {1025, kDigestB}; }, false},
      {"beta 7 to 6", [](State& s) { s.beta = {6, kDigestA}; }, false, [](State& s) { s.beta = {7, kDigestA}; }},
      {"beta 7 to 7 with another digest", [](State& s) { s.beta = {7, kDigestB}; }, false,
       [](State& s) { s.beta = {7, kDigestA}; }},
      {"beta 7 to 7 unchanged", [](State& s) { s.beta = {7, kDigestA}; }, true,
       [](State& s) { s.beta = {7, kDigestA}; }},
      {"beta 7 to 1,031", [](State& s) { s.beta = {1031, kDigestB}; }, true, [](State& s) { s.beta = {7, kDigestA}; }},
      {"beta 7 to 1,032", [](State& s) { s.beta = {1032, kDigestB}; }, false,
       [](State& s) { s.beta = {7, kDigestA}; }},
      {"stable forward, beta back", [](State& s) { s.stable = {10, kDigestB}; s.beta = {6, kDigestA}; }, false,
       [](State& s) { s.beta = {7, kDigestA}; }},
  };
  for (const Case& c : cases) {
    State previous = ValidState();
    if (c.previous) c.previous(previous);
    State next = previous;
    c.mutate(next);
    Status t = ValidateStateTransition(previous, next);
    EXPECT_EQ(static_cast<bool>(t), c.ok) << c.what;
    if (!t) {
      EXPECT_TRUE(Is(t.error(), ErrRollback())) << c.what;
    }
  }
}

// A transition from or to a state that is not valid is a corrupt state, never a rollback.
TEST(State, TransitionsOfCorruptStates) {
  State corrupt = ValidState();
  corrupt.beta = {3, ""};
  for (const auto& [previous, next] : {std::pair{corrupt, ValidState()}, std::pair{ValidState(), corrupt}}) {
    Status t = ValidateStateTransition(previous, next);
    ASSERT_FALSE(t);
    EXPECT_TRUE(Is(t.error(), ErrStateCorrupt())) << t.error().Text();
    EXPECT_FALSE(Is(t.error(), ErrRollback())) << t.error().Text();
  }
}

TEST(State, JsonMembers) {
  Result<State> s = StrictJSON<State>(
      R"({"initialized":true,"floors":{"release_sequence":1,"security_epoch":1,"state_schema":1,)"
      R"("package_id":"p","artifact_sha256":")" +
      kDigestA + R"(","inventory_sha256":")" + kDigestB +
      R"("},"beta":{"sequence":0,"digest":""},"stable":{"sequence":0,"digest":""}})");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(ValidateState(*s));
}

}  // namespace
}  // namespace kiv::p2p::updatefeed
