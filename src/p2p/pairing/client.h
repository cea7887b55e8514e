// The device side of pairing, party A: runs the exchange, pins the host's identity key once the
// host has proved the code, opens the host's sealed payload strictly and seals the device's own.
// A state machine without I/O or deadlines; the client ceremony carries its legs and times it.
//
// Once confirmed, the client may open the host's access-device offer, once; after sealing its
// device payload it may refuse an opened offer, which closes it. A refused offer changes nothing.
//
// Stages: ready, keyed, confirmed, opened, sealed, closed. A call in the wrong stage fails and
// changes nothing; any failure inside a step closes the client for good. Every failure is
// ErrPairingFailed. Destroy (and release) wipes the code, w, x and every derived key.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/pairing/accessrecords.h"
#include "p2p/pairing/hostinfo.h"
#include "p2p/pairing/spake2.h"
#include "p2p/pairing/window.h"

namespace kiv::p2p::pairing {

enum class ClientStage : std::uint8_t { kReady = 0, kKeyed = 1, kConfirmed = 2, kOpened = 3, kSealed = 4, kClosed = 5 };

struct PakeAMembers {
  std::string Rendezvous, Principal, PA;
};

struct PinnedKey {
  std::string HostID;
  Bytes Pub;  // 32 bytes, or empty
};

class Client {
 public:
  // Folds both code parts, derives w and X; a part that is empty or holds a non-symbol fails.
  static Result<std::unique_ptr<Client>> NewClient(std::string_view principal, std::string_view rendezvous,
                                                   std::string_view secret);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The same three values on every call; empty members once destroyed.
  PakeAMembers MessageA() const;
  Result<ConfirmMembers> ConsumeB(std::string_view rendezvous, std::string_view y, std::string_view host_key);
  Status VerifyConfirmB(std::string_view rendezvous, std::string_view from, std::string_view mac);
  // The pinned host id and key once confirmed; both empty before and after.
  PinnedKey PinnedConnectorKey() const;
  Result<HostInfo> OpenHostPayload(std::string_view rendezvous, std::string_view from, std::string_view sealed);
  Result<PayloadMembers> SealDevicePayload(std::string_view access_capability, ByteView device_pub,
                                           std::string_view device_label);
  // Opens the host's access-device offer (host to device, counter 1) once, from confirmed on: a
  // canonical, valid request naming this client's principal and rendezvous and the host id and
  // key it pinned. A malformed text and a sealing that does not open are the base64url decoder's
  // and the channel's errors; every other refusal is ErrPairingFailed.
  Result<AccessDeviceRequest> OpenAccessDeviceOffer(const PayloadMembers& offer);
  // After the device payload and an opened offer: the sealed refusal (device to host, counter 1).
  // The client closes whether or not sealing succeeds.
  Result<PayloadMembers> SealProtocolRefusal();

  // Closes the client and wipes its key material; callable more than once and from another task.
  void Destroy();

  ClientStage Stage() const;
  bool HoldsSecretsForTest() const;

 private:
  Client() = default;
  void CloseLocked();

  mutable std::mutex mu_;
  std::string principal_;
  std::string rendezvous_;
  Secret secret_;
  ClientStage stage_ = ClientStage::kReady;
  Secret w_, x_;
  Point pa_{};
  bool have_pa_ = false;
  Secret tt_, ke_, ka_, kca_, kcb_, kch_;
  crypto::Ed25519PublicKey candidate_pub_{};
  std::string candidate_host_id_;
  std::string pinned_host_id_;
  crypto::Ed25519PublicKey pinned_pub_{};
  bool pinned_ = false;
  bool access_offer_opened_ = false;
};

// Destroys a client that may be missing.
inline void Destroy(Client* client) {
  if (client != nullptr) client->Destroy();
}

}  // namespace kiv::p2p::pairing
