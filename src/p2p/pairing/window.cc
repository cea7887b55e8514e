#include "p2p/pairing/window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/canonical/labeled_fields.h"
#include "base/encoding/encoding.h"
#include "p2p/pairing/accessdevice.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/payload.h"
#include "p2p/pairing/spake2.h"

namespace kiv::p2p::pairing {

namespace {

[[noreturn]] void Stop(std::string_view what, const Error* cause = nullptr) {
  std::fprintf(stderr, "%.*s%s\n", static_cast<int>(what.size()), what.data(),
               cause != nullptr ? cause->Text().c_str() : "");
  std::abort();
}

template <class T>
T OrStop(Result<T> r, std::string_view what) {
  if (!r) Stop(what, &r.error());
  return std::move(*r);
}

bool Same(std::string_view a, std::string_view b) { return crypto::ConstantTimeEqual(AsBytes(a), AsBytes(b)); }

// The sealed refusal: its 28 bytes and the tag, as unpadded base64url.
constexpr std::size_t kSealedRefusalText = ((kProtocolRefusal.size() + crypto::kAeadTagSize) * 4 + 2) / 3;

}  // namespace

Window::Window(const Secret& identity, HostInfo info) : identity_(identity), info_(std::move(info)) {}

Window::~Window() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

Window::Opened Window::NewWindowUntil(const Secret& identity, Time now, Time deadline, HostInfo info) {
  if (!(deadline > now) || deadline - now > kMaxWindowLifetime) Stop("p2p/pairing: invalid window deadline");
  if (identity.size() != crypto::kEd25519SecretKeySize) Stop("p2p/pairing: invalid window identity");
  Secret rendezvous = OrStop(MintCode(20, kRendezvousSymbols), "p2p/pairing: NewWindow: MintRendezvous: ");
  Secret secret = OrStop(MintCode(40, kSecretSymbols), "p2p/pairing: NewWindow: MintPairSecret: ");
  const std::string_view r = AsText(rendezvous.View());
  const std::string_view s = AsText(secret.View());
  Secret w = OrStop(DeriveW(r, s), "p2p/pairing: NewWindow: DeriveW: ");
  Opened out;
  out.code.Typed = OrStop(FormatDisplayCode(r, s), "p2p/pairing: NewWindow: FormatDisplayCode: ");
  out.code.QR = OrStop(EncodeQR(2, r, s, ""), "p2p/pairing: NewWindow: EncodeQR: ");
  out.code.Rendezvous = std::string(r);
  out.code.Secret = std::string(s);

  out.window.reset(new Window(identity, std::move(info)));
  Window& win = *out.window;
  std::memcpy(win.identity_pub_.data(), identity.data() + crypto::kEd25519SeedSize, crypto::kEd25519PublicKeySize);
  win.host_id_ = DeriveHostID(win.identity_pub_);
  win.rendezvous_ = std::string(r);
  win.secret_ = std::move(secret);
  win.w_ = std::move(w);
  win.expires_at_ = deadline;
  win.invitation_expires_at_ = deadline;
  return out;
}

Window::Opened NewWindow(const Secret& identity, Time now, std::string host_id, std::string connector_version,
                         std::string host_os, std::string host_name, std::vector<std::string> targets, std::string os) {
  HostInfo info;
  info.HostID = std::move(host_id);
  info.ConnectorVersion = std::move(connector_version);
  info.HostOS = std::move(host_os);
  info.HostName = std::move(host_name);
  info.Targets = std::move(targets);
  info.OS = std::move(os);
  return Window::NewWindowUntil(identity, now, now + kMaxWindowLifetime, std::move(info));
}

Bytes PairingWindowProofBytes(ByteView nonce, std::string_view host_id, std::string_view rendezvous,
                              std::uint64_t expires_at) {
  return canonical::LabeledFields(kPairingWindowProofLabel)
      .Field(nonce)
      .Text(host_id)
      .Text(rendezvous)
      .Uint64(expires_at)
      .Take();
}

void Window::CloseLocked() {
  state_ = WindowState::kClosed;
  secret_.Wipe();
  w_.Wipe();
  y_.Wipe();
  tt_.Wipe();
  kca_.Wipe();
  kcb_.Wipe();
  kch_.Wipe();
}

void Window::Invalidate() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

WindowState Window::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool Window::HoldsSecretsForTest() const {
  std::lock_guard lock(mu_);
  return !secret_.empty() || !w_.empty() || !y_.empty() || !tt_.empty() || !kca_.empty() || !kcb_.empty() ||
         !kch_.empty();
}

Status Window::LimitInvitationUntil(Time until) {
  std::lock_guard lock(mu_);
  if (state_ != WindowState::kOpen || until.IsZero() || until > invitation_expires_at_) {
    return Fail(ErrPairingFailed());
  }
  invitation_expires_at_ = until;
  return Ok();
}

Result<PakeBMembers> Window::HandlePakeA(std::string_view, std::string_view principal, std::string_view x,
                                         Time now) {
  std::lock_guard lock(mu_);
  if (state_ != WindowState::kOpen) return Fail(ErrPairingFailed());
  auto close = [&] {
    CloseLocked();
    return Fail(ErrPairingFailed());
  };
  if (!(now < invitation_expires_at_)) return close();
  if (now < next_malformed_attempt_) return Fail(ErrPairingFailed());
  auto x_bytes = encoding::Base64UrlDecode(x);
  Result<Point> x_point = x_bytes ? DecodeCanonicalPoint(*x_bytes) : Result<Point>(Fail(ErrPairingFailed()));
  if (!x_point) {
    // A garbled leg delays the next pake-a by a second and leaves the window open.
    next_malformed_attempt_ = now + kMalformedBackoff;
    return Fail(ErrPairingFailed());
  }
  auto y = MintScalar();
  if (!y) return close();
  auto pb = PublicValue(*y, w_, SpakeN());
  if (!pb) return close();
  y_ = std::move(*y);
  pb_ = *pb;
  state_ = WindowState::kKeyed;
  pake_deadline_ = now + kPakeLifetime;
  auto k = SharedPoint(y_, *x_point, w_, SpakeM());
  const PointWipe wipe_k(k);
  // y is used once: for K.
  y_.Wipe();
  if (!k) return close();
  Secret tt = BuildTT(principal, host_id_, *x_bytes, w_, pb_, *k, identity_pub_);
  auto ks = DeriveKeySchedule(tt.View());
  if (!ks) return close();
  auto kch = DeriveChannelKey(ks->Ke);
  if (!kch) return close();
  peer_principal_ = std::string(principal);
  tt_ = std::move(tt);
  kca_ = std::move(ks->KcA);
  kcb_ = std::move(ks->KcB);
  kch_ = std::move(*kch);
  return PakeBMembers{rendezvous_, encoding::Base64UrlEncode(pb_), encoding::Base64UrlEncode(identity_pub_)};
}

Result<ConfirmMembers> Window::HandleConfirmA(std::string_view, std::string_view from, std::string_view mac,
                                              Time now) {
  std::lock_guard lock(mu_);
  if (state_ != WindowState::kKeyed) return Fail(ErrPairingFailed());
  auto close = [&] {
    CloseLocked();
    return Fail(ErrPairingFailed());
  };
  if (now > pake_deadline_) return close();
  if (!(now < expires_at_) || from != "a" || tt_.empty()) return close();
  auto mac_bytes = encoding::Base64UrlDecode(mac);
  if (!mac_bytes || !VerifyConfirmationMAC(kca_, tt_.View(), *mac_bytes)) return close();
  state_ = WindowState::kConfirmed;
  auto cb = ConfirmationMAC(kcb_, tt_.View());
  ConfirmMembers out{rendezvous_, "b", encoding::Base64UrlEncode(cb)};
  Wipe(std::span<std::byte>(cb));
  return out;
}

Result<PayloadMembers> Window::SealHostPayload(Time now) {
  std::lock_guard lock(mu_);
  if (state_ != WindowState::kConfirmed || host_payload_sealed_) return Fail(ErrPairingFailed());
  auto close = [&] {
    CloseLocked();
    return Fail(ErrPairingFailed());
  };
  if (now > pake_deadline_) return close();
  if (!(now < expires_at_) || kch_.empty()) return close();
  HostInfo named = info_;
  named.HostID = host_id_;
  // Metadata the host cannot write fails this call only; the window stays confirmed.
  auto canonical = CanonicalHostInfoV2(named);
  if (!canonical) return Fail(ErrPairingFailed());
  auto text = WriteHostPayload(*canonical);
  if (!text) return Fail(ErrPairingFailed());
  auto sealed = SealChannel(kch_, kDirectionHostToDevice, 0, AsBytes(rendezvous_), AsBytes(*text));
  if (!sealed) return close();
  host_payload_sealed_ = true;
  return PayloadMembers{rendezvous_, "b", encoding::Base64UrlEncode(*sealed)};
}

Result<DeviceOffer> Window::HandleDevicePayload(std::string_view rendezvous, std::string_view from,
                                                std::string_view sealed, Time now) {
  std::lock_guard lock(mu_);
  if (state_ != WindowState::kConfirmed || device_payload_handled_) return Fail(ErrPairingFailed());
  auto close = [&] {
    CloseLocked();
    return Fail(ErrPairingFailed());
  };
  if (now > pake_deadline_ || !(now < expires_at_)) return close();
  if (!Same(rendezvous, rendezvous_) || from != "a" || kch_.empty()) return close();
  auto sealed_bytes = encoding::Base64UrlDecode(sealed);
  if (!sealed_bytes) return close();
  auto plain = OpenChannel(kch_, kDirectionDeviceToHost, 0, AsBytes(rendezvous_), *sealed_bytes);
  if (!plain) return close();
  DevicePayload payload;
  if (!json::DecodeLenient(AsText(plain->View()), payload)) return close();
  if (payload.V != 1) return close();
  auto pub = encoding::Base64UrlDecode(payload.DevicePub);
  if (!pub || pub->size() != crypto::kEd25519PublicKeySize) return close();
  // The label is only ever shown as text, and must fit an access-device offer later.
  if (!ValidDeviceLabel(payload.DeviceLabel)) return close();
  std::memcpy(device_pub_.data(), pub->data(), device_pub_.size());
  have_device_pub_ = true;
  device_payload_handled_ = true;
  DeviceOffer out;
  out.AccessCapability = std::move(payload.AccessCapability);
  out.DevicePub = device_pub_;
  out.DeviceLabel = std::move(payload.DeviceLabel);
  return out;
}

Result<ClaimAccept> Window::VerifyClaimOffer(Time now, std::string_view rendezvous, std::string_view principal,
                                             ByteView device_pub, ByteView device_sig) {
  std::lock_guard lock(mu_);
  if (state_ != WindowState::kConfirmed) return Fail(ErrPairingFailed());
  auto close = [&] {
    CloseLocked();
    return Fail(ErrPairingFailed());
  };
  if (!(now < expires_at_)) return close();
  if (!Same(rendezvous, rendezvous_)) return close();
  if (!have_device_pub_ || !crypto::ConstantTimeEqual(device_pub, device_pub_)) return close();
  if (peer_principal_.empty() || peer_principal_ != principal) return close();
  if (!VerifyClaim(device_pub_, kClaimClientDomain, device_sig, rendezvous_, principal, host_id_, identity_pub_,
                   device_pub_)) {
    return close();
  }
  const Bytes claim = ClaimBytes(kClaimConnectorDomain, rendezvous_, principal, host_id_, identity_pub_, device_pub_);
  auto sig = crypto::Ed25519Sign(identity_, claim);
  if (!sig) return close();
  state_ = WindowState::kClaimed;
  return ClaimAccept{rendezvous_, *sig};
}

Result<PayloadMembers> Window::SealAccessDeviceOffer(Time now, const AccessDeviceRequest& request) {
  std::lock_guard lock(mu_);
  if (state_ != WindowState::kConfirmed || access_offer_sealed_ || kch_.empty() || !device_payload_handled_ ||
      !have_device_pub_ || !(now < expires_at_) || !ValidAccessDeviceRequest(request)) {
    return Fail(ErrPairingFailed());
  }
  if (request.ExpiresAt != expires_at_.UnixSeconds() || request.Rendezvous != rendezvous_ ||
      request.Principal != peer_principal_ || !crypto::ConstantTimeEqual(request.DevicePub, device_pub_) ||
      !crypto::ConstantTimeEqual(request.ConnectorPub, identity_pub_)) {
    return Fail(ErrPairingFailed());
  }
  Result<std::string> text = EncodeAccessDeviceRequest(request);
  if (!text) return Fail(text.error());
  auto sealed = SealChannel(kch_, kDirectionHostToDevice, kAccessDeviceCounter, AsBytes(rendezvous_), AsBytes(*text));
  if (!sealed) return Fail(sealed.error());
  access_offer_sealed_ = true;
  sealed_request_ = request;
  return PayloadMembers{rendezvous_, "b", encoding::Base64UrlEncode(*sealed)};
}

Status Window::VerifyAccessDeviceOffer(ByteView device_signature, Time now, const AccessDeviceRequest& request) {
  std::lock_guard lock(mu_);
  if (state_ != WindowState::kConfirmed || !access_offer_sealed_ || !(now < expires_at_)) {
    return Fail(ErrPairingFailed());
  }
  const Bytes bytes = AccessDeviceRequestBytes(request);
  if (bytes != AccessDeviceRequestBytes(sealed_request_) ||
      !crypto::Ed25519Verify(request.DevicePub, bytes, device_signature)) {
    return Fail(ErrPairingFailed());
  }
  return Ok();
}

std::string Window::AccessDevicePrincipal() const {
  std::lock_guard lock(mu_);
  if (state_ != WindowState::kConfirmed || kch_.empty()) return std::string();
  return peer_principal_;
}

Error Window::HandleProtocolRefusal(const PayloadMembers& refusal, Time now) {
  std::lock_guard lock(mu_);
  if (state_ != WindowState::kConfirmed || !access_offer_sealed_ || kch_.empty() || !(now < expires_at_) ||
      !Same(refusal.Rendezvous, rendezvous_) || refusal.From != "a" || refusal.Sealed.size() > kSealedRefusalText) {
    return ErrPairingFailed();
  }
  auto sealed = encoding::Base64UrlDecode(refusal.Sealed);
  if (!sealed) return ErrPairingFailed();
  auto plain = OpenChannel(kch_, kDirectionDeviceToHost, kAccessDeviceCounter, AsBytes(rendezvous_), *sealed);
  if (!plain || AsText(plain->View()) != kProtocolRefusal) return ErrPairingFailed();
  CloseLocked();
  return ErrProtocolUnsupported();
}

}  // namespace kiv::p2p::pairing
