// The domain side of the UI command processor: one Document per UI channel document, and for each
// Document one projection task that publishes the changed parts of the desktop state to its UI
// document at most once per 100 ms tick.
//
// The projection itself (what each part holds) is the snapshot function given at construction;
// this host keeps the last published value of each part and publishes only what differs.
//
// Locks: `nativeMu` (the live Documents and the publisher) is held for the whole of `document`,
// including the revocation of pruned Documents, so a retirement callback must not call
// `document`. `mu` guards the recorded prompt close reasons. Lock order: `nativeMu` before a
// Document's lock. Publishers are called with no lock of the host held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "clients/contract/desktopconnectv2/records.h"
#include "clients/contract/desktopconnectv2/state.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/prompts/prompts.h"
#include "clients/uiprocessor/document.h"
#include "clients/uiprocessor/processor.h"

namespace kiv::clients::desktop {

using desktopstate::Document;
using desktopstate::Runtime;

inline constexpr Duration kProjectionTick = std::chrono::milliseconds(100);
inline constexpr std::size_t kMaxLiveDocuments = 8;
inline constexpr std::size_t kMaxCursors = 32;
inline constexpr Duration kCursorLifetime = std::chrono::seconds(60);

// The remainder of a list that did not fit in one page.
struct pageCursor {
  std::shared_ptr<Document> document;
  Time expires;
  std::vector<contract::desktopconnectv2::DesktopProfileSummary> profiles;
  std::vector<contract::desktopconnectv2::DesktopCredentialSummary> credentials;
  std::uint64_t revision = 0;
  std::string snapshotID;
  std::string kind;  // "library" or "credentials"
  std::uint64_t deviceEpoch = 0;
};

// Draws a new cursor id.
using CursorIDSource = std::function<Result<std::string>()>;

// One projection pass's view of a Document: the five published parts and the pending host-key
// prompts. A part left as a null value differs from an empty list.
struct ProjectionSnapshot {
  json::Value Capabilities;
  json::Value Library;
  json::Value Credentials;
  json::Value Vault;
  json::Value Sessions;
  std::vector<contract::desktopconnectv2::DesktopHostKeyPrompt> Prompts;
};

using Snapshotter = std::function<Result<ProjectionSnapshot>(const std::shared_ptr<Document>&)>;
using Publisher = std::function<Status(const std::shared_ptr<uiprocessor::NativeDocument>&,
                                       const uiprocessor::Publication&)>;
// Publishes one certificate-trust prompt event to a UI document.
using CertificatePublisher =
    std::function<Status(const std::shared_ptr<uiprocessor::NativeDocument>&, const prompts::Event&)>;

class DomainHost {
 public:
  // The clock times the projection ticks.
  DomainHost(Runtime& runtime, Snapshotter snapshot, Clock& clock = SystemClock());
  DomainHost(const DomainHost&) = delete;
  DomainHost& operator=(const DomainHost&) = delete;
  // Revokes every live Document and waits for their projection tasks.
  ~DomainHost();

  void SetPublisher(Publisher publish);
  // Installed only where certificate prompts reach the page (VNC or RDP); without it no
  // certificate prompt is published.
  void SetCertificatePublisher(CertificatePublisher publish);
  // Binds each new Document to the session presentation of its UI document's lineage
  // (bindSessionPresentation); a refusal refuses the Document. None: nothing is bound. Set
  // before the first Document.
  using PresentationBinder = std::function<Status(const std::shared_ptr<Document>&, std::uint64_t lineage)>;
  void SetPresentationBinder(PresentationBinder bind) { bind_ = std::move(bind); }

  // The Document of a current UI document, made (and its projection task started) on first use:
  // "DOCUMENT_AUTHORITY_REVOKED" for an absent or stale UI document, or a ninth live one once
  // the stale ones are pruned.
  Result<std::shared_ptr<Document>> document(const std::shared_ptr<uiprocessor::NativeDocument>& native);

  // The live Documents shown in the native window `window` that are still current.
  std::vector<std::shared_ptr<Document>> CurrentDocumentsOfWindow(const void* window);

  // The projection lock, which cursorLocked's caller holds.
  std::unique_lock<std::mutex> LockProjection() { return std::unique_lock<std::mutex>(mu); }
  // The id of the cursor holding `record`'s remainder, or none when 32 cursors are alive or no id
  // can be drawn. The previous snapshot's cursor for this list is answered again while it is
  // unexpired and continues the same page (same document, revision, kind, snapshot id and device
  // epoch), without renewing it; when it is not reused it is removed, so a long list whose
  // revision keeps moving holds one cursor, not one per snapshot. Expired cursors and those of
  // documents no longer current are swept first. With `remainder` the record carries only its
  // page's facts and `remainder` fills in the entries once a new cursor is stored, so a reused
  // cursor costs no copy of them. The caller holds the projection lock.
  std::optional<std::string> cursorLocked(const std::shared_ptr<Document>& document,
                                          const std::optional<std::string>& previous, pageCursor record,
                                          const std::function<void(pageCursor&)>& remainder = nullptr);
  std::size_t CursorCountLocked() const { return cursors.size(); }
  // The cursor under `id`, or none; the caller holds the projection lock.
  const pageCursor* FindCursorLocked(const std::string& id) const {
    auto found = cursors.find(id);
    return found == cursors.end() ? nullptr : &found->second;
  }
  void EraseCursorLocked(const std::string& id) { cursors.erase(id); }
  Time Now() const { return clock_.Now(); }
  // Tests: replace the cursor id source.
  void SetCursorIDSourceForTesting(CursorIDSource source) { cursor_ids_ = std::move(source); }

  // Why a host-key prompt closed ("answered"), kept until the projection announces the closing.
  void RecordClosedReason(const std::string& prompt_id, const std::string& reason);
  // Tests: the reason recorded for a prompt, empty when none.
  std::string RecordedClosedReasonForTesting(const std::string& prompt_id) {
    std::lock_guard lock(mu);
    auto found = closedReasons.find(prompt_id);
    return found == closedReasons.end() ? std::string() : found->second;
  }

  Runtime& runtime() { return runtime_; }

  // Whether the session list offers the "audio" action on connected canvas sessions: the
  // composition sets it to whether its UI command processor has the sign-in union. Read without a
  // lock.
  std::atomic<bool> audioControl{false};

 private:
  PresentationBinder bind_;  // set once, before the first Document
  DomainHost(Runtime& runtime, Snapshotter snapshot, Clock& clock, std::pair<Context, Canceler> bounded);
  struct projectionMemory;
  void watch(std::shared_ptr<uiprocessor::NativeDocument> native, std::shared_ptr<Document> document);
  void PublishParts(const std::shared_ptr<uiprocessor::NativeDocument>& native, const Publisher& publish,
                    const ProjectionSnapshot& snapshot, projectionMemory& last);
  // Each answers whether every publication succeeded; the pass keeps its new prompt and
  // certificate sets only when both did.
  bool PublishPrompts(const std::shared_ptr<uiprocessor::NativeDocument>& native, const Publisher& publish,
                      const Document& owner, const ProjectionSnapshot& snapshot, projectionMemory& last);
  bool PublishCertificates(const std::shared_ptr<uiprocessor::NativeDocument>& native,
                           const CertificatePublisher& publish, const Document& owner,
                           std::map<std::string, prompts::Prompt>& current, const projectionMemory& last);
  std::string ClosedReasonFor(const Document& owner, const contract::desktopconnectv2::DesktopHostKeyPrompt& prompt);

  Runtime& runtime_;
  Snapshotter snapshot_;
  Clock& clock_;
  Context ctx_;
  Canceler cancel_;

  std::mutex mu;
  std::map<std::string, std::string> closedReasons;  // guarded by mu
  std::map<std::string, pageCursor> cursors;         // guarded by mu
  CursorIDSource cursor_ids_;

  std::mutex nativeMu;
  std::map<std::shared_ptr<uiprocessor::NativeDocument>, std::shared_ptr<Document>> nativeDocs;  // guarded by nativeMu
  Publisher publish;                                                                            // guarded by nativeMu
  CertificatePublisher publishCertificate;                                                      // guarded by nativeMu

  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;  // guarded by tasks_mu_
};

}  // namespace kiv::clients::desktop
