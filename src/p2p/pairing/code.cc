#include "p2p/pairing/code.h"

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/hostid/hostid.h"
#include "p2p/pairing/authorization.h"

namespace kiv::p2p::pairing {

const Error& ErrUnsupportedQRVersion() {
  static const Error e = Error::New("p2p/pairing: unsupported QR payload version");
  return e;
}
const Error& ErrTruncatedCBOR() {
  static const Error e = Error::New("p2p/pairing: truncated CBOR item");
  return e;
}
const Error& ErrUnsupportedCBORInfo() {
  static const Error e = Error::New("p2p/pairing: unsupported CBOR additional info");
  return e;
}

bool IsCodeSymbol(char c) { return kCodeAlphabet.find(c) != std::string_view::npos; }

namespace {

bool AllSymbols(std::string_view s) {
  for (char c : s) {
    if (!IsCodeSymbol(c)) return false;
  }
  return true;
}

}  // namespace

Result<Secret> MintCode(int bits, int symbols) {
  if (symbols < 0 || bits != symbols * 5) {
    return Fail(Error::New(
        fmt::format("p2p/pairing: mintCode: bits ({}) must equal chars*5 ({})", bits, symbols * 5)));
  }
  // One random byte per symbol, its low five bits taken: each symbol is uniform and independent,
  // which is the same as one uniform integer of 5 * symbols bits written in base 32.
  Secret random = Secret::Random(static_cast<std::size_t>(symbols));
  Secret out = Secret::Zeroed(static_cast<std::size_t>(symbols));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out.Mutable()[i] = static_cast<std::byte>(kCodeAlphabet[static_cast<std::uint8_t>(random.data()[i]) & 31u]);
  }
  return out;
}

Result<Secret> FoldTypedCode(std::string_view typed) {
  Secret out = Secret::Zeroed(typed.size());
  std::size_t n = 0;
  for (char raw : typed) {
    char c = raw;
    if (c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    // Every byte of a non-ASCII character is 0x80 or above and no symbol, so such a character
    // (or an invalid byte) fails here.
    if (!IsCodeSymbol(c)) return Fail(ErrPairingFailed());
    out.Mutable()[n++] = static_cast<std::byte>(c);
  }
  if (n == out.size()) return out;
  Secret trimmed(out.View().first(n));
  return trimmed;
}

Result<Secret> CanonicalPassword(std::string_view rendezvous, std::string_view secret) {
  if (rendezvous.empty() || secret.empty() || !AllSymbols(rendezvous) || !AllSymbols(secret)) {
    return Fail(ErrPairingFailed());
  }
  Secret out = Secret::Zeroed(rendezvous.size() + 1 + secret.size());
  auto m = out.Mutable();
  std::size_t i = 0;
  for (char c : rendezvous) m[i++] = static_cast<std::byte>(c);
  m[i++] = std::byte{':'};
  for (char c : secret) m[i++] = static_cast<std::byte>(c);
  return out;
}

Result<std::string> FormatDisplayCode(std::string_view rendezvous, std::string_view secret) {
  if (rendezvous.size() != 4 || secret.size() != 8 || !AllSymbols(rendezvous) || !AllSymbols(secret)) {
    return Fail(ErrPairingFailed());
  }
  std::string out;
  out.reserve(14);
  out.append(rendezvous).append("-").append(secret.substr(0, 4)).append("-").append(secret.substr(4));
  return out;
}

DisplayCode::~DisplayCode() {
  kiv::Wipe(Rendezvous);
  kiv::Wipe(Secret);
  kiv::Wipe(Typed);
  kiv::Wipe(QR);
}

std::string DeriveHostID(ByteView public_key) { return hostid::deriveHostID(public_key); }

namespace cbor {

Bytes EncodeHeader(std::uint8_t major, std::uint64_t argument) {
  Bytes out;
  const auto top = static_cast<std::uint8_t>(major << 5);
  int extra = 0;
  std::uint8_t info = 0;
  if (argument < 24) {
    info = static_cast<std::uint8_t>(argument);
  } else if (argument <= 0xff) {
    info = 24, extra = 1;
  } else if (argument <= 0xffff) {
    info = 25, extra = 2;
  } else if (argument <= 0xffffffffu) {
    info = 26, extra = 4;
  } else {
    info = 27, extra = 8;
  }
  out.push_back(static_cast<std::byte>(top | info));
  for (int i = extra - 1; i >= 0; --i) out.push_back(static_cast<std::byte>((argument >> (8 * i)) & 0xff));
  return out;
}

Result<Header> ReadHeader(ByteView& in) {
  if (in.empty()) return Fail(ErrTruncatedCBOR());
  const auto first = static_cast<std::uint8_t>(in[0]);
  Header h;
  h.major = static_cast<std::uint8_t>(first >> 5);
  const std::uint8_t info = first & 31u;
  std::size_t extra = 0;
  if (info < 24) {
    h.argument = info;
  } else if (info <= 27) {
    extra = std::size_t{1} << (info - 24);
  } else {
    return Fail(ErrUnsupportedCBORInfo());
  }
  if (in.size() - 1 < extra) return Fail(ErrTruncatedCBOR());
  for (std::size_t i = 0; i < extra; ++i) h.argument = (h.argument << 8) | static_cast<std::uint8_t>(in[1 + i]);
  in = in.subspan(1 + extra);
  return h;
}

Status SkipItem(ByteView& in) {
  // Items still to skip; every container adds its members. A count is refused when it exceeds the
  // bytes left, so the total stays below twice the input's length plus one.
  std::uint64_t pending = 1;
  while (pending > 0) {
    --pending;
    auto h = ReadHeader(in);
    if (!h) return Fail(h.error());
    switch (h->major) {
      case 0:
      case 1:
      case 7:
        break;
      case 2:
      case 3:
        if (h->argument > in.size()) return Fail(ErrTruncatedCBOR());
        in = in.subspan(static_cast<std::size_t>(h->argument));
        break;
      case 4:
        if (h->argument > in.size()) return Fail(ErrTruncatedCBOR());
        pending += h->argument;
        break;
      case 5:
        if (h->argument > in.size()) return Fail(ErrTruncatedCBOR());
        pending += 2 * h->argument;
        break;
      default:  // 6, a tag: one item follows
        pending += 1;
        break;
    }
  }
  return Ok();
}

}  // namespace cbor

namespace {

void AppendHeader(Bytes& out, std::uint8_t major, std::uint64_t argument) {
  Bytes h = cbor::EncodeHeader(major, argument);
  out.insert(out.end(), h.begin(), h.end());
}

void AppendText(Bytes& out, std::string_view text) {
  AppendHeader(out, 3, text.size());
  for (char c : text) out.push_back(static_cast<std::byte>(c));
}

void AppendUint(Bytes& out, std::uint64_t v) { AppendHeader(out, 0, v); }

// The text string at the front of `in`, or nothing.
Result<std::string_view> ReadText(ByteView& in) {
  auto h = cbor::ReadHeader(in);
  if (!h || h->major != 3 || h->argument > in.size()) return Fail(ErrPairingFailed());
  std::string_view text(reinterpret_cast<const char*>(in.data()), static_cast<std::size_t>(h->argument));
  in = in.subspan(static_cast<std::size_t>(h->argument));
  return text;
}

Result<QRPayload> DecodeQRStrictV2(ByteView in) {
  auto map = cbor::ReadHeader(in);
  if (!map || map->major != 5 || map->argument != 4) return Fail(ErrPairingFailed());
  QRPayload out;
  std::string_view texts[3];
  for (std::uint64_t key = 1; key <= 4; ++key) {
    auto k = cbor::ReadHeader(in);
    if (!k || k->major != 0 || k->argument != key) return Fail(ErrPairingFailed());
    if (key == 1) {
      auto v = cbor::ReadHeader(in);
      if (!v || v->major != 0 || v->argument != 2) return Fail(ErrPairingFailed());
      out.V = 2;
      continue;
    }
    auto t = ReadText(in);
    if (!t) return Fail(t.error());
    texts[key - 2] = *t;
  }
  if (!in.empty()) return Fail(ErrPairingFailed());
  out.Rendezvous = std::string(texts[0]);
  out.Secret = kiv::Secret(AsBytes(texts[1]));
  out.SignalURL = std::string(texts[2]);
  return out;
}

}  // namespace

Result<std::string> EncodeQR(std::int64_t version, std::string_view rendezvous, std::string_view secret,
                             std::string_view signal_url) {
  if (version < 0) return Fail(ErrPairingFailed());
  // Room for every header (nine bytes at most) and text up front: a buffer that grew past the
  // secret would be freed still holding it.
  Bytes out;
  out.reserve(9 * 9 + rendezvous.size() + secret.size() + signal_url.size());
  AppendHeader(out, 5, 4);
  AppendUint(out, 1);
  AppendUint(out, static_cast<std::uint64_t>(version));
  AppendUint(out, 2);
  AppendText(out, rendezvous);
  AppendUint(out, 3);
  AppendText(out, secret);
  AppendUint(out, 4);
  AppendText(out, signal_url);
  std::string encoded = encoding::Base64UrlEncode(out);
  kiv::Wipe(out);
  std::string text;
  text.reserve(kQRPrefix.size() + encoded.size());
  text.append(kQRPrefix).append(encoded);
  kiv::Wipe(encoded);
  return text;
}

Result<QRPayload> DecodeQR(std::string_view text) {
  if (text.size() < kQRPrefix.size() || text.substr(0, kQRPrefix.size()) != kQRPrefix) {
    return Fail(ErrPairingFailed());
  }
  auto decoded = encoding::Base64UrlDecode(text.substr(kQRPrefix.size()));
  if (!decoded) return Fail(ErrPairingFailed());
  const kiv::Secret raw(*decoded);
  kiv::Wipe(*decoded);
  ByteView in = raw.View();
  auto map = cbor::ReadHeader(in);
  if (!map || map->major != 5) return Fail(ErrPairingFailed());
  bool have_version = false;
  std::uint64_t version = 0;
  for (std::uint64_t i = 0; i < map->argument; ++i) {
    ByteView key_start = in;
    if (!cbor::SkipItem(in)) return Fail(ErrPairingFailed());
    ByteView value_start = in;
    if (!cbor::SkipItem(in)) return Fail(ErrPairingFailed());
    if (have_version) continue;
    auto key = cbor::ReadHeader(key_start);
    if (!key || key->major != 0 || key->argument != 1) continue;
    auto value = cbor::ReadHeader(value_start);
    if (!value || value->major != 0) return Fail(ErrPairingFailed());
    version = value->argument;
    have_version = true;
  }
  if (!in.empty() || !have_version) return Fail(ErrPairingFailed());
  if (version != 2) return Fail(ErrUnsupportedQRVersion());
  return DecodeQRStrictV2(raw.View());
}

}  // namespace kiv::p2p::pairing
