// The owner socket's messages: the token file's record, the client's one request line and the
// server's event lines, each read strictly ("closed": one object, unique names spelled exactly,
// no unknown member) and checked against its rules, and the server's writer that turns whatever
// a handler answers into an event line that passes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/record.h"
#include "base/secret/redacted.h"

namespace kiv::p2p::ownerauth {

// "ownerauth: invalid closed message"
const Error& ErrInvalidClosedMessage();

inline constexpr std::size_t kMaxRequestLine = 4096;
inline constexpr std::size_t kMaxEventLine = 8192;
inline constexpr std::size_t kMaxTokenFile = 4096;

// The owner's token, the request that presents it and the events that may carry a new password
// print redacted.
struct TokenRecord {
  KIV_REDACTED_AS(TokenRecord, "ownerauth.TokenRecord")
  std::int64_t V = 0;
  std::string HostID;
  std::string TokenBase64;
  static const json::Table<TokenRecord>& JsonTable();
};

struct Request {
  KIV_REDACTED_AS(Request, "ownerauth.Request")
  std::int64_t V = 0;
  std::string Type;
  std::string RequestID;
  std::string HostID;
  std::string Action;  // "status", "off", "rotate" or "require"
  std::string TokenBase64;
  static const json::Table<Request>& JsonTable();
};

// Every member is written, an unset one as null.
struct Event {
  KIV_REDACTED_AS(Event, "ownerauth.Event")
  std::int64_t V = 0;
  std::string Type;  // "owner-action-progress" or "owner-action-result"
  std::string RequestID;
  std::optional<std::string> Stage;
  std::optional<std::string> AuthorizationURL;
  std::optional<std::uint64_t> ExpiresAt;
  std::optional<std::string> Outcome;
  std::optional<std::string> Reason;
  std::optional<std::string> PolicyState;
  std::optional<std::string> Password;
  static const json::Table<Event>& JsonTable();
  bool operator==(const Event&) const = default;
};

// Whether the text is the unpadded base64url of exactly n bytes that encodes back to itself.
bool canonical(std::string_view text, std::size_t n);
// Whether the reason is one of the closed vocabulary (the empty text included).
bool ValidReason(std::string_view reason);

// The strict readers: ErrInvalidClosedMessage for anything but one object of the record's own
// member names. The token file is also refused over kMaxTokenFile bytes, or with a version,
// host or token that breaks its rules.
Result<TokenRecord> DecodeTokenRecord(std::string_view text);
Result<Event> DecodeEvent(std::string_view text);
// A request line (without its line feed) of at most kMaxRequestLine bytes meeting every rule.
Result<Request> decodeRequest(std::string_view line);

// The event rules: version 1, a canonical 16-byte request id, and the members of its type.
bool validEvent(const Event& e);

// What the server writes for an event answering `request_id` (empty for a malformed request)
// about `action`: the event with its version, id and type filled in, the password dropped unless
// a "done" off or rotate carries it, and an event that then breaks the rules replaced by
// "failed" / "internal". Gives the JSON line with its line feed, or ErrInvalidClosedMessage when
// it would exceed kMaxEventLine bytes.
Result<std::string> EncodeEventLine(Event e, std::string_view request_id, std::string_view action);

std::string EncodeRequestLine(const Request& r);
std::string EncodeTokenRecord(const TokenRecord& t);

// Reads one line of at most `limit` bytes before its line feed through `read` (which returns the
// bytes read, 0 at the end of the stream, or a negative count on failure). Refused (as
// ErrInvalidClosedMessage) when no line feed arrives, the line is longer, or bytes already read
// follow the line feed.
using ReadSome = std::function<long(char* buf, std::size_t n)>;
Result<std::string> readLine(const ReadSome& read, std::size_t limit);
// The same, reading into `buffer` (sized here); the buffer is wiped before this returns, whatever
// the outcome.
Result<std::string> readLine(const ReadSome& read, std::size_t limit, std::vector<char>& buffer);

}  // namespace kiv::p2p::ownerauth
