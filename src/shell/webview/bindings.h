// The bindings of the web view runtime: result words to errors by each operation's rule, texts
// between UTF-8 and the runtime's UTF-16, the bounded reads of page texts, request bodies and
// response contents, interface identifiers and runtime versions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "shell/webview/runtime.h"

namespace kiv::shell::webview {

// When a result word counts as a failure.
enum class Rule {
  kNonZero,    // any result other than 0, S_FALSE included
  kNegative,   // only a result negative as a signed 32-bit number
  kLastError,  // the thread's last-error code is not 0 (reference releases)
  kNone,       // never
};

// The error of a result word under `rule` (a platform error of the word), or none.
Status Check(Rule rule, HRESULT result);
// The error of a release under the last-error rule.
Status CheckLastError(uint32_t last_error);

const Error& ErrInvalidArgument();           // "invalid argument"
const Error& ErrUnknown();                   // "unknown error"
const Error& ErrUnsupportedCapability();     // "unsupported capability"
const Error& ErrInvalidString();             // "invalid WebView2 string"
const Error& ErrStringExceedsBound();        // "WebView2 string exceeds bound"
const Error& ErrInvalidUtf16();              // "invalid UTF-16"
const Error& ErrStringExceedsByteBound();    // "WebView2 string exceeds byte bound"
const Error& ErrMessageNotString();          // "WebView2 message is not a string"
const Error& ErrInvalidMessage();            // "invalid WebView2 message"

// Text in: UTF-8 to UTF-16; a text holding a zero byte (or not UTF-8) is ErrInvalidArgument.
Result<std::u16string> ToUtf16(std::string_view text);
// Text out: the whole text up to its terminator, an unpaired surrogate as U+FFFD; null is "".
std::string FromUtf16(const Text& text);
// UTF-8 to UTF-16, bad bytes as U+FFFD (for texts a backend hands to the runtime's side).
std::u16string Utf8ToUtf16Lossy(std::string_view text);

// Reads a zero-terminated UTF-16 text of at most `bound` units and `bound` UTF-8 bytes,
// well-formed; never reads more than bound + 1 units.
Result<std::string> BoundedUtf16(const char16_t* text, int64_t bound);

// The product document's reads of a page message and its source.
Result<std::string> GetWebMessageStringBounded(WebMessageArgs& args, int64_t limit);
Result<std::string> GetSourceBounded(WebMessageArgs& args, int64_t limit);
Result<std::string> TryGetWebMessageAsString(WebMessageArgs& args);

struct StreamRead {
  uint32_t count = 0;
  bool end = false;  // the stream answered S_FALSE
};
// An empty buffer reads nothing without calling the stream.
Result<StreamRead> Read(RuntimeStream& stream, std::span<std::byte> buffer);

// The standard HTTP reason phrase of a code, or "" for a code without one.
std::string_view ReasonPhrase(int32_t code);
// Sets the status and then, only when that succeeded, its reason phrase.
Status PutStatusCode(RuntimeResponse& response, int32_t code);
// The body as the response's content; an empty body sets a null content stream.
Status PutByteContent(RuntimeResponse& response, std::span<const std::byte> body);

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0, data3 = 0;
  std::array<uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};
// 32 hex digits, the 36-character form with "-" at 8, 13, 18 and 23, or that form in braces.
std::optional<Guid> NewGUID(std::string_view text);

// Dotted runtime versions compared number by number: <0, 0, >0; nullopt when either is not a
// version.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace kiv::shell::webview
