// Valid v3 frames of every kind the client's signalling channel sends or receives, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/encoding/encoding.h"
#include "p2p/ruzozarwirev3/message.h"

namespace kiv::p2p::ruriclient::testing {

namespace wire = ruzozarwirev3;

inline std::string B64(std::size_t n, uint8_t fill) { return encoding::Base64UrlEncode(Bytes(n, std::byte{fill})); }

// One valid record of the kind (an empty message for a kind not listed).
inline wire::Message SampleFrame(std::string_view kind) {
  const uint64_t t = 1700000000;
  const std::string sid = "0123456789abcdef0123456789abcdef";
  const std::string host = "0123456789abcdefghjkmnpqrstvwxyz";
  const std::string principal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
  const std::string attempt = B64(16, 7);
  const std::string id = B64(16, 4), chan = B64(16, 5), d32 = B64(32, 1), s64 = B64(64, 9);
  const std::string std64 = encoding::Base64Encode(Bytes(64, std::byte{9}));  // a transcript's signature
  wire::OfferV3 offer{3, "offer-v3", sid, 2, "v=0\r\n",
                      {sid, {1, sid, 2, "client", std::string(64, 'a'), "me", "you", "rdp", t, t + 60}, std64}};
  wire::OfferV3 answer = offer;
  answer.Type = "answer-v3";
  answer.Transcript.C.Role = "connector";
  wire::AccessDeviceAdmission ad{3, "access-device-challenge-v3", "host-access-device-v1", sid, host, principal,
                                 attempt, 1, d32, "rdp", d32, d32, 5, d32, d32, t, t + 60, "", "", "", "", s64};
  wire::AccessDeviceAdmission proof = ad;
  proof.Type = "access-device-proof-v3";
  proof.DeviceID = std::string(64, 'c');
  proof.EnrollmentID = "enrollment-0001x";
  proof.ChallengeSigBase64 = s64;
  wire::AccessDeviceAdmission authorized = proof;
  authorized.Type = "access-device-authorized-v3";
  authorized.ProofHashBase64 = d32;
  wire::ConnectFactorChallenge ch{1, "kiv-connect-factor-v1", sid, attempt, "challenge", {}, s64};
  ch.Context.Required = wire::ConnectFactorContext{"kiv-connect-factor-v1", sid, attempt, host, principal, "vnc", d32,
                                                   "snap-1", "gen-1", id, "AB7Z", t, t + 60};
  wire::Payload p;
  if (kind == "client-auth-v3") p = wire::ClientAuthFrameV3{{id, "tok.en-_~+/=="}};
  else if (kind == "client-auth-ok-v3") p = wire::ClientAuthOKFrameV3{{{3, "client-auth-ok-v3", id, chan, principal, t + 3600, t, t + 30}, "k1", s64}};
  else if (kind == "connect-init-v3") p = wire::ConnectInitFrameV3{{3, "connect-init-v3", host, "stream", attempt, d32}};
  else if (kind == "connect-ok-v3") p = wire::ConnectOKFrameV3{{3, "connect-ok-v3", sid, "a.b.c"}};
  else if (kind == "offer-v3") p = wire::OfferFrameV3{offer};
  else if (kind == "answer-v3") p = wire::AnswerFrameV3{answer};
  else if (kind == "candidate-v3") p = wire::CandidateFrameV3{{3, "candidate-v3", sid, "candidate:1 1 udp 1 127.0.0.1 9 typ host"}};
  else if (kind == "lease-renew-v3") p = wire::LeaseRenewFrameV3{{3, "lease-renew-v3", sid, "renew-1", d32}};
  else if (kind == "lease-renew-ok-v3") p = wire::LeaseRenewOKFrameV3{{{3, "lease-renew-ok-v3", sid, chan, "renew-1", d32, "a.b.c", t, t + 30}, "k1", s64}};
  else if (kind == "resume-init-v3") p = wire::ResumeInitFrameV3{{sid, d32}};
  else if (kind == "resume-challenge-v3") p = wire::ResumeChallengeFrameV3{{{3, sid, d32, chan, id, t, t + 30}, "k1", s64}};
  else if (kind == "resume-proof-v3") p = wire::ResumeProofMessageV3{{3, "resume-proof-v3", sid, d32, s64}};
  else if (kind == "resume-ok-v3") p = wire::ResumeOKFrameV3{{3, "resume-ok-v3", sid, "a.b.c"}};
  else if (kind == "session-cancel-v3") p = wire::SessionCancelFrameV3{{sid, d32, "cancelled"}};
  else if (kind == "session-terminal-v3") p = wire::SessionTerminalFrameV3{{{3, "session-terminal-v3", id, sid, host, chan, d32, "revoked", t, t + 30}, "k1", s64}};
  else if (kind == "wire-error-v3") p = wire::WireErrorFrameV3{{std::nullopt, "rate-limited"}};
  else if (kind == "challenge") p = wire::FactorChallengeFrameV1{ch};
  else if (kind == "pake-a") p = wire::FactorPakeAFrameV1{{1, "kiv-connect-factor-v1", sid, attempt, "pake-a", d32}};
  else if (kind == "pake-b") p = wire::FactorPakeBFrameV1{{1, "kiv-connect-factor-v1", sid, attempt, "pake-b", d32}};
  else if (kind == "confirm-a") p = wire::FactorConfirmAFrameV1{{1, "kiv-connect-factor-v1", sid, attempt, "confirm-a", d32}};
  else if (kind == "confirm-b") p = wire::FactorConfirmBFrameV1{{1, "kiv-connect-factor-v1", sid, attempt, "confirm-b", d32}};
  else if (kind == "access-device-challenge-v3") p = wire::AccessDeviceFrame{ad};
  else if (kind == "access-device-proof-v3") p = wire::AccessDeviceFrame{proof};
  else if (kind == "access-device-authorized-v3") p = wire::AccessDeviceFrame{authorized};
  else return {};
  auto m = wire::internal::Checked(kind, std::move(p));
  return m ? *m : wire::Message{};
}

// The frame's text on the wire.
inline std::string SampleText(std::string_view kind) {
  auto text = wire::Encode(SampleFrame(kind));
  return text ? *text : std::string("unencodable ") + std::string(kind);
}

}  // namespace kiv::p2p::ruriclient::testing
