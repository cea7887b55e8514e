// What the desktop composition's session tests give the Runtime where they need nothing real: no
// secure-input dialogs, account-composition services that open nothing, and a page's command.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/sync/signal.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "clients/credentials/records.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktop/execute.h"
#include "clients/desktop/projection.h"
#include "clients/desktop/session_runtime.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/prompts/prompts.h"
#include "clients/uiprocessor/processor_testing.h"
#include "platform/secureinput/secureinput.h"

namespace kiv::clients::desktop::testing {

namespace v2 = contract::desktopconnectv2;

struct NoControls final : platform::secureinput::SecureControls {
  Result<platform::secureinput::SecureResult> Request(const Context&,
                                                      const platform::secureinput::SecureRequest&) override {
    return Fail(Error::New("no dialogs here"));
  }
};

struct Retired final : desktopstate::DeviceAuthority {
  void retire() override {}
};
struct Account final : desktopstate::SyncAccountCustody {
  void closeDeviceMetadata() override {}
};
struct Purge final : desktopstate::DevicePurgeWorker {
  void cancel() override { done_->Fire(); }
  std::shared_ptr<sync::Signal> done() override { return done_; }
  void kick() override {}
  std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
};
// The account composition's services, each doing nothing.
struct Custody final : desktopstate::CustodyServices {
  Result<std::shared_ptr<desktopstate::VaultAutoRuntime>> NewVaultAuto(desktopstate::Runtime&, std::shared_ptr<void>) override {
    return Fail(Error::New("no automatic unlock"));
  }
  Result<std::shared_ptr<desktopstate::LocalVaultCustody>> newLocalVaultCustody(const std::string&,
                                                                                 std::shared_ptr<void>) override {
    return std::make_shared<desktopstate::LocalVaultCustody>();
  }
  std::shared_ptr<desktopstate::DeviceMetadataSecrets> DeviceMetadataSecretsFor(const std::string&) override {
    return std::make_shared<desktopstate::DeviceMetadataSecrets>();
  }
  Result<std::shared_ptr<desktopstate::DeviceAuthority>> newDeviceAuthority(
      const std::string&, std::shared_ptr<desktopstate::DeviceMetadataSecrets>) override {
    return std::make_shared<Retired>();
  }
  Result<std::shared_ptr<desktopstate::SyncAccountCustody>> newSharedSyncAccountCustody(
      const std::string&, std::shared_ptr<desktopstate::DeviceAuthority>,
      std::shared_ptr<desktopstate::DeviceMetadataSecrets>) override {
    return std::make_shared<Account>();
  }
  std::shared_ptr<desktopstate::DevicePurgeWorker> newDevicePurgeWorker(desktopstate::Runtime&) override {
    return std::make_shared<Purge>();
  }
  Result<std::shared_ptr<desktopstate::LibraryScopes>> NewLibraryScopes(
      std::shared_ptr<desktopstate::SyncAccountCustody>, std::shared_ptr<desktopstate::DeviceAuthority>) override {
    return std::make_shared<desktopstate::LibraryScopes>();
  }
  Status lockRuzOzarVault(desktopstate::Runtime&) override { return Ok(); }
};

// The password credential of the VNC sessions' tests ("cred-vnc"), holding `password`.
inline credentials::Record VNCPasswordRecord(std::string_view password) {
  credentials::Record r;
  r.Metadata.ID = "cred-vnc";
  r.Metadata.Name = "VNC password";
  r.Metadata.Kind = std::string(credentials::kKindPassword);
  r.Metadata.UpdatedAt = "2026-03-01T09:15:00.250Z";
  r.Material.Password = Secret(AsBytes(password));
  return r;
}

inline v2::DesktopConnectCommand Command(std::string name, std::string op = "op-1") {
  v2::DesktopConnectCommand c;
  c.V = 2;
  c.MessageType = "command";
  c.OpID = std::move(op);
  c.Command = std::move(name);
  return c;
}

// The page's side of a started Runtime as the composition builds it: the session operations, the
// DomainHost over the projection, the command execution with the session operations, and the
// Document of one UI document in window 1.
inline Status WirePage(desktopstate::Runtime& runtime, std::unique_ptr<SessionControl>& control,
                       std::unique_ptr<DomainHost>& host, std::unique_ptr<Projection>& projection,
                       std::unique_ptr<CommandExecutor>& executor,
                       std::shared_ptr<uiprocessor::NativeDocument>& native, std::shared_ptr<Document>& doc) {
  control = std::make_unique<SessionControl>(runtime);
  host = std::make_unique<DomainHost>(runtime,
                                      [&projection](const std::shared_ptr<Document>& d) { return projection->Parts(d); });
  projection = std::make_unique<Projection>(*host, control->Reader());
  SessionControl* operations = control.get();
  projection->SetOfferReloader(
      [operations](const std::shared_ptr<Document>& d) { operations->reloadBackgroundOffers(d); });
  executor = std::make_unique<CommandExecutor>(*host, *projection, control->Operations());
  native = uiprocessor::testing::Rig::NewDocument(std::make_shared<uiprocessor::testing::FakeWindow>(1, "main"));
  Result<std::shared_ptr<Document>> document = host->document(native);
  if (!document) return Fail(document.error());
  doc = *document;
  return Ok();
}

// The window the document's page lives in: visible and focused as the test sets it.
class PaneWindow final : public nativeconnect::PresentationWindow {
 public:
  explicit PaneWindow(void* handle) : handle_(handle) {}
  std::uint64_t ID() const override { return 1; }
  std::string Name() const override { return "main"; }
  void* NativeHandle() override { return handle_; }
  bool IsVisible() override { return visible.load(); }
  bool IsFocused() override { return focused.load(); }
  bool IsWebviewWindow() const override { return true; }
  std::function<void()> OnWindowEventWithDispatchReceipt(nativeconnect::PresentationWindowEvent,
                                                         std::function<void()>) override {
    return [] {};
  }
  std::optional<nativeconnect::NativeWindowObservation> NativeWindowInvalidationSnapshot() override {
    return nativeconnect::NativeWindowObservation{};
  }
  std::atomic<bool> visible{true}, focused{true};

 private:
  void* handle_;
};

class PaneApp final : public nativeconnect::PresentationApp {
 public:
  explicit PaneApp(PaneWindow* window) : window_(window) {}
  bool HasManagers() const override { return true; }
  nativeconnect::PresentationWindow* GetByID(std::uint64_t id) override { return id == 1 ? window_ : nullptr; }
  std::optional<nativeconnect::NativeActivityObservation> NativeActivitySnapshot() override {
    return nativeconnect::NativeActivityObservation{4, 2, 1, true, true, false, false};
  }
  bool CaptureNativeCurrentness() override { return false; }
  std::optional<nativeconnect::NativeInputLifetimeStamp> CaptureNativeInputLifetime() override { return std::nullopt; }
  std::unique_ptr<nativeconnect::NativeInputLifetimeHold> TryHold(
      const nativeconnect::NativeInputLifetimeStamp&) override {
    return nullptr;
  }

 private:
  PaneWindow* window_;
};

// The broker's prompt events as the Runtime's prompt listener hands them over.
class PromptRecorder {
 public:
  // The listener for RuntimeOptions::PromptListener; the recorder must outlive the Runtime.
  std::function<void(const prompts::Event&)> Listener() {
    return [this](const prompts::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  // The first raised prompt still open, waited for up to a minute (none: an empty prompt).
  prompts::Prompt AwaitRaise() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const prompts::Event& e : events_) {
        if (!e.Closed) return true;
      }
      return false;
    });
    for (const prompts::Event& e : events_) {
      if (!e.Closed) return e.prompt;
    }
    return {};
  }
  // How many raise events came (close events not counted).
  std::size_t Raised() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const prompts::Event& e : events_) n += e.Closed ? 0 : 1;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<prompts::Event> events_;
};

}  // namespace kiv::clients::desktop::testing
