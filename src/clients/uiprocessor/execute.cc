#include <limits>
#include <mutex>
#include <utility>

#include "base/json/json.h"
#include "clients/clientdiagnostics/rows.h"
#include "clients/uiprocessor/processor.h"
#include "p2p/version.h"

namespace kiv::clients::uiprocessor {

namespace dc2 = contract::desktopconnectv2;

namespace {

// The commands that change the connection library.
bool IsLibraryWrite(std::string_view command) {
  return command == "library.profile.delete" || command == "library.sshProfile.save" ||
         command == "library.vncProfile.save" || command == "library.rdpProfile.save";
}

bool IsWorkspace(std::string_view command) {
  return command == "sessions.dock" || command == "workspace.ack" || command == "chrome.regions" ||
         command == "sessions.focus" || command == "sessions.arrange" || command == "workspace.accept" ||
         command == "workspace.withdraw";
}

// Cancels without a cause, after every lock is released.
void CancelAll(const std::vector<std::shared_ptr<MutationContinuation>>& collected, const std::optional<Error>& cause) {
  for (const auto& c : collected) c->cancelWithCause(cause);
}

// The continuations a control advance retires: all but the control ingresses, or all once the
// journal is inactive. The caller holds the journal lock.
std::vector<std::shared_ptr<MutationContinuation>> CollectRetired(const journal& j) {
  std::vector<std::shared_ptr<MutationContinuation>> out;
  for (const auto& c : j.continuations) {
    if (!c->controlIngress || !j.active) out.push_back(c);
  }
  return out;
}

}  // namespace

void Processor::finishMutationContinuation(journal& j, const std::shared_ptr<MutationContinuation>& c) {
  bool expected = false;
  if (!c || !c->finishOnce.compare_exchange_strong(expected, true)) return;
  c->cancelWithCause(std::nullopt);
  {
    std::lock_guard lock(j.mu);
    if (IsRevisionAdvancingCommand(c->command)) {
      if (j.snapshotStateRevision == std::numeric_limits<std::uint64_t>::max()) {
        j.active = false;
      } else {
        ++j.snapshotStateRevision;
      }
    }
    c->done.Fire();
    j.continuations.erase(c);
  }
  if (c->document) {
    if (auto r = c->document->AttachedRetirement()) r->notify();
  }
}

Result<DesktopReplyResult> Processor::unsubscribe(NativeDocument& document, journal& j,
                                                  const dc2::DesktopSubscriptionRequest* request) {
  if (!request || request->SubscriptionID != j.subscriptionID || request->SubscriptionGeneration < 0 ||
      static_cast<std::uint64_t>(request->SubscriptionGeneration) != j.subscriptionGeneration) {
    return Fail(ErrDesktopUnsubscribeRejected());
  }
  auto generation = document.advanceSubscriptionGeneration();
  if (!generation) return Fail(generation.error());
  j.subscriptionID.clear();
  j.topics.clear();
  j.items.clear();
  j.bufferedBytes = 0;
  j.overflow = false;
  DesktopReplyResult result;
  result.Unsubscribe = json::Value(json::Object{{"disposed", json::Value(true)},
                                                {"subscriptionGeneration", json::Value(static_cast<std::int64_t>(*generation))}});
  return result;
}

Result<DesktopReplyResult> Processor::execute(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document,
                                              DesktopConnectCommand command) {
  return execute(ctx, document, std::make_shared<const DesktopConnectCommand>(std::move(command)));
}

Result<DesktopReplyResult> Processor::execute(const kiv::Context& ctx, const std::shared_ptr<NativeDocument>& document,
                                              std::shared_ptr<const DesktopConnectCommand> owned) {
  const DesktopConnectCommand& command = *owned;
  const auto& request = command.Request;
  if (IsWorkspace(command.Command) || (request.PrepareIntent && IsWorkspace(request.PrepareIntent->RequestedCommand))) {
    return Fail(ErrWorkspaceDisabled());
  }
  if (!document || !document->Current() || !presentationDocumentCurrent(document.get()) || ctx.Done()) {
    return Fail(ErrNativeDocumentAuthorityUnavailable());
  }
  std::shared_ptr<journal> j = JournalFor(document.get());
  if (!j) return Fail(ErrNativeDocumentAuthorityUnavailable());
  if (request.PrepareIntent && !methodForCommand(request.PrepareIntent->RequestedCommand)) {
    return Fail(ErrDesktopCommandUnavailable());
  }
  if (version == 2 && !vncDomain && request.NativeInteraction &&
      request.NativeInteraction->Action.Kind == "credential.vncPassword.create") {
    return Fail(ErrVNCDomainUnavailable());
  }
  const std::string& name = command.Command;
  if (name == "desktop.delivery.read") {
    return j->read(*document, request.ReadDeliveries ? &*request.ReadDeliveries : nullptr);
  }
  if (name == "desktop.bootstrap") {
    DesktopReplyResult result;
    result.Bootstrap = json::Value(json::Object{
        {"productVersion", json::Value(json::Object{{"display", json::Value(p2p::Display())},
                                                    {"full", json::Value(p2p::Version())}})},
        {"ready", json::Value(true)},
        {"catalogDigest", json::Value(catalogDigest())},
        {"contextId", json::Value(document->ContextID)},
        {"contextGeneration", json::Value(static_cast<std::int64_t>(document->ContextGeneration))},
        {"processGeneration", json::Value(static_cast<std::int64_t>(document->ProcessGeneration))},
        {"subscriptionGeneration", json::Value(static_cast<std::int64_t>(document->CurrentSubscriptionGeneration()))},
    });
    return result;
  }
  if (name == "desktop.snapshot" || name == "desktop.subscribe" || name == "desktop.resync") {
    return executeFencedSnapshot(ctx, document, j, command);
  }

  std::unique_lock lock(j->mu);
  if (!j->active || !document->Current()) return Fail(ErrOriginalIPCDocumentDrainPending());
  if (name == "desktop.unsubscribe") {
    auto result = unsubscribe(*document, *j, request.Subscription ? &*request.Subscription : nullptr);
    if (!result) return result;
    AdvancePageGeneration(j->controlGeneration);
    if (j->controlGeneration == 0) j->active = false;
    auto collected = CollectRetired(*j);
    lock.unlock();
    CancelAll(collected, std::nullopt);
    return result;
  }
  if (j->continuations.size() >= kMaxContinuations) return Fail(ErrIPCContinuationCapacityExhausted());
  const std::uint64_t control = j->controlGeneration;
  ContinuationCapture capture;
  capture.controlGeneration = control;
  const bool mutating = IsMutatingCommand(name);
  if (mutating) {
    auto permit = j->consumeIntentPermit(now->Now(), command);
    if (name == "library.profile.delete") {
      clientdiagnostics::Row row;
      row.Stage = 3;
      row.Error = permit ? 0 : 2;
      if (permit && *permit) row.RelatedAttempt = (*permit)->DiagnosticAttempt().value_or(0);
      clientdiagnostics::Record(&ctx, row);
    }
    if (!permit) return Fail(permit.error());
    auto intent = mutatingIntent(command);
    if (!intent || j->snapshotStateRevision == std::numeric_limits<std::uint64_t>::max()) {
      if (intent) j->active = false;
      return Fail(ErrDesktopSnapshotFenceChanged());
    }
    // The admission advances the revision before the permit test: a refused library write has
    // still consumed its intent and moved the snapshot fences.
    ++j->snapshotStateRevision;
    if (loginUnion && IsLibraryWrite(name) && !*permit) return Fail(ErrLibraryWriteAuthorityUnavailable());
    capture.action = Bytes(AsBytes(intent->action).begin(), AsBytes(intent->action).end());
    capture.writePermit = *permit;
  }
  // The continuation keeps the decoded command itself: the decoder fills exactly the one request
  // branch of the command, so its JSON always encodes, and it is made only when asked for.
  capture.command = std::move(owned);
  auto c = MutationContinuation::newMutationContinuation(&ctx, document, name, command.OpID, command.RequestNonce(),
                                                         std::move(capture));
  c->journal_ref = j;
  j->continuations.insert(c);
  lock.unlock();

  struct Finish {
    Processor* p;
    journal& j;
    const std::shared_ptr<MutationContinuation>& c;
    ~Finish() { p->finishMutationContinuation(j, c); }
  } finish{this, *j, c};

  if (!c->Current()) return Fail(ErrDesktopSnapshotFenceChanged());
  if (name == "desktop.intent.prepare") {
    // With the sign-in union a library write's intent carries the host's write permit.
    std::shared_ptr<LibraryWritePermit> permit;
    const std::string requested = request.PrepareIntent ? request.PrepareIntent->RequestedCommand : std::string();
    if (loginUnion && IsLibraryWrite(requested)) {
      auto* writes = dynamic_cast<LibraryWriteHost*>(host.get());
      if (writes == nullptr) return Fail(ErrLibraryWriteAuthorityUnavailable());
      const bool deletion = requested == "library.profile.delete";
      const kiv::Context prepare_ctx = deletion ? clientdiagnostics::With(&c->Context(), 1) : c->Context();
      if (deletion) {
        clientdiagnostics::Row row;
        row.Stage = 3;
        clientdiagnostics::Record(&prepare_ctx, row);
      }
      Result<std::shared_ptr<LibraryWritePermit>> prepared = writes->PrepareLibraryWrite(prepare_ctx, *document);
      const bool held = prepared && *prepared;
      if (deletion) {
        clientdiagnostics::Row row;
        row.Stage = 3;
        row.Error = held ? 0 : 2;
        clientdiagnostics::Record(&prepare_ctx, row);
      }
      if (!held) return Fail(ErrLibraryWriteAuthorityUnavailable());
      permit = std::move(*prepared);
    }
    std::lock_guard held(j->mu);
    if (!c->currentLocked()) return Fail(ErrDesktopSnapshotFenceChanged());
    return j->prepareIntent(now->Now(), request.PrepareIntent ? &*request.PrepareIntent : nullptr, {permit});
  }
  const kiv::Context domain = mutating ? WithExecutionContinuation(c->Context(), c) : c->Context();
  auto result = host->Execute(domain, *document, command);
  if (!result || result->Failure) return result;
  if (!c->currentForReply()) return Fail(ErrDesktopSnapshotFenceChanged());
  return result;
}

}  // namespace kiv::clients::uiprocessor
