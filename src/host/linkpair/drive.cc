#include "host/linkpair/drive.h"

#include <optional>

#include "base/sync/select.h"
#include "p2p/pairing/payload.h"
#include "host/linkpreview/preview.h"

namespace kiv::host::linkpair {

const Error& ErrPairWindowExpired() {
  static const Error e = Error::New("pairing window expired before completion");
  return e;
}
const Error& ErrPairSignalingLost() {
  static const Error e = Error::New("signaling connection lost during pairing");
  return e;
}
const Error& ErrPairWindowRefused() {
  static const Error e =
      Error::New("register-pairing-window refused (rate-limited, or an already-consumed rendezvous)");
  return e;
}
const Error& ErrPairOKBeforeClaim() {
  static const Error e = Error::New("pair-ok received before any claim offer was verified");
  return e;
}

namespace {

// Go's rendering of a whole-minute duration ("1m0s").
std::string DurationText(Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return std::to_string(s) + "s";
  return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
}

template <class R>
Status DecodePayload(std::string_view kind, const json::Raw& payload, R& out) {
  if (Status s = json::DecodeLenient(payload.bytes, out); !s) {
    return Fail(Error::Wrap("decode " + std::string(kind) + ": ", s.error()));
  }
  return Ok();
}

}  // namespace

Result<VerifiedClaim> drivePairing(const Context& ctx, p2p::sigwire::Wire& wire, p2p::pairing::Window& window,
                                   const std::string& rendezvous, const std::string& host_id,
                                   const std::function<Status()>& current,
                                   const std::vector<std::function<void()>>& registration_hooks) {
  Clock& clock = ctx.clock();
  const MonoTime window_end = clock.Monotonic() + kPairWindowLifetime;
  std::optional<MonoTime> pake_end;  // the PAKE timer, stopped until a "pake-a" is accepted
  bool registered = false;
  std::optional<VerifiedClaim> claim;

  for (;;) {
    std::vector<sync::Case> cases;
    cases.emplace_back(wire.Incoming());
    cases.push_back(sync::Case::Done(ctx));
    const MonoTime now_mono = clock.Monotonic();
    cases.push_back(sync::Case::After(window_end - now_mono));
    if (pake_end) cases.push_back(sync::Case::After(*pake_end - now_mono));
    Result<size_t> which = sync::Select(Context::Background(clock), std::span<const sync::Case>(cases.data(), cases.size()));
    if (!which) return Fail(which.error());
    if (*which == 1) return Fail(ctx.Err().value_or(Canceled()));
    if (*which == 2) return Fail(ErrPairWindowExpired());
    if (*which == 3) return Fail(Error::New("pairing PAKE did not complete within " + DurationText(kPairPakeTimeout)));

    std::optional<p2p::sigwire::Msg> msg = wire.Incoming().TryReceive();
    if (!msg) continue;
    if (msg->Err) return Fail(ErrPairSignalingLost());
    const std::string& type = msg->Env.Type;
    const std::string_view data = msg->Data.view();
    const Time now = clock.Now();

    if (type == p2p::signal::kTypeRegisterOK) {
      registered = true;
      if (registration_hooks.size() == 1 && registration_hooks[0]) registration_hooks[0]();
    } else if (type == p2p::signal::kTypePakeA) {
      if (!registered) continue;
      p2p::signal::PakeLeg leg = p2p::sigwire::UnmarshalOr<p2p::signal::PakeLeg>(data);
      if (leg.Rendezvous != rendezvous) continue;
      p2p::pairing::PakeA a;
      if (Status s = DecodePayload("pake-a", leg.Payload, a); !s) return Fail(s.error());
      pake_end = clock.Monotonic() + kPairPakeTimeout;
      Result<p2p::pairing::PakeBMembers> b = window.HandlePakeA(rendezvous, a.Principal, a.PA, now);
      if (!b) return Fail(Error::Wrap("pake-a: ", b.error()));
      if (Status s = sendPakeLeg(ctx, wire, p2p::signal::kTypePakeB, rendezvous, p2p::pairing::PakeB{b->Rendezvous, b->PB, b->Pub});
          !s) {
        return Fail(s.error());
      }
    } else if (type == p2p::signal::kTypePakeConfirm) {
      p2p::signal::PakeLeg leg = p2p::sigwire::UnmarshalOr<p2p::signal::PakeLeg>(data);
      if (leg.Rendezvous != rendezvous) continue;
      p2p::pairing::PakeConfirm c;
      if (Status s = DecodePayload("pake-confirm", leg.Payload, c); !s) return Fail(s.error());
      if (c.From != "a") continue;
      Result<p2p::pairing::ConfirmMembers> mine = window.HandleConfirmA(rendezvous, c.From, c.Mac, now);
      if (!mine) return Fail(Error::Wrap("pake-confirm: ", mine.error()));
      if (Status s = sendPakeLeg(ctx, wire, p2p::signal::kTypePakeConfirm, rendezvous,
                                 p2p::pairing::PakeConfirm{mine->Rendezvous, mine->From, mine->Mac});
          !s) {
        return Fail(s.error());
      }
      if (current) {
        if (Status s = current(); !s) return Fail(s.error());
      }
      Result<p2p::pairing::PayloadMembers> sealed = window.SealHostPayload(clock.Now());
      if (!sealed) return Fail(Error::Wrap("seal host payload: ", sealed.error()));
      if (Status s = sendPakeLeg(ctx, wire, p2p::signal::kTypePakePayload, rendezvous,
                                 p2p::pairing::PakePayload{sealed->Rendezvous, sealed->From, sealed->Sealed});
          !s) {
        return Fail(s.error());
      }
    } else if (type == p2p::signal::kTypePakePayload) {
      p2p::signal::PakeLeg leg = p2p::sigwire::UnmarshalOr<p2p::signal::PakeLeg>(data);
      if (leg.Rendezvous != rendezvous) continue;
      p2p::pairing::PakePayload p;
      if (Status s = DecodePayload("pake-payload", leg.Payload, p); !s) return Fail(s.error());
      if (p.From != "a") continue;
      if (Result<p2p::pairing::DeviceOffer> device = window.HandleDevicePayload(rendezvous, p.From, p.Sealed, now); !device) {
        return Fail(Error::Wrap("device payload: ", device.error()));
      }
    } else if (type == p2p::signal::kTypeRegisterErr) {
      host::preview::Record record;
      record.Type = "error";
      record.Error = "cohort-denied";
      (void)linkpreview::publishPreview(record);
      return Fail(ErrPairWindowRefused());
    } else if (type == "pair-claim-offer" || type == "pair-claim") {
      // The device sends its claim as "pair-claim", which the service relays as it is; the
      // access-device ceremony takes both names alike, and so does this one.
      p2p::signal::PairClaim offer = p2p::sigwire::UnmarshalOr<p2p::signal::PairClaim>(data);
      Result<p2p::pairing::ClaimAccept> accept =
          window.VerifyClaimOffer(now, offer.Rendezvous, offer.Principal, offer.DevicePub, offer.ClaimSig);
      if (!accept) return Fail(Error::Wrap("verify claim offer: ", accept.error()));
      p2p::signal::PairClaimAccept reply;
      static_cast<p2p::signal::Envelope&>(reply) = p2p::sigwire::PairClaimAcceptEnv();
      reply.Rendezvous = offer.Rendezvous;
      reply.AcceptSig = Bytes(accept->AcceptSig.begin(), accept->AcceptSig.end());
      if (Status s = wire.Send(ctx, reply); !s) return Fail(Error::Wrap("send pair-claim-accept: ", s.error()));
      claim = VerifiedClaim{offer.Rendezvous, offer.Principal, offer.DevicePub, offer.ClaimSig};
    } else if (type == p2p::signal::kTypePairOK) {
      if (!claim) return Fail(ErrPairOKBeforeClaim());
      p2p::signal::PairOK ok = p2p::sigwire::UnmarshalOr<p2p::signal::PairOK>(data);
      if (ok.Rendezvous == rendezvous && ok.HostId == host_id) return *claim;
    }
  }
}

}  // namespace kiv::host::linkpair
