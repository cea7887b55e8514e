// A host window and a device client that knows its code, with steps that drive the pair forward,
// and the access-device request such a window may offer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "p2p/pairing/authorization_testing.h"
#include "p2p/pairing/exchange_testing.h"

namespace kiv::p2p::pairing::testing {

struct Pair {
  crypto::Ed25519KeyPair host = KeyFromSeed(0x20);
  crypto::Ed25519KeyPair device = KeyFromSeed(0x81);
  Time expires_at;
  Window::Opened opened;
  std::unique_ptr<Client> client;

  explicit Pair(Time now = kStart, Duration life = kMaxWindowLifetime)
      : expires_at(now + life),
        opened(Window::NewWindowUntil(host.secret_key, now, now + life, GoodInfo())),
        client(*Client::NewClient(kPrincipal, opened.code.Rendezvous, opened.code.Secret)) {}

  Window& win() { return *opened.window; }
  Result<PakeBMembers> PakeA(Time t) {
    const PakeAMembers a = client->MessageA();
    return win().HandlePakeA(a.Rendezvous, a.Principal, a.PA, t);
  }
  Result<ConfirmMembers> Keyed(Time t) {
    auto b = PakeA(t);
    if (!b) return Fail(b.error());
    auto confirm = client->ConsumeB(b->Rendezvous, b->PB, b->Pub);
    if (!confirm) return Fail(confirm.error());
    return *confirm;
  }
  Status Confirmed(Time t) {
    auto ca = Keyed(t);
    if (!ca) return Fail(ca.error());
    auto cb = win().HandleConfirmA(ca->Rendezvous, ca->From, ca->Mac, t);
    if (!cb) return Fail(cb.error());
    return client->VerifyConfirmB(cb->Rendezvous, cb->From, cb->Mac);
  }
  // Confirmed, host payload sealed and opened, device payload sealed and handled.
  Result<DeviceOffer> Exchanged(Time t, std::string_view label = "Laptop") {
    if (auto s = Confirmed(t); !s) return Fail(s.error());
    auto hp = win().SealHostPayload(t);
    if (!hp) return Fail(hp.error());
    auto info = client->OpenHostPayload(hp->Rendezvous, hp->From, hp->Sealed);
    if (!info) return Fail(info.error());
    auto dp = client->SealDevicePayload(kAccessDeviceCapability, device.public_key, label);
    if (!dp) return Fail(dp.error());
    return win().HandleDevicePayload(dp->Rendezvous, dp->From, dp->Sealed, t);
  }
  Bytes DeviceSig(std::string_view domain = kClaimClientDomain, std::string_view principal = kPrincipal) {
    const Bytes claim = ClaimBytes(domain, opened.code.Rendezvous, principal, win().HostID(), host.public_key,
                                   device.public_key);
    auto sig = crypto::Ed25519Sign(device.secret_key, claim);
    return Bytes(sig->begin(), sig->end());
  }
  // The device's claim of this window as the window checks it, signed by the device.
  Result<ClaimAccept> Claim(Time t) {
    return win().VerifyClaimOffer(t, opened.code.Rendezvous, kPrincipal, device.public_key, DeviceSig());
  }

  // The request this window may seal after the device payload.
  AccessDeviceRequest Request() const {
    return RequestFor(opened.code.Rendezvous, expires_at, kPrincipal, host.public_key, device.public_key);
  }
};

}  // namespace kiv::p2p::pairing::testing
