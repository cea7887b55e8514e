// Workspace native fences: binding the owner, capturing a fence, and running steps under it.
#include "clients/uiprocessor/workspace.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <typeinfo>

#include "clients/nativeconnect/manager_diagnostic.h"
#include "clients/uiprocessor/processor.h"

namespace kiv::clients::uiprocessor {

KIV_DEFINE_SENTINEL(ErrWorkspaceNativeAdmissionFenceUnavailable, "workspace native admission fence unavailable")

namespace {

constexpr std::string_view kWorkspaceTopic = "desktop.workspace";

bool IsWorkspaceMutation(std::string_view command) {
  return command == "sessions.arrange" || command == "sessions.dock" || command == "sessions.focus" ||
         command == "chrome.regions" || command == "workspace.accept";
}

bool ContextLive(const kiv::Context& ctx) { return !ctx.Done(); }

bool DocumentMatches(const NativeDocument& d, const NativeWorkspaceFence& f) {
  return d.WindowID == f.windowID && d.ContextID == f.contextID && d.ProcessGeneration == f.processGeneration &&
         d.ContextGeneration == f.contextGeneration;
}

}  // namespace

bool sameHostIdentity(const std::shared_ptr<Host>& a, const std::shared_ptr<Host>& b) {
  if (!a || !b || a.get() != b.get()) return false;
  return typeid(*a) == typeid(*b);
}

bool NativeWorkspaceFence::SameAdmission(const NativeWorkspaceFence& o) const {
  if (!processor || !document || !journal || controlGeneration == 0) return false;
  return processor == o.processor && sameHostIdentity(host, o.host) && document == o.document &&
         journal == o.journal && profile == o.profile && windowID == o.windowID && contextID == o.contextID &&
         processGeneration == o.processGeneration && contextGeneration == o.contextGeneration &&
         controlGeneration == o.controlGeneration && subscriptionID == o.subscriptionID &&
         subscriptionGeneration == o.subscriptionGeneration;
}

std::pair<currentstate::Stamp, bool> NativeWorkspaceFence::CurrentnessStamp() const {
  if (!currentnessStamp) return {currentstate::Stamp{}, false};
  return {*currentnessStamp, currentnessStamp->Valid()};
}

bool NativeWorkspaceFence::MatchesControlGeneration(std::uint64_t generation) const {
  return generation != 0 && generation == controlGeneration;
}

bool NativeWorkspaceFence::MatchesOriginalOwner(const Processor* p, const std::shared_ptr<Host>& h,
                                                const NativeDocument* d, NativeWorkspaceProfile pr) const {
  return p != nullptr && p == processor && d != nullptr && d == document.get() && pr == profile && pr.Selected() &&
         sameHostIdentity(h, host);
}

Result<NativeWorkspaceProfile> Processor::BindNativeWorkspaceOwner(const std::shared_ptr<Host>& owner) {
  if (!owner) return Fail(ErrWorkspaceNativeAdmissionFenceUnavailable());
  std::unique_lock lock(mu);
  if (!sameHostIdentity(owner, host)) return Fail(ErrWorkspaceNativeAdmissionFenceUnavailable());
  if (nativeWorkspaceBound) {
    if (sameHostIdentity(owner, nativeWorkspaceHost)) return nativeWorkspaceProfile;
    return Fail(ErrWorkspaceNativeAdmissionFenceUnavailable());
  }
  if (!documents.empty() || !journals.empty()) return Fail(ErrWorkspaceNativeAdmissionFenceUnavailable());
  nativeWorkspaceBound = true;
  nativeWorkspaceHost = owner;
  nativeWorkspaceProfile = NativeWorkspaceProfile{1};
  return nativeWorkspaceProfile;
}

NativeWorkspaceProfile Processor::NativeWorkspaceProfileFor(const std::shared_ptr<Host>& owner) {
  if (!owner) return {};
  std::shared_lock lock(mu);
  if (nativeWorkspaceBound && sameHostIdentity(owner, nativeWorkspaceHost) && sameHostIdentity(owner, host)) {
    return nativeWorkspaceProfile;
  }
  return {};
}

bool Processor::OwnerHoldsLocked(const NativeWorkspaceFence& f) const {
  return nativeWorkspaceBound && nativeWorkspaceProfile == f.profile && sameHostIdentity(f.host, nativeWorkspaceHost) &&
         sameHostIdentity(f.host, host);
}

Result<NativeWorkspaceFence> Processor::CaptureNativeWorkspaceFence(const std::shared_ptr<Host>& owner,
                                                                    const std::shared_ptr<NativeDocument>& document) {
  const NativeWorkspaceProfile profile = NativeWorkspaceProfileFor(owner);
  if (!profile.Selected() || !document || !document->Current()) return Fail(ErrWorkspaceNativeAdmissionFenceUnavailable());
  std::shared_ptr<journal> j;
  {
    std::shared_lock lock(mu);
    auto d = documents.find(document->WindowID);
    auto it = journals.find(document.get());
    if (d == documents.end() || d->second != document || it == journals.end()) {
      return Fail(ErrWorkspaceNativeAdmissionFenceUnavailable());
    }
    j = it->second;
  }
  NativeWorkspaceFence f;
  {
    std::unique_lock jl(j->mu, std::try_to_lock);
    if (!jl.owns_lock()) return Fail(ErrWorkspaceNativeAdmissionFenceUnavailable());
    auto stamp = j->CurrentnessStamp();
    if (!stamp || !j->active || !j->workspaceSelected || j->subscriptionID.empty() ||
        !j->topics.contains(kWorkspaceTopic) || j->overflow || !document->Current()) {
      return Fail(ErrWorkspaceNativeAdmissionFenceUnavailable());
    }
    f.processor = this;
    f.host = owner;
    f.document = document;
    f.journal = j;
    f.currentnessStamp = stamp;
    f.profile = profile;
    f.windowID = document->WindowID;
    f.contextID = document->ContextID;
    f.processGeneration = document->ProcessGeneration;
    f.contextGeneration = document->ContextGeneration;
    f.controlGeneration = j->controlGeneration;
    f.subscriptionID = j->subscriptionID;
    f.subscriptionGeneration = j->subscriptionGeneration;
  }
  if (f.controlGeneration == 0 || f.subscriptionGeneration == 0 ||
      document->CurrentSubscriptionGeneration() != f.subscriptionGeneration || !document->Current()) {
    return Fail(ErrWorkspaceNativeAdmissionFenceUnavailable());
  }
  return f;
}

bool Processor::WithNativeWorkspaceFence(const std::function<bool()>& fn, const NativeWorkspaceFence& f) {
  if (!fn || f.processor != this || !f.document || !f.journal || f.controlGeneration == 0) return false;
  {
    std::shared_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock() || !OwnerHoldsLocked(f)) return false;
  }
  NativeDocument& d = *f.document;
  if (!f.profile.Selected() || !DocumentMatches(d, f) || !d.currentLifetimeAtoms()) return false;
  journal& j = *f.journal;
  std::unique_lock jl(j.mu, std::try_to_lock);
  if (!jl.owns_lock()) return false;
  if (!j.active || !j.workspaceSelected || j.overflow || j.controlGeneration != f.controlGeneration ||
      j.subscriptionID != f.subscriptionID || j.subscriptionGeneration != f.subscriptionGeneration ||
      !j.topics.contains(kWorkspaceTopic) || d.CurrentSubscriptionGeneration() != f.subscriptionGeneration ||
      !d.currentLifetimeAtoms()) {
    return false;
  }
  return fn();
}

bool Processor::TryWithWorkspaceMutationFence(const std::shared_ptr<MutationContinuation>& c,
                                              const std::function<bool()>& fn, const NativeWorkspaceFence& f) {
  if (!c || !fn || f.processor != this || !f.document || !f.journal || !f.profile.Selected()) return false;
  if (c->document != f.document || c->journal_ref != f.journal || c->ControlGeneration() == 0 ||
      c->ControlGeneration() != f.controlGeneration || c->OpID().empty() || c->RequestNonce().empty() ||
      !ContextLive(c->Context())) {
    return false;
  }
  if (!IsWorkspaceMutation(c->Command())) return false;
  {
    std::shared_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock() || !OwnerHoldsLocked(f)) return false;
  }
  NativeDocument& d = *f.document;
  if (!DocumentMatches(d, f) || !DocumentMatches(*c->document, f) || !d.currentLifetimeAtoms() ||
      !ContextLive(c->Context())) {
    return false;
  }
  journal& j = *f.journal;
  std::unique_lock jl(j.mu, std::try_to_lock);
  if (!jl.owns_lock()) return false;
  if (!j.active || !j.workspaceSelected || j.overflow || j.controlGeneration != f.controlGeneration ||
      j.controlGeneration != c->ControlGeneration() || j.subscriptionID != f.subscriptionID ||
      j.subscriptionID.empty() || j.subscriptionGeneration != f.subscriptionGeneration ||
      j.subscriptionGeneration == 0 || !j.topics.contains(kWorkspaceTopic) ||
      d.CurrentSubscriptionGeneration() != j.subscriptionGeneration || !d.currentLifetimeAtoms() ||
      !ContextLive(c->Context()) || !j.continuations.contains(c) || !c->admitted) {
    return false;
  }
  return fn();
}

Status Processor::PrepareWindowsWorkspaceChrome(const std::shared_ptr<DocumentWindow>&) { return Ok(); }
Status Processor::WindowsWorkspaceChromeCleanup() { return Ok(); }

nativeconnect::OverlayManagerReceipt Processor::WorkspaceManager(
    nativeconnect::NativeWindow&, const NativeDocumentIdentity&,
    const nativeconnect::OverlayManagerRequest& request) const {
  nativeconnect::ManagerOperationDiagnostic("ingress-refused", "stale-document", "diagnostic", request.Sequence, false,
                                            false, false, std::nullopt);
  return {};
}

void Processor::SelectNativeWorkspaceProfileForTesting(std::uint8_t profile) {
  std::unique_lock lock(mu);
  nativeWorkspaceProfile = NativeWorkspaceProfile{profile};
}

}  // namespace kiv::clients::uiprocessor
