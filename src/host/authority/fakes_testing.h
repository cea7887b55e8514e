// Recording fakes of the authority's neighbours, for tests.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/authority/authority.h"

namespace kiv::host::authority::testing {

// Queues tasks until the test runs them, so every interleaving a test shows is explicit.
class ManualRunner final : public TaskRunner {
 public:
  void Go(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(fn));
  }
  // Runs queued tasks (and those they queue) until none is left; returns how many ran.
  int RunAll() {
    int n = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (tasks_.empty()) return n;
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      fn();
      ++n;
    }
  }
  size_t Pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return tasks_.size();
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
};

// A policy store that records commits and fails those a test asks it to fail. Like the file
// store, it honours the context up to the moment the policy is in place (here, recorded as
// committed) and never after.
class FakeStore final : public PolicyStore, public NativeRDPBootResumeRetainer {
 public:
  Status Commit(const Context& ctx, const Policy& policy) override {
    std::function<void(const Policy&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      attempts.push_back(policy);
      hook = on_commit;
    }
    if (hook) hook(policy);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (fail_commits > 0) {
        --fail_commits;
        if (!fail_in_place) return Fail(Error::New("store write failed"));
        // The policy replaced the old one and a later step failed: it is the one on disk.
        committed.push_back(policy);
        return Fail(Error::New("store folder sync failed").WithPayload(PolicyInPlace{}));
      }
      if (Status live = ctx.Check(); !live) return live;
      committed.push_back(policy);
      hook = on_committed;
    }
    if (hook) hook(policy);
    return Ok();
  }
  Status RetainNativeRDPBootResume(const Context&, const Policy& policy) override {
    std::lock_guard<std::mutex> lock(mu_);
    retained.push_back(policy);
    if (fail_retain) return Fail(Error::New("boot id unavailable"));
    return Ok();
  }
  size_t Committed() {
    std::lock_guard<std::mutex> lock(mu_);
    return committed.size();
  }
  Policy Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return committed.back();
  }

  std::mutex mu_;
  std::vector<Policy> attempts;
  std::vector<Policy> committed;
  std::vector<Policy> retained;
  int fail_commits = 0;
  bool fail_in_place = false;  // the failed commits fail after their policy is in place
  bool fail_retain = false;
  std::function<void(const Policy&)> on_commit;     // runs before the outcome, without the store's lock
  std::function<void(const Policy&)> on_committed;  // runs once the policy is in place, without the lock
};

// Effects that record every call and report what the test states about processes.
class FakeEffects final : public Effects, public OFFReporter, public LockReporter, public StreamGenerationReaper {
 public:
  void Cancel(const machineservice::Instance& runtime, uint64_t generation) override {
    std::lock_guard<std::mutex> lock(mu_);
    cancels.push_back({runtime, generation});
  }
  bool CleanExited(const machineservice::Instance&, Time, Time) override {
    std::lock_guard<std::mutex> lock(mu_);
    return clean_exited;
  }
  bool Exited(const machineservice::Instance&) override {
    std::lock_guard<std::mutex> lock(mu_);
    return exited;
  }
  void Fence(uint64_t generation) override {
    std::lock_guard<std::mutex> lock(mu_);
    fences.push_back(generation);
  }
  Status HardKill(const machineservice::Instance& runtime) override {
    std::lock_guard<std::mutex> lock(mu_);
    kills.push_back(runtime);
    exited = true;
    return Ok();
  }
  Status ReapHelpers() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++reaps;
    if (fail_reaps > 0) {
      --fail_reaps;
      return Fail(Error::New("helper still running"));
    }
    return Ok();
  }
  Status ReapStreamGeneration(uint64_t generation) override {
    std::lock_guard<std::mutex> lock(mu_);
    generation_reaps.push_back(generation);
    return Ok();
  }
  void ReportOFF(const OFFCause& cause) override {
    std::lock_guard<std::mutex> lock(mu_);
    offs.push_back(cause);
  }
  void ReportLock(const OFFCause& cause) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      locks.push_back(cause);
    }
  }
  // The OFF causes reported with a path.
  std::vector<OFFCause> OffsWith(std::string_view path) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<OFFCause> out;
    for (const OFFCause& c : offs) {
      if (c.Path == path) out.push_back(c);
    }
    return out;
  }
  // "reason:prior>next:drain" of every lock record, in order.
  std::vector<std::string> LockTrail() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const OFFCause& c : locks) {
      out.push_back(c.Lock->Reason + ":" + c.Lock->Prior + ">" + c.Lock->Next + ":" + c.Lock->Drain);
    }
    return out;
  }

  std::mutex mu_;
  std::vector<std::pair<machineservice::Instance, uint64_t>> cancels;
  std::vector<uint64_t> fences;
  std::vector<machineservice::Instance> kills;
  std::vector<uint64_t> generation_reaps;
  std::vector<OFFCause> offs;
  std::vector<OFFCause> locks;
  int reaps = 0;
  int fail_reaps = 0;
  bool exited = false;
  bool clean_exited = false;
};

// A request frame bound to the authority's current epoch, revision and generation.
inline machineservice::Frame CurrentFrame(Authority& a, machineservice::Mode mode = machineservice::kModeNone) {
  Snapshot s = a.GetSnapshot();
  machineservice::Frame f;
  f.Mode = mode;
  f.Epoch = s.Epoch;
  f.Revision = s.Revision;
  f.Generation = s.Generation;
  return f;
}

// An update transaction that states what the update fence reads of it.
class FakeTransaction final : public UpdateFenceTransaction {
 public:
  bool resume = true;
  uint64_t revision = 0;
  bool serving = true;
  bool ResumeAllowed(const Policy&) const override { return resume; }
  uint64_t PolicyRevision() const override { return revision; }
  bool Serving() const override { return serving; }
};

}  // namespace kiv::host::authority::testing
