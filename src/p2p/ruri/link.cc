#include "p2p/ruri/link.h"

#include <array>

#include <fmt/format.h>

#include "p2p/signal/envelope.h"
#include "p2p/signal/transcript.h"

namespace kiv::p2p::ruri {

Result<bridge::VerifiedLeaseContext> BindLease(const LeaseTrust& trust, session::EpochGuard& guard,
                                               std::string_view token, std::string_view sid,
                                               std::string_view host_id, std::string_view principal, Time now) {
  session::LeaseVerifier verifier;
  verifier.ExpectedIss = trust.Issuer;
  verifier.Current = {trust.KID, trust.Pub};
  if (trust.Previous) verifier.Previous = session::LeaseSigningKey{trust.Previous->KID, trust.Previous->Pub};
  verifier.Epochs = &guard;
  return bridge::VerifyLeaseForSession(&verifier, token, sid, host_id, principal, now);
}

Result<session::VerifyTranscriptInput> BuildPeerTranscriptInput(const transport::AgentSession& agent,
                                                                std::string_view transcript, Bytes pinned_pub,
                                                                std::string_view peer_sdp,
                                                                session::ExpectedContext expected,
                                                                session::ReplayGuard* replay, Time now) {
  auto decoded = signal::DecodeTranscript(transcript, expected.SID);
  if (!decoded) return Fail(Error::Wrap("ruri: decode peer transcript: ", decoded.error()));
  const std::int64_t live = agent.CurrentGeneration().gen;
  if (decoded->Claims.Gen != live) {
    return Fail(Error::New(
        fmt::format("ruri: peer transcript gen {} does not match the live session generation {}", decoded->Claims.Gen, live)));
  }
  return bridge::BuildVerifyTranscriptInput(agent, std::move(*decoded), std::move(pinned_pub), peer_sdp, replay,
                                            std::move(expected), now);
}

std::string_view candidateType(transport::stack::CandidateType type) {
  using transport::stack::CandidateType;
  switch (type) {
    case CandidateType::kHost: return "host";
    case CandidateType::kSrflx: return "srflx";
    case CandidateType::kPrflx: return "prflx";
    case CandidateType::kRelay: return "relay";
    case CandidateType::kUnknown: break;
  }
  return "unknown";
}

pathObservations::pathObservations(std::int64_t gen, std::string side) : gen_(gen), side_(std::move(side)) {}

void pathObservations::AppendLocked(bool terminal) {
  ++seq_;
  pending_.push_back({gen_, seq_, side_, local_, remote_, terminal});
  if (pending_.size() > kMaxPendingObservations) {
    pending_.erase(pending_.begin(), pending_.end() - static_cast<std::ptrdiff_t>(kMaxPendingObservations));
  }
}

void pathObservations::Observe(const transport::stack::CandidatePair* pair) {
  std::lock_guard<std::mutex> l(mu_);
  if (terminal_) return;
  const std::string local(pair != nullptr ? candidateType(pair->local.type) : "unknown");
  const std::string remote(pair != nullptr ? candidateType(pair->remote.type) : "unknown");
  if (local == local_ && remote == remote_) return;
  local_ = local;
  remote_ = remote;
  if (ready_) AppendLocked(false);
}

void pathObservations::Ready(const transport::stack::CandidatePair* pair) {
  Observe(pair);
  std::lock_guard<std::mutex> l(mu_);
  if (ready_ || terminal_) return;
  ready_ = true;
  AppendLocked(false);
}

std::vector<signal::PathObservation> pathObservations::Drain(bool terminal) {
  std::lock_guard<std::mutex> l(mu_);
  if (terminal_) return {};
  if (terminal) {
    terminal_ = true;
    AppendLocked(true);
  } else if (ready_ && pending_.empty()) {
    AppendLocked(false);
  }
  return std::exchange(pending_, {});
}

bool clientAcceptsLegacyInboundRaw(std::string_view raw, std::int64_t v, std::string_view type, std::string_view sid) {
  auto peeked = signal::Peek(raw);
  if (!peeked || peeked->V != v || peeked->Type != type || peeked->SID != sid || v != 1) return false;
  static constexpr std::array<std::string_view, 7> kTaken = {
      signal::kTypeLease,       signal::kTypeAnswer,          signal::kTypeCandidate,       signal::kTypeConnectOK,
      signal::kTypeConnectErr, signal::kTypeApprovalRequest, signal::kTypeSessionTerminate};
  for (std::string_view t : kTaken) {
    if (t == type) return true;
  }
  return false;
}

}  // namespace kiv::p2p::ruri
