#include "clients/nativeconnect/transport.h"

#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/json/json.h"
#include "base/secret/secret.h"
#include "clients/contract/desktopconnectv2/reply.h"
#include "clients/nativeconnect/origins.h"

namespace kiv::clients::nativeconnect {

KIV_DEFINE_SENTINEL(ErrIncompleteNativeProductTransport, "incomplete native product transport")
KIV_DEFINE_SENTINEL(ErrAmbiguousRequestReplyValidator, "ambiguous request reply validator")
KIV_DEFINE_SENTINEL(ErrSelectedRequestReplyValidatorRequired, "selected request reply validator required")
KIV_DEFINE_SENTINEL(ErrNilDravoMessageProcessor, "nil Dravo message processor")
KIV_DEFINE_SENTINEL(ErrProductDispatcherUnavailable, "product dispatcher unavailable")
KIV_DEFINE_SENTINEL(ErrProductDispatcherAlreadyInstalled, "product dispatcher already installed")
KIV_DEFINE_SENTINEL(ErrDocumentLifecycleUnavailable, "document lifecycle unavailable")
KIV_DEFINE_SENTINEL(ErrDocumentLifecycleAlreadyInstalled, "document lifecycle already installed")
KIV_DEFINE_SENTINEL(ErrQualificationDiagnosticUnavailable, "qualification diagnostic unavailable")
KIV_DEFINE_SENTINEL(ErrQualificationDiagnosticInstalled, "qualification diagnostic already installed")
KIV_DEFINE_SENTINEL(ErrNativeDocumentUnavailable, "native document unavailable")
KIV_DEFINE_SENTINEL(ErrInvalidNativeDocumentIdentity, "invalid native document identity")
KIV_DEFINE_SENTINEL(ErrIncompleteNativeProductIdentity, "incomplete native product identity")
KIV_DEFINE_SENTINEL(ErrNilNativeDocumentSigner, "nil native document signer")
KIV_DEFINE_SENTINEL(ErrNativeDocumentCapacity, "native document capacity")
KIV_DEFINE_SENTINEL(ErrNativeDocumentAlreadyRegistered, "native document already registered")
KIV_DEFINE_SENTINEL(ErrNativeDocumentRegistrationExhausted, "native document registration exhausted")
KIV_DEFINE_SENTINEL(ErrNativeDocumentHandleUnavailable, "native document handle unavailable")
KIV_DEFINE_SENTINEL(ErrNativeDocumentTeardownUnavailable, "native document teardown unavailable")
KIV_DEFINE_SENTINEL(ErrNativeDocumentTransportUnavailable, "native document transport unavailable")

const void* attemptKey() {
  static const char key = 0;
  return &key;
}

namespace {

constexpr std::string_view kSessionWindowPrefix = "kiv-connect:session-window-v1:";
constexpr std::string_view kOverlayManagerPrefix = "kiv-connect:overlay-manager-v1:";
constexpr std::string_view kSyncStatusPrefix = "kiv-connect:qualification:sync-status:";
constexpr std::string_view kIgnoredPrefixes[] = {
    "kiv-connect:qualification:withdrawal-v1:",  "kiv-connect:qualification:pairing-v1:",
    "kiv-connect:qualification:task-boundary-v1:", "kiv-connect:qualification:placement-v1:"};
constexpr std::string_view kVaultPrefixes[] = {"kiv-connect:qualification:vault-v1:",
                                               "kiv-connect:qualification:vault-bind-v1:"};
constexpr std::size_t kMaxSessionWindowBody = 512;
constexpr std::size_t kMaxSessionWindowID = 128;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

const std::set<std::string, std::less<>>& qualificationCodes() {
  static const std::set<std::string, std::less<>> kCodes{
      "SYNC_STATUS_SHAPE_REJECTED", "SYNC_STATUS_SIGNED_REPLY_REJECTED", "SYNC_STATUS_NATIVE_UNAVAILABLE",
      "SYNC_STATUS_NATIVE_TIMEOUT", "SYNC_STATUS_REQUEST_FAILED", "SYNC_SETTLE_UI_STALE_MISSING",
      "SYNC_SETTLE_UI_STALE_ACCOUNT", "SYNC_SETTLE_UI_STALE_GENERATION", "SYNC_SETTLE_UI_EXPIRED",
      "SYNC_SETTLE_UI_NATIVE_FAILED", "SYNC_SETTLE_UI_OUTCOME_REJECTED", "NATIVE_START_DOCUMENT_READY",
      "NATIVE_START_JS_ERROR", "NATIVE_START_JS_REJECTION", "NATIVE_START_BOOTSTRAP_BEGIN",
      "NATIVE_START_BOOTSTRAP_RAW_REPLY", "NATIVE_START_BOOTSTRAP_OK", "NATIVE_START_BOOTSTRAP_FAILED",
      "NATIVE_START_SUBSCRIBE_BEGIN", "NATIVE_START_SUBSCRIBE_RAW_REPLY", "NATIVE_START_SUBSCRIBE_OK",
      "NATIVE_START_SUBSCRIBE_FAILED", "NATIVE_START_INGRESS_REJECTED", "NATIVE_START_REPLY_VALIDATION_FAILED",
      "NATIVE_START_COMMAND_FAILED", "NATIVE_START_SNAPSHOT_FAILED", "NATIVE_START_AUTHORITY_FAILED",
      "NATIVE_START_DISPATCH_FAILED", "NATIVE_START_REPLY_SHAPE_REJECTED", "NATIVE_START_REPLY_ROUTE_REJECTED",
      "NATIVE_START_REPLY_SIGNING_FAILED", "NATIVE_START_REPLY_SIGNED"};
  return kCodes;
}

// The native ingress registry: records sit in buckets by id. A change publishes a new list for
// one bucket under the mutex and frees the old list once no lookup can still be reading it; a
// lookup takes no lock. Lookups announce themselves in the count of the current epoch's parity,
// and a change moves the epoch on and waits for the previous parity to drain (lookups are a few
// loads long).
struct IngressRecord {
  std::weak_ptr<DravoTransport> transport;
  std::shared_ptr<NativeWindow> window;
  NativeDocumentRegistration registration;
};
using IngressChain = std::vector<std::pair<std::uint64_t, std::shared_ptr<const IngressRecord>>>;
constexpr std::size_t kIngressBuckets = 2 * kMaxNativeIngressRecords;

struct IngressRegistry {
  std::mutex mu;
  std::uint64_t counter = 0;  // guarded by mu
  std::size_t count = 0;      // guarded by mu
  std::atomic<const IngressChain*> buckets[kIngressBuckets] = {};
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<std::uint64_t> readers[2] = {};

  std::atomic<const IngressChain*>& Bucket(std::uint64_t id) { return buckets[id % kIngressBuckets]; }

  // Under mu: publishes `next` for the bucket of id and frees the list it replaces.
  void Publish(std::uint64_t id, const IngressChain* next) {
    const IngressChain* old = Bucket(id).exchange(next);
    const std::uint64_t e = epoch.fetch_add(1);
    while (readers[e & 1].load() != 0) std::this_thread::yield();
    delete old;
  }

  std::shared_ptr<const IngressRecord> Find(std::uint64_t id) {
    std::uint64_t e = 0;
    for (;;) {
      e = epoch.load();
      readers[e & 1].fetch_add(1);
      if (epoch.load() == e) break;
      readers[e & 1].fetch_sub(1);
    }
    std::shared_ptr<const IngressRecord> found;
    if (const IngressChain* chain = Bucket(id).load()) {
      for (const auto& entry : *chain) {
        if (entry.first == id) found = entry.second;
      }
    }
    readers[e & 1].fetch_sub(1);
    return found;
  }
};
IngressRegistry& Registry() {
  static IngressRegistry* registry = new IngressRegistry();
  return *registry;
}

Result<json::Value> DecodeSmall(std::string_view text, std::size_t max_bytes) {
  return json::DecodeStrict(text, json::Limits(max_bytes, 8,
                                               {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
}

bool StartupCall(const Route& route) {
  return route.Command == "desktop.bootstrap" || route.Command == "desktop.subscribe";
}

}  // namespace

NativeReplyValidator DesktopConnectV2ReplyValidator(
    std::optional<kiv::contract::boundary::AuthenticatedInputContext> authenticated,
    std::optional<kiv::contract::boundary::AuthenticatedInputContext> expected) {
  return [authenticated = std::move(authenticated), expected = std::move(expected)](
             std::string_view, std::string_view, ByteView reply, const NativeDocumentIdentity&) -> Status {
    contract::desktopconnectv2::DesktopConnectReply out;
    return contract::desktopconnectv2::ValidateReply(reply, authenticated, expected, out);
  };
}

Result<std::shared_ptr<DravoTransport>> NewCatalogDravoTransport(std::unique_ptr<NativeCatalog> catalog,
                                                                 std::string reply_entry,
                                                                 NativeCommandValidator command_validator,
                                                                 NativeReplyValidator reply_validator,
                                                                 std::vector<ReplyRequestValidator> reply_request) {
  if (!catalog || reply_entry.empty() || !command_validator || !reply_validator) {
    return Fail(ErrIncompleteNativeProductTransport());
  }
  if (reply_request.size() > 1) return Fail(ErrAmbiguousRequestReplyValidator());
  if (catalog->workspace_family() != 0 && (reply_request.empty() || !reply_request[0])) {
    return Fail(ErrSelectedRequestReplyValidatorRequired());
  }
  std::shared_ptr<DravoTransport> t(new DravoTransport());
  t->admission_ = NewAdmissionWithReadMethods(catalog->ReadMethods());
  t->catalog_ = std::move(catalog);
  t->replyEntry_ = std::move(reply_entry);
  t->replyValidator_ = std::move(reply_validator);
  if (!reply_request.empty()) t->replyRequestValidator_ = std::move(reply_request[0]);
  t->host_.stored_registration = [raw = t.get()](std::uint64_t id) { return raw->StoredRegistration(id); };
  t->host_.Catalog = t->catalog_.get();
  t->host_.Slots = t->admission_.get();
  t->host_.CommandValidator = std::move(command_validator);
  t->workers_ = std::make_unique<sync::WorkerGroup>();
  return t;
}

DravoTransport::~DravoTransport() {
  if (workers_) workers_->Close();
  for (const auto& [id, doc] : documents_) {
    if (doc.handle != 0) unregisterNativeIngress(doc.handle);
  }
}

std::optional<NativeDocumentRegistration> DravoTransport::StoredRegistration(std::uint64_t window_id) const {
  std::shared_lock lock(mu_);
  auto it = documents_.find(window_id);
  if (it == documents_.end()) return std::nullopt;
  return it->second.registration;
}

Status DravoTransport::Start(const Context& ctx, std::shared_ptr<RuntimeCallProcessor> processor) {
  if (!processor) return Fail(ErrNilDravoMessageProcessor());
  std::unique_lock lock(mu_);
  ctx_ = ctx;
  has_ctx_ = true;
  ever_started_ = true;
  processor_ = std::move(processor);
  return Ok();
}

Status DravoTransport::Stop() {
  std::function<Status()> fence;
  {
    std::shared_lock lock(mu_);
    fence = shutdownFence_;
  }
  if (fence) {
    if (Status s = fence(); !s) return s;
  }
  std::vector<Revoked> revoked;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, doc] : documents_) {
      revoked.push_back({std::move(doc.teardown), doc.handle, doc.registration.identity});
    }
    documents_.clear();
    processor_.reset();
    ctx_ = Context::Background();
    has_ctx_ = false;
  }
  FinishRevocations(std::move(revoked));
  return Ok();
}

void DravoTransport::FinishRevocations(std::vector<Revoked> revoked) {
  for (Revoked& r : revoked) {
    if (r.teardown) r.teardown();
  }
  for (const Revoked& r : revoked) {
    if (r.handle != 0) unregisterNativeIngress(r.handle);
  }
  DocumentRevokedHook hook;
  {
    std::shared_lock lock(mu_);
    hook = documentRevoked_;
  }
  if (!hook) return;
  for (const Revoked& r : revoked) hook(r.identity);
}

IngressStats DravoTransport::IngressStats() const {
  return {host_.innerDecodeEntries.load(), host_.contractEntries.load()};
}

Status DravoTransport::SetProductDispatcher(ProductDispatcher dispatcher) {
  if (!dispatcher) return Fail(ErrProductDispatcherUnavailable());
  std::unique_lock lock(mu_);
  if (productDispatcher_) return Fail(ErrProductDispatcherAlreadyInstalled());
  productDispatcher_ = std::move(dispatcher);
  return Ok();
}

Status DravoTransport::SetDocumentLifecycle(DocumentRegisteredHook registered, DocumentRevokedHook revoked) {
  if (!registered || !revoked) return Fail(ErrDocumentLifecycleUnavailable());
  std::unique_lock lock(mu_);
  if (documentRegistered_ || documentRevoked_ || !documents_.empty()) {
    return Fail(ErrDocumentLifecycleAlreadyInstalled());
  }
  documentRegistered_ = std::move(registered);
  documentRevoked_ = std::move(revoked);
  return Ok();
}

Status DravoTransport::SetQualificationDiagnostic(std::function<void(std::string_view)> sink) {
  if (!sink) return Fail(ErrQualificationDiagnosticUnavailable());
  std::unique_lock lock(mu_);
  if (qualificationDiagnostic_) return Fail(ErrQualificationDiagnosticInstalled());
  qualificationDiagnostic_ = std::move(sink);
  return Ok();
}

void DravoTransport::SetShutdownFence(std::function<Status()> fence) {
  std::unique_lock lock(mu_);
  shutdownFence_ = std::move(fence);
}

void DravoTransport::SetTaskRunner(TaskRunner runner) {
  std::unique_lock lock(mu_);
  runner_ = std::move(runner);
}

Result<Release> DravoTransport::FenceForUpdate() { return admission_->FenceForUpdate(); }
bool DravoTransport::UpdateIdle() const { return admission_->UpdateIdle(); }

std::size_t DravoTransport::Documents() const {
  std::shared_lock lock(mu_);
  return documents_.size();
}

// ---- registration

Status DravoTransport::RegisterNativeDocument(const NativeDocumentIdentity& identity) {
  auto r = registerNativeDocumentRecord(nullptr, {}, identity);
  if (!r) return Fail(r.error());
  return Ok();
}

Status DravoTransport::RegisterNativeSignedDocument(const NativeDocumentIdentity& identity, NativeReplySigner signer) {
  if (!signer) return Fail(ErrNilNativeDocumentSigner());
  auto r = registerNativeDocumentRecord(std::move(signer), {}, identity);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<NativeDocumentRegistration> DravoTransport::registerNativeDocumentRecord(
    NativeReplySigner signer, std::span<NativeWindow* const> windows, const NativeDocumentIdentity& identity) {
  if (windows.size() > 1) return Fail(ErrNativeDocumentUnavailable());
  NativeDocumentRegistration registration;
  if (!windows.empty() && windows[0] != nullptr && windows[0]->IsWebviewWindow()) registration.window = windows[0];
  if (identity.WindowID == 0 || identity.Name.empty() || !ProductOriginForDocumentURL(identity.DocumentURL) ||
      identity.ContextID.empty() || identity.ProcessGeneration == 0 || identity.SubscriptionGeneration == 0) {
    return Fail(ErrInvalidNativeDocumentIdentity());
  }
  if (identity.ContextGeneration == 0 || !signer) return Fail(ErrIncompleteNativeProductIdentity());
  registration.identity = identity;
  DocumentRegisteredHook registered;
  {
    std::unique_lock lock(mu_);
    if (documents_.size() >= kMaxNativeDocuments) return Fail(ErrNativeDocumentCapacity());
    if (documents_.contains(identity.WindowID)) return Fail(ErrNativeDocumentAlreadyRegistered());
    if (nextDocumentToken_ == std::numeric_limits<std::uint64_t>::max()) {
      return Fail(ErrNativeDocumentRegistrationExhausted());
    }
    registration.token = ++nextDocumentToken_;
    ever_started_ = true;
    documents_[identity.WindowID] = Document{registration, std::move(signer), 0, nullptr};
    registered = documentRegistered_;
  }
  if (registered) {
    if (Status s = registered(identity); !s) {
      revokeNativeRegistration(registration);
      return Fail(s.error());
    }
  }
  return registration;
}

void DravoTransport::RevokeNativeDocument(std::uint64_t window_id) {
  if (auto stored = StoredRegistration(window_id)) revokeNativeRegistration(*stored);
}

void DravoTransport::revokeNativeRegistration(const NativeDocumentRegistration& registration) {
  if (registration.token == 0) return;
  std::vector<Revoked> revoked;
  {
    std::unique_lock lock(mu_);
    auto it = documents_.find(registration.identity.WindowID);
    if (it == documents_.end() || !(it->second.registration == registration)) return;
    revoked.push_back({std::move(it->second.teardown), it->second.handle, registration.identity});
    documents_.erase(it);
  }
  FinishRevocations(std::move(revoked));
}

Status DravoTransport::attachNativeHandleForRegistration(std::uint64_t ingress_id,
                                                         std::span<const std::function<void()>> teardowns,
                                                         const NativeDocumentRegistration& registration) {
  std::unique_lock lock(mu_);
  auto it = documents_.find(registration.identity.WindowID);
  if (it == documents_.end() || !(it->second.registration == registration) || registration.token == 0 ||
      ingress_id == 0 || it->second.handle != 0) {
    return Fail(ErrNativeDocumentHandleUnavailable());
  }
  if (teardowns.size() > 1) return Fail(ErrNativeDocumentTeardownUnavailable());
  it->second.handle = ingress_id;
  if (!teardowns.empty()) it->second.teardown = teardowns[0];
  return Ok();
}

bool DravoTransport::nativeDocumentRegistrationCurrent(std::uint64_t window_id, std::string_view window_name,
                                                       const NativeDocumentRegistration& registration) const {
  return nativeconnect::nativeDocumentRegistrationCurrent(host_, window_id, window_name, registration);
}

bool DravoTransport::admittedNativeDocumentCurrent(NativeWindow* window,
                                                   const NativeDocumentRegistration& registration) const {
  if (window == nullptr) return false;
  if (registration.window != nullptr && registration.window != window) return false;
  return nativeDocumentRegistrationCurrent(window->ID(), window->Name(), registration);
}

// ---- admission and companions

Result<NativeCallAdmitted> DravoTransport::AdmitNativeCall(std::uint64_t window_id, std::string_view window_name,
                                                           const NativeMessageProvenance& provenance,
                                                           std::string_view message) {
  return nativeconnect::AdmitNativeCall(host_, window_id, window_name, provenance, message);
}

Result<std::unique_ptr<ValidatedProductCall>> DravoTransport::AdmitProductCall(
    std::uint64_t window_id, std::string_view window_name, const NativeMessageProvenance& provenance,
    std::string_view message) {
  return nativeconnect::AdmitProductCall(host_, window_id, window_name, provenance, message);
}

Status DravoTransport::InstallCompanion(const Companion& companion, std::span<const std::function<bool()>> readiness) {
  std::unique_lock lock(mu_);
  CompanionHost members{catalog_.get(), &host_.CommandValidator, &replyValidator_, &productDispatcher_,
                        ever_started_ || processor_ != nullptr || !documents_.empty()};
  return nativeconnect::InstallCompanion(members, companion, readiness);
}

Result<std::string> DravoTransport::ProductDocumentBootstrap(std::string_view target, std::string_view expected_digest,
                                                             const DocumentBootstrap& bootstrap) const {
  std::shared_lock lock(mu_);
  return nativeconnect::ProductDocumentBootstrap(catalog_.get(), target, expected_digest, bootstrap);
}

// ---- routing

bool DravoTransport::go(std::function<void()> task) {
  TaskRunner runner;
  {
    std::shared_lock lock(mu_);
    runner = runner_;
  }
  // A thread that cannot be started refuses the task; nothing is thrown into the web view's
  // message callback.
  try {
    if (runner) {
      runner(std::move(task));
      return true;
    }
    return workers_->Go([task = std::move(task)](const Context&) { task(); });
  } catch (const std::exception&) {
    return false;
  }
}

bool DravoTransport::GoSide(std::uint64_t token, std::function<void()> task) {
  {
    std::lock_guard lock(side_mu_);
    int& running = side_tasks_[token];
    if (running >= kSideChannelTaskLimit) return false;
    ++running;
  }
  auto done = [this, token] {
    std::lock_guard lock(side_mu_);
    auto it = side_tasks_.find(token);
    if (it != side_tasks_.end() && --it->second == 0) side_tasks_.erase(it);
  };
  if (go([task = std::move(task), done] {
        task();
        done();
      })) {
    return true;
  }
  done();
  return false;
}

void DravoTransport::startupDiagnostic(std::string_view code) {
  std::function<void(std::string_view)> sink;
  {
    std::shared_lock lock(mu_);
    sink = qualificationDiagnostic_;
  }
  if (sink) sink(code);
}

Context DravoTransport::CallContext() {
  Context parent = Context::Background();
  {
    std::shared_lock lock(mu_);
    if (has_ctx_) parent = ctx_;
  }
  return WithValue(parent, attemptKey(), std::make_shared<std::uint64_t>(0));
}

bool DravoTransport::SenderCheck(NativeWindow& window, const NativeMessageProvenance& provenance,
                                 const NativeDocumentRegistration& registration) const {
  return window.Name() == registration.identity.Name && provenance.MainFrame &&
         matchesPackagedDocumentURL(registration.identity.DocumentURL, provenance.DocumentURL);
}

void DravoTransport::HandleNativeMessage(const std::shared_ptr<NativeWindow>& window,
                                         const NativeMessageProvenance& provenance, std::string_view message) {
  if (!window) return;
  auto stored = StoredRegistration(window->ID());
  if (!stored) return;
  handleNativeMessageForRegistration(window, provenance, message, *stored);
}

void DravoTransport::handleNativeMessageForRegistration(const std::shared_ptr<NativeWindow>& window,
                                                        const NativeMessageProvenance& provenance,
                                                        std::string_view message,
                                                        const NativeDocumentRegistration& registration) {
  if (!window || !admittedNativeDocumentCurrent(window.get(), registration)) return;
  if (handleSessionWindow(window, provenance, message, registration)) return;
  if (handleOverlayManager(window, provenance, message, registration)) return;
  for (std::string_view prefix : kIgnoredPrefixes) {
    if (StartsWith(message, prefix)) return;
  }
  if (handleVaultDiagnostic(message)) return;
  if (StartsWith(message, kSyncStatusPrefix)) {
    const std::string_view code = message.substr(kSyncStatusPrefix.size());
    std::function<void(std::string_view)> sink;
    {
      std::shared_lock lock(mu_);
      sink = qualificationDiagnostic_;
    }
    if (sink && qualificationCodes().contains(code) && SenderCheck(*window, provenance, registration)) sink(code);
    return;
  }
  if (message == "dravo:runtime:ready" || message == "dravo:drag") {
    if (!SenderCheck(*window, provenance, registration)) return;
    GoSide(registration.token, [this, window, registration, text = std::string(message)] {
      if (admittedNativeDocumentCurrent(window.get(), registration)) window->HandleMessage(text);
    });
    return;
  }
  CallAdmission admitted = admitNativeCallForRegistration(host_, window->ID(), window->Name(), provenance, message,
                                                          registration);
  if (!admitted.outcome) {
    startupDiagnostic("NATIVE_START_INGRESS_REJECTED");
    if (admitted.answerable) {
      settleNativeForRegistration(*window, kRawSettle, admitted.call.route.CallID, std::nullopt,
                                  admitted.call.registration, admitted.outcome.error());
    }
    return;
  }
  Release release = admitted.release;
  std::string call_id = admitted.call.route.CallID;
  if (!go([this, window, call = std::move(admitted.call), release = std::move(admitted.release)]() mutable {
        processAdmittedNativeCallWithAttempt(window, std::move(call), std::move(release));
      })) {
    // Refused for want of a thread: the slot goes back and the page hears the refusal.
    release();
    settleNativeForRegistration(*window, kRawSettle, call_id, std::nullopt, registration, ErrDocumentCallLimit());
  }
}

bool DravoTransport::handleSessionWindow(const std::shared_ptr<NativeWindow>& window,
                                         const NativeMessageProvenance& provenance, std::string_view message,
                                         const NativeDocumentRegistration& registration) {
  if (!StartsWith(message, kSessionWindowPrefix)) return false;
  const std::string_view body = message.substr(kSessionWindowPrefix.size());
  if (body.size() > kMaxSessionWindowBody || !SenderCheck(*window, provenance, registration)) return true;
  auto decoded = DecodeSmall(body, kMaxSessionWindowBody);
  if (!decoded || !decoded->is_object() || decoded->if_object()->size() != 2) return true;
  const json::Value* id = decoded->Find("id");
  const json::Value* method = decoded->Find("method");
  if (id == nullptr || !id->is_string() || id->if_string()->empty() || id->if_string()->size() > kMaxSessionWindowID ||
      method == nullptr) {
    return true;
  }
  auto number = method->ToInt64();
  if (!number || (*number != 7 && *number != 13 && *number != 41)) return true;
  GoSide(registration.token, [this, window, registration, call_id = *id->if_string(), which = *number] {
    if (!admittedNativeDocumentCurrent(window.get(), registration)) return;
    if (which == 7) window->Fullscreen();
    if (which == 41) window->UnFullscreen();
    const bool fullscreen = window->IsFullscreen();
    settleNativeForRegistration(*window, kSessionWindowSettle, call_id, json::Value(fullscreen), registration,
                                std::nullopt);
  });
  return true;
}

void DravoTransport::SetOverlayManager(OverlayManagerHandler handler) {
  std::unique_lock lock(mu_);
  overlayManager_ = std::move(handler);
}

void DravoTransport::SetOverlayDiagnostics(OverlayDiagnosticSink sink) {
  std::unique_lock lock(mu_);
  overlay_diagnostics_ = std::move(sink);
}

void DravoTransport::OverlayDiagnostic(std::string_view stage, std::string_view reason, std::uint64_t sequence,
                                       bool fact_a) {
  OverlayDiagnosticSink sink;
  {
    std::shared_lock lock(mu_);
    sink = overlay_diagnostics_;
  }
  if (sink) {
    sink(stage, reason, "diagnostic", sequence, fact_a);
  } else {
    ManagerOperationDiagnostic(stage, reason, "diagnostic", sequence, fact_a, false, false, std::nullopt);
  }
}

bool DravoTransport::handleOverlayManager(const std::shared_ptr<NativeWindow>& window,
                                          const NativeMessageProvenance& provenance, std::string_view message,
                                          const NativeDocumentRegistration& registration) {
  if (!StartsWith(message, kOverlayManagerPrefix)) return false;
  OverlayDiagnostic("ingress-entered", "none", 0, true);
  const std::string_view body = message.substr(kOverlayManagerPrefix.size());
  if (body.size() > kMaxOverlayManagerBody || !SenderCheck(*window, provenance, registration)) {
    OverlayDiagnostic("ingress-refused", "stale-document", 0, false);
    return true;
  }
  std::uint64_t sequence = 0;
  auto request = DecodeOverlayManagerRequest(body, registration.identity, &sequence);
  if (!request) {
    OverlayDiagnostic("ingress-refused", "stale-document", sequence, false);
    return true;
  }
  OverlayManagerHandler handler;
  {
    std::shared_lock lock(mu_);
    handler = overlayManager_;
  }
  if (!handler) {
    OverlayDiagnostic("ingress-refused", "missing-port", request->Sequence, false);
    return true;
  }
  const std::uint64_t accepted_sequence = request->Sequence;
  const bool started = GoSide(registration.token, [this, window, registration, handler = std::move(handler),
                                                   req = std::move(*request)] {
    if (!admittedNativeDocumentCurrent(window.get(), registration)) return;
    const OverlayManagerReceipt receipt = handler(*window, registration.identity, req);
    if (!admittedNativeDocumentCurrent(window.get(), registration)) return;
    if (req.Operation == "diagnostic") return;
    OverlayManagerRequest state;
    state.Operation = "state";
    state.DocumentID = req.DocumentID;
    state.ContextGeneration = req.ContextGeneration;
    state.StartupNonce = req.StartupNonce;
    state.Sequence = req.Sequence;
    const OverlayManagerReceipt owner = handler(*window, registration.identity, state);
    window->ExecJS(OverlayManagerReplyScript(req.Nonce, receipt, owner));
  });
  if (!started) OverlayDiagnostic("ingress-refused", "transport-capacity", accepted_sequence, false);
  return true;
}

bool DravoTransport::handleVaultDiagnostic(std::string_view message) const {
  for (std::string_view prefix : kVaultPrefixes) {
    if (StartsWith(message, prefix)) return true;
  }
  return false;
}

// ---- the runtime-call task

void DravoTransport::processAdmittedNativeCallWithAttempt(const std::shared_ptr<NativeWindow>& window,
                                                          AdmittedNativeCall admitted, Release release) {
  // The command bytes may carry what a person typed (a host code): the task's own copy is wiped
  // on every way out (the settlement's reply check still reads it), and so are the route's and the
  // consumed call's below.
  struct WipeOnExit {
    Bytes& bytes;
    ~WipeOnExit() { Wipe(bytes); }
  } wipe_command{admitted.route.CommandBytes};
  if (!admittedNativeDocumentCurrent(window.get(), admitted.registration)) {
    release();
    return;
  }
  ProductDispatcher dispatcher;
  {
    std::shared_lock lock(mu_);
    dispatcher = productDispatcher_;
  }
  // The product call is shared with a dispatcher that keeps it; the task leaves it consumed.
  std::shared_ptr<ValidatedProductCall> call;
  if (dispatcher) {
    const std::optional<Method> method = catalog_->MethodByID(admitted.route.MethodID);
    ProductDispatchRoute route{admitted.route.Command, method ? method->Name : std::string(),
                               admitted.route.RequestNonce,
                               Bytes(admitted.route.CommandBytes.begin(), admitted.route.CommandBytes.end())};
    call = std::make_shared<ValidatedProductCall>(&host_, admitted, std::move(release));
    auto outcome = dispatcher(CallContext(), route, call);
    Wipe(route.CommandBytes);
    if (!outcome || outcome->handled) {
      // Unless the dispatcher took the call over, the task consumes it and gives its slot back.
      if (auto consumed = call->Consume()) {
        Wipe(consumed->route.CommandBytes);
        consumed->release();
      }
      if (outcome) {
        settleAdmittedNative(*window, json::Value(outcome->reply), std::nullopt, admitted);
      } else {
        settleAdmittedNative(*window, std::nullopt, outcome.error(), admitted);
      }
      return;
    }
    // Not handled: the call can no longer be consumed, and the task keeps its slot.
    release = call->HandBack();
    if (!release) release = [] {};
  }
  auto args = json::DecodeStrict(AsText(admitted.route.RuntimeArgs),
                                 json::Limits(kMaxNativeMessageBytes, 16,
                                              {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
  if (!args) {
    settleAdmittedNative(*window, std::nullopt, ErrRuntimeRequestRejected(), admitted);
    release();
    return;
  }
  std::shared_ptr<RuntimeCallProcessor> processor;
  {
    std::shared_lock lock(mu_);
    processor = processor_;
  }
  if (!processor) {
    settleAdmittedNative(*window, std::nullopt, ErrRuntimeUnavailable(), admitted);
    release();
    return;
  }
  if (admittedNativeDocumentCurrent(window.get(), admitted.registration)) {
    RuntimeRequest request;
    request.Args = std::string(AsText(admitted.route.RuntimeArgs));
    request.WebviewWindowName = window->Name();
    request.WebviewWindowID = static_cast<std::uint32_t>(window->ID());
    auto [value, status] = processor->HandleRuntimeCallWithIDs(CallContext(), request);
    settleAdmittedNative(*window, value, status ? std::nullopt : std::optional<Error>(status.error()), admitted);
    if (value && catalog_->DirectMethod(admitted.route.MethodID)) json::WipeTexts(*value);
  }
  release();
}

// ---- settlement

void DravoTransport::settleNativeForRegistration(NativeWindow& window, std::string_view function,
                                                 std::string_view call_id, const std::optional<json::Value>& result,
                                                 const NativeDocumentRegistration& registration,
                                                 const std::optional<Error>& error) {
  if (registration.token != 0 && !admittedNativeDocumentCurrent(&window, registration)) return;
  window.ExecJS(SettleStatement(function, call_id, result, error));
}

void DravoTransport::settleAdmittedNative(NativeWindow& window, const std::optional<json::Value>& result,
                                          const std::optional<Error>& error, const AdmittedNativeCall& admitted) {
  if (!admittedNativeDocumentCurrent(&window, admitted.registration)) return;
  if (catalog_->DirectMethod(admitted.route.MethodID)) {
    // A direct result carries the session's token (and a host capability): the statement is
    // wiped once the page has it.
    std::string statement = SettleStatement(kRawSettle, admitted.route.CallID, result, error);
    window.ExecJS(statement);
    Wipe(statement);
    return;
  }
  settleSignedNative(window, result, error, admitted);
}

void DravoTransport::settleSignedNative(NativeWindow& window, const std::optional<json::Value>& result,
                                        const std::optional<Error>& error, const AdmittedNativeCall& admitted) {
  const Route& route = admitted.route;
  const bool startup = StartupCall(route);
  auto emit = [&](std::string_view code) {
    if (startup) startupDiagnostic(code);
  };
  auto reject = [&](std::string_view code) {
    emit(code);
    settleNativeForRegistration(window, kRawSettle, route.CallID, std::nullopt, admitted.registration,
                                ErrRuntimeCallRejected());
  };
  if (error) {
    if (startup) {
      startupDiagnostic("NATIVE_START_DISPATCH_FAILED");
      static constexpr std::pair<std::string_view, std::string_view> kFragments[] = {
          {"desktop reply rejected", "NATIVE_START_REPLY_VALIDATION_FAILED"},
          {"desktop command rejected", "NATIVE_START_COMMAND_FAILED"},
          {"snapshot unavailable", "NATIVE_START_SNAPSHOT_FAILED"},
          {"native document authority unavailable", "NATIVE_START_AUTHORITY_FAILED"}};
      for (const auto& [fragment, code] : kFragments) {
        if (error->Text().find(fragment) != std::string::npos) startupDiagnostic(code);
      }
    }
    settleNativeForRegistration(window, kRawSettle, route.CallID, std::nullopt, admitted.registration, error);
    return;
  }
  const std::size_t bound = catalog_->isAI() ? kMaxAIReplyBytes : kMaxReplyBytes;
  const std::string* reply = result ? result->if_string() : nullptr;
  if (reply == nullptr || reply->size() > bound) return reject("NATIVE_START_REPLY_SHAPE_REJECTED");

  const std::optional<Method> method = catalog_->MethodByID(route.MethodID);
  const NativeDocumentIdentity& identity = admitted.registration.identity;
  auto entry = selectWorkspaceReply(*reply, admitted.selection, replyEntry_);
  Status checked = entry ? Ok() : Status(Fail(entry.error()));
  if (checked && replyRequestValidator_ && !catalog_->CompanionOwner(route.MethodID)) {
    checked = method ? replyRequestValidator_(method->Operation, route.CommandBytes, AsBytes(*reply), identity)
                     : Status(Fail(ErrNativeCatalogUnavailable()));
  }
  if (checked && !method) checked = Fail(ErrNativeCatalogUnavailable());
  if (checked) checked = validateReplyPayloadRoute(*reply, route, *method);
  if (checked) checked = replyValidator_(method->Operation, *entry, AsBytes(*reply), identity);
  if (!checked) return reject("NATIVE_START_REPLY_ROUTE_REJECTED");

  NativeReplySigner signer;
  {
    std::shared_lock lock(mu_);
    auto it = documents_.find(identity.WindowID);
    if (it != documents_.end() && it->second.registration == admitted.registration) signer = it->second.signer;
  }
  if (!signer || !admittedNativeDocumentCurrent(&window, admitted.registration)) return;
  const std::uint64_t delivery = nextDeliveryID_.fetch_add(1) + 1;
  NativeReplyFields fields;
  fields.Direction = "host-to-web-reply";
  fields.ContextID = identity.ContextID;
  fields.ProcessGeneration = identity.ProcessGeneration;
  fields.ContextGeneration = identity.ContextGeneration;
  fields.SubscriptionGeneration = identity.SubscriptionGeneration;
  fields.Endpoint = "reply";
  fields.DeliveryID =
      "native-reply-" + std::to_string(admitted.registration.token) + "-" + std::to_string(delivery);
  fields.Command = route.Command;
  fields.Method = method->Name;
  fields.RequestNonce = route.RequestNonce;
  fields.ReadNonce = route.RequestNonce;
  // A signed delivery carries at most kMaxReplyBytes whatever the catalogue's reply bound, so a
  // larger AI reply is not handed to the signer at all.
  if (reply->size() > kMaxReplyBytes) return reject("NATIVE_START_REPLY_SIGNING_FAILED");
  auto carrier = signer(fields, AsBytes(*reply));
  if (!carrier || carrier->empty() || carrier->size() > kMaxCarrierBytes) {
    return reject("NATIVE_START_REPLY_SIGNING_FAILED");
  }
  if (!admittedNativeDocumentCurrent(&window, admitted.registration)) return;
  emit("NATIVE_START_REPLY_SIGNED");
  settleNativeForRegistration(window, kRawSettle, route.CallID, json::Value(std::move(*carrier)),
                              admitted.registration, std::nullopt);
}

// ---- the native ingress registry

std::uint64_t registerNativeIngressForRegistration(const std::shared_ptr<DravoTransport>& transport,
                                                   const std::shared_ptr<NativeWindow>& window,
                                                   const NativeDocumentRegistration& registration) {
  if (!transport || !window || !transport->admittedNativeDocumentCurrent(window.get(), registration)) return 0;
  IngressRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  if (r.count >= kMaxNativeIngressRecords || r.counter == std::numeric_limits<std::uint64_t>::max()) return 0;
  const std::uint64_t id = ++r.counter;
  const IngressChain* current = r.Bucket(id).load();
  auto* next = current ? new IngressChain(*current) : new IngressChain();
  next->emplace_back(id, std::make_shared<const IngressRecord>(IngressRecord{transport, window, registration}));
  r.Publish(id, next);
  ++r.count;
  return id;
}

void unregisterNativeIngress(std::uint64_t id) {
  IngressRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  const IngressChain* current = r.Bucket(id).load();
  if (current == nullptr) return;
  auto next = std::make_unique<IngressChain>();
  for (const auto& entry : *current) {
    if (entry.first != id) next->push_back(entry);
  }
  if (next->size() == current->size()) return;
  r.Publish(id, next->empty() ? nullptr : next.release());
  --r.count;
}

void dispatchNativeIngress(std::uint64_t id, std::string_view message, std::string_view document_url,
                           bool main_frame, bool committed_navigation) {
  std::shared_ptr<const IngressRecord> record = Registry().Find(id);
  if (!record) return;
  std::shared_ptr<DravoTransport> transport = record->transport.lock();
  if (!transport || !transport->admittedNativeDocumentCurrent(record->window.get(), record->registration)) return;
  transport->handleNativeMessageForRegistration(
      record->window, NativeMessageProvenance{std::string(document_url), main_frame, committed_navigation}, message,
      record->registration);
}

std::size_t NativeIngressRecords() {
  IngressRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  return r.count;
}

}  // namespace kiv::clients::nativeconnect
