#include "clients/ruri/gate.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/clientdiagnostics/rows.h"
#include "clients/ruri/errors.h"

namespace kiv::clients::ruri {
namespace {

constexpr std::uint8_t kResolveStage = 28;
constexpr std::uint8_t kResolveRefused = 7;

bool ValidTag(std::string_view tag) { return tag == "stream" || tag == "rdp" || tag == "vnc"; }

bool SameBytes(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool Lists(const std::vector<std::string>& targets, std::string_view tag) {
  return std::find(targets.begin(), targets.end(), tag) != targets.end();
}

// Rule 3 of the network settings: a configuration's strict flag stays set, else follows the policy.
bool StrictFrom(bool current, const std::optional<outbound::Policy>& policy) {
  return current || (policy && *policy && policy->StrictProxyOnly());
}

outbound::Policy PolicyOrNone(const std::optional<outbound::Policy>& policy) {
  return policy ? *policy : outbound::Policy();
}

}  // namespace

std::string PinKeyRef(const HostPinRecord& pin) {
  return pin.Version != 0 ? pin.KeyRef : keyReference(pin.Enrollment.DevicePub);
}

Result<Environment> Environment::WithNetwork(bool strict_proxy_only,
                                             const std::optional<outbound::Policy>& policy) const {
  std::optional<outbound::Policy> chosen = policy ? policy : OutboundPolicy;
  if (!chosen || !*chosen) {
    Result<outbound::Policy> from_env = outbound::Policy::FromEnvironment();
    if (!from_env) return Fail(from_env.error());
    chosen = *from_env;
  }
  if (strict_proxy_only && !chosen->StrictProxyOnly()) chosen = chosen->WithStrict(true);
  Environment out = *this;
  out.OutboundPolicy = std::move(chosen);
  return out;
}

ruriclient::ClientConfig Environment::ClientConfig(ruriclient::ClientConfig config) const {
  if (ICETransportPolicy == kICERelayOnly) config.ICETransportPolicy = kICERelayOnly;
  config.OutboundPolicy = PolicyOrNone(OutboundPolicy);
  config.StrictProxyOnly = StrictFrom(config.StrictProxyOnly, OutboundPolicy);
  return config;
}

ruriclient::ClientPreflightConfigV3 Environment::PreflightConfig(ruriclient::ClientPreflightConfigV3 config) const {
  config.OutboundPolicy = PolicyOrNone(OutboundPolicy);
  config.StrictProxyOnly = StrictFrom(config.StrictProxyOnly, OutboundPolicy);
  return config;
}

p2p::hostadapter::SupervisorConfig Environment::SupervisorConfig(p2p::hostadapter::SupervisorConfig config) const {
  config.OutboundPolicy = OutboundPolicy;
  return config;
}

ruriclient::ClientAdmissionConfigV3 Environment::AdmissionConfig(ruriclient::ClientAdmissionConfigV3 config) const {
  if (ICETransportPolicy == kICERelayOnly) config.Transport.ICETransportPolicy = kICERelayOnly;
  config.OutboundPolicy = OutboundPolicy;
  config.Transport.OutboundPolicy = PolicyOrNone(OutboundPolicy);
  config.Transport.StrictProxyOnly = StrictFrom(config.Transport.StrictProxyOnly, OutboundPolicy);
  return config;
}

vault::certtrust::LogicalPeer ResolvedRuriPeer::Logical() const {
  const std::string connector =
      connectorPub.empty() ? std::string() : encoding::HexEncode(crypto::Sha256(connectorPub));
  Result<vault::certtrust::LogicalPeer> logical = vault::certtrust::NewLogicalPeer(principal, hostID, connector, tag);
  return logical ? *logical : vault::certtrust::LogicalPeer{};
}

bool ResolvedRuriPeer::StreamCredentialEligible() const {
  return tag == "stream" && enrollmentKind == clientpairing::EnrollmentKind::kHostGranted &&
         selector.Capability == kAccessDeviceCapability && !selector.DeviceID.empty() &&
         !selector.EnrollmentID.empty();
}

Status EndpointPolicy::Validate() const {
  const ResolvedRuriPeer& p = peer;
  if (!ValidPrincipal(p.principal) || !ValidRuriRef(p.ruriRef) || p.hostID.empty() || p.connectorPub.size() != 32 ||
      p.devicePub.size() != 32 || p.baseline != kBaselineLegacyM1C || !ValidTag(p.tag) || p.localRevision == 0 ||
      p.Logical().IsZero()) {
    return Fail(ErrUnavailable());
  }
  return Ok();
}

bool matchesPeer(const HostPinRecord& pin, const ResolvedRuriPeer& peer) {
  if (peer.reconnect && !peer.reconnect->matches(pin)) return false;
  if (pin.State != PinState::kServing) return false;
  if (pin.Principal != peer.principal || pin.RuriRef != peer.ruriRef) return false;
  if (pin.HostID != peer.hostID || pin.Baseline != peer.baseline) return false;
  if (pin.LocalRevision != peer.localRevision || PinKeyRef(pin) != peer.keyRef) return false;
  if (pin.Enrollment.Kind != peer.enrollmentKind) return false;
  if (pin.Enrollment.Kind == clientpairing::EnrollmentKind::kHostGranted &&
      (pin.Enrollment.DeviceID != peer.selector.DeviceID || pin.Enrollment.EnrollmentID != peer.selector.EnrollmentID ||
       peer.selector.Capability != kAccessDeviceCapability)) {
    return false;
  }
  if (!SameBytes(pin.ConnectorPub, peer.connectorPub) || !SameBytes(pin.Enrollment.DevicePub, peer.devicePub)) {
    return false;
  }
  return Lists(pin.Targets, peer.tag);
}

Result<std::shared_ptr<const ReconnectPinBinding>> ReconnectPinBinding::Capture(ResolvedRuriPeer peer,
                                                                                const HostPinRecord& pin) {
  peer.reconnect.reset();
  Result<std::string> enrollment = json::EncodeCanonical(pin.Enrollment);
  if (!enrollment) return Fail(ErrUnavailable());
  return std::shared_ptr<const ReconnectPinBinding>(new ReconnectPinBinding(std::move(peer), std::move(*enrollment)));
}

bool ReconnectPinBinding::matches(const HostPinRecord& pin) const {
  if (!matchesPeer(pin, peer_)) return false;
  Result<std::string> enrollment = json::EncodeCanonical(pin.Enrollment);
  return enrollment && *enrollment == enrollment_;
}

bool validToken(const std::shared_ptr<TokenLease>& lease, std::string_view principal, Time now) {
  if (!lease || lease->Principal() != principal || lease->Bearer().empty() || !(now < lease->ExpiresAt())) {
    return false;
  }
  std::shared_ptr<const sync::Signal> retired = lease->Retired();
  return retired && !retired->Fired();
}

Result<std::shared_ptr<Gate>> Gate::NewGate(Environment env, std::shared_ptr<TokenSource> tokens,
                                            std::shared_ptr<VaultCustody> custody, std::shared_ptr<HostFences> hosts) {
  if (env.SignalURL.empty() || env.Lease.Issuer.empty() || env.Lease.KID.empty() || env.Lease.Pub.size() != 32 ||
      !tokens || !custody || !hosts || custody->hosts() != hosts) {
    return Fail(ErrUnavailable());
  }
  if (!env.OutboundPolicy || !*env.OutboundPolicy) {
    Result<Environment> with = env.WithNetwork(false);
    if (!with) return Fail(with.error());
    env = std::move(*with);
  }
  // The environment is a value: the STUN list and lease keys are the gate's own copies already.
  return std::shared_ptr<Gate>(new Gate(std::move(env), std::move(tokens), std::move(custody), std::move(hosts)));
}

Gate::Resolution Gate::Resolve(const Context& ctx, std::string_view principal,
                               const profile::RuriTarget& target) const {
  Resolution out;
  if (target.KindValue != "ruri" || !ValidTag(target.Tag) || target.Identity.present() || target.LanFirst.is_null() ||
      (target.LanFirst.has_value() && target.LanFirst.value())) {
    out.status = Fail(ErrUnavailable());
    return out;
  }
  Result<HostPinRecord> pin = custody_->PinForTarget(ctx, principal, target.DeviceID, target.Tag);
  if (!pin) {
    out.status = Fail(Is(pin.error(), ErrAccessRevoked()) ? pin.error() : ErrUnavailable());
    return out;
  }
  if (!Lists(pin->Targets, target.Tag)) {
    out.status = Fail(ErrTargetNoLongerShared());
    return out;
  }
  ResolvedRuriPeer& peer = out.peer;
  peer.principal = std::string(principal);
  peer.ruriRef = pin->RuriRef;
  peer.hostID = pin->HostID;
  peer.baseline = pin->Baseline;
  peer.localRevision = pin->LocalRevision;
  peer.connectorPub = pin->ConnectorPub;
  peer.devicePub = pin->Enrollment.DevicePub;
  peer.tag = target.Tag;
  peer.enrollmentKind = pin->Enrollment.Kind;
  peer.keyRef = PinKeyRef(*pin);
  if (pin->Enrollment.Kind == clientpairing::EnrollmentKind::kHostGranted) {
    peer.selector = {std::string(kAccessDeviceCapability), pin->Enrollment.DeviceID, pin->Enrollment.EnrollmentID};
  }
  out.status = EndpointPolicy{peer}.Validate();
  clientdiagnostics::Row row;
  row.Stage = kResolveStage;
  row.CorrelationKnown = true;
  row.Error = out.status ? 0 : kResolveRefused;
  row.PrincipalEqual = pin->Principal == principal;
  row.PinEqual = pin->RuriRef == target.DeviceID;
  clientdiagnostics::Record(&ctx, row);
  return out;
}

bool Gate::HasLive(std::string_view principal, std::string_view host_id) const {
  bool live = false;
  Status s = hosts_->WithMutation(principal, host_id, [&](HostMutation& m) -> Status {
    live = !m.live.empty();
    return Ok();
  });
  return s && live;
}

Status Gate::RetireHost(std::string_view principal, std::string_view host_id) const {
  return hosts_->WithMutation(principal, host_id, [](HostMutation& m) -> Status {
    m.retire("stopped", "pinSuperseded");
    return Ok();
  });
}

Result<std::function<void()>> Gate::TrackReconnect(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                                   const std::shared_ptr<const ReconnectPinBinding>& binding,
                                                   std::function<void(const Recovery&)> intent) const {
  if (!authority || !binding || !intent) return Fail(ErrUnavailable());
  const ResolvedRuriPeer& peer = binding->peer();
  std::shared_ptr<HostMutation> record;
  std::uint64_t id = 0;
  Status committed = authority->Commit(ctx, [&]() -> Status {
    return hosts_->WithMutation(peer.principal, peer.hostID, [&](HostMutation& m) -> Status {
      PinRead read = custody_->pinForTargetLocked(peer.principal, peer.ruriRef, peer.tag);
      if (!read.status || !binding->matches(read.record)) return Fail(ErrPairingStale());
      id = ++m.next;
      if (!m.intents) m.intents.emplace();
      (*m.intents)[id] = intent;
      m.intentTargets[id] = peer.tag;
      record = m.shared_from_this();
      return Ok();
    });
  });
  auto release = [record, id, done = std::make_shared<std::atomic<bool>>(false)] {
    if (!record || done->exchange(true)) return;
    std::lock_guard host_lock(record->mu);
    if (record->intents) record->intents->erase(id);
    record->intentTargets.erase(id);
  };
  if (!committed) {
    // An authority may refuse after its step ran: the registration goes with the refusal.
    release();
    return Fail(committed.error());
  }
  return std::function<void()>(std::move(release));
}

ruriclient::ClientAdmissionConfigV3 Gate::AdmissionICEConfig(ruriclient::ClientAdmissionConfigV3 config) const {
  if (env_.ICETransportPolicy == kICERelayOnly) config.Transport.ICETransportPolicy = kICERelayOnly;
  return config;
}

}  // namespace kiv::clients::ruri
