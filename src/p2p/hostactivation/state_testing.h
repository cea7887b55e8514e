// Test support: valid activation state documents built from the contract's golden records, and
// edits of their JSON text. For tests and fuzz targets only.
#pragma once

#include <stdexcept>
#include <string>

#include "base/encoding/encoding.h"
#include "p2p/hostactivation/state.h"
#include "p2p/ruzozaractivationv1/contract_testing.h"

namespace kiv::p2p::hostactivation::testing {

namespace ct = ::kiv::p2p::ruzozaractivationv1::testing;

inline ProcessIdentity Identity() { return {std::string(ct::kHostID), std::string(ct::kKeyDigest)}; }
// A well-formed host id other than the golden one.
inline constexpr std::string_view kOtherHostID = "22x6gb4at4th75ryhdb8g6nbhfbg5ew1";

inline std::string Stored(std::string_view text) { return encoding::Base64UrlEncode(AsBytes(text)); }

// A fresh local mark naming the head of `records`, with the window's maxima.
inline av::HighWater LocalMark(const std::vector<std::string>& records, bool ever_pending, bool ever_activated) {
  av::HighWater m = ct::MarkOf(ct::Must("local-record", records.back()), 7, ever_pending, ever_activated);
  m.Fence = m.Writer = 0;
  const av::Value head = ct::Must("local-record", records.back());
  m.Host = *head.Signed("hostId")->if_string();
  m.KeyDigest = *head.Signed("connectorKeyDigestBase64")->if_string();
  m.Deployment = *head.Signed("deploymentId")->if_string();
  m.Installation = *head.Signed("installationId")->if_string();
  for (const std::string& r : records) {
    const av::Value v = ct::Must("local-record", r);
    const json::Value* rev = v.Signed("serverRevision");
    const json::Value* digest = v.Signed("serverRecordDigestBase64");
    if (rev && rev->if_number()) {
      const std::uint64_t n = av::mustNumFromValue(v, "serverRevision");
      if (n >= m.ServerRevision) {
        m.ServerRevision = n;
        if (digest && digest->if_string()) m.ServerDigest = *digest->if_string();
      }
    }
  }
  return m;
}

// The document of a host that was provisioned and never went further.
inline stateObject NeverState() {
  ct::LocalHistory local;
  stateObject s;
  const av::Value never = ct::Must("local-record", local.never);
  s.Installation = {std::string(*never.Signed("installationId")->if_string()), std::string(ct::kHostID),
                    std::string(ct::kKeyDigest)};
  s.History = {Stored(local.never)};
  s.HighWater = LocalMark({local.never}, false, false);
  s.HighWater.Revision = 1;
  s.Anchor = av::AnchorOf(s.HighWater);
  return s;
}

// A server mirror of the record, current.
inline persistedServerMirror Mirror(const std::string& server_record, bool ever_pending, bool ever_activated,
                                    std::uint64_t generation = 9) {
  persistedServerMirror m;
  m.HighWater = ct::MarkOf(ct::Must("server-record", server_record), generation, ever_pending, ever_activated);
  m.Anchor = av::AnchorOf(m.HighWater);
  m.Record = Stored(server_record);
  return m;
}

// never, pending, refreshed: the head pending at server revision 2, mirrored, with the answered
// begin exchange of the golden receipt.
inline stateObject PendingState() {
  ct::LocalHistory local;
  ct::ServerHistory server;
  stateObject s = NeverState();
  const std::vector<std::string> records = {local.never, local.pending, local.refreshed};
  s.History.clear();
  for (const std::string& r : records) s.History.push_back(Stored(r));
  s.HighWater = LocalMark(records, true, false);
  s.Anchor = av::AnchorOf(s.HighWater);
  s.Server = Mirror(server.pending, true, false);
  s.Exchange = Stored(ct::kExchangeJSON);
  return s;
}

// The activated head of `head_text` mirrored at the activated server record, with an unanswered
// exchange of `operation` in flight (none for an empty operation).
inline stateObject ActivatedState(std::string_view operation = "ack") {
  ct::LocalHistory local;
  ct::ServerHistory server;
  stateObject s = PendingState();
  const std::string head = ct::Set(local.activated, {{"serverRecordDigestBase64",
                                                      json::Value(ct::DigestText(av::ServerRecordDigest(
                                                          ct::Must("server-record", server.activated))))}});
  const std::vector<std::string> records = {local.never, local.pending, local.refreshed, head};
  s.History.clear();
  for (const std::string& r : records) s.History.push_back(Stored(r));
  s.HighWater = LocalMark(records, true, true);
  s.Anchor = av::AnchorOf(s.HighWater);
  s.Server = Mirror(server.activated, true, true);
  s.Exchange.reset();
  if (!operation.empty()) {
    s.Exchange = Stored(ct::Set(std::string(ct::kExchangeJSON), {{"operation", json::Value(operation)},
                                                                 {"request/value/operation", json::Value(operation)},
                                                                 {"receipt", json::Value()}}));
    s.OriginalRequestDigest = std::string(43, 'A');
  }
  return s;
}

// A completed activation: the acknowledged head mirrored at the acknowledged server record, no
// exchange stored.
inline stateObject CompletedState() {
  ct::LocalHistory local;
  ct::ServerHistory server;
  stateObject s = ActivatedState("");
  const std::string activated = ct::Set(local.activated, {{"serverRecordDigestBase64",
                                                           json::Value(ct::DigestText(av::ServerRecordDigest(
                                                               ct::Must("server-record", server.activated))))}});
  const std::string acknowledged = ct::Set(local.acknowledged, {{"serverRecordDigestBase64",
                                                                 json::Value(ct::DigestText(av::ServerRecordDigest(
                                                                     ct::Must("server-record", server.acknowledged))))}});
  const std::vector<std::string> records = {local.pending, local.refreshed, activated, acknowledged};
  s.History.clear();
  for (const std::string& r : records) s.History.push_back(Stored(r));
  s.HighWater = LocalMark(records, true, true);
  s.Anchor = av::AnchorOf(s.HighWater);
  s.Server = Mirror(server.acknowledged, true, true);
  return s;
}

inline std::string Encoded(const stateObject& s) {
  auto bytes = encodeState(s);
  if (!bytes) throw std::runtime_error(bytes.error().Text());
  return *bytes;
}

}  // namespace kiv::p2p::hostactivation::testing
