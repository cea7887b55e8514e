#include "p2p/hostchannel/supervisor.h"

#include "p2p/hostactivation/errors.h"
#include "p2p/hostadapter/activation.h"
#include "p2p/hostchannel/channel.h"

namespace kiv::p2p::hostchannel {

namespace {

const Error& Unagreed() { return hostadapter::ErrServerAgreementRequired(); }

// The steps against the settings' store, policy, service and channel.
class SettingsSteps final : public DialSteps {
 public:
  explicit SettingsSteps(hostadapter::SupervisorConfig c) : c_(std::move(c)) {}

  Result<ActivationFacts> Snapshot() override {
    if (!c_.Activation) return Fail(Unagreed());
    auto p = c_.Activation->Snapshot();
    if (!p) return Fail(p.error());
    return FactsOf(std::move(*p));
  }
  Error Repair(const ActivationFacts& p) override {
    return hostadapter::repair(hostadapter::repairPendingReason(c_, p.snapshot), c_, p.snapshot).second;
  }
  ruri::PolicyStatus PolicyStatus() override {
    return c_.Policy ? c_.Policy->Availability().Status : ruri::PolicyStatus::kUnavailable;
  }
  bool Completed(const ActivationFacts& p) override { return hostadapter::completedActivation(p.snapshot); }
  Status RollForward(const Context& ctx) override { return hostadapter::rollForward(ctx, nullptr, false, c_).second; }
  hostadapter::SentReceipt FreshRead(const Context& ctx) override { return hostadapter::freshRead(ctx, c_); }
  Result<hostadapter::RequiredTuple> ValidatedRead(uint64_t now, const ActivationFacts& p,
                                                   const hostadapter::verifiedReceipt& read) override {
    return hostadapter::validatedCompletedServingRead(now, c_, p.snapshot, read);
  }
  Result<hostadapter::RequiredTuple> ServingTuple(const ActivationFacts& p) override {
    return hostadapter::servingPolicyTuple(c_, p.snapshot);
  }
  Result<Registered> Register(const Context& ctx, const hostadapter::RequiredTuple& t) override {
    return hostchannel::Register(ctx, t.AssociationGeneration, t.PolicyRevision, t.PolicyStateDigestBase64, c_);
  }
  std::shared_ptr<ServedChannelV3> Build(const Context& ctx, Registered r) override {
    hostadapter::SupervisorConfig copy = c_;
    copy.servingInfo = r.registration.info;
    copy.servingStream = r.registration.streamSupport;
    return Channel::New(ctx, std::move(r.ws), std::move(copy), std::move(r.registration.snapshot));
  }

 private:
  const hostadapter::SupervisorConfig c_;
};

// Holds the gate's one slot until destroyed.
class GateSlot {
 public:
  explicit GateSlot(sync::BoundedQueue<int>& gate) : gate_(gate) {}
  ~GateSlot() { (void)gate_.TryReceive(); }
  GateSlot(const GateSlot&) = delete;
  GateSlot& operator=(const GateSlot&) = delete;

 private:
  sync::BoundedQueue<int>& gate_;
};

}  // namespace

ActivationFacts FactsOf(hostactivation::LocalSnapshot snapshot) {
  ActivationFacts f;
  f.identity = snapshot.HighWater.Digest;
  f.repair = snapshot.Repair.has_value() || (snapshot.Server && snapshot.Server->HighWater.Status == "quarantined");
  f.never = hostadapter::view(snapshot.LastRecord).State == "never";
  f.local = snapshot.HighWater;
  if (snapshot.Server) f.server = snapshot.Server->HighWater;
  f.snapshot = std::move(snapshot);
  return f;
}

std::unique_ptr<DialSteps> NewSettingsSteps(hostadapter::SupervisorConfig c) {
  return std::make_unique<SettingsSteps>(std::move(c));
}

DialStage NextDialStage(DialStage from, DialEvent event) {
  if (event == DialEvent::kFailed) return from == DialStage::kDone ? DialStage::kDone : DialStage::kFailed;
  switch (from) {
    case DialStage::kSnapshot:
      if (event == DialEvent::kOk) return DialStage::kPolicy;
      if (event == DialEvent::kRepairNeeded) return DialStage::kRepair;
      return DialStage::kFailed;
    case DialStage::kRepair: return DialStage::kFailed;  // it always ends with the repair error
    case DialStage::kPolicy:
      if (event == DialEvent::kOk) return DialStage::kDriver;
      if (event == DialEvent::kSkipDriver) return DialStage::kRead;
      return DialStage::kFailed;
    case DialStage::kDriver: return event == DialEvent::kOk ? DialStage::kRead : DialStage::kFailed;
    case DialStage::kRead: return event == DialEvent::kOk ? DialStage::kValidate : DialStage::kFailed;
    case DialStage::kValidate: return event == DialEvent::kOk ? DialStage::kRegister : DialStage::kFailed;
    case DialStage::kRegister: return event == DialEvent::kOk ? DialStage::kConfirm : DialStage::kFailed;
    case DialStage::kConfirm: return event == DialEvent::kOk ? DialStage::kBuild : DialStage::kFailed;
    case DialStage::kBuild: return event == DialEvent::kOk ? DialStage::kDone : DialStage::kFailed;
    case DialStage::kDone: return DialStage::kDone;
    case DialStage::kFailed: return DialStage::kFailed;
  }
  return DialStage::kFailed;
}

bool RetiresAllOnFailure(DialStage stage) {
  return stage == DialStage::kSnapshot || stage == DialStage::kRepair || stage == DialStage::kDriver ||
         stage == DialStage::kRead;
}

Result<std::unique_ptr<Supervisor>> Supervisor::New(const hostadapter::SupervisorConfig& c) {
  auto n = hostadapter::normalize(c);
  if (!n) return Fail(n.error());
  return New(*n, std::make_unique<SettingsSteps>(*n));
}

Result<std::unique_ptr<Supervisor>> Supervisor::New(const hostadapter::SupervisorConfig& c,
                                                    std::unique_ptr<DialSteps> steps) {
  auto n = hostadapter::normalize(c);
  if (!n) return Fail(n.error());
  auto first = steps->Snapshot();
  if (!first) return Fail(first.error());
  return std::unique_ptr<Supervisor>(new Supervisor(std::move(*n), std::move(steps)));
}

Supervisor::Supervisor(hostadapter::SupervisorConfig c, std::unique_ptr<DialSteps> steps)
    : c_(std::move(c)), steps_(std::move(steps)) {}

Supervisor::~Supervisor() { Close(); }

void Close(Supervisor* s) {
  if (s != nullptr) s->Close();
}

void Supervisor::Close() { retire(std::nullopt); }

void Supervisor::retireChanged(const std::string& identity) { retire(identity); }

void Supervisor::retire(const std::optional<std::string>& keep) {
  std::vector<std::shared_ptr<ServedChannelV3>> leaving;
  {
    std::lock_guard l(mu_);
    for (auto it = channels_.begin(); it != channels_.end();) {
      if (!keep || it->second != *keep || it->first->Done()) {
        leaving.push_back(it->first);
        it = channels_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& ch : leaving) ch->Close();  // closes at once, then waits until it is done
}

std::vector<std::pair<std::string, std::shared_ptr<ServedChannelV3>>> Supervisor::Channels() const {
  std::lock_guard l(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<ServedChannelV3>>> out;
  for (const auto& [ch, identity] : channels_) out.emplace_back(identity, ch);
  return out;
}

void Supervisor::AdoptForTest(std::shared_ptr<ServedChannelV3> channel, const std::string& identity) {
  std::lock_guard l(mu_);
  channels_[std::move(channel)] = identity;
}

Result<std::shared_ptr<ServedChannelV3>> Supervisor::DialHostV3(const Context& ctx, const std::string& host_id) {
  if (host_id != c_.HostID) return Fail(Unagreed());
  if (auto s = gate_.Send(ctx, 0); !s) return Fail(s.error());
  GateSlot slot(gate_);
  return dial(ctx);
}

Result<std::shared_ptr<ServedChannelV3>> Supervisor::dial(const Context& ctx) {
  DialStage stage = DialStage::kSnapshot;
  std::optional<Error> failure;
  auto step = [&](DialEvent event) {
    if (event == DialEvent::kFailed && RetiresAllOnFailure(stage)) Close();
    stage = NextDialStage(stage, event);
  };
  auto fail = [&](const Error& e) {
    failure = e;
    step(DialEvent::kFailed);
  };

  ActivationFacts first, second;
  hostadapter::SentReceipt read;
  uint64_t check = 0;
  hostadapter::RequiredTuple tuple;
  std::optional<Registered> registered;
  std::shared_ptr<ServedChannelV3> channel;
  std::optional<std::pair<Context, Canceler>> bounded;

  while (stage != DialStage::kDone && stage != DialStage::kFailed) {
    switch (stage) {
      case DialStage::kSnapshot: {
        auto p = steps_->Snapshot();
        if (!p) {
          fail(p.error());
          break;
        }
        first = std::move(*p);
        retire(first.identity);
        step(first.repair ? DialEvent::kRepairNeeded : DialEvent::kOk);
        break;
      }
      case DialStage::kRepair:
        Close();
        fail(steps_->Repair(first));
        break;
      case DialStage::kPolicy: {
        const bool off_complete =
            steps_->PolicyStatus() == ruri::PolicyStatus::kReadyOff && steps_->Completed(first);
        step(first.never || off_complete ? DialEvent::kSkipDriver : DialEvent::kOk);
        break;
      }
      case DialStage::kDriver: {
        auto s = steps_->RollForward(ctx);
        if (!s) {
          fail(s.error());
        } else {
          step(DialEvent::kOk);
        }
        break;
      }
      case DialStage::kRead:
        read = steps_->FreshRead(ctx);
        if (!read.status) {
          fail(Is(read.status.error(), hostactivation::ErrServerMirrorQuarantined())
                   ? hostactivation::ErrActivationRepairPending()
                   : read.status.error());
        } else {
          step(DialEvent::kOk);
        }
        break;
      case DialStage::kValidate: {
        auto p = steps_->Snapshot();
        if (!p) {
          fail(p.error());
          break;
        }
        second = std::move(*p);
        auto now = c_.unix();
        if (!now) {
          fail(now.error());
          break;
        }
        check = *now;
        auto t = steps_->ValidatedRead(check, second, read.receipt);
        if (!t) {
          fail(t.error());
          break;
        }
        tuple = std::move(*t);
        if (check >= read.receipt.ExpiresAt) {
          fail(Unagreed());
          break;
        }
        step(DialEvent::kOk);
        break;
      }
      case DialStage::kRegister: {
        bounded = WithTimeout(ctx, std::chrono::seconds(read.receipt.ExpiresAt - check));
        auto r = steps_->Register(bounded->first, tuple);
        if (!r) {
          fail(r.error());
          break;
        }
        registered = std::move(*r);
        step(DialEvent::kOk);
        break;
      }
      case DialStage::kConfirm: {
        auto third = steps_->Snapshot();
        auto now = c_.unix();
        Result<hostadapter::RequiredTuple> again = third ? steps_->ServingTuple(*third) : Fail(third.error());
        const bool unchanged = third && now && again && *now < read.receipt.ExpiresAt &&
                               third->local == second.local && third->server && second.server &&
                               *third->server == *second.server && *again == tuple;
        if (!unchanged) {
          registered.reset();  // drops the connection at once
          fail(Unagreed());
          break;
        }
        step(DialEvent::kOk);
        break;
      }
      case DialStage::kBuild:
        channel = steps_->Build(ctx, std::move(*registered));
        registered.reset();
        retire(second.identity);
        {
          std::lock_guard l(mu_);
          channels_.emplace(channel, second.identity);
        }
        step(DialEvent::kOk);
        break;
      case DialStage::kDone:
      case DialStage::kFailed: break;
    }
  }
  if (stage == DialStage::kFailed) return Fail(failure ? *failure : Unagreed());
  return channel;
}

}  // namespace kiv::p2p::hostchannel
