#include "clients/desktop/vnc_session.h"

#include <stop_token>
#include <system_error>
#include <thread>

#include "base/secret/secret.h"
#include "base/sync/signal.h"
#include "clients/credentials/lease.h"
#include "clients/credentials/records.h"
#include "clients/desktop/host_pins.h"
#include "clients/desktop/open_watch.h"
#include "clients/desktop/session_lifetime.h"
#include "clients/desktop/task_vnc_presentation.h"
#include "clients/engine/diagnostic.h"
#include "clients/providers/providers.h"
#include "clients/providers/vnc.h"
#include "clients/resolver/resolver.h"
#include "clients/vault/certtrust/certtrust.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::desktop {

KIV_DEFINE_SENTINEL(ErrVNCAuthenticationUnsupported, "vnc authentication unsupported")
KIV_DEFINE_SENTINEL(ErrCertificateTrustUnavailable, "certificate trust unavailable")

using desktopstate::ErrDocumentAuthorityRevoked;
using desktopstate::ErrSessionEngineUnavailable;

bool usableVNCCredential(Time now, const profile::CredentialMetadata& metadata) {
  return credentials::UsableVNC(now, metadata);
}

namespace {

// Offers one engine diagnostic line without waiting (nothing without a logger; a full queue
// counts a drop).
void Offer(std::string format, std::vector<engine::DiagnosticValue> values) {
  (void)engine::ProcessSessionTraces().Writer().Emit(std::move(format), std::move(values));
}

std::string Bool(bool b) { return b ? "true" : "false"; }

// The engine the session manager opens for one VNC session record.
class scopedVNCEngine final : public engine::SessionEngine {
 public:
  struct Config {
    VNCSessions* sessions = nullptr;
    std::shared_ptr<providers::VNC> inner;
    bool desktop = false;
    bool direct = true;
    bool retained = false;
    localattach::vnc::Server* server = nullptr;
    vault::Service* service = nullptr;
    std::uint64_t epoch = 0;
    std::string credentialID;
    Context lifetime = Context::Background();
    rfbproxy::RelayPolicy policy;
    std::string session;
    std::uint64_t generation = 0;
  };
  explicit scopedVNCEngine(Config config) : c(std::move(config)) {}

  Result<std::shared_ptr<engine::Handle>> Open(const Context& ctx) override {
    auto [session, cancel] = WithCancel(ctx);
    std::shared_ptr<OpenWatch> watch = OpenWatch::Arm(c.lifetime, std::move(cancel));
    auto end = [watch] {
      watch->Stop();
      watch->Cancel();
    };
    Result<std::shared_ptr<credentials::ActiveUse>> use =
        credentials::BeginUse(c.service, c.epoch, c.credentialID, [watch] { watch->Cancel(); });
    if (!use) {
      end();
      return Fail(use.error());
    }
    Result<std::shared_ptr<engine::Handle>> opened = c.inner->Open(session);
    if (!(*use)->Finish()) {
      if (opened && *opened) (void)(*opened)->Close();
      end();
      return Fail(ErrCredentialUnavailable());
    }
    Offer("vnc.init.scoped.inner.return ok=%s", {Bool(opened && *opened)});
    if (!opened) {
      end();
      return Fail(opened.error());
    }
    std::shared_ptr<rfbproxy::Remote> remote = std::dynamic_pointer_cast<rfbproxy::Remote>(*opened);
    if (!remote) {
      (void)(*opened)->Close();
      end();
      return Fail(providers::ErrIntegrationUnavailable());
    }
    scopedVNCHandle::Config h;
    h.sessions = c.sessions;
    h.desktop = c.desktop;
    h.retained = c.retained;
    h.direct = c.direct;
    h.remote = remote;
    h.policy = c.policy;
    h.release = end;
    h.session = c.session;
    h.generation = c.generation;
    auto handle = std::make_shared<scopedVNCHandle>(std::move(h));
    if (c.retained || (c.desktop && c.direct)) {
      Status owned = handle->StartViewerOwner(session, c.server);
      if (!owned && !(!c.retained && Is(owned.error(), rfbproxy::ErrFramebufferBudgetExhausted()))) {
        (void)handle->Close();
        return Fail(owned.error());
      }
    }
    Offer("vnc.init.scoped.return ok=%s", {Bool(true)});
    return std::shared_ptr<engine::Handle>(handle);
  }

 private:
  Config c;
};

}  // namespace

// ---- the handle ----

scopedVNCHandle::scopedVNCHandle(Config config)
    : sessions_(config.sessions),
      desktop_(config.desktop),
      retained_(config.retained),
      direct_(config.direct),
      session_(std::move(config.session)),
      generation_(config.generation),
      remote_(std::move(config.remote)),
      policy_(std::move(config.policy)),
      release_(std::move(config.release)) {
  fired_.Fire();
}

Status scopedVNCHandle::StartViewerOwner(const Context& session, localattach::vnc::Server* server) {
  Result<std::shared_ptr<rfbproxy::ViewerOwner>> owner = rfbproxy::NewViewerOwner(remote_, session);
  if (!owner) return Fail(owner.error());
  viewerOwner_ = *owner;
  if (!server) return Fail(providers::ErrIntegrationUnavailable());
  return server->TrackViewerOwner(viewerOwner_);
}

engine::Capabilities scopedVNCHandle::Capabilities() {
  engine::Capabilities caps;
  caps.Canvas = true;
  caps.Input = !policy_.ViewOnly;
  caps.Automation = viewerOwner_ && desktop_ && !retained_ && direct_ && !policy_.ViewOnly;
  return caps;
}

std::shared_ptr<automation::Target> scopedVNCHandle::AutomationTarget() {
  if (!Capabilities().Automation) return nullptr;
  std::shared_ptr<rfbproxy::ViewerAttachment> ticket = viewerTicket();
  return ticket ? ticket->AutomationTarget() : nullptr;
}

Status scopedVNCHandle::Close() {
  std::optional<focus::InputLease> lease;
  // The manual owner's input terminator holds the session's handle: dropped here, it would
  // otherwise keep this handle alive for good.
  focus::InputOwner owner;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    lease = std::move(input_);
    input_.reset();
    owner = std::move(manualOwner_);
    manualOwner_ = {};
  }
  if (lease) (void)lease->RevokeCompleted(Context::Background());
  std::call_once(once_, [this] {
    if (release_) release_();
  });
  if (viewerOwner_) return viewerOwner_->Close();
  return remote_->Close();
}

bool scopedVNCHandle::reserveAttachment() {
  std::lock_guard lock(mu_);
  if (closed_ || reserved_) return false;
  reserved_ = true;
  return true;
}

void scopedVNCHandle::abandonReservation() {
  if (viewerOwner_) {
    (void)detachViewer();
    return;
  }
  std::lock_guard lock(mu_);
  if (!activated_) reserved_ = false;
}

bool scopedVNCHandle::reserveViewer(const std::shared_ptr<Document>& document, std::function<bool()> current) {
  if (!viewerOwner_) return false;
  std::shared_ptr<rfbproxy::ViewerAttachment> attachment;
  {
    std::lock_guard lock(mu_);
    if (retained_ && reserved_ && ticket_) {
      if (!ticket_->Drained().Fired()) return false;
      reserved_ = activated_ = false;
      ticket_.reset();
      viewerDocument_.reset();
    }
    if (closed_ || reserved_) return false;
    std::weak_ptr<scopedVNCHandle> weak = weak_from_this();
    rfbproxy::ViewerAuthority authority;
    authority.Current = std::move(current);
    authority.AuthorizeInput = [weak](const std::function<bool()>& step) {
      auto held = weak.lock();
      return held && held->authorizeInput(step);
    };
    authority.Detached = [weak] {
      if (auto held = weak.lock()) held->detached();
    };
    Result<std::shared_ptr<rfbproxy::ViewerAttachment>> reserved = viewerOwner_->Reserve(std::move(authority));
    if (!reserved) return false;
    attachment = *reserved;
    ticket_ = attachment;
    // A viewer the page presented before it attached is this attachment from now on.
    if (document) {
      std::lock_guard presented(document->vncMu);
      if (document->vncPresentation && document->vncPresentation->handle.get() == this &&
          !document->vncPresentation->ticket) {
        document->vncPresentation->ticket = attachment;
      }
    }
    viewerDocument_ = document;
    reserved_ = true;
  }
  // Once the attachment is done its reservation and manual lease go (the Runtime's close, which
  // ends the attachment with its session, waits for that).
  std::weak_ptr<scopedVNCHandle> weak = weak_from_this();
  (void)StartEndTask([weak, attachment](const Context& ctx) {
    (void)attachment->Drained().Wait(ctx);
    auto held = weak.lock();
    if (!held) return;
    std::optional<focus::InputLease> lease;
    {
      std::lock_guard lock(held->mu_);
      if (held->ticket_ != attachment) return;
      lease = std::move(held->input_);
      held->input_.reset();
      held->ticket_.reset();
      held->viewerDocument_.reset();
      held->reserved_ = held->activated_ = false;
    }
    if (lease) (void)lease->RevokeCompleted(Context::Background());
  });
  return true;
}

bool scopedVNCHandle::StartEndTask(std::function<void(const Context&)> fn) {
  try {
    if (sessions_ == nullptr) {
      std::thread([fn = std::move(fn)] { fn(Context::Background()); }).detach();
      return true;
    }
    return sessions_->runtime().session_end_tasks.Go([fn = std::move(fn)](Context ctx) { fn(ctx); });
  } catch (const std::system_error&) {
    return false;
  }
}

void scopedVNCHandle::detached() {
  // A retained session outlives its viewer: the presentation is lost and recovers.
  if (retained_) {
    std::shared_ptr<Document> document;
    {
      std::lock_guard lock(mu_);
      document = viewerDocument_.lock();
    }
    if (!document) return;
    if (sessions_ != nullptr) {
      observeViewerLoss(sessions_->control(), document);
    } else {
      document->Revoke();
    }
    return;
  }
  // Any other session ends with its viewer.
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Refused once the Runtime's close has begun, which closes the session itself.
  std::shared_ptr<scopedVNCHandle> self = shared_from_this();
  (void)StartEndTask([self](const Context&) { (void)self->Close(); });
}

std::shared_ptr<rfbproxy::ViewerAttachment> scopedVNCHandle::viewerTicket() {
  std::lock_guard lock(mu_);
  return ticket_;
}

const sync::Signal& scopedVNCHandle::detachViewer() {
  std::shared_ptr<rfbproxy::ViewerAttachment> ticket = viewerTicket();
  if (!ticket) return fired_;
  return ticket->BeginDetach();
}

bool scopedVNCHandle::activateInput(focus::FocusArbiter* arbiter, focus::InputOwner owner) {
  std::shared_ptr<rfbproxy::ViewerAttachment> ticket;
  std::weak_ptr<Document> viewer_document;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !reserved_ || activated_) return false;
    activated_ = true;
    ticket = ticket_;
    viewer_document = viewerDocument_;
  }
  if (ticket) {
    std::weak_ptr<rfbproxy::ViewerAttachment> weak_ticket = ticket;
    // The lease of a window's viewer is visible only while the window shows it too.
    if (!retained_) {
      std::weak_ptr<scopedVNCHandle> weak_handle = weak_from_this();
      owner.Visible = [given = std::move(owner.Visible), viewer_document, weak_handle, weak_ticket] {
        return given && given() && vncManualVisible(viewer_document.lock(), weak_handle.lock(), weak_ticket.lock());
      };
    }
    owner.ReleaseHeldInput = [this, weak_ticket](const Context&,
                                                 const sessions::ResourceIdentity& identity) -> focus::ReleaseReport {
      const std::uint64_t sequence = ++cleanupSequence_;
      focus::ReleaseReport report;
      Status released = Ok();
      if (auto held = weak_ticket.lock()) released = held->ReleaseObservedInput();
      report.Outcome.Identity = identity;
      report.Outcome.InputReleased.OperationID = sequence;
      report.Outcome.InputReleased.State =
          released ? sessions::CompletionState::kSucceeded : sessions::CompletionState::kFailed;
      if (!released) {
        report.Outcome.InputReleased.Err = released.error();
        report.Err = released.error();
      }
      return report;
    };
    owner.ActiveTracked = true;
  }
  std::optional<focus::InputLease> granted = arbiter ? arbiter->Grant(owner) : std::nullopt;
  {
    std::lock_guard lock(mu_);
    if (!granted) {
      activated_ = false;
      return false;
    }
    if (!closed_) {
      input_ = std::move(granted);
      manualOwner_ = std::move(owner);
      return true;
    }
  }
  // The lease's visibility takes `mu`, and the arbiter asks it under its own lock.
  granted->Revoke();
  return false;
}

bool scopedVNCHandle::authorizeInput(const std::function<bool()>& action) {
  if (!action || policy_.ViewOnly) return false;
  std::optional<focus::InputLease> lease;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !input_) return false;
    lease = input_;
  }
  return lease->Execute(action);
}

bool scopedVNCHandle::regrantManual(const std::shared_ptr<Document>& document,
                                    const std::shared_ptr<rfbproxy::ViewerAttachment>& ticket,
                                    const std::function<bool()>& visible) {
  if (sessions_ == nullptr || !ticket || !ticket->Current() || !visible || !visible()) return false;
  focus::InputOwner owner;
  std::optional<focus::InputLease> lease;
  {
    std::lock_guard lock(mu_);
    if (closed_ || ticket != ticket_ || document != viewerDocument_.lock()) return false;
    owner = manualOwner_;
    lease = input_;
  }
  if (lease && lease->Execute([] { return true; })) return true;
  if (lease) lease->Revoke();
  {
    std::lock_guard lock(mu_);
    if (closed_ || ticket != ticket_) return false;
    if (input_ && lease && input_->epoch() == lease->epoch()) input_.reset();
    activated_ = false;
  }
  owner.RequireDrained = true;
  owner.Visible = visible;
  return activateInput(sessions_->runtime().Focus.get(), std::move(owner));
}

void scopedVNCHandle::RevokeManualFor(const std::shared_ptr<rfbproxy::ViewerAttachment>& ticket) {
  if (!viewerOwner_ || !ticket) return;
  std::optional<focus::InputLease> lease;
  {
    std::lock_guard lock(mu_);
    if (ticket_ != ticket) return;
    lease = input_;
  }
  if (lease) (void)lease->RevokeCompleted(Context::Background());
}

rfbproxy::RelayPolicy scopedVNCHandle::RelayPolicyFor() {
  rfbproxy::RelayPolicy out = policy_;
  std::weak_ptr<scopedVNCHandle> weak = weak_from_this();
  out.AuthorizeInput = [weak](const std::function<bool()>& send) {
    auto held = weak.lock();
    return held && held->authorizeInput(send);
  };
  std::lock_guard lock(mu_);
  out.Viewer = ticket_.get();
  return out;
}

// ---- the Runtime's VNC operations ----

VNCSessions::VNCSessions(SessionControl& control, Clock& clock)
    : control_(control), runtime_(control.runtime()), clock_(clock) {
  control_.SetVNCEngine([this](const Context& ctx, const std::shared_ptr<sessionMeta>& record) {
    return newVNCEngine(ctx, record);
  });
  std::lock_guard lock(runtime_.vnc_attach_mu);
  runtime_.vnc_lookup = [this](const localattach::Owner& owner) { return lookup(owner); };
  runtime_.vnc_failure = [this](const localattach::Owner& owner) { failure(owner); };
}

VNCSessions::~VNCSessions() {
  control_.SetVNCEngine(nullptr);
  std::lock_guard lock(runtime_.vnc_attach_mu);
  runtime_.vnc_lookup = nullptr;
  runtime_.vnc_failure = nullptr;
}

library::SaveResult VNCSessions::SaveVNC(const std::shared_ptr<Document>& document, const std::string& profile_id,
                                         std::uint64_t expected_revision, const library::VNCProfileDraft& draft) {
  return control_.SaveVNC(document, profile_id, expected_revision, draft);
}

Result<std::shared_ptr<engine::SessionEngine>> VNCSessions::newVNCEngine(const Context& ctx,
                                                                         const std::shared_ptr<sessionMeta>& record) {
  const std::shared_ptr<Document> document = record->document;
  ResolvedProfile resolved = control_.resolveAny(document, record->profile, record->expected.load());
  if (resolved.Err) return Fail(*resolved.Err);
  if (!resolved.Profile || !resolved.Profile->VNC) return Fail(providers::ErrIntegrationUnavailable());
  Result<resolver::VNC> params = resolver::ResolveVNC(*resolved.Profile);
  if (!params) return Fail(params.error());
  // Link targets are refused by resolveAny; this one is dialled directly.
  const profile::Target target = resolved.Profile->VNC->Target;

  sessions::Manager* manager = runtime_.Sessions.get();
  std::optional<sessions::Snapshot> snap = manager->Snapshot(record->id);
  if (!snap) return Fail(ErrDocumentAuthorityRevoked());
  const std::uint64_t generation = snap->Generation;

  vault::Service* vault_service = runtime_.Vault.get();
  const vault::ServiceState state = vault_service->State();
  if (!state.Unlocked) return Fail(vault::ErrLocked());
  const std::uint64_t epoch = state.Epoch;
  Result<Context> lifetime = vault_service->Lifetime(epoch);
  if (!lifetime) return Fail(lifetime.error());

  const std::string session_id = record->id;
  std::weak_ptr<Document> weak_document = document;
  const Context open_ctx = ctx;
  const Context vault_lifetime = *lifetime;
  auto current = [open_ctx, vault_lifetime, weak_document, manager, session_id, generation]() -> bool {
    if (open_ctx.Done() || vault_lifetime.Done()) return false;
    auto held = weak_document.lock();
    if (!held || !held->Current()) return false;
    std::optional<sessions::Snapshot> now = manager->Snapshot(session_id);
    return now && now->Generation == generation;
  };
  rfbproxy::Diagnostic diagnostic = [generation](std::string_view step, bool ok, std::uint64_t size) {
    Offer("vnc.init.%s generation=%d ok=%s size=%d", {std::string(step), generation, Bool(ok), size});
  };

  Clock& clock = clock_;
  const std::string credential_id = params->CredentialID;
  rfbproxy::PasswordProvider password = [vault_service, epoch, credential_id, current,
                                         &clock](const Context& pctx) -> rfbproxy::PasswordGrant {
    rfbproxy::PasswordGrant grant;
    if (pctx.Done() || !current()) {
      grant.Err = Fail(ErrCredentialUnavailable());
      return grant;
    }
    Result<std::shared_ptr<credentials::Lease>> lease = credentials::Acquire(
        clock, vault_service, epoch, credential_id, credentials::kKindPassword, current);
    if (!lease) {
      grant.Err = Fail(lease.error());
      return grant;
    }
    std::shared_ptr<credentials::Lease> held = *lease;
    if (!usableVNCCredential(clock.Now(), held->metadata())) {
      held->Close();
      grant.Err = Fail(ErrCredentialUnavailable());
      return grant;
    }
    Result<credentials::Material> copied = held->Copy();
    if (!copied) {
      held->Close();
      grant.Err = Fail(copied.error());
      return grant;
    }
    auto material = std::make_shared<credentials::Material>(std::move(*copied));
    const std::size_t n = material->Password ? material->Password->size() : 0;
    if (n >= 1 && n <= kMaxVNCPassword && current()) {
      grant.Password = Secret(material->Password->View());
      grant.Release = [material, held] {
        material->Clear();
        held->Close();
      };
      grant.Err = Ok();
      return grant;
    }
    material->Clear();
    held->Close();
    grant.Err = Fail(ErrCredentialUnavailable());
    return grant;
  };

  auto pins = std::make_shared<certificatePinStore>(vault_service, epoch);
  std::shared_ptr<vault::certtrust::Verifier> base = runtime_.certificateVerifier;
  prompts::Broker* broker = runtime_.Prompts.get();
  focus::FocusArbiter* arbiter = runtime_.Focus.get();
  const providers::Router* router = &runtime_.router;
  const std::string host = params->Host;
  const auto port = static_cast<std::uint16_t>(params->Port);
  const std::string profile_id = record->profile;
  const bool shared = params->Shared;
  prompts::Owner prompt_owner;
  prompt_owner.Document = document->ID;
  prompt_owner.Session = session_id;
  prompt_owner.Epoch = document->Epoch;
  prompt_owner.Generation = generation;
  prompt_owner.Current = current;

  providers::RFBOpener opener = [=, &clock](const Context& attempt) -> Result<std::shared_ptr<engine::Handle>> {
    Result<std::string> attempt_id = library::NewID(clock);
    if (!attempt_id) return Fail(ErrCertificateTrustUnavailable());
    vault::certtrust::Input input;
    input.Protocol = "vnc";
    input.Host = host;
    input.Port = port;
    input.LogicalProfileID = profile_id;
    input.AttemptID = *attempt_id;
    input.Generation = generation;
    rfbproxy::Options options;
    options.Diagnostic = diagnostic;
    options.RequireVNCAuth = true;
    options.Policy = std::string(rfbproxy::kPolicyRequire);
    options.HasPassword = true;
    options.PasswordProvider = password;
    options.ServerName = host;
    options.TrustPort = port;
    options.AttemptID = *attempt_id;
    options.TrustVerifier =
        std::make_shared<attemptCertificateVerifier>(base, input, pins, broker, prompt_owner, current, arbiter);
    options.Shared = shared;
    Result<std::unique_ptr<p2p::outbound::Conn>> conn = router->Dial(attempt, providers::kVNC, target);
    if (!conn) return Fail(conn.error());
    Result<std::shared_ptr<rfbproxy::Remote>> remote = rfbproxy::Connect(attempt, std::move(*conn), std::move(options));
    if (!remote) return Fail(remote.error());
    const rfbproxy::Security& s = (*remote)->Security;
    if (!current() || !s.Encrypted || !s.CredentialProtected || !s.UserAuthenticated || !s.ServerAuthenticated ||
        s.AuthType != "VNCAuth") {
      (void)(*remote)->closeOutcome(engine::kClosed);
      return Fail(ErrVNCAuthenticationUnsupported());
    }
    return std::shared_ptr<engine::Handle>(*remote);
  };

  providers::VNCConfig config;
  config.Diagnostic = diagnostic;
  config.Open = std::move(opener);
  scopedVNCEngine::Config engine_config;
  engine_config.sessions = this;
  engine_config.inner = std::make_shared<providers::VNC>(std::move(config));
  engine_config.desktop = document->Window != nullptr;
  engine_config.direct = true;
  engine_config.retained = document->Window == nullptr && runtime_.retainSessionPresentation;
  engine_config.server = runtime_.VNC.get();
  engine_config.service = vault_service;
  engine_config.epoch = epoch;
  engine_config.credentialID = credential_id;
  engine_config.lifetime = *lifetime;
  engine_config.policy.ViewOnly = params->ViewOnly;
  engine_config.session = session_id;
  engine_config.generation = generation;
  return std::shared_ptr<engine::SessionEngine>(std::make_shared<scopedVNCEngine>(std::move(engine_config)));
}

std::function<bool()> VNCSessions::vncAttachmentCurrent(const std::shared_ptr<Document>& document,
                                                        const std::string& session_id, std::uint64_t generation) {
  std::weak_ptr<Document> weak = document;
  sessions::Manager* manager = runtime_.Sessions.get();
  return [weak, manager, session_id, generation] {
    auto held = weak.lock();
    if (!held || !held->Current()) return false;
    std::optional<sessions::Snapshot> snap = manager->Snapshot(session_id);
    return snap && snap->Generation == generation && snap->State == sessions::kConnected;
  };
}

Result<localattach::Descriptor> VNCSessions::AttachVNC(const std::shared_ptr<Document>& document,
                                                       const std::string& session_id) {
  if (!runtime_.VNC) return Fail(ErrTerminalAttachmentUnavailable());
  if (Status admitted = runtime_.admit(document); !admitted) return Fail(admitted.error());
  std::optional<sessions::Snapshot> snap = runtime_.Sessions->Snapshot(session_id);
  if (!snap) return Fail(ErrTerminalAttachmentUnavailable());
  const std::uint64_t generation = snap->Generation;
  Result<std::shared_ptr<engine::Handle>> owned =
      runtime_.Sessions->OwnedHandle(control_.presentationSessionOwner(document), session_id, generation);
  if (!owned) return Fail(owned.error());
  std::shared_ptr<scopedVNCHandle> handle = std::dynamic_pointer_cast<scopedVNCHandle>(*owned);
  if (!handle) return Fail(ErrTerminalAttachmentUnavailable());
  std::function<bool()> current = vncAttachmentCurrent(document, session_id, generation);
  const bool reserved = handle->HasViewerOwner() ? handle->reserveViewer(document, current)
                                                  : handle->reserveAttachment();
  if (!reserved) return Fail(ErrTerminalAttachmentUnavailable());
  localattach::Owner attach;
  attach.Document = document->ID;
  attach.Session = session_id;
  attach.Epoch = document->Epoch;
  attach.Generation = generation;
  attach.Current = current;
  attach.Lifetime = document->Context();
  Result<localattach::Descriptor> minted = runtime_.VNC->Broker().MintVNC(attach);
  if (!minted) {
    handle->abandonReservation();
    return Fail(minted.error());
  }
  return minted;
}

std::shared_ptr<Document> VNCSessions::attachmentDocument(const localattach::Owner& owner) {
  std::lock_guard source(runtime_.mu);
  for (const std::shared_ptr<Document>& document : runtime_.documents) {
    if (document->ID == owner.Document && document->Epoch == owner.Epoch && document->Current()) return document;
  }
  return nullptr;
}

Result<localattach::vnc::LookupResult> VNCSessions::lookup(const localattach::Owner& owner) {
  std::shared_ptr<Document> document = attachmentDocument(owner);
  if (!document) return Fail(ErrDocumentAuthorityRevoked());
  const sessions::Owner session_owner = control_.presentationSessionOwner(document);
  Result<std::shared_ptr<engine::Handle>> owned =
      runtime_.Sessions->OwnedHandle(session_owner, owner.Session, owner.Generation);
  if (!owned) return Fail(owned.error());
  std::shared_ptr<scopedVNCHandle> handle = std::dynamic_pointer_cast<scopedVNCHandle>(*owned);
  if (!handle) return Fail(ErrTerminalAttachmentUnavailable());
  Result<sessions::InputRetirement> retirement = runtime_.Sessions->CaptureInputRetirement(
      session_owner.DocumentID, session_owner.Epoch, session_owner.Valid, owner.Session, owner.Generation);
  if (!retirement) return Fail(retirement.error());
  // Refreshes the pane-visible flag the presentation's visibility reads; the answer is not used.
  if (std::shared_ptr<nativeconnect::PresentationBinding> binding = document->PresentationBinding();
      binding && document->Window != nullptr) {
    (void)binding->SampleRemotePane();
  }
  focus::InputOwner manual;
  manual.Document = owner.Document;
  manual.DocumentEpoch = owner.Epoch;
  manual.Generation = owner.Generation;
  manual.Session = owner.Session;
  manual.Visible = owner.Current;
  manual.InputTerminal = retirement->Done;
  const sessions::InputRetirement held = *retirement;
  manual.TerminateInput = [held] { return held.Terminate(); };
  if (!handle->activateInput(runtime_.Focus.get(), std::move(manual))) return Fail(ErrTerminalAttachmentUnavailable());
  localattach::vnc::LookupResult out;
  out.remote = handle->remote();
  out.policy = handle->RelayPolicyFor();
  out.viewer = handle->viewerTicket();
  return out;
}

void VNCSessions::failure(const localattach::Owner& owner) {
  std::shared_ptr<Document> document = attachmentDocument(owner);
  if (!document) return;
  (void)runtime_.Sessions->Fail(Context::Background(), control_.presentationSessionOwner(document), owner.Session,
                                owner.Generation, engine::Outcome{std::string(engine::kFailed), {}});
}

}  // namespace kiv::clients::desktop
