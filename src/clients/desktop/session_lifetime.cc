#include "clients/desktop/session_lifetime.h"

#include <utility>

#include "base/sync/signal.h"
#include "clients/accountcomposition/link_runtime.h"
#include "clients/desktop/library_write.h"
#include "clients/desktop/session_runtime.h"
#include "clients/desktop/vnc_session.h"
#include "clients/identity/permits.h"
#include "clients/library/library.h"

namespace kiv::clients::desktop {

namespace ds = desktopstate;

namespace {

bool CurrentDocument(const std::shared_ptr<ds::Document>& document) { return document && document->Current(); }

std::optional<Error> ErrorOf(const Status& status) {
  if (status) return std::nullopt;
  return status.error();
}

}  // namespace

sessionLifetime::sessionLifetime(SessionControl& control, std::uint64_t lineage, Clock& clock)
    : control_(control), runtime_(control.runtime()), lineage_(lineage), clock_(clock) {}

std::shared_ptr<ds::Document> sessionLifetime::owner() const {
  std::lock_guard lock(refs_mu_);
  return owner_;
}

std::shared_ptr<ds::Document> sessionLifetime::presentation() const {
  std::lock_guard lock(refs_mu_);
  return presentation_;
}

void sessionLifetime::SetOwner(std::shared_ptr<ds::Document> owner) {
  std::lock_guard lock(refs_mu_);
  owner_ = std::move(owner);
}

void sessionLifetime::SetPresentation(std::shared_ptr<ds::Document> presentation) {
  std::lock_guard lock(refs_mu_);
  presentation_ = std::move(presentation);
}

void sessionLifetime::DropDetachLocked() {
  std::vector<std::function<void()>> detach;
  detach.swap(detach_);
  for (auto& cancel : detach) {
    if (cancel) cancel();
  }
}

void sessionLifetime::Close() {
  std::vector<std::function<void()>> detach;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (timer_) timer_->Stop();
    timer_.reset();
    gap_ = false;
    detach.swap(detach_);
    SetPresentation(nullptr);
    recovering_ = true;
  }
  for (auto& cancel : detach) {
    if (cancel) cancel();
  }
  // The retirements and viewer-loss joins under way reach the Runtime: they end before it does.
  tasks_.Close();
}

void sessionLifetime::deadline() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || !gap_) return;
    gap_ = false;
    timer_.reset();
  }
  control_.BeginBackground();
  std::function<void()> hook;
  {
    std::lock_guard lock(runtime_.lifetimeMu);
    hook = runtime_.recoveryDeadline;
  }
  if (hook) hook();
  runtime_.recordCloseError(ErrorOf(control_.JoinBackground()));
}

std::shared_ptr<sessionLifetime> LifetimeOf(const std::shared_ptr<ds::Document>& document) {
  if (!document) return nullptr;
  return std::dynamic_pointer_cast<sessionLifetime>(document->sessionLifetime);
}

Status bindSessionPresentation(SessionControl& control, const std::shared_ptr<ds::Document>& document,
                               std::uint64_t lineage) {
  ds::Runtime& runtime = control.runtime();
  if (!runtime.retainSessionPresentation || lineage == 0 || !document) return Ok();
  std::lock_guard lifetime_lock(runtime.lifetimeMu);
  if (!runtime.sessionLifetime)
    runtime.sessionLifetime = std::make_shared<sessionLifetime>(control, lineage, control.clock());
  auto lifetime = std::dynamic_pointer_cast<sessionLifetime>(runtime.sessionLifetime);
  if (!lifetime || lifetime->lineage_ != lineage) return Fail(ds::ErrDocumentAuthorityRevoked());
  std::lock_guard lock(lifetime->mu_);
  if (lifetime->closed_) return Fail(ds::ErrDocumentAuthorityRevoked());
  std::shared_ptr<ds::Document> presenting = lifetime->presentation();
  if (presenting && presenting != document && presenting->Current()) return Fail(ds::ErrDocumentAuthorityRevoked());
  std::shared_ptr<ds::Document> owner = lifetime->owner();
  if (owner && !owner->Current()) {
    lifetime->SetOwner(nullptr);
    lifetime->DropDetachLocked();
    lifetime->gap_ = false;
    if (lifetime->timer_) lifetime->timer_->Stop();
    lifetime->timer_.reset();
  }
  lifetime->SetPresentation(document);
  lifetime->recovering_ = false;
  document->sessionLifetime = lifetime;
  return Ok();
}

Result<std::shared_ptr<ds::Document>> RetainedSessionDocument(SessionControl& control,
                                                              const std::shared_ptr<ds::Document>& document) {
  if (!CurrentDocument(document)) return Fail(ds::ErrDocumentAuthorityRevoked());
  std::shared_ptr<sessionLifetime> lifetime = LifetimeOf(document);
  if (!lifetime) return document;
  ds::Runtime& runtime = control.runtime();
  std::lock_guard lock(lifetime->mu_);
  if (lifetime->closed_ || lifetime->presentation() != document || lifetime->recovering_) {
    return Fail(ds::ErrDocumentAuthorityRevoked());
  }
  if (std::shared_ptr<ds::Document> owner = lifetime->owner()) {
    if (!owner->Current()) return Fail(ds::ErrDocumentAuthorityRevoked());
    return owner;
  }
  if (!runtime.Vault || !runtime.Vault->State().Unlocked) return Fail(ds::ErrDocumentAuthorityRevoked());
  Result<std::string> id = library::NewID();
  if (!id) return Fail(id.error());
  std::shared_ptr<ds::Document> made = ds::NewDocument("session-" + *id, 1, nullptr);
  // Until the owner is set, every way out revokes it and drops its hooks.
  auto abandon = [&]() -> Result<std::shared_ptr<ds::Document>> {
    made->Revoke();
    lifetime->DropDetachLocked();
    return Fail(ds::ErrDocumentAuthorityRevoked());
  };
  std::weak_ptr<ds::Document> weak_owner = made;
  std::weak_ptr<sessionLifetime> weak_lifetime = lifetime;
  ds::Runtime* rt = &runtime;
  // Either retirement (a sign-out's, the vault epoch's) ends the owner and its sessions, in a
  // task of their own: the hooks run inside the retiring owner's callbacks.
  auto retire = [weak_owner, weak_lifetime, rt] {
    auto owner = weak_owner.lock();
    if (!owner) return;
    owner->Revoke();
    if (auto held = weak_lifetime.lock()) held->tasks_.Go([rt, owner](Context) { retireSessionOwner(*rt, owner); });
  };
  // The account write source: the sign-in's, else the link runtime's. The owner is made under
  // the presenting document's account permit, which must still hold for the owner; signed out
  // (no permit), a sign-in that lands meanwhile refuses it, as the owner would outlive it.
  std::shared_ptr<void> login_source, link_runtime;
  runtime.mu.ReadLock();
  login_source = runtime.loginWriteSource;
  link_runtime = runtime.ruzOzarPairingRuntime;
  runtime.mu.ReadUnlock();
  std::function<identity::PreparedAccountWrite(const Context*)> prepare;
  std::function<std::function<void()>(std::function<void()>)> on_retired;
  if (login_source) {
    auto source = std::static_pointer_cast<LoginWriteIdentity>(login_source);
    prepare = [source](const Context* ctx) { return source->PrepareAccountWrite(ctx); };
    on_retired = [source](std::function<void()> fn) { return source->OnAccountWriteRetired(std::move(fn)); };
  } else if (link_runtime) {
    std::shared_ptr<identity::AccountWriteSource> source =
        std::static_pointer_cast<const accountcomposition::ruzOzarRuntime>(link_runtime)->deps.Account;
    if (source) {
      prepare = [source](const Context* ctx) { return source->PrepareAccountWrite(ctx); };
      on_retired = [source](std::function<void()> fn) { return source->OnAccountWriteRetired(std::move(fn)); };
    }
  }
  if (prepare) {
    const Context presenting = document->Context();
    identity::PreparedAccountWrite prepared = prepare(&presenting);
    std::function<void()> cancel = on_retired(retire);
    if (!cancel) return abandon();
    lifetime->detach_.push_back(std::move(cancel));
    if (prepared.permit) {
      const Context owning = made->Context();
      if (!prepared.permit->Current(&owning)) return abandon();
    } else {
      identity::PreparedAccountWrite again = prepare(&presenting);
      if (again.permit && again.status) return abandon();
    }
  }
  const std::uint64_t epoch = runtime.Vault->State().Epoch;
  lifetime->detach_.push_back(runtime.Vault->OnRetired(epoch, retire));
  if (!made->Current() || !document->Current() || lifetime->presentation() != document) return abandon();
  if (Status admitted = runtime.admit(made); !admitted) {
    made->Revoke();
    lifetime->DropDetachLocked();
    return Fail(admitted.error());
  }
  lifetime->SetOwner(made);
  return made;
}

bool PresentationOwnerCheck(const std::shared_ptr<ds::Document>& presenting,
                            const std::shared_ptr<ds::Document>& owner) {
  if (!CurrentDocument(presenting) || !CurrentDocument(owner)) return false;
  std::shared_ptr<sessionLifetime> lifetime = LifetimeOf(presenting);
  if (!lifetime) return true;
  return lifetime->presentation() == presenting && !lifetime->recovering();
}

sessions::Owner RetainedSessionOwner(const std::shared_ptr<ds::Document>& document) {
  sessions::Owner out;
  if (!document) return out;
  std::shared_ptr<ds::Document> owner = document;
  if (std::shared_ptr<sessionLifetime> lifetime = LifetimeOf(document)) {
    if (std::shared_ptr<ds::Document> held = lifetime->owner()) owner = held;
  }
  out.DocumentID = owner->ID;
  out.Epoch = owner->Epoch;
  std::weak_ptr<ds::Document> weak_presenting = document, weak_owner = owner;
  out.Valid = [weak_presenting, weak_owner] {
    return PresentationOwnerCheck(weak_presenting.lock(), weak_owner.lock());
  };
  return out;
}

bool RetainedSessionBelongsTo(const std::shared_ptr<ds::Document>& document, const ds::sessionMeta& record) {
  if (!document) return false;
  std::shared_ptr<sessionLifetime> lifetime = LifetimeOf(document);
  if (!lifetime) return record.document == document;
  if (lifetime->presentation() != document || lifetime->recovering()) return false;
  std::shared_ptr<ds::Document> owner = lifetime->owner();
  return owner && record.document == owner && owner->Current();
}

void retireSessionOwner(ds::Runtime& runtime, const std::shared_ptr<ds::Document>& owner) {
  if (!owner) return;
  owner->Revoke();
  if (runtime.Prompts) runtime.Prompts->Revoke(owner->ID, owner->Epoch);
  if (runtime.Sessions) {
    std::weak_ptr<ds::Document> weak = owner;
    std::function<Status()> finish = runtime.Sessions->RevokeOwner(owner->ID, owner->Epoch, [weak] {
      auto held = weak.lock();
      return held && held->Current();
    });
    if (finish) runtime.recordCloseError(ErrorOf(finish()));
  }
  runtime.Revoke(owner);
}

std::function<Status()> BeginPresentationRecovery(SessionControl& control) {
  ds::Runtime& runtime = control.runtime();
  std::shared_ptr<sessionLifetime> lifetime;
  if (runtime.retainSessionPresentation) {
    std::lock_guard lock(runtime.lifetimeMu);
    lifetime = std::dynamic_pointer_cast<sessionLifetime>(runtime.sessionLifetime);
  }
  if (!lifetime) {
    control.BeginBackground();
    return [&control] { return control.JoinBackground(); };
  }
  std::shared_ptr<ds::Document> former, owner;
  {
    std::lock_guard lock(lifetime->mu_);
    former = lifetime->presentation();
    lifetime->SetPresentation(nullptr);
    lifetime->recovering_ = true;
    if (!lifetime->gap_ && !lifetime->closed_) {
      lifetime->gap_ = true;
      std::weak_ptr<sessionLifetime> weak = lifetime;
      lifetime->timer_ = lifetime->clock_.AfterFunc(kPresentationRecoveryGap, [weak] {
        if (auto held = weak.lock()) held->deadline();
      });
    }
    owner = lifetime->owner();
  }
  if (former) former->Revoke();
  // The owner's connected VNC sessions let their viewers go; the handles are kept until the
  // detaches are done.
  std::vector<std::shared_ptr<scopedVNCHandle>> detaching;
  if (owner && runtime.Sessions) {
    std::vector<std::string> ids;
    {
      std::lock_guard source(runtime.mu);
      for (const auto& [id, record] : runtime.records) {
        if (record->document == owner) ids.push_back(id);
      }
    }
    sessions::Owner own;
    own.DocumentID = owner->ID;
    own.Epoch = owner->Epoch;
    std::weak_ptr<ds::Document> weak_owner = owner;
    own.Valid = [weak_owner] { return CurrentDocument(weak_owner.lock()); };
    for (const std::string& id : ids) {
      std::optional<sessions::Snapshot> snap = runtime.Sessions->Snapshot(id);
      if (!snap || snap->State != sessions::kConnected) continue;
      Result<std::shared_ptr<engine::Handle>> handle = runtime.Sessions->OwnedHandle(own, id, snap->Generation);
      if (!handle) continue;
      if (auto vnc = std::dynamic_pointer_cast<scopedVNCHandle>(*handle)) {
        (void)vnc->detachViewer();
        detaching.push_back(std::move(vnc));
      }
    }
  }
  if (former && runtime.VNC) runtime.VNC->Broker().Revoke(former->ID, former->Epoch);
  return [&runtime, former, owner, detaching = std::move(detaching)]() -> Status {
    for (const auto& handle : detaching) (void)handle->detachViewer().Wait(Context::Background());
    if (former) runtime.Revoke(former);
    if (owner && !owner->Current()) return Fail(ds::ErrDocumentAuthorityRevoked());
    return Ok();
  };
}

void finishPresentationRecovery(const std::shared_ptr<ds::Document>& document) {
  std::shared_ptr<sessionLifetime> lifetime = LifetimeOf(document);
  if (!lifetime) return;
  std::lock_guard lock(lifetime->mu_);
  if (lifetime->presentation() != document || !document->Current()) return;
  if (lifetime->timer_) lifetime->timer_->Stop();
  lifetime->timer_.reset();
  lifetime->gap_ = false;
}

bool PresentationAdmissionReady(ds::Runtime& runtime) {
  std::lock_guard source(runtime.mu);
  return !runtime.closed && !runtime.suspended;
}

void SetPresentationRecoveryDeadline(ds::Runtime& runtime, std::function<void()> deadline) {
  std::lock_guard lock(runtime.lifetimeMu);
  runtime.recoveryDeadline = std::move(deadline);
}

void SetPresentationRecoveryRestriction(
    ds::Runtime& runtime, std::function<void(const std::shared_ptr<uiprocessor::NativeDocument>&)> restriction) {
  std::lock_guard lock(runtime.lifetimeMu);
  runtime.recoveryRestriction = std::move(restriction);
}

void observeViewerLoss(SessionControl& control, const std::shared_ptr<ds::Document>& document) {
  std::shared_ptr<sessionLifetime> lifetime = LifetimeOf(document);
  if (!lifetime || lifetime->presentation() != document) return;
  ds::Runtime& runtime = control.runtime();
  std::function<Status()> join = BeginPresentationRecovery(control);
  if (document->native) {
    document->native->Revoke();
    std::function<void(const std::shared_ptr<uiprocessor::NativeDocument>&)> restriction;
    {
      std::lock_guard lock(runtime.lifetimeMu);
      restriction = runtime.recoveryRestriction;
    }
    if (restriction) restriction(document->native);
  }
  lifetime->tasks_.Go([&runtime, join = std::move(join)](Context) { runtime.recordCloseError(ErrorOf(join())); });
}

}  // namespace kiv::clients::desktop
