// The WebRTC agent: the peer-to-peer connection of one link session, one peer connection with
// one data channel. The client creates the channel and offers; the host answers. The agent
// reports local candidates and state changes to its owner, takes remote candidates, hands out
// the open channel in its whole-message (detached) form, exposes the DTLS fingerprints the
// session transcript binds, and rebuilds its connection for a new generation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "p2p/outbound/policy.h"
#include "p2p/relayplan/relayplan.h"
#include "p2p/sigwire/wire.h"
#include "p2p/transport/channel.h"
#include "p2p/transport/sdp.h"
#include "p2p/transport/stack.h"

namespace kiv::p2p::transport {

const Error& ErrAgentClosed();  // "transport: agent closed"

// The agent's configuration; a zero duration means the default.
struct TransportConfig {
  outbound::Policy OutboundPolicy;  // none: the policy from the environment
  bool StrictProxyOnly = false;
  std::optional<Context> Lifetime;  // none: a context that never ends
  std::function<void(const Error&)> OnOutboundError;
  std::vector<sigwire::ICEServer> ICEServers;
  int ICETransportPolicy = 0;  // 0 all candidates, 1 relay candidates only
  std::string SID;
  Duration TDirect{0};  // carried; no operation of the agent reads it
  Duration Grace{0};    // carried; no operation of the agent reads it
  std::uint16_t PortMin = 0, PortMax = 0;
  bool IncludeLoopback = false;
  Duration DisconnectedTimeout{0};
  Duration FailedTimeout{0};
  Duration KeepAliveInterval{0};
};

// Peer-connection states: 1 new, 2 connecting, 3 connected, 4 disconnected, 5 failed, 6 closed.
using PeerState = stack::PeerState;
using StateCallback = std::function<void(PeerState)>;

using CandidateType = stack::CandidateType;

struct CandidateCounts {
  int LocalHost = 0, LocalSrflx = 0, LocalPrflx = 0, LocalRelay = 0;
  int RemoteHost = 0, RemoteSrflx = 0, RemotePrflx = 0, RemoteRelay = 0;
  bool operator==(const CandidateCounts&) const = default;
};

struct AttemptStats {
  std::string Outcome = "failed";  // "direct-host", "direct-srflx", "relay" or "failed"
  bool DirectCapable = false;
  bool DirectCapableButRelayNominated = false;
  CandidateType SelectedLocalType = CandidateType::kUnknown;
  CandidateType SelectedRemoteType = CandidateType::kUnknown;
  std::string SelectedProtocol;  // never filled by the classification
  bool SelectedNominated = false;
  double RTTMs = 0;
  std::uint64_t BytesSent = 0;
  std::uint64_t BytesReceived = 0;
  std::uint64_t packets_sent = 0, packets_received = 0;
  std::uint64_t send_calls = 0;  // the calls that handed packets_sent over
  CandidateCounts Candidates;
};

// Classifies one attempt's ICE statistics as a direct or a relayed path.
AttemptStats ClassifyStats(const stack::StatsReport& report);

// The open channel's two faces.
struct ChannelFaces {
  std::shared_ptr<stack::StackChannel> dc;   // the data channel
  std::shared_ptr<DetachedChannel> rwc;      // its whole-message reader, writer and closer
};

class Agent final : public sigwire::CandidateAgent, public AgentSession, public std::enable_shared_from_this<Agent> {
 public:
  ~Agent() override;

  Result<SessionDescription> OfferInit(const std::string& label);
  Result<SessionDescription> AcceptOffer(const SessionDescription& offer);
  Status HandleAnswer(const SessionDescription& answer);
  Status AddRemoteCandidate(const sigwire::ICECandidate& c) override;
  Status Recreate();

  void OnLocalCandidate(std::function<void(const sigwire::ICECandidate&)> hook);
  // Each pair ICE selects for the current connection, on its loop thread: the hook must not wait
  // for the agent.
  void OnSelectedPairChange(std::function<void(const stack::CandidatePair&)> hook);

  // Closed once the data channel is open; after Recreate ask again.
  std::shared_ptr<sync::Signal> Ready();
  Result<ChannelFaces> Channel();

  std::string SID();
  std::int64_t Gen();
  std::optional<SessionDescription> LocalDescription();
  Result<stack::CandidatePair> SelectedPair();
  Result<std::string> LocalCertFingerprint() const override;
  Result<std::string> RemoteCertFingerprint() const override;
  SessionGeneration CurrentGeneration() const override;
  AttemptStats Stats();

  Status Close();

  // The configuration after defaults and policy resolution.
  const TransportConfig& Config() const { return cfg_; }

 private:
  friend Result<std::shared_ptr<Agent>> NewAgent(StateCallback on_state, TransportConfig config);
  Agent(TransportConfig cfg, StateCallback cb);
  Status BuildPC();                    // under mu_
  Result<SessionDescription> OfferLocked();
  void InstallOpen(const std::shared_ptr<stack::StackChannel>& ch, std::weak_ptr<stack::PeerConnection> pc);
  std::shared_ptr<stack::PeerConnection> PC() const;

  TransportConfig cfg_;
  StateCallback cb_;
  std::vector<relayplan::relayAttempt> relay_plan_;  // empty, or the plan's one attempt
  mutable std::mutex mu_;
  std::optional<Canceler> attempt_cancel_;  // the current relay attempt's dialling context
  std::string sid_;
  std::int64_t gen_ = 1;
  std::shared_ptr<stack::PeerConnection> pc_;
  bool is_offerer_ = false;
  std::string dc_label_;
  std::shared_ptr<stack::StackChannel> dc_;
  std::shared_ptr<DetachedChannel> rwc_;
  std::optional<Error> detach_err_;
  std::shared_ptr<sync::Signal> ready_;
  bool ready_closed_ = false;
  std::function<void(const sigwire::ICECandidate&)> local_cand_;
  std::function<void(const stack::CandidatePair&)> sel_pair_hook_;
  bool closed_ = false;
};

Result<std::shared_ptr<Agent>> NewAgent(StateCallback on_state, TransportConfig config);

}  // namespace kiv::p2p::transport
