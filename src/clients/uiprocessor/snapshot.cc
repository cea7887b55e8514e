#include <map>
#include <mutex>
#include <utility>

#include "base/json/json.h"
#include "clients/uiprocessor/processor.h"

namespace kiv::clients::uiprocessor {

namespace dc2 = contract::desktopconnectv2;

namespace {

constexpr int kSnapshotAttempts = 8;
constexpr std::size_t kMaxSnapshotBytes = 262'144;

struct snapshotJournalFence {
  NativeDocument* document = nullptr;
  std::string contextID;
  std::uint64_t processGeneration = 0;
  std::uint64_t contextGeneration = 0;
  std::uint64_t documentSubscription = 0;
  std::string subscriptionID;
  std::uint64_t subscriptionGeneration = 0;
  std::uint64_t controlGeneration = 0;
  std::uint64_t publicationRevision = 0;
  std::uint64_t snapshotStateRevision = 0;
  std::map<std::string, std::uint64_t, std::less<>> sequences;
  std::map<std::string, bool, std::less<>> topics;
  std::vector<std::string> coveredDeliveryIDs;
  bool overflow = false;
};

bool RevisionAdvancingInFlight(const journal& j) {
  for (const auto& c : j.continuations) {
    if (IsRevisionAdvancingCommand(c->command)) return true;
  }
  return false;
}

std::vector<std::string> BufferedIDs(const journal& j) {
  std::vector<std::string> ids;
  ids.reserve(j.items.size());
  for (const auto& item : j.items) ids.push_back(item.id);
  return ids;
}

Result<snapshotJournalFence> snapshotJournalFenceForDocument(NativeDocument& document) {
  if (!document.Current()) return Fail(ErrNativeDocumentAuthorityUnavailable());
  snapshotJournalFence half;
  half.document = &document;
  half.contextID = document.ContextID;
  half.processGeneration = document.ProcessGeneration;
  half.contextGeneration = document.ContextGeneration;
  half.documentSubscription = document.CurrentSubscriptionGeneration();
  return half;
}

Result<snapshotJournalFence> copySnapshotFenceLocked(const journal& j, NativeDocument& document,
                                                     snapshotJournalFence half) {
  if (RevisionAdvancingInFlight(j) || !j.active || !document.Current() ||
      document.CurrentSubscriptionGeneration() != half.documentSubscription || j.controlGeneration == 0) {
    return Fail(ErrDesktopSnapshotFenceChanged());
  }
  half.subscriptionID = j.subscriptionID;
  half.subscriptionGeneration = j.subscriptionGeneration;
  half.controlGeneration = j.controlGeneration;
  half.publicationRevision = j.publicationRevision;
  half.snapshotStateRevision = j.snapshotStateRevision;
  half.overflow = j.overflow;
  half.sequences = j.sequences;
  half.topics = j.topics;
  half.coveredDeliveryIDs = BufferedIDs(j);
  return half;
}

// Waits for the journal: the caller holds no lock, and a journal another call holds for a moment
// has not changed.
Result<snapshotJournalFence> CaptureSnapshotFence(journal& j, NativeDocument& document) {
  auto half = snapshotJournalFenceForDocument(document);
  if (!half) return half;
  std::lock_guard lock(j.mu);
  return copySnapshotFenceLocked(j, document, std::move(*half));
}

bool matchesLocked(const snapshotJournalFence& f, const journal& j, const NativeDocument& document) {
  return !RevisionAdvancingInFlight(j) && j.active && f.document == &document && document.currentLifetimeAtoms() &&
         document.ContextID == f.contextID && document.ProcessGeneration == f.processGeneration &&
         document.ContextGeneration == f.contextGeneration &&
         document.CurrentSubscriptionGeneration() == f.documentSubscription && j.subscriptionID == f.subscriptionID &&
         j.subscriptionGeneration == f.subscriptionGeneration && j.controlGeneration == f.controlGeneration &&
         j.publicationRevision == f.publicationRevision && j.snapshotStateRevision == f.snapshotStateRevision &&
         j.overflow == f.overflow && j.sequences == f.sequences && j.topics == f.topics &&
         BufferedIDs(j) == f.coveredDeliveryIDs;
}

std::uint64_t FenceSequence(const snapshotJournalFence& f, std::string_view topic) {
  auto it = f.sequences.find(topic);
  return it == f.sequences.end() ? 0 : it->second;
}

// The install step: either a retry (nullopt) or the answer. The caller holds no lock, so the step
// waits for the journal; the document's lock is only tried, as its writers may wait for the journal.
std::optional<Result<DesktopReplyResult>> installSnapshot(const kiv::Context& ctx, NativeDocument& document,
                                                          journal& j, const MutationContinuation& c,
                                                          const std::string& command, const std::string& subscription_id,
                                                          const snapshotJournalFence& fence,
                                                          const std::vector<std::string>& topics,
                                                          const json::Value& snapshot) {
  std::lock_guard lock(j.mu);
  auto [read, held] = document.TryReadLockForNativeStage();
  if (!held) return std::nullopt;
  struct Release {
    NativeStageDocumentReadLock& l;
    ~Release() { l.Release(); }
  } release{read};
  if (ctx.Done()) return Result<DesktopReplyResult>(Fail(*ctx.Err()));
  if (!matchesLocked(fence, j, document) || !c.currentLocked()) return std::nullopt;
  DesktopReplyResult result;
  if (command == "desktop.snapshot") {
    result.Snapshot = snapshot;
    return result;
  }
  auto generation = document.advanceSubscriptionGeneration();
  if (!generation) return Result<DesktopReplyResult>(Fail(generation.error()));
  if (command == "desktop.subscribe") {
    j.subscriptionID = subscription_id;
    j.subscriptionGeneration = *generation;
    j.topics.clear();
    for (const auto& t : topics) j.topics[t] = true;
  } else {
    const std::uint64_t old = j.subscriptionGeneration;
    j.subscriptionGeneration = *generation;
    j.completedResyncControl = j.controlGeneration;
    j.completedResyncFrom = old;
    j.completedResyncTo = *generation;
  }
  j.items.clear();
  j.bufferedBytes = 0;
  j.overflow = false;
  result.Subscription = json::Value(json::Object{
      {"subscriptionId", json::Value(j.subscriptionID)},
      {"subscriptionGeneration", json::Value(static_cast<std::int64_t>(*generation))},
      {"snapshot", snapshot},
  });
  return result;
}

}  // namespace

Result<DesktopReplyResult> Processor::executeFencedSnapshot(const kiv::Context& ctx,
                                                            const std::shared_ptr<NativeDocument>& document,
                                                            const std::shared_ptr<journal>& j,
                                                            const DesktopConnectCommand& command) {
  const std::string& name = command.Command;
  std::vector<std::string> topics;
  std::string subscription_id;
  if (name == "desktop.subscribe") {
    if (!command.Request.Subscribe) return Fail(ErrDesktopSubscriptionRejected());
    topics = command.Request.Subscribe->Topics;
    auto id = newNativeID("subscription");
    if (!id) return Fail(id.error());
    subscription_id = std::move(*id);
  }
  std::shared_ptr<MutationContinuation> c;
  std::vector<std::shared_ptr<MutationContinuation>> collected;
  std::optional<Error> cause;
  {
    std::unique_lock lock(j->mu);
    if (!j->active || !document->Current() || j->continuations.size() >= kMaxContinuations) {
      return Fail(ErrDesktopSnapshotFenceChanged());
    }
    if (name == "desktop.resync") {
      const auto& sub = command.Request.Subscription;
      if (!sub || sub->SubscriptionID != j->subscriptionID || sub->SubscriptionGeneration < 0 ||
          static_cast<std::uint64_t>(sub->SubscriptionGeneration) != j->subscriptionGeneration) {
        return Fail(ErrDesktopResyncRejected());
      }
      subscription_id = sub->SubscriptionID;
    }
    const std::uint64_t remembered_subscription = j->subscriptionGeneration;
    const std::uint64_t remembered_control = j->controlGeneration;
    if (name != "desktop.snapshot") {
      AdvancePageGeneration(j->controlGeneration);
      if (j->controlGeneration == 0) j->active = false;
      for (const auto& held : j->continuations) {
        if (!held->controlIngress || !j->active) collected.push_back(held);
      }
      if (name == "desktop.resync") {
        cause = ErrSameDocumentResyncRetirement();
        for (const auto& held : collected) {
          if (held->ingress && held->command == "desktop.intent.prepare" && j->active && !held->context.Done() &&
              !held->parentContext.Done() && held->controlGeneration == remembered_control &&
              held->subscription == remembered_subscription && held->document == document && document->Current() &&
              held->identity == document->TransportIdentity() && held->nativeWindow == document->NativeWindow) {
            held->resyncRetirementControl = j->controlGeneration;
          }
        }
      }
    }
    if (!j->active) {
      lock.unlock();
      for (const auto& held : collected) held->cancelWithCause(cause);
      return Fail(ErrDesktopSnapshotFenceChanged());
    }
    c = MutationContinuation::newMutationContinuation(&ctx, document, name, command.OpID, command.RequestNonce(),
                                                      ContinuationCapture{{}, {}, nullptr, j->controlGeneration});
    c->journal_ref = j;
    j->continuations.insert(c);
  }
  for (const auto& held : collected) held->cancelWithCause(cause);
  struct Finish {
    Processor* p;
    journal& j;
    const std::shared_ptr<MutationContinuation>& c;
    ~Finish() { p->finishMutationContinuation(j, c); }
  } finish{this, *j, c};

  DesktopConnectCommand fallback;
  fallback.V = 2;
  fallback.MessageType = "command";
  fallback.OpID = command.OpID;
  fallback.Command = "desktop.snapshot";
  fallback.Request.Context =
      dc2::DesktopContextRequest{static_cast<std::int64_t>(document->ContextGeneration), command.RequestNonce()};

  auto* fenced = dynamic_cast<FencedSnapshotHost*>(host.get());
  if (fenced && !fenced->WorkspaceSnapshotEnabled()) fenced = nullptr;

  for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
    if (c->Context().Done()) return Fail(*c->Context().Err());
    auto fence = CaptureSnapshotFence(*j, *document);
    if (!fence) {
      if (Is(fence.error(), ErrDesktopSnapshotFenceChanged())) continue;
      return Fail(fence.error());
    }
    json::Value snapshot;
    std::shared_ptr<SnapshotSeal> seal;
    if (fenced) {
      auto sealed = fenced->SnapshotForIPC(c->Context(), *document, false);
      if (!sealed) {
        if (Is(sealed.error(), ErrDesktopSnapshotFenceChanged())) continue;
        return Fail(sealed.error());
      }
      if (!sealed->seal) return Fail(ErrDesktopSnapshotSealUnavailable());
      snapshot = std::move(sealed->snapshot);
      seal = std::move(sealed->seal);
    } else {
      auto reply = host->Execute(c->Context(), *document, fallback);
      if (!reply) {
        if (Is(reply.error(), ErrDesktopSnapshotFenceChanged())) continue;
        return reply;
      }
      if (reply->Failure) return reply;
      if (!reply->Snapshot) return Fail(ErrDesktopSnapshotUnavailable());
      snapshot = std::move(*reply->Snapshot);
    }
    const std::string encoded = json::Encode(snapshot, {});
    if (encoded.size() > kMaxSnapshotBytes) return Fail(ErrDesktopSnapshotUnavailable());
    auto decoded = json::DecodeStrict(
        encoded, json::Limits(kMaxSnapshotBytes, 64, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
    if (!decoded) return Fail(decoded.error());
    snapshot = std::move(*decoded);
    if (json::Object* o = snapshot.if_object()) {
      json::Object marks{
          {"desktop.capabilities", json::Value(static_cast<std::int64_t>(FenceSequence(*fence, "desktop.capabilities")))},
          {"desktop.library", json::Value(static_cast<std::int64_t>(FenceSequence(*fence, "desktop.library")))},
          {"desktop.credentials", json::Value(static_cast<std::int64_t>(FenceSequence(*fence, "desktop.credentials")))},
          {"desktop.vault", json::Value(static_cast<std::int64_t>(FenceSequence(*fence, "desktop.vault")))},
          {"desktop.sessions", json::Value(static_cast<std::int64_t>(FenceSequence(*fence, "desktop.sessions")))},
          {"desktop.prompts", json::Value(static_cast<std::int64_t>(FenceSequence(*fence, "desktop.prompts")))},
      };
      if (json::Value* existing = snapshot.Find("topicWatermarks")) {
        *existing = json::Value(std::move(marks));
      } else {
        o->push_back(json::Member{"topicWatermarks", json::Value(std::move(marks))});
      }
    }
    // The check runs once; a second call, or a seal that answers without running it, is a
    // changed fence.
    bool ran = false;
    std::optional<Error> recorded;
    auto check = [&]() -> Status {
      if (ran) {
        recorded = ErrDesktopSnapshotFenceChanged();
        return Fail(*recorded);
      }
      ran = true;
      if (c->Context().Done()) {
        recorded = *c->Context().Err();
        return Fail(*recorded);
      }
      // Under a seal the host holds its own lock, so the journal is only tried there; without one
      // no lock is held and a journal that is only busy is waited for.
      std::unique_lock lock(j->mu, std::defer_lock);
      if (seal) {
        (void)lock.try_lock();
      } else {
        lock.lock();
      }
      if (!lock.owns_lock() || !matchesLocked(*fence, *j, *document) || !c->currentLocked()) {
        recorded = ErrDesktopSnapshotFenceChanged();
        return Fail(*recorded);
      }
      return Ok();
    };
    Status checked = seal ? seal->Apply(check) : check();
    if (checked && (!ran || recorded)) checked = Fail(ErrDesktopSnapshotFenceChanged());
    if (!checked) {
      if (Is(checked.error(), ErrDesktopSnapshotFenceChanged())) continue;
      return Fail(checked.error());
    }
    auto installed =
        installSnapshot(c->Context(), *document, *j, *c, name, subscription_id, *fence, topics, snapshot);
    if (!installed) continue;
    return std::move(*installed);
  }
  return Fail(ErrDesktopSnapshotFenceChanged());
}

}  // namespace kiv::clients::uiprocessor
