// The composition's view of one UI document: its identity (document id, epoch, window), its own
// cancellation context, a currentness-tracked lock, callbacks that fire once when it retires, and
// the commit gate through which every change made on its behalf runs.
//
// A Document made for a NativeDocument (DocumentForNative) follows that document: it stops
// being current when the NativeDocument does or when its presentation binding's lifetime ends,
// and its commits run under the NativeDocument's commit first. NewDocument makes one without a
// UI channel document, for internal owners (a session's own document).
//
// Lock order: the NativeDocument's lock before the Document's `mu` (Commit,
// tryNativeStageDocumentReaders). Revoke takes `mu` as a writer, so it waits for running commits;
// a retirement callback must not revoke its own Document again (it would wait for itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/desktopstate/tracked_lock.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/sessions/manager.h"
#include "clients/uiprocessor/document.h"

namespace kiv::clients::desktopstate {

// "DOCUMENT_AUTHORITY_REVOKED"
const Error& ErrDocumentAuthorityRevoked();
// "session engine unavailable"
const Error& ErrSessionEngineUnavailable();

// Filled in by the composition's later parts; the Document only keeps references.
struct vncPresentationRecord;

struct documentRetirer {
  std::mutex mu;
  std::function<void()> fn;  // guarded by mu; cleared when fired or detached
};

class Document;

// The pair of reader holds the native stage and workspace paths take without waiting.
struct nativeStageDocumentReaders {
  std::shared_ptr<Document> document;
  uiprocessor::NativeStageDocumentReadLock native;
  std::atomic<bool> released{false};

  // Only the first call acts: drops the Document's hold, then the NativeDocument's.
  void release();
};

class Document : public std::enable_shared_from_this<Document> {
 public:
  struct Key {};
  Document(Key, std::string id, std::uint64_t epoch, void* window, kiv::Context ctx, Canceler cancel);
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Alive, its context not cancelled, its NativeDocument (when bound) current, and its
  // presentation binding (when present) current.
  bool Current() const;
  kiv::Context Context() const { return ctx; }
  // Runs fn under the document's authority: under the NativeDocument's commit when bound, then
  // under the reader side of `mu` while the Document is current; "DOCUMENT_AUTHORITY_REVOKED"
  // when it is not (or fn is absent).
  Status Commit(const std::function<Status()>& fn);
  // Registers a callback fired once when the Document retires; on a retired Document it runs
  // at once. Answers a detach function (none for an absent callback).
  std::function<void()> OnRetired(std::function<void()> callback);
  // Retires the Document once: clears alive, cancels its context, fires every callback. A
  // concurrent call returns only once the first has fired them all.
  void Revoke();

  std::shared_ptr<nativeconnect::PresentationBinding> PresentationBinding() const { return presentationBinding; }
  std::shared_ptr<sessions::RetirementAccess> RetirementAccess() const;
  // Runs the action through the presentation binding's input lifetime when there is one, else
  // directly; false for an absent action.
  bool executePresentationInput(const std::function<bool()>& action);
  // A stamp of the frontier of `mu`; none while a writer holds it.
  std::optional<currentstate::Stamp> CurrentnessStamp() const { return mu.Frontier()->Capture(); }

  // Set once at admission (Runtime::admitLocked), under retirementMu.
  mutable std::mutex retirementMu;
  std::shared_ptr<sessions::RetirementAccess> retirementAccess;  // guarded by retirementMu
  sessions::Manager* retirementManager = nullptr;                // guarded by retirementMu

  std::mutex keyboardFocusMu;
  std::uint64_t keyboardFocusRevision = 0;  // guarded by keyboardFocusMu
  std::uint64_t keyboardFocusSequence = 0;  // guarded by keyboardFocusMu
  std::atomic<bool> keyboardNoEditable{false};

  std::mutex vncMu;
  // The viewer the page presents (none until it first shows one) and the highest layout
  // generation applied so far.
  std::shared_ptr<vncPresentationRecord> vncPresentation;  // guarded by vncMu
  std::uint64_t vncLayoutWatermark = 0;                    // guarded by vncMu

  // 0: none. Only the native canvas path sets another mode.
  std::atomic<std::uint8_t> canvasPresentation{0};
  std::shared_ptr<SessionLifetime> sessionLifetime;
  // Set before the Document is admitted, by the native presentation only (none in this client).
  std::shared_ptr<WorkspaceChromeOwner> chrome;

  std::shared_ptr<uiprocessor::NativeDocument> native;
  std::shared_ptr<nativeconnect::PresentationBinding> presentationBinding;

  const std::string ID;
  const std::uint64_t Epoch;
  void* const Window;

 private:
  friend std::shared_ptr<Document> NewDocument(std::string id, std::uint64_t epoch, void* window);
  friend std::shared_ptr<Document> DocumentForNative(const std::shared_ptr<uiprocessor::NativeDocument>& native);
  friend struct nativeStageDocumentReaders;
  friend std::shared_ptr<nativeStageDocumentReaders> tryNativeStageDocumentReaders(
      const std::shared_ptr<Document>& document, const std::shared_ptr<uiprocessor::NativeDocument>& native);

  Status LocalCommit(const std::function<Status()>& fn);
  static void fire(const std::shared_ptr<documentRetirer>& retirer);
  static void detach(const std::shared_ptr<documentRetirer>& retirer);

  kiv::Context ctx;
  Canceler cancel;
  mutable workspaceSourceRWMutex mu;
  std::atomic<bool> alive{true};
  std::function<bool()> nativeCurrent;
  std::function<Status(const std::function<Status()>&)> nativeCommit;
  std::map<std::uint64_t, std::shared_ptr<documentRetirer>> retirers;  // guarded by mu (writer)
  std::uint64_t nextRetirer = 0;                                      // guarded by mu (writer)
  std::shared_ptr<sync::Signal> retirementDone;                        // guarded by mu (writer)
};

// A Document without a UI channel document: its own cancellable context on a background one and a
// new frontier; current from the start only when id is not empty and epoch is not 0.
std::shared_ptr<Document> NewDocument(std::string id, std::uint64_t epoch, void* window);

// The Document of a UI channel document: its context id and generation, native window,
// presentation binding, current check and commit, and a context derived from its own.
std::shared_ptr<Document> DocumentForNative(const std::shared_ptr<uiprocessor::NativeDocument>& native);

// Reader holds on the NativeDocument (for the native stage) and on the Document's `mu`, both
// taken without waiting; none unless the NativeDocument is the Document's own, neither hold is
// refused, and the Document is alive with its context running.
std::shared_ptr<nativeStageDocumentReaders> tryNativeStageDocumentReaders(
    const std::shared_ptr<Document>& document, const std::shared_ptr<uiprocessor::NativeDocument>& native);

}  // namespace kiv::clients::desktopstate
