#include "cmd/desktop/client_updates.h"

#include <mutex>
#include <thread>

#include "base/context/context.h"

namespace kiv::cmd::desktop {

namespace {

std::mutex& ContextMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<ClientUpdateContext>& ContextSlot() {
  static std::shared_ptr<ClientUpdateContext> slot;
  return slot;
}

// The service and its check task; the task ends and the service closes once, by the clean-up
// step or, should the clean-up never run, when the last holder goes.
class UpdateTask {
 public:
  UpdateTask(std::unique_ptr<clients::selfupdate::Service> service, std::function<Status()> close)
      : service_(std::move(service)), close_(std::move(close)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_.emplace(std::move(cancel));
    thread_ = std::thread([service = service_.get(), ctx = ctx] { service->Run(ctx); });
  }
  UpdateTask(const UpdateTask&) = delete;
  UpdateTask& operator=(const UpdateTask&) = delete;
  ~UpdateTask() { (void)Stop(); }

  clients::selfupdate::Service* service() const { return service_.get(); }

  Status Stop() {
    std::lock_guard lock(mu_);
    if (stopped_) return Ok();
    stopped_ = true;
    (*cancel_)();
    if (thread_.joinable()) thread_.join();
    return close_ ? close_() : Ok();
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
  std::unique_ptr<clients::selfupdate::Service> service_;
  std::function<Status()> close_;
  std::optional<Canceler> cancel_;
  std::thread thread_;
};

}  // namespace

clients::selfupdate::Service* ClientUpdateContext::service() const {
  std::lock_guard lock(mu_);
  return service_;
}

void ClientUpdateContext::SetPendingRestart(PendingClientUpdateRestart restart) {
  std::lock_guard lock(mu_);
  restart_ = std::move(restart);
}

void ClientUpdateContext::SetPendingRestart(const clients::selfupdate::Restart& restart) {
  SetPendingRestart(PendingClientUpdateRestart{[restart] { return restart.CompleteShutdown(); },
                                               [restart] { return restart.Cancel(); }});
}

std::shared_ptr<ClientUpdateContext> CurrentClientUpdateContext() {
  std::lock_guard lock(ContextMutex());
  return ContextSlot();
}

void configureClientUpdates(clients::desktop::DesktopConfigureArgs& args, const std::string& data_root,
                            const ClientUpdateOpener& open) {
  args.options.Windows.WebviewUserDataPath = data_root + "/" + std::string(kWebviewDataFolder);
  if (!open) return;
  auto opened = open(data_root, args.runtime.Vault.get());
  if (!opened) return;
  auto task = std::make_shared<UpdateTask>(std::move(opened->first), std::move(opened->second));
  auto context = std::make_shared<ClientUpdateContext>();
  context->service_ = task->service();
  {
    std::lock_guard lock(ContextMutex());
    ContextSlot() = context;
  }
  args.cleanup.add(std::string(kClientUpdatesStep), [task, context]() -> Status {
    {
      std::lock_guard lock(context->mu_);
      context->service_ = nullptr;
    }
    return task->Stop();
  });
}

Status completeClientUpdateShutdown(const std::optional<Error>& run_error) {
  std::shared_ptr<ClientUpdateContext> context;
  {
    std::lock_guard lock(ContextMutex());
    context = std::move(ContextSlot());
    ContextSlot().reset();
  }
  if (!context) return Ok();
  std::optional<PendingClientUpdateRestart> restart;
  {
    std::lock_guard lock(context->mu_);
    restart.swap(context->restart_);
  }
  if (!restart) return Ok();
  if (!run_error) return restart->complete();
  (void)restart->cancel();
  return Fail(*run_error);
}

}  // namespace kiv::cmd::desktop
