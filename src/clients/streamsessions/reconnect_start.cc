#include "clients/streamsessions/reconnect_start.h"

#include <mutex>
#include <optional>
#include <utility>

#include "clients/engine/diagnostic.h"
#include "clients/profile/metadata.h"
#include "clients/ruri/errors.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::streamsessions {
namespace {

constexpr std::string_view kStreamProvider = "stream";

// The cycle's view of its session record, the Runtime and the session manager.
class RuntimeReconnectSession final : public ReconnectSession {
 public:
  RuntimeReconnectSession(desktopstate::Runtime& runtime, ReconnectStartParts parts,
                          std::shared_ptr<desktopstate::Document> document,
                          std::shared_ptr<desktopstate::sessionMeta> record, std::string profile_id,
                          std::int64_t expected_revision, std::shared_ptr<ruzOzarReconnect> cycle)
      : runtime_(runtime),
        parts_(std::move(parts)),
        document_(std::move(document)),
        record_(std::move(record)),
        profile_(std::move(profile_id)),
        revision_(expected_revision),
        cycle_(std::move(cycle)) {}

  bool IsStream() const override { return record_->provider == kStreamProvider; }
  std::optional<sessions::Snapshot> Snapshot() override { return runtime_.Sessions->Snapshot(record_->id); }
  sessions::Subscription Subscribe() override { return runtime_.Sessions->Subscribe(); }
  Status awaitStreamDrain(const Context&) override {
    if (streamsessions::awaitStreamDrain(runtime_, *record_, *cycle_)) return Ok();
    return Fail(Error::New("stream drain not proved"));
  }
  std::mutex& streamDispatch() override { return record_->streamDispatch; }
  Result<std::uint64_t> retrySession(const Context& ctx, const std::string& open_id, std::uint64_t generation,
                                     const std::shared_ptr<ruzOzarReconnect>& cycle) override {
    if (!parts_.retrySession) return Fail(ruri::ErrUnavailable());
    return parts_.retrySession(ctx, document_, open_id, record_->id, generation, profile_, revision_, cycle);
  }
  std::shared_ptr<reconnectAttempt> ruriWork() override {
    std::lock_guard source(runtime_.mu);
    return std::static_pointer_cast<reconnectAttempt>(record_->ruriWork);
  }
  std::optional<bool> StreamSurfaceReady(std::uint64_t generation) override {
    std::shared_ptr<desktopstate::CanvasHost> canvas = runtime_.RDPState().canvas;
    if (!canvas) return std::nullopt;
    auto* readiness = dynamic_cast<StreamSurfaceReadiness*>(canvas.get());
    return readiness != nullptr && readiness->StreamSurfaceReady(record_->document, record_->id, generation);
  }
  void DisconnectCompleted(std::uint64_t generation) override {
    (void)runtime_.Sessions->DisconnectCompleted(Context::Background(), SessionOwnerOf(record_->document), record_->id,
                                                 generation);
  }
  void Retired(std::string_view reason, std::uint64_t generation) override {
    record_->diagnostic.Event("reconnect", "observed", std::string(reason), "reconnect", generation, 0);
  }

 private:
  desktopstate::Runtime& runtime_;
  const ReconnectStartParts parts_;
  const std::shared_ptr<desktopstate::Document> document_;
  const std::shared_ptr<desktopstate::sessionMeta> record_;
  const std::string profile_;
  const std::int64_t revision_;
  const std::shared_ptr<ruzOzarReconnect> cycle_;
};

bool Running(const std::shared_ptr<void>& reconnect) {
  auto cycle = std::static_pointer_cast<ruzOzarReconnect>(reconnect);
  return cycle && !cycle->done->Fired();
}

}  // namespace

KIV_DEFINE_SENTINEL(ErrReconnectGenerationNotCurrent, "session generation is no longer current")

Result<ReconnectStarted> startRuzOzarReconnect(desktopstate::Runtime& runtime, const ReconnectStartParts& parts,
                                               const std::shared_ptr<desktopstate::Document>& document,
                                               const std::string& session_id, std::uint64_t generation,
                                               const std::string& profile_id, std::int64_t expected_revision,
                                               const std::shared_ptr<streamConnection>& connection) {
  // 1: the document, the profile and its link target.
  if (Status admitted = runtime.admit(document); !admitted) return Fail(admitted.error());
  if (!parts.resolveAny || !parts.sessionBelongsTo) return Fail(ruri::ErrUnavailable());
  Result<profile::ConnectionProfile> resolved = parts.resolveAny(document, profile_id, expected_revision);
  if (!resolved) return Fail(resolved.error());
  Result<profile::ConnectionProfileMetadata> metadata = profile::ConnectionProfileMetadataOf(&*resolved);
  if (!metadata || !metadata->Target.Ruri) return Fail(ruri::ErrUnavailable());
  const profile::RuriTarget target = *metadata->Target.Ruri;

  std::shared_ptr<ruzOzarReconnect> cycle;
  std::shared_ptr<desktopstate::sessionMeta> record;
  std::shared_ptr<reconnectAttempt> previous;
  {
    std::lock_guard source(runtime.mu);
    // 2-3: the Runtime, the document, the profile, the record and its stream.
    auto deleting = runtime.deleting.find(profile_id);
    auto found = runtime.records.find(session_id);
    if (runtime.closed || runtime.suspended || !document->Current() ||
        (deleting != runtime.deleting.end() && deleting->second) || found == runtime.records.end() ||
        !parts.sessionBelongsTo(document, found->second) || found->second->profile != profile_id) {
      return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    }
    record = found->second;
    if (record->streamStopping ||
        (connection && (record->streamStopped || connection->localStopped.load()))) {
      return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    }
    // 4: one cycle per profile and document.
    if (Running(record->reconnect)) return Fail(ruri::ErrUnavailable());
    for (const auto& [id, other] : runtime.records) {
      if (other->profile == profile_id && parts.sessionBelongsTo(document, other) && Running(other->reconnect)) {
        return Fail(ruri::ErrUnavailable());
      }
    }
    // 5: the generation the start is for. An automatic start follows its connection's watch,
    // which starts it for a generation still connected (the host is transitioning) or one that
    // failed with a transient link code (the link's transport went away under the stream).
    const std::optional<sessions::Snapshot> snap = runtime.Sessions ? runtime.Sessions->Snapshot(record->id) : std::nullopt;
    const bool state_ok =
        snap && (connection ? snap->State == "connected" ||
                                  (snap->State == "failed" && IsTransientLinkCode(snap->Outcome.Code))
                            : (snap->State == "failed" || snap->State == "closed"));
    if (!snap || snap->Generation != generation || !state_ok) return Fail(ErrReconnectGenerationNotCurrent());

    // 6-7: the cycle, a child of the document's context with the session's diagnostic identity.
    engine::SessionDiagnostic identity = record->diagnostic;
    identity.Generation = generation;
    const Context parent = engine::WithSessionDiagnostic(document->Context(), identity);
    cycle = ruzOzarReconnect::New(parent, generation, connection != nullptr);
    if (connection) {
      if (StreamOf(*record) != connection || record->provider != kStreamProvider ||
          connection->generation() != generation) {
        cycle->cancel();
        return Fail(desktopstate::ErrDocumentAuthorityRevoked());
      }
    }
    // 8-9: a manual start lifts the user's stop; the cycle becomes the record's.
    if (!connection && record->provider == kStreamProvider) record->streamStopped = false;
    previous = std::static_pointer_cast<reconnectAttempt>(record->ruriWork);
    record->reconnect = cycle;
  }

  // 10: an automatic cycle drains the old stream first; its setup then runs under a limit.
  std::shared_ptr<Timer> setup_limit;
  if (connection) {
    if (Status drained = drainStream(runtime, record, *cycle, connection); !drained) {
      cycle->update("blocked", "unavailable");
      cycle->Finish();
      return Fail(drained.error());
    }
    cycle->update("reconnecting", "none");
    std::weak_ptr<ruzOzarReconnect> weak = cycle;
    setup_limit = cycle->ctx().clock().AfterFunc(kReconnectLimit, [weak] {
      if (auto live = weak.lock()) live->cancel();
    });
  }

  // 11-12: the document's link for the cycle.
  Result<std::function<void()>> link = CaptureReconnectLink(runtime, document, cycle, target, parts.track);
  if (setup_limit) setup_limit->Stop();
  if (!link) {
    cycle->Finish();
    return Fail(link.error());
  }

  // 13: the cycle's task.
  auto session = std::make_shared<RuntimeReconnectSession>(runtime, parts, document, record, profile_id,
                                                           expected_revision, cycle);
  (void)StartRuzOzarReconnectTask(runtime.link_session_tasks, std::move(session), cycle, std::move(previous),
                                  std::move(*link), runtime.reconnectWait, runtime.reconnectTimer);
  return ReconnectStarted{session_id, generation};
}

AutomaticReconnectStart RuntimeAutomaticReconnectStart(desktopstate::Runtime& runtime, ReconnectStartParts parts) {
  desktopstate::Runtime* rt = &runtime;
  return [rt, parts = std::move(parts)](const std::shared_ptr<desktopstate::sessionMeta>& record,
                                        const std::shared_ptr<streamConnection>& connection) {
    if (!record || !connection || !record->document) return;
    (void)startRuzOzarReconnect(*rt, parts, record->document, record->id, connection->generation(), record->profile,
                                record->expected.load(), connection);
  };
}

}  // namespace kiv::clients::streamsessions
