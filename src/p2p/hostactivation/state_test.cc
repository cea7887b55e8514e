#include "p2p/hostactivation/state.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "p2p/hostactivation/state_testing.h"

namespace kiv::p2p::hostactivation {
namespace {

#include "p2p/hostactivation/testdata/state_golden.inc"

using namespace testing;

std::string Outcome(const Result<validatedState>& r) {
  if (r) return "ok";
  const stateValidationError* v = AsValidationError(r.error());
  if (v == nullptr) return "plain:" + r.error().Text();
  return std::to_string(v->Class) + ":" + v->Cause;
}

TEST(StateFile, FixtureDocumentsValidate) {
  for (const stateObject& s : {NeverState(), PendingState()}) {
    const std::string bytes = Encoded(s);
    auto v = ValidateState(bytes, Identity());
    ASSERT_TRUE(v) << v.error().Text() << "\n" << bytes;
    EXPECT_EQ(v->object, s);
    EXPECT_EQ(v->raw, bytes);
    EXPECT_EQ(v->records.size(), s.History.size());
    EXPECT_EQ(v->server.has_value(), s.Server.has_value());
    EXPECT_EQ(v->exchange.has_value(), s.Exchange.has_value());
  }
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + std::string(from) + " in " + text);
  return text.replace(at, from.size(), to);
}

// A fixture document with one change made to its object (marks re-anchored after the change).
template <class F>
std::string Edited(stateObject s, F&& edit) {
  edit(s);
  s.Anchor = av::AnchorOf(s.HighWater);
  if (s.Server) s.Server->Anchor = av::AnchorOf(s.Server->HighWater);
  return Encoded(s);
}

TEST(StateFile, ValidationRefusesEachMutationWithItsCauseAndClass) {
  const std::string never = Encoded(NeverState());
  const std::string pending = Encoded(PendingState());
  ct::LocalHistory local;
  ct::ServerHistory server;
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // "class:cause", or a prefix of it ending in "..."
  };
  const std::vector<Case> cases = {
      {"empty file", "", "1:state size"},
      {"one byte over the bound", std::string(kMaxStateBytes + 1, ' '), "1:state size"},
      {"duplicate key inside anchor", Replace(never, "\"anchor\":{", "\"anchor\":{\"revision\":0,"),
       "1:closed JSON: duplicate key \"revision\""},
      {"second value after the document", never + "{}", "1:closed JSON: trailing JSON value"},
      {"broken second value", never + "{", "1:closed JSON: ..."},
      {"syntax error", never.substr(0, never.size() - 1), "1:closed JSON: ..."},
      {"V for v", Replace(never, "\"v\":1", "\"V\":1"), "1:closed fields: state object fields"},
      {"extra member", Replace(never, "\"v\":1", "\"v\":1,\"w\":1"), "1:closed fields: state object fields"},
      {"null installation", ct::With(never, "installation", json::Value()), "1:closed fields: installation fields"},
      {"anchor member missing", ct::Without(never, "anchor/digest"), "1:closed fields: anchor fields"},
      {"server high-water member missing", ct::Without(pending, "server/highWater/fence"),
       "1:closed fields: serverHighWater fields"},
      {"server anchor extra member", ct::With(pending, "server/anchor/x", ct::Num(1)),
       "1:closed fields: serverAnchor fields"},
      {"repair fields", ct::With(never, "repair", ct::Parse("{\"cause\":\"x\"}")), "1:closed fields: repair fields"},
      {"server mirror fields", ct::Without(pending, "server/quarantineCause"), "1:closed fields: server mirror fields"},
      {"v as text", ct::With(never, "v", json::Value("1")), "1:state decode: ..."},
      {"negative revision", ct::With(never, "highWater/revision", json::Value(json::Number{"-1"})),
       "1:state decode: ..."},
      {"fractional revision", ct::With(never, "anchor/revision", json::Value(json::Number{"1.0"})),
       "1:state decode: ..."},
      {"history element a number", ct::With(never, "history", ct::Parse("[1]")), "1:state decode: ..."},
      {"v 2", ct::With(never, "v", ct::Num(2)), "1:state shape"},
      {"empty history", ct::With(never, "history", ct::Parse("[]")), "1:state shape"},
      {"null history", ct::With(never, "history", json::Value()), "1:state shape"},
      {"five records", Edited(NeverState(), [](stateObject& s) { s.History.resize(5, s.History[0]); }),
       "3:history window exceeds bound"},
      {"five records of a foreign host", Edited(NeverState(), [](stateObject& s) {
         s.History.resize(5, s.History[0]);
         s.Installation.HostId = "other";
       }),
       "3:history window exceeds bound"},
      {"foreign installation host", Edited(NeverState(), [](stateObject& s) { s.Installation.HostId = "other"; }),
       "2:process identity mismatch"},
      {"foreign installation key", Edited(NeverState(), [](stateObject& s) {
         s.Installation.ConnectorKeyDigestBase64 = std::string(43, 'A');
       }),
       "2:process identity mismatch"},
      {"padded history element", Edited(NeverState(), [](stateObject& s) { s.History[0] += "="; }),
       "1:history[0] encoding"},
      {"history element not a record", Edited(NeverState(), [&](stateObject& s) {
         s.History[0] = Stored(server.never);
       }),
       "1:history[0]: ..."},
      {"noncanonical history record", Edited(NeverState(), [&](stateObject& s) {
         s.History[0] = Stored(ct::Text(ct::Parse(local.never)) + " ");
       }),
       "1:history[0]: ..."},
      {"history record of another installation", Edited(NeverState(), [](stateObject& s) {
         s.Installation.InstallationId = encoding::Base64UrlEncode(Bytes(16, std::byte{1}));
       }),
       "3:installation mapping"},
      {"history going backwards", Edited(PendingState(), [&](stateObject& s) {
         s.History = {Stored(local.never), Stored(local.pending), Stored(local.refreshed), Stored(local.pending)};
       }),
       "3:history transition 3: ..."},
      {"anchor of another mark", Replace(never, "\"anchor\":{\"source\":\"", "\"anchor\":{\"source\":\"x"),
       "3:anchor: ..."},
      {"ever pending on a never head", Edited(NeverState(), [](stateObject& s) { s.HighWater.EverPending = true; }),
       "3:high-water mapping: history flags mismatch"},
      {"pending window without ever pending",
       Edited(PendingState(), [](stateObject& s) { s.HighWater.EverPending = false; }),
       "3:high-water mapping: history flags mismatch"},
      {"mark of another record", Edited(NeverState(), [](stateObject& s) { s.HighWater.RecordRevision = 2; }),
       "3:high-water mapping: current record mapping mismatch"},
      {"mark maxima behind the window", Edited(PendingState(), [](stateObject& s) { s.HighWater.ServerRevision = 1; }),
       "3:high-water mapping: history maxima mismatch"},
      {"retired local mark", Edited(NeverState(), [](stateObject& s) {
         s.HighWater.Status = "retired";
         s.HighWater.Retired = 1;
       }),
       "3:..."},
      {"exchange padded", Edited(PendingState(), [](stateObject& s) { *s.Exchange += "="; }), "1:exchange encoding"},
      {"exchange not an exchange", Edited(PendingState(), [](stateObject& s) { s.Exchange = Stored("{}"); }),
       "1:exchange: ..."},
      {"exchange of another transaction", Edited(PendingState(), [](stateObject& s) {
         s.Exchange = Stored(ct::Set(std::string(ct::kExchangeJSON), {{"transactionId", ct::Id16(9)},
                                                                      {"request/value/transactionId", ct::Id16(9)},
                                                                      {"receipt", json::Value()}}));
         s.OriginalRequestDigest = std::string(43, 'A');
       }),
       "3:exchange transaction mismatch"},
      {"unanswered exchange without original digest", Edited(PendingState(), [](stateObject& s) {
         s.Exchange = Stored(ct::With(ct::kExchangeJSON, "receipt", json::Value()));
       }),
       "3:unanswered request lacks original digest"},
      {"unanswered exchange with a short original digest", Edited(PendingState(), [](stateObject& s) {
         s.Exchange = Stored(ct::With(ct::kExchangeJSON, "receipt", json::Value()));
         s.OriginalRequestDigest = std::string(42, 'A');
       }),
       "3:unanswered request lacks original digest"},
      {"answered exchange with an original digest",
       Edited(PendingState(), [](stateObject& s) { s.OriginalRequestDigest = std::string(43, 'A'); }),
       "3:original digest without unanswered request"},
      {"receipt not binding the head", Edited(PendingState(), [&](stateObject& s) {
         s.History = {Stored(local.never), Stored(local.pending)};
         s.HighWater = LocalMark({local.never, local.pending}, true, false);
       }),
       "3:receipt exchange does not bind local head"},
      {"repair latch without mirror", Edited(NeverState(), [](stateObject& s) {
         s.Repair = persistedRepairLatch{"lineage-mismatch", "x", "y"};
       }),
       "3:repair without mirror"},
      {"pending head without mirror", Edited(PendingState(), [](stateObject& s) { s.Server.reset(); }),
       "3:missing server mirror"},
      {"padded mirror record", Edited(PendingState(), [](stateObject& s) { s.Server->Record += "="; }),
       "1:server record encoding"},
      {"mirror record not canonical", Edited(PendingState(), [&](stateObject& s) {
         s.Server->Record = Stored(ct::Text(ct::Parse(server.pending)) + " ");
       }),
       "1:server record decode"},
      {"mirror anchor of another mark", Replace(pending, "\"anchor\":{\"source\":\"", "\"anchor\":{\"source\":\"x"),
       "3:server anchor: ..."},
      {"mirror mark of another record", Edited(PendingState(), [](stateObject& s) { s.Server->HighWater.RecordRevision = 3; }),
       "3:..."},
      {"mirror mark naming an installation",
       Edited(PendingState(), [](stateObject& s) { s.Server->HighWater.Installation = "x"; }),
       "3:server mirror mapping"},
      {"head ahead of the mirror", Edited(PendingState(), [&](stateObject& s) {
         s.Server = Mirror(server.never, true, false);
         s.Exchange.reset();
       }),
       "3:local head exceeds server mirror"},
      {"quarantined without cause", Edited(PendingState(), [](stateObject& s) {
         s.Server->HighWater.Status = "quarantined";
       }),
       "3:quarantine cause"},
      {"quarantined for a repair cause", Edited(PendingState(), [](stateObject& s) {
         s.Server->HighWater.Status = "quarantined";
         s.Server->QuarantineCause = "ack-unverifiable";
       }),
       "3:quarantine cause"},
      {"cause on a current mirror", Edited(PendingState(), [](stateObject& s) {
         s.Server->QuarantineCause = "server-contradiction";
       }),
       "3:quarantine cause"},
      {"repair latch of another record", Edited(PendingState(), [](stateObject& s) {
         s.Repair = persistedRepairLatch{"lineage-mismatch", "BQUFBQUFBQUFBQUFBQUFBQ", std::string(43, 'A')};
       }),
       "3:repair latch mapping"},
  };
  for (const Case& c : cases) {
    const std::string got = Outcome(ValidateState(c.bytes, Identity()));
    if (c.want.size() > 3 && c.want.ends_with("...")) {
      EXPECT_EQ(got.substr(0, c.want.size() - 3), c.want.substr(0, c.want.size() - 3)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(StateFile, EncodeWritesMembersInOrderEscapedAndBounded) {
  stateObject s = PendingState();
  s.Repair = persistedRepairLatch{"<&>", "t", "d"};
  s.Server->QuarantineCause = "q";
  const std::string text = Encoded(s);
  // Each top-level member is found after the one before it.
  std::size_t at = 0;
  for (const char* m : {"{\"repair\":{", ",\"server\":{\"quarantineCause\":\"q\",\"highWater\":{\"side\":\"server\"",
                        "},\"v\":1,\"installation\":{\"installationId\":", "},\"history\":[",
                        "],\"highWater\":{\"side\":\"local\"", "},\"anchor\":{\"source\":", "},\"exchange\":\"",
                        "\",\"originalRequestDigest\":null}"}) {
    const std::size_t next = text.find(m, at);
    ASSERT_NE(next, std::string::npos) << m << " after " << at << " in " << text;
    at = next;
  }
  EXPECT_TRUE(text.ends_with(",\"originalRequestDigest\":null}"));
  EXPECT_NE(text.find("\"cause\":\"\\u003c\\u0026\\u003e\""), std::string::npos) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);

  // Decoding the text gives the same object back, absent members as null.
  stateObject bare = NeverState();
  const std::string bare_text = Encoded(bare);
  EXPECT_NE(bare_text.find("\"repair\":null,\"server\":null,\"v\":1,"), std::string::npos) << bare_text;
  EXPECT_NE(bare_text.find("\"exchange\":null,\"originalRequestDigest\":null}"), std::string::npos);
  auto back = ValidateState(bare_text, Identity());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->object, bare);
  EXPECT_EQ(Encoded(back->object), bare_text);

  // The bound is inclusive.
  stateObject big = NeverState();
  const std::size_t base = Encoded(big).size();
  big.Installation.InstallationId = std::string(kMaxStateBytes - base + big.Installation.InstallationId.size(), 'x');
  EXPECT_EQ(Encoded(big).size(), kMaxStateBytes);
  big.Installation.InstallationId += 'x';
  auto over = encodeState(big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "hostactivation: state exceeds 64 KiB");
}

TEST(StateFile, ExchangeAtTheHeadByOperation) {
  EXPECT_EQ(Outcome(ValidateState(Encoded(ActivatedState("ack")), Identity())), "ok");
  EXPECT_EQ(Outcome(ValidateState(Encoded(ActivatedState("")), Identity())), "ok");
  EXPECT_EQ(Outcome(ValidateState(Encoded(ActivatedState("commit")), Identity())),
            "3:request exchange is not valid at local head");
  EXPECT_EQ(Outcome(ValidateState(Encoded(ActivatedState("begin")), Identity())),
            "3:request exchange is not valid at local head");
}

TEST(StateFile, SameLogicalRequestIgnoresOnlyTheRequestId) {
  auto details = [](std::string exchange) {
    auto decoded = decodeExchangeCanonical(ct::Must("local-exchange", exchange).Encode());
    EXPECT_TRUE(decoded) << decoded.error().Text();
    auto d = requestDetails(decoded->view);
    EXPECT_TRUE(d) << d.error().Text();
    return std::make_pair(decoded->view, d->view);
  };
  const std::string open = ct::With(ct::kExchangeJSON, "receipt", json::Value());
  const auto [a, ra] = details(open);
  const std::string host(ct::kHostID);
  struct Case {
    std::string name;
    std::string path;
    json::Value value;
    bool same;
  };
  const std::vector<Case> cases = {
      {"new request id", "request/value/requestId", ct::Id16(12), true},
      {"other expected revision", "request/value/expectedRevision", ct::Num(7), false},
      {"other expected digest", "request/value/expectedRecordDigestBase64", ct::Digest32(12), false},
      {"other local digest", "request/value/localRecordDigestBase64", ct::Digest32(12), false},
      {"other policy revision", "request/value/policyRevision", ct::Num(77), false},
  };
  for (const Case& c : cases) {
    const auto [b, rb] = details(ct::With(open, c.path, c.value));
    EXPECT_EQ(sameLogicalRequest(host, a, ra, b, rb), c.same) << c.name;
    EXPECT_EQ(sameLogicalRequest(host, b, rb, a, ra), c.same) << c.name;
  }
  EXPECT_FALSE(sameLogicalRequest("other", a, ra, a, ra));
  EXPECT_TRUE(sameLogicalRequest(host, a, ra, a, ra));
}

// The document frozen by testdata/state_golden.py, written from the contract's golden values
// outside this code: it validates, and encodeState writes it back byte for byte.
TEST(StateFile, TheFrozenDocumentValidatesAndEncodesBackToItself) {
  auto v = ValidateState(kGoldenStateJSON, Identity());
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(Encoded(v->object), kGoldenStateJSON);
  ASSERT_EQ(v->records.size(), 2u);
  EXPECT_EQ(*localDigestText(v->records.back()), kGoldenStateHeadDigest64);
  EXPECT_EQ(v->object.OriginalRequestDigest, std::string(kGoldenStateRequestDigest64));
  ASSERT_TRUE(v->exchangeView);
  EXPECT_TRUE(receiptIsNull(*v->exchangeView));
  EXPECT_EQ(requestDetails(*v->exchangeView)->digest, kGoldenStateRequestDigest64);
  ASSERT_TRUE(v->server);
  EXPECT_EQ(v->server->Head.Kind, "available");
  EXPECT_EQ(v->server->HighWater.Digest, ct::kPendingRecordDigest64);
  EXPECT_EQ(serverStateOf(v->server->Record), "pending");
  // Another process identity reads it as foreign.
  ProcessIdentity other = Identity();
  other.HostID = std::string(kOtherHostID);
  auto foreign = ValidateState(kGoldenStateJSON, other);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(AsValidationError(foreign.error())->Class, validationIdentity);
}

}  // namespace
}  // namespace kiv::p2p::hostactivation
