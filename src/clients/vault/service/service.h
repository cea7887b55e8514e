// The vault service: the single owner of one vault file. It unlocks the vault with a passphrase
// (creating it on request) or automatically through a protection, locks it again, runs reads and
// write transactions against the open vault, hands out a context that lives exactly as long as
// the vault stays open, gates other components' commits on the vault still being open, and calls
// registered callbacks when the vault is locked.
//
// Every open period has its own epoch: every unlock attempt advances it before the file is
// touched, every lock that proceeds advances it again, and an operation given another epoch than
// the open one (or made while nothing is open or a lock runs) fails with ErrLocked. The epoch
// never wraps.
//
// Lock order: the lifecycle reader/writer lock before the mutex; the mutex is never held while
// the lifecycle lock is taken. Read and Update functions run holding the mutex (they must not call
// the same service); commit functions hold the reading side of the lifecycle lock (they may call
// Read, Update and State, not Lock); retirers run on the locking thread holding the writing side
// (they may call State, Read and cancel functions). Automatic unlock adds the guard lease of the
// envelope (a lock file, never waiting) before the caller's commit function before the mutex.
//
// Automatic unlock keeps its files beside the vault: the envelope (vault path + ".autounlock"),
// its guard lease (envelope + ".guard", whose lock file is that + ".lock"), the recovery record
// (envelope + ".recovery"), replaced envelopes (envelope + ".recovery-" + 64 hex digits) and the
// unlock preference ("vault-custody/preferences.v1.json" in the vault's folder).
//
// A vault made by CreateAutomatic has a random passphrase nobody knows. It carries the record
// kNoPassphraseRecord (the store's own record, which no caller's update can change), and
// DisableAutomatic refuses such a vault (ErrNoPassphrase): removing the envelope and the root
// would leave no key that opens it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/rwlock.h"
#include "base/sync/signal.h"
#include "clients/vault/autounlock/autounlock.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::vault {

// "vault has no user passphrase": automatic unlock cannot be switched off for a vault whose
// passphrase nobody knows.
const Error& ErrNoPassphrase();

struct ServiceState {
  std::uint64_t Epoch = 0;
  bool Unlocked = false;
  bool Busy = false;
  bool operator==(const ServiceState&) const = default;
};

using Step = std::function<Status()>;
// Runs one step under the caller's admission and returns its error, or refuses with its own.
using CommitFunction = std::function<Status(const Step&)>;

class Service;

// One reserved automatic attempt; made only by ReserveAutomatic, serving once.
struct AutomaticAttempt {
  const Service* service = nullptr;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  bool used = false;
};

struct AutoUnlockResult {
  autounlock::ProtectionInfo Protection;
  std::uint64_t Epoch = 0;
};

// The sidecar paths of a vault.
std::string AutoPath(const std::string& vault_path);
std::string AutoGuard(const std::string& vault_path);
std::string AutoPreferencePath(const std::string& vault_path);
std::string AutoRecoveryPath(const std::string& vault_path);
// Lower-case hex SHA-256 of "KIVVAULT" 0x01 and the salt: the first 25 bytes of the vault file.
std::string HeaderHash(ByteView salt);

struct AutoPreference {
  std::int64_t Version = 0;
  std::string UnlockMode;  // "manual" or "automatic"
};
// The preference; privatefile::ErrNotFound when the user has not chosen yet, ErrProtectionFailed
// for anything but a canonical version-1 preference. A backup left by an interrupted write is
// resolved under the guard lease when the file reads as a canonical preference.
Result<AutoPreference> ReadAutoPreference(const std::string& vault_path);

class Service {
 public:
  explicit Service(std::string path, StoreOptions options = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  ServiceState State();
  Status Unlock(const Context& ctx, bool create, ByteView passphrase);
  Status Lock();
  Result<Context> Lifetime(std::uint64_t epoch);
  Status Read(std::uint64_t epoch, const std::function<Status(Store&)>& fn);
  Status Update(std::uint64_t epoch, const std::function<Status(Tx&)>& fn);
  Status CommitLifetime(std::uint64_t epoch, const Step& commit);
  // Calls callback once when the epoch ends (at once when it has ended); the returned function
  // cancels a registration that has not run yet.
  std::function<void()> OnRetired(std::uint64_t epoch, std::function<void()> callback);

  // ---- Automatic unlock ----
  Result<AutomaticAttempt> ReserveAutomatic(const Context& ctx);
  Result<AutoUnlockResult> OpenAutomatic(const Context& ctx, autounlock::Protection* protection,
                                         AutomaticAttempt* attempt, const CommitFunction& commit);
  Result<AutoUnlockResult> CreateAutomatic(const Context& ctx, autounlock::Protection* protection,
                                           AutomaticAttempt* attempt, const CommitFunction& commit);
  Result<AutoUnlockResult> AutoUnlock(const Context& ctx, autounlock::Protection* protection);
  void RetireAutomatic();

  // ---- Enrolment, recovery and disabling ----
  Status VerifyRecovery(const Context& ctx, std::uint64_t epoch, ByteView passphrase);
  Result<autounlock::ProtectionInfo> EnrollAutomatic(const Context& ctx, std::uint64_t epoch,
                                                     autounlock::Protection* protection,
                                                     const autounlock::Mechanism& mechanism,
                                                     const CommitFunction& commit);
  Result<autounlock::ProtectionInfo> RecoverAutomatic(const Context& ctx, std::uint64_t epoch,
                                                      autounlock::Protection* protection,
                                                      const autounlock::Mechanism& mechanism,
                                                      const CommitFunction& commit, ByteView passphrase);
  Status DisableAutomatic(const Context& ctx, std::uint64_t epoch, autounlock::Protection* protection,
                          const CommitFunction& commit);

  const std::string& path() const { return path_; }

 private:
  static constexpr std::uint64_t kMaxEpoch = ~std::uint64_t{0};

  bool OpenAtLocked(std::uint64_t epoch) const;
  void InstallLocked(std::unique_ptr<Store> store);
  bool AttemptCheckLocked(const AutomaticAttempt& attempt, bool ignore_used) const;
  Result<Store::KeyLoan> LendAutoKey(std::uint64_t epoch);
  Status RunStep(const CommitFunction& commit, const Context& ctx, std::uint64_t epoch,
                 const std::function<Status(Store&)>& inner);
  Result<autounlock::ProtectionInfo> EnrollAutomaticImpl(const Context& ctx, std::uint64_t epoch,
                                                         autounlock::Protection* protection,
                                                         const autounlock::Mechanism& mechanism,
                                                         const CommitFunction& commit, bool recovery);

  kiv::sync::RwLock lifecycle_mu_;
  std::mutex mu_;
  const std::string path_;
  const StoreOptions options_;
  std::map<std::uint64_t, std::function<void()>> retirers_;
  std::uint64_t next_retirer_ = 0;
  std::unique_ptr<Store> store_;
  std::uint64_t epoch_ = 0;
  std::uint64_t auto_generation_ = 0;
  bool auto_reserved_ = false;
  bool auto_suppressed_ = false;
  bool opening_ = false;
  bool locking_ = false;
  std::shared_ptr<kiv::sync::Signal> lock_done_;
  std::optional<Error> lock_err_;
  std::optional<Context> lifetime_;
  std::optional<Canceler> cancel_;
};

}  // namespace kiv::clients::vault
