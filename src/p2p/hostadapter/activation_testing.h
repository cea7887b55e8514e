// Test support for the activation driver, repair and recovery: a real store over a state
// directory in a temporary root (behind a backend that can run a hook after each swap), the
// runtime lease of that directory, a policy whose reads a test can script, and settings whose
// waits are recorded and move a fake clock instead of sleeping.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "p2p/hostactivation/backend.h"
#include "p2p/hostactivation/runtime_lease.h"
#include "p2p/hostactivation/state_testing.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostadapter/activation.h"
#include "p2p/hostadapter/config_testing.h"
#include "p2p/hostadapter/service_testing.h"
#include "p2p/ruri/accesspolicy_testing.h"
#include "p2p/ruzozaractivationv1/contract_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::p2p::hostadapter::testing {

namespace avt = ::kiv::p2p::ruzozaractivationv1::testing;

// The state directory's file backend, with a hook run after every swap (under the store's locks:
// it must not call the store).
class HookBackend final : public hostactivation::Backend, public hostactivation::RuntimeDirectoryBackend {
 public:
  explicit HookBackend(std::shared_ptr<hostactivation::windowsFileBackend> inner) : inner_(std::move(inner)) {}
  Result<std::optional<Bytes>> Load() override { return inner_->Load(); }
  Result<hostactivation::ReleaseFunc> Lock() override { return inner_->Lock(); }
  Result<bool> Swap(ByteView expected, ByteView next) override {
    auto swapped = inner_->Swap(expected, next);
    ++swaps;
    if (after_swap) after_swap(swaps);
    return swapped;
  }
  Result<std::string> RuntimeStateDir() const override { return inner_->RuntimeStateDir(); }

  std::function<void(int)> after_swap;
  int swaps = 0;

 private:
  std::shared_ptr<hostactivation::windowsFileBackend> inner_;
};

// A policy store whose availability a test sets, with a hook before each availability read
// (given the read's number, from 1).
class ScriptedPolicy final : public ruri::PolicyStoreView {
 public:
  ruri::PolicyAvailability Availability() const override {
    const int n = ++calls;
    if (on_read) on_read(n);
    return inner.Availability();
  }
  std::optional<std::string> ConfirmedOffDigest() const override { return inner.ConfirmedOffDigest(); }
  ruri::PolicyResolution Resolve(const ruri::PolicyAvailability& a) const override { return inner.Resolve(a); }

  ruri::testing::FakePolicyStore inner;
  std::function<void(int)> on_read;
  mutable int calls = 0;
};

// A policy state digest text for a policy revision.
inline std::string PolicyDigest(std::uint64_t revision) {
  return *avt::Digest32(static_cast<int>(revision % 200)).if_string();
}

// A READY_REQUIRED (or READY_OFF) availability of the golden host.
inline ruri::PolicyAvailability Policy(std::uint64_t revision, ruri::PolicyStatus s = ruri::PolicyStatus::kReadyRequired) {
  ruri::PolicyAvailability a;
  a.Status = s;
  a.Snapshot = ruri::SignedPolicyStateSnapshot{{std::string(avt::kHostID), 3, revision}, "kid", std::string(86, 'A')};
  a.StateDigest = PolicyDigest(revision);
  return a;
}

// A provisioned host (never activated) against a fixture service, at the golden issue time.
struct ActivationRig {
  explicit ActivationRig(std::uint64_t horizon = avt::kIssuedAt - 1)
      : clock(Time::FromUnixSeconds(static_cast<std::int64_t>(avt::kIssuedAt))),
        service({.now = [this] { return clock.Now().UnixSeconds(); }, .horizon = horizon}) {
    auto made = platform::TempRoot::Make(false);
    if (!made) throw std::runtime_error(made.error().Text());
    root.emplace(std::move(*made));
    dir = root->path() + "/state";
    auto prepared = hostactivation::PrepareStateDir(dir, clock);
    if (!prepared) throw std::runtime_error(prepared.error().Text());
    backend = std::make_shared<HookBackend>(*prepared);
    store = *hostactivation::Store::Open(backend, std::string(avt::kHostID), std::string(avt::kKeyDigest));
    const hostactivation::stateObject never = hostactivation::testing::NeverState();
    if (!store->Provision(avt::Must("local-record", avt::LocalHistory().never), never.HighWater, never.Anchor)) {
      throw std::runtime_error("provision failed");
    }
    TakeLease();
    policy->inner.Set(Policy(9));
    SupervisorConfig c = Settings(clock, service.URL(), store, policy, service.Trusting());
    c.Wait = [this](const Context& ctx, Duration d) -> Status {
      waits.push_back(d);
      if (on_wait) {
        if (Status s = on_wait(ctx, d); !s) return s;
      }
      clock.Advance(d);
      return Ok();
    };
    c.OnStatus = [this](const ActivationResult& r) { reports.push_back(r); };
    config = *normalize(c);
  }

  void TakeLease() {
    auto taken = hostactivation::AcquireRuntimeLock(backend);
    if (!taken) throw std::runtime_error(taken.error().Text());
    lease = *taken;
  }
  Context Ctx() { return Context::Background(clock); }
  std::pair<ActivationResult, Status> Activate() { return hostadapter::Activate(Ctx(), lease.get(), config); }
  LocalSnapshot Snapshot() {
    auto s = store->Snapshot();
    if (!s) throw std::runtime_error(s.error().Text());
    return *s;
  }
  // The operations of the requests the service received, in order.
  std::vector<std::string> Operations() const {
    std::vector<std::string> out;
    for (const std::string& r : service.Requests()) {
      const json::Value parsed = avt::Parse(r);
      const json::Value* value = parsed.Find("value");
      const json::Value* op = value ? value->Find("operation") : nullptr;
      out.push_back(op && op->if_string() ? *op->if_string() : std::string("?"));
    }
    return out;
  }
  // The state words of the reports that are not back-off reports.
  std::vector<std::string> Steps() const {
    std::vector<std::string> out;
    for (const ActivationResult& r : reports) {
      if (r.State != "retrying") out.push_back(r.State);
    }
    return out;
  }

  FakeClock clock;
  ActivationService service;
  std::optional<platform::TempRoot> root;
  std::string dir;
  std::shared_ptr<HookBackend> backend;
  std::shared_ptr<hostactivation::Store> store;
  std::shared_ptr<hostactivation::RuntimeLease> lease;
  std::shared_ptr<ScriptedPolicy> policy = std::make_shared<ScriptedPolicy>();
  std::function<Status(const Context&, Duration)> on_wait;
  std::vector<Duration> waits;
  std::vector<ActivationResult> reports;
  SupervisorConfig config;
};

}  // namespace kiv::p2p::hostadapter::testing
