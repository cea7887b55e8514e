#include "cmd/desktop/login.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "clients/accountgraph/tasks.h"
#include "clients/aitasks/readiness.h"
#include "clients/contract/clientconnectv3/catalog.h"
#include "clients/contract/desktopconnectaiv3/validate.h"
#include "clients/contract/desktopconnectv3/catalog.h"
#include "clients/contract/desktopconnectv3/selection.h"
#include "clients/contract/desktopconnectv3/validate.h"
#include "clients/ingress/sync_records.h"
#include "clients/nativeconnect/origins.h"
#include "clients/uiprocessor/catalogs.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/roots.h"
// The sync client's headers last (see sync_owner_runtime.h).
#include "clients/accountcomposition/sync_owner_runtime.h"
#include "clients/accountcomposition/sync_ui_owner.h"

namespace kiv::cmd::desktop {

namespace {

namespace cd = clients::desktop;
namespace nc = clients::nativeconnect;
namespace ui = clients::uiprocessor;
namespace ig = clients::ingress;
namespace ac = clients::accountcomposition;
namespace dc3 = clients::contract::desktopconnectv3;
namespace dcai = clients::contract::desktopconnectaiv3;
namespace cc3 = clients::contract::clientconnectv3;
using kiv::contract::boundary::AuthenticatedInputContext;

constexpr std::string_view kSyncStatusMessage = "ipc.desktop-connect-v3.sync-status";
constexpr std::string_view kSyncSettleMessage = "ipc.desktop-connect-v3.sync-settle";
constexpr auto kRestoreDeadline = std::chrono::seconds(12);
constexpr auto kCloseDeadline = std::chrono::seconds(4);

// The contract of the page's documents, by variant.
struct ContractRow {
  bool ai = false;
  const std::string& command_entry() const { return ai ? dc3::AICommandEntryID() : dc3::CommandEntryID(); }
  const std::string& reply_entry() const { return ai ? dc3::AIReplyEntryID() : dc3::ReplyEntryID(); }
  std::string_view reply_message() const {
    return ai ? "ipc.desktop-connect-ai-v3.reply" : "ipc.desktop-connect-v3.reply";
  }
  Status validate(ByteView bytes, std::string_view entry, std::string_view message,
                  const AuthenticatedInputContext& context) const {
    dc3::TransportMessage out;
    if (ai) return dcai::validate(bytes, entry, message, context, context, out);
    return dc3::validate(bytes, entry, message, context, context, out);
  }
};

// The task-local stores of the account the sync owner has open, for the task-local product. It
// holds the composition weakly: a product or permit kept past the composition reaches nothing.
class SyncTaskLocalRouter final : public clients::aitasks::TaskLocalRouter {
 public:
  explicit SyncTaskLocalRouter(std::weak_ptr<desktopLoginComposition> login) : login_(std::move(login)) {}
  Status WithTaskLocal(const Context& ctx, uint64_t epoch,
                       const std::function<Status(clients::accountgraph::TaskLocalStore&)>& fn) override {
    std::shared_ptr<desktopLoginComposition> login = login_.lock();
    if (!fn || !login || login->ownedSync() == nullptr) return Fail(clients::aitasks::ErrTaskLocalUnavailable());
    // The account's store travels untyped through the router; it is the graph's task-local store.
    return login->ownedSync()->router().WithTaskLocal(ctx, epoch, [&fn](void* store) -> Status {
      if (store == nullptr) return Fail(clients::aitasks::ErrTaskLocalUnavailable());
      return fn(*static_cast<clients::accountgraph::TaskLocalStore*>(store));
    });
  }

 private:
  std::weak_ptr<desktopLoginComposition> login_;
};

// The authenticated input context of a login document's messages.
AuthenticatedInputContext LoginContext(const nc::NativeDocumentIdentity& identity) {
  return AuthenticatedInputContext{"login", identity.ContextID, identity.DocumentURL,
                                   std::to_string(identity.ContextGeneration), "document"};
}

bool IsSyncLandingMessage(std::string_view message) {
  return message.starts_with("ipc.desktop-connect-v3.sync-") || message == "ipc.desktop-connect-v3.account-deleteStatus";
}

bool IsSyncCommand(std::string_view command) {
  return command == "sync.now" || command == "sync.page" || command == "sync.settle" || command == "sync.status" ||
         command == "sync.prepare" || command == "account.deleteStatus";
}

// Object members in ascending name order, all the way down.
json::Value Sorted(json::Value value) {
  if (json::Object* o = value.if_object()) {
    for (json::Member& m : *o) m.value = Sorted(std::move(m.value));
    std::sort(o->begin(), o->end(), [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
  } else if (json::Array* a = value.if_array()) {
    for (json::Value& v : *a) v = Sorted(std::move(v));
  }
  return value;
}

json::Value LoginResult(const ui::LoginProjection& p) {
  json::Object o{{"state", json::Value(p.State)}, {"accountEpoch", json::Value(static_cast<std::int64_t>(p.AccountEpoch))}};
  if (!p.DisplayLabel.empty()) o.push_back({"displayLabel", json::Value(p.DisplayLabel)});
  return json::Value(std::move(o));
}

json::Value SyncResult(const ig::SyncV3Result& result) {
  return std::visit([](const auto& r) { return ig::MarshalJSON(r); }, result);
}

std::optional<std::string> IntentOf(ByteView bytes) {
  auto decoded = json::DecodeStrict(
      AsText(bytes), json::Limits(bytes.size() + 1, 64, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
  if (!decoded || !decoded->is_object()) return std::nullopt;
  const json::Value* request = decoded->Find("request");
  const json::Value* intent = request && request->is_object() ? request->Find("intentId") : nullptr;
  if (!intent || !intent->if_string()) return std::nullopt;
  return *intent->if_string();
}

std::optional<Error> Join(std::vector<std::optional<Error>> errors) {
  std::vector<Error> present;
  for (auto& e : errors) {
    if (e) present.push_back(std::move(*e));
  }
  if (present.empty()) return std::nullopt;
  if (present.size() == 1) return present.front();
  return Error::Join(std::move(present));
}

std::optional<Error> ErrorOf(const Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

}  // namespace

desktopLoginComposition::desktopLoginComposition(Key) {}

desktopLoginComposition::~desktopLoginComposition() {
  {
    std::lock_guard lock(restoreMu_);
    if (restore_) (*restore_)();
  }
  if (restore_task_.joinable()) restore_task_.join();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(lifecycleMu_);
    tasks.swap(retirement_tasks_);
  }
  for (std::thread& t : tasks) t.join();
}

void desktopLoginComposition::event(const std::string& line) const {
  if (events_) events_(line);
}

void desktopLoginComposition::logSyncFailure(std::string_view stage, std::string_view category,
                                             std::string_view code) const {
  cd::writeSyncFailure(syncFailureLog_, stage, category, code);
}

void desktopLoginComposition::SetProcessor(std::shared_ptr<ui::Processor> processor) { processor_ = processor; }

std::size_t desktopLoginComposition::Documents() {
  std::lock_guard lock(mu_);
  return documents_.size();
}

Result<ui::LoginProjection> desktopLoginComposition::snapshot() { return cd::loginSnapshot(identity_.get()); }

Result<ui::SyncV3Status> desktopLoginComposition::syncSnapshot() {
  if (!syncOwner_) return cd::UnownedSyncSnapshot();
  return syncOwner_->SyncStatus(Context::Background(), {});
}

std::optional<desktopLoginComposition::desktopLoginDocument> desktopLoginComposition::DocumentOf(
    nc::ValidatedProductCall& call) {
  Result<nc::NativeDocumentIdentity> identity = call.Identity();
  if (!identity) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = documents_.find(identity->WindowID);
  if (it == documents_.end() || !(it->second.identity == *identity)) return std::nullopt;
  return it->second;
}

Result<desktopLoginComposition::Routed> desktopLoginComposition::DispatchSync(const Context& ctx,
                                                                              const nc::ProductDispatchRoute& route,
                                                                              nc::ValidatedProductCall& call) {
  const bool status = route.Command == "sync.status";
  if (!call.Identity()) {
    if (status) logSyncFailure("document_identity", "validation", "SYNC_DOCUMENT_IDENTITY_REJECTED");
    return Fail(ui::ErrSignedSyncLandingUnavailable());
  }
  std::optional<desktopLoginDocument> document = DocumentOf(call);
  if (!document || !document->sync) {
    if (status) logSyncFailure("composition", "unavailable", "SYNC_OWNER_UNAVAILABLE");
    return Fail(ui::ErrSignedSyncLandingUnavailable());
  }
  const std::uint64_t window_id = document->identity.WindowID;
  Result<ig::SyncV3Result> result = document->sync->DispatchAdmitted(ctx, call, catalogDigest_);
  if (!result) {
    if (status) logSyncFailure("signed_ingress", "rejected", "SYNC_STATUS_INGRESS_REJECTED");
    if (route.Command == "sync.settle") logSyncFailure("signed_ingress", "rejected", "SYNC_SETTLE_INGRESS_REJECTED");
    return Fail(result.error());
  }
  std::shared_ptr<ui::Processor> processor = processor_.lock();
  if (processor && (status || route.Command == "sync.settle" || route.Command == "sync.now")) {
    Result<ui::SyncV3Status> now = document->sync->Snapshot(ctx);
    if (!now) {
      if (status) logSyncFailure("snapshot", "unavailable", "SYNC_STATUS_SNAPSHOT_FAILED");
    } else if (Status published =
                   processor->PublishForWindow(window_id, ui::Publication{"sync", "sync.changed", ig::MarshalJSON(*now)});
               !published && status) {
      logSyncFailure("publication", "unavailable", "SYNC_STATUS_PUBLICATION_FAILED");
    }
  }
  return Routed{json::Encode(Sorted(SyncResult(*result)), {}), true};
}

Result<desktopLoginComposition::Routed> desktopLoginComposition::DispatchAccount(const Context& ctx,
                                                                                 const nc::ProductDispatchRoute& route,
                                                                                 nc::ValidatedProductCall& call) {
  std::optional<desktopLoginDocument> document = DocumentOf(call);
  if (!document || !document->ingress) return Fail(cd::ErrInvalidLoginProjection());
  if (route.Command == "account.status") {
    if (!awaitStartup(ctx)) return Fail(cd::ErrInvalidLoginProjection());
  } else {
    std::optional<std::string> intent = IntentOf(route.CommandBytes);
    if (!intent || !document->ingress->PrepareIntent(route.Command, *intent)) {
      return Fail(cd::ErrInvalidLoginProjection());
    }
  }
  Result<ui::LoginProjection> projection = document->ingress->DispatchAdmitted(ctx, call, catalogDigest_);
  if (!projection) {
    if (route.Command == "account.signIn") {
      std::optional<Error> fixed = cd::fixedLoginSettlementError(projection.error());
      return Fail(fixed ? *fixed : projection.error());
    }
    return Fail(projection.error());
  }
  return Routed{json::Encode(Sorted(LoginResult(*projection)), {}), true};
}

Result<desktopLoginComposition::Routed> desktopLoginComposition::dispatch(
    const Context& ctx, const nc::ProductDispatchRoute& route, const std::shared_ptr<nc::ValidatedProductCall>& call) {
  Result<Routed> routed = Routed{};
  if (IsSyncCommand(route.Command)) {
    routed = DispatchSync(ctx, route, *call);
  } else if (route.Command == "account.signIn" || route.Command == "account.status" ||
             route.Command == "account.signOut") {
    routed = DispatchAccount(ctx, route, *call);
  } else {
    return Routed{};  // the bound methods answer it
  }
  if (!routed) return routed;
  // The reply envelope, its members in ascending name order.
  auto result = json::DecodeStrict(routed->reply, json::Limits(routed->reply.size() + 1, 64,
                                                               {json::DepthRule::Scalars::kDoNotCount,
                                                                json::DepthRule::Root::kLevel1}));
  if (!result) {
    if (route.Command == "sync.status") logSyncFailure("reply_encode", "unavailable", "SYNC_STATUS_REPLY_ENCODE_FAILED");
    return Fail(result.error());
  }
  const json::Value envelope(json::Object{
      {"command", json::Value(route.Command)},
      {"messageType", json::Value("reply")},
      {"method", json::Value(route.Method)},
      {"ok", json::Value(true)},
      {"reply", json::Value(route.Command + ".reply")},
      {"requestNonce", json::Value(route.RequestNonce)},
      {"result", std::move(*result)},
      {"v", json::Value(static_cast<std::int64_t>(3))},
  });
  return Routed{json::Encode(envelope, {}), true};
}

Status desktopLoginComposition::OpenDocument(const nc::NativeDocumentIdentity& identity) {
  if (retirementPending()) return Fail(cd::ErrInvalidLoginProjection());
  Result<std::shared_ptr<ig::LoginIngress>> ingress =
      ig::NewLoginIngress(product_, platform_, identity.DocumentURL, identity.ContextID, identity.ContextGeneration,
                          catalogDigest_);
  if (!ingress) return Fail(ingress.error());
  std::lock_guard lock(mu_);
  if (documents_.contains(identity.WindowID)) return Fail(cd::ErrInvalidLoginProjection());
  desktopLoginDocument document{identity, std::move(*ingress), nullptr};
  if (syncOwner_) {
    Result<std::shared_ptr<ig::SyncV3LandingIngress>> sync = ig::NewSyncV3LandingIngress(
        syncOwner_, identity.DocumentURL, identity.ContextID, identity.ContextGeneration, catalogDigest_, clock_,
        [log = syncFailureLog_](std::string_view stage, std::string_view category, std::string_view code) {
          cd::writeSyncFailure(log, stage, category, code);
        });
    if (!sync) return Fail(sync.error());
    document.sync = std::move(*sync);
  }
  documents_.emplace(identity.WindowID, std::move(document));
  return Ok();
}

void desktopLoginComposition::CloseDocument(const nc::NativeDocumentIdentity& identity) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    auto it = documents_.find(identity.WindowID);
    if (it != documents_.end() && it->second.identity == identity) {
      documents_.erase(it);
      removed = true;
    }
  }
  if (removed) beginDocumentRetirement(identity.WindowID);
}

void desktopLoginComposition::restoreAfterPresenter() {
  auto* restorer = dynamic_cast<clients::identity::IdentityRestorer*>(identity_.get());
  if (restorer == nullptr) return;
  std::lock_guard lock(restoreMu_);
  if (restored_) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(*clock_), kRestoreDeadline);
  restored_ = std::make_shared<kiv::sync::Signal>();
  restore_ = std::make_shared<Canceler>(std::move(cancel));
  restore_task_ = std::thread([identity = identity_, restorer, ctx = ctx, cancel = restore_, done = restored_] {
    auto* recoverer = dynamic_cast<clients::identity::IdentityStartupRecoverer*>(identity.get());
    if (recoverer != nullptr) {
      if (recoverer->RecoverStartup(ctx)) (void)restorer->Restore(ctx);
    } else {
      (void)restorer->Restore(ctx);
    }
    (*cancel)();
    done->Fire();
  });
}

Status desktopLoginComposition::awaitStartup(const Context& ctx) {
  std::shared_ptr<kiv::sync::Signal> restored;
  {
    std::lock_guard lock(restoreMu_);
    restored = restored_;
  }
  if (!restored) return Ok();
  return restored->Wait(ctx);
}

bool desktopLoginComposition::retirementPending() {
  std::lock_guard lock(lifecycleMu_);
  if (!retirement_) return false;
  if (!retirement_->Fired() || retirementErr_) return true;
  retirement_.reset();
  return false;
}

bool desktopLoginComposition::UpdateIdle() {
  if (!clients::accountcomposition::UpdateIdle(product_.get())) return false;
  {
    std::lock_guard lock(restoreMu_);
    if (restored_ && !restored_->Fired()) return false;
  }
  std::lock_guard lock(lifecycleMu_);
  if (retirementErr_) return false;
  return !retirement_ || retirement_->Fired();
}

void desktopLoginComposition::beginDocumentRetirement(std::uint64_t window_id) {
  std::function<Status(std::uint64_t)> presenter;
  std::shared_ptr<kiv::sync::Signal> done;
  {
    std::lock_guard lock(lifecycleMu_);
    if (retirement_) return;
    retirement_ = std::make_shared<kiv::sync::Signal>();
    done = retirement_;
    presenter = presenterRetired_;
  }
  if (tasks_) tasks_->Retire();
  std::function<Status(const Context&)> finish;
  std::optional<Error> failed;
  if (auto* retirer = dynamic_cast<clients::identity::IdentityDocumentRetirer*>(identity_.get())) {
    auto begun = retirer->BeginDocumentRetirement();
    if (begun) {
      finish = std::move(*begun);
    } else {
      failed = begun.error();
    }
  }
  std::thread task([this, window_id, presenter, done, finish, failed, tasks = tasks_]() mutable {
    if (tasks) tasks->Join();
    std::optional<Error> err = failed;
    if (!err && finish) err = ErrorOf(finish(Context::Background()));
    if (!err && presenter) err = ErrorOf(presenter(window_id));
    std::lock_guard lock(lifecycleMu_);
    retirementErr_ = err;
    done->Fire();
  });
  std::lock_guard lock(lifecycleMu_);
  retirement_tasks_.push_back(std::move(task));
}

void desktopLoginComposition::abandon() {
  if (tasks_) tasks_->Close();
  if (ownedSync_) (void)ownedSync_->Close();
  if (transport_) (void)transport_->Stop();
  if (product_) (void)product_->Close(Context::Background());
}

Status desktopLoginComposition::close() {
  std::shared_ptr<kiv::sync::Signal> restored;
  {
    std::lock_guard lock(restoreMu_);
    if (restore_) (*restore_)();
    restored = restored_;
  }
  auto [deadline, cancel] = WithTimeout(Context::Background(*clock_), kCloseDeadline);
  if (restored) {
    event("KIV_CLEANUP step=login-restore state=begin");
    if (Status waited = restored->Wait(deadline); !waited) return waited;
    event("KIV_CLEANUP step=login-restore state=end");
  }
  std::shared_ptr<kiv::sync::Signal> retirement;
  {
    std::lock_guard lock(lifecycleMu_);
    retirement = retirement_;
  }
  if (retirement) {
    event("KIV_CLEANUP step=login-retirement state=begin");
    if (Status waited = retirement->Wait(deadline); !waited) return waited;
    event("KIV_CLEANUP step=login-retirement state=end");
  }
  if (closed_.exchange(true)) return Ok();
  std::optional<Error> retirement_err;
  {
    std::lock_guard lock(lifecycleMu_);
    retirement_err = retirementErr_;
  }
  if (tasks_) tasks_->Close();
  std::optional<Error> sync_err;
  if (ownedSync_) sync_err = ErrorOf(ownedSync_->Close());
  std::optional<Error> transport_err = ErrorOf(transport_->Stop());
  std::optional<Error> product_err = ErrorOf(product_->Close(deadline));
  std::optional<Error> joined = Join({retirement_err, transport_err, sync_err, product_err});
  if (joined) return Fail(*joined);
  return Ok();
}

Result<std::shared_ptr<desktopLoginComposition>> newDesktopLoginComposition(const cd::desktopConnectTarget& target,
                                                                            clients::desktopstate::Runtime* runtime,
                                                                            LoginSystem system) {
  if (target.IdentityNamespace != cd::kIdentityNamespace || target.DataDir.empty() || target.DocumentURL.empty()) {
    return Fail(cd::ErrDesktopLoginUnavailable());
  }
  if (cc3::IsAI(target.ProviderVariant)) return Fail(cd::ErrLoginProviderAssemblyMismatch());

  auto c = std::make_shared<desktopLoginComposition>(desktopLoginComposition::Key{});
  c->clock_ = system.clock != nullptr ? system.clock : &SystemClock();
  c->syncFailureLog_ = system.sync_failure_log;
  c->events_ = system.events;

  Result<std::shared_ptr<clients::identity::LoginIdentity>> identity =
      cd::OpenLoginIdentity(system.identity_factory, target.IdentityNamespace, target.DataDir, target.LoginProvider);
  if (!identity) return Fail(identity.error());
  if (!*identity) return Fail(ac::ErrLoginProductUnavailable());
  c->identity_ = std::move(*identity);
  if (runtime != nullptr) {
    // Library writes now need the account's write permit.
    std::lock_guard lock(runtime->mu);
    runtime->loginWriteRequired = true;
    if (auto source = std::dynamic_pointer_cast<clients::identity::AccountWriteSource>(c->identity_)) {
      runtime->loginWriteSource = std::static_pointer_cast<void>(source);
    }
  }
  c->product_ = std::make_shared<ac::LoginProduct>(c->identity_);

  // The sync owner: the one given, else the account composition's.
  c->syncOwner_ = system.sync_owner;
  if (!c->syncOwner_ && target.LoginProvider && runtime != nullptr) {
    Result<std::shared_ptr<clients::identity::SyncSecretStore>> secrets = Fail(Error::New("no store"));
    if (system.sync_secrets) {
      secrets = system.sync_secrets();
    } else if (const Result<platform::Roots>& roots = platform::ProcessRoots(); roots) {
      auto made = clients::identity::NewSyncSecretStore(target.IdentityNamespace, platform::DataProtection(*roots));
      if (made) {
        secrets = std::shared_ptr<clients::identity::SyncSecretStore>(std::move(*made));
      } else {
        secrets = Fail(made.error());
      }
    }
    if (!secrets || !*secrets) {
      c->logSyncFailure("composition", "custody", "SYNC_SECRET_STORE_UNAVAILABLE");
    } else {
      auto owner = ac::NewSyncOwner(c->identity_.get(), target.DataDir, *secrets, runtime,
                                    system.sync_options ? *system.sync_options : ac::SyncOwnerOptions{});
      if (!owner) {
        c->logSyncFailure("composition", "unavailable", "SYNC_OWNER_CONSTRUCTION_FAILED");
      } else {
        c->ownedSync_ = std::move(*owner);
        c->syncOwner_ = ac::SyncLandingOwnerOf(c->ownedSync_->router());
      }
    }
  }

  // From here on a failure stops what was built.
  struct Guard {
    desktopLoginComposition* c;
    ~Guard() {
      if (c != nullptr) c->abandon();
    }
  } guard{c.get()};

  AssemblyInputs facts;
  facts.family = (target.AssetPlatform == "ios" || target.AssetPlatform == "android") ? kFamilyMobile : kFamilyDesktop;
  facts.rdp = target.EnableRDP;
  facts.vnc = target.EnableVNC;
  facts.ssh = facts.family == kFamilyDesktop;
  facts.stream = facts.family == kFamilyMobile && target.EnableStream;
  Result<AssemblyCandidate> candidate = Candidate(facts);
  if (!candidate || (!target.ProviderVariant.empty() && target.ProviderVariant != candidate->base)) {
    return Fail(cd::ErrLoginProviderAssemblyMismatch());
  }
  // AI tasks: the account's task records need an identity that authorises task-local writes and
  // the sync owner built here, whose router reaches the open account's task-local store. Runs need
  // a task runtime, made only while the Runtime offers an automation protocol (VNC): the SSH-only
  // product offers none, so there no task runs.
  if (target.TasksCandidate) {
    std::string reason;
    auto authorizer = std::dynamic_pointer_cast<clients::identity::TaskLocalAuthorizer>(c->identity_);
    if (authorizer && c->ownedSync_) {
      c->taskLocal_ = std::make_shared<clients::aitasks::TaskLocalProduct>(
          std::move(authorizer), std::make_shared<SyncTaskLocalRouter>(c), *c->clock_);
    } else {
      reason = "taskLocalUnavailable";
    }
    if (c->taskLocal_ && runtime != nullptr &&
        !clients::aitasks::RuntimeTaskTargets(runtime, nullptr).AutomationProtocols().empty()) {
      std::shared_ptr<clients::aitasks::TaskEnvironment> environment =
          system.task_environment ? system.task_environment(*runtime) : nullptr;
      Result<std::shared_ptr<clients::aitasks::TaskRuntime>> tasks =
          environment ? clients::aitasks::TaskRuntime::NewTaskRuntime(c->identity_, std::move(environment),
                                                                      system.task_model_origin, *c->clock_,
                                                                      system.task_ports)
                      : Result<std::shared_ptr<clients::aitasks::TaskRuntime>>(
                            Fail(clients::aitasks::ErrExecutionUnavailable()));
      if (tasks) {
        c->tasks_ = std::move(*tasks);
      } else {
        reason = "taskRuntimeUnavailable";
      }
    }
    if (!reason.empty()) {
      if (c->tasks_) c->tasks_->Close();
      c->tasks_.reset();
      c->event("KIV_CONNECT_TASKS state=unavailable reason=" + reason);
    }
  }
  facts.tasks = c->taskLocal_ != nullptr;
  Result<Assembly> assembly = Resolve(facts);
  if (!assembly) return Fail(assembly.error());
  c->assembly_ = std::move(*assembly);
  if (!c->assembly_.Tasks) {
    if (c->tasks_) c->tasks_->Close();
    c->tasks_.reset();
    c->taskLocal_.reset();
  } else if (c->tasks_) {
    c->product_->SetTaskRuntime(ac::LoginTasksOf(c->tasks_));
  }

  const ContractRow row{cc3::IsAI(c->assembly_.Variant)};
  // The processor's sign-in catalogue: its command entry is the contract set's schema id.
  Result<std::unique_ptr<nc::NativeCatalog>> catalog = ui::LoginProductCatalog(c->assembly_.Variant);
  if (!catalog) return Fail(catalog.error());
  c->catalogDigest_ = (*catalog)->Digest();
  desktopLoginComposition* self = c.get();
  nc::NativeCommandValidator command_validator = [self, row](std::string_view message, std::string_view entry,
                                                             ByteView bytes,
                                                             const nc::NativeDocumentIdentity& identity) -> Status {
    const bool status = message == kSyncStatusMessage;
    if (entry != row.command_entry()) {
      if (status) self->logSyncFailure("command_validation", "validation", "SYNC_STATUS_COMMAND_REJECTED");
      return Fail(cd::ErrInvalidLoginProjection());
    }
    Status checked = row.validate(bytes, entry, message, LoginContext(identity));
    if (checked && IsSyncLandingMessage(message)) checked = ig::ValidateSyncV3LandingCommand(AsText(bytes), message);
    if (!checked && status) self->logSyncFailure("command_validation", "validation", "SYNC_STATUS_COMMAND_REJECTED");
    return checked;
  };
  nc::NativeReplyValidator reply_validator = [self, row](std::string_view message, std::string_view entry,
                                                         ByteView bytes,
                                                         const nc::NativeDocumentIdentity& identity) -> Status {
    auto rejected = [&] {
      if (message == kSyncStatusMessage) self->logSyncFailure("reply_validation", "validation", "SYNC_STATUS_REPLY_REJECTED");
      if (message == kSyncSettleMessage) self->logSyncFailure("reply_validation", "validation", "SYNC_SETTLE_REPLY_REJECTED");
    };
    if (entry != row.reply_entry()) {
      rejected();
      return Fail(cd::ErrInvalidLoginProjection());
    }
    Status checked = row.validate(bytes, entry, row.reply_message(), LoginContext(identity));
    if (!checked && message == kSyncStatusMessage) {
      self->logSyncFailure("reply_validation", "validation", "SYNC_STATUS_REPLY_REJECTED");
      return checked;
    }
    if (checked && IsSyncLandingMessage(message)) {
      checked = ig::ValidateSyncV3LandingReply(AsText(bytes), message);
      if (!checked) rejected();
    }
    return checked;
  };
  Result<std::shared_ptr<nc::DravoTransport>> transport =
      nc::NewCatalogDravoTransport(std::move(*catalog), row.reply_entry(), command_validator, reply_validator);
  if (!transport) return Fail(transport.error());
  c->transport_ = std::move(*transport);
  c->platform_ = target.AssetPlatform.empty() || target.AssetPlatform == "macos" ? "darwin" : target.AssetPlatform;
  // The page's assets keep their platform name ("windows"), but the document lives at this
  // platform's product origin: the ingresses and the bootstrap are made for the origin's row.
  if (auto row = nc::ProductOriginForTarget(c->platform_); !row || row->DocumentURL != target.DocumentURL) {
    if (auto linux_row = nc::ProductOriginForTarget("linux"); linux_row && linux_row->DocumentURL == target.DocumentURL) {
      c->platform_ = "linux";
    }
  }

  std::weak_ptr<desktopLoginComposition> weak = c;
  if (Status set = c->transport_->SetProductDispatcher(
          [weak](const Context& ctx, const nc::ProductDispatchRoute& route,
                 const std::shared_ptr<nc::ValidatedProductCall>& call) -> Result<nc::ProductDispatchOutcome> {
            auto composition = weak.lock();
            if (!composition) return nc::ProductDispatchOutcome{};
            Result<desktopLoginComposition::Routed> routed = composition->dispatch(ctx, route, call);
            if (!routed) return Fail(routed.error());
            return nc::ProductDispatchOutcome{std::move(routed->reply), routed->handled};
          });
      !set) {
    return Fail(set.error());
  }
  if (Status set = c->transport_->SetDocumentLifecycle(
          [weak](const nc::NativeDocumentIdentity& identity) -> Status {
            auto composition = weak.lock();
            if (!composition) return Fail(cd::ErrInvalidLoginProjection());
            return composition->OpenDocument(identity);
          },
          [weak](const nc::NativeDocumentIdentity& identity) {
            if (auto composition = weak.lock()) composition->CloseDocument(identity);
          });
      !set) {
    return Fail(set.error());
  }
  guard.c = nullptr;
  return c;
}

}  // namespace kiv::cmd::desktop
