// The desktop client's sign-in front: the sign-in identity, the login product, the sync owner the
// page talks to (one from outside, or the account composition's, built here and closed here), and
// a web-view transport of its own whose documents carry the desktop-connect contract. Every
// command and reply of that contract is checked on the transport; the account commands of a
// document reach the login ingress of that document's registration and the sync commands its
// sync landing ingress; every other command falls through to the bound methods. Each document
// registration gets ingresses of its own, dropped when the registration ends.
//
// Locks: `mu_` guards the documents and is never held across an ingress call or a retirement
// start; `restoreMu_` and `lifecycleMu_` guard only their fields and are released before any
// wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "clients/accountcomposition/login_product.h"
#include "clients/aitasks/product.h"
#include "clients/aitasks/runtime.h"
#include "clients/desktop/login_composition.h"
#include "clients/desktop/target.h"
#include "clients/desktopstate/runtime.h"
#include "clients/identity/secrets.h"
#include "clients/ingress/login_ingress.h"
#include "clients/ingress/sync_ingress.h"
#include "clients/nativeconnect/transport.h"
#include "clients/uiprocessor/processor.h"
#include "cmd/common/assembly.h"

namespace kiv::clients::accountcomposition {
class syncOwner;
struct SyncOwnerOptions;
}  // namespace kiv::clients::accountcomposition

namespace kiv::cmd::desktop {

// What the sign-in front stands on besides the target; every member may be left empty.
struct LoginSystem {
  // Builds the sign-in identity; none: the platform's identity owner.
  clients::desktop::LoginIdentityFactory identity_factory;
  // A sync owner supplied from outside; none: the account composition's, when a sign-in provider
  // and the Runtime exist.
  std::shared_ptr<clients::ingress::SyncV3Owner> sync_owner;
  // The named sync secrets of the namespace; none: the platform's store.
  std::function<Result<std::shared_ptr<clients::identity::SyncSecretStore>>()> sync_secrets;
  // The account composition's sync owner's options; none: its defaults.
  std::shared_ptr<const clients::accountcomposition::SyncOwnerOptions> sync_options;
  // Where the sync failure lines go; none: nowhere.
  std::function<void(std::string)> sync_failure_log;
  // Where the product's event lines go ("KIV_CLEANUP ...", "KIV_CONNECT_TASKS ..."); none: nowhere.
  std::function<void(std::string)> events;
  // The AI task runtime's environment over the Runtime (the composition gives its own); none: no
  // task runtime is made.
  std::function<std::shared_ptr<clients::aitasks::TaskEnvironment>(clients::desktopstate::Runtime&)> task_environment;
  // The origin of the model service the task runs talk to. The deployment names none, so it is a
  // setting of the program; empty leaves every run failing at its first model request.
  std::string task_model_origin;
  // Substitutes for the task runtime's model and automation ports in tests.
  clients::aitasks::TaskRuntimePorts task_ports;
  Clock* clock = nullptr;  // the system clock when none
};

class desktopLoginComposition {
 public:
  struct Key {};
  explicit desktopLoginComposition(Key);
  ~desktopLoginComposition();
  desktopLoginComposition(const desktopLoginComposition&) = delete;
  desktopLoginComposition& operator=(const desktopLoginComposition&) = delete;

  // The sign-in projection for the processor's sign-in union: "invalid login projection" unless
  // valid.
  Result<clients::uiprocessor::LoginProjection> snapshot();
  // The sync projection for the sync union; "disabled" without a sync owner.
  Result<clients::uiprocessor::SyncV3Status> syncSnapshot();
  // Restores a saved sign-in once, in a task of its own with a 12 s deadline.
  void restoreAfterPresenter();
  // Waits for the start-up restore, if one started, or for the context to end.
  Status awaitStartup(const Context& ctx);
  bool retirementPending();
  // The client update's idle test of the front: its login product idle, no start-up restore
  // running, and no document retirement running or failed.
  bool UpdateIdle();
  void beginDocumentRetirement(std::uint64_t window_id);
  // Final: waits (4 s at most) for the restore and a retirement, then closes the sync owner it
  // built, the transport and the login product; answers their joined errors.
  Status close();

  // The sync failure line to the composition's writer.
  void logSyncFailure(std::string_view stage, std::string_view category, std::string_view code) const;

  void SetProcessor(std::shared_ptr<clients::uiprocessor::Processor> processor);
  const std::shared_ptr<clients::nativeconnect::DravoTransport>& transport() const { return transport_; }
  const Assembly& assembly() const { return assembly_; }
  // The product origin row the login documents are made for ("linux" for "dravo://localhost/").
  const std::string& DocumentTarget() const { return platform_; }
  clients::identity::LoginIdentity* identity() const { return identity_.get(); }
  const std::shared_ptr<clients::identity::LoginIdentity>& shared_identity() const { return identity_; }
  clients::accountcomposition::syncOwner* ownedSync() const { return ownedSync_.get(); }
  // The signed-in account's task records; none unless the assembly is in its AI form.
  const std::shared_ptr<clients::aitasks::TaskLocalProduct>& taskLocal() const { return taskLocal_; }
  // The AI task runner; none unless the assembly is in its AI form and the Runtime offers an
  // automation protocol.
  const std::shared_ptr<clients::aitasks::TaskRuntime>& tasks() const { return tasks_; }
  // Documents with ingresses now.
  std::size_t Documents();

 private:
  friend Result<std::shared_ptr<desktopLoginComposition>> newDesktopLoginComposition(
      const clients::desktop::desktopConnectTarget& target, clients::desktopstate::Runtime* runtime, LoginSystem system);

  struct desktopLoginDocument {
    clients::nativeconnect::NativeDocumentIdentity identity;
    std::shared_ptr<clients::ingress::LoginIngress> ingress;
    std::shared_ptr<clients::ingress::SyncV3LandingIngress> sync;
  };
  struct Routed {
    std::string reply;
    bool handled = false;
  };

  Result<Routed> dispatch(const Context& ctx, const clients::nativeconnect::ProductDispatchRoute& route,
                          const std::shared_ptr<clients::nativeconnect::ValidatedProductCall>& call);
  Result<Routed> DispatchSync(const Context& ctx, const clients::nativeconnect::ProductDispatchRoute& route,
                              clients::nativeconnect::ValidatedProductCall& call);
  Result<Routed> DispatchAccount(const Context& ctx, const clients::nativeconnect::ProductDispatchRoute& route,
                                 clients::nativeconnect::ValidatedProductCall& call);
  std::optional<desktopLoginDocument> DocumentOf(clients::nativeconnect::ValidatedProductCall& call);
  Status OpenDocument(const clients::nativeconnect::NativeDocumentIdentity& identity);
  void CloseDocument(const clients::nativeconnect::NativeDocumentIdentity& identity);
  void event(const std::string& line) const;
  // Stops the pieces built so far (the construction guard).
  void abandon();

  Assembly assembly_;
  std::shared_ptr<clients::identity::LoginIdentity> identity_;
  std::shared_ptr<clients::accountcomposition::LoginProduct> product_;
  std::shared_ptr<clients::ingress::SyncV3Owner> syncOwner_;
  std::unique_ptr<clients::accountcomposition::syncOwner> ownedSync_;
  std::shared_ptr<clients::aitasks::TaskLocalProduct> taskLocal_;
  std::shared_ptr<clients::aitasks::TaskRuntime> tasks_;
  std::weak_ptr<clients::uiprocessor::Processor> processor_;
  std::shared_ptr<clients::nativeconnect::DravoTransport> transport_;
  std::string catalogDigest_;
  std::string platform_;
  Clock* clock_ = nullptr;

  std::mutex mu_;
  std::map<std::uint64_t, desktopLoginDocument> documents_;  // guarded by mu_

  std::mutex restoreMu_;
  std::shared_ptr<Canceler> restore_;         // guarded by restoreMu_
  std::shared_ptr<kiv::sync::Signal> restored_;    // guarded by restoreMu_
  std::thread restore_task_;                   // guarded by restoreMu_

  std::mutex lifecycleMu_;
  std::shared_ptr<kiv::sync::Signal> retirement_;  // guarded by lifecycleMu_
  std::optional<Error> retirementErr_;        // guarded by lifecycleMu_
  std::vector<std::thread> retirement_tasks_;  // guarded by lifecycleMu_; joined when the composition goes
  std::function<Status(std::uint64_t)> presenterRetired_;

  std::function<void(std::string)> syncFailureLog_;
  std::function<void(std::string)> events_;
  std::atomic<bool> closed_{false};  // set once close has waited and begun closing the parts
};

// "desktop login composition unavailable" unless the target names the product's sign-in
// namespace with a data root and a document URL; "login provider assembly mismatch" when the
// target's variant is an AI form. The identity's own failures are answered unchanged (see
// DegradedLoginOutcome for the two that only degrade the start). A missing sync secret store or
// sync owner degrades to a composition without sync, with its sync failure line.
Result<std::shared_ptr<desktopLoginComposition>> newDesktopLoginComposition(
    const clients::desktop::desktopConnectTarget& target, clients::desktopstate::Runtime* runtime, LoginSystem system);

}  // namespace kiv::cmd::desktop
