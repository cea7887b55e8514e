// The VNC side of the Runtime's sessions: the VNC profile save, the session engine the session
// manager opens for provider "vnc" (an RFB client over a direct TCP connection, its certificate
// checked by the attempt's verifier and its password leased from the vault for the handshake),
// the live session's handle (`scopedVNCHandle`) with its single viewer slot and manual input
// lease, the page's attach ticket and the attach server's lookup and failure callbacks.
//
// Link targets are never dialled here: link sessions are not available in this system.
//
// Locks: a handle's `mu` guards its viewer, input and flag fields; it is held across the viewer
// owner's Reserve and never while the focus arbiter or the session manager is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/automation/automation.h"
#include "clients/desktop/session_runtime.h"
#include "clients/engine/engine.h"
#include "clients/focus/arbiter.h"
#include "clients/library/library.h"
#include "clients/localattach/broker.h"
#include "clients/localattach/vnc/server.h"
#include "clients/profile/profile.h"
#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/owner.h"

namespace kiv::clients::desktop {

// "vnc authentication unsupported"
const Error& ErrVNCAuthenticationUnsupported();
// "certificate trust unavailable"
const Error& ErrCertificateTrustUnavailable();

// The longest password VNC authentication carries.
inline constexpr std::size_t kMaxVNCPassword = 8;

// Whether a credential may serve a VNC session now.
bool usableVNCCredential(Time now, const profile::CredentialMetadata& metadata);

class VNCSessions;

// The engine handle of one live VNC session.
class scopedVNCHandle final : public engine::Handle,
                              public automation::TargetSource,
                              public std::enable_shared_from_this<scopedVNCHandle> {
 public:
  struct Config {
    VNCSessions* sessions = nullptr;
    bool desktop = false;
    bool retained = false;
    bool direct = true;
    std::shared_ptr<rfbproxy::Remote> remote;
    rfbproxy::RelayPolicy policy;
    std::function<void()> release;
    // The session record and generation the handle was opened for.
    std::string session;
    std::uint64_t generation = 0;
  };
  explicit scopedVNCHandle(Config config);

  engine::Capabilities Capabilities() override;
  Status Close() override;
  std::shared_ptr<engine::OutcomeQueue> Done() override { return remote_->Done(); }
  engine::Surface Surface() override { return remote_->Surface(); }
  // With Automation and a reserved viewer: the current viewer attachment's target; else none.
  std::shared_ptr<automation::Target> AutomationTarget() override;

  const std::shared_ptr<rfbproxy::Remote>& remote() const { return remote_; }
  bool HasViewerOwner() const { return viewerOwner_ != nullptr; }
  bool retained() const { return retained_; }
  VNCSessions* sessions() const { return sessions_; }
  const std::string& sessionID() const { return session_; }
  std::uint64_t generation() const { return generation_; }

  // ---- the viewer slot and manual input ----
  // Makes the viewer owner (desktop direct sessions) and tracks it with the attach server.
  Status StartViewerOwner(const Context& session, localattach::vnc::Server* server);
  // Without a viewer owner: takes the single relay slot.
  bool reserveAttachment();
  void abandonReservation();
  // With a viewer owner: reserves its single slot for the document.
  bool reserveViewer(const std::shared_ptr<Document>& document, std::function<bool()> current);
  std::shared_ptr<rfbproxy::ViewerAttachment> viewerTicket();
  // Begins the viewer's detach; the signal fires when it is complete.
  const sync::Signal& detachViewer();
  // Grants the manual input lease for the reservation.
  bool activateInput(focus::FocusArbiter* arbiter, focus::InputOwner owner);
  // Runs an input action only while the manual lease is the arbiter's current grant.
  bool authorizeInput(const std::function<bool()>& action);
  // Grants the manual lease again after a presentation change, for the viewer document and its
  // ticket while the ticket is current and `visible` (the presentation's visibility of the
  // document, handle and ticket) holds: true at once for a lease that is still current, else the
  // old lease revoked and a new one asked for with the same owner, drained input required and
  // `visible` as its visibility.
  bool regrantManual(const std::shared_ptr<Document>& document,
                     const std::shared_ptr<rfbproxy::ViewerAttachment>& ticket, const std::function<bool()>& visible);
  // With a viewer owner whose current ticket is `ticket`: revokes the manual lease it holds.
  void RevokeManualFor(const std::shared_ptr<rfbproxy::ViewerAttachment>& ticket);
  // The policy the attach server relays with: Viewer is the current ticket.
  rfbproxy::RelayPolicy RelayPolicyFor();

 private:
  void detached();
  // Runs fn on a task of the Runtime's session ends, which its close joins (with no VNC
  // sessions, a handle made alone, on a thread of its own); false, fn not run, once that close
  // has begun or when no thread could be had.
  bool StartEndTask(std::function<void(const Context&)> fn);

  VNCSessions* const sessions_;
  const bool desktop_;
  const bool retained_;
  const bool direct_;
  const std::string session_;
  const std::uint64_t generation_;
  std::shared_ptr<rfbproxy::Remote> remote_;
  std::shared_ptr<rfbproxy::ViewerOwner> viewerOwner_;  // set once while the handle is built
  rfbproxy::RelayPolicy policy_;
  std::once_flag once_;
  std::function<void()> release_;
  std::mutex mu_;
  std::shared_ptr<rfbproxy::ViewerAttachment> ticket_;  // guarded by mu_
  std::weak_ptr<Document> viewerDocument_;              // guarded by mu_
  std::optional<focus::InputLease> input_;              // guarded by mu_
  focus::InputOwner manualOwner_;                       // guarded by mu_
  bool reserved_ = false;                               // guarded by mu_
  bool activated_ = false;                              // guarded by mu_
  bool closed_ = false;                                 // guarded by mu_
  std::atomic<std::uint64_t> cleanupSequence_{0};
  sync::Signal fired_;
};

// The VNC operations of the Runtime. Made after the Runtime's start; it installs itself as the
// engine of provider "vnc" of `control` and as the VNC attach server's lookup and failure, and
// removes both again when destroyed.
class VNCSessions {
 public:
  VNCSessions(SessionControl& control, Clock& clock = SystemClock());
  ~VNCSessions();
  VNCSessions(const VNCSessions&) = delete;
  VNCSessions& operator=(const VNCSessions&) = delete;

  Runtime& runtime() { return runtime_; }
  SessionControl& control() { return control_; }

  // Saves a VNC profile into the Document's library under the credential's lock.
  library::SaveResult SaveVNC(const std::shared_ptr<Document>& document, const std::string& profile_id,
                              std::uint64_t expected_revision, const library::VNCProfileDraft& draft);
  // The engine of one VNC session record.
  Result<std::shared_ptr<engine::SessionEngine>> newVNCEngine(const Context& ctx,
                                                              const std::shared_ptr<sessionMeta>& record);
  // A one-shot ticket for the page's VNC viewer of a live VNC session of the Document.
  Result<localattach::Descriptor> AttachVNC(const std::shared_ptr<Document>& document, const std::string& session_id);

  // The attach server's callbacks.
  Result<localattach::vnc::LookupResult> lookup(const localattach::Owner& owner);
  void failure(const localattach::Owner& owner);
  // The current Document of the Runtime with the owner's id and epoch; none otherwise.
  std::shared_ptr<Document> attachmentDocument(const localattach::Owner& owner);
  // True while the Document is current and the session is "connected" at the generation.
  std::function<bool()> vncAttachmentCurrent(const std::shared_ptr<Document>& document, const std::string& session_id,
                                             std::uint64_t generation);

 private:
  SessionControl& control_;
  Runtime& runtime_;
  Clock& clock_;
};

}  // namespace kiv::clients::desktop
