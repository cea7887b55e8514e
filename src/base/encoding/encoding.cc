#include "base/encoding/encoding.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/secret/secret.h"

namespace kiv::encoding {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

constexpr Table MakeTable(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStdTable = MakeTable(kStd);
constexpr Table kUrlTable = MakeTable(kUrl);

std::string Encode64(ByteView data, const char* alphabet, bool pad) {
  const size_t whole = data.size() / 3 * 3;
  const size_t rest = data.size() - whole;
  // The text is sized once and written in place.
  std::string out(whole / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  char* o = out.data();
  for (size_t i = 0; i < whole; i += 3) {
    const uint32_t v = (std::to_integer<uint32_t>(data[i]) << 16) | (std::to_integer<uint32_t>(data[i + 1]) << 8) |
                       std::to_integer<uint32_t>(data[i + 2]);
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
    o += 4;
  }
  if (rest != 0) {
    uint32_t v = std::to_integer<uint32_t>(data[whole]) << 16;
    if (rest == 2) v |= std::to_integer<uint32_t>(data[whole + 1]) << 8;
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
    if (pad) {
      if (rest == 1) o[2] = '=';
      o[3] = '=';
    }
  }
  return out;
}

// The number of bytes unpadded symbols decode to; none for a dangling single symbol.
std::optional<size_t> Decoded64Size(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  const size_t rest = text.size() % 4;  // 0, or 2 or 3 symbols of a last group without padding
  return text.size() / 4 * 3 + (rest != 0 ? rest - 1 : 0);
}

// Decodes unpadded symbols into `to`, which holds Decoded64Size(text) bytes; fails on a bad
// symbol or spare bits. The text may encode a secret: what a failure had decoded is wiped before
// it is given up.
bool Decode64Into(std::string_view text, const Table& table, std::span<std::byte> to_bytes) {
  const size_t quads = text.size() / 4;
  const size_t rest = text.size() % 4;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  std::byte* to = to_bytes.data();
  auto fail = [&] {
    Wipe(to_bytes);
    return false;
  };
  // Four symbols at a time make three bytes.
  for (size_t i = 0; i < quads; ++i, in += 4, to += 3) {
    const int32_t a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    if ((a | b | c | d) < 0) return fail();
    const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                       (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    to[0] = static_cast<std::byte>(v >> 16);
    to[1] = static_cast<std::byte>((v >> 8) & 0xff);
    to[2] = static_cast<std::byte>(v & 0xff);
  }
  if (rest != 0) {
    uint32_t acc = 0;
    for (size_t i = 0; i < rest; ++i) {
      const int8_t v = table[in[i]];
      if (v < 0) return fail();
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    // Spare bits must be zero so that each byte string has exactly one text.
    const int spare = rest == 2 ? 4 : 2;
    if ((acc & ((1u << spare) - 1)) != 0) return fail();
    acc >>= spare;
    if (rest == 2) {
      to[0] = static_cast<std::byte>(acc & 0xff);
    } else {
      to[0] = static_cast<std::byte>(acc >> 8);
      to[1] = static_cast<std::byte>(acc & 0xff);
    }
  }
  return true;
}

// The same into `out`, sized whole up front so that it never moves while it is filled.
bool Decode64(std::string_view text, const Table& table, Bytes& out) {
  const std::optional<size_t> size = Decoded64Size(text);
  if (!size) return false;
  out.resize(*size);
  return Decode64Into(text, table, std::span<std::byte>(out));
}

// The symbols of padded text without its padding.
std::string_view Unpadded(std::string_view text) {
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return text.substr(0, text.size() - pad);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

const Error& ErrInvalidHex() {
  static const Error err = Error::New("invalid hex");
  return err;
}
const Error& ErrInvalidBase64() {
  static const Error err = Error::New("invalid base64");
  return err;
}
const Error& ErrInvalidBase64Url() {
  static const Error err = Error::New("invalid base64url");
  return err;
}

std::string HexEncode(ByteView data) {
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    auto b = std::to_integer<uint8_t>(data[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2) return Fail(ErrInvalidHex());
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      Wipe(out);  // what was decoded before the bad digit may be a secret's
      return Fail(ErrInvalidHex());
    }
    out[i] = static_cast<std::byte>((hi << 4) | lo);
  }
  return out;
}

std::string Base64Encode(ByteView data) { return Encode64(data, kStd, true); }

Result<Bytes> Base64Decode(std::string_view text) {
  if (text.size() % 4) return Fail(ErrInvalidBase64());
  Bytes out;
  // The body then holds 4n, 4n+3 (one '=') or 4n+2 (two) symbols, so the padding is always
  // exactly what its length calls for; a '=' anywhere else fails the alphabet.
  if (!Decode64(Unpadded(text), kStdTable, out)) return Fail(ErrInvalidBase64());
  return out;
}

Result<size_t> Base64DecodeInto(std::string_view text, std::span<std::byte> out) {
  if (text.size() % 4) return Fail(ErrInvalidBase64());
  const std::string_view body = Unpadded(text);
  const std::optional<size_t> size = Decoded64Size(body);
  if (!size || *size > out.size()) return Fail(ErrInvalidBase64());
  if (!Decode64Into(body, kStdTable, out.first(*size))) return Fail(ErrInvalidBase64());
  return *size;
}

std::string Base64UrlEncode(ByteView data) { return Encode64(data, kUrl, false); }

Result<Bytes> Base64UrlDecode(std::string_view text) {
  Bytes out;
  if (!Decode64(text, kUrlTable, out)) return Fail(ErrInvalidBase64Url());
  return out;
}

}  // namespace kiv::encoding
