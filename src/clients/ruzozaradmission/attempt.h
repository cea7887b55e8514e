// One admission of one link connect: proves the user's connect factor to the host and, for an
// unattended password, optionally remembers it in a protected store so that the next connect
// needs no prompt. The attempt owns no transport and no user interface; it works through the
// collaborators its creator supplies. Every refusal is "KIV_RURI_ADMISSION_UNAVAILABLE"; no
// collaborator's error leaves it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"

namespace kiv::clients::ruzozaradmission {

const Error& ErrAdmissionUnavailable();  // "KIV_RURI_ADMISSION_UNAVAILABLE"

enum class Mode : std::uint8_t { kHostCode = 1, kUnattendedPassword = 2 };

inline constexpr std::size_t kMaxFactorBytes = 64;
inline constexpr Duration kMaxFactorWindow = std::chrono::seconds(60);

struct Binding {
  std::string Principal;
  std::string Document;
  std::string Operation;
  std::string SID;
  std::string HostID;
  std::string Fingerprint;
  std::string Locator;
  std::string LocatorRevision;
  std::string Target;
  std::string TargetSnapshot;
  std::string HostGeneration;
  std::uint64_t AuthEpoch = 0;
  std::uint64_t DocumentEpoch = 0;
  std::uint64_t PinRevision = 0;
  std::uint64_t Association = 0;
  std::uint64_t PolicyRevision = 0;
  ruzozaradmission::Mode Mode{};
  std::array<std::byte, 16> Attempt{};
  std::array<std::byte, 32> ConnectorKey{};
  std::array<std::byte, 32> TransportKey{};
  std::array<std::byte, 32> AuthorizationDigest{};
  std::uint64_t PasswordGeneration = 0;
  std::array<std::byte, 16> Salt{};
  bool Pinned = false;
  Time IssuedAt;
  Time FactorDeadline;
  Time SetupDeadline;
  Time LeaseDeadline;

  bool operator==(const Binding&) const = default;
};

bool valid(const Binding& b);
bool live(const Binding& b, Time now);

// Names one remembered unattended password.
struct SecretKey {
  std::string Principal;
  std::string HostID;
  std::string ConnectorFingerprint;
  std::uint64_t PasswordGeneration = 0;
  bool operator==(const SecretKey&) const = default;
};
SecretKey secretKey(const Binding& b);

enum class StoreState : std::uint8_t { kEmpty = 1, kStored = 2 };

struct Observation {
  SecretKey Key;
  StoreState State{};
  std::uint64_t ProviderEpoch = 0;
  std::uint64_t Revision = 0;
  std::string Installation;
  bool operator==(const Observation&) const = default;
};
bool healthy(const Observation& o, const SecretKey& key);

struct Outcome {
  bool Verified = false;
  bool Remembered = false;
  bool Published = false;
  bool operator==(const Outcome&) const = default;
};

class RememberReceipt;

class Authority {
 public:
  virtual ~Authority() = default;
  virtual Status CommitIfCurrent(const Context& ctx, const Binding& b, const std::function<Status()>& step) = 0;
  // The step that undoes the arrangement; empty when it refuses.
  virtual std::function<void()> OnRetired(const Binding& b, std::function<void()> retire) = 0;
};

class AdmissionClock {
 public:
  virtual ~AdmissionClock() = default;
  virtual Result<Time> Now() = 0;
};

class Factor {
 public:
  virtual ~Factor() = default;
  virtual void Cancel() = 0;
  virtual Status Check(const Context& ctx, const Binding& b) = 0;
  virtual Status Run(const Context& ctx, const Binding& b, const Secret& factor,
                     const std::function<Status()>& current) = 0;
};

class Input {
 public:
  virtual ~Input() = default;
  virtual Result<Secret> Wait(const Context& ctx, const Binding& b) = 0;
};

class StagedSecret {
 public:
  virtual ~StagedSecret() = default;
  virtual Status Commit(const Observation& o, const Binding& b, RememberReceipt& receipt) = 0;
  virtual Status DeleteOrphan() = 0;
  virtual Status ReadBack(const Context& ctx) = 0;
};

class Deletion {
 public:
  virtual ~Deletion() = default;
  virtual Status Delete(const Context& ctx) = 0;
};

class ProtectedStore {
 public:
  virtual ~ProtectedStore() = default;
  virtual Result<Secret> Load(const Context& ctx, const Observation& o) = 0;
  virtual void MarkUnavailable() = 0;
  virtual Result<Observation> Observe(const Context& ctx, const SecretKey& key) = 0;
  virtual Result<std::shared_ptr<StagedSecret>> Stage(const Context& ctx, const Observation& o, const Secret& factor) = 0;
  virtual Result<std::shared_ptr<Deletion>> Tombstone(const Context& ctx, const SecretKey& key) = 0;
  virtual Status Validate(const Observation& o) = 0;
};

class Continuation {
 public:
  virtual ~Continuation() = default;
  virtual void Abort() = 0;
  virtual Status Prepare(const Context& ctx, const Binding& b) = 0;
  virtual Status Publish(const Binding& b) = 0;
};

struct Dependencies {
  std::shared_ptr<ruzozaradmission::Authority> Authority;
  std::shared_ptr<AdmissionClock> Clock;
  std::shared_ptr<ruzozaradmission::Factor> Factor;
  std::shared_ptr<ruzozaradmission::Input> Input;
  std::shared_ptr<ProtectedStore> Store;
  std::shared_ptr<ruzozaradmission::Continuation> Continuation;
};

// Guards the one durable write of a remembered password: new, armed, then consumed.
class RememberReceipt {
 public:
  static std::shared_ptr<RememberReceipt> newRememberReceipt(const Binding& b, const Observation& o);
  Status arm(const Binding& b, const Observation& o);
  // Runs the step once, armed and for the same binding and observation; consumed even when the
  // step fails.
  Status Commit(const Observation& o, const Binding& b, const std::function<Status()>& step);
  // Disarms; whether the receipt was consumed.
  bool finish();

 private:
  RememberReceipt(Binding b, Observation o) : binding_(std::move(b)), observation_(std::move(o)) {}
  std::mutex mu_;
  const Binding binding_;
  const Observation observation_;
  bool armed_ = false;
  bool consumed_ = false;
};

// A preflight save an attempt carries: its remember step commits the password with the host's
// pin through CommitPinned instead of the staged secret's own Commit, and Run then ends with
// completeSaved, given the outcome's flags and the observation, in place of the continuation.
class PreflightSave {
 public:
  virtual ~PreflightSave() = default;
  virtual Status CommitPinned(StagedSecret& staged, const Observation& o, const Binding& b,
                              RememberReceipt& receipt) = 0;
  virtual std::pair<Outcome, Status> completeSaved(Outcome flags, const Observation& observation) = 0;
};

class Attempt : public std::enable_shared_from_this<Attempt> {
 public:
  // `preflight`, when given, makes the attempt a preflight save.
  static Result<std::shared_ptr<Attempt>> NewAttempt(const Context& ctx, const Binding& b, Dependencies deps,
                                                     std::shared_ptr<PreflightSave> preflight = nullptr);
  ~Attempt();

  // Runs the attempt once; the flag asks to remember an unattended password.
  struct RunResult {
    Outcome outcome;
    Status status;
  };
  RunResult Run(bool remember);
  void Cancel();
  void Close();

 private:
  Attempt(const Context& parent, Binding b, Dependencies deps, std::shared_ptr<PreflightSave> preflight);
  void retire();
  Status live();
  Status current(const std::optional<Observation>& observation);
  Status RunLocked(bool remember, Outcome& outcome);

  const Binding binding_;
  const Dependencies deps_;
  std::pair<Context, Canceler> scope_;
  std::function<void()> detach_;
  std::once_flag detach_once_;
  std::atomic<bool> retired_{false};
  std::atomic<bool> started_{false};
  std::mutex mu_;
  std::shared_ptr<RememberReceipt> receipt_;
  const std::shared_ptr<PreflightSave> preflight_;
};

}  // namespace kiv::clients::ruzozaradmission
