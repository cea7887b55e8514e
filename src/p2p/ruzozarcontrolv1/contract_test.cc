#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/json/record.h"
#include "p2p/ruzozarcontrolv1/contract.h"
#include "p2p/ruzozarcontrolv1/contract_testing.h"

namespace kiv::p2p::ruzozarcontrolv1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

std::string Decode(std::string_view doc, std::string_view channel = kChannel) {
  auto v = DecodeFor(doc, channel);
  return v ? "ok" : CodeOf(v.error());
}

json::Value Tree(std::string_view text) {
  return *json::DecodeStrict(text, json::Limits(1 << 16, 32, {json::DepthRule::Scalars::kDoNotCount,
                                                              json::DepthRule::Root::kLevel0}));
}

// Every golden document decodes, encodes back to its text, and its covered bytes are the
// generator's.
TEST(ControlContract, GoldenDocumentsDecodeAndFrame) {
  for (const GoldenDocument& d : kGoldenDocuments) {
    SCOPED_TRACE(d.name);
    auto v = DecodeFor(d.json, kChannel);
    ASSERT_TRUE(v) << CodeOf(v.error());
    EXPECT_EQ(v->Kind(), d.kind);
    EXPECT_EQ(v->Raw(), d.json);
    EXPECT_EQ(v->Encode(), d.json);
    auto bytes = CanonicalBytes(*v, TestForms());
    if (d.kind == kKindChallengeRequest) {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(CodeOf(bytes.error()), "schema:CANONICAL_UNAVAILABLE");
      continue;
    }
    ASSERT_TRUE(bytes) << CodeOf(bytes.error());
    EXPECT_EQ(HexOf(*bytes), d.covered_hex);
  }
}

TEST(ControlContract, EncodingSortsMembersAndEscapesMarkup) {
  // The metadata's host name holds "&", "<" and ">", which the encoding writes escaped.
  auto v = DecodeFor(Golden("metadata").json, kChannel);
  ASSERT_TRUE(v);
  const std::string text = v->Encode();
  EXPECT_NE(text.find("\\u0026 \\u003clab\\u003e"), std::string::npos) << text;
  // Members in any order give the same encoding.
  const std::string reordered =
      Edit(Edit(Golden("password").json, {"body"}, json::Value(), true), {"body"}, *Tree(Golden("password").json).Find("body"));
  ASSERT_NE(reordered, Golden("password").json);
  auto w = DecodeFor(reordered, kChannel);
  ASSERT_TRUE(w) << CodeOf(w.error());
  EXPECT_EQ(w->Encode(), Golden("password").json);
  EXPECT_EQ(Value().Encode(), "");
}

TEST(ControlContract, ChannelIsCheckedBeforeTheSchema) {
  const std::string other = "AgICAgICAgICAgICAgICAg";
  const std::string broken = Edit(Golden("password").json, {"body"}, json::Value(7));
  EXPECT_EQ(Decode(broken), "schema:SHAPE");
  EXPECT_EQ(Decode(broken, other), "context:CHANNEL");
  // The channel argument must be canonical: "AQ...AR" decodes to 16 bytes with spare bits set.
  EXPECT_EQ(Decode(Golden("password").json, "AQEBAQEBAQEBAQEBAQEBAR"), "context:CHANNEL");
  EXPECT_EQ(Decode(Golden("password").json, ""), "context:CHANNEL");
  // A missing or non-text channel member reads as empty.
  EXPECT_EQ(Decode(Edit(Golden("password").json, {"hostChannelId"}, json::Value(), true)), "context:CHANNEL");
  EXPECT_EQ(Decode(Edit(Golden("password").json, {"hostChannelId"}, json::Value(5))), "context:CHANNEL");
  // Raw faults come before the channel.
  EXPECT_EQ(Decode("{\"hostChannelId\":\"x\",\"a\":-1}"), "raw:NUMBER_LEXEME");
}

TEST(ControlContract, SchemaAndSemanticRefusals) {
  struct Case {
    std::string_view what;
    std::string doc;
    std::string_view want;
  };
  const std::string metadata(Golden("metadata").json);
  const std::string password(Golden("password").json);
  const std::string tighten(Golden("tighten").json);
  const std::string result(Golden("result").json);
  const std::string state(Golden("state").json);
  auto name = [&](std::string_view n) { return Edit(metadata, {"body", "value", "hostPayload", "hostName"}, json::Value(n)); };
  std::string big_name = Edit(metadata, {"body", "value", "hostPayload", "extra"}, json::Value(std::string(4096, 'x')));
  const Case cases[] = {
      {"nothing but the channel", "{\"hostChannelId\":\"AQEBAQEBAQEBAQEBAQEBAQ\"}", "schema:SHAPE"},
      {"unknown member", Edit(password, {"extra"}, json::Value(1)), "schema:SHAPE"},
      {"unknown kind", Edit(password, {"type"}, json::Value("host-thing-v1")), "schema:SHAPE"},
      {"v 2", Edit(password, {"v"}, json::Value(2)), "schema:SHAPE"},
      {"absent with salt", Edit(password, {"body", "value", "state"}, json::Value("absent")), "schema:SHAPE"},
      {"count 0", Edit(password, {"body", "value", "policyRevision"}, json::Value(0)), "schema:SHAPE"},
      {"targets out of order",
       Edit(metadata, {"body", "value", "hostPayload", "targets"}, json::Array{json::Value("vnc"), json::Value("rdp")}),
       "schema:SHAPE"},
      {"tighten with a set observation", Edit(tighten, {"body", "observation", "value", "state"}, json::Value("set")),
       "schema:SHAPE"},
      {"state of no shape", Edit(state, {"body", "value", "twoFactorRequired"}, json::Value(false)), "schema:SHAPE"},
      {"result digest null", Edit(result, {"body", "value", "observationDigestBase64"}, json::Value()), "ok"},
      {"result an hour long", result, "ok"},
      {"payload over 4096 bytes", big_name, "schema:METADATA_SIZE"},
      {"lifetime 60", password, "ok"},
      {"lifetime 61", Edit(password, {"body", "value", "expiresAt"}, json::Value(kNow + 61)), "schema:TTL"},
      {"lifetime 0", Edit(password, {"body", "value", "expiresAt"}, json::Value(kNow)), "schema:TTL"},
      {"tighten request lifetime", Edit(tighten, {"body", "request", "expiresAt"}, json::Value(kNow + 61)),
       "schema:TTL"},
      {"tighten observation lifetime",
       Edit(tighten, {"body", "observation", "value", "expiresAt"}, json::Value(kNow)), "schema:TTL"},
      {"metadata host differs", Edit(metadata, {"body", "value", "hostId"}, json::Value("33x6gb4at4th75ryhdb8g6nbhfbg5ew0")),
       "schema:METADATA_BINDING"},
      {"metadata revision differs", Edit(metadata, {"body", "value", "policyRevision"}, json::Value(8)),
       "schema:METADATA_BINDING"},
      {"two spaces", name("a  b"), "schema:HOST_NAME"},
      {"leading space", name(" ab"), "schema:HOST_NAME"},
      {"trailing space", name("ab "), "schema:HOST_NAME"},
      {"no-break space", name("a\u00a0b"), "schema:HOST_NAME"},
      {"decomposed", name("Cafe\u0301"), "schema:HOST_NAME"},
      {"precomposed", name("Caf\u00e9"), "ok"},
      {"format character", name("a\u200db"), "schema:HOST_NAME"},
      {"line separator", name("a\u2028b"), "schema:HOST_NAME"},
      {"empty name", name(""), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.doc), c.want) << c.what;
}

TEST(ControlContract, PayloadSizeCountsTheRawText) {
  // White space inside the payload counts: the bound is on the text as it travels.
  std::string doc(Golden("metadata").json);
  const std::size_t at = doc.find("\"hostPayload\":{") + std::string_view("\"hostPayload\":{").size();
  const std::size_t payload_begin = at - 1;
  const std::size_t payload_end = doc.find("},\"issuedAt\"", at) + 1;
  const std::size_t size = payload_end - payload_begin;
  ASSERT_LT(size, kMaxHostPayloadBytes);
  std::string padded = doc;
  padded.insert(at, std::string(kMaxHostPayloadBytes - size, ' '));
  EXPECT_EQ(Decode(padded), "ok");
  padded.insert(at, " ");
  EXPECT_EQ(Decode(padded), "schema:METADATA_SIZE");
}

TEST(ControlContract, FormEncodings) {
  // An absent salt is the framed single byte 0x00, a present one 0x01 and its 16 bytes.
  auto absent = canonicalMap("password", *Tree(Golden("tighten").json).Find("body")->Find("observation")->Find("value"));
  ASSERT_TRUE(absent);
  EXPECT_EQ(HexOf(*absent), kAbsentBytesHex);
  EXPECT_NE(HexOf(*absent).find("010000000000000000" "0800000000000000" + HexOf(Framer::U64(kNow))), std::string::npos);

  // The worked targets item: length 38, then the framed count and names.
  const json::Value payload = *Tree(Golden("metadata").json).Find("body")->Find("value")->Find("hostPayload");
  auto payload_bytes = canonicalMap("payload", payload);
  ASSERT_TRUE(payload_bytes);
  EXPECT_NE(HexOf(*payload_bytes)
                .find("2600000000000000" "0800000000000000" "0000000000000002" "0300000000000000" "726470"
                      "0300000000000000" "766e63"),
            std::string::npos);

  auto relax = PolicyRelaxationBytes(kChallengeDigest, kBindingDigest, kChannel);
  ASSERT_TRUE(relax);
  EXPECT_EQ(relax->size(), 147u);
  EXPECT_EQ(HexOf(*relax), kRelaxBytesHex);
  EXPECT_EQ(HexOf(*relax).substr(0, 16), "1300000000000000");

  const json::Value transaction = json::Object{{"challengeDigestBase64", kChallengeDigest},
                                               {"reauthBindingDigestBase64", kBindingDigest},
                                               {"connectorSigBase64", kSetSig}};
  auto tx = canonicalMap("transaction", transaction);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->size(), 185u);
  EXPECT_EQ(HexOf(*tx), kTransactionBytesHex);
}

TEST(ControlContract, FormRefusals) {
  const json::Value result = *Tree(Golden("result").json).Find("body")->Find("value");
  auto with = [&](std::string_view member, json::Value v) {
    json::Value t = result;
    *t.Find(member) = std::move(v);
    return t;
  };
  auto code = [](std::string_view form, const json::Value& t) {
    auto b = canonicalMap(form, t);
    return b ? "ok" : CodeOf(b.error());
  };
  json::Value missing = result;
  json::Object& members = *missing.if_object();
  std::erase_if(members, [](const json::Member& m) { return m.name == "issuedAt"; });
  json::Value extra = result;
  extra.if_object()->push_back(json::Member{"extra", json::Value(1)});
  struct Case {
    std::string_view what;
    std::string_view form;
    json::Value tree;
    std::string_view want;
  } cases[] = {
      {"unknown form", "nothing", result, "schema:CANONICAL_KIND"},
      {"missing member", "result", missing, "schema:CANONICAL_FIELD"},
      {"extra member", "result", extra, "ok"},
      {"2^53", "result", with("policyRevision", *json::Value::NumberText("9007199254740992")), "schema:INTEGER"},
      {"negative", "result", with("policyRevision", json::Value(-1)), "schema:INTEGER"},
      {"fraction", "result", with("policyRevision", *json::Value::NumberText("1.5")), "schema:INTEGER"},
      {"spare bits", "result", with("hostChannelId", json::Value("AQEBAQEBAQEBAQEBAQEBAR")), "schema:BASE64"},
      {"padded", "result", with("requestId", json::Value("YmJiYmJiYmJiYmJiYmJiYg==")), "schema:BASE64"},
      {"short digest", "result", with("observationDigestBase64", json::Value("AAAA")), "schema:BASE64"},
      {"null outcome", "result", with("outcome", json::Value()), "schema:CANONICAL_NULL"},
      {"object member", "result", with("outcome", json::Object{}), "schema:CANONICAL_TYPE"},
      {"array member", "result", with("outcome", json::Array{}), "schema:CANONICAL_TYPE"},
  };
  for (const Case& c : cases) EXPECT_EQ(code(c.form, c.tree), c.want) << c.what;

  // Null and present differ at that item only: length 1 against 33.
  auto present = canonicalMap("result", result);
  auto null = canonicalMap("result", with("observationDigestBase64", json::Value()));
  ASSERT_TRUE(present && null);
  EXPECT_EQ(present->size(), null->size() + 32);

  json::Value payload = *Tree(Golden("metadata").json).Find("body")->Find("value")->Find("hostPayload");
  *payload.Find("targets") = json::Array{json::Value(1)};
  EXPECT_EQ(code("payload", payload), "schema:TARGETS");
}

TEST(ControlContract, CanonicalBytesNeedTheirForms) {
  auto ack = DecodeFor(Golden("ack").json, kChannel);
  auto challenge = DecodeFor(Golden("challenge").json, kChannel);
  auto state = DecodeFor(Golden("state").json, kChannel);
  ASSERT_TRUE(ack && challenge && state);
  FormFuncs none;
  for (const Value* v : {&*ack, &*challenge, &*state}) {
    auto b = CanonicalBytes(*v, none);
    ASSERT_FALSE(b);
    EXPECT_EQ(CodeOf(b.error()), "schema:CANONICAL_UNAVAILABLE") << v->Kind();
  }
  FormFuncs empty{[](const auto&) { return Bytes{}; }, TestStateBytes, [](const auto&) { return Bytes{}; }};
  EXPECT_EQ(CodeOf(CanonicalBytes(*ack, empty).error()), "schema:CANONICAL_UNAVAILABLE");
  EXPECT_EQ(CodeOf(CanonicalBytes(*challenge, empty).error()), "schema:CANONICAL_UNAVAILABLE");
  // The state function's own error passes through unchanged.
  const Error own = Error::New("state bytes refused");
  FormFuncs failing{TestChallengeBytes, [&](const auto&) -> Result<Bytes> { return Fail(own); }, TestAckBytes};
  auto b = CanonicalBytes(*state, failing);
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), own));
  EXPECT_EQ(CodeOf(CanonicalBytes(Value(), TestForms()).error()), "schema:FORGED_VALUE");
}

TEST(ControlContract, TypedBytesAndDigests) {
  HostPasswordObservation o;
  o.V = 1;
  o.HostID = std::string(kHostID);
  o.AssociationGeneration = 3;
  o.PolicyRevision = 9;
  o.HostChannelID = std::string(kChannel);
  o.Nonce = "QkJCQkJCQkJCQkJCQkJCQg";
  o.State = "set";
  o.PasswordGeneration = 4;
  o.KdfSaltBase64 = std::string(kSalt);
  o.IssuedAt = kNow;
  o.ExpiresAt = kNow + 60;
  auto digest = HostPasswordObservationDigest(o);
  ASSERT_TRUE(digest) << CodeOf(digest.error());
  EXPECT_EQ(encoding::Base64UrlEncode(*digest), kObservationDigest);

  // No lifetime rule here: a reversed window still has a digest.
  HostPasswordObservation reversed = o;
  reversed.IssuedAt = kNow + 100;
  EXPECT_TRUE(HostPasswordObservationDigest(reversed));
  // An absent password that carries a salt is no shape of the definition.
  HostPasswordObservation absent = o;
  absent.State = "absent";
  auto refused = HostPasswordObservationDigest(absent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "schema:SHAPE");

  auto tree = Tree(Golden("result").json);
  auto result = json::FromValue<HostControlResult>(*tree.Find("body")->Find("value"));
  ASSERT_TRUE(result);
  auto bytes = HostControlResultBytes(*result);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(HexOf(*bytes), Golden("result").covered_hex);

  auto metadata = json::FromValue<HostMetadataObservation>(*Tree(Golden("metadata").json).Find("body")->Find("value"));
  ASSERT_TRUE(metadata);
  auto metadata_bytes = HostMetadataObservationBytes(*metadata);
  ASSERT_TRUE(metadata_bytes);
  EXPECT_EQ(HexOf(*metadata_bytes), Golden("metadata").covered_hex);
  EXPECT_TRUE(HostMetadataObservationDigest(*metadata));
}

}  // namespace
}  // namespace kiv::p2p::ruzozarcontrolv1
