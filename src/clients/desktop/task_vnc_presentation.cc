#include "clients/desktop/task_vnc_presentation.h"

#include <optional>
#include <utility>

#include "clients/canvas/coordinator.h"
#include "clients/desktop/rdp_runtime.h"
#include "clients/desktop/session_runtime.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/resolver/resolver.h"

namespace kiv::clients::desktop {

namespace v2 = contract::desktopconnectv2;
using desktopstate::ErrDocumentAuthorityRevoked;
using desktopstate::vncPresentationRecord;

namespace {

// The request's rectangle with its numbers read as doubles; a number that does not read leaves
// the member absent, so the canvas request check refuses it.
canvas::CanvasRectRequest CanvasRequestOf(const v2::DesktopCanvasRectRequest& r) {
  canvas::CanvasRectRequest out;
  out.ContextGeneration = r.ContextGeneration;
  out.SessionID = r.SessionID;
  out.Generation = r.Generation;
  out.LayoutGeneration = r.LayoutGeneration;
  out.Visible = r.Visible;
  if (r.Rect) {
    Result<double> left = r.Rect->Left.ToDouble(), top = r.Rect->Top.ToDouble();
    Result<double> width = r.Rect->Width.ToDouble(), height = r.Rect->Height.ToDouble();
    if (left && top && width && height) out.Rect = canvas::CanvasRect{*left, *top, *width, *height};
  }
  if (!r.DevicePixelRatio.is_null()) {
    if (Result<double> ratio = r.DevicePixelRatio.ToDouble(); ratio) out.DevicePixelRatio = *ratio;
  }
  return out;
}

// The binding's lifetime is current and its remote pane was last sampled visible.
bool PaneVisible(const std::shared_ptr<Document>& document) {
  std::shared_ptr<nativeconnect::PresentationBinding> binding = document->PresentationBinding();
  return binding && binding->RemotePaneVisible();
}

}  // namespace

std::shared_ptr<scopedVNCHandle> vncSession(VNCSessions& vnc, const std::shared_ptr<Document>& document,
                                            const std::string& session_id, std::uint64_t generation) {
  Runtime& runtime = vnc.runtime();
  if (!document || !document->Current() || !runtime.Sessions) return nullptr;
  Result<std::shared_ptr<engine::Handle>> owned =
      runtime.Sessions->OwnedHandle(vnc.control().presentationSessionOwner(document), session_id, generation);
  if (!owned) return nullptr;
  // Link sessions, and with them their reconnect wrappers, do not exist in this system.
  return std::dynamic_pointer_cast<scopedVNCHandle>(*owned);
}

VncPresentationOutcome applyVNCPresentation(VNCSessions& vnc, const Context& ctx,
                                            const std::shared_ptr<Document>& document,
                                            const v2::DesktopCanvasRectRequest& request) {
  VncPresentationOutcome out;
  out.result.SessionId = request.SessionID;
  out.result.Generation = request.Generation;
  out.result.LayoutGeneration = request.LayoutGeneration;
  auto refuse = [&out](const Error& err) {
    out.result.Applied = out.result.Visible = false;
    out.status = Fail(err);
    return out;
  };
  if (ctx.Done() || !document || !document->Current() || request.ContextGeneration < 0 ||
      static_cast<std::uint64_t>(request.ContextGeneration) != document->Epoch || request.LayoutGeneration <= 0 ||
      request.Generation <= 0) {
    return refuse(ErrDocumentAuthorityRevoked());
  }
  const auto generation = static_cast<std::uint64_t>(request.Generation);
  std::shared_ptr<scopedVNCHandle> handle = vncSession(vnc, document, request.SessionID, generation);
  if (!handle) return refuse(ErrDocumentAuthorityRevoked());
  if (request.Visible) {
    std::shared_ptr<nativeconnect::PresentationBinding> binding = document->PresentationBinding();
    if (!canvas::validCanvasRequest(CanvasRequestOf(request)) || document->Window == nullptr || !binding ||
        !binding->SampleRemotePane()) {
      return refuse(ErrNativeRDPCanvasUnavailable());
    }
  }
  out.result = applyVNCPresentationOwned(document, handle, handle->viewerTicket(), request.SessionID, generation,
                                         static_cast<std::uint64_t>(request.LayoutGeneration), request.Visible);
  return out;
}

v2::DesktopCanvasRectResult applyVNCPresentationOwned(const std::shared_ptr<Document>& document,
                                                      const std::shared_ptr<scopedVNCHandle>& handle,
                                                      const std::shared_ptr<rfbproxy::ViewerAttachment>& attachment,
                                                      const std::string& session_id, std::uint64_t generation,
                                                      std::uint64_t layout_generation, bool visible) {
  v2::DesktopCanvasRectResult out;
  out.SessionId = session_id;
  out.Generation = static_cast<std::int64_t>(generation);
  out.LayoutGeneration = static_cast<std::int64_t>(layout_generation);
  std::shared_ptr<scopedVNCHandle> revoke_handle;
  std::shared_ptr<rfbproxy::ViewerAttachment> revoke_ticket;
  {
    std::lock_guard lock(document->vncMu);
    const std::shared_ptr<vncPresentationRecord>& record = document->vncPresentation;
    const bool same = record && record->handle == handle && record->ticket == attachment &&
                      record->session == session_id && record->generation == generation;
    if (layout_generation <= document->vncLayoutWatermark) {
      out.Applied = false;
      out.Visible = same && record->visible;
      return out;
    }
    document->vncLayoutWatermark = layout_generation;
    if (visible) {
      if (record && !same) {
        revoke_handle = record->handle;
        revoke_ticket = record->ticket;
      }
      auto shown = std::make_shared<vncPresentationRecord>();
      shown->handle = handle;
      shown->ticket = attachment;
      shown->session = session_id;
      shown->generation = generation;
      shown->visible = true;
      document->vncPresentation = std::move(shown);
    } else {
      if (same) record->visible = false;
      revoke_handle = handle;
      revoke_ticket = attachment;
    }
  }
  if (revoke_handle && revoke_ticket) revoke_handle->RevokeManualFor(revoke_ticket);
  if (visible) (void)RegrantPresentedManual(document, handle, attachment);
  out.Applied = true;
  out.Visible = visible;
  return out;
}

bool vncPresentationVisible(const std::shared_ptr<Document>& document, const std::shared_ptr<scopedVNCHandle>& handle,
                            const std::shared_ptr<rfbproxy::ViewerAttachment>& attachment) {
  if (!document || !handle || handle->retained() || !document->Current()) return false;
  if (document->Window == nullptr || !PaneVisible(document)) return false;
  if (!attachment || handle->viewerTicket() != attachment || !attachment->Current()) return false;
  // Only the VNC presentation record is kept here: no path sets the workspace's mode.
  if (document->canvasPresentation.load() != 0) return false;
  std::string session;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(document->vncMu);
    const std::shared_ptr<vncPresentationRecord>& record = document->vncPresentation;
    if (!record || record->handle != handle || record->ticket != attachment || !record->visible) return false;
    session = record->session;
    generation = record->generation;
  }
  VNCSessions* vnc = handle->sessions();
  return vnc != nullptr && vnc->vncAttachmentCurrent(document, session, generation)();
}

bool vncManualVisible(const std::shared_ptr<Document>& document, const std::shared_ptr<scopedVNCHandle>& handle,
                      const std::shared_ptr<rfbproxy::ViewerAttachment>& attachment) {
  if (!document || !document->Current() || !PaneVisible(document)) return false;
  if (!attachment || !attachment->Current()) return false;
  {
    std::lock_guard lock(document->vncMu);
    if (!document->vncPresentation) return true;
  }
  return vncPresentationVisible(document, handle, attachment);
}

bool RegrantPresentedManual(const std::shared_ptr<Document>& document, const std::shared_ptr<scopedVNCHandle>& handle,
                            const std::shared_ptr<rfbproxy::ViewerAttachment>& ticket) {
  if (!handle) return false;
  std::weak_ptr<Document> weak_document = document;
  std::weak_ptr<scopedVNCHandle> weak_handle = handle;
  std::weak_ptr<rfbproxy::ViewerAttachment> weak_ticket = ticket;
  return handle->regrantManual(document, ticket, [weak_document, weak_handle, weak_ticket] {
    return vncPresentationVisible(weak_document.lock(), weak_handle.lock(), weak_ticket.lock());
  });
}

// ---- the task presentation ----

taskVNCPresentation::taskVNCPresentation(focus::FocusArbiter* arbiter, std::shared_ptr<scopedVNCHandle> handle,
                                         std::shared_ptr<rfbproxy::ViewerAttachment> ticket, Target target)
    : arbiter_(arbiter), handle_(std::move(handle)), ticket_(std::move(ticket)), target_(std::move(target)) {}

bool taskVNCPresentation::current() {
  // The target's document is the one the presentation was made for (both are this one value).
  if (!target_.document || !handle_ || !ticket_) return false;
  return handle_->viewerTicket() == ticket_ && ticket_->Current();
}

bool taskVNCPresentation::visible() { return current() && vncPresentationVisible(target_.document, handle_, ticket_); }

std::shared_ptr<focus::AutomationReservation> taskVNCPresentation::reserve() {
  if (!visible()) return nullptr;
  return reserveSelected();
}

std::shared_ptr<focus::AutomationReservation> taskVNCPresentation::reserveSelected() {
  if (arbiter_ == nullptr || !target_.document) return nullptr;
  focus::InputOwner owner;
  owner.Document = target_.document->ID;
  owner.DocumentEpoch = target_.document->Epoch;
  owner.Session = target_.session;
  owner.Generation = target_.generation;
  owner.InputTerminal = target_.retirement;
  if (target_.document->canvasPresentation.load() != 0) return arbiter_->ReserveAutomationOwned(owner);
  const std::shared_ptr<Document> document = target_.document;
  const std::shared_ptr<scopedVNCHandle> handle = handle_;
  const std::shared_ptr<rfbproxy::ViewerAttachment> ticket = ticket_;
  const std::string session = target_.session;
  const std::uint64_t generation = target_.generation;
  return arbiter_->ReserveAutomationOwnedAdmitted(
      [document, handle, ticket, session, generation](const std::function<bool()>& step) {
        std::lock_guard lock(document->vncMu);
        const std::shared_ptr<vncPresentationRecord>& record = document->vncPresentation;
        if (!document->Current() || !record || record->handle != handle || record->ticket != ticket ||
            record->session != session || record->generation != generation || !record->visible) {
          return false;
        }
        return step();
      },
      owner);
}

void taskVNCPresentation::regrant() { (void)RegrantPresentedManual(target_.document, handle_, ticket_); }

aitasks::RuntimeTaskTargets::VNCPresentation TaskVNCPresentations(VNCSessions& vnc) {
  VNCSessions* sessions = &vnc;
  return [sessions](const std::shared_ptr<engine::Handle>& handle,
                    const std::shared_ptr<Document>& document) -> std::shared_ptr<aitasks::taskPresentationOwner> {
    std::shared_ptr<scopedVNCHandle> scoped = std::dynamic_pointer_cast<scopedVNCHandle>(handle);
    if (!scoped || !document || scoped->retained()) return nullptr;
    std::shared_ptr<rfbproxy::ViewerAttachment> ticket = scoped->viewerTicket();
    if (!ticket) return nullptr;
    Runtime& runtime = sessions->runtime();
    if (!runtime.Sessions) return nullptr;
    const sessions::Owner owner = sessions->control().presentationSessionOwner(document);
    Result<sessions::InputRetirement> retirement = runtime.Sessions->CaptureInputRetirement(
        owner.DocumentID, owner.Epoch, owner.Valid, scoped->sessionID(), scoped->generation());
    if (!retirement) return nullptr;
    taskVNCPresentation::Target target{document, scoped->sessionID(), scoped->generation(), retirement->Done};
    return std::make_shared<taskVNCPresentation>(runtime.Focus.get(), scoped, ticket, std::move(target));
  };
}

std::function<Result<v2::DesktopCanvasRectResult>(const Context&, const std::shared_ptr<Document>&,
                                                  const v2::DesktopCanvasRectRequest&)>
CanvasRectOperation(VNCSessions& vnc) {
  VNCSessions* sessions = &vnc;
  return [sessions](const Context& ctx, const std::shared_ptr<Document>& document,
                    const v2::DesktopCanvasRectRequest& request) -> Result<v2::DesktopCanvasRectResult> {
    if (request.Generation <= 0 ||
        !vncSession(*sessions, document, request.SessionID, static_cast<std::uint64_t>(request.Generation))) {
      return Fail(resolver::ErrTargetUnavailable());
    }
    VncPresentationOutcome applied = applyVNCPresentation(*sessions, ctx, document, request);
    if (!applied.status) return Fail(applied.status.error());
    return applied.result;
  };
}

}  // namespace kiv::clients::desktop
