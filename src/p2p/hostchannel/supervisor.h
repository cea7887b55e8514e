// The host channel supervisor: decides when the host may hold a v3 serving channel, dials it
// under a completed activation that a fresh read confirms and a serving policy tuple consistent
// with it, and retires every channel whose activation is no longer current. One dial runs at a
// time (a gate of one slot); the map of live channels has its own lock, never held while a
// channel is closed or awaited.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostadapter/config.h"
#include "p2p/hostadapter/management.h"
#include "p2p/hostchannel/registration.h"
#include "p2p/hostchannel/served.h"
#include "p2p/ruri/accesspolicy.h"

namespace kiv::p2p::hostchannel {

// What a dial reads of one activation snapshot.
struct ActivationFacts {
  hostactivation::LocalSnapshot snapshot;
  std::string identity;  // the local high-water digest: the serving identity
  bool repair = false;   // a repair latch, or a quarantined server mirror
  bool never = false;    // the latest local record's state is "never"
  ruzozaractivationv1::HighWater local;
  std::optional<ruzozaractivationv1::HighWater> server;  // none without a server checkpoint
};
ActivationFacts FactsOf(hostactivation::LocalSnapshot snapshot);

// The operations a dial is made of. The supervisor's own run them against the settings'
// activation store, policy, service and channel; they never hold a lock of the supervisor.
class DialSteps {
 public:
  virtual ~DialSteps() = default;
  virtual Result<ActivationFacts> Snapshot() = 0;
  // Latches or quarantines for the reason the snapshot needs; an error wrapping
  // "activation-repair-pending".
  virtual Error Repair(const ActivationFacts& p) = 0;
  virtual ruri::PolicyStatus PolicyStatus() = 0;
  virtual bool Completed(const ActivationFacts& p) = 0;
  virtual Status RollForward(const Context& ctx) = 0;
  virtual hostadapter::SentReceipt FreshRead(const Context& ctx) = 0;
  virtual Result<hostadapter::RequiredTuple> ValidatedRead(uint64_t now, const ActivationFacts& p,
                                                           const hostadapter::verifiedReceipt& read) = 0;
  virtual Result<hostadapter::RequiredTuple> ServingTuple(const ActivationFacts& p) = 0;
  virtual Result<Registered> Register(const Context& ctx, const hostadapter::RequiredTuple& tuple) = 0;
  virtual std::shared_ptr<ServedChannelV3> Build(const Context& ctx, Registered registered) = 0;
};

// The steps against the settings' activation store, policy, service and host channel; `c` is
// normalised.
std::unique_ptr<DialSteps> NewSettingsSteps(hostadapter::SupervisorConfig c);

// The stages of one dial, in order; kDone and kFailed end it.
enum class DialStage : uint8_t {
  kSnapshot,  // first snapshot, retirement of other identities
  kRepair,    // a latch or quarantine: the repair error
  kPolicy,    // whether the activation driver runs
  kDriver,
  kRead,      // the fresh read
  kValidate,  // second snapshot, check time, validated tuple, read expiry
  kRegister,
  kConfirm,   // third snapshot, second check time, tuple unchanged
  kBuild,     // the channel, recorded after the retirement pass
  kDone,
  kFailed,
};
enum class DialEvent : uint8_t {
  kOk,
  kFailed,
  kRepairNeeded,  // from kSnapshot
  kSkipDriver,    // from kPolicy: "never", or READY_OFF over a completed activation
};
// The stage after an event; an event that does not apply to the stage fails the dial.
DialStage NextDialStage(DialStage from, DialEvent event);
// Whether a failure at the stage retires every channel.
bool RetiresAllOnFailure(DialStage stage);

class Supervisor {
 public:
  // Normalises the settings and takes one snapshot to prove the store readable.
  static Result<std::unique_ptr<Supervisor>> New(const hostadapter::SupervisorConfig& c);
  // The same over given steps (which see the normalised settings through their own).
  static Result<std::unique_ptr<Supervisor>> New(const hostadapter::SupervisorConfig& c,
                                                 std::unique_ptr<DialSteps> steps);
  ~Supervisor();

  Result<std::shared_ptr<ServedChannelV3>> DialHostV3(const Context& ctx, const std::string& host_id);
  // Retires every channel.
  void Close();
  // Retires the channels registered under another identity, or already stopped, and waits for
  // each to finish.
  void retireChanged(const std::string& identity);

  // The live channels with their serving identities.
  std::vector<std::pair<std::string, std::shared_ptr<ServedChannelV3>>> Channels() const;
  // For tests: records a channel under a serving identity as a dial that built it does.
  void AdoptForTest(std::shared_ptr<ServedChannelV3> channel, const std::string& identity);

 private:
  Supervisor(hostadapter::SupervisorConfig c, std::unique_ptr<DialSteps> steps);
  Result<std::shared_ptr<ServedChannelV3>> dial(const Context& ctx);
  void retire(const std::optional<std::string>& keep);

  const hostadapter::SupervisorConfig c_;
  std::unique_ptr<DialSteps> steps_;
  sync::BoundedQueue<int> gate_{1};
  mutable std::mutex mu_;
  std::map<std::shared_ptr<ServedChannelV3>, std::string> channels_;
};

// Supervisor::Close on a supervisor that may be missing.
void Close(Supervisor* s);

}  // namespace kiv::p2p::hostchannel
