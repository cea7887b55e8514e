// The sign-in union: enabling it, its dispatch path over the desktop-connect v3 contract, and the
// enrichment of v3 snapshots with the pending prompts, the account and the sync status.
#include "clients/uiprocessor/signin.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>

#include "base/encoding/utf8.h"
#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "clients/contract/clientconnectv3/catalog.h"
#include "clients/contract/desktopconnectaiv3/validate.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "clients/contract/desktopconnectv3/selection.h"
#include "clients/contract/desktopconnectv3/validate.h"
#include "clients/uiprocessor/certificate.h"
#include "clients/uiprocessor/processor.h"

namespace kiv::clients::uiprocessor {

KIV_DEFINE_SENTINEL(ErrLoginSnapshotProviderUnavailable, "login snapshot provider unavailable")
KIV_DEFINE_SENTINEL(ErrLoginSnapshotProviderAlreadyInstalled, "login snapshot provider already installed")
KIV_DEFINE_SENTINEL(ErrSyncSnapshotProviderUnavailable, "sync snapshot provider unavailable")
KIV_DEFINE_SENTINEL(ErrSyncSnapshotProviderAlreadyInstalled, "sync snapshot provider already installed")
KIV_DEFINE_SENTINEL(ErrLoginSnapshotUnavailable, "login snapshot unavailable")
KIV_DEFINE_SENTINEL(ErrAIJournalUnavailable, "AI journal unavailable")
KIV_DEFINE_SENTINEL(ErrAIOwnerUnavailable, "AI owner unavailable")
KIV_DEFINE_SENTINEL(ErrAIFamilyMismatch, "AI family mismatch")
KIV_DEFINE_SENTINEL(ErrAIExecutionFamilyMismatch, "AI execution family mismatch")
KIV_DEFINE_SENTINEL(ErrSignedSyncLandingUnavailable, "signed sync landing unavailable")

namespace {

namespace dc2 = contract::desktopconnectv2;
namespace dc3 = contract::desktopconnectv3;
namespace dcai = contract::desktopconnectaiv3;
namespace cc3 = contract::clientconnectv3;

constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1
constexpr std::uint64_t kMaxSyncCount = 2147483647ULL;          // 2^31 - 1

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

json::Value U64(std::uint64_t v) { return json::Value(static_cast<std::int64_t>(v)); }

void SetMember(json::Object& object, std::string_view name, json::Value value) {
  for (auto& m : object) {
    if (m.name == name) {
      m.value = std::move(value);
      return;
    }
  }
  object.push_back(json::Member{std::string(name), std::move(value)});
}

// Members in ascending name order at every level.
void SortMembers(json::Value& v) {
  if (auto* o = v.if_object()) {
    std::stable_sort(o->begin(), o->end(), [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
    for (auto& m : *o) SortMembers(m.value);
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) SortMembers(e);
  }
}

json::Value HostKeyPromptObject(const prompts::Prompt& p) {
  const bool changed = !p.Request.PreviousFingerprint.empty();
  json::Object o{
      {"kind", json::Value("sshHostKey")},
      {"promptId", json::Value(p.ID)},
      {"sessionId", json::Value(p.owner.Session)},
      {"generation", U64(p.owner.Generation)},
      {"host", json::Value(p.Request.Host)},
      {"port", json::Value(static_cast<std::int64_t>(p.Request.Port))},
      {"algorithm", json::Value(p.Request.Algorithm)},
      {"sha256Fingerprint", json::Value(p.Request.SHA256Fingerprint)},
      {"change", json::Value(changed ? "changed" : "unknown")},
      {"createdAt", json::Value(certificateTimestamp(p.CreatedAt))},
      {"expiresAt", json::Value(certificateTimestamp(p.ExpiresAt))},
  };
  if (changed) o.push_back({"previousFingerprint", json::Value(p.Request.PreviousFingerprint)});
  return json::Value(std::move(o));
}

json::Value AccountObject(const LoginProjection& p) {
  json::Object o{{"state", json::Value(p.State)}, {"accountEpoch", U64(p.AccountEpoch)}};
  if (!p.DisplayLabel.empty()) o.push_back({"displayLabel", json::Value(p.DisplayLabel)});
  return json::Value(std::move(o));
}

json::Value SyncObject(const SyncV3Status& s) {
  json::Object o{
      {"state", json::Value(s.State)},
      {"requestedEnabled", json::Value(s.RequestedEnabled)},
      {"pendingCount", U64(s.PendingCount)},
      {"conflictCount", U64(s.ConflictCount)},
      {"snapshotGeneration", U64(s.SnapshotGeneration)},
  };
  if (s.LastSuccessAt) o.push_back({"lastSuccessAt", json::Value(*s.LastSuccessAt)});
  if (s.FailureCode) o.push_back({"failureCode", json::Value(*s.FailureCode)});
  return json::Value(std::move(o));
}

bool IsSnapshotCommand(std::string_view command) {
  return command == "desktop.snapshot" || command == "desktop.subscribe" || command == "desktop.resync";
}

}  // namespace

Status ValidateLoginProjection(const LoginProjection& p) {
  if (p.State != "signedOut" && p.State != "signedIn" && p.State != "refreshRequired") {
    return Fail(ErrLoginSnapshotUnavailable());
  }
  if (p.AccountEpoch > kMaxSafeInteger) return Fail(ErrLoginSnapshotUnavailable());
  if (!p.DisplayLabel.empty() && (!encoding::IsValidUtf8(p.DisplayLabel) || CodePoints(p.DisplayLabel) > 256)) {
    return Fail(ErrLoginSnapshotUnavailable());
  }
  return Ok();
}

std::optional<Time> ParseSyncV3Timestamp(std::string_view text) {
  // The shape first, so that only the one millisecond UTC form reaches the RFC 3339 reader, which
  // refuses what is no real instant (30 February, hour 24, month 13).
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  Result<Time> t = timefmt::Parse(text);
  if (!t) return std::nullopt;
  return *t;
}

std::string FormatSyncV3Timestamp(Time t) {
  const std::int64_t ms = t.UnixMillis();
  const std::int64_t days = ms >= 0 ? ms / 86'400'000 : -((-ms - 1) / 86'400'000) - 1;
  const std::int64_t rest = ms - days * 86'400'000;
  const timefmt::CivilDate d = timefmt::CivilFromDays(days);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(d.year),
                d.month, d.day, static_cast<long long>(rest / 3'600'000), static_cast<long long>(rest / 60'000 % 60),
                static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
  return buf;
}

bool validSyncV3Timestamp(std::string_view text) {
  auto t = ParseSyncV3Timestamp(text);
  return t && FormatSyncV3Timestamp(*t) == text;
}

bool ValidSyncV3FailureCode(std::string_view text) {
  if (text.empty() || text.size() > 128 || text[0] < 'A' || text[0] > 'Z') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

Status validateSyncV3Status(const SyncV3Status& s) {
  static constexpr std::string_view kStates[] = {"disabled", "signedOut", "locked", "idle", "pulling",
                                                 "pushing", "offline", "readOnly", "authenticationRequired",
                                                 "updateRequired", "sizeBlocked", "mergeConflict", "deleting"};
  if (std::find(std::begin(kStates), std::end(kStates), s.State) == std::end(kStates)) {
    return Fail(ErrSignedSyncLandingUnavailable());
  }
  if (s.AccountEpoch > kMaxSafeInteger || s.PendingCount > kMaxSyncCount || s.ConflictCount > kMaxSyncCount ||
      s.SnapshotGeneration < 1 || s.SnapshotGeneration > kMaxSafeInteger) {
    return Fail(ErrSignedSyncLandingUnavailable());
  }
  if (s.LastSuccessAt && !validSyncV3Timestamp(*s.LastSuccessAt)) return Fail(ErrSignedSyncLandingUnavailable());
  if (s.FailureCode && !ValidSyncV3FailureCode(*s.FailureCode)) return Fail(ErrSignedSyncLandingUnavailable());
  return Ok();
}

SyncV3Status DisabledSyncStatus(std::uint64_t account_epoch) {
  SyncV3Status s;
  s.AccountEpoch = account_epoch;
  s.State = "disabled";
  s.SnapshotGeneration = 1;
  return s;
}

Status Processor::EnableLoginUnion(LoginSnapshotProvider provider) {
  if (version != 3 || !provider) return Fail(ErrLoginSnapshotProviderUnavailable());
  std::unique_lock lock(mu);
  if (loginUnion || loginSnapshot || nativeWorkspaceBound || !documents.empty()) {
    return Fail(ErrLoginSnapshotProviderAlreadyInstalled());
  }
  loginSnapshot = std::move(provider);
  loginUnion = true;
  return Ok();
}

Status Processor::EnableSyncUnion(SyncSnapshotProvider provider) {
  if (version != 3 || !provider) return Fail(ErrSyncSnapshotProviderUnavailable());
  std::unique_lock lock(mu);
  if (!loginUnion || syncSnapshot || nativeWorkspaceBound || !documents.empty()) {
    return Fail(ErrSyncSnapshotProviderAlreadyInstalled());
  }
  syncSnapshot = std::move(provider);
  return Ok();
}

Result<std::string> Processor::enrichV3Snapshot(std::string_view reply, NativeDocument& document,
                                                std::string_view command) {
  auto decoded = json::DecodeStrict(reply, json::Limits(reply.size() + 1, 256, {json::DepthRule::Scalars::kDoNotCount,
                                                                                json::DepthRule::Root::kLevel1}));
  if (!decoded || !decoded->is_object()) return Fail(ErrDesktopSnapshotUnavailable());
  json::Value* result = decoded->Find("result");
  if (!result || !result->is_object()) return Fail(ErrDesktopSnapshotUnavailable());
  json::Value* snapshot = result;
  if (command != "desktop.snapshot") {
    snapshot = result->Find("snapshot");
    if (!snapshot || !snapshot->is_object()) return Fail(ErrDesktopSnapshotUnavailable());
  }

  auto space = promptNamespace(document);
  if (!space) return Fail(space.error());
  std::vector<prompts::Prompt> pending;
  if (broker) pending = broker->Snapshot(space->first, space->second);
  std::vector<std::pair<std::string, json::Value>> listed;
  listed.reserve(pending.size());
  for (const auto& p : pending) {
    if (p.Certificate) {
      prompts::Event event;
      event.prompt = p;
      event.Certificate = p.Certificate;
      auto record = certificatePromptDataV3(event);
      if (!record) return Fail(record.error());
      // The record's JSON form, read back as a plain object.
      auto object = json::DecodeStrict(json::Encode(*record, {}), json::Limits(1 << 20, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                                                           json::DepthRule::Root::kLevel1}));
      if (!object) return Fail(object.error());
      listed.emplace_back(p.ID, std::move(*object));
    } else {
      listed.emplace_back(p.ID, HostKeyPromptObject(p));
    }
  }
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Array list;
  for (auto& [id, object] : listed) list.push_back(std::move(object));
  SetMember(*snapshot->if_object(), "prompts", json::Value(std::move(list)));

  if (loginUnion) {
    LoginSnapshotProvider login;
    SyncSnapshotProvider sync;
    {
      std::shared_lock lock(mu);
      login = loginSnapshot;
      sync = syncSnapshot;
    }
    if (!login || !sync) return Fail(ErrLoginSnapshotUnavailable());
    auto account = login();
    if (!account || !ValidateLoginProjection(*account)) return Fail(ErrLoginSnapshotUnavailable());
    auto status = sync();
    SyncV3Status shown = status && validateSyncV3Status(*status) ? *status : DisabledSyncStatus(account->AccountEpoch);
    SetMember(*snapshot->if_object(), "account", AccountObject(*account));
    SetMember(*snapshot->if_object(), "sync", SyncObject(shown));
    json::Value* watermarks = snapshot->Find("topicWatermarks");
    if (!watermarks || !watermarks->is_object()) return Fail(ErrLoginSnapshotUnavailable());
    SetMember(*watermarks->if_object(), "account", U64(0));
    SetMember(*watermarks->if_object(), "sync", U64(0));
    if (aiUnion) {
      std::shared_ptr<journal> j = JournalFor(&document);
      if (!j) return Fail(ErrAIJournalUnavailable());
      std::uint64_t tasks = 0;
      {
        std::lock_guard jl(j->mu);
        if (auto it = j->sequences.find("tasks"); it != j->sequences.end()) tasks = it->second;
      }
      SetMember(*watermarks->if_object(), "tasks", U64(tasks));
    }
  }
  SortMembers(*decoded);
  return json::Encode(*decoded, {});
}

Status Processor::EnableAIUnion(std::shared_ptr<TaskOwner> owner) {
  if (!owner) return Fail(ErrAIOwnerUnavailable());
  std::unique_lock lock(mu);
  if (version != 3 || !loginUnion || !cc3::IsAI(variant) || aiUnion || !documents.empty()) {
    return Fail(ErrAIFamilyMismatch());
  }
  aiUnion = true;
  tasksOwner = std::move(owner);
  return Ok();
}

Status Processor::EnableTaskExecution(std::shared_ptr<TaskExecution> owner) {
  std::unique_lock lock(mu);
  if (!owner || !aiUnion || taskExecution || !documents.empty()) return Fail(ErrAIExecutionFamilyMismatch());
  taskExecution = std::move(owner);
  return Ok();
}

bool Processor::AIUnion() const {
  std::shared_lock lock(mu);
  return aiUnion;
}

bool Processor::TasksOwnerInstalled() const {
  std::shared_lock lock(mu);
  return tasksOwner != nullptr;
}

// A v3 reply is checked against the contract the page speaks: the AI union's, the sign-in
// union's, or the client-connect v3 contract.
Status Processor::validateV3Reply(ByteView reply, const std::optional<AuthenticatedInputContext>& primary,
                                  const std::optional<AuthenticatedInputContext>& secondary) const {
  if (aiUnion) return ValidateAIReply(reply, {primary, secondary});
  if (loginUnion) {
    dc3::TransportMessage checked;
    return dc3::validate(reply, dc3::ReplyEntryID(), "ipc.desktop-connect-v3.reply", primary, secondary, checked);
  }
  return cc3::CheckReplyDocument(reply, primary, secondary);
}

Status Processor::ValidateAIReply(ByteView reply, const AuthorityContexts& contexts) const {
  dc3::TransportMessage checked;
  return dcai::validate(reply, dc3::AIReplyEntryID(), "ipc.desktop-connect-ai-v3.reply", contexts.first,
                        contexts.second, checked);
}

Result<std::string> Processor::RouteTasks(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document,
                                          const Method& method, const json::Value& request,
                                          const AuthorityContexts& contexts, bool prepare) {
  TaskCall call;
  std::shared_ptr<TaskOwner> owner;
  {
    std::shared_lock lock(mu);
    owner = tasksOwner;
    call.execution = taskExecution;
    if (auto it = journals.find(document.get()); it != journals.end()) call.document_journal = it->second;
  }
  if (!call.document_journal) return Fail(ErrAIJournalUnavailable());
  {
    std::lock_guard lock(call.document_journal->mu);
    call.state = call.document_journal->tasks;
  }
  if (!owner || !call.state) return Fail(ErrAIJournalUnavailable());
  call.processor = shared_from_this();
  call.document = document;
  call.method = method;
  call.request = request;
  call.contexts = contexts;
  return prepare ? owner->prepareTaskIntent(ctx, call) : owner->dispatchTasks(ctx, call);
}

Result<std::string> Processor::dispatchLoginUnionV3(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document,
                                                    ByteView bytes, const AuthorityContexts& contexts,
                                                    const Method& method) {
  const std::span<const bool> no_ai;
  dc3::TransportMessage transport;
  if (aiUnion) {
    if (auto s = dcai::validate(bytes, dc3::AICommandEntryID(), method.Operation, contexts.first, contexts.second,
                                transport);
        !s || transport.Command != method.Command) {
      return Fail(ErrDesktopCommandRejected());
    }
    // Task commands, and intents prepared for one, belong to the task handlers.
    if (method.Command.starts_with("tasks.")) return RouteTasks(ctx, document, method, transport.Request, contexts, false);
    if (method.Command == "desktop.intent.prepare") {
      const json::Value* requested = transport.Request.is_object() ? transport.Request.Find("requestedCommand") : nullptr;
      if (requested && requested->if_string() && requested->if_string()->starts_with("tasks.")) {
        return RouteTasks(ctx, document, method, transport.Request, contexts, true);
      }
    }
  } else {
    auto selection = dc3::SelectCommandEntry(AsText(bytes), method.Operation, no_ai);
    if (!selection) return Fail(selection.error());
    if (auto s = dc3::validate(bytes, dc3::CommandEntryID(), method.Operation, contexts.first, contexts.second, transport);
        !s || transport.Command != method.Command) {
      return Fail(ErrDesktopCommandRejected());
    }
  }
  auto command = dc2::DecodeDesktopConnectCommand(AsText(bytes));
  if (!command || command->V != 3 || command->RequestNonce().empty()) return Fail(ErrDesktopCommandRejected());
  if (auto s = validateDocumentCommand(*document, BootstrapDigests(command->Command), *command); !s) {
    return Fail(s.error());
  }
  auto result = execute(ctx, document, *command);
  if (!result || !document->Current()) return Fail(ErrDesktopCommandRejected());
  auto text = BuildReply(document, method, *command, *result, 3);
  if (!text) return text;
  if (IsSnapshotCommand(command->Command)) {
    auto enriched = enrichV3Snapshot(*text, *document, command->Command);
    if (!enriched) return Fail(ErrDesktopSnapshotUnavailable());
    text = std::move(*enriched);
  }
  Status checked_reply = Ok();
  if (aiUnion) {
    checked_reply = ValidateAIReply(AsBytes(*text), contexts);
  } else {
    // The reply's check stands on the command's entry selection, which was made above from the
    // same bytes and operation and let the command through: selecting again could only repeat it.
    dc3::TransportMessage checked;
    checked_reply = dc3::validate(AsBytes(*text), dc3::ReplyEntryID(), "ipc.desktop-connect-v3.reply", contexts.first,
                                  contexts.second, checked);
  }
  if (!checked_reply) {
    return Fail(Error::Wrap("desktop reply rejected: ", checked_reply.error()).Because(ErrDesktopReplyRejected()));
  }
  MarkCoreReadyAfter(command->Command, !result->Failure, *document);
  return text;
}

}  // namespace kiv::clients::uiprocessor
