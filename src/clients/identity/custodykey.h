// The custody key of the identity session journal: a 32-byte random secret sealed with the
// user-scoped data protection together with the journal's root state, in one private file
// "<data root>/identity/custody.dpapi". The journal authenticates its records with the secret and
// keeps its root state there under compare-and-replace.
//
// Every operation reads and opens the whole file; nothing is cached, so the secret lives in memory
// only during one operation and is wiped after it. Within a process the port's lock serialises
// its operations. Across processes, Ensure and StoreState hold the exclusive lock of the lock file
// beside the custody file ("custody.dpapi.lock") from their load to their store, so two processes
// can never both create the custody or both replace the same state.
//
// The file's plaintext is the compact JSON of the sealed envelope {"version":1,"secret":...,
// "state":{...}}, byte strings as padded standard base64, read back strictly (unknown members and
// trailing text refused). The entropy of its protection is the 41-byte custody label below.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/durable/lock_file.h"
#include "base/error/error.h"
#include "base/secret/redacted.h"
#include "base/secret/secret.h"
#include "clients/identity/coordinator_ports.h"
#include "clients/identity/custody.h"
#include "platform/dataprotection/dataprotection.h"

namespace kiv::clients::identity {

inline constexpr std::string_view kProductNamespace = "com.brimwater.connect";
inline constexpr std::string_view kSDKAccessibility = "AfterFirstUnlockThisDeviceOnly";
inline constexpr std::string_view kKivAccessibility = "WhenUnlockedThisDeviceOnly";
inline constexpr std::string_view kCustodyFileName = "custody.dpapi";
inline constexpr std::int64_t kCustodyReadLimit = 65'536;

// "com.brimwater.connect.identity-custody" (38 bytes), a zero byte, then "v1": 41 bytes.
Bytes CustodyEntropy();

// Whether an inspection qualifies the custody for use (the coordinator applies the same test).
bool CustodyQualifies(const custodyInspection& inspection);

// The user-scoped data protection calls with the caller's entropy; errors pass through.
Result<Bytes> dpapiProtect(const platform::DataProtection& protection, ByteView plaintext, ByteView entropy);
Result<Secret> dpapiUnprotect(const platform::DataProtection& protection, ByteView blob, ByteView entropy);

// Reads and writes the sealed bytes of the custody file.
class dpapiCustodyBackend {
 public:
  explicit dpapiCustodyBackend(std::string path) : path_(std::move(path)) {}
  // Nothing when the file does not exist.
  Result<std::optional<Secret>> Read() const;
  Status Write(ByteView blob) const;
  const std::string& path() const { return path_; }
  std::string LockPath() const { return path_ + ".lock"; }

 private:
  std::string path_;
};

// The encoded form of the root state (custodykey.cc).
struct sealedCustodyState;

// The port: the sealed envelope behind one lock, with the cross-process lock for its writers.
class sealedCustodyPort {
 public:
  sealedCustodyPort(dpapiCustodyBackend backend, platform::DataProtection protection, std::string access_group,
                    std::string sdk_accessibility)
      : backend_(std::move(backend)),
        protection_(std::move(protection)),
        access_group_(std::move(access_group)),
        sdk_accessibility_(std::move(sdk_accessibility)) {}

  Status Ensure(const Context& ctx);
  Result<custodyInspection> Inspect(const Context& ctx);
  Result<Digest> Authenticate(const Context& ctx, ByteView data);
  Result<custodyRootState> LoadState(const Context& ctx);
  Status StoreState(const Context& ctx, const custodyRootState& expected, const custodyRootState& next);

 private:
  struct Envelope {
    Secret secret;
    custodyRootState state;
  };
  // Nothing for a missing file; ErrCustodyUnavailable for one that does not open or decode.
  Result<std::optional<Envelope>> Load() const;
  Status Store(const Secret& secret, const sealedCustodyState& state) const;
  Result<durable::LockFile> LockWriters(const Context& ctx) const;

  std::mutex mu_;
  const dpapiCustodyBackend backend_;
  const platform::DataProtection protection_;
  const std::string access_group_;
  const std::string sdk_accessibility_;
};

// The custody of the journal and of the coordinator: the port behind the qualification checks.
// Every failure of the port leaves as signin::ErrCustodyUnavailable(), except the state conflict
// of storeState.
class WindowsInternalCustody final : public internalCustody, public custodyGate {
 public:
  explicit WindowsInternalCustody(std::unique_ptr<sealedCustodyPort> port) : port_(std::move(port)) {}

  Status initialize(const Context& ctx) override;
  Result<custodyInspection> Inspect(const Context& ctx) override;
  Result<Digest> authenticate(const Context& ctx, ByteView data) override;
  Result<custodyRootState> loadState(const Context& ctx) override;
  Status storeState(const Context& ctx, const custodyRootState& expected, const custodyRootState& next) override;

  KIV_REDACTED_AS(WindowsInternalCustody, "internalCustody")

 private:
  Result<custodyInspection> Qualified(const Context& ctx);
  std::unique_ptr<sealedCustodyPort> port_;
};

// The custody at an explicit (absolute) path, for the namespace and SDK accessibility, which must
// be exactly kProductNamespace and kSDKAccessibility. Nothing is read or written yet.
Result<std::shared_ptr<WindowsInternalCustody>> newWindowsInternalCustody(const std::string& path,
                                                                          std::string_view product_namespace,
                                                                          std::string_view sdk_accessibility,
                                                                          platform::DataProtection protection);
// The same at "<data root>/identity/custody.dpapi" (signin::KivConnectWindowsIdentityDir).
Result<std::shared_ptr<WindowsInternalCustody>> newPlatformInternalCustody(std::string_view product_namespace,
                                                                           std::string_view sdk_accessibility,
                                                                           platform::DataProtection protection);

// The data-protection seal of the vault's automatic-unlock key: 32-byte keys, blobs of 1 to 8,192
// bytes; anything else is signin::ErrCustodyUnavailable() (without calling the protection).
class VaultAutoDPAPI {
 public:
  VaultAutoDPAPI(Bytes entropy, platform::DataProtection protection)
      : entropy_(std::move(entropy)), protection_(std::move(protection)) {}
  Result<Bytes> Seal(const Secret& key) const;
  Result<Secret> Unseal(ByteView blob) const;

 private:
  Bytes entropy_;
  platform::DataProtection protection_;
};

namespace detail {
// Test hook: called while a writer holds the cross-process lock, after its load and compare and
// before its store (Ensure with no envelope found; StoreState with the expected state found).
using CustodyWriterObserver = void (*)();
void SetCustodyWriterObserverForTest(CustodyWriterObserver observer);
}  // namespace detail

}  // namespace kiv::clients::identity
