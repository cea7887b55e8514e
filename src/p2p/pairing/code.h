// The short codes a person reads off the host and types on a device, the QR text that carries the
// same code to a camera, and the host's name for itself. Pure functions; only MintCode reads the
// random source.
//
// Codes use the 32 symbols "0123456789ABCDEFGHJKMNPQRSTVWXYZ", 5 bits each: a 4-symbol
// rendezvous, an 8-symbol pairing secret, a 26-symbol unattended password. Codes are held in
// Secret; the display forms handed to the host's user interface are wiped when dropped and format
// as redacted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/secret/redacted.h"
#include "base/secret/secret.h"

namespace kiv::p2p::pairing {

inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::string_view kQRPrefix = "KIVPAIR2.";
inline constexpr int kRendezvousSymbols = 4;
inline constexpr int kSecretSymbols = 8;

// "p2p/pairing: unsupported QR payload version": a well-formed payload of another version.
const Error& ErrUnsupportedQRVersion();
// Raised by the CBOR header reader and skipper only; DecodeQR reports both as pairing failed.
const Error& ErrTruncatedCBOR();       // "p2p/pairing: truncated CBOR item"
const Error& ErrUnsupportedCBORInfo();  // "p2p/pairing: unsupported CBOR additional info"

bool IsCodeSymbol(char c);

// A uniform integer of `bits` bits written as exactly `symbols` symbols, most significant first.
// `bits` must be symbols * 5.
Result<Secret> MintCode(int bits, int symbols);

// Drops "-", upper-cases a-z, turns I and L into 1 and O into 0; anything that is then not a
// symbol fails the whole text with ErrPairingFailed. Lengths are for the callers.
Result<Secret> FoldTypedCode(std::string_view typed);

// "rendezvous:secret", both non-empty and all symbols; no folding.
Result<Secret> CanonicalPassword(std::string_view rendezvous, std::string_view secret);

// "RRRR-SSSS-SSSS" from a 4-symbol rendezvous and an 8-symbol secret.
Result<std::string> FormatDisplayCode(std::string_view rendezvous, std::string_view secret);

// What a new pairing window hands to the host's user interface.
struct DisplayCode {
  std::string Rendezvous;
  std::string Secret;
  std::string Typed;  // the display form
  std::string QR;     // the QR payload text

  DisplayCode() = default;
  DisplayCode(DisplayCode&&) = default;
  DisplayCode& operator=(DisplayCode&&) = default;
  DisplayCode(const DisplayCode&) = delete;
  DisplayCode& operator=(const DisplayCode&) = delete;
  ~DisplayCode();
  KIV_REDACTED(DisplayCode)
};

struct QRPayload {
  std::uint64_t V = 0;
  std::string Rendezvous;
  kiv::Secret Secret;
  std::string SignalURL;
};

// "KIVPAIR2." and the unpadded base64url of a four-entry CBOR map {1: version, 2: rendezvous,
// 3: secret, 4: signalling URL}, every header in its shortest form.
Result<std::string> EncodeQR(std::int64_t version, std::string_view rendezvous, std::string_view secret,
                             std::string_view signal_url);
// Any well-formed payload names its version; version 2 is then read again strictly. Every
// malformed payload is ErrPairingFailed; another version is ErrUnsupportedQRVersion.
Result<QRPayload> DecodeQR(std::string_view text);

// The host id of a public key (see hostid.h).
std::string DeriveHostID(ByteView public_key);

namespace cbor {
struct Header {
  std::uint8_t major = 0;
  std::uint64_t argument = 0;
};
Bytes EncodeHeader(std::uint8_t major, std::uint64_t argument);
// Reads one header from the front of `in` and advances it.
Result<Header> ReadHeader(ByteView& in);
// Skips one whole item, nested to any depth, without recursion.
Status SkipItem(ByteView& in);
}  // namespace cbor

}  // namespace kiv::p2p::pairing
