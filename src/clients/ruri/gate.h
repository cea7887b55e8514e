// The link gate: the one road by which a session of the desktop client reaches a paired host.
// It owns the link environment (signalling, STUN, lease trust, ICE and outbound policy) and turns
// a profile's link target into a resolved peer checked against the host's pin.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/engine/diagnostic.h"
#include "clients/profile/target.h"
#include "clients/ruri/collaborators.h"
#include "clients/ruri/custody.h"
#include "clients/ruri/fences.h"
#include "clients/ruri/records.h"
#include "clients/vault/certtrust/certtrust.h"
#include "p2p/clientpairing/timer.h"
#include "p2p/outbound/policy.h"
#include "p2p/hostadapter/config.h"
#include "p2p/ruriclient/admissionv3.h"
#include "p2p/ruriclient/client.h"
#include "p2p/ruriclient/preflightv3.h"

namespace kiv::clients::ruri {

namespace ruriclient = p2p::ruriclient;
namespace outbound = p2p::outbound;

inline constexpr int kICEAll = 0;
inline constexpr int kICERelayOnly = 1;
inline constexpr int kICENoHost = 2;
inline constexpr std::string_view kAccessDeviceCapability = "host-access-device-v1";

// One endpoint diagnostic, as the environment's sink receives it.
struct EndpointDiagnostic {
  engine::SessionDiagnostic Diagnostic;
  std::uint64_t Omitted = 0;
  std::string Kind;
  std::string Side;
  std::string Operation;
  std::string Reason;
  std::uint64_t LocalToRuriBytes = 0;
  std::uint64_t RuriToLocalBytes = 0;
};

using DeadlineTimerFactory = std::function<std::unique_ptr<clientpairing::DeadlineTimer>(Duration)>;

struct Environment {
  int ICETransportPolicy = kICEAll;
  std::function<void(const EndpointDiagnostic&)> Diagnostic;
  DeadlineTimerFactory PairingTimer;
  DeadlineTimerFactory PairingOfferTimer;
  std::optional<outbound::Policy> OutboundPolicy;  // none: from the process environment
  std::string SignalURL;
  std::uint8_t EnrollmentMode = 0;
  bool ManagementEnabled = false;
  std::optional<std::vector<std::string>> StunURLs;
  ruriclient::LeaseTrust Lease;

  // A copy with the network choices applied; the receiver is left unchanged.
  Result<Environment> WithNetwork(bool strict_proxy_only, const std::optional<outbound::Policy>& policy = {}) const;
  ruriclient::ClientConfig ClientConfig(ruriclient::ClientConfig config) const;
  ruriclient::ClientAdmissionConfigV3 AdmissionConfig(ruriclient::ClientAdmissionConfigV3 config) const;
  // A preflight takes the outbound policy and the strict flag; it has no ICE setting.
  ruriclient::ClientPreflightConfigV3 PreflightConfig(ruriclient::ClientPreflightConfigV3 config) const;
  // A host supervisor configuration takes only the environment's outbound policy.
  p2p::hostadapter::SupervisorConfig SupervisorConfig(p2p::hostadapter::SupervisorConfig config) const;
};

// The user's network choices for the link.
struct NetworkSettings {
  bool StrictProxyOnly = false;
};

class ReconnectPinBinding;

// One host as a session is about to reach it.
struct ResolvedRuriPeer {
  std::shared_ptr<const ReconnectPinBinding> reconnect;  // set by reconnect resolution only
  std::string principal;
  std::string ruriRef;
  std::string hostID;
  Bytes connectorPub;
  Bytes devicePub;
  std::string tag;
  std::string baseline;
  std::uint64_t localRevision = 0;
  clientpairing::EnrollmentKind enrollmentKind{};
  std::string keyRef;
  ruriclient::AccessDeviceSelector selector;

  // The certificate-trust identity; empty when any part is refused.
  vault::certtrust::LogicalPeer Logical() const;
  bool StreamCredentialEligible() const;
};

// A resolved peer seen as an acceptance policy.
struct EndpointPolicy {
  ResolvedRuriPeer peer;
  Status Validate() const;
};

// The pin of a live session, captured for later reconnects. Never written anywhere: it formats
// as "ReconnectPinBinding{redacted}" and refuses JSON.
class ReconnectPinBinding {
 public:
  static Result<std::shared_ptr<const ReconnectPinBinding>> Capture(ResolvedRuriPeer peer, const HostPinRecord& pin);
  bool matches(const HostPinRecord& pin) const;
  const ResolvedRuriPeer& peer() const { return peer_; }
  std::string String() const { return "ReconnectPinBinding{redacted}"; }
  Result<std::string> MarshalJSON() const { return Fail(ErrUnavailable()); }

 private:
  ReconnectPinBinding(ResolvedRuriPeer peer, std::string enrollment)
      : peer_(std::move(peer)), enrollment_(std::move(enrollment)) {}
  ResolvedRuriPeer peer_;
  std::string enrollment_;  // the pin's enrolment in the record codec
};

bool matchesPeer(const HostPinRecord& pin, const ResolvedRuriPeer& peer);
// A lease of the principal with a bearer, unexpired at `now`, whose retirement has not fired.
bool validToken(const std::shared_ptr<TokenLease>& lease, std::string_view principal, Time now);
// The key reference a pin names: its KeyRef from version 2 on, else that of its device key.
std::string PinKeyRef(const HostPinRecord& pin);

class Gate {
 public:
  static Result<std::shared_ptr<Gate>> NewGate(Environment env, std::shared_ptr<TokenSource> tokens,
                                               std::shared_ptr<VaultCustody> custody,
                                               std::shared_ptr<HostFences> hosts);

  // The peer of a profile's link target, and whether it passed Validate (the peer is returned
  // with that refusal; an empty peer with every other).
  struct Resolution {
    ResolvedRuriPeer peer;
    Status status;
  };
  Resolution Resolve(const Context& ctx, std::string_view principal, const profile::RuriTarget& target) const;
  bool HasLive(std::string_view principal, std::string_view host_id) const;
  Status RetireHost(std::string_view principal, std::string_view host_id) const;
  // Follows the host of a reconnect's pin binding: through the authority's Commit and under the
  // host's mutation lock, registers `intent` among the host's reconnect intents while the stored
  // pin still matches the binding ("ruri pairing stale" otherwise). The host fences stop it with
  // a recovery when the host's pins change; the intent only records and signals (it runs with
  // the host's lock held). "ruri unavailable" without an authority, binding or intent; the
  // authority's refusal unchanged. Nothing stays registered on a failure. The release step
  // returned removes the registration, once; it takes the host's lock.
  Result<std::function<void()>> TrackReconnect(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                               const std::shared_ptr<const ReconnectPinBinding>& binding,
                                               std::function<void(const Recovery&)> intent) const;
  ruriclient::ClientAdmissionConfigV3 AdmissionICEConfig(ruriclient::ClientAdmissionConfigV3 config) const;

  const Environment& env() const { return env_; }
  const std::shared_ptr<TokenSource>& tokens() const { return tokens_; }
  const std::shared_ptr<VaultCustody>& custody() const { return custody_; }
  const std::shared_ptr<HostFences>& hosts() const { return hosts_; }

 private:
  Gate(Environment env, std::shared_ptr<TokenSource> tokens, std::shared_ptr<VaultCustody> custody,
       std::shared_ptr<HostFences> hosts)
      : env_(std::move(env)), tokens_(std::move(tokens)), custody_(std::move(custody)), hosts_(std::move(hosts)) {}
  const Environment env_;
  const std::shared_ptr<TokenSource> tokens_;
  const std::shared_ptr<VaultCustody> custody_;
  const std::shared_ptr<HostFences> hosts_;
};

}  // namespace kiv::clients::ruri
