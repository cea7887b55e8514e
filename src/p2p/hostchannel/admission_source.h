// The host's single source of session admission: it reads everything admission depends on as one
// observation (the completed activation, the REQUIRED or OFF policy, the enabled targets and,
// under OFF, the unattended secret), owns the admission authority owner and keeps the published
// authority current, and binds each newly registered host channel to a fresh admission channel,
// retiring the previous binding first. Every failure is "ruri: admission refused".
//
// Lock order: the binding lock, then the state lock; the state lock is held only for short
// updates, never while waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostadapter/config.h"
#include "p2p/hostchannel/admission.h"
#include "p2p/hostchannel/continuation.h"
#include "p2p/hostchannel/factor_exchange.h"
#include "p2p/pairing/budget.h"
#include "p2p/pairing/custody.h"
#include "p2p/ruri/accesspolicy.h"
#include "p2p/ruri/admission.h"
#include "p2p/ruzozarwirev3/signing.h"
#include "p2p/session/lease.h"
#include "p2p/session/lease_v3.h"

namespace kiv::p2p::hostchannel {

// The purposes a connect factor runs under.
inline constexpr std::string_view kFactorPurposeRequired = "kiv-connect-factor-v1";
inline constexpr std::string_view kFactorPurposeUnattended = "kiv-connect-unattended-v1";

// The access-policy provider admission reads, and the owner it keeps current.
class AdmissionPolicy {
 public:
  virtual ~AdmissionPolicy() = default;
  virtual ruri::PolicyAvailability Observe() = 0;
  virtual Status SetAdmissionAuthorityOwner(std::shared_ptr<ruri::AdmissionAuthorityOwner> owner) = 0;
};

// The enabled targets admission reads, and the owner it keeps current.
class AdmissionTargets : public MutableEnabledTargetProvider {
 public:
  virtual Status SetAdmissionAuthorityOwner(std::shared_ptr<ruri::AdmissionAuthorityOwner> owner) = 0;
};

// The custody of the unattended password as admission uses it: observations and the lifecycle
// hook that ends live admissions when the secret changes.
class AdmissionSecrets : public pairing::UnattendedSecretProvider {
 public:
  virtual Status SetLifecycle(std::shared_ptr<pairing::UnattendedSecretLifecycle> lifecycle) = 0;
};

struct AdmissionConfig {
  hostadapter::ClonedSecret HostPriv;  // 64 bytes: the seed, then the public key
  std::optional<session::LeaseVerifier> LeaseVerifier;
  // The verifier's epoch guard, when the source is to keep it alive.
  std::shared_ptr<session::EpochGuard> Epochs;
  std::shared_ptr<AdmissionPolicy> Policy;
  std::shared_ptr<AdmissionTargets> Targets;
  std::shared_ptr<hostactivation::Store> Activation;
  std::shared_ptr<AdmissionSecrets> Secrets;
  std::shared_ptr<pairing::DurableUnattendedAttemptBudget> Budget;
  std::shared_ptr<CodeDisplay> Display;
  hostadapter::NowFunc Now;
  ruzozarwirev3::ServerPins FramePins;
  std::string HostSessionGeneration;
  // Proves the access device of "rdp" and "stream" sessions; without one only "vnc" is admitted.
  std::shared_ptr<ruri::AccessDeviceManagerV3> AccessDevices;
};

// Everything one admission decision was made under.
struct AdmissionObservation {
  std::string SID;
  std::string HostID;
  std::vector<std::string> Targets;
  std::uint64_t AssociationGeneration = 0;
  std::uint64_t PolicyRevision = 0;
  bool TwoFactorRequired = false;
  std::string SecondFactor;
  std::uint64_t PasswordGeneration = 0;  // under OFF only
  std::string KDFSaltBase64;             // under OFF only
  ruri::PolicyAvailability Policy;
  EnabledTargetSnapshot EnabledTargets;
  pairing::UnattendedSecretSnapshot Secret;  // under OFF only
  hostactivation::servingIdentity Activation;
};

// The authority one admission is published under.
using AdmissionAuthoritySnapshot = ruri::AdmissionAuthoritySnapshot;

// The digest a binding's authority carries before any lease: 32 zero bytes, unpadded base64url.
std::string PlaceholderLeaseDigest();

// Whether a verified lease's authorization matches the observed local state.
bool matchesLocal(const session::SessionAuthorization& authorization, const AdmissionObservation& observation);

class AdmissionSourceImpl;
class BoundAdmission;
class HostContinuationImpl;
// Ends a continuation whose session was retired: cancelled, and its channel slot released.
void EndContinuation(HostContinuationImpl& continuation);

// An admitted session waiting for the serving loop, keyed by the lease it was admitted under.
struct CompletionKey {
  std::string LeaseDigest;  // SHA-256 of the lease text as received, raw
  std::string SID;
  std::string AttemptID;
  std::uint64_t ChannelGeneration = 0;
  auto operator<=>(const CompletionKey&) const = default;
};

struct Completion {
  std::atomic<bool> taken{false};
  std::atomic<bool> retired{false};
  CompletionKey key;
  session::VerifiedLeaseContextV3 verified;
  std::shared_ptr<Timer> timer;
  std::string target;
  ruri::AdmissionTicket ticket;
  hostactivation::servingIdentity activation;  // the local and server marks admitted under
  std::shared_ptr<ruri::PreparedAuthorizedSession> prepared;
  std::shared_ptr<ruri::AdmissionAttempt> attempt;
  AdmissionAuthoritySnapshot authority;
  Time deadline;
  std::weak_ptr<BoundAdmission> channel;
  std::shared_ptr<OpenToken> open941;
  std::shared_ptr<ruri::DeviceAdmissionV3> device;
  // The one continuation ever attached: set once, under handle_mu.
  std::mutex handle_mu;
  bool handle_set = false;
  std::weak_ptr<HostContinuationImpl> handle;
};

// The admission of one open's sid on a binding, as its maps record it.
enum class OpenStage : std::uint8_t {
  kNone = 0,     // nothing recorded
  kOpening = 1,  // an open token
  kPending = 2,  // and a factor session
  kOwned = 3,    // and an owned session
  kAdmitted = 4, // an attempt and a deadline
};

// One binding of the source to one registered host channel: the admission channel. It admits the
// session opens the channel hands it, each on the open's own task, and lives until the host
// channel's context ends or a newer binding replaces it.
class BoundAdmission final : public ChannelAdmission, public std::enable_shared_from_this<BoundAdmission> {
 public:
  ~BoundAdmission() override;
  Status HandleHostFrame(const Context& ctx, std::string_view frame,
                         const std::function<Status(std::string_view)>& forward) override;
  void ConfigureContinuationLifetimeV3(LifetimeHook lifetime, FatalHook fatal) override;
  Status DeliverHostLeaseRenewalV3(std::string_view frame) override;
  Time SessionDeadline(const std::string& sid) override;
  void RetireSession(const std::string& sid) override;
  void WaitDone() override;
  void InstallRefusalHooks(CaptureHook capture, SendRefusalHook send) override;
  void RetireOpen(const std::string& sid, const std::shared_ptr<OpenToken>& token, bool external) override;

  std::uint64_t Generation() const { return generation_; }
  bool StreamSupport() const { return stream_support_; }
  bool Done() const;
  const Context& BindingContext() const { return ctx_; }
  // What the binding records for the sid.
  OpenStage Stage(const std::string& sid) const;
  // Retires the sid's admission if `token` still holds it; false when it does not.
  bool retireOpen941(const std::string& sid, const std::shared_ptr<OpenToken>& token, bool external);
  void retire(const std::string& sid);
  // A renewal answer failed verification: the host channel closes (its fatal hook), or without
  // one this binding ends.
  void failContinuation();
  std::size_t Continuations() const;
  std::shared_ptr<hostactivation::ServingSubscription> Subscription() const;

 private:
  friend class AdmissionSourceImpl;
  friend class HostContinuationImpl;
  struct FactorEntry {
    FactorSession session;
    std::function<void()> cancel;  // ends the open's context
  };
  BoundAdmission(std::pair<Context, Canceler> child, std::uint64_t generation, const HostRegistration& registration,
                 SendFunc send);
  void MarkOpensExternal();
  void Teardown();
  std::shared_ptr<OpenToken> beginOpen941(const Context& ctx, const std::string& sid);
  Status open(const Context& ctx, const std::string& sid, const std::string& lease, std::string_view raw,
              const std::function<Status(std::string_view)>& forward);
  Status Terminal(const ruzozarwirev3::Message& m);
  Status Deliver(const Context& ctx, const std::string& sid, std::string_view raw);
  Status DeviceStep(const Context& open_ctx, const std::function<void()>& open_cancel, const AdmissionSourceImpl& source,
                    FactorEntry& entry, const session::VerifiedLeaseContextV3& lease,
                    std::shared_ptr<ruri::DeviceAdmissionV3>& device);

  std::weak_ptr<AdmissionSourceImpl> source_;

  const bool stream_support_;
  const std::uint64_t generation_;
  const ruzozarwirev3::HostChannelSnapshot host_;
  const ruzozarwirev3::HostChannelInput info_;
  const SendFunc send_;
  Context ctx_;
  Canceler cancel_;
  std::shared_ptr<hostactivation::Store> store_;  // outlives the subscription
  std::shared_ptr<hostactivation::ServingSubscription> subscription_;

  // Done: marked by the teardown task once it has let go of the binding, apart from it so the
  // task can still mark it then.
  struct DoneState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    void Mark();
  };
  const std::shared_ptr<DoneState> done_ = std::make_shared<DoneState>();

  mutable std::mutex mu_;
  bool torn_down_ = false;  // Teardown has begun; guarded by mu_
  std::map<std::string, std::shared_ptr<OpenToken>> opens_;
  LifetimeHook lifetime_;
  FatalHook fatal_;
  CaptureHook capture_;
  SendRefusalHook refuse_;
  std::map<std::string, std::shared_ptr<FactorEntry>> pending_;
  std::map<std::string, ruzozarwirev3::OwnedSession> owned_;
  std::map<std::string, std::shared_ptr<ruri::AdmissionAttempt>> attempts_;
  std::map<std::string, Time> deadlines_;
  std::map<const HostContinuationImpl*, std::shared_ptr<HostContinuationImpl>> handles_;
};

// The source itself handles no frame: every one is "ruri: admission refused".
class AdmissionSourceImpl final : public AdmissionSource, public std::enable_shared_from_this<AdmissionSourceImpl> {
 public:
  static Result<std::shared_ptr<AdmissionSourceImpl>> New(const AdmissionConfig& config);

  Status HandleHostFrame(const Context& ctx, std::string_view frame,
                         const std::function<Status(std::string_view)>& forward) override;
  std::shared_ptr<const MutableEnabledTargetProvider> Targets() const override { return c_.Targets; }
  // Null when the binding fails: the channel then refuses every frame.
  std::shared_ptr<hostadapter::Admission> BindHostRegistration(const Context& channel_ctx, SendFunc send,
                                                                const HostRegistration& registration) override;

  Result<AdmissionObservation> observe(const std::string& sid) const;
  Result<AdmissionAuthoritySnapshot> authority(const std::string& target, const std::string& lease_digest,
                                               const AdmissionObservation& observation) const;

  const std::string& HostID() const { return host_id_; }
  const AdmissionConfig& Config() const { return c_; }
  std::uint64_t CurrentGeneration() const { return current_.load(); }
  const std::shared_ptr<ruri::AdmissionAuthorityOwner>& Owner() const { return owner_; }
  // The current binding, or null.
  std::shared_ptr<BoundAdmission> CurrentBinding() const;
  // The rate limit of host-code exchanges: five per 60 s host-wide and per principal.
  bool requiredAllowed(const std::string& principal, Time now) { return rate_.allowed(principal, now); }
  // Admitted sessions not yet taken, and every admitted session.
  std::size_t Completions() const;
  std::size_t PreparedSessions() const;
  std::shared_ptr<ruri::PreparedAuthorizedSession> PreparedForTest(const std::string& sid) const;
  std::optional<session::VerifiedLeaseContextV3> AdmittedLeaseForTest(const std::string& sid) const;

  // Takes the admitted session of the lease, once, while everything it was admitted under still
  // holds; a failure invalidates its attempt.
  Result<std::shared_ptr<ruri::PreparedAuthorizedSession>> PrepareAuthorizedSession(std::string_view lease, Time now);
  // Attaches the lease continuation of a taken session; at most one per session.
  Result<std::shared_ptr<HostSessionContinuationV3>> AttachHostContinuationV3(
      const std::shared_ptr<ruri::PreparedAuthorizedSession>& prepared, HostContinuationAttachmentV3 attachment);

 private:
  friend class BoundAdmission;
  explicit AdmissionSourceImpl(AdmissionConfig c, std::string host_id);
  // Removes the completion when it is still the key's, then retires its sid.
  void Expire(const std::shared_ptr<Completion>& completion);
  // Collects (and marks retired) the completions of the binding's token and sid.
  std::vector<std::shared_ptr<Completion>> TakeCompletions(const BoundAdmission* channel,
                                                           const std::shared_ptr<OpenToken>& token,
                                                           const std::string& sid);

  AdmissionConfig c_;
  const std::string host_id_;
  std::shared_ptr<ruri::AdmissionAuthorityOwner> owner_;

  std::mutex bind_mu_;
  mutable std::mutex mu_;
  std::atomic<std::uint64_t> current_{0};
  std::uint64_t generation_ = 0;
  std::shared_ptr<BoundAdmission> channel_;
  RequiredFactorRate rate_;
  std::map<CompletionKey, std::shared_ptr<Completion>> completions_;
  std::map<const ruri::PreparedAuthorizedSession*, std::shared_ptr<Completion>> prepared_;
};

}  // namespace kiv::p2p::hostchannel
