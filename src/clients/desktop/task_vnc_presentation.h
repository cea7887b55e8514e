// Where a document shows a VNC session's viewer, and what follows from it: the document's VNC
// presentation record the page's "sessions.canvasRect" commands move, the visibility rules the
// viewer's manual input lease and an AI task's input reservation depend on, and the presentation
// owner an AI task's target on a VNC session goes through (`taskVNCPresentation`).
//
// Locks: the document's `vncMu` guards its record and layout watermark. It is never held while a
// handle's `mu` is taken, the focus arbiter is called or a lease is revoked, except that the
// commit guard of a task's automation reservation runs the arbiter's commit while holding it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/aitasks/readiness.h"
#include "clients/aitasks/target.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "clients/contract/desktopconnectv2/records.h"
#include "clients/desktop/vnc_session.h"
#include "clients/desktopstate/document.h"
#include "clients/focus/arbiter.h"
#include "clients/rfbproxy/owner.h"

namespace kiv::clients::desktopstate {

// The viewer a document presents: one record per document once the page has shown a viewer,
// replaced by every later show.
struct vncPresentationRecord {
  std::shared_ptr<desktop::scopedVNCHandle> handle;
  // Filled by the viewer reservation when the page showed the viewer before it attached.
  std::shared_ptr<rfbproxy::ViewerAttachment> ticket;
  std::string session;
  std::uint64_t generation = 0;
  bool visible = false;
};

}  // namespace kiv::clients::desktopstate

namespace kiv::clients::desktop {

// The document's live VNC session of that id and generation, as its presentation owner sees it;
// none for any other session or a document that is not current.
std::shared_ptr<scopedVNCHandle> vncSession(VNCSessions& vnc, const std::shared_ptr<Document>& document,
                                            const std::string& session_id, std::uint64_t generation);

// The answer to one canvas rectangle: the result echoes the request's session, generation and
// layout generation; on a refusal `applied` and `visible` are false and `status` holds the error.
struct VncPresentationOutcome {
  contract::desktopconnectv2::DesktopCanvasRectResult result;
  Status status = Ok();
};

// Applies the page's canvas rectangle of a VNC session as the document's presentation:
// "DOCUMENT_AUTHORITY_REVOKED" for a cancelled command, a document that is not current, another
// context generation than the document's epoch, layout generation 0 or no VNC session; a visible
// rectangle that is malformed, or from a document without a window or binding, or whose window is
// not visible and focused: "native RDP canvas unavailable".
VncPresentationOutcome applyVNCPresentation(VNCSessions& vnc, const Context& ctx,
                                            const std::shared_ptr<Document>& document,
                                            const contract::desktopconnectv2::DesktopCanvasRectRequest& request);

// Applies a show or hide for the handle and attachment when its layout generation is above every
// one applied to the document before; revokes the manual lease of a viewer that stops being
// presented and grants it again to a viewer shown.
contract::desktopconnectv2::DesktopCanvasRectResult applyVNCPresentationOwned(
    const std::shared_ptr<Document>& document, const std::shared_ptr<scopedVNCHandle>& handle,
    const std::shared_ptr<rfbproxy::ViewerAttachment>& attachment, const std::string& session_id,
    std::uint64_t generation, std::uint64_t layout_generation, bool visible);

// The document shows this handle's current viewer: a current document whose window's binding is
// current with its remote pane visible, the attachment current and the handle's own, and the
// document's record presenting it visibly while its session is still connected at that generation.
bool vncPresentationVisible(const std::shared_ptr<Document>& document, const std::shared_ptr<scopedVNCHandle>& handle,
                            const std::shared_ptr<rfbproxy::ViewerAttachment>& attachment);

// The visibility of a viewer's manual input lease: a current document with a current binding whose
// remote pane is visible and a current attachment; then, once the page has presented a viewer,
// what vncPresentationVisible says.
bool vncManualVisible(const std::shared_ptr<Document>& document, const std::shared_ptr<scopedVNCHandle>& handle,
                      const std::shared_ptr<rfbproxy::ViewerAttachment>& attachment);

// Grants the handle's manual lease again for the document and ticket while the presentation shows
// it (see scopedVNCHandle::regrantManual).
bool RegrantPresentedManual(const std::shared_ptr<Document>& document, const std::shared_ptr<scopedVNCHandle>& handle,
                            const std::shared_ptr<rfbproxy::ViewerAttachment>& ticket);

// The presentation of an AI task's target on a VNC session: the handle it drives, the viewer
// ticket current when the task took the target, and the document the task runs for.
class taskVNCPresentation final : public aitasks::taskPresentationOwner {
 public:
  struct Target {
    std::shared_ptr<Document> document;
    std::string session;
    std::uint64_t generation = 0;
    // Fired once the session generation's input path has ended.
    std::shared_ptr<sync::Signal> retirement;
  };
  taskVNCPresentation(focus::FocusArbiter* arbiter, std::shared_ptr<scopedVNCHandle> handle,
                      std::shared_ptr<rfbproxy::ViewerAttachment> ticket, Target target);

  // The target's document is this one, the handle still carries this ticket, and it is current.
  bool current() override;
  // Current, and the document presents the viewer visibly.
  bool visible() override;
  // Visible, then reserveSelected; none otherwise.
  std::shared_ptr<focus::AutomationReservation> reserve() override;
  // The arbiter's owned automation reservation for the target's session, committed only while
  // the document is current and its record still presents this handle and ticket visibly.
  std::shared_ptr<focus::AutomationReservation> reserveSelected();
  // Gives the manual lease back to the viewer.
  void regrant() override;

 private:
  focus::FocusArbiter* const arbiter_;
  const std::shared_ptr<scopedVNCHandle> handle_;
  const std::shared_ptr<rfbproxy::ViewerAttachment> ticket_;
  const Target target_;
};

// The VNC presentation the AI task targets ask for: a taskVNCPresentation for a session's scoped
// VNC handle that has a viewer ticket and is not retained; none otherwise.
aitasks::RuntimeTaskTargets::VNCPresentation TaskVNCPresentations(VNCSessions& vnc);

// "sessions.canvasRect" for the executor: applyVNCPresentation for a VNC session of the document,
// "TARGET_UNAVAILABLE" for any other session.
std::function<Result<contract::desktopconnectv2::DesktopCanvasRectResult>(
    const Context&, const std::shared_ptr<Document>&, const contract::desktopconnectv2::DesktopCanvasRectRequest&)>
CanvasRectOperation(VNCSessions& vnc);

}  // namespace kiv::clients::desktop
