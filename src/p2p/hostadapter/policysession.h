// The host's policy control session: one signed control channel at a time to the service,
// attached, served until it ends and dialled again after a back-off. It keeps the host's access
// policy in step with the service (REQUIRED installs, tightening out of an OFF that may not stay)
// and carries out the owner's off, rotate and require.
//
// One loop task, the task running Run, owns every plain field: the channel, its frames, the held
// snapshot, the last owner result. Other tasks reach it only through hand-overs without a buffer
// (owner actions, the serving provider), the one-slot urgent signal a "require" raises, and the
// published status and attached digest. A hand-over completes only when the loop takes it, and a
// caller that gives up first withdraws it, so an abandoned "off" never runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/sync/queue.h"
#include "base/sync/rendezvous.h"
#include "base/sync/signal.h"
#include "p2p/hostadapter/policyframes.h"
#include "p2p/hostchannel/control.h"
#include "p2p/ownerauth/protocol.h"
#include "p2p/ownerauth/server.h"
#include "p2p/pairing/custody.h"
#include "p2p/ruri/filepolicy.h"
#include "p2p/ruri/policystore.h"

namespace kiv::p2p::hostadapter {

// Where the session's loop is. Created until Run, Ended once Run returned; never restarted.
enum class PolicyLoopState { kCreated, kDialling, kAttaching, kAttached, kDisconnected, kBackingOff, kEnded };
// What moves the loop.
enum class PolicyLoopEvent {
  kRun,           // Run called the first time
  kDialled,       // the dial gave a channel of this host
  kDialFailed,    // the dial failed, gave a channel of another host, or life or ctx ended
  kAttachDone,    // the attach agreed a policy with the service
  kAttachFailed,  // the attach failed
  kIdleEnded,     // the attached channel ended, for any reason
  kBackOff,       // the wait of the current delay begins
  kWaited,        // the wait completed
  kEnd,           // ctx ended, or the wait failed
};
std::string_view PolicyLoopStateName(PolicyLoopState s);
// The one transition function of the loop: the state an event leads to, or nothing when the event
// cannot happen in that state.
std::optional<PolicyLoopState> NextPolicyLoopState(PolicyLoopState from, PolicyLoopEvent event);

// Host facts a metadata frame reports.
struct PolicyHostFacts {
  std::string HostOS;
  std::string HostName;
  std::vector<std::string> Targets;
};

struct PolicyControlConfig {
  std::shared_ptr<hostchannel::ControlDuplexDialer> Dialer;
  std::shared_ptr<ruri::DurablePolicyStore> Store;
  std::shared_ptr<pairing::UnattendedSecretManager> Secrets;
  std::shared_ptr<ruri::PolicySnapshotVerifier> PolicyVerifier;
  Secret HostPriv;  // 32-byte seed, then the 32-byte public key
  KeyTable FrameKeys;
  KeyTable PolicyKeys;
  std::vector<std::string> AuthorizationURLs;
  std::function<Result<PolicyHostFacts>()> Metadata;
  // The current time; the clock of Run's context when absent.
  std::function<Time()> Now;
  // The back-off wait; a sleep on the context's clock when absent.
  std::function<kiv::Status(const Context&, Duration)> Wait;
  // Called once, with no error, after the first successful attach.
  std::function<void(kiv::Status)> OnReady;
  // Source of request ids and nonces; fresh random ids when absent.
  std::function<Result<std::string>()> RandomID;
};

// A failure whose text is the reason shown to the owner ("server-expired", "disconnected",
// "server-conflict" ...).
Error policyFailure(std::string_view reason);
// The owner-facing reason of a failed step.
std::string closedPolicyReason(const Error& err);
// The policy state digest of a snapshot's value as unpadded base64url; empty when it cannot be made.
std::string policyDigest(const ruri::SignedPolicyStateSnapshot& snapshot);

// The published status text: the availability's status word, the secret's state and password
// generation, and whether a channel is attached; under READY_OFF, when this process did not
// deliver the password of the state digest (`delivered` differs) and the store's confirmed OFF
// digest (`confirmed_off`, asked only then) is that digest, the unconfirmed-delivery warning.
std::string PolicyStatusText(const ruri::PolicyAvailability& availability,
                             const pairing::UnattendedSecretSnapshot& secret, bool attached,
                             std::string_view delivered,
                             const std::function<std::optional<std::string>()>& confirmed_off);

class PolicyControlSession final : public ownerauth::Handler {
 public:
  ~PolicyControlSession() override;
  PolicyControlSession(const PolicyControlSession&) = delete;
  PolicyControlSession& operator=(const PolicyControlSession&) = delete;

  // Hands the serving policy provider to the loop, once; waits until the loop takes it or the
  // session ends.
  kiv::Status SetServing(std::shared_ptr<ruri::PolicyProvider> provider);
  // A copy of the current status event.
  ownerauth::Event Status() override;
  // "status" at once; any other action through the loop. Always an event, never a bare error.
  ownerauth::Event HandleOwnerAction(const Context& ctx, std::string_view action, const Progress& progress) override;
  // The session loop; returns when ctx ends or a back-off wait fails. A second call is refused.
  kiv::Status Run(const Context& ctx);
  // The digest of the snapshot the current channel attached with; empty while not attached.
  std::string AttachedDigest() const;
  // Where the loop is, and the latest states it entered (for diagnostics and tests).
  PolicyLoopState LoopState() const { return loop_state_.load(); }
  std::vector<PolicyLoopState> LoopTrace() const;

 private:
  friend Result<std::shared_ptr<PolicyControlSession>> NewPolicyControlSession(PolicyControlConfig config);

  struct ownerAction {
    Context ctx;
    std::string action;
    Progress progress;
    std::shared_ptr<sync::BoundedQueue<ownerauth::Event>> reply;
  };
  struct servingCommand {
    std::shared_ptr<ruri::PolicyProvider> provider;
    std::shared_ptr<sync::BoundedQueue<kiv::Status>> reply;
  };
  struct policyRead {
    std::string raw;
    kiv::Status err;
  };
  struct result {
    std::shared_ptr<hostchannel::ControlDuplex> ch;
    kiv::Status e;
  };

  explicit PolicyControlSession(PolicyControlConfig c);

  Time Now() const;
  Result<std::string> NextRandom() const;
  // Moves the loop by one event; an event the table does not allow stops the process, since the
  // loop would then be in a state nobody designed.
  void Enter(PolicyLoopEvent event);

  // ---- The loop ----
  kiv::Status dial();
  kiv::Status backoff(Duration delay);
  kiv::Status idle();
  Result<std::string> next(Time deadline);
  void HandleServing();
  void respondOffline(ownerAction a);
  void publish();
  void ready();
  void disconnectChannel();
  void closeChannel();
  bool expired() const;

  // ---- Attach, REQUIRED install and tighten ----
  Time stepDeadline() const;
  kiv::Status write(Time deadline, std::string_view frame);
  Result<ruzozarcontrolv1::SignedHostControlResult> requestSigned(Time deadline, const policyRequest& request);
  Result<std::string> step(std::string_view kind, Time deadline);
  kiv::Status installRequired(const ruri::SignedPolicyStateSnapshot& snapshot);
  kiv::Status awaitRequired(std::uint64_t association, std::uint64_t revision, Time deadline);
  kiv::Status acceptRequiredPush(std::string_view raw);
  kiv::Status unsolicited(std::string_view raw);
  kiv::Status observeSecret(bool tolerate);
  kiv::Status metadata();
  kiv::Status attach();
  bool canRepublish(const ruri::SignedPolicyStateSnapshot& snapshot);
  kiv::Status tighten();
  kiv::Status autoTighten();
  ruri::PolicyAvailability ServingAvailability();

  // ---- Owner ceremonies ----
  ownerauth::Event action(const ownerAction& a);
  ownerauth::Event require(const ownerAction& a);
  ownerauth::Event off(const ownerAction& a, bool rotate);
  ownerauth::Event rotate(const ownerAction& a);
  kiv::Status ceremony(const ownerAction& a);
  kiv::Status offState(std::string_view raw, std::string_view state, std::uint64_t revision,
                       const std::function<kiv::Status(const ruri::SignedPolicyStateSnapshot&)>& apply);
  kiv::Status watchOff();

  PolicyControlConfig c_;
  sync::Rendezvous<ownerAction> actions_;
  sync::Rendezvous<servingCommand> serving_;
  sync::Signal done_;
  sync::BoundedQueue<bool> urgent_{1};
  std::atomic<bool> started_{false};
  std::atomic<PolicyLoopState> loop_state_{PolicyLoopState::kCreated};
  mutable std::mutex trace_mu_;
  std::vector<PolicyLoopState> trace_;
  mutable std::mutex published_mu_;  // guards status and attachedDigest
  ownerauth::Event status_;
  std::string attachedDigest_;
  std::once_flag readyOnce_;

  std::shared_ptr<hostchannel::ControlDuplex> ch_;
  std::shared_ptr<sync::Rendezvous<policyRead>> reader_;
  std::thread reader_task_;
  std::optional<Context> life_;
  std::optional<Canceler> cancel_;
  std::optional<Context> ctx_;
  policyFrames frames_;
  std::optional<ruri::SignedPolicyStateSnapshot> snapshot_;
  std::shared_ptr<ruri::PolicyProvider> provider_;
  bool attached_ = false;
  bool installed_ = false;
  std::string deliveredDigest_;
  bool ownerActive_ = false;
  ownerauth::Event lastAction_;
  Time startedAt_;
  Time lastFrame_;
};

// Checks the configuration and builds the session; ErrServerAgreementRequired for any fault.
Result<std::shared_ptr<PolicyControlSession>> NewPolicyControlSession(PolicyControlConfig config);

// A Unix second from a frame as a Time, held at the latest Time when it lies beyond.
Time AtUnixSecond(std::uint64_t seconds);

// Owner results as the session makes them: {v 1, "owner-action-result", outcome, reason}.
ownerauth::Event OwnerResult(std::string_view outcome, std::string_view reason);

}  // namespace kiv::p2p::hostadapter
