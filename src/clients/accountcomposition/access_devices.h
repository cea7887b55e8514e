// The link access-devices companion: per UI document, the access devices of a paired host and the
// revocation of this device's own access there. Each document gets one exposure, which runs at
// most one access-device operation at a time under a link authority of its own, keeps the
// operation's status record and serves it page by page with a watermark that only grows.
//
// Lock order: the exposure's `mu` (kAccessDevicesLockRank) is taken with nothing held and ranks
// before the Runtime's source lock, which is read under it for the installed link runtime; it is
// held by finish across the operation authority's commit (the document's and the sign-in's
// locks are taken inside it) and while the host fences are asked whether a host is busy. The
// link calls run without it. The workers' count has a leaf lock of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "clients/accountcomposition/link_runtime.h"
#include "clients/contract/ruzozaraccessdevicesv1/access_devices.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/ingress/link_ingress.h"
#include "clients/nativeconnect/transport.h"
#include "clients/uiprocessor/processor.h"
#include "clients/profile/library.h"
#include "clients/ruri/accessdevices.h"
#include "clients/ruri/custody.h"
#include "clients/streamsessions/ruzozar_authority.h"
#include "clients/uiprocessor/document.h"

namespace kiv::clients::accountcomposition {

inline constexpr int kAccessDevicesLockRank = 24;
inline constexpr int kAccessDevicesWorkersLockRank = 2995;

inline constexpr std::string_view kAccessDevicesList = "ruzozar.access-devices.list";
inline constexpr std::string_view kAccessDevicesRefresh = "ruzozar.access-devices.refresh";
inline constexpr std::string_view kAccessDevicesRevokeThis = "ruzozar.access-devices.revokeThis";
inline constexpr std::string_view kAccessDevicesStatus = "ruzozar.access-devices.status";
inline constexpr std::string_view kAccessDevicesCancel = "ruzozar.access-devices.cancel";

// Operation states of the status record.
inline constexpr std::string_view kAccessLoading = "loading";
inline constexpr std::string_view kAccessRevoking = "revoking";
inline constexpr std::string_view kAccessReady = "ready";
inline constexpr std::string_view kAccessCancelled = "cancelled";
inline constexpr std::string_view kAccessRevocationPending = "revocationPending";
inline constexpr std::string_view kAccessRevoked = "revoked";
inline constexpr std::string_view kAccessSessionBusy = "sessionBusy";
inline constexpr std::string_view kAccessUnavailable = "unavailable";

inline constexpr std::uint64_t kAccessDevicesPageRows = 8;
inline constexpr std::uint64_t kAccessDevicesPages = 32;

// The two management calls of one operation against the host.
class AccessDevicesClient {
 public:
  virtual ~AccessDevicesClient() = default;
  virtual Result<std::vector<ruri::AccessDeviceView>> List(const Context& ctx,
                                                          const std::shared_ptr<ruri::Authority>& authority,
                                                          std::string_view ruri_ref) = 0;
  virtual Result<ruri::RevokeOutcome> RevokeThisDevice(const Context& ctx,
                                                       const std::shared_ptr<ruri::Authority>& authority,
                                                       std::string_view ruri_ref, std::string_view operation) = 0;
};

// The link side of an operation: its protected custody, the host pin and the management client.
// RuzOzarAccessDevicesLink gives the real ones; a test stands in for the host.
struct AccessDevicesLink {
  std::function<Result<std::shared_ptr<ruri::VaultCustody>>(vault::Service* service, std::uint64_t epoch,
                                                            const ruzOzarRuntime& runtime)>
      custody;
  std::function<Result<ruri::HostPinRecord>(const Context& ctx, ruri::VaultCustody& custody,
                                            std::string_view principal, std::string_view ruri_ref)>
      pin;
  std::function<Result<std::shared_ptr<AccessDevicesClient>>(std::shared_ptr<ruri::TokenSource> tokens,
                                                             std::shared_ptr<ruri::VaultCustody> custody,
                                                             const ruzOzarRuntime& runtime)>
      client;
};
AccessDevicesLink RuzOzarAccessDevicesLink();

// True while the Runtime is open and its link runtime has management enabled, a device-key
// protection, an account write source and a signalling-token source (read under the source lock).
bool RuzOzarAccessDevicesAvailable(desktopstate::Runtime& runtime);

// A lower-case UUID of version 1 to 5 with the RFC 4122 variant.
bool WellFormedAccessDeviceID(std::string_view id);

// The link reference of the saved computer: the device id of its link target when the profile is
// live, has only a "ruri" link target, is a "stream" or "rdp" profile whose link tag is its
// provider, and the device id is well formed; else empty.
std::string accessDevicesRuriRef(std::string_view computer, const profile::LibrarySnapshot& snapshot);

// One access-device operation.
struct accessDevicesOperation {
  std::string id;
  std::string ref;
  std::string host;
  std::string computer;
  std::string expectedFingerprint;
  std::shared_ptr<streamsessions::ruzOzarAuthority> authority;
  contract::ruzozaraccessdevicesv1::StatusRecord record;  // without rows
  std::vector<contract::ruzozaraccessdevicesv1::Row> rows;
};

class RuzOzarAccessDevicesExposure final : public ingress::RuzOzarAccessDevicesWorkflow,
                                           public std::enable_shared_from_this<RuzOzarAccessDevicesExposure> {
 public:
  struct Key {};
  RuzOzarAccessDevicesExposure(Key, desktopstate::Runtime& runtime, std::shared_ptr<uiprocessor::NativeDocument> native,
                               std::shared_ptr<desktopstate::Document> document, AccessDevicesLink link);

  Status Execute(const Context& ctx, std::string_view command,
                 const contract::ruzozaraccessdevicesv1::Request& request) override;
  Result<ingress::LinkWorkflowSnapshot<contract::ruzozaraccessdevicesv1::StatusRecord>> Snapshot(
      const contract::ruzozaraccessdevicesv1::Request& request) override;
  // One-way: every later call fails with "ruri authority retired".
  void Retire() override;
  // Retire, wait for the running operations, then undo what the exposure registered.
  void Close();

  std::uint64_t WatermarkForTesting();
  // Waits until no operation runs.
  void WaitIdleForTesting();

 private:
  friend Result<std::shared_ptr<RuzOzarAccessDevicesExposure>> newRuzOzarAccessDevicesExposure(
      desktopstate::Runtime& runtime, const std::shared_ptr<uiprocessor::NativeDocument>& native,
      const std::shared_ptr<desktopstate::Document>& document, AccessDevicesLink link);

  bool DocumentsCurrent() const;
  bool matches(const contract::ruzozaraccessdevicesv1::Request& request, const accessDevicesOperation& op) const;
  void run(const std::shared_ptr<accessDevicesOperation>& op, std::string command);
  void RunSteps(const std::shared_ptr<accessDevicesOperation>& op, const std::string& command,
                std::vector<std::function<void()>>& undo);
  // Under mu.
  void FinishLocked(const std::shared_ptr<accessDevicesOperation>& op, std::string_view state,
                    std::optional<std::vector<contract::ruzozaraccessdevicesv1::Row>> rows, bool pending_sync);
  void finish(const std::shared_ptr<accessDevicesOperation>& op, std::string_view state,
              std::optional<std::vector<contract::ruzozaraccessdevicesv1::Row>> rows = std::nullopt,
              bool pending_sync = false);

  desktopstate::Runtime& runtime_;
  const std::shared_ptr<uiprocessor::NativeDocument> native_;
  const std::shared_ptr<desktopstate::Document> document_;
  const AccessDevicesLink link_;

  std::atomic<bool> dead_{false};
  std::atomic<std::shared_ptr<streamsessions::ruzOzarAuthority>> active_;

  kiv::sync::RankedMutex mu_{kAccessDevicesLockRank, "accountcomposition.access-devices"};
  std::shared_ptr<accessDevicesOperation> current_;    // guarded by mu_
  std::uint64_t watermark_ = 1;                         // guarded by mu_
  std::vector<std::function<void()>> cleanup_;         // guarded by mu_
  // The vault epoch whose end retires the exposure, registered once for it rather than once per
  // operation (a page's operations would otherwise grow the vault's retirement list and cleanup_).
  std::optional<std::uint64_t> watched_vault_epoch_;      // guarded by mu_
  std::function<void()> detachAccount_;                // set once before the exposure is handed out
  std::function<void()> detachDocument_;               // set once before the exposure is handed out

  // The running operations. Each worker holds the count apart from the exposure and counts itself
  // out only once it has let go of the exposure and its operation: a caller that waited for none
  // to run may then tear down what they refer to (the Runtime, the documents) at once.
  struct Workers {
    kiv::sync::RankedMutex mu{kAccessDevicesWorkersLockRank, "accountcomposition.access-devices-workers"};
    std::condition_variable_any done;
    std::int64_t running = 0;  // guarded by mu
    void Start();
    void Done();
    void Wait();
  };
  const std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
};

// The exposure of one UI document: "ruri unavailable" unless access-device management is
// available and both documents are current and belong together; the Runtime's admission error
// unchanged.
Result<std::shared_ptr<RuzOzarAccessDevicesExposure>> newRuzOzarAccessDevicesExposure(
    desktopstate::Runtime& runtime, const std::shared_ptr<uiprocessor::NativeDocument>& native,
    const std::shared_ptr<desktopstate::Document>& document, AccessDevicesLink link = RuzOzarAccessDevicesLink());

// What the companion's installation takes of the desktop assembly. The DomainHost and the UI
// processor are above this library, so the assembly hands over the two operations used of them.
struct RuzOzarAccessDevicesParts {
  // The DomainHost; it must be the one the Runtime has placed.
  const desktop::DomainHost* host = nullptr;
  // The DomainHost's `document`: the Document of a current UI document, made on first use.
  std::function<Result<std::shared_ptr<desktopstate::Document>>(const std::shared_ptr<uiprocessor::NativeDocument>&)>
      document;
  // The processor's UI document for a transport identity, or none.
  std::function<std::shared_ptr<uiprocessor::NativeDocument>(const nativeconnect::NativeDocumentIdentity&)> native;
  std::shared_ptr<nativeconnect::DravoTransport> transport;
  uiprocessor::Authority authority;
  AccessDevicesLink link = RuzOzarAccessDevicesLink();
};

// Installs the "ruzozar-access-devices" companion on the transport, once, before any document:
// "RUZOZAR_ACCESS_DEVICES_UNAVAILABLE" unless management is available and every part is given;
// the catalogue's and the transport's failures unchanged. Each UI document gets its own ingress
// and exposure on its first call; the exposure is closed when the UI document's context ends.
Status InstallRuzOzarAccessDevices(desktopstate::Runtime& runtime, RuzOzarAccessDevicesParts parts);

}  // namespace kiv::clients::accountcomposition
