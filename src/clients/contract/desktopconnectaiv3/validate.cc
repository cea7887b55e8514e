#include "clients/contract/desktopconnectaiv3/validate.h"

#include <utility>

#include "base/encoding/utf8.h"
#include "clients/contract/desktopconnectaiv3/catalog.h"
#include "clients/contract/desktopconnectv3/validate.h"

namespace kiv::clients::contract::desktopconnectaiv3 {
namespace {

namespace boundary = kiv::contract::boundary;
namespace validation = kiv::contract::validation;

const json::Limits& ReadLimits() {
  static const json::Limits limits(262144, 64,
                                   json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  return limits;
}

// The byte bounds of the task texts.
constexpr std::size_t kNameBytes = 128;
constexpr std::size_t kInstructionBytes = 8192;
constexpr std::size_t kTextBytes = 4096;
constexpr std::size_t kAckTokenBytes = 4096;

bool TextsBounded(const TaskRequest& r) {
  return bounded(r.Name, kNameBytes) && bounded(r.Instruction, kInstructionBytes) && bounded(r.Text, kTextBytes) &&
         bounded(r.AckToken, kAckTokenBytes);
}

bool TaskBounded(const Task& t) { return bounded(t.Name, kNameBytes) && bounded(t.Instruction, kInstructionBytes); }

// A prepare request: the command it prepares and its action, read as a task request.
struct PrepareRequest {
  std::string RequestedCommand;
  TaskRequest Action;
  static const json::Table<PrepareRequest>& JsonTable() {
    static const json::Table<PrepareRequest> table{{json::Optional("requestedCommand", &PrepareRequest::RequestedCommand),
                                                    json::Optional("action", &PrepareRequest::Action)},
                                                   json::UnknownMembers::kIgnore,
                                                   json::NameMatch::kAsciiCaseInsensitive};
    return table;
  }
};

// The result of a "tasks.list" or "tasks.save" reply: an optional single task and a list.
struct TaskReplyResult {
  std::optional<Task> single;
  std::vector<Task> tasks;
  static const json::Table<TaskReplyResult>& JsonTable() {
    static const json::Table<TaskReplyResult> table{{json::Optional("task", &TaskReplyResult::single),
                                                     json::Optional("tasks", &TaskReplyResult::tasks)},
                                                    json::UnknownMembers::kIgnore,
                                                    json::NameMatch::kAsciiCaseInsensitive};
    return table;
  }
};

struct TaskReply {
  TaskReplyResult result;
  static const json::Table<TaskReply>& JsonTable() {
    static const json::Table<TaskReply> table{{json::Optional("result", &TaskReply::result)},
                                              json::UnknownMembers::kIgnore,
                                              json::NameMatch::kAsciiCaseInsensitive};
    return table;
  }
};

template <class T>
Result<T> DecodeValue(const json::Value& value) {
  T out;
  if (Status s = json::DecodeWithTable(T::JsonTable(), value, out, json::Path()); !s) return Fail(s.error());
  return out;
}

validation::Result CheckCommand(const TransportMessage& m, std::string_view operation) {
  const auto method = MethodForCommand(m.Command);
  if (!method || method->Operation != operation) return validation::Invalid("AI_ROUTE_REJECTED");
  const json::Value request = m.Request.is_null() ? json::Value(json::Object{}) : m.Request;
  auto task = DecodeValue<TaskRequest>(request);
  if (!task) return validation::Invalid("AI_REQUEST_REJECTED");
  if (!TextsBounded(*task)) return validation::Invalid("AI_TEXT_REJECTED");
  if (m.Command == "desktop.intent.prepare") {
    auto prepare = DecodeValue<PrepareRequest>(request);
    if (!prepare) return validation::Invalid("AI_ACTION_REJECTED");
    if (!TextsBounded(prepare->Action)) return validation::Invalid("AI_TEXT_REJECTED");
  }
  return validation::Valid();
}

validation::Result CheckReply(const TransportMessage& m, std::string_view raw) {
  const auto method = MethodForCommand(m.Command);
  if (!method || method->Name != m.Method || m.Reply != m.Command + ".reply") {
    return validation::Invalid("AI_ROUTE_REJECTED");
  }
  if (m.Command != "tasks.list" && m.Command != "tasks.save") return validation::Valid();
  auto reply = json::DecodeRecord<TaskReply>(raw, ReadLimits());
  if (!reply) return validation::Invalid("AI_TASK_REPLY_REJECTED");
  for (const Task& t : reply->result.tasks) {
    if (!TaskBounded(t)) return validation::Invalid("AI_TEXT_REJECTED");
  }
  if (reply->result.single && !TaskBounded(*reply->result.single)) {
    return validation::Invalid("AI_TEXT_REJECTED");
  }
  return validation::Valid();
}

}  // namespace

const json::Table<TaskRequest>& TaskRequest::JsonTable() {
  using M = TaskRequest;
  static const json::Table<M> table{{
                                        json::Optional("contextGeneration", &M::ContextGeneration),
                                        json::Optional("requestNonce", &M::RequestNonce),
                                        json::Optional("intentId", &M::IntentID, json::kOmitEmpty),
                                        json::Optional("taskId", &M::TaskID, json::kOmitEmpty),
                                        json::Optional("expectedRevision", &M::ExpectedRevision),
                                        json::Optional("name", &M::Name, json::kOmitEmpty),
                                        json::Optional("instruction", &M::Instruction, json::kOmitEmpty),
                                        json::Optional("targetOS", &M::TargetOS, json::kOmitEmpty),
                                        json::Optional("taskRevision", &M::TaskRevision, json::kOmitEmpty),
                                        json::Optional("sessionId", &M::SessionID, json::kOmitEmpty),
                                        json::Optional("connectionGeneration", &M::ConnectionGeneration, json::kOmitEmpty),
                                        json::Optional("startRef", &M::StartRef, json::kOmitEmpty),
                                        json::Optional("runId", &M::RunID, json::kOmitEmpty),
                                        json::Optional("promptId", &M::PromptID, json::kOmitEmpty),
                                        json::Optional("ackToken", &M::AckToken, json::kOmitEmpty),
                                        json::Optional("decision", &M::Decision, json::kOmitEmpty),
                                        json::Optional("text", &M::Text, json::kOmitEmpty),
                                    },
                                    json::UnknownMembers::kIgnore,
                                    json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

const json::Table<Task>& Task::JsonTable() {
  using M = Task;
  static const json::Table<M> table{{json::Optional("id", &M::ID), json::Optional("revision", &M::Revision),
                                     json::Optional("name", &M::Name), json::Optional("instruction", &M::Instruction),
                                     json::Optional("targetOS", &M::TargetOS)},
                                    json::UnknownMembers::kIgnore,
                                    json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

const json::Table<TaskList>& TaskList::JsonTable() {
  using M = TaskList;
  static const json::Table<M> table{{json::Optional("revision", &M::Revision), json::Optional("tasks", &M::Tasks),
                                     json::Optional("run", &M::Run, json::kOmitEmpty),
                                     json::Optional("start", &M::Start, json::kOmitEmpty),
                                     json::Optional("history", &M::History, json::kOmitEmpty)},
                                    json::UnknownMembers::kIgnore,
                                    json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

const json::Table<SaveResult>& SaveResult::JsonTable() {
  using M = SaveResult;
  static const json::Table<M> table{{json::Optional("task", &M::Task), json::Optional("revision", &M::Revision)},
                                    json::UnknownMembers::kIgnore,
                                    json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

const json::Table<RevisionResult>& RevisionResult::JsonTable() {
  static const json::Table<RevisionResult> table{{json::Optional("revision", &RevisionResult::Revision)},
                                                 json::UnknownMembers::kIgnore,
                                                 json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

bool bounded(std::string_view text, std::size_t limit) {
  return text.size() <= limit && encoding::IsValidUtf8(text);
}

validation::Result CheckSemantics(std::string_view raw, std::string_view operation) {
  auto message = desktopconnectv3::DecodeTransportMessage(raw);
  if (!message || message->V != 3) return validation::Invalid("AI_MESSAGE_REJECTED");
  if (message->MessageType == "command") return CheckCommand(*message, operation);
  if (message->MessageType == "reply") return CheckReply(*message, raw);
  return validation::Valid();
}

Status validate(ByteView document, std::string_view entry, std::string_view operation,
                const std::optional<boundary::AuthenticatedInputContext>& authenticated,
                const std::optional<boundary::AuthenticatedInputContext>& expected, TransportMessage& out) {
  const std::string op(operation);
  return desktopconnectv3::ValidateTransportWith(
      document, entry, operation, authenticated, expected,
      [op](std::string_view raw) { return CheckSemantics(raw, op); }, out);
}

}  // namespace kiv::clients::contract::desktopconnectaiv3
