#include "clients/streamsessions/stream_watch.h"


#include "base/sync/queue.h"
#include "base/sync/select.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::streamsessions {
namespace {

constexpr std::string_view kSharingStopped = "KIV_RURI_SHARING_STOPPED";
constexpr std::string_view kTransportLost = "KIV_RURI_TRANSPORT_LOST";

engine::Outcome CodeOutcome(std::string_view code) {
  engine::Outcome o;
  o.Code = std::string(code);
  return o;
}

// With the source lock held: the connection is still the session's live one.
bool LiveLocked(desktopstate::Runtime& runtime, const std::shared_ptr<desktopstate::sessionMeta>& record,
                const std::shared_ptr<streamConnection>& connection) {
  auto it = runtime.records.find(record->id);
  if (it == runtime.records.end() || it->second != record) return false;
  if (StreamOf(*record) != connection || record->streamStopped || connection->localStopped.load()) return false;
  if (runtime.closed || runtime.suspended) return false;
  if (auto d = runtime.deleting.find(record->profile); d != runtime.deleting.end() && d->second) return false;
  return record->document && record->document->Current();
}

std::shared_ptr<desktopstate::CanvasHost> CanvasOf(desktopstate::Runtime& runtime) {
  return runtime.RDPState().canvas;
}

void WatchLoop(desktopstate::Runtime& runtime, const Context& tasks_ctx, std::shared_ptr<desktopstate::sessionMeta> record,
               std::shared_ptr<streamConnection> connection, AutomaticReconnectStart start,
               sessions::Subscription feed);

}  // namespace

KIV_DEFINE_SENTINEL(ErrNativeCanvasUnavailable, "native RDP canvas unavailable")

sessions::Owner SessionOwnerOf(const std::shared_ptr<desktopstate::Document>& document) {
  if (!document) return {};
  std::weak_ptr<desktopstate::Document> weak = document;
  return sessions::Owner{document->ID, document->Epoch, [weak] {
                           std::shared_ptr<desktopstate::Document> d = weak.lock();
                           return d && d->Current();
                         }};
}

Status retireStreamSurface(desktopstate::Runtime& runtime, const desktopstate::sessionMeta& record,
                           std::uint64_t generation) {
  std::shared_ptr<desktopstate::CanvasHost> canvas = CanvasOf(runtime);
  if (!canvas) return Ok();
  if (auto* retirer = dynamic_cast<StreamSurfaceRetirer*>(canvas.get())) {
    return retirer->RetireStream(record.document, record.id, generation);
  }
  return Fail(ErrNativeCanvasUnavailable());
}

void beginAutomaticStreamReconnect(desktopstate::Runtime& runtime,
                                   const std::shared_ptr<desktopstate::sessionMeta>& record,
                                   const std::shared_ptr<streamConnection>& connection,
                                   const AutomaticReconnectStart& start) {
  std::shared_ptr<ruzOzarReconnect> previous;
  {
    std::lock_guard source(runtime.mu);
    previous = std::static_pointer_cast<ruzOzarReconnect>(record->reconnect);
  }
  if (previous) {
    if (previous->automaticStream && previous->active.load()) return;
    previous->retire("stopped", "none");
    if (!record->document) return;
    // The wait also ends with the Runtime's close, which joins the task waiting here.
    auto [limit, stop] = WithTimeout(record->document->Context(), kDrainLimit);
    Result<std::size_t> which =
        sync::Select(limit, {*previous->done, sync::Case::Done(runtime.link_session_tasks.context())});
    stop();
    if (!which || *which != 0) return;
  }
  {
    std::lock_guard source(runtime.mu);
    if (!LiveLocked(runtime, record, connection)) return;
  }
  if (start) start(record, connection);
}

std::shared_ptr<const sync::Signal> watchStreamConnection(desktopstate::Runtime& runtime,
                                                          std::shared_ptr<desktopstate::sessionMeta> record,
                                                          std::shared_ptr<streamConnection> connection,
                                                          AutomaticReconnectStart start) {
  auto finished = std::make_shared<sync::Signal>();
  if (!runtime.Sessions || !record || !connection) {
    finished->Fire();
    return finished;
  }
  sessions::Subscription feed = runtime.Sessions->Subscribe();
  desktopstate::Runtime* rt = &runtime;
  auto held_feed = std::make_shared<sessions::Subscription>(std::move(feed));
  const bool started = runtime.link_session_tasks.Go([rt, held_record = std::move(record),
                                                held_connection = std::move(connection), held_start = std::move(start),
                                                held_feed, finished](Context tasks_ctx) mutable {
    WatchLoop(*rt, tasks_ctx, std::move(held_record), std::move(held_connection), std::move(held_start),
              std::move(*held_feed));
    finished->Fire();
  });
  if (!started) {
    // The Runtime is closing: nothing is watched.
    if (held_feed->Cancel) held_feed->Cancel();
    finished->Fire();
  }
  return finished;
}

namespace {

// The watch task's body; what it holds is let go before the task reports its end.
void WatchLoop(desktopstate::Runtime& runtime, const Context& tasks_ctx, std::shared_ptr<desktopstate::sessionMeta> record,
               std::shared_ptr<streamConnection> connection, AutomaticReconnectStart start,
               sessions::Subscription feed) {
  desktopstate::Runtime* rt = &runtime;
  struct Release {
    const sessions::Subscription& feed;
    ~Release() {
      if (feed.Cancel) feed.Cancel();
    }
  } release{feed};
  const Context document_ctx = record->document ? record->document->Context() : Context::Background();
  while (true) {
    std::optional<sessions::Snapshot> snap = rt->Sessions->Snapshot(record->id);
    bool live = false;
    {
      std::lock_guard source(rt->mu);
      live = LiveLocked(*rt, record, connection);
    }
    if (!live || !snap || snap->Generation != connection->generation()) return;

    const bool transitions = connection->authority() && connection->authority()->TransitionsSupported();
    const std::optional<std::string> state = connection->CurrentDesktopState();
    const bool proof_retired = connection->proofRetired.load();

    if (connection->stopped.load()) {
      connection->retire();
      (void)retireStreamSurface(*rt, *record, connection->generation());
      (void)rt->Sessions->Fail(document_ctx, SessionOwnerOf(record->document), record->id, connection->generation(),
                               CodeOutcome(kSharingStopped));
      return;
    }
    if (!connection->consentDisabled.load()) {
      const bool switching = transitions && !proof_retired && state == std::optional<std::string>("transitioning") &&
                             snap->State == sessions::kConnected;
      const bool transient = snap->State == sessions::kFailed && IsTransientLinkCode(snap->Outcome.Code);
      if (switching || transient) {
        beginAutomaticStreamReconnect(*rt, record, connection, start);
        return;
      }
    }
    if (snap->State == sessions::kClosed || snap->State == sessions::kFailed) return;

    Result<std::size_t> which =
        sync::Select(document_ctx, {*feed.Events, connection->wake(), sync::Case::Done(document_ctx),
                                    sync::Case::Done(tasks_ctx)});
    if (!which || *which >= 2) return;
    if (*which == 0) {
      // Take every queued change; a closed feed ends the watch.
      bool any = false;
      while (feed.Events->TryReceive()) any = true;
      if (!any && feed.Events->Closed()) return;
    } else {
      (void)connection->wake().TryReceive();
    }
  }
}

}  // namespace

Status drainStream(desktopstate::Runtime& runtime, const std::shared_ptr<desktopstate::sessionMeta>& record,
                   const ruzOzarReconnect& cycle, const std::shared_ptr<streamConnection>& connection) {
  const std::uint64_t generation = connection->generation();
  if (std::shared_ptr<desktopstate::CanvasHost> canvas = CanvasOf(runtime)) {
    if (auto* keyboard = dynamic_cast<StreamKeyboardRecovery*>(canvas.get())) {
      keyboard->PrepareKeyboardRecovery(record->document, record->id, generation);
    }
  }
  connection->retire();
  // The task's one result; it never blocks on a caller that stopped waiting.
  auto result = std::make_shared<sync::BoundedQueue<std::optional<Error>>>(1);
  desktopstate::Runtime* rt = &runtime;
  const Context task_ctx = WithoutCancel(cycle.ctx());
  const bool started = runtime.link_session_tasks.Go([rt, record, generation, result, task_ctx](const Context&) {
    Status surface = retireStreamSurface(*rt, *record, generation);
    std::optional<Error> err = surface ? std::nullopt : std::optional<Error>(surface.error());
    std::optional<sessions::Snapshot> snap = rt->Sessions ? rt->Sessions->Snapshot(record->id) : std::nullopt;
    if (snap && snap->Generation == generation && snap->State == sessions::kConnected) {
      Status failed = rt->Sessions->Fail(task_ctx, SessionOwnerOf(record->document), record->id, generation,
                                         CodeOutcome(kTransportLost));
      if (!failed) err = err ? Error::Join({*err, failed.error()}) : failed.error();
    }
    result->TrySend(std::move(err));
  });
  if (!started) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  auto [limit, stop] = WithTimeout(cycle.ctx(), kDrainLimit);
  Result<std::optional<Error>> got = result->Receive(limit);
  stop();
  if (!got) return Fail(got.error());
  if (*got) return Fail(**got);
  return Ok();
}

bool streamDrainProved(desktopstate::Runtime& runtime, const desktopstate::sessionMeta& record,
                       std::uint64_t generation) {
  if (!runtime.Sessions || !record.document) return false;
  const sessions::Owner owner = SessionOwnerOf(record.document);
  Result<sessions::OwnedSnapshot> owned = runtime.Sessions->OwnedSnapshot(owner.DocumentID, owner.Epoch, owner.Valid);
  if (!owned || !owned->CoverageComplete) return false;
  for (const sessions::RetiredHandle& h : owned->RetiredHandles) {
    if (h.Identity.Session == record.id && h.Identity.SessionGeneration == generation) {
      return h.Close.State == sessions::CompletionState::kSucceeded &&
             h.Done.State == sessions::CompletionState::kSucceeded;
    }
  }
  for (const sessions::ResourceIdentity& a : owned->ActiveHandles) {
    if (a.Session == record.id && a.SessionGeneration == generation) return false;
  }
  for (const sessions::OpenOperation& p : owned->PendingOpens) {
    if (p.Identity.Session == record.id && p.Identity.SessionGeneration == generation) return false;
  }
  return true;
}

bool awaitStreamDrain(desktopstate::Runtime& runtime, const desktopstate::sessionMeta& record,
                      const ruzOzarReconnect& cycle) {
  const std::uint64_t generation = cycle.generation.load();
  auto [limit, stop] = WithTimeout(cycle.ctx(), kDrainLimit);
  struct Stop {
    Canceler& stop;
    ~Stop() { stop(); }
  } stopper{stop};
  while (!streamDrainProved(runtime, record, generation)) {
    if (!runtime.Sessions || !record.document) return false;
    const sessions::Owner owner = SessionOwnerOf(record.document);
    Result<sessions::OwnedSnapshot> owned = runtime.Sessions->OwnedSnapshot(owner.DocumentID, owner.Epoch, owner.Valid);
    if (!owned) return false;
    for (const sessions::RetiredHandle& h : owned->RetiredHandles) {
      if (h.Identity.Session == record.id && h.Identity.SessionGeneration == generation &&
          (h.Close.State == sessions::CompletionState::kFailed || h.Done.State == sessions::CompletionState::kFailed)) {
        return false;
      }
    }
    if (!limit.Sleep(kDrainProofTick)) return false;
  }
  return true;
}

}  // namespace kiv::clients::streamsessions
