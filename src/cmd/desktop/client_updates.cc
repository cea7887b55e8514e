#include "cmd/desktop/client_updates.h"

#include <gtk/gtk.h>

#include <mutex>
#include <thread>

#include "base/context/context.h"
#include "clients/selfupdate/texts.h"
#include "shell/application/application_event.h"
#include "shell/application/menu.h"
#include "shell/application/window.h"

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

bool ClientUpdateContext::ClientIdle() const {
  if (!transport_ || !transport_->UpdateIdle()) return false;
  if (!RuntimeIdle()) return false;
  return !parts_.login_idle || parts_.login_idle();
}

bool ClientUpdateContext::RuntimeIdle() const { return parts_.runtime_idle && parts_.runtime_idle(); }

Result<std::function<void()>> ClientUpdateContext::FenceTransport() const {
  if (!transport_) return Fail(clients::selfupdate::ErrClientUpdateBusy());
  auto fenced = transport_->FenceForUpdate();
  if (!fenced) return Fail(fenced.error());
  return std::function<void()>(std::move(*fenced));
}

Result<std::function<void()>> ClientUpdateContext::FenceSessions() const {
  if (!parts_.fence_sessions) return Fail(clients::selfupdate::ErrClientUpdateBusy());
  return parts_.fence_sessions();
}

clients::selfupdate::ConsentSystem ClientUpdateContext::Consent() const { return consent_; }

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
  context->transport_ = args.transport;
  context->parts_ = args.updates;
  context->consent_ = task->service()->consent();
  context->keep_ = task;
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

namespace {

namespace app = shell::application;
namespace su = clients::selfupdate;

// A GTK message dialog with the menu's own buttons, in order, the first the default; it answers
// through its response signal, so the UI thread's loop goes on while it is open.
void GtkUpdatesDialog(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                      void* owner, std::function<void(size_t)> closed) {
  GtkWidget* dialog = gtk_message_dialog_new(
      owner != nullptr ? GTK_WINDOW(owner) : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      buttons.size() > 1 ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  for (size_t i = 0; i < buttons.size(); ++i) {
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i));
    gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  auto* answer = new std::function<void(size_t)>(std::move(closed));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* shown, int response, gpointer data) {
        // The handler's copy: destroying the dialog frees the connected one.
        std::function<void(size_t)> answered = *static_cast<std::function<void(size_t)>*>(data);
        gtk_widget_destroy(GTK_WIDGET(shown));
        if (answered) answered(response > 0 ? static_cast<size_t>(response) : 0);
      }),
      answer, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(size_t)>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
}

// The window shell's application as the updates menu uses it.
class AppMenuShell final : public su::MenuShell {
 public:
  AppMenuShell(app::App& application, ClientUpdatesDialog dialog) : app_(application), dialog_(std::move(dialog)) {}

  void Dispatch(std::function<void()> fn) override { app_.dispatch().dispatchOnMainThread(std::move(fn)); }

  void SetMenu(const std::string& label, std::vector<su::MenuItem> items) override {
    std::shared_ptr<app::Menu> menu = app_.Menu().New();
    std::shared_ptr<app::Menu> submenu = menu->AddSubmenu(label);
    std::vector<std::shared_ptr<app::MenuItem>> made;
    for (su::MenuItem& item : items) {
      std::shared_ptr<app::MenuItem> entry = submenu->Add(item.label);
      entry->SetEnabled(!item.disabled);
      if (item.clicked) entry->OnClick([clicked = std::move(item.clicked)](const app::ClickContext&) { clicked(); });
      made.push_back(std::move(entry));
    }
    {
      std::lock_guard lock(mu_);
      items_ = std::move(made);
    }
    app_.Menu().Set(menu);
  }

  void SetItem(size_t index, const std::string& label, bool disabled) override {
    std::shared_ptr<app::MenuItem> item;
    {
      std::lock_guard lock(mu_);
      if (index >= items_.size()) return;
      item = items_[index];
    }
    item->SetLabel(label);
    item->SetEnabled(!disabled);
  }

  void ShowDialog(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                  const std::string& window, std::function<void(size_t)> closed) override {
    void* owner = nullptr;
    auto [found, ok] = app_.window_manager().GetByName(window);
    if (ok) {
      if (auto* web = dynamic_cast<app::WebviewWindow*>(found.get())) owner = web->NativeWindow();
    }
    dialog_(title, message, buttons, owner, std::move(closed));
  }

  // On the UI thread: the application's quit path, which ends its loop once it has shut down.
  void EndApplication() override { app_.Quit(); }

 private:
  app::App& app_;
  ClientUpdatesDialog dialog_;
  std::mutex mu_;
  std::vector<std::shared_ptr<app::MenuItem>> items_;  // guarded by mu_
};

class InstalledMenu final : public InstalledClientUpdatesMenu {
 public:
  InstalledMenu(app::App& application, ClientUpdatesMenuSystem system)
      : context_(CurrentClientUpdateContext()),
        shell_(application, system.dialog ? std::move(system.dialog) : ClientUpdatesDialog(GtkUpdatesDialog)) {
    su::RestartFences fences;
    std::function<bool()> idle = [] { return false; };
    su::Service* service = nullptr;
    if (context_) {
      service = context_->service();
      std::shared_ptr<ClientUpdateContext> c = context_;
      idle = [c] { return c->ClientIdle(); };
      fences.fence_transport = [c] { return c->FenceTransport(); };
      fences.fence_sessions = [c] { return c->FenceSessions(); };
      fences.runtime_idle = [c] { return c->RuntimeIdle(); };
      fences.consent = c->Consent();
    }
    Clock* clock = system.clock != nullptr ? system.clock : &SystemClock();
    menu_ = std::make_shared<su::UpdatesMenu>(service, &shell_, std::move(idle), std::move(fences), clock);
    if (context_) {
      menu_->SetRestartStarted([c = std::weak_ptr<ClientUpdateContext>(context_)](const su::Restart& restart) {
        if (auto held = c.lock()) held->SetPendingRestart(restart);
      });
    }
    menu_->Install();
    std::weak_ptr<su::UpdatesMenu> weak = menu_;
    cancel_started_ = application.Event().OnApplicationEvent(app::events::kApplicationStarted,
                                                             [weak](const std::shared_ptr<app::ApplicationEvent>&) {
                                                               if (auto menu = weak.lock()) menu->Started();
                                                             });
    application.OnShutdown([weak] {
      if (auto menu = weak.lock()) menu->Shutdown();
    });
  }

  ~InstalledMenu() override {
    if (cancel_started_) cancel_started_();
    menu_->Shutdown();
    menu_.reset();  // waits for the menu's tasks
  }

 private:
  std::shared_ptr<ClientUpdateContext> context_;
  AppMenuShell shell_;
  std::shared_ptr<su::UpdatesMenu> menu_;
  std::function<void()> cancel_started_;
};

}  // namespace

std::unique_ptr<InstalledClientUpdatesMenu> installClientUpdatesMenu(app::App& application,
                                                                     ClientUpdatesMenuSystem system) {
  return std::make_unique<InstalledMenu>(application, std::move(system));
}

}  // namespace kiv::cmd::desktop
