// The local target authority of a state folder: one process, the owner, publishes its provider's
// current enabled-target snapshot on a loopback TCP endpoint; any process of the account (the
// owner included) connects there and holds that snapshot as a lease for as long as its
// connection stays open, so the owner cannot replace the targets under a pairing.
//
// Three files in the state folder carry the protocol:
//   "target-authority.lock"              the ownership lock (exclusive for the owner's lifetime);
//   "target-authority-publication.lock"  the publication barrier: shared by the owner and every
//                                        lease holder during an epoch, exclusive only while an
//                                        owner begins or drains one;
//   "target-authority-v1.json"           the locator: where the owner listens, its token and epoch.
// Both locks are OFD locks on byte 0, so a process that is its own owner holds its lease's shared
// lock on a second open of the file and never waits on itself.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/durable/byte_lock.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/sync/signal.h"
#include "base/sync/worker_group.h"
#include "p2p/ruri/enabledtargets.h"

namespace kiv::p2p::targetauthority {

inline constexpr char kOwnershipLockName[] = "target-authority.lock";
inline constexpr char kPublicationLockName[] = "target-authority-publication.lock";
inline constexpr char kLocatorName[] = "target-authority-v1.json";

inline constexpr Duration kServerExchangeLimit = std::chrono::seconds(5);
inline constexpr Duration kDialLimit = std::chrono::milliseconds(250);
inline constexpr Duration kSnapshotReadLimit = std::chrono::seconds(3);
inline constexpr Duration kConnectRetryInterval = std::chrono::milliseconds(10);
inline constexpr Duration kAcquireLimit = std::chrono::seconds(3);

const Error& ErrLiveOwner();           // "target authority already has a live owner"
const Error& ErrUnavailable();         // "target authority unavailable"
const Error& ErrOwnedStartArguments(); // "target authority: provider and ownership are required"
const Error& ErrLocatorMalformed();    // "target authority locator is malformed"
const Error& ErrEpochMismatch();       // "target authority snapshot epoch mismatch"
const Error& ErrLeaseMissing();        // "target authority lease is missing"
const Error& ErrOwnerLost();           // "target authority owner was lost"
const Error& ErrEpochUnavailable();    // "target authority owner epoch is unavailable"
const Error& ErrEpochChanged();        // "target authority owner epoch changed"
// Wrappers: "target authority publication barrier: %w", "target authority listen: %w",
// "target authority owner unavailable: %w", "target authority publication drain: %w".

// The locator file: one JSON object {"v","endpoint","token","epoch"} with no trailing newline.
struct targetAuthorityLocator {
  std::int64_t V = 0;
  std::string Endpoint;  // "127.0.0.1:<port>"
  Secret Token;          // 43 characters of unpadded base64url
  std::string Epoch;     // 43 characters of unpadded base64url
  // "v" is 1 and the three texts are non-empty.
  bool WellFormed() const { return V == 1 && !Endpoint.empty() && !Token.empty() && !Epoch.empty(); }
};
std::string EncodeLocator(const targetAuthorityLocator& locator);
// Strict JSON of the locator's four members; ErrLocatorMalformed for anything else, a file that
// is not well-formed included.
Result<targetAuthorityLocator> DecodeLocator(std::string_view text);
// Reads and decodes the locator at path: a read failure is returned unchanged (durable::IsNotFound
// tells a missing file), a bad file gives ErrLocatorMalformed.
Result<targetAuthorityLocator> readTargetAuthorityLocator(const std::string& path);

// 32 random bytes as unpadded base64url (43 characters).
std::string randomAuthorityValue();

// The snapshot the owner sends: {"v":1,"epoch","version","targets","endpoints"} and a newline.
std::string EncodeSnapshot(std::string_view epoch, const ruri::EnabledTargetSnapshot& snapshot);

// The owner's hold on a state folder: the ownership lock file, exclusively locked, and once an
// epoch is published the publication lock file, locked shared.
struct targetAuthorityOwnership {
  durable::ByteLock file;
  durable::ByteLock publication;
};

// Takes the ownership lock of the folder without waiting: the ownership, or none when another
// holds it ("not owner", no error), or the failure to open or lock.
Result<std::optional<targetAuthorityOwnership>> tryAcquireTargetAuthorityOwnership(const std::string& state_dir);

class targetAuthorityServer {
 public:
  ~targetAuthorityServer();  // Close()
  targetAuthorityServer(const targetAuthorityServer&) = delete;
  targetAuthorityServer& operator=(const targetAuthorityServer&) = delete;

  // Stops accepting, ends every client connection (each lease sees itself revoked), waits for
  // the handlers, withdraws the locator when it is still this owner's, then waits without a
  // limit until every lease has dropped its publication lock and releases the ownership. Runs
  // once; later calls return no error.
  Status Close();

  const std::string& endpoint() const { return endpoint_; }
  const std::string& epoch() const { return epoch_; }
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<targetAuthorityServer>> startTargetAuthorityServerOwned(
      const Context& ctx, const std::string& state_dir, std::shared_ptr<ruri::EnabledTargetSnapshotProvider> provider,
      std::optional<targetAuthorityOwnership>& owner);
  targetAuthorityServer(Clock& clock, durable::UniqueFd listener, std::string endpoint, std::string path, Secret token,
                        std::string epoch, std::shared_ptr<ruri::EnabledTargetSnapshotProvider> provider,
                        targetAuthorityOwnership owner);
  void serve(std::stop_token stop);
  void serveConn(const Context& ctx, durable::UniqueFd conn);
  Status CloseOnce();

  Clock& clock_;
  durable::UniqueFd ln_;
  durable::UniqueFd wake_;  // an eventfd: written by Close to end the accept loop
  const std::string endpoint_;
  const std::string path_;
  const Secret token_;
  const std::string epoch_;
  const std::shared_ptr<ruri::EnabledTargetSnapshotProvider> provider_;
  targetAuthorityOwnership owner_;
  std::once_flag once_;
  Status close_result_;
  std::mutex mu_;
  bool closing_ = false;  // guarded by mu_
  sync::WorkerGroup handlers_;
  std::jthread accept_;  // the accept loop; joined means `done`
};

// Starts the owner of the folder over the provider. Another live owner gives ErrLiveOwner; any
// failure leaves nothing behind (listener closed, temporary locator removed, ownership closed).
Result<std::unique_ptr<targetAuthorityServer>> startTargetAuthorityServer(
    const Context& ctx, const std::string& state_dir, std::shared_ptr<ruri::EnabledTargetSnapshotProvider> provider);
// The owned start on an ownership already taken (consumed on success; left for the caller to
// close on failure). Without provider or ownership: ErrOwnedStartArguments.
Result<std::unique_ptr<targetAuthorityServer>> startTargetAuthorityServerOwned(
    const Context& ctx, const std::string& state_dir, std::shared_ptr<ruri::EnabledTargetSnapshotProvider> provider,
    std::optional<targetAuthorityOwnership>& owner);

class targetAuthorityLease {
 public:
  ~targetAuthorityLease();  // Release()
  targetAuthorityLease(const targetAuthorityLease&) = delete;
  targetAuthorityLease& operator=(const targetAuthorityLease&) = delete;

  // Fired once, when the owner's connection ends.
  const sync::Signal& Done() const { return revoked_; }
  // Closes the connection (the owner releases the snapshot), drops the publication lock, then
  // closes the owner this process started for the lease, if any. Runs once.
  void Release();
  const ruri::EnabledTargetSnapshot& Snapshot() const { return snapshot_; }
  // Ok while the owner's connection is open and the locator still names this lease's token and
  // epoch; else ErrOwnerLost, ErrEpochUnavailable or ErrEpochChanged.
  Status Validate() const;

  bool owns_server() const { return owned_ != nullptr; }

 private:
  friend Result<std::unique_ptr<targetAuthorityLease>> connectTargetAuthority(const Context& ctx,
                                                                               const std::string& locator_path,
                                                                               MonoTime deadline);
  friend Result<std::unique_ptr<targetAuthorityLease>> acquireTargetAuthority(
      const Context& ctx, const std::string& state_dir, std::shared_ptr<ruri::EnabledTargetSnapshotProvider> provider);
  targetAuthorityLease() = default;
  void watch();

  ruri::EnabledTargetSnapshot snapshot_;
  durable::UniqueFd conn_;
  std::string path_;
  Secret token_;
  std::string epoch_;
  sync::Signal revoked_;
  std::once_flag release_once_;
  std::unique_ptr<targetAuthorityServer> owned_;
  durable::ByteLock publication_;
  std::jthread watcher_;
};

// ErrLeaseMissing for no lease, else lease->Validate().
Status Validate(const targetAuthorityLease* lease);

// Connects through the locator at locator_path, trying again every 10 ms until deadline (on the
// context's clock): the lease, or "target authority owner unavailable: %w" with the last failure.
Result<std::unique_ptr<targetAuthorityLease>> connectTargetAuthority(const Context& ctx,
                                                                     const std::string& locator_path,
                                                                     MonoTime deadline);
// A lease on the folder's authority, becoming its owner over the provider when none is live.
Result<std::unique_ptr<targetAuthorityLease>> acquireTargetAuthority(
    const Context& ctx, const std::string& state_dir, std::shared_ptr<ruri::EnabledTargetSnapshotProvider> provider);

}  // namespace kiv::p2p::targetauthority
