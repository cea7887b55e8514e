// The services the Runtime holds of neighbours that fill them in elsewhere: the automatic vault
// unlock, local vault custody, the device-library authority and sync-account custody, the device
// purge worker and the library scope selector (the account composition), the AI task runtime,
// the link pairing exposures, the workspace chrome owner, the native canvas host and the attach
// and readiness answers of the DomainHost. Each is an interface here; its owner implements it, and tests use fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "clients/contract/clientconnectv3/catalog.h"
#include "clients/localattach/broker.h"
#include "clients/sessions/manager.h"
#include "clients/uiprocessor/document.h"

namespace kiv::clients::desktopstate {

class Document;
class Runtime;

// Clipboard settings of link stream sessions; only passed on here.
struct StreamClipboardOptions {
  std::shared_ptr<void> native_clipboard;
  std::shared_ptr<void> policy;
};

// The automatic vault unlock state.
class VaultAutoRuntime {
 public:
  virtual ~VaultAutoRuntime() = default;
  // Marks it retired and cancels a pending unlock; the signal closes when that has finished.
  virtual std::shared_ptr<sync::Signal> Retire() = 0;
};

class LocalVaultCustody {
 public:
  virtual ~LocalVaultCustody() = default;
};

// The DPAPI-protected sync secret store of the vault's folder.
class DeviceMetadataSecrets {
 public:
  virtual ~DeviceMetadataSecrets() = default;
};

class DeviceAuthority {
 public:
  virtual ~DeviceAuthority() = default;
  virtual void retire() = 0;
};

class SyncAccountCustody {
 public:
  virtual ~SyncAccountCustody() = default;
  // Stops the device-metadata worker, waits for it, and retires the authority unless adopted.
  virtual void closeDeviceMetadata() = 0;
};

class DevicePurgeWorker {
 public:
  virtual ~DevicePurgeWorker() = default;
  virtual void cancel() = 0;
  // Closes when the worker has finished.
  virtual std::shared_ptr<sync::Signal> done() = 0;
  virtual void kick() = 0;
};

// The library scope selector.
class LibraryScopes {
 public:
  virtual ~LibraryScopes() = default;
};

class TaskRuntime {
 public:
  virtual ~TaskRuntime() = default;
  virtual void Close() = 0;
  // Cancels the document's task and waits for it.
  virtual void CancelDocument(const Document& document) = 0;
  // Whether every listed task execution has finished, tested without waiting.
  virtual bool ExecutionsFinished() = 0;
  // A session event: a task running on that session records the session's state change in its
  // trace. A runtime that keeps no traces ignores it.
  virtual void sessionDiagnostic(const sessions::Event& event) { (void)event; }
};

class RuzOzarPairingExposure {
 public:
  virtual ~RuzOzarPairingExposure() = default;
  virtual void Close() = 0;
  // Ends the exposure because its session kind went away (RDP disabled).
  virtual void Retire() = 0;
  // The status state of the exposure's current pairing operation, read under the exposure's own
  // lock; none without a current operation.
  virtual std::optional<std::string> CurrentPairingState() = 0;
};

// A Document's workspace chrome owner (the native presentation's): the overlay manager of its
// embedded chrome. None exists in this client.
class WorkspaceChromeOwner {
 public:
  virtual ~WorkspaceChromeOwner() = default;
  // Stops the owner's overlay-manager renewal for the shutdown; the signal fires once the
  // manager and what it started have ended.
  virtual std::shared_ptr<sync::Signal> stopManagerRenewal() = 0;
};

// A session's presentation lifetime while session presentation is retained.
class SessionLifetime {
 public:
  virtual ~SessionLifetime() = default;
  virtual void Close() = 0;
};

class CanvasHost {
 public:
  virtual ~CanvasHost() = default;
  virtual void Close() = 0;
  virtual Status CloseError() = 0;
  virtual void Revoke(const std::string& document, std::uint64_t epoch) = 0;
};

// What the DomainHost offers the page's bound attach and readiness methods, each for the calling
// UI document and a session id from the page: a terminal or VNC attach ticket, or whether the
// session can run AI tasks. The bound methods check every answer before the page sees it.
class NativeAttacher {
 public:
  virtual ~NativeAttacher() = default;
  virtual Result<localattach::Descriptor> AttachNative(uiprocessor::NativeDocument& document,
                                                       std::string_view session_id) = 0;
};
class NativeVNCAttacher {
 public:
  virtual ~NativeVNCAttacher() = default;
  virtual Result<localattach::Descriptor> AttachVNCNative(uiprocessor::NativeDocument& document,
                                                          std::string_view session_id) = 0;
};
class NativeAutomationReadiness {
 public:
  virtual ~NativeAutomationReadiness() = default;
  virtual Result<contract::clientconnectv3::AutomationReadiness> AutomationReadinessNative(
      uiprocessor::NativeDocument& document, std::string_view session_id) = 0;
};

// The payload of a profile-delete refusal: the number of the delete stage that refused.
struct profileDeleteRefusal {
  std::int64_t Stage = 0;
};

// The constructors of the account composition's services that the Runtime opens at start-up.
class CustodyServices {
 public:
  virtual ~CustodyServices() = default;
  // The automatic-unlock state over the Runtime's vault service (made before this is called).
  virtual Result<std::shared_ptr<VaultAutoRuntime>> NewVaultAuto(Runtime& runtime, std::shared_ptr<void> protection) = 0;
  virtual Result<std::shared_ptr<LocalVaultCustody>> newLocalVaultCustody(const std::string& vault_path,
                                                                          std::shared_ptr<void> keys) = 0;
  virtual std::shared_ptr<DeviceMetadataSecrets> DeviceMetadataSecretsFor(const std::string& directory) = 0;
  virtual Result<std::shared_ptr<DeviceAuthority>> newDeviceAuthority(
      const std::string& directory, std::shared_ptr<DeviceMetadataSecrets> secrets) = 0;
  virtual Result<std::shared_ptr<SyncAccountCustody>> newSharedSyncAccountCustody(
      const std::string& directory, std::shared_ptr<DeviceAuthority> authority,
      std::shared_ptr<DeviceMetadataSecrets> secrets) = 0;
  virtual std::shared_ptr<DevicePurgeWorker> newDevicePurgeWorker(Runtime& runtime) = 0;
  // A selector over the custody with the authority (installed under the device install lock).
  virtual Result<std::shared_ptr<LibraryScopes>> NewLibraryScopes(std::shared_ptr<SyncAccountCustody> custody,
                                                                  std::shared_ptr<DeviceAuthority> authority) = 0;
  // The link vault custody's lock at close.
  virtual Status lockRuzOzarVault(Runtime& runtime) = 0;
};

}  // namespace kiv::clients::desktopstate
