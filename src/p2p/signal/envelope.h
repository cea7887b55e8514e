// The signalling envelope: the routing members every message on the signalling connection
// begins with, the strict routing read every received message passes first, and the encoder of
// outgoing messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/lenient.h"

namespace kiv::p2p::signal {

// The routing members. Every message record embeds one; its three members are written inline at
// the place the record's table puts them.
struct Envelope {
  std::int64_t V = 0;  // 1 for every record of the catalogue, 3 for v3 link frames
  std::string Type;    // never empty on the wire
  std::string SID;     // left out when empty

  const Envelope& envelope() const { return *this; }
  bool operator==(const Envelope&) const = default;
};

// "signal: invalid routing envelope": every failure of Peek wraps it.
const Error& ErrInvalidRoutingEnvelope();
bool IsInvalidRoutingEnvelope(const Error& err);

// The strict routing read of one received message. It reads "v", "type" and "sid" (names
// compared under Unicode simple case folding, but accepted only when spelled exactly, and only
// once each) and no other member; it does not check V against any list. On failure nothing of
// the envelope is returned. Time and memory follow the message's size: the body is scanned as
// tokens, never built.
Result<Envelope> Peek(std::string_view message);

// The envelope's three members for a record's member table, for a record R that extends
// Envelope.
template <class R>
std::vector<json::LenientMember<R>> EnvelopeMembers() {
  return {json::Plain<&Envelope::V, R>("v"), json::Plain<&Envelope::Type, R>("type"),
          json::OmitEmpty<&Envelope::SID, R>("sid")};
}

// A member table with the envelope in its place: `before` it, the envelope, then `after`.
template <class R>
json::LenientMembers<R> WithEnvelope(std::initializer_list<json::LenientMember<R>> before,
                                     std::initializer_list<json::LenientMember<R>> after) {
  std::vector<json::LenientMember<R>> head(before);
  for (json::LenientMember<R>& m : EnvelopeMembers<R>()) head.push_back(std::move(m));
  return json::LenientMembers<R>(std::move(head), after);
}

// Refuses an envelope that Marshal does not send: V other than 1, or an empty Type.
Status CheckMarshalEnvelope(const Envelope& e);

// One message record as its bytes (compact; members in table order; <, >, &, U+2028 and U+2029
// escaped). Refused, with nothing encoded, unless its envelope has V 1 and a Type.
template <class R>
Result<std::string> Marshal(const R& message) {
  Status s = CheckMarshalEnvelope(message.envelope());
  if (!s) return Fail(s.error());
  return json::EncodeCanonical(message);
}

// A message body read leniently into its record: names matched without regard to case,
// unknown members ignored, the last of repeated members winning, invalid UTF-8 read as U+FFFD.
// Only for messages that passed Peek.
template <class R>
Result<R> Unmarshal(std::string_view message, const json::LenientLimits& limits = {}) {
  return json::DecodeLenient<R>(message, limits);
}

}  // namespace kiv::p2p::signal
