// The host's pairing window: party B of the exchange, a state machine that does no I/O, reads no
// clock and starts no thread. The host's pairing driver opens it, relays each leg addressed to its
// rendezvous, passes the current time into every step, sends the answers and invalidates it on
// every way out.
//
// While confirmed and before the claim, the host may offer to enroll the device as an access
// device: the offer is sealed once, after the device payload; the device either signs it or
// refuses it, and a valid refusal closes the window. A failed access-device step changes nothing.
//
// States: open (pake-a, shortening the invitation), keyed (confirm-a), confirmed (host payload
// once, device payload once, the claim), claimed, closed. A call in the wrong state fails and
// changes nothing; most failures inside a step close the window for good. Every failure is
// ErrPairingFailed. The code, w, the scalars and the exchange keys are wiped when the window
// closes, whichever way, and when it is released.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/pairing/accessrecords.h"
#include "p2p/pairing/code.h"
#include "p2p/pairing/hostinfo.h"
#include "p2p/pairing/spake2.h"

namespace kiv::p2p::pairing {

inline constexpr Duration kMaxWindowLifetime = std::chrono::seconds(600);
inline constexpr Duration kPakeLifetime = std::chrono::seconds(60);
inline constexpr Duration kMalformedBackoff = std::chrono::seconds(1);

enum class WindowState : std::uint8_t { kOpen = 0, kKeyed = 1, kConfirmed = 2, kClaimed = 3, kClosed = 5 };

struct PakeBMembers {
  std::string Rendezvous, PB, Pub;
};
struct ConfirmMembers {
  std::string Rendezvous, From, Mac;
};
struct PayloadMembers {
  std::string Rendezvous, From, Sealed;
};
struct DeviceOffer {
  std::string AccessCapability;
  crypto::Ed25519PublicKey DevicePub{};
  std::string DeviceLabel;
};
struct ClaimAccept {
  std::string Rendezvous;
  crypto::Ed25519Signature AcceptSig{};
};

class Window {
 public:
  struct Opened;
  // `identity` is the host's 64-byte Ed25519 key (seed, then public key); it belongs to the caller
  // and must outlive the window. The deadline must lie after now and at most 600 s after it; a
  // broken contract or a failing random source stops the process.
  static Opened NewWindowUntil(const Secret& identity, Time now, Time deadline, HostInfo info);

  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shortens the invitation (the time before which a pake-a is taken); only while open, never to
  // the zero time and never later than it is.
  Status LimitInvitationUntil(Time until);
  Result<PakeBMembers> HandlePakeA(std::string_view rendezvous, std::string_view principal, std::string_view x,
                                   Time now);
  Result<ConfirmMembers> HandleConfirmA(std::string_view rendezvous, std::string_view from, std::string_view mac,
                                        Time now);
  Result<PayloadMembers> SealHostPayload(Time now);
  Result<DeviceOffer> HandleDevicePayload(std::string_view rendezvous, std::string_view from,
                                          std::string_view sealed, Time now);
  Result<ClaimAccept> VerifyClaimOffer(Time now, std::string_view rendezvous, std::string_view principal,
                                       ByteView device_pub, ByteView device_sig);

  // Seals the access-device offer (host to device, counter 1) once, while confirmed, unexpired and
  // after the device payload, for a valid request naming this window: its expiry in whole Unix
  // seconds, its rendezvous, the exchange's peer principal, the device payload's key and the
  // window's identity key. The window keeps the request it sealed.
  Result<PayloadMembers> SealAccessDeviceOffer(Time now, const AccessDeviceRequest& request);
  // Whether `request` is the sealed one, byte for byte, and the device signed its canonical
  // bytes; changes nothing and may be asked again.
  Status VerifyAccessDeviceOffer(ByteView device_signature, Time now, const AccessDeviceRequest& request);
  // The exchange's peer principal while confirmed; otherwise empty.
  std::string AccessDevicePrincipal() const;
  // The device's sealed refusal of the offer. A valid one closes the window and gives
  // ErrProtocolUnsupported; anything else gives ErrPairingFailed and leaves the window as it was.
  Error HandleProtocolRefusal(const PayloadMembers& refusal, Time now);

  // Closes the window and wipes its code and key material; safe from any thread, at any time.
  void Invalidate();

  WindowState State() const;
  const std::string& HostID() const { return host_id_; }
  // Whether any of the code, w, the scalars or the exchange keys is still held.
  bool HoldsSecretsForTest() const;

 private:
  Window(const Secret& identity, HostInfo info);
  void CloseLocked();

  mutable std::mutex mu_;
  WindowState state_ = WindowState::kOpen;
  std::string rendezvous_;
  Secret secret_;
  Time expires_at_;
  Time invitation_expires_at_;
  Time pake_deadline_;
  Time next_malformed_attempt_;
  const Secret& identity_;
  crypto::Ed25519PublicKey identity_pub_{};
  std::string host_id_;
  HostInfo info_;
  Secret w_;
  bool have_device_pub_ = false;
  crypto::Ed25519PublicKey device_pub_{};
  bool host_payload_sealed_ = false;
  bool device_payload_handled_ = false;
  bool access_offer_sealed_ = false;
  AccessDeviceRequest sealed_request_;
  // The exchange, made by the accepted pake-a.
  Secret y_;
  Point pb_{};
  std::string peer_principal_;
  Secret tt_, kca_, kcb_, kch_;
};

struct Window::Opened {
  std::unique_ptr<Window> window;
  DisplayCode code;
};

inline constexpr std::string_view kPairingWindowProofLabel = "kiv-pairwin-v1";

// A window of the longest lifetime, 600 s from now, for the host these members describe.
Window::Opened NewWindow(const Secret& identity, Time now, std::string host_id, std::string connector_version,
                         std::string host_os, std::string host_name, std::vector<std::string> targets, std::string os);

// What the host signs to register a window with the signalling service: the raw label
// "kiv-pairwin-v1", then the service's challenge nonce, the host id, the rendezvous and the
// window's expiry (Unix seconds, 8 bytes big-endian) as length-framed fields.
Bytes PairingWindowProofBytes(ByteView nonce, std::string_view host_id, std::string_view rendezvous,
                              std::uint64_t expires_at);

}  // namespace kiv::p2p::pairing
