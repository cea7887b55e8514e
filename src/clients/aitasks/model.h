// The messages exchanged with the AI model API: the compute request (one turn of a computer-use
// conversation) and the judge request (is the task complete?), their encodings, the parsed
// responses, the model's key names and the component's errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/automation/model.h"

namespace kiv::clients::aitasks::model {

// "unrecognized task response": every refused request encoding and every refused or unusable
// response.
const Error& ErrUnrecognizedResponse();
// "AI response blocked by content filtering: unrecognized task response". It wraps
// ErrUnrecognizedResponse, so callers test for it first.
const Error& ErrContentFiltered();

using Key = automation::model::Key;

struct Image {
  Bytes PNG;
  int64_t Width = 0;
  int64_t Height = 0;
};

struct SafetyCheck {
  std::string ID;
  std::string Code;
  std::string Message;
  bool operator==(const SafetyCheck&) const = default;
};

struct Point {
  int64_t X = 0;
  int64_t Y = 0;
  bool operator==(const Point&) const = default;
};

struct Action {
  std::string Type;
  int64_t X = 0;
  int64_t Y = 0;
  std::string Button;
  int64_t ScrollX = 0;
  int64_t ScrollY = 0;
  std::string Text;
  std::vector<Key> Keys;
  std::vector<Point> Path;
  bool operator==(const Action&) const = default;
};

struct ComputeRequest {
  std::string Instruction;  // first turn only
  std::string TargetOS;     // "windows", "mac" or "linux"; first turn only
  model::Image Image;
  std::string PreviousResponseID;  // empty on the first turn
  std::string CallID;              // empty on the first and on answer-only turns
  std::vector<SafetyCheck> AcknowledgedChecks;
  std::string Answer;
};

struct Response {
  std::string ID;
  std::string CallID;
  std::vector<Action> Actions;     // at most 32
  std::vector<SafetyCheck> Checks;  // at most 8
  std::string Candidate;           // only when the response holds no computer call
};

struct JudgeRequest {
  std::string Instruction;
  model::Image Image;
};

struct JudgeVerdict {
  bool Complete = false;
  std::string Reason;
};

// Limits shared by the encodings and the parses.
inline constexpr size_t kMaxWireID = 256;
inline constexpr size_t kMaxInstruction = 8192;
inline constexpr size_t kMaxAnswer = 4096;
inline constexpr size_t kMaxPNG = 16777216;
inline constexpr int64_t kMaxImageSide = 4096;
inline constexpr size_t kMaxChecks = 8;
inline constexpr size_t kMaxCheckCode = 128;
inline constexpr size_t kMaxCheckMessage = 4096;
inline constexpr size_t kMaxActions = 32;
inline constexpr size_t kMaxTypeText = 4096;
inline constexpr size_t kMaxKeys = 16;
inline constexpr size_t kMinPath = 2;
inline constexpr size_t kMaxPath = 256;
inline constexpr int64_t kMaxScroll = 32767;
inline constexpr size_t kMaxAssistantText = 65536;
inline constexpr size_t kMaxCandidate = 4096;

// The body of a compute turn, or ErrUnrecognizedResponse when the request is none of the three
// turn kinds (first, call output, answer) or its screenshot is refused.
Result<std::string> EncodeCompute(const ComputeRequest& request);
// The body of a judge call; also the check that a fresh screenshot is acceptable at all.
Result<std::string> EncodeJudge(std::string_view instruction, ByteView png, int64_t width, int64_t height);
// A key name of the model (any letter case, with the usual second names) as its code.
std::optional<Key> ParseKey(std::string_view name);

// Internal steps, reachable for tests.
// "data:image/png;base64,..." for a whole PNG of exactly width × height, each 1..4,096.
Result<std::string> imageURL(ByteView png, int64_t width, int64_t height);
// Valid UTF-8 of 1..256 bytes without CR, LF or NUL.
bool wireID(std::string_view id);
std::string firstTurnPrompt(std::string_view target_os, std::string_view instruction);
bool validChecks(const std::vector<SafetyCheck>& checks);

// The response parses. parseCompute records its first rejection against ctx's trace.
Result<Response> parseCompute(const Context& ctx, std::string_view body, int64_t width, int64_t height);
Result<JudgeVerdict> ParseJudge(std::string_view body);

// The number of a known response member name (1..64), 0 for any other; and the type class the
// parse expects under that name (0 absent/unknown, 1 null, 2 boolean, 3 string, 4 number, 5
// object, 6 array).
uint64_t fieldEnum(std::string_view name);
uint64_t expectedFieldType(std::string_view name);

}  // namespace kiv::clients::aitasks::model
