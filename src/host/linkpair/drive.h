// The single-device pairing ceremony over an open signalling connection: the host answers one
// device's PAKE legs and claim offer for a registered pairing window, and ends with the claim
// the service confirmed ("pair-ok"), or with the first failure, the 600 s window or a PAKE that
// stalls 60 s after its last "pake-a".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "p2p/pairing/window.h"
#include "p2p/sigwire/wire.h"

namespace kiv::host::linkpair {

inline constexpr Duration kPairWindowLifetime = std::chrono::seconds(600);
inline constexpr Duration kPairPakeTimeout = std::chrono::seconds(60);

// The claim a completed ceremony verified and the service confirmed.
struct VerifiedClaim {
  std::string Rendezvous;
  std::string Principal;
  Bytes DevicePub;
  Bytes ClaimSig;
};

// "pairing window expired before completion"
const Error& ErrPairWindowExpired();
// "signaling connection lost during pairing"
const Error& ErrPairSignalingLost();
// "register-pairing-window refused (rate-limited, or an already-consumed rendezvous)"
const Error& ErrPairWindowRefused();
// "pair-ok received before any claim offer was verified"
const Error& ErrPairOKBeforeClaim();

// Sends one PAKE leg of type `kind` (v 1) carrying `payload` as JSON; an encoding failure gives
// "marshal <kind> payload: %w".
template <class P>
Status sendPakeLeg(const Context& ctx, p2p::sigwire::Wire& wire, std::string_view kind, std::string_view rendezvous,
                   const P& payload) {
  Result<std::string> body = json::EncodeCanonical(payload);
  if (!body) return Fail(Error::Wrap("marshal " + std::string(kind) + " payload: ", body.error()));
  p2p::signal::PakeLeg leg;
  static_cast<p2p::signal::Envelope&>(leg) = p2p::sigwire::PakeLegEnv(kind);
  leg.Rendezvous = std::string(rendezvous);
  leg.Payload.bytes = std::move(*body);
  return wire.Send(ctx, leg);
}

// Runs one ceremony over `wire`, whose "register-pairing-window" has been sent. `current` runs
// before the host seals its payload; when exactly one registration hook is given it runs at
// "register-ok". Every timer is on ctx's clock.
Result<VerifiedClaim> drivePairing(const Context& ctx, p2p::sigwire::Wire& wire, p2p::pairing::Window& window,
                                   const std::string& rendezvous, const std::string& host_id,
                                   const std::function<Status()>& current,
                                   const std::vector<std::function<void()>>& registration_hooks);

}  // namespace kiv::host::linkpair
