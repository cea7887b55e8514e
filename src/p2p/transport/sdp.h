// The session descriptions the data-channel stack writes and reads: one m=application section
// over UDP/DTLS/SCTP carrying the ICE credentials, the DTLS fingerprint and role, and the SCTP
// port and message size; candidates travel apart (trickle) as candidate-initialisation records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "p2p/sigwire/wire.h"

namespace kiv::p2p::transport {

// The standard pair of type ("offer", "answer", ...) and SDP text.
struct SessionDescription {
  std::string type;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};

const Error& ErrBadSDP();        // "transport: invalid session description"
const Error& ErrBadCandidate();  // "transport: invalid candidate"

// The one application section, as written and as read.
struct MediaSection {
  std::string ufrag;
  std::string pwd;
  Bytes fingerprint;             // SHA-256 of the sender's DTLS certificate, 32 bytes
  std::string setup;             // "actpass", "active" or "passive"
  std::string mid = "0";
  uint16_t sctp_port = 5000;
  uint64_t max_message_size = 65536;  // what the peer accepts; 65536 when the line is absent
  std::vector<std::string> candidates;  // "candidate:..." lines carried inside the description
};

inline constexpr std::size_t kMaxSDPBytes = 64 * 1024;

// Writes the section as a whole description; session_id goes in the origin line.
std::string WriteSDP(const MediaSection& m, uint64_t session_id);
// Reads a description: exactly one m= line, which must be "application" over "UDP/DTLS/SCTP"
// with "webrtc-datachannel", or in the older form over "DTLS/SCTP" with the SCTP port as its
// format and that port's "a=sctpmap:<port> webrtc-datachannel" line; ICE credentials within RFC 8839's lengths; a
// sha-256 fingerprint of 32 bytes (at session or media level, the media level winning); setup
// one of the three roles. Anything else, or a text beyond kMaxSDPBytes, is ErrBadSDP.
Result<MediaSection> ParseSDP(std::string_view sdp);

// The fields of a candidate line ("candidate:<foundation> <component> <transport> <priority>
// <address> <port> typ <type> ...").
struct CandidateLine {
  std::string foundation;
  unsigned component = 0;
  std::string transport;  // lower-cased: "udp" or "tcp"
  uint32_t priority = 0;
  std::string address;
  uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx", "relay"
  std::string tcptype;
};
// Reads a candidate line, with or without the leading "a=". Refuses anything malformed, longer
// than 1024 bytes or holding a line break.
Result<CandidateLine> ParseCandidateLine(std::string_view line);
// Whether the address is a multicast-DNS host name ("<uuid>.local").
bool IsMDNSAddress(std::string_view address);

// A local candidate line as its candidate-initialisation record for mid "0", index 0.
sigwire::ICECandidate CandidateInit(std::string_view line, std::string_view ufrag);

// "AB:CD:..." (upper-case pairs, as SDP writes them) and 64 lower-case digits without colons.
std::string FingerprintSDPForm(ByteView digest);
std::string NormalizeFingerprint(std::string_view value);

}  // namespace kiv::p2p::transport
