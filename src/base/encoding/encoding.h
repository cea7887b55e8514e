// Text encodings of binary data: lower-case hex, standard base64 and unpadded base64url.
// Every decoder is strict: one canonical text per byte string.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::encoding {

const Error& ErrInvalidHex();        // "invalid hex"
const Error& ErrInvalidBase64();     // "invalid base64"
const Error& ErrInvalidBase64Url();  // "invalid base64url"

std::string HexEncode(ByteView data);
// Lower-case digits only, even length.
Result<Bytes> HexDecode(std::string_view text);

// Standard alphabet with '=' padding.
std::string Base64Encode(ByteView data);
// Requires padding to a multiple of four, no white space, and zero spare bits.
Result<Bytes> Base64Decode(std::string_view text);
// The same decoded into the front of `out`, giving the number of bytes; a text that does not fit
// is refused as invalid. On failure what was written is wiped.
Result<size_t> Base64DecodeInto(std::string_view text, std::span<std::byte> out);

// URL-safe alphabet, no padding.
std::string Base64UrlEncode(ByteView data);
// Refuses padding, a length of 1 mod 4, and non-zero spare bits.
Result<Bytes> Base64UrlDecode(std::string_view text);

}  // namespace kiv::encoding
