#include "p2p/ruzozaractivationv1/contract.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/hostid/hostid.h"
#include "p2p/ruzozaractivationv1/contract_testing.h"
#include "p2p/ruzozaractivationv1/highwater.h"
#include "p2p/ruzozaractivationv1/signatures.h"

namespace kiv::p2p::ruzozaractivationv1 {
namespace {

using namespace testing;  // NOLINT: the golden constants and the document edits

std::string HexOf(const Result<Bytes>& b) { return b ? encoding::HexEncode(*b) : "error:" + b.error().Text(); }

// The golden documents as the oracle froze them: canonical text, signing bytes, digests and
// signatures.
TEST(ActivationGolden, SigningBytesDigestsAndSignatures) {
  Value challenge = Must("message", kChallengeJSON);
  Value request = Must("message", kRequestJSON);
  Value receipt = Must("message", kReceiptJSON);
  Value never = Must("server-record", kNeverRecordJSON);
  Value local = Must("local-record", kLocalRecordJSON);

  EXPECT_EQ(HexOf(ChallengeBytes(challenge)), kChallengeBytesHex);
  EXPECT_EQ(HexOf(RequestBytes(request)), kRequestBytesHex);
  EXPECT_EQ(HexOf(ReceiptBytes(receipt)), kReceiptBytesHex);
  EXPECT_EQ(HexOf(ServerRecordBytes(never)), kNeverRecordBytesHex);
  EXPECT_EQ(HexOf(LocalRecordBytes(local)), kLocalRecordBytesHex);

  EXPECT_EQ(DigestText(ChallengeDigest(challenge)), kChallengeDigest64);
  EXPECT_EQ(DigestText(RequestDigest(request)), kRequestDigest64);
  EXPECT_EQ(DigestText(ServerRecordDigest(never)), kNeverRecordDigest64);
  EXPECT_EQ(DigestText(ServerRecordDigest(Must("server-record", kPendingRecordJSON))), kPendingRecordDigest64);
  EXPECT_EQ(DigestText(LocalRecordDigest(local)), kLocalRecordDigest64);

  // Ed25519 is deterministic: the connector signs the request to the oracle's signature.
  auto signer = NewConnectorSigner(Hex(kConnectorSeedHex));
  ASSERT_TRUE(signer);
  auto sig = SignRequest(request, *signer);
  ASSERT_TRUE(sig);
  EXPECT_EQ(B64(*sig), kRequestSig64);
  EXPECT_TRUE(VerifyRequest(request, Hex(kConnectorPubHex)));
  // The challenge is signed with the current key, the receipt with the previous one.
  EXPECT_EQ(CodeOf(verifyServer(challenge, kIssuedAt, true, Pins())), "ok");
  EXPECT_EQ(CodeOf(verifyServer(receipt, kReceiptIssuedAt, false, Pins())), "ok");

  EXPECT_EQ(hostid::deriveHostID(Hex(kConnectorPubHex)), kHostID);
}

TEST(ActivationGolden, CheckpointDigestOfTheFirstServerMark) {
  Value never = Must("server-record", kNeverRecordJSON);
  Observation o{"available", encoding::Base64UrlEncode(Bytes(16, std::byte{7})), std::string(kNeverRecordDigest64),
                kReceiptGeneration, 1};
  ServerHighWater first = ProvisionHostServerHighWater(o, never);
  ASSERT_TRUE(first.status) << first.status.error().Text();
  EXPECT_EQ(HighWaterCheckpointDigest(first.mark), kNeverMarkCheckpoint);
  EXPECT_EQ(first.anchor, (HighWaterAnchor{o.Source, std::string(kNeverMarkCheckpoint), 1}));
}

TEST(ActivationEncode, RoundTripsInTableOrder) {
  struct Row {
    std::string entry;
    std::string_view canonical;
  };
  const Row rows[] = {{"message", kHelloJSON},           {"message", kChallengeJSON},
                      {"message", kRequestJSON},         {"message", kReceiptJSON},
                      {"server-record", kNeverRecordJSON}, {"local-record", kLocalRecordJSON},
                      {"local-exchange", kExchangeJSON}};
  for (const Row& row : rows) {
    Value v = Must(row.entry, row.canonical);
    EXPECT_EQ(v.Encode(), row.canonical) << row.entry;
    // The same document with its members reversed and white space everywhere.
    json::Value doc = Parse(row.canonical);
    std::function<void(json::Value&)> reverse = [&](json::Value& x) {
      if (json::Object* o = x.if_object()) {
        std::reverse(o->begin(), o->end());
        for (json::Member& m : *o) reverse(m.value);
      }
    };
    reverse(doc);
    std::string spaced;
    bool in_string = false;
    char last = 0;
    for (char c : Text(doc)) {
      spaced += c;
      if (c == '"' && last != '\\') in_string = !in_string;
      if (!in_string && (c == ',' || c == ':' || c == '{')) spaced += " \n\t";
      last = c;
    }
    Value again = Must(row.entry, spaced);
    EXPECT_EQ(again.Encode(), row.canonical) << row.entry;
    EXPECT_EQ(Must(row.entry, again.Encode()).Encode(), row.canonical) << row.entry;
  }
}

TEST(ActivationEncode, ForgedValuesEncodeToNothing) {
  Value empty;
  EXPECT_EQ(empty.Encode(), "");
  EXPECT_EQ(CodeOf(empty.EncodeChecked()), "schema:FORGED_VALUE");
  EXPECT_EQ(CodeOf(ServerRecordBytes(empty)), "schema:KIND_DOMAIN");
  EXPECT_EQ(CodeOf(ServerRecordBytes(Must("local-record", kLocalRecordJSON))), "schema:KIND_DOMAIN");
  EXPECT_EQ(CodeOf(ChallengeDigest(Must("message", kReceiptJSON))), "schema:KIND_DOMAIN");
}

TEST(ActivationEncode, ExchangeNestsSignedWrappersAndNullReceipt) {
  std::string open = With(kExchangeJSON, "receipt", json::Value());
  Value v = Must("local-exchange", open);
  const std::string text = v.Encode();
  EXPECT_NE(text.find("\"request\":{\"value\":{\"v\":1,\"type\":\"activation-request-v1\""), std::string::npos);
  EXPECT_NE(text.find("},\"connectorSigBase64\":\""), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 15), "\"receipt\":null}");
  // The issuer's '/' is written as it is.
  EXPECT_NE(Must("message", kChallengeJSON).Encode().find(std::string(kIssuer)), std::string::npos);
}

std::string ReadRequest() {
  std::string r = With(kRequestJSON, "value/operation", json::Value("read"));
  for (const char* m : {"transactionId", "expectedRevision", "expectedRecordDigestBase64", "localRecordDigestBase64",
                        "associationGeneration", "policyRevision", "policyStateDigestBase64"}) {
    r = With(r, std::string("value/") + m, json::Value());
  }
  return r;
}

std::string Unavailable() {
  std::string r = With(kReceiptJSON, "value/outcome", json::Value("unavailable"));
  for (const char* m : {"record", "recordDigestBase64", "observationSourceIdentity", "observationGeneration"}) {
    r = With(r, std::string("value/") + m, json::Value());
  }
  return r;
}

std::string Activated() {
  std::string r = With(kPendingRecordJSON, "state", json::Value("activated"));
  return With(r, "revision", Num(3));
}

std::string NeverLocal() {
  std::string r = With(kLocalRecordJSON, "state", json::Value("never"));
  r = With(r, "revision", Num(1));
  for (const char* m : {"transactionId", "serverRevision", "serverRecordDigestBase64", "associationGeneration",
                        "policyRevision", "policyStateDigestBase64"}) {
    r = With(r, m, json::Value());
  }
  return r;
}

// A receipt whose record is replaced, with its record digest kept correct.
std::string ReceiptWithRecord(std::string_view outcome, const std::string& record) {
  std::string r = With(kReceiptJSON, "value/record", Parse(record));
  r = With(r, "value/outcome", json::Value(outcome));
  return With(r, "value/recordDigestBase64",
              json::Value(DigestText(ServerRecordDigest(Must("server-record", record)))));
}

const char kServerHighWater[] =
    R"({"v":1,"side":"server","hostId":"0123456789abcdefghjkmnpqrstvwxyz",)"
    R"("connectorKeyDigestBase64":"CAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg","deploymentId":"AwMDAwMDAwMDAwMDAwMDAw",)"
    R"("sourceIdentity":"BwcHBwcHBwcHBwcHBwcHBw","revision":3,"status":"current","maxRecordRevision":2,)"
    R"("recordDigestAtMaxBase64":"CAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg","maxFenceGeneration":1,)"
    R"("maxWriterGeneration":7,"everPending":true,"everActivated":false,"lastAcceptedObservationGeneration":5,)"
    R"("retiredObservationGeneration":4,"lastObservedGeneration":5})";

std::string LocalHighWater() {
  std::string r = With(kServerHighWater, "side", json::Value("local"));
  r = With(r, "installationId", Id16(6));
  r = With(r, "maxServerRevision", Num(1));
  return With(r, "serverDigestAtMaxBase64", Digest32(9));
}

struct Mutation {
  std::string name;
  std::string entry;
  std::string document;
  std::string want;
};

// A valid document of every kind, and single-member changes of it, each with its code.
TEST(ActivationRules, MutationTable) {
  const std::string other_host = "0123456789abcdefghjkmnpqrstvwxyz";
  const std::string read = ReadRequest();
  const Mutation rows[] = {
      // hello
      {"hello", "message", std::string(kHelloJSON), "ok"},
      {"hello of another key", "message", With(kHelloJSON, "hostId", json::Value(other_host)), "context:HOST_KEY"},
      {"hello malformed host", "message", With(kHelloJSON, "hostId", json::Value("ABC")), "schema:HELLO"},
      {"hello extra member", "message", With(kHelloJSON, "kid", json::Value("x")), "schema:HELLO"},
      {"hello other type", "message", With(kHelloJSON, "type", json::Value("activation-helo-v1")), "schema:TYPE"},
      // challenge
      {"challenge", "message", std::string(kChallengeJSON), "ok"},
      {"challenge bad kid", "message", With(kChallengeJSON, "kid", json::Value("a b")), "schema:CHALLENGE_WRAPPER"},
      {"challenge padded sig", "message",
       With(kChallengeJSON, "sigBase64", json::Value(std::string(86, 'A') + "==")), "schema:CHALLENGE_WRAPPER"},
      {"challenge extra wrapper member", "message", With(kChallengeJSON, "connectorSigBase64", json::Value("x")),
       "schema:CHALLENGE_WRAPPER"},
      {"challenge issuer without scheme", "message", With(kChallengeJSON, "value/issuer", json::Value("//a.test/x")),
       "schema:CHALLENGE"},
      {"challenge environment with a space", "message",
       With(kChallengeJSON, "value/environment", json::Value("prod eu")), "schema:CHALLENGE"},
      {"challenge worker generation 0", "message", With(kChallengeJSON, "value/workerGeneration", Num(0)),
       "schema:CHALLENGE"},
      {"challenge nonce with spare bits", "message",
       With(kChallengeJSON, "value/nonce", json::Value("AQEBAQEBAQEBAQEBAQEBAR")), "schema:CHALLENGE"},
      {"challenge padded nonce", "message",
       With(kChallengeJSON, "value/nonce", json::Value("AQEBAQEBAQEBAQEBAQEBAQ==")), "schema:CHALLENGE"},
      {"challenge inner type not a text", "message", With(kChallengeJSON, "value/type", Num(5)), "schema:TYPE"},
      {"challenge inner type unknown", "message", With(kChallengeJSON, "value/type", json::Value("x")),
       "schema:TYPE"},
      {"no type and no value", "message", Without(kChallengeJSON, "value"), "schema:DISCRIMINATOR"},
      // request
      {"request", "message", std::string(kRequestJSON), "ok"},
      {"read request", "message", read, "ok"},
      {"read with expectedRevision 0", "message", With(read, "value/expectedRevision", Num(0)),
       "schema:READ_NULL_MATRIX"},
      {"begin with expectedRevision 0", "message", With(kRequestJSON, "value/expectedRevision", Num(0)),
       "schema:MUTATION_NULL_MATRIX"},
      {"begin with a null transaction", "message", With(kRequestJSON, "value/transactionId", json::Value()),
       "schema:MUTATION_NULL_MATRIX"},
      {"operation repair", "message", With(kRequestJSON, "value/operation", json::Value("repair")),
       "schema:OPERATION"},
      {"operation not a text", "message", With(kRequestJSON, "value/operation", Num(1)), "schema:OPERATION"},
      {"request id malformed", "message", With(kRequestJSON, "value/requestId", json::Value("x")), "schema:REQUEST"},
      {"request short signature", "message", With(kRequestJSON, "connectorSigBase64", json::Value("AAAA")),
       "schema:REQUEST_WRAPPER"},
      {"request with a kid", "message", With(kRequestJSON, "kid", json::Value("k")), "schema:REQUEST_WRAPPER"},
      // receipt
      {"receipt", "message", std::string(kReceiptJSON), "ok"},
      {"unavailable receipt", "message", Unavailable(), "ok"},
      {"unavailable with a record", "message", With(kReceiptJSON, "value/outcome", json::Value("unavailable")),
       "schema:UNAVAILABLE_MATRIX"},
      {"no observationGeneration", "message", Without(Without(kReceiptJSON, "value/observationGeneration"),
                                                      "value/issuer"),
       "schema:RECEIPT_OBSERVATION"},
      {"observationGeneration 0", "message", With(kReceiptJSON, "value/observationGeneration", Num(0)),
       "schema:RECEIPT_OBSERVATION"},
      {"observation without record", "message", With(Unavailable(), "value/observationGeneration", Num(3)),
       "schema:RECEIPT_OBSERVATION"},
      {"receipt issuer not a text", "message", With(kReceiptJSON, "value/issuer", Num(5)), "schema:RECEIPT"},
      {"outcome unknown", "message", With(kReceiptJSON, "value/outcome", json::Value("maybe")), "schema:OUTCOME"},
      {"record not an object", "message", With(kReceiptJSON, "value/record", json::Value("x")),
       "schema:RECORD_DIGEST_PAIR"},
      {"record of another host", "message", With(kReceiptJSON, "value/record/hostId", json::Value(other_host)),
       "schema:RECORD_CORRELATION"},
      {"record fails its own rules", "message",
       With(kReceiptJSON, "value/record/clockUncertaintySeconds", Num(31)), "schema:CLOCK_UNCERTAINTY"},
      {"record digest of the JSON text", "message",
       With(kReceiptJSON, "value/recordDigestBase64",
            json::Value(B64(crypto::Sha256(AsBytes(kPendingRecordJSON))))),
       "schema:RECORD_DIGEST"},
      {"activated outcome, pending record", "message",
       With(kReceiptJSON, "value/outcome", json::Value("activated")), "schema:OUTCOME_STATE"},
      {"activated outcome, acknowledged record", "message",
       ReceiptWithRecord("activated", With(Activated(), "hostAckDigestBase64", Digest32(4))),
       "schema:OUTCOME_STATE"},
      {"acknowledged outcome, acknowledged record", "message",
       ReceiptWithRecord("acknowledged", With(Activated(), "hostAckDigestBase64", Digest32(4))), "ok"},
      // server record
      {"never record", "server-record", std::string(kNeverRecordJSON), "ok"},
      {"never with a fence", "server-record", With(kNeverRecordJSON, "fenceGeneration", Num(1)),
       "schema:NEVER_MATRIX"},
      {"fence not a number", "server-record", With(kNeverRecordJSON, "fenceGeneration", json::Value("0")),
       "schema:FENCE"},
      {"clock uncertainty 30", "server-record", With(kNeverRecordJSON, "clockUncertaintySeconds", Num(30)), "ok"},
      {"clock uncertainty 31", "server-record", With(kNeverRecordJSON, "clockUncertaintySeconds", Num(31)),
       "schema:CLOCK_UNCERTAINTY"},
      {"revision 0", "server-record", With(kNeverRecordJSON, "revision", Num(0)), "schema:SERVER_RECORD"},
      {"extra member", "server-record", With(kNeverRecordJSON, "installationId", Id16(6)), "schema:SERVER_RECORD"},
      {"state unknown", "server-record", With(kNeverRecordJSON, "state", json::Value("gone")), "schema:STATE"},
      {"state not a text", "server-record", With(kNeverRecordJSON, "state", Num(1)), "schema:STATE"},
      {"pending record", "server-record", std::string(kPendingRecordJSON), "ok"},
      {"pending without horizon", "server-record", With(kPendingRecordJSON, "legacyRetireAfter", json::Value()),
       "ok"},
      {"pending at revision 1", "server-record", With(kPendingRecordJSON, "revision", Num(1)),
       "schema:PENDING_MATRIX"},
      {"pending acknowledged", "server-record", With(kPendingRecordJSON, "hostAckDigestBase64", Digest32(4)),
       "schema:PENDING_MATRIX"},
      {"activated record", "server-record", Activated(), "ok"},
      {"activated at revision 2", "server-record", With(Activated(), "revision", Num(2)),
       "schema:ACTIVATED_MATRIX"},
      {"activated without horizon", "server-record", With(Activated(), "legacyRetireAfter", json::Value()),
       "schema:ACTIVATED_MATRIX"},
      // local record
      {"local record", "local-record", std::string(kLocalRecordJSON), "ok"},
      {"never local record", "local-record", NeverLocal(), "ok"},
      {"never local record without deployment", "local-record", Without(NeverLocal(), "deploymentId"),
       "schema:LOCAL_RECORD"},
      {"never local record at revision 2", "local-record", With(NeverLocal(), "revision", Num(2)),
       "schema:LOCAL_NEVER_MATRIX"},
      {"pending without server revision", "local-record", With(kLocalRecordJSON, "serverRevision", json::Value()),
       "schema:LOCAL_STATE_MATRIX"},
      {"pending at revision 1", "local-record", With(kLocalRecordJSON, "revision", Num(1)),
       "schema:LOCAL_STATE_MATRIX"},
      {"local state unknown", "local-record", With(kLocalRecordJSON, "state", json::Value("x")), "schema:STATE"},
      // exchange
      {"exchange", "local-exchange", std::string(kExchangeJSON), "ok"},
      {"open exchange", "local-exchange", With(kExchangeJSON, "receipt", json::Value()), "ok"},
      {"exchange version 2", "local-exchange", With(kExchangeJSON, "v", Num(2)), "schema:EXCHANGE"},
      {"exchange operation read", "local-exchange", With(kExchangeJSON, "operation", json::Value("read")),
       "schema:EXCHANGE_OPERATION"},
      {"exchange request not an object", "local-exchange", With(kExchangeJSON, "request", json::Value("x")),
       "schema:EXCHANGE_REQUEST"},
      {"exchange request is a receipt", "local-exchange", With(kExchangeJSON, "request", Parse(kReceiptJSON)),
       "schema:EXCHANGE_REQUEST"},
      {"exchange nested request fails", "local-exchange",
       With(kExchangeJSON, "request/value/operation", json::Value("repair")), "schema:OPERATION"},
      {"exchange of another transaction", "local-exchange", With(kExchangeJSON, "transactionId", Id16(9)),
       "schema:EXCHANGE_CORRELATION"},
      {"exchange receipt is a request", "local-exchange", With(kExchangeJSON, "receipt", Parse(kRequestJSON)),
       "schema:EXCHANGE_RECEIPT"},
      {"exchange receipt for another request", "local-exchange",
       With(kExchangeJSON, "receipt/value/requestId", Id16(9)), "schema:EXCHANGE_RECEIPT_CORRELATION"},
      {"exchange receipt of another digest", "local-exchange",
       With(kExchangeJSON, "receipt/value/requestDigestBase64", Digest32(9)), "schema:EXCHANGE_REQUEST_DIGEST"},
      // high water
      {"server high water", "server-high-water", kServerHighWater, "ok"},
      {"local high water", "local-high-water", LocalHighWater(), "ok"},
      {"server mark with an installation", "server-high-water", With(kServerHighWater, "installationId", Id16(6)),
       "schema:HIGH_WATER"},
      {"local mark without an installation", "local-high-water", Without(LocalHighWater(), "installationId"),
       "schema:HIGH_WATER"},
      {"local side under the server entry", "server-high-water", With(kServerHighWater, "side", json::Value("local")),
       "schema:HIGH_WATER"},
      {"local mark server revision 0", "local-high-water", With(LocalHighWater(), "maxServerRevision", Num(0)),
       "schema:LOCAL_HIGH_WATER"},
      {"activated without pending", "server-high-water",
       With(With(kServerHighWater, "everActivated", json::Value(true)), "everPending", json::Value(false)),
       "schema:HIGH_WATER_FLAGS"},
      {"flag not a boolean", "server-high-water", With(kServerHighWater, "everPending", json::Value("yes")),
       "schema:HIGH_WATER_FLAGS"},
      {"activated without fence", "server-high-water",
       With(With(kServerHighWater, "everActivated", json::Value(true)), "maxFenceGeneration", Num(0)),
       "schema:HIGH_WATER_FENCE"},
      {"current with retired at observed", "server-high-water",
       With(kServerHighWater, "retiredObservationGeneration", Num(5)), "schema:HIGH_WATER_CURRENT"},
      {"retired with all equal", "server-high-water",
       With(With(kServerHighWater, "status", json::Value("retired")), "retiredObservationGeneration", Num(5)), "ok"},
      {"retired below observed", "server-high-water", With(kServerHighWater, "status", json::Value("retired")),
       "schema:HIGH_WATER_RETIRED"},
      {"status unknown", "server-high-water", With(kServerHighWater, "status", json::Value("gone")),
       "schema:HIGH_WATER_STATUS"},
  };
  for (const Mutation& row : rows) {
    auto v = DecodeEntry(row.entry, row.document);
    EXPECT_EQ(CodeOf(v), row.want) << row.name << ": " << row.document;
    if (v) {
      EXPECT_EQ(Must(row.entry, v->Encode()).Encode(), v->Encode()) << row.name;
    }
  }
}

TEST(ActivationRules, Direction) {
  EXPECT_EQ(CodeOf(DecodeEntry("message-host-to-server", kReceiptJSON)), "context:DIRECTION");
  EXPECT_EQ(CodeOf(DecodeEntry("message-host-to-server", kChallengeJSON)), "context:DIRECTION");
  EXPECT_EQ(CodeOf(DecodeEntry("message-server-to-host", kHelloJSON)), "context:DIRECTION");
  EXPECT_EQ(CodeOf(DecodeEntry("message-server-to-host", kRequestJSON)), "context:DIRECTION");
  auto ok = DecodeEntry("message-server-to-host", kReceiptJSON);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Entry(), "message");
  EXPECT_EQ(ok->Kind(), "activation-receipt-v1");
  EXPECT_EQ(CodeOf(DecodeEntry("message-host-to-server", kRequestJSON)), "ok");
}

TEST(ActivationRules, NumbersReadFromTheSignedFields) {
  Value receipt = Must("message", kReceiptJSON);
  EXPECT_EQ(mustNumFromValue(receipt, "observationGeneration"), kReceiptGeneration);
  EXPECT_EQ(mustNumFromValue(receipt, "outcome"), 0u);
  EXPECT_EQ(mustNumFromValue(receipt, "absent"), 0u);
  EXPECT_EQ(mustNumFromValue(Value(), "revision"), 0u);
  EXPECT_EQ(mustNumFromValue(Must("server-record", kPendingRecordJSON), "revision"), 2u);
}

TEST(ActivationExchange, ProfiledDecoding) {
  const std::string big_pad(4100, 'x');
  struct Row {
    std::string name;
    std::string input;
    std::string want;
  };
  const Row rows[] = {
      {"closed exchange", std::string(kExchangeJSON), "ok"},
      {"open exchange", With(kExchangeJSON, "receipt", json::Value()), "ok"},
      {"null request", With(kExchangeJSON, "request", json::Value()), "raw:NESTED_PROFILE"},
      {"request over 4,096 bytes", With(kExchangeJSON, "request/pad", json::Value(big_pad)), "raw:NESTED_PROFILE"},
      {"receipt over 4,096 bytes", With(kExchangeJSON, "receipt/pad", json::Value(big_pad)), "raw:NESTED_PROFILE"},
      {"exchange over 8,192 bytes",
       With(With(kExchangeJSON, "receipt/pad", json::Value(big_pad)), "request/pad", json::Value(big_pad)),
       "raw:FRAME_TOO_LARGE"},
      {"no request member", Without(kExchangeJSON, "request"), "schema:EXCHANGE"},
      {"raw fault first", "{\"request\":01}", "raw:NUMBER_LEXEME"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CodeOf(DecodeLocalExchangeProfiled(row.input)), row.want) << row.name;
  }
  // The spans are the members' raw bytes.
  auto spans = exchangeChildSpans(kExchangeJSON);
  ASSERT_TRUE(spans);
  ASSERT_TRUE(spans->request && spans->receipt);
  EXPECT_EQ(*spans->request, kRequestJSON);
  EXPECT_EQ(*spans->receipt, kReceiptJSON);
  auto open = exchangeChildSpans(" {\"receipt\" : null , \"request\": {\"a\":[1,{}]} }");
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->receipt);
  EXPECT_EQ(*open->request, "{\"a\":[1,{}]}");
  EXPECT_EQ(CodeOf(exchangeChildSpans("[1]")), "raw:JSON");
}

}  // namespace
}  // namespace kiv::p2p::ruzozaractivationv1
