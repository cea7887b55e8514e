// For tests: a stream agent behind the AgentPort, on a FakeClock. Records the broker writes are
// decoded from their wire form and answered by the agent's own protocol (`AgentProtocol`: its
// slot table of grants, the hold, the capture geometry), or by a test's script; answers go back
// as wire bytes, now or after a delay of fake time. Supervision facts (child current, console
// observation, service token) are switches, and a hook runs while the console check has
// released mu.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "host/broker/streamgrants/agentport.h"
#include "host/broker/streamgrants/grants.h"
#include "host/broker/streamgrants/retire.h"
#include "host/broker/streamgrants/streamgrants_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/streamtypes/agentrecord.h"
#include "platform/framesection/framesection.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker::testing {

namespace st = streamtypes;

inline Bytes AsBytes(ByteView b) { return Bytes(b.begin(), b.end()); }

// What the agent does with one record.
struct Answer {
  enum Kind { kNone, kRecord, kBytes };
  Kind kind = kNone;
  streamtypes::AgentRecord record;
  Bytes bytes;
  Duration delay{0};
  static Answer None() { return {}; }
  static Answer Record(const streamtypes::AgentRecord& r, Duration delay = Duration(0)) {
    return {kRecord, r, {}, delay};
  }
};

// The agent's grant table as its own protocol keeps it, for answers and for the invariants of
// the tests: what the agent holds must be what the broker believes it holds.
class AgentProtocol {
 public:
  struct Slot {
    uint32_t flags = 0;
    uint64_t controlEpoch = 0;
    std::array<uint8_t, 16> local{};
    std::array<uint8_t, 32> enrollment{};
  };

  explicit AgentProtocol(streamtypes::AgentRecord base) : base_(std::move(base)) {}

  uint32_t width = 1920, height = 1080;
  bool recover_next_grant = false;  // answer the next grant with 16, then 10 after the 17
  bool ack_recovery_with_confirm_sequence = false;  // the fault: 10 carries the 17's sequence
  Duration delay{0};

  // The answer, and whether the record broke the agent's rules (the agent then resets its table,
  // answers nothing and stops).
  Answer Handle(const streamtypes::AgentRecord& r) {
    if (dead) return Answer::None();
    if (last_sequence != 0 && r.sequence != last_sequence + 1) return Reject("sequence");
    last_sequence = r.sequence;
    if (!SameIdentity(r)) return Reject("identity");
    const bool args_zero = r.args == std::array<uint32_t, 6>{} && r.kind == 0;
    switch (r.operation) {
      case st::kAgentOpGrant: {
        if (!args_zero || r.expires != 0 || machineservice::IsZero(r.connection)) return Reject("grant fields");
        if (!st::ValidGrantFlags(r.flags, base_.desktop)) return Reject("grant flags");
        const bool control = (r.flags & st::kGrantFlagControl) != 0;
        if (control != (r.controlEpoch != 0)) return Reject("grant epoch");
        const bool view = (r.flags & st::kGrantFlagViewOnly) != 0;
        if (view != (machineservice::IsZero(r.local) && machineservice::IsZero(r.enrollment))) {
          return Reject("grant ids");
        }
        if (held || slots.count(r.connection) || slots.size() >= 64) return Reject("grant table");
        slots[r.connection] = {r.flags, r.controlEpoch, r.local, r.enrollment};
        if (recover_next_grant) {
          recover_next_grant = false;
          pending_recovery = r;
          return Answer::Record(st::AgentEcho(r, st::kAgentOpCaptureRecoveryNeeded), delay);
        }
        return Ack(r);
      }
      case st::kAgentOpCaptureRecoveryConfirmed: {
        if (!pending_recovery || r.connection != pending_recovery->connection || r.controlEpoch != 0 || !args_zero) {
          return Reject("recovery");
        }
        streamtypes::AgentRecord grant = *pending_recovery;
        pending_recovery.reset();
        if (ack_recovery_with_confirm_sequence) grant.sequence = r.sequence;
        return Ack(grant);
      }
      case st::kAgentOpRetire: {
        if (!args_zero || r.flags != 0 || r.controlEpoch != 0 || !slots.count(r.connection)) return Reject("retire");
        slots.erase(r.connection);
        return Answer::Record(st::AgentEcho(r, st::kAgentOpRetired), delay);
      }
      case st::kAgentOpHold: {
        if (held || !args_zero || r.flags != 0 || !machineservice::IsZero(r.connection) || r.controlEpoch == 0 ||
            r.controlEpoch <= hold_epoch) {
          return Reject("hold");
        }
        held = true;
        hold_epoch = r.controlEpoch;
        snapshot.clear();
        for (const auto& [id, s] : slots)
          if (s.flags & st::kGrantFlagControl) snapshot[id] = s.controlEpoch;
        return Answer::Record(st::AgentEcho(r, st::kAgentOpHoldAcknowledged), delay);
      }
      case st::kAgentOpRelease: {
        if (!held || !args_zero || r.flags != 0) return Reject("release");
        if (!machineservice::IsZero(r.connection)) {
          auto it = slots.find(r.connection);
          if (it == slots.end() || !(it->second.flags & st::kGrantFlagControl) || r.controlEpoch <= it->second.controlEpoch) {
            return Reject("release connection");
          }
          it->second.controlEpoch = r.controlEpoch;
        } else {
          if (r.controlEpoch != hold_epoch) return Reject("release epoch");
          for (const auto& [id, epoch] : snapshot)
            if (slots.count(id) && slots[id].controlEpoch <= epoch) return Reject("release unmoved");
          held = false;
        }
        return Answer::Record(st::AgentEcho(r, st::kAgentOpReleaseAcknowledged), delay);
      }
      case st::kAgentOpSASAuthorize: {
        auto it = slots.find(r.connection);
        if (it == slots.end() || held || !args_zero || r.flags != 0 || !(it->second.flags & st::kGrantFlagControl) ||
            r.controlEpoch != it->second.controlEpoch || r.local != it->second.local ||
            r.enrollment != it->second.enrollment) {
          return Reject("sas");
        }
        return Answer::Record(st::AgentEcho(r, st::kAgentOpSASAcknowledged), delay);
      }
      case st::kAgentOpInput: {
        auto it = slots.find(r.connection);
        if (it == slots.end() || held || r.flags != 0 || !(it->second.flags & st::kGrantFlagControl) ||
            r.controlEpoch != it->second.controlEpoch || r.local != it->second.local ||
            r.enrollment != it->second.enrollment) {
          return Reject("input");
        }
        inputs.push_back(r);
        return Answer::None();
      }
      default:
        return Reject("operation");
    }
  }

  std::map<ConnectionID, Slot> slots;
  bool held = false;
  uint64_t hold_epoch = 0;
  std::map<ConnectionID, uint64_t> snapshot;
  std::optional<streamtypes::AgentRecord> pending_recovery;
  std::vector<streamtypes::AgentRecord> inputs;
  uint64_t last_sequence = 0;
  bool dead = false;
  std::string rejected;  // why the agent stopped; empty while it serves

 private:
  bool SameIdentity(const streamtypes::AgentRecord& r) const {
    return r.nonce == base_.nonce && r.boot == base_.boot && r.agent == base_.agent && r.revision == base_.revision &&
           r.console == base_.console && r.desktopEpoch == base_.desktopEpoch && r.desktop == base_.desktop &&
           r.installation == base_.installation && r.runtime == base_.runtime;
  }
  Answer Ack(const streamtypes::AgentRecord& grant) {
    streamtypes::AgentRecord ack = st::AgentEcho(grant, st::kAgentOpGrantAcknowledged);
    ack.args[0] = width;
    ack.args[1] = height;
    return Answer::Record(ack, delay);
  }
  Answer Reject(const char* why) {
    dead = true;
    rejected = why;
    slots.clear();
    return Answer::None();
  }
  streamtypes::AgentRecord base_;
};

class FakeAgent final : public AgentPort {
 public:
  explicit FakeAgent(FakeClock& clock, streamtypes::AgentRecord base = testing::Base())
      : protocol(base), clock_(&clock), base_(base) {
    selection.generation = 5;
    selection.desktop = st::kDesktopDefault;
    selection.facts.session = 2;
    selection.facts.state = st::kConsoleStateUnlocked;
    selection.facts.logon = 1234;
    selection.facts.userTag.fill(0x7A);
  }
  ~FakeAgent() override {
    std::lock_guard lock(io_mu_);
    for (auto& t : timers_) t->Stop();
  }

  // ---- Scripting ----
  AgentProtocol protocol;
  // Overrides the protocol when set: the answer to one record.
  std::function<Answer(const streamtypes::AgentRecord&)> script;
  // Runs while currentSelectionLocked has released mu.
  std::function<void()> during_selection;
  std::atomic<bool> child_ok{true};
  bool child_security = false;  // a child that is not current is a security failure
  std::atomic<bool> observation_ok{true};
  bool token_ok = true;
  bool stopped = false;
  bool write_fails = false;
  streamtypes::StreamConsoleSnapshot selection;
  machineservice::Instance peer{2222, 99000};

  // ---- What happened ----
  std::vector<streamtypes::AgentRecord> Sent() {
    std::lock_guard lock(io_mu_);
    return sent_;
  }
  size_t SentCount() {
    std::lock_guard lock(io_mu_);
    return sent_.size();
  }
  void ResetSent() {
    std::lock_guard lock(io_mu_);
    sent_.clear();
    inbox_.clear();
  }
  // Waits (real time, at most 10 s) until n records have been written.
  bool WaitSent(size_t n) {
    std::unique_lock lock(io_mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
  }
  std::atomic<bool> fenced{false};
  std::atomic<bool> native_failed{false};
  std::atomic<int> hard_kills{0};
  std::atomic<bool> pipe_closed{false};
  std::atomic<int> fenced_sends{0};  // records written after the fence
  std::optional<Error> security_failure;
  // The lease state the port hands out.
  struct State {
    uint64_t sequence = 0;
    std::map<ConnectionID, streamtypes::AgentRecord> leases;
    std::set<ConnectionID> retired;
    bool held = false;
    uint64_t holdEpoch = 0;
    uint32_t readyWidth = 0;
    uint32_t readyHeight = 0;
  } state;

  // Puts an unprompted message into the pipe.
  void Push(const streamtypes::AgentRecord& r) { Deliver(st::EncodeAgentRecord(r).View()); }

  // ---- AgentPort ----
  void LockPolicy() override { policy_.lock(); }
  bool TryLockPolicy() override { return policy_.try_lock(); }
  void UnlockPolicy() override { policy_.unlock(); }
  void LockMu() override { mu_.lock(); }
  bool TryLockMu() override { return mu_.try_lock(); }
  void UnlockMu() override { mu_.unlock(); }

  AgentLeases Leases() override {
    return {state.sequence, state.leases,    state.retired,   state.held,
            state.holdEpoch, state.readyWidth, state.readyHeight};
  }
  bool Stopped() override { return stopped; }
  const streamtypes::AgentRecord& Base() override { return base_; }
  machineservice::Instance PeerInstance() override { return peer; }

  // The agent object's own rule: the sequence stops short of its last values, and a write that
  // fails fences.
  Status command(streamtypes::AgentRecord& record) override {
    if (state.sequence >= st::kAgentSequenceLimit) {
      Fence();
      return Fail(machineservice::ErrAuthorityRefused());
    }
    record.sequence = ++state.sequence;
    Status written = WriteMessage(st::EncodeAgentRecord(record).View());
    if (!written) {
      Fence();
      return Fail(machineservice::IPCError("stream-agent-command-write", written.error()));
    }
    return Ok();
  }

  Result<streamtypes::AgentRecord> readReply(Duration limit) override {
    auto [ctx, cancel] = WithTimeout(Context::Background(*clock_), limit);
    Result<Bytes> bytes = ReadMessage(ctx);
    Bytes empty;
    std::optional<Error> read_error;
    if (!bytes) read_error = bytes.error();
    Result<streamtypes::AgentRecord> r =
        st::decodeStreamAgentReply(std::span<std::byte>(bytes ? *bytes : empty), read_error, base_);
    if (!r && Is(r.error(), machineservice::ErrStreamSecurityBoundary())) native_failed = true;
    return r;
  }

  Result<streamtypes::StreamConsoleSnapshot> currentSelectionLocked(Duration) override {
    mu_.unlock();
    if (during_selection) during_selection();
    mu_.lock();
    if (stopped || fenced || !childCurrent()) return Fail(machineservice::ErrAuthorityRefused());
    if (!observation_ok) return Fail(machineservice::ErrAuthorityRefused());
    return selection;
  }

  Status childCurrentError() override {
    if (fenced) return Fail(machineservice::ErrAuthorityRefused());
    if (!child_ok) {
      if (child_security) return Fail(machineservice::BoundaryRefusal());
      return Fail(machineservice::ErrAuthorityRefused());
    }
    return Ok();
  }
  bool childCurrent() override {
    Status s = childCurrentError();
    if (!s && Is(s.error(), machineservice::ErrStreamSecurityBoundary())) {
      if (!security_failure) security_failure = s.error();
      Fence();
    }
    return bool(s);
  }
  Status recheckObservation() override {
    return observation_ok ? Ok() : Status(Fail(machineservice::ErrAuthorityRefused()));
  }
  void Fence() override { fenced = true; }
  bool IsFenced() override { return fenced; }
  Status HardKill() override {
    Fence();
    ++hard_kills;
    return Ok();
  }
  void ClosePipe() override {
    std::lock_guard lock(io_mu_);
    pipe_closed = true;
    cv_.notify_all();
  }
  void SetNativeProtocolFailed() override { native_failed = true; }
  std::optional<Error> SecurityFailure() override { return security_failure; }
  const streamtypes::StreamConsoleSnapshot& Selection() override { return selection; }
  Status VerifyServiceToken() override {
    return token_ok ? Ok() : Status(Fail(machineservice::ErrAuthorityRefused()));
  }

 private:
  Status WriteMessage(ByteView bytes) {
    Result<streamtypes::AgentRecord> r = st::decodeAgentRecord(bytes);
    {
      std::lock_guard lock(io_mu_);
      if (pipe_closed || write_fails) return Fail(platform::WinError("write", platform::kErrorNoData));
      if (!r) return Fail(r.error());
      if (fenced) ++fenced_sends;
      sent_.push_back(*r);
      cv_.notify_all();
    }
    Answer a = script ? script(*r) : protocol.Handle(*r);
    if (a.kind == Answer::kNone) return Ok();
    Bytes out = a.kind == Answer::kRecord ? AsBytes(st::EncodeAgentRecord(a.record).View()) : a.bytes;
    if (a.delay <= Duration(0)) {
      Deliver(out);
    } else {
      std::lock_guard lock(io_mu_);
      timers_.push_back(clock_->AfterFunc(a.delay, [this, out] { Deliver(out); }));
    }
    return Ok();
  }

  Result<Bytes> ReadMessage(const Context& ctx) {
    std::unique_lock lock(io_mu_);
    Status ready = ctx.Wait(lock, cv_, [&] { return !inbox_.empty() || pipe_closed; });
    if (!ready) return Fail(ready.error());
    if (inbox_.empty()) return Fail(platform::WinError("read", platform::kErrorBrokenPipe));
    Bytes b = std::move(inbox_.front());
    inbox_.pop_front();
    if (b.size() > st::kAgentRecordSize) return Fail(platform::WinError("read", platform::kErrorMoreData));
    return b;
  }

  void Deliver(ByteView b) {
    std::lock_guard lock(io_mu_);
    inbox_.push_back(AsBytes(b));
    cv_.notify_all();
  }

  FakeClock* clock_;
  streamtypes::AgentRecord base_;
  std::mutex policy_;
  std::mutex mu_;
  std::mutex io_mu_;
  std::condition_variable_any cv_;
  std::deque<Bytes> inbox_;
  std::vector<streamtypes::AgentRecord> sent_;
  std::vector<std::shared_ptr<Timer>> timers_;
};

// The sharing authority's answers, scripted: each call takes the next answer (the last repeats).
class FakeGrantAuthority final : public GrantAuthority {
 public:
  std::vector<bool> connection_lease{true};
  bool stream_lease = true;
  int connection_calls = 0;

  Status StreamConnectionLease(const machineservice::Instance&, const machineservice::StreamGrantRequest&,
                               const machineservice::Frame&) override {
    std::lock_guard lock(mu_);  // callers on several threads
    size_t i = std::min<size_t>(size_t(connection_calls), connection_lease.size() - 1);
    ++connection_calls;
    return connection_lease[i] ? Ok() : Status(Fail(machineservice::ErrAuthorityRefused()));
  }
  Status StreamLeaseCurrent(const machineservice::Instance&, const machineservice::Frame&) override {
    return stream_lease ? Ok() : Status(Fail(machineservice::ErrAuthorityRefused()));
  }

 private:
  std::mutex mu_;
};

inline constexpr machineservice::Instance kRuntime{5150, 808080};
inline const ConnectionID kStandby = ID(0x51);

inline std::vector<uint32_t> Operations(const std::vector<streamtypes::AgentRecord>& sent) {
  std::vector<uint32_t> ops;
  for (const streamtypes::AgentRecord& r : sent) ops.push_back(r.operation);
  return ops;
}

// The stream worker of the pixel hand-over.
class FakePixelWorker final : public PixelWorker {
 public:
  bool check_ok = true;
  bool in_job = true;
  Status Check() override { return check_ok ? Ok() : Status(Fail(machineservice::ErrAuthorityRefused())); }
  Status CurrentInJob() override { return in_job ? Ok() : Status(Fail(machineservice::ErrAuthorityRefused())); }
};

// A real sealed frame section behind the pixel source.
class SectionPixels final : public PixelSource {
 public:
  explicit SectionPixels(size_t size = 4096) {
    Result<platform::FrameSection> s = platform::FrameSection::Create(size);
    if (s) {
      section.emplace(std::move(*s));
      (void)section->SealForReaders();
    }
  }
  Result<durable::UniqueFd> ReadOnlyPixels() override {
    if (!section) return Fail(machineservice::ErrAuthorityRefused());
    return section->ReadOnlyDescriptor();
  }
  std::optional<platform::FrameSection> section;
};

class AgentFixture : public ::testing::Test {
 public:
  Status Standby(const ConnectionID& id = kStandby) {
    return GrantStreamStandby(agent, ctx, authority, kRuntime, false, binding, id);
  }
  GrantAttendedResult Attend(uint8_t n, bool renew = false) {
    return GrantAttendedConnection(agent, ctx, &authority, kRuntime, renew, binding, Request(n));
  }
  // The agent's slots and the broker's leases name the same connections, with the same epochs.
  void ExpectAgentAgrees() {
    std::vector<ConnectionID> broker, at_agent;
    for (const auto& [id, lease] : agent.state.leases) {
      broker.push_back(id);
      auto slot = agent.protocol.slots.find(id);
      if (slot != agent.protocol.slots.end()) {
        EXPECT_EQ(slot->second.controlEpoch, lease.controlEpoch);
      }
    }
    for (const auto& [id, slot] : agent.protocol.slots) at_agent.push_back(id);
    EXPECT_EQ(broker, at_agent);
    EXPECT_EQ(agent.state.held, agent.protocol.held);
    EXPECT_EQ(agent.protocol.rejected, "");
  }

  FakeClock clock;
  FakeAgent agent{clock};
  FakeGrantAuthority authority;
  Context ctx = Context::Background(clock);
  machineservice::Frame binding = BindingOf(agent.Base());
};

}  // namespace kiv::host::broker::testing
