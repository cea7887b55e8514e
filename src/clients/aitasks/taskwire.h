// The task wire: the bounded JSON reader every model response parse rests on, and the
// authenticated POST to the task service's API.
//
// Decode accepts one JSON object of valid UTF-8 with only white space after it, no value deeper
// than 32 (the top-level object is at depth 0), no list of more than 256 elements, no string
// value of more than 65,536 bytes once unescaped and no member name twice in one object. Numbers
// keep their decimal text. Every refusal is ErrInvalidWireData, and no partial object is
// returned.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <memory>
#include <optional>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "clients/engine/diagnostic.h"
#include "p2p/outbound/http.h"

namespace kiv::clients::aitasks::taskwire {

const Error& ErrInvalidWireData();  // "invalid task wire data"

inline constexpr int kMaxDepth = 32;
inline constexpr size_t kMaxListElements = 256;
inline constexpr size_t kMaxStringBytes = 65536;

// The decoded top-level object.
Result<json::Value> Decode(std::string_view body);

// The text of a string value and whether it is valid UTF-8 of min..max bytes. A string's text is
// returned even when it is out of range; any other value gives an empty text and false.
std::pair<std::string, bool> String(const json::Value& value, size_t min, size_t max);
// A number whose text is a base-10 integer fitting a signed 64-bit integer within min..max
// ("1.0" and "1e3" are refused).
std::pair<int64_t, bool> Integer(const json::Value& value, int64_t min, int64_t max);

// "task request timed out": a POST whose own per-call time-out expired while the caller's context
// was still live.
const Error& ErrRequestTimeout();

// The two routes of the task service; nothing else may be posted.
inline constexpr std::string_view kComputePath = "/aivision/responses-terra?api-version=2025-04-01-preview";
inline constexpr std::string_view kJudgePath = "/aivision/responses-mini?api-version=2025-04-01-preview";
inline constexpr Duration kComputeTimeout = std::chrono::seconds(240);
inline constexpr Duration kJudgeTimeout = std::chrono::seconds(120);
inline constexpr size_t kResponseLimit = 8388608;

// The HTTP client of the task service: its API origin ("https://host[:port]", a setting) and the
// transport requests go through.
struct Client {
  std::string origin;
  p2p::outbound::HttpClient http;
};

// A client of `origin`. Given a transport, the client uses it; without one, a new HTTPS transport
// that requires TLS 1.2 or later. The transport does not decompress, and redirects are never
// followed: a 3xx reply is returned as the reply.
std::shared_ptr<const Client> NewClient(std::string origin, std::shared_ptr<p2p::outbound::Transport> transport = nullptr);

// What a POST returned: the HTTP status (0 when no reply arrived), the body (only without an
// error) and ErrInvalidWireData or ErrRequestTimeout. A status comes with an error when the reply
// arrived but its body was refused.
struct PostResult {
  unsigned status = 0;
  std::string body;
  std::optional<Error> error;
};

// The authenticated POST: one of the two routes, the bearer ID token, a JSON body, its own
// per-call time-out and a limit on the decoded reply body. Any status with an acceptable body
// succeeds. The token and the bodies never reach a log line or a trace row.
PostResult Post(const Context* ctx, const Client* client, std::string_view path, std::string_view token,
                std::string_view body, Duration timeout, size_t limit);

// Installs (or clears) the process log's logger of the "aitask.http" lines.
void SetTaskWireLogger(engine::DiagnosticLogger logger);
// Waits until the lines queued so far were written (for tests), at most `limit`.
bool FlushTaskWireLog(Duration limit);

}  // namespace kiv::clients::aitasks::taskwire
