#include "p2p/hostchannel/v3service_testing.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/secret/secret.h"
#include "p2p/ruzozarwirev3/host.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/signing.h"

namespace kiv::p2p::hostchannel::testing {

namespace wire = ruzozarwirev3;

namespace {

signal::fixture::Options Quiet(bool tls) {
  signal::fixture::Options o;
  o.tls = tls;
  o.opening = signal::fixture::Opening::kNothing;
  return o;
}

std::string Encoded(std::string_view kind, wire::Payload p) {
  auto m = wire::internal::Checked(kind, std::move(p));
  if (!m) return "unbuildable " + std::string(kind) + ": " + m.error().Text();
  auto text = wire::Encode(*m);
  return text ? *text : "unencodable: " + text.error().Text();
}

std::string B64(const Bytes& b) { return encoding::Base64UrlEncode(b); }

}  // namespace

V3Service::V3Service(std::string issuer, std::string environment, bool tls)
    : service_(Quiet(tls)), seed_(crypto::RandomBytes(32)) {
  auto pair = crypto::Ed25519FromSeed(Secret(seed_));
  pins_ = *wire::NewServerPins(std::move(issuer), std::move(environment), "sig-test-1",
                               ByteView(pair->public_key.data(), pair->public_key.size()));
}

std::string V3Service::Sign(ByteView message) const {
  auto sig = crypto::Ed25519Sign(Secret(seed_), message);
  return encoding::Base64UrlEncode(ByteView(sig->data(), sig->size()));
}

Seen V3Service::ServeRegistration(uint64_t now, const Tuple& tuple, Fault fault) {
  Seen seen;
  seen.session = service_.NextSession();
  if (!seen.session) {
    seen.error = "no connection";
    return seen;
  }
  auto first = seen.session->Next();
  if (!first) {
    seen.error = "no bootstrap";
    return seen;
  }
  return ServeRegistrationOn(seen.session, *first, now, tuple, fault);
}

Seen V3Service::ServeRegistrationOn(std::shared_ptr<signal::fixture::Session> session, const std::string& first,
                                    uint64_t now, const Tuple& tuple, Fault fault) const {
  Seen seen;
  seen.session = std::move(session);
  auto boot = wire::Decode(first);
  if (!boot || !boot->AsHostBootstrap().second) {
    seen.error = "not a bootstrap: " + first;
    return seen;
  }
  const wire::HostBootstrapBody b = boot->AsHostBootstrap().first.Body;
  seen.host_id = b.HostID;
  const std::string channel = B64(crypto::RandomBytes(16));
  seen.channel_id = channel;

  wire::RegisterChallengeV3 c{3, pins_.issuer(), pins_.environment(), b.HostID, channel, B64(crypto::RandomBytes(16)),
                              tuple.generation, tuple.revision, tuple.digest, now, now + 30};
  if (fault == Fault::kOtherRevision) ++c.PolicyRevision;
  if (fault == Fault::kFutureChallenge) c.IssuedAt = now + 1, c.ExpiresAt = now + 31;
  if (fault == Fault::kExpiredChallenge) c.IssuedAt = now - 30, c.ExpiresAt = now;
  std::string sig = Sign(*wire::RegisterChallengeBytes(c));
  if (fault == Fault::kForgedChallenge) sig = Sign(AsBytes("something else"));
  const std::string challenge = Encoded(
      "register-challenge-v3",
      wire::RegisterChallengeFrameV3{{c, fault == Fault::kUnknownKid ? "sig-unknown" : pins_.Key("sig-test-1")->kid, sig}});
  switch (fault) {
    case Fault::kBinaryChallenge: seen.session->SendBinary(challenge); return seen;
    case Fault::kWireError:
      seen.session->Send(Encoded("wire-error-v3", wire::WireErrorFrameV3{{b.RequestID, "registration-refused"}}));
      return seen;
    case Fault::kWrongKind: {
      wire::HostAuthOKValue v{3, "host-auth-ok-v3", b.RequestID, b.HostID, channel, "enrollment", tuple.digest,
                              {}, {}, {}, {}, now, now + 30};
      seen.session->Send(Encoded("host-auth-ok-v3", wire::HostAuthOKFrameV3{{v, "sig-test-1", Sign(*wire::HostAuthOKBytes(v))}}));
      return seen;
    }
    case Fault::kOversize: seen.session->Send(std::string(16385, ' ')); return seen;
    case Fault::kSilence: return seen;
    default: break;
  }
  seen.session->Send(challenge);
  auto proof_text = seen.session->Next();
  if (!proof_text) {
    seen.error = "no proof";
    return seen;
  }
  auto proof_frame = wire::Decode(*proof_text);
  if (!proof_frame || !proof_frame->AsRegisterProof().second) {
    seen.error = "not a proof: " + *proof_text;
    return seen;
  }
  const wire::RegisterProofV3 p = proof_frame->AsRegisterProof().first.Body;
  seen.capability = p.Capability;
  // The host's own checks are not trusted: the proof must answer this challenge and tuple and
  // carry the connector's signature over the proof form.
  auto pub = encoding::Base64UrlDecode(b.ConnectorPubBase64);
  auto proof_bytes = wire::RegisterProofBytes(p);
  auto sig_bytes = encoding::Base64UrlDecode(p.ConnectorSig);
  if (p.ChallengeDigest != B64(*wire::RegisterChallengeDigest(c)) || p.PolicyStateDigest != tuple.digest || !pub ||
      !proof_bytes || !sig_bytes || !crypto::Ed25519Verify(*pub, *proof_bytes, *sig_bytes)) {
    seen.error = "proof refused";
    return seen;
  }
  std::string capability_digest = B64(*wire::HostCapabilityDigest(p, c));
  if (fault == Fault::kOtherCapability) capability_digest = B64(Bytes(32, std::byte{7}));
  wire::HostAuthOKValue v{3, "host-auth-ok-v3", b.RequestID, b.HostID, channel, "serve", p.ChallengeDigest,
                          tuple.generation, tuple.revision, tuple.digest, capability_digest, now, now + 30};
  std::string ok_sig = fault == Fault::kForgedAuthOK ? Sign(AsBytes("x")) : Sign(*wire::HostAuthOKBytes(v));
  seen.session->Send(Encoded("host-auth-ok-v3", wire::HostAuthOKFrameV3{{v, "sig-test-1", ok_sig}}));
  return seen;
}

Seen V3Service::ServeControlAuth(uint64_t now, uint64_t generation, Fault fault) {
  Seen seen;
  seen.session = service_.NextSession();
  if (!seen.session) {
    seen.error = "no connection";
    return seen;
  }
  auto first = seen.session->Next();
  if (!first) {
    seen.error = "no bootstrap";
    return seen;
  }
  return ServeControlAuthOn(seen.session, *first, now, generation, fault);
}

Seen V3Service::ServeControlAuthOn(std::shared_ptr<signal::fixture::Session> session, const std::string& first,
                                   uint64_t now, uint64_t generation, Fault fault) const {
  Seen seen;
  seen.session = std::move(session);
  auto boot = wire::Decode(first);
  if (!boot || !boot->AsHostBootstrap().second || boot->AsHostBootstrap().first.Body.Scope != "control") {
    seen.error = "not a control bootstrap: " + first;
    return seen;
  }
  const wire::HostBootstrapBody b = boot->AsHostBootstrap().first.Body;
  seen.host_id = b.HostID;
  const std::string channel = B64(crypto::RandomBytes(16));
  seen.channel_id = channel;

  wire::ControlAuthChallengeValue c{3, "control-auth-challenge-v3", pins_.issuer(), pins_.environment(), b.HostID,
                                    channel, B64(crypto::RandomBytes(16)), generation, now, now + 30};
  if (fault == Fault::kFutureChallenge) c.IssuedAt = now + 1, c.ExpiresAt = now + 31;
  if (fault == Fault::kExpiredChallenge) c.IssuedAt = now - 30, c.ExpiresAt = now;
  std::string sig = Sign(*wire::ControlAuthChallengeBytes(c));
  if (fault == Fault::kForgedChallenge) sig = Sign(AsBytes("something else"));
  const std::string challenge =
      Encoded("control-auth-challenge-v3",
              wire::ControlAuthChallengeFrameV3{
                  {c, fault == Fault::kUnknownKid ? "sig-unknown" : pins_.Key("sig-test-1")->kid, sig}});
  switch (fault) {
    case Fault::kBinaryChallenge: seen.session->SendBinary(challenge); return seen;
    case Fault::kWireError:
      seen.session->Send(Encoded("wire-error-v3", wire::WireErrorFrameV3{{b.RequestID, "registration-refused"}}));
      return seen;
    case Fault::kWrongKind: {
      wire::HostAuthOKValue v{3, "host-auth-ok-v3", b.RequestID, b.HostID, channel, "enrollment",
                              B64(Bytes(32, std::byte{4})), {}, {}, {}, {}, now, now + 30};
      seen.session->Send(Encoded("host-auth-ok-v3", wire::HostAuthOKFrameV3{{v, "sig-test-1", Sign(*wire::HostAuthOKBytes(v))}}));
      return seen;
    }
    case Fault::kOversize: seen.session->Send(std::string(16385, ' ')); return seen;
    case Fault::kSilence: return seen;
    default: break;
  }
  seen.session->Send(challenge);
  auto proof_text = seen.session->Next();
  if (!proof_text) {
    seen.error = "no proof";
    return seen;
  }
  auto proof_frame = wire::Decode(*proof_text);
  if (!proof_frame || !proof_frame->AsControlAuthProof().second) {
    seen.error = "not a control proof: " + *proof_text;
    return seen;
  }
  const wire::ControlAuthProofBody p = proof_frame->AsControlAuthProof().first.Body;
  seen.capability = p.Capability;
  // The proof must answer this challenge and carry the announced key's signature over its form.
  auto pub = encoding::Base64UrlDecode(b.ConnectorPubBase64);
  auto proof_bytes = wire::ControlAuthProofBytes(p);
  auto sig_bytes = encoding::Base64UrlDecode(p.ConnectorSigBase64);
  if (p.ChallengeDigestBase64 != B64(*wire::ControlAuthChallengeDigest(c)) || !pub || !proof_bytes || !sig_bytes ||
      !crypto::Ed25519Verify(*pub, *proof_bytes, *sig_bytes)) {
    seen.error = "proof refused";
    return seen;
  }
  wire::HostAuthOKValue v{3, "host-auth-ok-v3", b.RequestID, b.HostID, channel, "control", p.ChallengeDigestBase64,
                          fault == Fault::kOtherGeneration ? generation + 1 : generation, {}, {}, {}, now, now + 30};
  std::string ok_sig = fault == Fault::kForgedAuthOK ? Sign(AsBytes("x")) : Sign(*wire::HostAuthOKBytes(v));
  std::string ok = Encoded("host-auth-ok-v3", wire::HostAuthOKFrameV3{{v, "sig-test-1", ok_sig}});
  if (fault == Fault::kRevisionInReply) {
    // The frame's builder refuses this shape, so the member is edited into the encoded text.
    const std::string null_revision = "\"policyRevision\":null";
    const auto at = ok.find(null_revision);
    if (at == std::string::npos) {
      seen.error = "no null policy revision in " + ok;
      return seen;
    }
    ok.replace(at, null_revision.size(), "\"policyRevision\":9");
  }
  if (fault == Fault::kBinaryAuthOK) {
    seen.session->SendBinary(ok);
  } else {
    seen.session->Send(ok);
  }
  return seen;
}

std::string V3Service::Invalidation(const std::string& host_id, const std::string& channel_id, uint64_t generation,
                                    uint64_t now, bool forged) const {
  wire::HostChannelInvalidatedValue v{3, "host-channel-invalidated-v3", B64(crypto::RandomBytes(16)), host_id,
                                      channel_id, generation, "server-shutdown", now, now + 30};
  auto bytes = wire::HostChannelInvalidatedBytes(v);
  if (!bytes) return "unbuildable invalidation: " + bytes.error().Text();
  std::string sig = forged ? Sign(AsBytes("x")) : Sign(*bytes);
  return Encoded("host-channel-invalidated-v3", wire::HostChannelInvalidatedFrameV3{{v, "sig-test-1", sig}});
}

std::string V3Service::Terminal(const std::string& sid, const std::string& host_id, const std::string& channel_id,
                                uint64_t now, const std::string& digest) const {
  wire::SessionTerminalValue v{3, "session-terminal-v3", B64(crypto::RandomBytes(16)), sid, host_id, channel_id,
                               digest.empty() ? B64(Bytes(32, std::byte{2})) : digest, "revoked", now, now + 30};
  auto bytes = wire::SessionTerminalBytes(v);
  if (!bytes) return "unbuildable terminal: " + bytes.error().Text();
  return Encoded("session-terminal-v3", wire::SessionTerminalFrameV3{{v, "sig-test-1", Sign(*bytes)}});
}

std::string V3Service::LeaseRenewOK(const std::string& sid, const std::string& channel_id, const std::string& req_id,
                                    const std::string& digest, const std::string& lease, uint64_t now,
                                    uint64_t lifetime, bool forged) const {
  wire::LeaseRenewOKValue v{3, "lease-renew-ok-v3", sid, channel_id, req_id, digest, lease, now, now + lifetime};
  auto bytes = wire::LeaseRenewOKBytes(v);
  if (!bytes) return "unbuildable renewal: " + bytes.error().Text();
  Bytes signed_bytes = *bytes;
  if (forged) signed_bytes.push_back(std::byte{0});
  return Encoded("lease-renew-ok-v3", wire::LeaseRenewOKFrameV3{{v, "sig-test-1", Sign(signed_bytes)}});
}

std::string V3Service::SessionOpen(const std::string& sid, const std::string& lease) {
  return Encoded("session-open-v3", wire::SessionOpenFrameV3{{3, "session-open-v3", sid, lease}});
}

std::string V3Service::Offer(const std::string& sid, uint64_t gen) { return Description("offer-v3", sid, gen); }
std::string V3Service::Answer(const std::string& sid, uint64_t gen) { return Description("answer-v3", sid, gen); }

std::string V3Service::Description(const std::string& kind, const std::string& sid, uint64_t gen) {
  const bool offer = kind == "offer-v3";
  wire::OfferV3 o;
  o.V = 3;
  o.Type = kind;
  o.SID = sid;
  o.Gen = gen;
  o.SDP = "v=0";
  o.Transcript.SID = sid;
  o.Transcript.C = {1, sid, gen, offer ? "client" : "connector", std::string(64, 'a'), "peer-1", "peer-2", "rdp",
                    1700000000, 1700000060};
  o.Transcript.Sig = encoding::Base64Encode(Bytes(64, std::byte{9}));
  return offer ? Encoded(kind, wire::OfferFrameV3{o}) : Encoded(kind, wire::AnswerFrameV3{o});
}

std::string V3Service::Candidate(const std::string& sid, const std::string& candidate) {
  return Encoded("candidate-v3", wire::CandidateFrameV3{{3, "candidate-v3", sid, candidate}});
}

}  // namespace kiv::p2p::hostchannel::testing
