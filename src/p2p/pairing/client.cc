#include "p2p/pairing/client.h"

#include <cstring>

#include "base/encoding/encoding.h"
#include "p2p/pairing/accessdevice.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/code.h"
#include "p2p/pairing/payload.h"

namespace kiv::p2p::pairing {

namespace {

// What the host's sealed payload may be: 4,096 bytes of document and the 16-byte tag.
constexpr std::size_t kMaxSealedHostPayload = kMaxHostPayloadBytes + crypto::kAeadTagSize;
constexpr std::size_t kMaxSealedOffer = kMaxAccessDeviceOfferBytes + crypto::kAeadTagSize;

// Base64url of n bytes is at most ceil(4n / 3) characters.
constexpr std::size_t Base64UrlLength(std::size_t n) { return (n * 4 + 2) / 3; }

}  // namespace

Result<std::unique_ptr<Client>> Client::NewClient(std::string_view principal, std::string_view rendezvous,
                                                  std::string_view secret) {
  auto r = FoldTypedCode(rendezvous);
  auto s = FoldTypedCode(secret);
  if (!r || !s) return Fail(ErrPairingFailed());
  auto w = DeriveW(AsText(r->View()), AsText(s->View()));
  if (!w) return Fail(ErrPairingFailed());
  auto x = MintScalar();
  if (!x) return Fail(ErrPairingFailed());
  auto pa = PublicValue(*x, *w, SpakeM());
  if (!pa) return Fail(ErrPairingFailed());
  std::unique_ptr<Client> c(new Client());
  c->principal_ = std::string(principal);
  c->rendezvous_ = std::string(AsText(r->View()));
  c->secret_ = std::move(*s);
  c->w_ = std::move(*w);
  c->x_ = std::move(*x);
  c->pa_ = *pa;
  c->have_pa_ = true;
  return c;
}

Client::~Client() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

void Client::CloseLocked() {
  stage_ = ClientStage::kClosed;
  secret_.Wipe();
  w_.Wipe();
  x_.Wipe();
  tt_.Wipe();
  ke_.Wipe();
  ka_.Wipe();
  kca_.Wipe();
  kcb_.Wipe();
  kch_.Wipe();
  have_pa_ = false;
  pinned_ = false;
  candidate_pub_.fill(std::byte{0});
  pinned_pub_.fill(std::byte{0});
}

void Client::Destroy() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

ClientStage Client::Stage() const {
  std::lock_guard lock(mu_);
  return stage_;
}

bool Client::HoldsSecretsForTest() const {
  std::lock_guard lock(mu_);
  return !secret_.empty() || !w_.empty() || !x_.empty() || !tt_.empty() || !ke_.empty() || !ka_.empty() ||
         !kca_.empty() || !kcb_.empty() || !kch_.empty();
}

PakeAMembers Client::MessageA() const {
  std::lock_guard lock(mu_);
  if (!have_pa_) return PakeAMembers{};
  return PakeAMembers{rendezvous_, principal_, encoding::Base64UrlEncode(pa_)};
}

Result<ConfirmMembers> Client::ConsumeB(std::string_view rendezvous, std::string_view y, std::string_view host_key) {
  std::lock_guard lock(mu_);
  if (stage_ != ClientStage::kReady) return Fail(ErrPairingFailed());
  // x is used at most once, whatever this call's outcome.
  Secret x = std::move(x_);
  auto close = [&] {
    CloseLocked();
    return Fail(ErrPairingFailed());
  };
  if (rendezvous != rendezvous_) return close();
  auto y_bytes = encoding::Base64UrlDecode(y);
  if (!y_bytes) return close();
  auto y_point = DecodeCanonicalPoint(*y_bytes);
  if (!y_point) return close();
  auto key = encoding::Base64UrlDecode(host_key);
  if (!key || key->size() != crypto::kEd25519PublicKeySize) return close();
  auto k = SharedPoint(x, *y_point, w_, SpakeN());
  const PointWipe wipe_k(k);
  x.Wipe();
  if (!k) return close();
  std::string host_id = DeriveHostID(*key);
  Secret tt = BuildTT(principal_, host_id, pa_, w_, *y_bytes, *k, *key);
  auto ks = DeriveKeySchedule(tt.View());
  if (!ks) return close();
  auto kch = DeriveChannelKey(ks->Ke);
  if (!kch) return close();
  tt_ = std::move(tt);
  ke_ = std::move(ks->Ke);
  ka_ = std::move(ks->Ka);
  kca_ = std::move(ks->KcA);
  kcb_ = std::move(ks->KcB);
  kch_ = std::move(*kch);
  std::memcpy(candidate_pub_.data(), key->data(), candidate_pub_.size());
  candidate_host_id_ = std::move(host_id);
  stage_ = ClientStage::kKeyed;
  auto ca = ConfirmationMAC(kca_, tt_.View());
  ConfirmMembers out{rendezvous_, "a", encoding::Base64UrlEncode(ca)};
  Wipe(std::span<std::byte>(ca));
  return out;
}

Status Client::VerifyConfirmB(std::string_view rendezvous, std::string_view from, std::string_view mac) {
  std::lock_guard lock(mu_);
  if (stage_ != ClientStage::kKeyed) return Fail(ErrPairingFailed());
  auto close = [&] {
    CloseLocked();
    return Fail(ErrPairingFailed());
  };
  if (rendezvous != rendezvous_ || from != "b") return close();
  auto mac_bytes = encoding::Base64UrlDecode(mac);
  if (!mac_bytes || !VerifyConfirmationMAC(kcb_, tt_.View(), *mac_bytes)) return close();
  pinned_pub_ = candidate_pub_;
  pinned_host_id_ = candidate_host_id_;
  pinned_ = true;
  stage_ = ClientStage::kConfirmed;
  return Ok();
}

PinnedKey Client::PinnedConnectorKey() const {
  std::lock_guard lock(mu_);
  const bool pinned_stage = stage_ == ClientStage::kConfirmed || stage_ == ClientStage::kOpened ||
                            stage_ == ClientStage::kSealed;
  if (!pinned_stage || !pinned_) return PinnedKey{};
  return PinnedKey{pinned_host_id_, Bytes(pinned_pub_.begin(), pinned_pub_.end())};
}

Result<HostInfo> Client::OpenHostPayload(std::string_view rendezvous, std::string_view from, std::string_view sealed) {
  std::lock_guard lock(mu_);
  if (stage_ != ClientStage::kConfirmed) return Fail(ErrPairingFailed());
  auto close = [&] {
    CloseLocked();
    return Fail(ErrPairingFailed());
  };
  if (rendezvous != rendezvous_ || from != "b") return close();
  // Refuse a text longer than the largest payload's before decoding it.
  if (sealed.size() > Base64UrlLength(kMaxSealedHostPayload)) return close();
  auto sealed_bytes = encoding::Base64UrlDecode(sealed);
  if (!sealed_bytes || sealed_bytes->size() > kMaxSealedHostPayload) return close();
  auto plain = OpenChannel(kch_, kDirectionHostToDevice, 0, AsBytes(rendezvous_), *sealed_bytes);
  if (!plain) return close();
  auto info = DecodeHostPayloadV2(AsText(plain->View()));
  if (!info) return close();
  if (info->HostID != DeriveHostID(pinned_pub_)) return close();
  stage_ = ClientStage::kOpened;
  return std::move(*info);
}

Result<PayloadMembers> Client::SealDevicePayload(std::string_view access_capability, ByteView device_pub,
                                                 std::string_view device_label) {
  std::lock_guard lock(mu_);
  if (stage_ != ClientStage::kOpened) return Fail(ErrPairingFailed());
  auto close = [&] {
    CloseLocked();
    return Fail(ErrPairingFailed());
  };
  DevicePayload payload;
  payload.AccessCapability = std::string(access_capability);
  payload.V = 1;
  payload.DevicePub = encoding::Base64UrlEncode(device_pub);
  payload.DeviceLabel = std::string(device_label);
  auto text = json::EncodeCanonical(payload);
  if (!text) return close();
  auto sealed = SealChannel(kch_, kDirectionDeviceToHost, 0, AsBytes(rendezvous_), AsBytes(*text));
  if (!sealed) return close();
  stage_ = ClientStage::kSealed;
  return PayloadMembers{rendezvous_, "a", encoding::Base64UrlEncode(*sealed)};
}

Result<AccessDeviceRequest> Client::OpenAccessDeviceOffer(const PayloadMembers& offer) {
  std::lock_guard lock(mu_);
  const bool confirmed = stage_ == ClientStage::kConfirmed || stage_ == ClientStage::kOpened ||
                         stage_ == ClientStage::kSealed;
  if (!confirmed || !pinned_ || access_offer_opened_ || offer.Rendezvous != rendezvous_ || offer.From != "b" ||
      offer.Sealed.size() > Base64UrlLength(kMaxSealedOffer)) {
    return Fail(ErrPairingFailed());
  }
  auto sealed = encoding::Base64UrlDecode(offer.Sealed);
  if (!sealed) return Fail(sealed.error());
  auto plain = OpenChannel(kch_, kDirectionHostToDevice, kAccessDeviceCounter, AsBytes(rendezvous_), *sealed);
  if (!plain) return Fail(plain.error());
  auto request = ReadAccessDeviceRequest(AsText(plain->View()));
  if (!request) return Fail(ErrPairingFailed());
  if (request->Principal != principal_ || request->HostID != pinned_host_id_ ||
      !crypto::ConstantTimeEqual(request->ConnectorPub, pinned_pub_) || request->Rendezvous != rendezvous_) {
    return Fail(ErrPairingFailed());
  }
  access_offer_opened_ = true;
  return std::move(*request);
}

Result<PayloadMembers> Client::SealProtocolRefusal() {
  std::lock_guard lock(mu_);
  if (stage_ != ClientStage::kSealed || !access_offer_opened_) return Fail(ErrPairingFailed());
  auto sealed = SealChannel(kch_, kDirectionDeviceToHost, kAccessDeviceCounter, AsBytes(rendezvous_),
                            AsBytes(kProtocolRefusal));
  // The client answers nothing after a refusal, sealed or not.
  CloseLocked();
  if (!sealed) return Fail(ErrPairingFailed());
  return PayloadMembers{rendezvous_, "a", encoding::Base64UrlEncode(*sealed)};
}

}  // namespace kiv::p2p::pairing
