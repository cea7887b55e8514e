// Test stand-ins of an admission's collaborators: authority, clock, factor, input, store and
// continuation, each logging its calls.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clients/ruzozaradmission/attempt.h"

namespace kiv::clients::ruzozaradmission::testing {

inline const Time kNow = Time::FromUnixSeconds(1'900'000'000);

class FakeAuthority : public Authority {
 public:
  Status CommitIfCurrent(const Context& ctx, const Binding&, const std::function<Status()>& step) override {
    if (retired || ctx.Done()) return Fail(Error::New("not current"));
    return step();
  }
  std::function<void()> OnRetired(const Binding&, std::function<void()> retire) override {
    if (refuse_register) return {};
    on_retire = std::move(retire);
    return [this] { ++detached; };
  }
  void Retire() {
    retired = true;
    if (on_retire) on_retire();
  }
  bool retired = false;
  bool refuse_register = false;
  std::function<void()> on_retire;
  int detached = 0;
};

class FixedClock : public AdmissionClock {
 public:
  Result<Time> Now() override { return now; }
  Time now = kNow;
};

inline Binding Good(Mode mode) {
  Binding b;
  b.Principal = "p";
  b.Document = "doc";
  b.Operation = "op";
  b.SID = "sid";
  b.HostID = "host";
  b.Fingerprint = "fp";
  b.Target = "rdp";
  b.TargetSnapshot = "1";
  b.HostGeneration = "1";
  b.AuthEpoch = b.DocumentEpoch = b.PinRevision = b.Association = b.PolicyRevision = 1;
  b.Mode = mode;
  b.Attempt[0] = b.ConnectorKey[0] = b.TransportKey[0] = b.AuthorizationDigest[0] = std::byte{1};
  if (mode == Mode::kUnattendedPassword) {
    b.PasswordGeneration = 3;
    b.Salt[0] = std::byte{9};
  } else {
    b.Pinned = true;
  }
  b.IssuedAt = kNow - std::chrono::seconds(10);
  b.FactorDeadline = kNow + std::chrono::seconds(50);
  b.SetupDeadline = kNow + std::chrono::seconds(100);
  b.LeaseDeadline = kNow + std::chrono::seconds(100);
  return b;
}

struct Log {
  std::vector<std::string> calls;
  void Add(std::string s) { calls.push_back(std::move(s)); }
  int Count(const std::string& s) const { return static_cast<int>(std::count(calls.begin(), calls.end(), s)); }
};

class FakeFactor : public Factor {
 public:
  explicit FakeFactor(Log& log) : log_(log) {}
  void Cancel() override { log_.Add("factor.cancel"); }
  Status Check(const Context&, const Binding&) override { return Ok(); }
  Status Run(const Context&, const Binding&, const Secret& f, const std::function<Status()>& current) override {
    log_.Add("factor.run");
    seen.assign(reinterpret_cast<const char*>(f.View().data()), f.size());
    return current();
  }
  std::string seen;

 private:
  Log& log_;
};

class FakeInput : public Input {
 public:
  explicit FakeInput(Log& log) : log_(log) {}
  Result<Secret> Wait(const Context&, const Binding&) override {
    log_.Add("input.wait");
    if (during) during();
    return Secret(AsBytes(typed));
  }
  std::string typed = "123456";
  std::function<void()> during;

 private:
  Log& log_;
};

class FakeStaged : public StagedSecret {
 public:
  explicit FakeStaged(Log& log) : log_(log) {}
  Status Commit(const Observation& o, const Binding& b, RememberReceipt& receipt) override {
    log_.Add("staged.commit");
    return receipt.Commit(o, b, [this] {
      committed = true;
      return Ok();
    });
  }
  Status DeleteOrphan() override {
    log_.Add("staged.delete-orphan");
    return Ok();
  }
  Status ReadBack(const Context&) override { return Ok(); }
  bool committed = false;

 private:
  Log& log_;
};

class FakeStore : public ProtectedStore {
 public:
  explicit FakeStore(Log& log) : log_(log) {}
  Result<Secret> Load(const Context&, const Observation&) override {
    log_.Add("store.load");
    return Secret(AsBytes(stored));
  }
  void MarkUnavailable() override {}
  Result<Observation> Observe(const Context&, const SecretKey& key) override {
    log_.Add("store.observe");
    Observation o{key, state, 7, 1, "install-1"};
    if (observed++ > 0 && after_commit) after_commit(o);
    return o;
  }
  Result<std::shared_ptr<StagedSecret>> Stage(const Context&, const Observation&, const Secret&) override {
    log_.Add("store.stage");
    staged = std::make_shared<FakeStaged>(log_);
    return std::shared_ptr<StagedSecret>(staged);
  }
  Result<std::shared_ptr<Deletion>> Tombstone(const Context&, const SecretKey&) override { return Fail(Error::New("no")); }
  Status Validate(const Observation&) override { return Ok(); }

  StoreState state = StoreState::kEmpty;
  std::string stored = "remembered";
  int observed = 0;
  std::function<void(Observation&)> after_commit = [](Observation& o) { o.State = StoreState::kStored; };
  std::shared_ptr<FakeStaged> staged;

 private:
  Log& log_;
};

class FakeContinuation : public Continuation {
 public:
  explicit FakeContinuation(Log& log) : log_(log) {}
  void Abort() override { log_.Add("continuation.abort"); }
  Status Prepare(const Context&, const Binding&) override {
    log_.Add("continuation.prepare");
    return Ok();
  }
  Status Publish(const Binding&) override {
    log_.Add("continuation.publish");
    return Ok();
  }

 private:
  Log& log_;
};

struct World {
  Log log;
  std::shared_ptr<FakeAuthority> authority = std::make_shared<FakeAuthority>();
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  std::shared_ptr<FakeFactor> factor = std::make_shared<FakeFactor>(log);
  std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>(log);
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>(log);
  std::shared_ptr<FakeContinuation> continuation = std::make_shared<FakeContinuation>(log);
  Dependencies Deps(bool with_continuation = true) {
    return Dependencies{authority, clock, factor, input, store, with_continuation ? continuation : nullptr};
  }
};

}  // namespace kiv::clients::ruzozaradmission::testing
