// A device client and a host written from the exchange's pieces for the same code, so that the
// client can be shown payloads and offers the Window would never seal.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "p2p/pairing/authorization_testing.h"
#include "p2p/pairing/exchange_testing.h"

namespace kiv::p2p::pairing::testing {

inline constexpr std::string_view kRendezvous = "7K3M";
inline constexpr std::string_view kSecret = "Q8ZP4XWD";

struct Device {
  crypto::Ed25519KeyPair host_key = KeyFromSeed(0x20);
  crypto::Ed25519KeyPair device_key = KeyFromSeed(0x81);
  ManualHost host{std::string(kRendezvous), std::string(kSecret), host_key};
  std::unique_ptr<Client> client = *Client::NewClient(kPrincipal, kRendezvous, kSecret);

  PakeBMembers B() { return host.AnswerA(client->MessageA()); }
  Status Keyed() {
    const PakeBMembers b = B();
    auto ca = client->ConsumeB(b.Rendezvous, b.PB, b.Pub);
    if (!ca) return Fail(ca.error());
    if (ca->Mac != host.ConfirmA()) return Fail(Error::New("confirm-a differs from the host's"));
    return Ok();
  }
  Status Confirmed() {
    if (auto s = Keyed(); !s) return s;
    return client->VerifyConfirmB(kRendezvous, "b", host.ConfirmB());
  }
  Result<HostInfo> Open(std::string_view plaintext) {
    return client->OpenHostPayload(kRendezvous, "b", host.Seal(plaintext));
  }
  // Confirmed, the host payload opened and the device payload sealed.
  Status Sealed() {
    if (auto s = Confirmed(); !s) return s;
    if (auto info = Open(host.Payload(host.HostID())); !info) return Fail(info.error());
    auto dp = client->SealDevicePayload(kAccessDeviceCapability, device_key.public_key, "Laptop");
    if (!dp) return Fail(dp.error());
    return Ok();
  }
  // A valid request naming this client, its pinned host and its code.
  AccessDeviceRequest Request() const {
    return RequestFor(kRendezvous, kStart + std::chrono::seconds(600), kPrincipal, host_key.public_key,
                      device_key.public_key);
  }
};

}  // namespace kiv::p2p::pairing::testing
