#include "p2p/pairing/spake2.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/canonical/labeled_fields.h"
#include "base/encoding/encoding.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/code.h"

namespace kiv::p2p::pairing {

namespace {

// The scrypt salts of the two password scalars: the same bytes in every program of the system.
constexpr std::string_view kPairingSaltLabel = "KIV-PAIR-SALT-1";        // 15 bytes
constexpr std::string_view kUnattendedSaltLabel = "KIV-UNATTENDED-W-v1";  // 19 bytes
static_assert(kPairingSaltLabel.size() == 15 && kUnattendedSaltLabel.size() == 19);

constexpr crypto::ScryptParams kScrypt{.n = 32768, .r = 8, .p = 1, .length = 64};

[[noreturn]] void Die(std::string_view what, std::string_view cause) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(cause.size()),
               cause.data());
  std::abort();
}

Point DecodeFixedPoint(std::string_view hex) {
  auto raw = encoding::HexDecode(hex);
  if (!raw) Die("p2p/pairing: fixed SPAKE2 constant does not decode as hex: ", raw.error().Text());
  auto point = crypto::Ed25519PointFromBytes(*raw);
  if (!point) Die("p2p/pairing: fixed SPAKE2 constant is not a valid point encoding: ", point.error().Text());
  return *point;
}

// scrypt output read as a big-endian integer, reduced modulo l.
Result<Secret> ScryptScalar(ByteView password, ByteView salt) {
  auto out = crypto::Scrypt(password, salt, kScrypt);
  if (!out) return Fail(ErrPairingFailed());
  std::reverse(out->Mutable().begin(), out->Mutable().end());
  auto w = crypto::Ed25519ScalarReduce(out->View());
  if (!w) return Fail(ErrPairingFailed());
  return std::move(*w);
}

}  // namespace

const Point& SpakeM() {
  static const Point m = DecodeFixedPoint("d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf");
  return m;
}

const Point& SpakeN() {
  static const Point n = DecodeFixedPoint("d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab");
  return n;
}

const Error& ErrUnattendedUnavailable() {
  static const Error e = Error::New("p2p/pairing: unattended secret unavailable");
  return e;
}

Result<Secret> ParseUnattendedPassword(ByteView typed) {
  if (typed.empty() || typed.size() > 64) return Fail(ErrPairingFailed());
  for (std::byte b : typed) {
    if (static_cast<std::uint8_t>(b) >= 0x80) return Fail(ErrPairingFailed());
  }
  auto folded = FoldTypedCode(AsText(typed));
  if (!folded || folded->size() != 26) return Fail(ErrPairingFailed());
  return std::move(*folded);
}

Result<Secret> DeriveW(std::string_view rendezvous, std::string_view secret) {
  auto r = FoldTypedCode(rendezvous);
  auto s = FoldTypedCode(secret);
  if (!r || !s) return Fail(ErrPairingFailed());
  auto password = CanonicalPassword(AsText(r->View()), AsText(s->View()));
  if (!password) return Fail(ErrPairingFailed());
  return ScryptScalar(password->View(), AsBytes(kPairingSaltLabel));
}

Result<Secret> DeriveUnattendedW(ByteView password, std::string_view host_id, std::uint64_t generation,
                                 ByteView kdf_salt) {
  auto folded = ParseUnattendedPassword(password);
  if (!folded || host_id.empty() || generation == 0 || kdf_salt.size() != 16) return Fail(ErrPairingFailed());
  Bytes salt = canonical::LabeledFields(kUnattendedSaltLabel).Text(host_id).Uint64(generation).Field(kdf_salt).Take();
  return ScryptScalar(folded->View(), salt);
}

Result<Secret> MintScalar() {
  Secret wide = Secret::Random(64);
  auto s = crypto::Ed25519ScalarReduce(wide.View());
  if (!s) return Fail(s.error());
  return std::move(*s);
}

Result<Point> DecodeCanonicalPoint(ByteView encoded) {
  auto p = crypto::Ed25519CurvePointFromBytes(encoded);
  if (!p) return Fail(ErrPairingFailed());
  return *p;
}

Result<Point> PublicValue(const Secret& scalar, const Secret& w, const Point& blind) {
  auto a = crypto::Ed25519ScalarMultBase(scalar);
  const PointWipe wipe_a(a);
  auto b = crypto::Ed25519ScalarMult(w, blind);
  const PointWipe wipe_b(b);
  if (!a || !b) return Fail(ErrPairingFailed());
  auto sum = crypto::Ed25519PointAdd(*a, *b);
  if (!sum) return Fail(ErrPairingFailed());
  return *sum;
}

Result<Point> SharedPoint(const Secret& scalar, const Point& peer, const Secret& w, const Point& blind) {
  auto wb = crypto::Ed25519ScalarMult(w, blind);
  const PointWipe wipe_wb(wb);
  if (!wb) return Fail(ErrPairingFailed());
  auto diff = crypto::Ed25519CurvePointSub(peer, *wb);
  const PointWipe wipe_diff(diff);
  if (!diff) return Fail(ErrPairingFailed());
  // The cofactor multiplication refuses an identity result: a peer value of w * blind plus any
  // small-order point ends the exchange here.
  auto k = crypto::Ed25519ScalarMultCofactor(scalar, *diff);
  const PointWipe wipe_k(k);
  if (!k) return Fail(ErrPairingFailed());
  return *k;
}

Bytes WTTBytes(const Secret& w) {
  Bytes out(w.View().begin(), w.View().end());
  std::reverse(out.begin(), out.end());
  return out;
}

Secret BuildTT(std::string_view client_identity, std::string_view connector_identity, ByteView x,
               const Secret& w, ByteView y, ByteView k, ByteView host_key) {
  std::string client = std::string("kiv-client:").append(client_identity);
  std::string connector = std::string("kiv-connector:").append(connector_identity);
  Bytes w_be = WTTBytes(w);
  const std::size_t framed = 7 * 8 + client.size() + connector.size() + x.size() + y.size() + k.size() +
                             w_be.size() + host_key.size();
  Bytes tt = canonical::LabeledFields("")
                 .Reserve(framed)
                 .Text(client)
                 .Text(connector)
                 .Field(x)
                 .Field(y)
                 .Field(k)
                 .Field(w_be)
                 .Field(host_key)
                 .Take();
  Secret out(tt);
  Wipe(tt);
  Wipe(w_be);
  return out;
}

Result<KeySchedule> DeriveKeyScheduleForAAD(ByteView tt, std::string_view aad) {
  crypto::Sha256Digest h = crypto::Sha256(tt);
  KeySchedule ks;
  ks.Ke = Secret(ByteView(h).first(16));
  ks.Ka = Secret(ByteView(h).last(16));
  Wipe(std::span<std::byte>(h));
  std::string info = std::string("ConfirmationKeys").append(aad);
  auto okm = crypto::HkdfSha256(ks.Ka.View(), {}, AsBytes(info), 32);
  if (!okm) return Fail(okm.error());
  ks.KcA = Secret(okm->View().first(16));
  ks.KcB = Secret(okm->View().last(16));
  return ks;
}

Result<KeySchedule> DeriveKeySchedule(ByteView tt) { return DeriveKeyScheduleForAAD(tt, kPairingKeyScheduleAAD); }

crypto::Sha256Digest ConfirmationMAC(const Secret& key, ByteView tt) { return crypto::HmacSha256(key.View(), tt); }

bool VerifyConfirmationMAC(const Secret& key, ByteView tt, ByteView mac) {
  crypto::Sha256Digest expected = ConfirmationMAC(key, tt);
  const bool ok = crypto::ConstantTimeEqual(expected, mac);
  Wipe(std::span<std::byte>(expected));
  return ok;
}

Result<Secret> DeriveChannelKey(const Secret& ke) {
  auto k = crypto::HkdfSha256(ke.View(), {}, AsBytes("KIV-SPAKE2-chan-v1"), 32);
  if (!k) return Fail(ErrPairingFailed());
  return std::move(*k);
}

namespace {

std::array<std::byte, 12> ChannelNonce(std::uint8_t direction, std::uint64_t counter) {
  std::array<std::byte, 12> nonce{};
  nonce[0] = static_cast<std::byte>(direction);
  for (int i = 0; i < 8; ++i) nonce[1 + i] = static_cast<std::byte>((counter >> (8 * (7 - i))) & 0xff);
  return nonce;
}

}  // namespace

Result<Bytes> SealChannel(const Secret& key, std::uint8_t direction, std::uint64_t counter, ByteView aad,
                          ByteView plaintext) {
  if (key.size() != 32) return Fail(ErrPairingFailed());
  auto sealed = crypto::ChaCha20Poly1305Seal(key, ChannelNonce(direction, counter), plaintext, aad);
  if (!sealed) return Fail(ErrPairingFailed());
  return std::move(*sealed);
}

Result<Secret> OpenChannel(const Secret& key, std::uint8_t direction, std::uint64_t counter, ByteView aad,
                           ByteView sealed) {
  if (key.size() != 32) return Fail(ErrPairingFailed());
  auto plain = crypto::ChaCha20Poly1305Open(key, ChannelNonce(direction, counter), sealed, aad);
  if (!plain) return Fail(ErrPairingFailed());
  return std::move(*plain);
}

}  // namespace kiv::p2p::pairing
