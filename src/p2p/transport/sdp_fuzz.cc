// The session-description and candidate readers, on any text:
//   - a description parses or is refused as invalid; one that parses is written again and reads
//     back to the same section;
//   - a candidate line parses or is refused as invalid; one that parses, written again from its
//     fields, reads back to the same fields, and its candidate-initialisation record survives its
//     JSON form unchanged;
//   - a candidate-initialisation record read from JSON survives its JSON form unchanged, and its
//     candidate line is read or refused like any other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding/utf8.h"
#include "p2p/sigwire/wire.h"
#include "p2p/transport/sdp.h"

namespace {

using namespace kiv;
using namespace kiv::p2p;
using namespace kiv::p2p::transport;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool SameSection(const MediaSection& a, const MediaSection& b) {
  return a.ufrag == b.ufrag && a.pwd == b.pwd && a.fingerprint == b.fingerprint && a.setup == b.setup &&
         a.mid == b.mid && a.sctp_port == b.sctp_port && a.max_message_size == b.max_message_size &&
         a.candidates == b.candidates;
}

bool SameCandidate(const CandidateLine& a, const CandidateLine& b) {
  return a.foundation == b.foundation && a.component == b.component && a.transport == b.transport &&
         a.priority == b.priority && a.address == b.address && a.port == b.port && a.type == b.type &&
         a.tcptype == b.tcptype;
}

std::string Line(const CandidateLine& c) {
  std::string s = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " + c.transport + " " +
                  std::to_string(c.priority) + " " + c.address + " " + std::to_string(c.port) + " typ " + c.type;
  if (!c.tcptype.empty()) s += " tcptype " + c.tcptype;
  return s;
}

// Absent and null optional members say the same: the JSON form writes both as null.
template <class T>
bool SameField(const json::Field<T>& a, const json::Field<T>& b) {
  return a.has_value() == b.has_value() && (!a.has_value() || a.value() == b.value());
}

bool SameRecord(const sigwire::ICECandidate& a, const sigwire::ICECandidate& b) {
  return a.Candidate == b.Candidate && SameField(a.SdpMid, b.SdpMid) && SameField(a.SdpMLineIndex, b.SdpMLineIndex) &&
         SameField(a.UsernameFragment, b.UsernameFragment);
}

bool WellFormed(const sigwire::ICECandidate& c) {
  return encoding::IsValidUtf8(c.Candidate) && encoding::IsValidUtf8(c.SdpMid.value()) &&
         encoding::IsValidUtf8(c.UsernameFragment.value());
}

// The JSON form of a record reads back as the same record. Bytes that are not UTF-8 are written
// as U+FFFD, so such a record reads back well-formed, and from then on unchanged.
void JSONRoundTrip(const sigwire::ICECandidate& c) {
  auto text = sigwire::CandidateJSON(c);
  Check(static_cast<bool>(text));
  auto back = sigwire::ParseCandidate(*text);
  Check(static_cast<bool>(back) && WellFormed(*back));
  if (WellFormed(c)) {
    Check(SameRecord(*back, c));
    return;
  }
  auto again = sigwire::ParseCandidate(*sigwire::CandidateJSON(*back));
  Check(again && SameRecord(*again, *back));
}

void Description(std::string_view text) {
  auto m = ParseSDP(text);
  if (!m) {
    Check(Is(m.error(), ErrBadSDP()));
    return;
  }
  Check(!m->ufrag.empty() && !m->pwd.empty() && m->fingerprint.size() == 32 && !m->mid.empty() && m->sctp_port != 0);
  Check(m->setup == "actpass" || m->setup == "active" || m->setup == "passive");
  for (const auto& c : m->candidates) Check(static_cast<bool>(ParseCandidateLine(c)));
  auto again = ParseSDP(WriteSDP(*m, 1));
  Check(again && SameSection(*again, *m));
}

void CandidateText(std::string_view text) {
  auto c = ParseCandidateLine(text);
  if (!c) {
    Check(Is(c.error(), ErrBadCandidate()));
    return;
  }
  Check(c->transport == "udp" || c->transport == "tcp");
  Check(c->component >= 1 && c->component <= 256 && !c->foundation.empty() && !c->address.empty());
  auto again = ParseCandidateLine(Line(*c));
  Check(again && SameCandidate(*again, *c));

  auto init = CandidateInit(text, "abcd");
  Check(init.Candidate.substr(0, 10) == "candidate:");
  auto from_init = ParseCandidateLine(init.Candidate);
  Check(from_init && SameCandidate(*from_init, *c));
  JSONRoundTrip(init);
}

void CandidateRecord(std::string_view text) {
  auto rec = sigwire::ParseCandidate(text);
  if (!rec) return;
  JSONRoundTrip(*rec);
  auto line = ParseCandidateLine(rec->Candidate);
  Check(line || Is(line.error(), ErrBadCandidate()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Description(text);
  CandidateText(text);
  CandidateRecord(text);
  return 0;
}
