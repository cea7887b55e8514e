// Kinds, stages and refusals of the v3 link frames, and the member checks every frame shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::p2p::ruzozarwirev3 {

inline constexpr std::string_view kStageRaw = "raw-rejected";
inline constexpr std::string_view kStageSchema = "schema-rejected";
inline constexpr std::string_view kStageSignature = "signature-rejected";
inline constexpr std::string_view kStageContext = "context-rejected";

inline constexpr uint64_t kMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1
inline constexpr size_t kMaxFrameBytes = 16384;

// A refusal by the codec, a verification or a correlation check. Its text is "stage:code".
struct WireError {
  std::string stage;
  std::string code;
  std::string Text() const { return stage + ":" + code; }
  bool operator==(const WireError&) const = default;
};

// The WireError as an Error value: text "stage:code", the WireError as its payload.
Error MakeWireError(std::string_view stage, std::string_view code);
// The WireError an error carries, or null for a plain error.
const WireError* AsWireError(const Error& err);

// Plain errors of the component.
const Error& ErrInvalidJSON();  // "invalid json"

// One entry of the kind table.
struct KindInfo {
  std::string_view kind;
  bool wrapped;
  int64_t version;  // "v" of a bare kind's record; 3 for the wrapper
  size_t max_bytes;
  int max_depth;
};

// The 39 kinds, in table order.
std::span<const KindInfo> KindTable();
// The table entry of a kind, by exact byte equality; null when unknown.
const KindInfo* LookupKind(std::string_view kind);

// Shared member patterns.
bool IsSID(std::string_view s);         // ^[0-9a-f]{32}$
bool IsHostID(std::string_view s);      // ^[0-9a-hjkmnp-tv-z]{32}$
bool IsPrincipal(std::string_view s);   // two lower-case UUIDs joined by ':'
bool IsToken(std::string_view s);       // ^[A-Za-z0-9._~+/\-]+={0,2}$
bool IsRequestLabel(std::string_view s);  // ^[\x21-\x7e]{1,64}$
bool IsAsciiLabel(std::string_view s);  // ^[\x21-\x7e]{1,128}$
bool IsServerKid(std::string_view s);   // ^[A-Za-z0-9._-]{1,128}$
bool IsLowerHex(std::string_view s, size_t n);  // exactly n of [0-9a-f]
bool IsTarget(std::string_view s);      // rdp, vnc, stream
bool IsScope(std::string_view s);       // serve, control, enrollment

// Canonical unpadded base64url of exactly n bytes.
bool ValidB64(std::string_view text, size_t n);
// Canonical padded standard base64 of exactly 64 bytes.
bool ValidStd64(std::string_view text);
// An absolute URI (with a scheme) of 1 to 512 bytes.
bool ValidURI(std::string_view text);
// A server key id and a 64-byte signature text; else "invalid json".
Status ValidateSigned(std::string_view kid, std::string_view sig_base64);

// Strict UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool ValidUTF8(std::string_view s);

}  // namespace kiv::p2p::ruzozarwirev3
