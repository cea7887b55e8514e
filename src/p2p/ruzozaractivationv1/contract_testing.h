// Test helpers of the activation contract: the golden exchange, document edits and signing with
// the fixture keys. For tests and fuzz targets only.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/secret/secret.h"
#include "p2p/ruzozaractivationv1/contract.h"
#include "p2p/ruzozaractivationv1/highwater.h"
#include "p2p/ruzozaractivationv1/signatures.h"

namespace kiv::p2p::ruzozaractivationv1::testing {

#include "p2p/ruzozaractivationv1/testdata/golden.inc"

inline Bytes Hex(std::string_view hex) { return *encoding::HexDecode(hex); }

// "stage:code" of a failed result, or "ok".
template <class T>
std::string CodeOf(const Result<T>& r) {
  if (r) return "ok";
  const ContractError* c = AsContractError(r.error());
  return c ? c->Text() : "plain:" + r.error().Text();
}

inline json::Value Parse(std::string_view text) {
  return *json::DecodeStrict(text, json::Limits(1 << 20, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                            json::DepthRule::Root::kLevel0}));
}
inline std::string Text(const json::Value& v) { return json::Encode(v, json::WriteOptions{}); }

// The member at a path of names ("value/record/state"), made when missing.
inline json::Value& At(json::Value& doc, std::string_view path) {
  json::Value* v = &doc;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string name(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    json::Value* next = v->Find(name);
    if (next == nullptr) {
      v->if_object()->push_back({name, json::Value()});
      next = &v->if_object()->back().value;
    }
    v = next;
  }
  return *v;
}

// The document with one member set (a path of names), or removed when `remove`.
inline std::string With(std::string_view text, std::string_view path, json::Value value) {
  json::Value doc = Parse(text);
  At(doc, path) = std::move(value);
  return Text(doc);
}
inline std::string Without(std::string_view text, std::string_view path) {
  json::Value doc = Parse(text);
  const std::size_t slash = path.rfind('/');
  json::Value& parent = slash == std::string_view::npos ? doc : At(doc, path.substr(0, slash));
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  json::Object& o = *parent.if_object();
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (it->name == name) {
      o.erase(it);
      break;
    }
  }
  return Text(doc);
}

inline json::Value Num(std::uint64_t n) { return json::Value(n); }
inline json::Value Id16(int fill) { return json::Value(encoding::Base64UrlEncode(Bytes(16, std::byte(fill)))); }
inline json::Value Digest32(int fill) { return json::Value(encoding::Base64UrlEncode(Bytes(32, std::byte(fill)))); }

inline Value Must(std::string_view entry, std::string_view text) {
  auto v = DecodeEntry(entry, text);
  if (!v) throw std::runtime_error(std::string(text) + ": " + v.error().Text());
  return std::move(*v);
}

inline ServerPins Pins() {
  return ServerPins{std::string(kIssuer), std::string(kEnvironment), std::string(kCurrentKID),
                    std::string(kPreviousKID), Hex(kServerCurrentPubHex), Hex(kServerPreviousPubHex)};
}

// Signs a challenge or receipt message text with a fixture key (by seed hex) under a kid, the
// signature computed over the inner object's signing bytes.
inline std::string ServerSigned(std::string_view message, std::string_view kid, std::string_view seed_hex) {
  std::string placeholder = With(With(message, "kid", json::Value(kid)), "sigBase64",
                                 json::Value(std::string(86, 'A')));
  Value v = Must("message", placeholder);
  auto bytes = v.Kind() == "activation-challenge-v1" ? ChallengeBytes(v) : ReceiptBytes(v);
  auto sig = crypto::Ed25519Sign(Secret(Hex(seed_hex)), *bytes);
  return With(placeholder, "sigBase64", json::Value(encoding::Base64UrlEncode(*sig)));
}

// Signs a request message text with the connector key.
inline std::string ConnectorSigned(std::string_view message) {
  std::string placeholder = With(message, "connectorSigBase64", json::Value(std::string(86, 'A')));
  Value v = Must("message", placeholder);
  auto signer = NewConnectorSigner(Hex(kConnectorSeedHex));
  auto sig = SignRequest(v, *signer);
  return With(placeholder, "connectorSigBase64", json::Value(encoding::Base64UrlEncode(*sig)));
}

inline std::string DigestText(const Result<crypto::Sha256Digest>& d) { return d ? B64(*d) : std::string(); }

// A document text with several members set.
inline std::string Set(std::string text, std::vector<std::pair<std::string, json::Value>> members) {
  for (auto& [path, value] : members) text = With(text, path, std::move(value));
  return text;
}

inline constexpr std::uint64_t kHorizon = 1767229200;

// One server history: never, pending, refreshed, activated, acknowledged, and a supersede.
struct ServerHistory {
  std::string never = std::string(kNeverRecordJSON);
  std::string pending = std::string(kPendingRecordJSON);
  std::string refreshed = Set(pending, {{"revision", Num(3)}, {"legacyRetireAfter", Num(kHorizon + 60)}});
  std::string activated = Set(refreshed, {{"revision", Num(4)}, {"state", json::Value("activated")}});
  std::string ack_request;
  std::string acknowledged;
  std::string superseded = Set(activated, {{"revision", Num(5)},
                                           {"state", json::Value("pending")},
                                           {"transactionId", Id16(9)},
                                           {"fenceGeneration", Num(2)},
                                           {"policyRevision", Num(10)}});

  ServerHistory() {
    ack_request = Set(std::string(kRequestJSON), {{"value/operation", json::Value("ack")},
                                     {"value/expectedRevision", Num(4)},
                                     {"value/expectedRecordDigestBase64",
                                      json::Value(DigestText(ServerRecordDigest(Server(activated))))}});
    acknowledged = Set(activated, {{"revision", Num(5)},
                                   {"hostAckDigestBase64",
                                    json::Value(DigestText(RequestDigest(Must("message", ack_request))))}});
  }
  static Value Server(const std::string& text) { return Must("server-record", text); }
};

// One local history: never, pending (the golden record), refreshed, activated, acknowledged.
struct LocalHistory {
  std::string never;
  std::string pending = std::string(kLocalRecordJSON);
  std::string refreshed = Set(pending, {{"revision", Num(3)},
                                        {"serverRevision", Num(2)},
                                        {"serverRecordDigestBase64", json::Value(kPendingRecordDigest64)}});
  std::string activated = Set(refreshed, {{"revision", Num(4)},
                                          {"state", json::Value("activated")},
                                          {"serverRevision", Num(4)},
                                          {"serverRecordDigestBase64", Digest32(4)}});
  std::string acknowledged = Set(activated, {{"revision", Num(5)},
                                             {"serverRevision", Num(5)},
                                             {"serverRecordDigestBase64", Digest32(5)}});

  LocalHistory() {
    never = Set(pending, {{"revision", Num(1)}, {"state", json::Value("never")}});
    for (const char* m : {"transactionId", "serverRevision", "serverRecordDigestBase64", "associationGeneration",
                          "policyRevision", "policyStateDigestBase64"}) {
      never = With(never, m, json::Value());
    }
  }
};

// The observation source of the golden receipt.
inline const std::string kSource = encoding::Base64UrlEncode(Bytes(16, std::byte{7}));

inline ReceiptSnapshot GoldenSnapshot() {
  ReceiptSnapshot s;
  s.observationSource = kSource;
  s.observationGeneration = kReceiptGeneration;
  s.hasObservation = true;
  s.digest = std::string(kReceiptDigest64);
  s.rawDigest = std::string(kReceiptRawDigest64);
  s.recordDigest = std::string(kPendingRecordDigest64);
  return s;
}

// A current mark naming the record, observed last at the generation: a server mark of the
// receipt's source for a server record, a local mark of the installation for a local one.
inline HighWater MarkOf(const Value& record, std::uint64_t generation, bool ever_pending, bool ever_activated) {
  const bool local = record.Kind() == "local-record-v1";
  HighWater m;
  m.Side = local ? "local" : "server";
  m.Source = local ? encoding::Base64UrlEncode(Bytes(16, std::byte{6})) : kSource;
  m.Installation = local ? m.Source : std::string();
  m.Status = "current";
  m.Digest = DigestText(local ? LocalRecordDigest(record) : ServerRecordDigest(record));
  m.Host = std::string(kHostID);
  m.KeyDigest = std::string(kKeyDigest);
  m.Deployment = encoding::Base64UrlEncode(Bytes(16, std::byte{3}));
  m.Revision = 3;
  m.RecordRevision = mustNumFromValue(record, "revision");
  m.Fence = mustNumFromValue(record, "fenceGeneration");
  m.Writer = mustNumFromValue(record, "writerGeneration");
  m.Accepted = m.Observed = generation;
  m.EverPending = ever_pending;
  m.EverActivated = ever_activated;
  return m;
}

inline Observation Of(const Value& record, std::uint64_t generation) {
  return Observation{"available", kSource, DigestText(ServerRecordDigest(record)), generation,
                     mustNumFromValue(record, "revision")};
}

}  // namespace kiv::p2p::ruzozaractivationv1::testing
