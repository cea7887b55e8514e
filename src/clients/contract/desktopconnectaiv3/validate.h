// The desktop-connect AI v3 family's records and its check: the v3 transport message in the AI
// member order, the task request every command's request decodes into, the task results, and
// validate, which puts a document through the contract boundary and then applies this family's
// route and text-size checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "clients/contract/desktopconnectv3/selection.h"
#include "contract/boundary/security.h"
#include "contract/validation/registry.h"

namespace kiv::clients::contract::desktopconnectaiv3 {

using desktopconnectv3::TransportMessage;

// Every member a task command's request may hold; each command uses a subset, and a request of
// any command of the family decodes into it (members it does not have are ignored).
struct TaskRequest {
  std::uint64_t ContextGeneration = 0;
  std::string RequestNonce;
  std::string IntentID;
  std::string TaskID;
  std::uint64_t ExpectedRevision = 0;
  std::string Name;
  std::string Instruction;
  std::string TargetOS;
  std::uint64_t TaskRevision = 0;
  std::string SessionID;
  std::uint64_t ConnectionGeneration = 0;
  std::string StartRef;
  std::string RunID;
  std::string PromptID;
  std::string AckToken;
  std::string Decision;
  std::string Text;
  static const json::Table<TaskRequest>& JsonTable();
};

struct Task {
  std::string ID;
  std::uint64_t Revision = 0;
  std::string Name;
  std::string Instruction;
  std::string TargetOS;
  static const json::Table<Task>& JsonTable();
};

// "run", "start" and "history" are kept as their raw objects (null when absent) and written back
// unchanged.
struct TaskList {
  std::uint64_t Revision = 0;
  std::vector<Task> Tasks;
  json::Value Run;
  json::Value Start;
  json::Value History;
  static const json::Table<TaskList>& JsonTable();
};

struct SaveResult {
  struct Task Task;
  std::uint64_t Revision = 0;
  static const json::Table<SaveResult>& JsonTable();
};

struct RevisionResult {
  std::uint64_t Revision = 0;
  static const json::Table<RevisionResult>& JsonTable();
};

// True when `text` is valid UTF-8 of at most `limit` bytes.
bool bounded(std::string_view text, std::size_t limit);

// The family's semantic check of a document that passed the schema under `operation`: accepted,
// or one of "AI_MESSAGE_REJECTED", "AI_ROUTE_REJECTED", "AI_REQUEST_REJECTED", "AI_ACTION_REJECTED",
// "AI_TEXT_REJECTED", "AI_TASK_REPLY_REJECTED".
kiv::contract::validation::Result CheckSemantics(std::string_view raw, std::string_view operation);

// The inbound check at `entry` under `operation`, then CheckSemantics. Fills `out` only on
// success; every refusal is a boundary error.
Status validate(ByteView document, std::string_view entry, std::string_view operation,
                const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& authenticated,
                const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& expected,
                TransportMessage& out);

}  // namespace kiv::clients::contract::desktopconnectaiv3
