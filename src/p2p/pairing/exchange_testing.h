// Test support for the two parties of the pairing exchange: a fixed host identity and metadata,
// the times the tests start from, and a host written from the exchange's pieces (not from the
// Window), so that a device can be shown payloads the Window would never seal.
#pragma once

#include <string>

#include "base/encoding/encoding.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/client.h"
#include "p2p/pairing/code.h"
#include "p2p/pairing/spake2.h"
#include "p2p/pairing/window.h"

namespace kiv::p2p::pairing::testing {

inline constexpr std::string_view kPrincipal =
    "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
inline constexpr Time kStart = Time::FromUnixSeconds(1'800'000'000);

inline crypto::Ed25519KeyPair KeyFromSeed(unsigned char first) {
  Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::byte>(first + i);
  return *crypto::Ed25519FromSeed(Secret(seed));
}

inline HostInfo GoodInfo() {
  HostInfo h;
  h.HostID = "replaced by the window";
  h.ConnectorVersion = "1.4.0";
  h.HostOS = "Linux";
  h.HostName = "Lab  Box";
  h.Targets = {"vnc", "rdp"};
  return h;
}

inline std::string B64(ByteView b) { return encoding::Base64UrlEncode(b); }

// Party B from the exchange's pieces, for a code it is given.
class ManualHost {
 public:
  ManualHost(std::string rendezvous, std::string secret, const crypto::Ed25519KeyPair& key)
      : rendezvous_(std::move(rendezvous)), w_(*DeriveW(rendezvous_, secret)), key_(key.secret_key.Clone()) {
    pub_ = Bytes(key.public_key.begin(), key.public_key.end());
    host_id_ = DeriveHostID(pub_);
  }

  // The pake-b members for the device's pake-a; `pub` stands in for the key the host names.
  PakeBMembers AnswerA(const PakeAMembers& a) {
    const Bytes x = *encoding::Base64UrlDecode(a.PA);
    const Secret y = *MintScalar();
    const Point yp = *PublicValue(y, w_, SpakeN());
    const Point k = *SharedPoint(y, *DecodeCanonicalPoint(x), w_, SpakeM());
    tt_ = BuildTT(a.Principal, host_id_, x, w_, yp, k, pub_);
    ks_ = std::move(*DeriveKeySchedule(tt_.View()));
    kch_ = *DeriveChannelKey(ks_.Ke);
    return PakeBMembers{rendezvous_, B64(yp), B64(pub_)};
  }
  std::string ConfirmB() const { return B64(ConfirmationMAC(ks_.KcB, tt_.View())); }
  std::string ConfirmA() const { return B64(ConfirmationMAC(ks_.KcA, tt_.View())); }
  std::string Seal(std::string_view plaintext, std::uint8_t direction = kDirectionHostToDevice,
                   std::uint64_t counter = 0) const {
    // Before an answered pake-a there is no channel key: nothing a client could open.
    auto sealed = SealChannel(kch_, direction, counter, AsBytes(rendezvous_), AsBytes(plaintext));
    return sealed ? B64(*sealed) : std::string();
  }
  std::string Open(std::string_view sealed, std::uint8_t direction = kDirectionDeviceToHost,
                   std::uint64_t counter = 0) const {
    auto plain = OpenChannel(kch_, direction, counter, AsBytes(rendezvous_), *encoding::Base64UrlDecode(sealed));
    return plain ? std::string(AsText(plain->View())) : std::string("<does not open>");
  }
  const std::string& HostID() const { return host_id_; }
  std::string Payload(std::string_view host_id) const {
    return R"({"v":2,"hostId":")" + std::string(host_id) +
           R"(","connectorVersion":"1.4.0","hostOs":"linux","hostName":"Lab Box","targets":["rdp","vnc"]})";
  }

 private:
  std::string rendezvous_;
  Secret w_;
  Secret key_;
  Bytes pub_;
  std::string host_id_;
  Secret tt_;
  KeySchedule ks_;
  Secret kch_;
};

// Party A from the exchange's pieces, so that a window can be sent device payloads the Client
// would never seal.
class ManualDevice {
 public:
  ManualDevice(std::string rendezvous, std::string_view secret)
      : rendezvous_(std::move(rendezvous)), w_(*DeriveW(rendezvous_, secret)), x_(*MintScalar()) {
    pa_ = *PublicValue(x_, w_, SpakeM());
  }
  PakeAMembers MessageA() const { return PakeAMembers{rendezvous_, std::string(kPrincipal), B64(pa_)}; }
  // The confirm-a MAC for the window's pake-b.
  std::string ConsumeB(const PakeBMembers& b) {
    const Bytes y = *encoding::Base64UrlDecode(b.PB);
    const Bytes pub = *encoding::Base64UrlDecode(b.Pub);
    const Point k = *SharedPoint(x_, *DecodeCanonicalPoint(y), w_, SpakeN());
    tt_ = BuildTT(kPrincipal, DeriveHostID(pub), pa_, w_, y, k, pub);
    ks_ = std::move(*DeriveKeySchedule(tt_.View()));
    kch_ = *DeriveChannelKey(ks_.Ke);
    return B64(ConfirmationMAC(ks_.KcA, tt_.View()));
  }
  std::string Seal(std::string_view plaintext, std::uint8_t direction = kDirectionDeviceToHost,
                   std::uint64_t counter = 0) const {
    return B64(*SealChannel(kch_, direction, counter, AsBytes(rendezvous_), AsBytes(plaintext)));
  }

 private:
  std::string rendezvous_;
  Secret w_, x_;
  Point pa_{};
  Secret tt_;
  KeySchedule ks_;
  Secret kch_;
};

}  // namespace kiv::p2p::pairing::testing
