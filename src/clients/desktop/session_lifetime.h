// Retained session presentation. With the Runtime's RetainSessionPresentation on, the sessions
// that the UI documents of one window lineage start belong to a window-less owner Document
// ("session-<library id>") that outlives them; the lineage's current UI document only presents
// them. When it is lost the sessions live on for a 30-second recovery gap, in which a new UI
// document of the same lineage may bind and take over the presentation; at the gap's end the
// Runtime goes to the background and the window's deadline hook runs. With the option off (this
// client's desktop window) no lifetime is made and every document owns the sessions it starts.
//
// Locks, in order: the Runtime's `lifetimeMu`, a lifetime's `mu_`, the Runtime's source lock.
// The owner and presentation pointers and the recovering flag are read without `mu_` by the
// owner checks (they sit behind a leaf lock of their own).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sync/worker_group.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/desktopstate/runtime.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::desktop {

class SessionControl;

inline constexpr Duration kPresentationRecoveryGap = std::chrono::seconds(30);

class sessionLifetime final : public desktopstate::SessionLifetime,
                              public std::enable_shared_from_this<sessionLifetime> {
 public:
  sessionLifetime(SessionControl& control, std::uint64_t lineage, Clock& clock);
  // closeSessionLifetime: final; the timer stopped, the owner's retirement hooks cancelled, no
  // presentation, recovering for good.
  void Close() override;

  std::uint64_t lineage() const { return lineage_; }
  std::shared_ptr<desktopstate::Document> owner() const;
  std::shared_ptr<desktopstate::Document> presentation() const;
  bool recovering() const { return recovering_.load(); }

 private:
  friend Status bindSessionPresentation(SessionControl& control,
                                        const std::shared_ptr<desktopstate::Document>& document, std::uint64_t lineage);
  friend Result<std::shared_ptr<desktopstate::Document>> RetainedSessionDocument(
      SessionControl& control, const std::shared_ptr<desktopstate::Document>& document);
  friend std::function<Status()> BeginPresentationRecovery(SessionControl& control);
  friend void finishPresentationRecovery(const std::shared_ptr<desktopstate::Document>& document);
  friend void observeViewerLoss(SessionControl& control, const std::shared_ptr<desktopstate::Document>& document);

  void SetOwner(std::shared_ptr<desktopstate::Document> owner);
  void SetPresentation(std::shared_ptr<desktopstate::Document> presentation);
  // Runs and empties the retirement hooks' cancels; with mu_ held.
  void DropDetachLocked();
  // The gap's end: the background transition, the deadline hook, the join.
  void deadline();

  SessionControl& control_;
  desktopstate::Runtime& runtime_;
  const std::uint64_t lineage_;
  Clock& clock_;
  std::mutex mu_;  // guards timer_, gap_, detach_ and the changes of owner and presentation
  std::shared_ptr<Timer> timer_;
  bool gap_ = false;
  std::vector<std::function<void()>> detach_;
  std::atomic<bool> recovering_{false};
  std::atomic<bool> closed_{false};
  mutable std::mutex refs_mu_;  // leaf: guards only the two pointers
  std::shared_ptr<desktopstate::Document> owner_;
  std::shared_ptr<desktopstate::Document> presentation_;
  // The retirement hooks' and the viewer loss's tasks; they never hold the lifetime.
  sync::WorkerGroup tasks_;  // last: joined first
};

// The lifetime a document points to, or null.
std::shared_ptr<sessionLifetime> LifetimeOf(const std::shared_ptr<desktopstate::Document>& document);

// Binds a new UI document of the lineage: nothing unless the option is on and the lineage is not
// zero; "DOCUMENT_AUTHORITY_REVOKED" for another lineage or while another presenting document is
// current. A stale owner is dropped, and the document presents.
Status bindSessionPresentation(SessionControl& control, const std::shared_ptr<desktopstate::Document>& document,
                               std::uint64_t lineage);
// The document a new session of `document` belongs to: the document itself without a lifetime,
// else the lifetime's owner, made (while the vault is open) on the first session.
Result<std::shared_ptr<desktopstate::Document>> RetainedSessionDocument(
    SessionControl& control, const std::shared_ptr<desktopstate::Document>& document);
// Whether the presenting document may reach the owner's sessions now: both current and, with a
// lifetime, the presenting document is its presentation and no recovery runs.
bool PresentationOwnerCheck(const std::shared_ptr<desktopstate::Document>& presenting,
                            const std::shared_ptr<desktopstate::Document>& owner);
// The session manager's owner for the document's sessions: the session owner's id and epoch with
// the presentation owner check.
sessions::Owner RetainedSessionOwner(const std::shared_ptr<desktopstate::Document>& document);
// Membership of a session record: without a lifetime the record's document is the document;
// with one the document presents (no recovery) and the record is the current owner's.
bool RetainedSessionBelongsTo(const std::shared_ptr<desktopstate::Document>& document,
                              const desktopstate::sessionMeta& record);
// Retires an owner: revoked, its prompts orphaned, its sessions closed (their error recorded as a
// close error of the Runtime), then revoked from the Runtime.
void retireSessionOwner(desktopstate::Runtime& runtime, const std::shared_ptr<desktopstate::Document>& owner);
// Begins the recovery of the presentation: without a lifetime the background transition (its
// join answered); with one the presentation given up, the gap started, the owner's VNC viewers
// detached and the former presenter's attach tickets revoked. The join waits for the detaches.
std::function<Status()> BeginPresentationRecovery(SessionControl& control);
// A new presenting document is ready: the gap ends.
void finishPresentationRecovery(const std::shared_ptr<desktopstate::Document>& document);
// Whether a window may admit a new UI document: the Runtime is neither closed nor suspended.
bool PresentationAdmissionReady(desktopstate::Runtime& runtime);
void SetPresentationRecoveryDeadline(desktopstate::Runtime& runtime, std::function<void()> deadline);
void SetPresentationRecoveryRestriction(
    desktopstate::Runtime& runtime,
    std::function<void(const std::shared_ptr<uiprocessor::NativeDocument>&)> restriction);
// A retained VNC handle lost its viewer: for the lifetime's presenting document, recovery begins,
// its web document is revoked and handed to the restriction hook, and the join runs in a task of
// its own, its error recorded as a close error of the Runtime.
void observeViewerLoss(SessionControl& control, const std::shared_ptr<desktopstate::Document>& document);

}  // namespace kiv::clients::desktop
