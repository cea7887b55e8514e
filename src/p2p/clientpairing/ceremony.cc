#include "p2p/clientpairing/ceremony.h"

#include <optional>
#include <stop_token>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/sync/select.h"
#include "base/timefmt/timefmt.h"
#include "p2p/clientpairing/enrollment.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/code.h"
#include "p2p/pairing/hostinfo.h"
#include "p2p/pairing/payload.h"
#include "p2p/pairingdiagnostics/trace.h"
#include "p2p/registry/canonical.h"
#include "p2p/registry/ledger.h"
#include "p2p/ruriclient/binding.h"
#include "p2p/signal/messages.h"
#include "p2p/sigwire/wire.h"

namespace kiv::p2p::clientpairing {

namespace diag = pairingdiagnostics;

struct ReceiptAccess {
  // Seals the result as this ceremony's: its id and the digest of the result as it is now.
  static bool Attach(Result& result, const std::string& ceremony_id) {
    std::optional<crypto::Sha256Digest> digest = resultDigest(result);
    if (!digest) return false;
    result.receipt = Result::Receipt{ceremony_id, *digest};
    return true;
  }
};

namespace {

constexpr std::size_t kTypedCodeSymbols = 12;
constexpr std::size_t kCeremonyIDBytes = 16;
constexpr std::string_view kLegacyCapability = "legacy-pin-only-v1";

tl::unexpected<kiv::Error> Failed(FailureClass c) { return Fail(FailureError(c)); }

Bytes PublicHalf(const Secret& key) {
  const ByteView pub = key.View().subspan(crypto::kEd25519SeedSize);
  return Bytes(pub.begin(), pub.end());
}

diag::BackendCode BackendCodeOf(bool decoded, std::string_view code) {
  if (!decoded) return diag::BackendCode::kUndecodable;
  if (code == "offline") return diag::BackendCode::kOffline;
  if (code == "unauthorized") return diag::BackendCode::kUnauthorized;
  if (code == "not-found") return diag::BackendCode::kNotFound;
  if (code == "rate-limited") return diag::BackendCode::kRateLimited;
  if (code == "approval-denied") return diag::BackendCode::kApprovalDenied;
  return diag::BackendCode::kOther;
}

// One armed deadline timer and the deadline its trace rows report.
struct ArmedTimer {
  std::unique_ptr<DeadlineTimer> timer;
  Time deadline;
  bool armed = false;
};

// One run of a prepared ceremony: what Run took from the Prepared, and what the receive loop
// learns on the way.
class Ceremony {
 public:
  Ceremony(const Context& run_ctx, Config cfg, std::unique_ptr<pairing::Client> pc, std::string rendezvous,
           std::string ceremony_id, std::shared_ptr<signal::TransportOwner> owner)
      : ctx_(run_ctx),
        trace_(diag::From(run_ctx)),
        cfg_(std::move(cfg)),
        pc_(std::move(pc)),
        rendezvous_(std::move(rendezvous)),
        ceremony_id_(std::move(ceremony_id)),
        owner_(std::move(owner)) {}

  kiv::Result<Result> Run(Observer* observer);
  // The exit actions, in their order; returns the outcome after them.
  kiv::Result<Result> Exit(kiv::Result<Result> outcome);

 private:
  // How the receive loop goes on after one message: keep waiting, or end with this outcome.
  using Step = std::optional<kiv::Result<Result>>;

  template <class Body>
  Status SendLeg(std::string_view type, const Body& body);
  Status SendClaim(const pairing::AccessDeviceAuthorization* access);
  std::unique_ptr<DeadlineTimer> MakeTimer(const TimerMaker& maker, Duration d);
  void TraceTimer(diag::TimerSource source, diag::Result r, const ArmedTimer& t) const {
    diag::Timer(trace_.get(), source, r, t.deadline);
  }
  // One row of the pairing-OK stage: its result and code, and what of the message matched.
  void TracePairOK(diag::Result r, diag::Code code, bool rendezvous_match, bool host_match, bool accepted) const {
    diag::Row row;
    row.Stage = diag::Stage::kPairOK;
    row.Result = r;
    row.Code = code;
    row.RendezvousMatch = rendezvous_match;
    row.HostMatch = host_match;
    row.Accepted = accepted;
    diag::Record(trace_.get(), row);
  }

  Step HandleMessage(const sigwire::Msg& msg);
  Step HandlePakeB(const pairing::PakeB& b);
  Step HandlePakeConfirm(const pairing::PakeConfirm& c);
  Step HandlePakePayload(const pairing::PakePayload& p);
  Step HandleOffer(std::string_view data);
  Step HandleClaimAccept(std::string_view data);
  Step HandlePairOK(std::string_view data);
  Step HandleConnectErr(std::string_view data);
  kiv::Result<Result> Complete(const signal::PairOK& ok);
  Step OfferWaitExpired();

  const Context& ctx_;
  std::shared_ptr<diag::Trace> trace_;
  Config cfg_;
  std::unique_ptr<pairing::Client> pc_;
  std::string rendezvous_;
  std::string ceremony_id_;
  std::shared_ptr<signal::TransportOwner> owner_;

  std::optional<std::pair<Context, Canceler>> dial_;
  std::unique_ptr<sigwire::Wire> wire_;
  ArmedTimer completion_;
  ArmedTimer offer_wait_;

  Bytes device_pub_;
  PinCandidate candidate_;
  pairing::HostInfo host_;
  std::string pinned_host_id_;
  Bytes connector_pub_;
  bool pinned_ = false;
  bool device_payload_sent_ = false;
  std::optional<pairing::AccessDeviceRequest> offer_;
  bool accepted_ = false;
  std::optional<signal::AccessDeviceCommit> commit_;
};

template <class Body>
Status Ceremony::SendLeg(std::string_view type, const Body& body) {
  auto json = json::EncodeCanonical(body);
  if (!json) return Fail(json.error());
  signal::PakeLeg leg;
  static_cast<signal::Envelope&>(leg) = sigwire::PakeLegEnv(type);
  leg.Rendezvous = rendezvous_;
  leg.Payload.bytes = std::move(*json);
  return wire_->Send(ctx_, leg);
}

Status Ceremony::SendClaim(const pairing::AccessDeviceAuthorization* access) {
  auto sig = crypto::Ed25519Sign(cfg_.DeviceKey, pairing::ClaimBytes(pairing::kClaimClientDomain, rendezvous_,
                                                                     cfg_.Principal, pinned_host_id_,
                                                                     connector_pub_, device_pub_));
  if (!sig) return Fail(sig.error());
  signal::PairClaim claim;
  static_cast<signal::Envelope&>(claim) = sigwire::PairClaimEnv();
  if (access != nullptr) claim.Access.emplace(*access);
  claim.Rendezvous = rendezvous_;
  claim.Principal = cfg_.Principal;
  claim.DevicePub = device_pub_;
  claim.ClaimSig = Bytes(sig->begin(), sig->end());
  return wire_->Send(ctx_, claim);
}

std::unique_ptr<DeadlineTimer> Ceremony::MakeTimer(const TimerMaker& maker, Duration d) {
  if (maker) {
    if (auto t = maker(d)) return t;
  }
  return NewDeadlineTimer(ctx_.clock(), d);
}

kiv::Result<Result> Ceremony::Run(Observer* observer) {
  diag::SetMode(trace_.get(), cfg_.Mode == Mode::kAccessDevice ? diag::Mode::kAccessDevice : diag::Mode::kLegacy);
  if (ctx_.Done()) return Failed(FailureClass::kCancelled);

  diag::Step(trace_.get(), diag::Stage::kDial);
  if (observer != nullptr) observer->Stage(Stage::kDialing);
  dial_.emplace(WithCancel(ctx_));
  auto dialed = sigwire::DialOwned(dial_->first, cfg_.SignalURL, cfg_.Token.view(), owner_, *cfg_.OutboundPolicy);
  if (!dialed) {
    dial_->second();
    dial_.reset();
    return Fail(kiv::Error::Join({FailureError(FailureClass::kSignalingUnavailable),
                                  outbound::RedactError(dialed.error())}));
  }
  wire_ = std::move(dialed->wire);
  if (observer != nullptr) observer->Stage(Stage::kSignalingUp);

  // Opening moves.
  diag::Step(trace_.get(), diag::Stage::kSendPakeA);
  const pairing::PakeAMembers a = pc_->MessageA();
  if (!SendLeg(signal::kTypePakeA, pairing::PakeA{a.Rendezvous, a.Principal, a.PA})) {
    return Failed(FailureClass::kSignalingUnavailable);
  }
  diag::End(trace_.get(), diag::Stage::kSendPakeA, diag::Result::kSucceeded);
  diag::Step(trace_.get(), diag::Stage::kPakeB);
  completion_.timer = MakeTimer(cfg_.CompletionTimer, kCompletionWait);
  completion_.deadline = ctx_.clock().Now() + kCompletionWait;
  completion_.armed = true;
  TraceTimer(diag::TimerSource::kCompletion, diag::Result::kTimerArmed, completion_);
  device_pub_ = PublicHalf(cfg_.DeviceKey);

  // The receive loop. Deadlines come first, so that a stream of messages cannot hold them off.
  for (;;) {
    std::vector<sync::Case> cases;
    cases.emplace_back(completion_.timer->C());
    if (offer_wait_.armed) cases.emplace_back(offer_wait_.timer->C());
    cases.emplace_back(wire_->Incoming());
    auto ready = sync::Select(ctx_, std::span<const sync::Case>(cases));
    if (!ready) return Failed(FailureClass::kCancelled);
    if (*ready == 0) {
      (void)completion_.timer->C().TryReceive();
      TraceTimer(diag::TimerSource::kCompletion, diag::Result::kTimerFired, completion_);
      return Failed(offer_ ? FailureClass::kEnrollmentUnconfirmed : FailureClass::kCompletionTimedOut);
    }
    if (offer_wait_.armed && *ready == 1) {
      if (Step end = OfferWaitExpired()) return std::move(*end);
      continue;
    }
    std::optional<sigwire::Msg> msg = wire_->Incoming().TryReceive();
    if (!msg) continue;
    // An offer wait that ran out while this message came in ends the ceremony first.
    if (offer_wait_.armed && offer_wait_.timer->C().Size() > 0) {
      if (Step end = OfferWaitExpired()) return std::move(*end);
    }
    if (Step end = HandleMessage(*msg)) return std::move(*end);
  }
}

Ceremony::Step Ceremony::OfferWaitExpired() {
  (void)offer_wait_.timer->C().TryReceive();
  offer_wait_.armed = false;
  TraceTimer(diag::TimerSource::kOfferWait, diag::Result::kTimerFired, offer_wait_);
  diag::End(trace_.get(), diag::Stage::kWaitOffer, diag::Result::kRefused, diag::Code::kOfferWaitTimedOut);
  return Failed(FailureClass::kOfferNotReceived);
}

Ceremony::Step Ceremony::HandleMessage(const sigwire::Msg& msg) {
  diag::Row taken;
  taken.Stage = diag::Stage::kTakeFrame;
  taken.Result = diag::Result::kSucceeded;
  taken.Frame = diag::FrameOf(msg.Env.Type);
  taken.Sequence = msg.Sequence;
  diag::Record(trace_.get(), taken);
  if (msg.Err) return Failed(FailureClass::kSignalingUnavailable);
  if (msg.Env.V != 1) return Failed(FailureClass::kIdentityRefused);

  const std::string_view type = msg.Env.Type;
  const std::string_view data = msg.Data.view();
  if (type == signal::kTypePakeB || type == signal::kTypePakeConfirm || type == signal::kTypePakePayload) {
    auto leg = signal::Unmarshal<signal::PakeLeg>(data);
    if (!leg) return Failed(FailureClass::kIdentityRefused);
    if (leg->Rendezvous != rendezvous_) {
      diag::End(trace_.get(), diag::Stage::kClassifyFrame, diag::Result::kIgnored, diag::Code::kOtherRendezvous);
      return std::nullopt;
    }
    const std::string_view body = leg->Payload.bytes;
    if (type == signal::kTypePakeB) {
      diag::Step(trace_.get(), diag::Stage::kPakeB);
      auto b = signal::Unmarshal<pairing::PakeB>(body);
      if (!b) return Failed(FailureClass::kCodeRefused);
      return HandlePakeB(*b);
    }
    if (type == signal::kTypePakeConfirm) {
      diag::Step(trace_.get(), diag::Stage::kPakeConfirm);
      auto c = signal::Unmarshal<pairing::PakeConfirm>(body);
      if (!c) return Failed(FailureClass::kCodeRefused);
      return HandlePakeConfirm(*c);
    }
    diag::Step(trace_.get(), diag::Stage::kOpenHostPayload);
    auto p = signal::Unmarshal<pairing::PakePayload>(body);
    if (!p) return Failed(FailureClass::kCodeRefused);
    return HandlePakePayload(*p);
  }
  if (type == signal::kTypeAccessDeviceOffer) return HandleOffer(data);
  if (type == signal::kTypePairClaimAccept) return HandleClaimAccept(data);
  if (type == signal::kTypePairOK) return HandlePairOK(data);
  if (type == signal::kTypeConnectErr) return HandleConnectErr(data);
  diag::End(trace_.get(), diag::Stage::kClassifyFrame, diag::Result::kIgnored, diag::Code::kUnexpectedType);
  return std::nullopt;
}

Ceremony::Step Ceremony::HandlePakeB(const pairing::PakeB& b) {
  auto confirm = pc_->ConsumeB(b.Rendezvous, b.PB, b.Pub);
  if (!confirm) return Failed(FailureClass::kCodeRefused);
  diag::End(trace_.get(), diag::Stage::kPakeB, diag::Result::kSucceeded);
  diag::Step(trace_.get(), diag::Stage::kPakeConfirm);
  if (!SendLeg(signal::kTypePakeConfirm, pairing::PakeConfirm{confirm->Rendezvous, confirm->From, confirm->Mac})) {
    return Failed(FailureClass::kSignalingUnavailable);
  }
  return std::nullopt;
}

Ceremony::Step Ceremony::HandlePakeConfirm(const pairing::PakeConfirm& c) {
  if (!pc_->VerifyConfirmB(c.Rendezvous, c.From, c.Mac)) return Failed(FailureClass::kCodeRefused);
  diag::End(trace_.get(), diag::Stage::kPakeConfirm, diag::Result::kSucceeded);
  diag::Step(trace_.get(), diag::Stage::kOpenHostPayload);
  return std::nullopt;
}

Ceremony::Step Ceremony::HandlePakePayload(const pairing::PakePayload& p) {
  if (device_payload_sent_) return Failed(FailureClass::kIdentityRefused);
  auto info = pc_->OpenHostPayload(p.Rendezvous, p.From, p.Sealed);
  if (!info) return Failed(FailureClass::kCodeRefused);
  const pairing::PinnedKey pinned = pc_->PinnedConnectorKey();
  if (pinned.HostID.empty() || pinned.HostID != info->HostID || pairing::DeriveHostID(pinned.Pub) != pinned.HostID) {
    return Failed(FailureClass::kIdentityRefused);
  }
  diag::End(trace_.get(), diag::Stage::kOpenHostPayload, diag::Result::kSucceeded);
  host_ = std::move(*info);
  pinned_host_id_ = pinned.HostID;
  connector_pub_ = pinned.Pub;
  pinned_ = true;

  candidate_ = PinCandidate{ceremony_id_, cfg_.Principal, pinned_host_id_, connector_pub_, host_.HostName,
                            host_.HostOS, host_.ConnectorVersion, host_.Targets, device_pub_};
  if (cfg_.SelectDeviceKey) {
    auto selected = cfg_.SelectDeviceKey(ctx_, candidate_);
    if (!selected || selected->Key.size() != crypto::kEd25519SecretKeySize || !selected->Signer || ctx_.Done()) {
      return Failed(FailureClass::kAuthorityRetired);
    }
    cfg_.DeviceKey = std::move(selected->Key);
    cfg_.SignDevice = std::move(selected->Signer);
    device_pub_ = PublicHalf(cfg_.DeviceKey);
    candidate_.DevicePub = device_pub_;
  }

  diag::Step(trace_.get(), diag::Stage::kAuthenticate);
  if (cfg_.OnPinAuthenticated && !cfg_.OnPinAuthenticated(ctx_, candidate_)) {
    return Failed(FailureClass::kIdentityRefused);
  }
  if (ctx_.Done()) return Failed(FailureClass::kCancelled);
  diag::End(trace_.get(), diag::Stage::kAuthenticate, diag::Result::kSucceeded);

  diag::Step(trace_.get(), diag::Stage::kSendDevicePayload);
  std::string_view capability;
  if (cfg_.AdvertiseCapability) {
    capability = cfg_.Mode == Mode::kAccessDevice ? pairing::kAccessDeviceCapability : kLegacyCapability;
  }
  auto sealed = pc_->SealDevicePayload(capability, device_pub_, cfg_.DeviceLabel);
  if (!sealed) return Failed(FailureClass::kIdentityRefused);
  if (!SendLeg(signal::kTypePakePayload, pairing::PakePayload{sealed->Rendezvous, sealed->From, sealed->Sealed})) {
    return Failed(FailureClass::kSignalingUnavailable);
  }
  diag::End(trace_.get(), diag::Stage::kSendDevicePayload, diag::Result::kSucceeded);

  if (cfg_.Mode == Mode::kAccessDevice) {
    offer_wait_.timer = MakeTimer(cfg_.OfferWaitTimer, kOfferWait);
    offer_wait_.deadline = ctx_.clock().Now() + kOfferWait;
    offer_wait_.armed = true;
    diag::Step(trace_.get(), diag::Stage::kWaitOffer);
    TraceTimer(diag::TimerSource::kOfferWait, diag::Result::kTimerArmed, offer_wait_);
  } else {
    diag::Step(trace_.get(), diag::Stage::kSendPairClaim);
    if (!SendClaim(nullptr)) {
      diag::End(trace_.get(), diag::Stage::kSendPairClaim, diag::Result::kFailed, diag::Code::kTransport);
      return Failed(FailureClass::kSignalingUnavailable);
    }
    diag::End(trace_.get(), diag::Stage::kSendPairClaim, diag::Result::kSucceeded);
    diag::Step(trace_.get(), diag::Stage::kPairClaimAccept);
  }
  device_payload_sent_ = true;
  return std::nullopt;
}

Ceremony::Step Ceremony::HandleOffer(std::string_view data) {
  if (!device_payload_sent_ || offer_) return Failed(FailureClass::kIdentityRefused);
  // An offer for another rendezvous ends the ceremony: it was addressed to this device.
  auto leg = signal::Unmarshal<signal::PakeLeg>(data);
  if (!leg || leg->Rendezvous != rendezvous_) return Failed(FailureClass::kIdentityRefused);
  auto payload = signal::Unmarshal<pairing::PakePayload>(leg->Payload.bytes);
  if (!payload) return Failed(FailureClass::kIdentityRefused);
  auto request = pc_->OpenAccessDeviceOffer(pairing::PayloadMembers{payload->Rendezvous, payload->From,
                                                                     payload->Sealed});
  if (!request) return Failed(FailureClass::kIdentityRefused);
  offer_ = *request;
  if (!validOffer(cfg_.DeviceLabel, rendezvous_, ctx_.clock().Now(), *offer_, candidate_)) {
    return Failed(FailureClass::kIdentityRefused);
  }

  if (cfg_.Mode == Mode::kLegacy) {
    // The host is told why, so that it closes its window; whether the refusal arrives does not
    // change the outcome.
    if (auto refusal = pc_->SealProtocolRefusal()) {
      (void)SendLeg(signal::kTypePakePayload, pairing::PakePayload{refusal->Rendezvous, refusal->From,
                                                                   refusal->Sealed});
    }
    return Failed(FailureClass::kProtocolUnsupported);
  }

  if (offer_wait_.armed) {
    offer_wait_.timer->Stop();
    offer_wait_.armed = false;
    TraceTimer(diag::TimerSource::kOfferWait, diag::Result::kTimerStopped, offer_wait_);
  }
  diag::End(trace_.get(), diag::Stage::kWaitOffer, diag::Result::kSucceeded);
  diag::Step(trace_.get(), diag::Stage::kAuthenticate);
  if (!cfg_.OnEnrollmentAuthenticated(ctx_, candidate_, *offer_)) return Failed(FailureClass::kIdentityRefused);
  if (ctx_.Done()) return Failed(FailureClass::kCancelled);
  diag::End(trace_.get(), diag::Stage::kAuthenticate, diag::Result::kSucceeded);

  diag::Step(trace_.get(), diag::Stage::kSendPairClaim);
  auto device_sig = cfg_.SignDevice(ctx_, pairing::AccessDeviceRequestBytes(*offer_));
  if (!device_sig) return Failed(FailureClass::kAuthorityRetired);
  // From here the ceremony lasts as long as the offer does; the timer's rows keep the first
  // deadline.
  const std::optional<Time> expiry = Time::FromUnixSecondsChecked(offer_->ExpiresAt);
  if (!expiry) return Failed(FailureClass::kIdentityRefused);  // validOffer refuses these already
  completion_.timer->Reset(*expiry - ctx_.clock().Now());
  pairing::AccessDeviceAuthorization access;
  access.Request = *offer_;
  access.DeviceSignature = std::move(*device_sig);
  if (!SendClaim(&access)) {
    diag::End(trace_.get(), diag::Stage::kSendPairClaim, diag::Result::kFailed, diag::Code::kAccessDeviceSend);
    return Failed(FailureClass::kEnrollmentUnconfirmed);
  }
  diag::End(trace_.get(), diag::Stage::kSendPairClaim, diag::Result::kSucceeded);
  diag::Step(trace_.get(), diag::Stage::kPairClaimAccept);
  return std::nullopt;
}

Ceremony::Step Ceremony::HandleClaimAccept(std::string_view data) {
  diag::End(trace_.get(), diag::Stage::kPairClaimAccept, diag::Result::kBegun);
  auto accept = signal::Unmarshal<signal::PairClaimAccept>(data);
  if (!accept) return Failed(FailureClass::kIdentityRefused);
  if (accept->Rendezvous != rendezvous_) {
    diag::End(trace_.get(), diag::Stage::kPairClaimAccept, diag::Result::kIgnored, diag::Code::kOtherRendezvous);
    return std::nullopt;
  }
  if (accepted_ || !pinned_ || !device_payload_sent_) {
    diag::End(trace_.get(), diag::Stage::kPairClaimAccept, diag::Result::kFailed, diag::Code::kOutOfOrder);
    return Failed(FailureClass::kIdentityRefused);
  }
  if (!pairing::VerifyClaim(connector_pub_, pairing::kClaimConnectorDomain, accept->AcceptSig, rendezvous_,
                            cfg_.Principal, pinned_host_id_, connector_pub_, device_pub_)) {
    diag::End(trace_.get(), diag::Stage::kPairClaimAccept, diag::Result::kFailed, diag::Code::kSignatureRefused);
    return Failed(FailureClass::kIdentityRefused);
  }
  if (cfg_.Mode == Mode::kLegacy) {
    if (accept->Access) return Failed(FailureClass::kIdentityRefused);
  } else {
    if (!offer_ || !accept->Access) return Failed(FailureClass::kIdentityRefused);
    const pairing::AccessDeviceAuthorization& auth = accept->Access->Authorization;
    if (!pairing::VerifyAccessDeviceAuthorization(auth) || !(auth.Request == *offer_) ||
        !(auth.AcceptSignature == accept->AcceptSig)) {
      return Failed(FailureClass::kIdentityRefused);
    }
    commit_ = *accept->Access;
  }
  diag::End(trace_.get(), diag::Stage::kPairClaimAccept, diag::Result::kSucceeded);
  diag::Step(trace_.get(), diag::Stage::kPairOK);
  accepted_ = true;
  return std::nullopt;
}

Ceremony::Step Ceremony::HandlePairOK(std::string_view data) {
  diag::End(trace_.get(), diag::Stage::kPairOK, diag::Result::kBegun);
  auto ok = signal::Unmarshal<signal::PairOK>(data);
  if (!ok) return Failed(FailureClass::kIdentityRefused);
  const bool rendezvous_match = ok->Rendezvous == rendezvous_;
  const bool host_match = pinned_ && ok->HostId == pinned_host_id_;
  if (!rendezvous_match || !host_match) {
    TracePairOK(diag::Result::kIgnored, diag::Code::kOtherRendezvous, rendezvous_match, host_match, accepted_);
    return std::nullopt;
  }
  return Complete(*ok);
}

kiv::Result<Result> Ceremony::Complete(const signal::PairOK& ok) {
  auto refuse = [&](bool accepted) {
    TracePairOK(diag::Result::kFailed, diag::Code::kOutOfOrder, true, true, accepted);
    return Failed(FailureClass::kIdentityRefused);
  };
  if (!accepted_) return refuse(false);
  if (pairing::DeriveHostID(connector_pub_) != pinned_host_id_) return refuse(true);

  std::int64_t paired_at = ctx_.clock().Now().UnixSeconds();
  if (cfg_.Mode == Mode::kAccessDevice) {
    if (!offer_ || !commit_ || !ok.Access) return Failed(FailureClass::kIdentityRefused);
    if (!verifyEnrollment(cfg_.SignalReceiptPin, *offer_, commit_->Authorization, *ok.Access)) {
      return Failed(FailureClass::kIdentityRefused);
    }
    if (!ok.Access->Event.At) return Failed(FailureClass::kIdentityRefused);
    // In whole seconds: the ledger's times may lie beyond the years a Time holds.
    auto at = timefmt::ParseUnixSeconds(*ok.Access->Event.At);
    if (!at) return Failed(FailureClass::kIdentityRefused);
    paired_at = *at;
  }

  const Bytes binding =
      ruriclient::BindingBytes(cfg_.Principal, pinned_host_id_, connector_pub_, host_.HostOS, paired_at);
  const Bytes binding_sig =
      ruriclient::SignBinding(cfg_.DeviceKey, cfg_.Principal, pinned_host_id_, connector_pub_, host_.HostOS, paired_at);

  Result out;
  out.Host = HostPin{cfg_.Principal,       pinned_host_id_,   connector_pub_,
                     host_.ConnectorVersion, host_.HostOS,      host_.HostName,
                     host_.Targets,          encoding::Base64Encode(binding), encoding::Base64Encode(binding_sig),
                     paired_at};
  out.Enrollment.Kind = EnrollmentKind::kLegacyUnenrolled;
  out.Enrollment.DevicePub = device_pub_;
  out.Enrollment.Label = cfg_.DeviceLabel;
  out.Enrollment.PairedAt = paired_at;
  if (cfg_.Mode == Mode::kAccessDevice) {
    const crypto::Sha256Digest committed = registry::HostEventHash(commit_->Event);
    const crypto::Sha256Digest receipted = registry::HostEventHash(ok.Access->Event);
    if (!crypto::ConstantTimeEqual(committed, receipted)) return Failed(FailureClass::kIdentityRefused);
    out.Enrollment.Kind = EnrollmentKind::kHostGranted;
    out.Enrollment.DeviceID = registry::DeviceID(device_pub_);
    out.Enrollment.EnrollmentID = offer_->TransactionID;
    out.Enrollment.Request.emplace(*offer_);
    out.Enrollment.Authorization.emplace(commit_->Authorization);
    out.Enrollment.Bundle.emplace(*ok.Access);
  } else if (ok.Access) {
    return Failed(FailureClass::kIdentityRefused);
  }
  if (!ReceiptAccess::Attach(out, ceremony_id_)) return Failed(FailureClass::kIdentityRefused);

  TracePairOK(diag::Result::kSucceeded, diag::Code::kNone, true, true, true);
  return out;
}

Ceremony::Step Ceremony::HandleConnectErr(std::string_view data) {
  auto err = signal::Unmarshal<signal::ConnectErr>(data);
  diag::Row row;
  row.Stage = diag::Stage::kClassifyFrame;
  row.Result = diag::Result::kFailed;
  row.Code = diag::Code::kConnectErr;
  row.Frame = diag::Frame::kConnectErr;
  row.BackendCode = BackendCodeOf(err.has_value(), err ? std::string_view(err->Code) : std::string_view());
  diag::Record(trace_.get(), row);
  return Failed(FailureClass::kCodeRefused);
}

kiv::Result<Result> Ceremony::Exit(kiv::Result<Result> outcome) {
  if (offer_wait_.armed) {
    offer_wait_.timer->Stop();
    offer_wait_.armed = false;
    TraceTimer(diag::TimerSource::kOfferWait, diag::Result::kTimerStopped, offer_wait_);
  }
  if (completion_.timer) {
    completion_.timer->Stop();
    TraceTimer(diag::TimerSource::kCompletion, diag::Result::kTimerStopped, completion_);
  }
  if (wire_) {
    diag::End(trace_.get(), diag::Stage::kShutdownWire, diag::Result::kBegun);
    if (dial_) dial_->second();
    wire_->CloseAndWait();
    diag::End(trace_.get(), diag::Stage::kShutdownWire, diag::Result::kSucceeded);
  }
  if (ctx_.Done()) outcome = Failed(FailureClass::kCancelled);
  pc_->Destroy();
  if (outcome) {
    diag::End(trace_.get(), diag::Stage::kCeremonyResult, diag::Result::kSucceeded);
  } else {
    diag::End(trace_.get(), diag::Stage::kCeremonyResult, diag::Result::kFailed,
              static_cast<diag::Code>(DiagnosticCode(outcome.error())));
  }
  return outcome;
}

}  // namespace

kiv::Result<std::unique_ptr<Prepared>> Prepare(Config cfg) {
  // The caller's input is zeroed however Prepare returns.
  struct ZeroOnReturn {
    std::span<std::byte> bytes;
    ~ZeroOnReturn() { Wipe(bytes); }
  } zero{cfg.PairingInput};

  if (!cfg.OutboundPolicy) {
    auto policy = outbound::Policy::FromEnvironment();
    if (!policy) return Fail(policy.error());
    cfg.OutboundPolicy = std::move(*policy);
  }

  const std::size_t input_size = cfg.PairingInput.size();
  bool valid = !cfg.SignalURL.empty() && !cfg.Token.empty() && !cfg.Principal.empty() &&
               cfg.DeviceKey.size() == crypto::kEd25519SecretKeySize &&
               (cfg.Mode == Mode::kLegacy || cfg.Mode == Mode::kAccessDevice) && input_size >= 1 &&
               input_size <= kMaxPairingInputBytes;
  // The label is offered back in an access-device request, which carries at most 128 bytes: one
  // limit for every mode, so that a label taken here can always be offered.
  valid = valid && pairing::ValidDeviceLabel(cfg.DeviceLabel);
  if (cfg.Mode == Mode::kAccessDevice) {
    valid = valid && cfg.OnPinAuthenticated && cfg.OnEnrollmentAuthenticated && cfg.SignDevice &&
            cfg.SignalReceiptPin.size() == crypto::kEd25519PublicKeySize;
  }
  if (!valid) return Failed(FailureClass::kInputInvalid);

  // The input is read from a copy in secret memory; the caller's buffer is zeroed on return.
  const Secret input(ByteView(cfg.PairingInput.data(), cfg.PairingInput.size()));
  const std::string_view text = AsText(input.View());
  Secret rendezvous, secret;
  if (text.size() > pairing::kQRPrefix.size() - 1 && text.starts_with(pairing::kQRPrefix)) {
    auto qr = pairing::DecodeQR(text);
    if (!qr || qr->SignalURL != cfg.SignalURL) return Failed(FailureClass::kInputInvalid);
    rendezvous = Secret(AsBytes(qr->Rendezvous));
    secret = std::move(qr->Secret);
  } else {
    auto folded = pairing::FoldTypedCode(text);
    if (!folded || folded->size() != kTypedCodeSymbols) return Failed(FailureClass::kInputInvalid);
    rendezvous = Secret(folded->View().first(pairing::kRendezvousSymbols));
    secret = Secret(folded->View().subspan(pairing::kRendezvousSymbols));
  }
  auto pc = pairing::Client::NewClient(cfg.Principal, AsText(rendezvous.View()), AsText(secret.View()));
  if (!pc) return Failed(FailureClass::kInputInvalid);
  // The rendezvous as the pairing client folded it, which every leg carries.
  std::string rendezvous_text = (*pc)->MessageA().Rendezvous;
  cfg.PairingInput = {};

  std::unique_ptr<Prepared> p(new Prepared());
  p->ceremony_id_ = encoding::HexEncode(crypto::RandomBytes(kCeremonyIDBytes));
  p->transports_ = signal::TransportOwner::New();
  p->cfg_.emplace(std::move(cfg));
  p->pc_ = std::move(*pc);
  p->rendezvous_ = std::move(rendezvous_text);
  return p;
}

Prepared::~Prepared() { Close(); }

bool Prepared::HoldsCeremonyForTest() const {
  std::lock_guard lock(mu_);
  return cfg_.has_value() || pc_ != nullptr || !rendezvous_.empty();
}

void Prepared::ShutdownTransport() { signal::ShutdownTransport(transports_); }

void Prepared::Close() {
  signal::ShutdownTransport(transports_);
  std::lock_guard lock(mu_);
  if (used_) return;
  used_ = true;
  if (pc_) pc_->Destroy();
  pc_.reset();
  cfg_.reset();
  Wipe(rendezvous_);
  rendezvous_.clear();
}

kiv::Result<Result> Prepared::Run(const Context& ctx, Observer* observer) {
  std::pair<Context, Canceler> run = WithCancel(ctx);
  const Context& run_ctx = run.first;
  const Canceler& cancel_run = run.second;
  // The end of the transport owner's context ends the run; with no live owner it ends at once.
  std::optional<std::stop_callback<std::function<void()>>> owner_link;
  if (transports_ && !transports_->context().Done()) {
    owner_link.emplace(transports_->context().StopToken(), std::function<void()>([&cancel_run] { cancel_run(); }));
  } else {
    cancel_run();
  }

  std::optional<Ceremony> ceremony;
  {
    std::lock_guard lock(mu_);
    if (used_ || !transports_ || transports_->context().Done() || !cfg_ || !pc_) {
      return Failed(FailureClass::kInputInvalid);
    }
    used_ = true;
    ceremony.emplace(run_ctx, std::move(*cfg_), std::move(pc_), std::move(rendezvous_), ceremony_id_, transports_);
    cfg_.reset();
    rendezvous_.clear();
  }
  kiv::Result<Result> outcome = ceremony->Exit(ceremony->Run(observer));
  ceremony.reset();
  cancel_run();
  owner_link.reset();
  return outcome;
}

}  // namespace kiv::p2p::clientpairing
