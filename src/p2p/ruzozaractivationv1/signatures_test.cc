#include "p2p/ruzozaractivationv1/signatures.h"

#include <string>

#include <gtest/gtest.h>

#include "p2p/ruzozaractivationv1/contract_testing.h"

namespace kiv::p2p::ruzozaractivationv1 {
namespace {

using namespace testing;  // NOLINT: the golden constants and the document edits

// The golden challenge with another window, signed again with the current key.
std::string ChallengeAt(std::uint64_t issued, std::uint64_t expires) {
  std::string c = With(With(kChallengeJSON, "value/issuedAt", Num(issued)), "value/expiresAt", Num(expires));
  return ServerSigned(c, kCurrentKID, kServerCurrentSeedHex);
}

TEST(ActivationSignatures, TimeWindowRows) {
  const std::uint64_t t = kIssuedAt;
  struct Row {
    std::string name;
    std::uint64_t issued, expires, now;
    std::string want;
  };
  const Row rows[] = {
      {"now at issuedAt", t, t + 30, t, "ok"},
      {"now just before expiresAt", t, t + 30, t + 29, "ok"},
      {"now at expiresAt", t, t + 30, t + 30, "signature:TIME"},
      {"issued in the future", t + 1, t + 30, t, "signature:TIME"},
      {"window of 31 s", t, t + 31, t, "signature:TIME"},
      {"now 0", 0, 30, 0, "signature:TIME"},
      {"expiresAt before issuedAt", t, t - 1, t, "signature:TIME"},
  };
  for (const Row& row : rows) {
    Value c = Must("message", ChallengeAt(row.issued, row.expires));
    EXPECT_EQ(CodeOf(verifyServer(c, row.now, true, Pins())), row.want) << row.name;
  }
  // Time is judged after the signature: a bad signature outside the window is a signature fault.
  Value tampered = Must("message", With(kChallengeJSON, "value/workerGeneration", Num(8)));
  EXPECT_EQ(CodeOf(verifyServer(tampered, 0, true, Pins())), "signature:SIGNATURE");
}

TEST(ActivationSignatures, KeyIdRows) {
  const std::string by_previous = ServerSigned(kChallengeJSON, kPreviousKID, kServerPreviousSeedHex);
  const std::string current_under_previous = ServerSigned(kChallengeJSON, kPreviousKID, kServerCurrentSeedHex);
  ServerPins same = Pins();
  same.PreviousKID = same.CurrentKID;
  ServerPins no_previous = Pins();
  no_previous.PreviousKID.clear();
  no_previous.Previous.clear();
  ServerPins previous_key_missing = Pins();
  previous_key_missing.Previous.clear();
  ServerPins other_issuer = Pins();
  other_issuer.Issuer = "https://activation.example.test/v2";
  ServerPins other_environment = Pins();
  other_environment.Environment = "prod-eu-2";
  struct Row {
    std::string name;
    std::string message;
    ServerPins pins;
    std::string want;
  };
  const Row rows[] = {
      {"current kid, current key", std::string(kChallengeJSON), Pins(), "ok"},
      {"previous kid, previous key", by_previous, Pins(), "ok"},
      {"previous kid, current key", current_under_previous, Pins(), "signature:SIGNATURE"},
      {"current kid, previous key", ServerSigned(kChallengeJSON, kCurrentKID, kServerPreviousSeedHex), Pins(),
       "signature:SIGNATURE"},
      {"kid equal to both picks the current key", std::string(kChallengeJSON), same, "ok"},
      {"unknown kid", ServerSigned(kChallengeJSON, "act-2024z", kServerCurrentSeedHex), Pins(), "signature:KID"},
      {"no previous key pinned", by_previous, no_previous, "signature:KID"},
      {"previous kid without its key", by_previous, previous_key_missing, "signature:SIGNATURE"},
      {"issuer differs", std::string(kChallengeJSON), other_issuer, "signature:PINS"},
      {"environment differs", std::string(kChallengeJSON), other_environment, "signature:PINS"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CodeOf(verifyServer(Must("message", row.message), kIssuedAt, true, row.pins)), row.want) << row.name;
  }
  // A request carries no issuer; a value with no payload has no signed fields.
  EXPECT_EQ(CodeOf(verifyServer(Must("message", kRequestJSON), kIssuedAt, true, Pins())), "signature:PINS");
  EXPECT_EQ(CodeOf(verifyServer(Value(), kIssuedAt, true, Pins())), "schema:KIND_DOMAIN");
}

TEST(ActivationSignatures, OutcomeTable) {
  struct Row {
    std::string operation, outcome, strict, advanced;
  };
  const Row rows[] = {
      {"begin", "pending", "Done", "Done"},
      {"supersede", "pending", "Done", "Done"},
      {"begin", "activated", "Invalid", "Done"},
      {"supersede", "acknowledged", "Invalid", "Done"},
      {"begin", "conflict", "RetryCurrent", "RetryCurrent"},
      {"supersede", "unavailable", "RetryCurrent", "RetryCurrent"},
      {"begin", "observed", "Invalid", "Invalid"},
      {"commit", "activated", "Done", "Done"},
      {"commit", "acknowledged", "Invalid", "Done"},
      {"commit", "pending", "Invalid", "Invalid"},
      {"commit", "unavailable", "RetryCurrent", "RetryCurrent"},
      {"ack", "acknowledged", "Invalid", "Done"},
      {"ack", "conflict", "RetryCurrent", "RetryCurrent"},
      {"ack", "activated", "Invalid", "Invalid"},
      {"ack", "pending", "Invalid", "Invalid"},
      {"read", "observed", "Done", "Done"},
      {"read", "unavailable", "RetryCurrent", "RetryCurrent"},
      {"read", "conflict", "Invalid", "Invalid"},
      {"read", "pending", "Invalid", "Invalid"},
      {"read", "acknowledged", "Invalid", "Invalid"},
      {"repair", "pending", "Invalid", "Invalid"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ValidateOutcome(row.operation, row.outcome, false), row.strict) << row.operation << "/" << row.outcome;
    EXPECT_EQ(ValidateOutcome(row.operation, row.outcome, true), row.advanced) << row.operation << "/" << row.outcome;
  }
}

TEST(ActivationSignatures, ConnectorSignerAndEvidence) {
  EXPECT_EQ(CodeOf(NewConnectorSigner(Bytes(31))), "signature:SIGNER");
  EXPECT_EQ(CodeOf(NewConnectorEvidence(Bytes(31), kHostID)), "context:CONNECTOR_KEY");
  EXPECT_EQ(CodeOf(NewConnectorEvidence(Hex(kServerCurrentPubHex), kHostID)), "context:CONNECTOR_HOST");
  auto evidence = NewConnectorEvidence(Hex(kConnectorPubHex), kHostID);
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->keyDigest, kKeyDigest);
  Value request = Must("message", kRequestJSON);
  EXPECT_EQ(CodeOf(VerifyRequest(request, Hex(kServerCurrentPubHex))), "signature:SIGNATURE");
  EXPECT_EQ(CodeOf(VerifyRequest(request, Bytes(31))), "signature:SIGNATURE");
  // The signature covers the inner request only: a changed member breaks it.
  Value changed = Must("message", With(kRequestJSON, "value/policyRevision", Num(10)));
  EXPECT_EQ(CodeOf(VerifyRequest(changed, Hex(kConnectorPubHex))), "signature:SIGNATURE");
}

class ActivationCaptures : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = CaptureVerifiedChallenge(challenge_, kIssuedAt, 1, Pins());
    ASSERT_TRUE(c) << c.error().Text();
    challenge_snapshot_ = *c;
    auto e = NewConnectorEvidence(Hex(kConnectorPubHex), kHostID);
    ASSERT_TRUE(e);
    evidence_ = *e;
  }
  Value challenge_ = Must("message", kChallengeJSON);
  Value request_ = Must("message", kRequestJSON);
  Value receipt_ = Must("message", kReceiptJSON);
  ChallengeSnapshot challenge_snapshot_;
  ConnectorEvidence evidence_;
};

TEST_F(ActivationCaptures, ChallengeOrdinalsBeforeAnythingElse) {
  Value forged = Must("message", With(kChallengeJSON, "value/workerGeneration", Num(8)));
  for (std::uint64_t ordinal : {0, 5}) {
    EXPECT_EQ(CodeOf(CaptureVerifiedChallenge(forged, 0, ordinal, Pins())), "context:CHALLENGE_ORDINAL");
  }
  for (std::uint64_t ordinal : {1, 4}) {
    auto s = CaptureVerifiedChallenge(challenge_, kIssuedAt, ordinal, Pins());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ordinal, ordinal);
  }
  EXPECT_EQ(challenge_snapshot_, (ChallengeSnapshot{std::string(kChallengeDigest64), std::string(kHostID),
                                                    encoding::Base64UrlEncode(Bytes(16, std::byte{1})),
                                                    encoding::Base64UrlEncode(Bytes(16, std::byte{3})), 7, 1,
                                                    kIssuedAt + 30}));
}

TEST_F(ActivationCaptures, RequestProofRows) {
  ChallengeSnapshot other_channel = challenge_snapshot_;
  other_channel.channelID = encoding::Base64UrlEncode(Bytes(16, std::byte{9}));
  ChallengeSnapshot other_digest = challenge_snapshot_;
  other_digest.digest = std::string(kNeverRecordDigest64);
  ChallengeSnapshot no_digest = challenge_snapshot_;
  no_digest.digest.clear();
  ConnectorEvidence no_host = evidence_;
  no_host.hostID.clear();
  struct Row {
    std::string name;
    std::uint64_t now;
    ConnectorEvidence evidence;
    ChallengeSnapshot challenge;
    std::string want;
  };
  const Row rows[] = {
      {"bound request", kIssuedAt, evidence_, challenge_snapshot_, "ok"},
      {"at the challenge's expiry", kIssuedAt + 30, evidence_, challenge_snapshot_, "context:REQUEST_PROOF"},
      {"now 0", 0, evidence_, challenge_snapshot_, "context:REQUEST_PROOF"},
      {"no host in the evidence", kIssuedAt, no_host, challenge_snapshot_, "context:REQUEST_PROOF"},
      {"no challenge digest", kIssuedAt, evidence_, no_digest, "context:REQUEST_PROOF"},
      {"another channel", kIssuedAt, evidence_, other_channel, "context:REQUEST_PROOF"},
      {"another challenge", kIssuedAt, evidence_, other_digest, "context:REQUEST_PROOF"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CodeOf(CaptureVerifiedRequest(request_, row.now, row.evidence, row.challenge)), row.want) << row.name;
  }
  auto s = CaptureVerifiedRequest(request_, kIssuedAt, evidence_, challenge_snapshot_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->digest, kRequestDigest64);
  EXPECT_EQ(s->rawDigest, B64(crypto::Sha256(AsBytes(kRequestJSON))));
  EXPECT_EQ(s->operation, "begin");
  EXPECT_EQ(s->workerGeneration, 7u);
}

TEST_F(ActivationCaptures, ReceiptProofRows) {
  auto r = CaptureVerifiedRequest(request_, kIssuedAt, evidence_, challenge_snapshot_);
  ASSERT_TRUE(r);
  const RequestSnapshot request = *r;
  RequestSnapshot read = request;
  read.operation = "read";
  RequestSnapshot other_worker = request;
  other_worker.workerGeneration = 8;
  RequestSnapshot other_digest = request;
  other_digest.digest = std::string(kChallengeDigest64);
  RequestSnapshot no_raw = request;
  no_raw.rawDigest.clear();
  struct Row {
    std::string name;
    std::uint64_t now;
    RequestSnapshot request;
    std::string want;
  };
  const Row rows[] = {
      {"answering receipt", kReceiptIssuedAt, request, "ok"},
      {"pending answers no read", kReceiptIssuedAt, read, "context:RECEIPT_PROOF"},
      {"another worker", kReceiptIssuedAt, other_worker, "context:RECEIPT_PROOF"},
      {"another request digest", kReceiptIssuedAt, other_digest, "context:RECEIPT_PROOF"},
      {"no raw digest", kReceiptIssuedAt, no_raw, "context:RECEIPT_PROOF"},
      {"now 0", 0, request, "context:RECEIPT_PROOF"},
      {"before its window", kReceiptIssuedAt - 1, request, "signature:TIME"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CodeOf(CaptureVerifiedReceipt(receipt_, row.now, Pins(), row.request)), row.want) << row.name;
  }
  auto s = CaptureVerifiedReceipt(receipt_, kReceiptIssuedAt, Pins(), request);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->hasObservation);
  EXPECT_EQ(s->observationGeneration, kReceiptGeneration);
  EXPECT_EQ(s->digest, kReceiptDigest64);
  EXPECT_EQ(s->rawDigest, kReceiptRawDigest64);
  EXPECT_EQ(s->recordDigest, kPendingRecordDigest64);
  EXPECT_EQ(s->outcome, "pending");
  EXPECT_EQ(s->expiresAt, kReceiptIssuedAt + 30);
  // A receipt without a record proves no observation.
  std::string unavailable = With(kReceiptJSON, "value/outcome", json::Value("unavailable"));
  for (const char* m : {"record", "recordDigestBase64", "observationSourceIdentity", "observationGeneration"}) {
    unavailable = With(unavailable, std::string("value/") + m, json::Value());
  }
  auto u = CaptureVerifiedReceipt(Must("message", ServerSigned(unavailable, kCurrentKID, kServerCurrentSeedHex)),
                                  kReceiptIssuedAt, Pins(), request);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_FALSE(u->hasObservation);
  EXPECT_EQ(u->outcome, "unavailable");
}

}  // namespace
}  // namespace kiv::p2p::ruzozaractivationv1
