#include "base/encoding/encoding.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/secret/secret.h"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <immintrin.h>
#define KIV_BASE64_AVX2 1
#endif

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

#ifdef KIV_BASE64_AVX2

// Standard-alphabet symbols 32 at a time into 24 bytes, for as long as every symbol of a block
// is in the alphabet: gives the number of blocks decoded, stopping before the first block that
// holds any other byte (the caller's symbol-by-symbol loop then refuses it). A symbol's low and
// high nibbles each select a class mask; a byte is in the alphabet exactly when its two masks
// share no bit. The value is the symbol plus an offset chosen by its high nibble ('/' apart).
__attribute__((target("avx2"))) size_t DecodeStdBlocksAvx2(const uint8_t* in, size_t blocks, std::byte* to) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b,
                                          0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                            -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8(0x2f);
  // Four 6-bit values a b c d of each 32-bit lane into one 24-bit value (a first), then its
  // three bytes high to low, the lanes' 12 bytes each packed together.
  const __m256i merge_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i merge_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                         9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t done = 0;
  for (; done < blocks; ++done, in += 32, to += 24) {
    const __m256i symbols = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(symbols, 4), nibble);
    const __m256i lo_nibbles = _mm256_and_si256(symbols, nibble);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(symbols, slash), hi_nibbles));
    const __m256i values = _mm256_add_epi8(symbols, roll);
    const __m256i merged = _mm256_madd_epi16(_mm256_maddubs_epi16(values, merge_pairs), merge_quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(merged, order), pack);
    // 24 bytes: the low 16, then 8 of the high half; nothing past them is written.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return done;
}

bool HasAvx2() {
  static const bool kHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return kHasAvx2;
}

#endif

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
  size_t i = 0;
#ifdef KIV_BASE64_AVX2
  // The standard alphabet's whole blocks with the processor's vector instructions where it has
  // them; the loop below takes over where they stop, refusing there if a block held a stray byte.
  if (&table == &kStdTable && quads >= 8 && HasAvx2()) {
    const size_t blocks = DecodeStdBlocksAvx2(in, quads / 8, to);
    i = blocks * 8;
    in += blocks * 32;
    to += blocks * 24;
  }
#endif
  // Four symbols at a time make three bytes.
  for (; i < quads; ++i, in += 4, to += 3) {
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
