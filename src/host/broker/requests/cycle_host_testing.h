// The request cycle's host for tests and benchmarks: a host over a real authority with fakes,
// and a raw client that writes any frame it is told to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto/crypto.h"
#include "host/authority/fakes_testing.h"
#include "host/broker/requests/cycle.h"
#include "host/broker/requests/requests_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker::testing {

inline const machineservice::ConsoleIdentity kOwner{"S-1-5-21-10-20-30-1001", "S-1-5-5-0-77", 1, 77};
inline const std::string kRuntimeSID = "S-1-5-80-1-2-3-4-5";

// uid 0 is "S-1-5-18", any other uid N "S-1-5-21-1-2-3-N"; every process holds "S-1-5-11".
class TestPipeIdentity final : public machineservice::PipeIdentity {
 public:
  Result<std::vector<Principal>> Resolve(std::string_view sid) const override {
    using K = Principal::Kind;
    if (sid == "S-1-5-18") return std::vector<Principal>{{K::User, 0}};
    if (sid == "S-1-5-11") return std::vector<Principal>{{K::Everyone, 0}};
    return Fail(Error::New("unknown SID"));
  }
  Result<std::string> UserSID(uid_t uid) const override {
    return uid == 0 ? std::string("S-1-5-18") : "S-1-5-21-1-2-3-" + std::to_string(uid);
  }
  Result<std::vector<std::string>> SIDsOf(const platform::PeerCredentials& peer) const override {
    return std::vector<std::string>{*UserSID(peer.uid), "S-1-5-11"};
  }
};

// The broker object and the parts of other modules, faked in one: Modules() gives it as the
// cycle's modules.
class FakeHost final : public RequestHost, public UpdateRequests, public StreamRetirements, public StreamRequests {
 public:
  RequestModules Modules() { return {.updates = this, .retirements = this, .stream = this}; }
  explicit FakeHost(const authority::Policy& p) : policy_(p) {
    authority::AuthorityOptions o;
    o.clock = &fake_clock;
    o.runner = &runner;
    auto made = authority::Authority::NewAuthority(&store, &effects, p, o);
    if (!made) std::abort();
    authority_ = std::move(*made);
    console.Identity = kOwner;
    console.Usable = true;
    console.Certain = true;
  }
  ~FakeHost() override {
    for (auto& t : tasks_) t.join();
    runner.RunAll();
  }

  Clock& clock() override { return fake_clock; }
  authority::Authority& authority() override { return *authority_; }
  const authority::Policy& policy() override { return policy_; }
  sync::RankedMutex& mu() override { return mu_; }
  const machineservice::TokenSource& tokens() override { return token_source; }
  Status Random(std::span<uint8_t> out) override {
    if (random_fails) return Fail(Error::New("no randomness"));
    crypto::RandomFill(std::as_writable_bytes(out));
    return Ok();
  }
  void ReportIPCFailure(machineservice::Endpoint, const Error& err) override {
    std::lock_guard l(report_mu_);
    reports_.push_back(machineservice::IPCCheckOf(err));
  }
  void ReportOFFLevel(bool, const authority::OFFCause& cause) override {
    std::lock_guard l(report_mu_);
    off_paths_.push_back(cause.Path);
  }
  bool currentOperator(std::string_view) override { return false; }
  Result<machineservice::ConsoleFacts> requestConsoleStateObserved(machineservice::Endpoint, machineservice::Operation,
                                                                   const machineservice::StepCallback& step) override {
    if (console_stages && step) {
      for (const std::string& stage : console_stages()) step(stage);
    }
    return console;
  }
  // The stages a request's console observation reports through the request's step reporter.
  std::function<std::vector<std::string>()> console_stages;
  Result<machineservice::ConsoleFacts> consoleStateObserved() override { return console; }
  Result<machineservice::ConsoleFacts> StreamConsoleCurrent(Time) override { return console; }
  bool NativeRDPPreference() override { return preference; }
  Status SetNativeRDPPreference(bool on) override {
    preference = on;
    return Ok();
  }
  Result<std::string> MaintenancePhase() override { return maintenance_phase; }
  RuntimePrepared prepareRuntime() override { return prepared; }
  void stopAuthority(bool hard, const authority::OFFCause& cause) override {
    (void)authority_->StopWithCause(hard, cause);
  }
  Status stopLocalAuthority(machineservice::Endpoint, const std::function<void()>& retire) override {
    retire();
    stops++;
    return stop_result;
  }
  std::optional<machineservice::Peer> RuntimeLocked() override { return runtime; }
  Result<machineservice::Peer> AttachRuntimeProcess(uint32_t pid) override {
    auto opened = machineservice::processPeer(token_source, pid, 0, false);
    if (!opened) return Fail(opened.error());
    if (opened->peer.Identity.SID != kRuntimeSID) return Fail(machineservice::IPCError("runtime-instance"));
    proved_ = opened->peer;
    return opened->peer;
  }
  void KeepRuntimeLocked(bool keep) override {
    if (keep) runtime = proved_;
    proved_.reset();
  }
  bool TakeBootAttemptLocked() override { return !std::exchange(boot_attempted_, true); }
  // The runtime's exit handled: forgotten (call with mu held or while nothing serves).
  void ReleaseRuntime() {
    std::lock_guard l(mu_);
    if (runtime) authority_->Detach(runtime->Instance);
    runtime.reset();
  }
  bool updateFenced() override { return fenced; }
  void Go(std::function<void()> fn) override {
    std::lock_guard l(report_mu_);
    tasks_.emplace_back([fn = std::move(fn), this] {
      fn();
      std::lock_guard done(report_mu_);
      boots++;
      tasks_done_.notify_all();
    });
  }
  // The tasks handed to Go so far (the boot is the only one the cycle starts).
  size_t TasksStarted() {
    std::lock_guard l(report_mu_);
    return tasks_.size();
  }
  // Waits (on the real clock, bounded) until n tasks have run to their end.
  bool WaitBoots(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(report_mu_);
    return tasks_done_.wait_for(l, limit, [&] { return boots.load() >= n; });
  }
  std::optional<machineservice::Instance> BadgeInstanceLocked() override { return badge; }
  Status ListenerObserved(machineservice::Mode mode, const std::function<void(std::string_view)>&) override {
    std::lock_guard l(report_mu_);
    listener_modes_.push_back(mode);
    return Ok();
  }
  // The modes whose listener the cycle asked to be proven, in order.
  std::vector<machineservice::Mode> ListenerModes() {
    std::lock_guard l(report_mu_);
    return listener_modes_;
  }
  Status UpdateCommand(const Context&, std::string_view action, const machineservice::PublicDetail&,
                       const machineservice::Peer&) override {
    std::lock_guard l(report_mu_);
    update_actions.push_back(std::string(action));
    return Ok();
  }
  json::Value UpdateStatus() override { return update_status; }
  Status RetireStreamConnection(const Context& ctx, const machineservice::Instance& runtime_instance,
                                const machineservice::Frame& request) override {
    std::lock_guard l(report_mu_);
    stream_retirements.push_back({31, runtime_instance, request, ctx.Deadline().has_value()});
    return stream_retire_result;
  }
  Status RetireStreamSessionWorker(const Context& ctx, const machineservice::Instance& runtime_instance,
                                   const machineservice::Frame& request) override {
    std::lock_guard l(report_mu_);
    stream_retirements.push_back({30, runtime_instance, request, ctx.Deadline().has_value()});
    return stream_retire_result;
  }

  Status StreamGrant(const Context&, const machineservice::Peer&, const machineservice::Frame& request,
                     const machineservice::StreamGrantRequest& grant) override {
    if (on_grant) on_grant();
    std::lock_guard l(report_mu_);
    grants.push_back({request, grant});
    return grant_result;
  }
  machineservice::SASResult RequestStreamSAS(const Context&, const machineservice::Peer&,
                                             const machineservice::Frame& request) override {
    std::lock_guard l(report_mu_);
    sas_requests.push_back(request);
    return sas_result;
  }
  machineservice::PublicDetail StreamDesktopDetail(const machineservice::Peer&, const machineservice::Frame&,
                                                   const machineservice::SASResult& sas) override {
    machineservice::PublicDetail d;
    d.StreamSAS.Set(sas);
    return d;
  }
  Status DeviceRevokeCommand(machineservice::Operation op, const machineservice::Peer&,
                             const machineservice::PublicDetail&) override {
    std::lock_guard l(report_mu_);
    revoke_ops.push_back(op);
    return revoke_result;
  }
  void FinishDeviceRevokeReply(const std::optional<authority::DeviceRevokeTicket>& ticket) override {
    std::lock_guard l(report_mu_);
    revoke_replies.push_back(ticket.has_value());
  }

  auto Grants() {
    std::lock_guard l(report_mu_);
    return grants;
  }
  std::vector<machineservice::Frame> SASRequests() {
    std::lock_guard l(report_mu_);
    return sas_requests;
  }
  std::vector<machineservice::Operation> RevokeOps() {
    std::lock_guard l(report_mu_);
    return revoke_ops;
  }
  // The reply ends seen, once there are n of them (the end runs after the reply was written,
  // so the client may read the reply first); waits on the real clock, at most 2 s.
  std::vector<bool> RevokeReplies(size_t n) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard l(report_mu_);
        if (revoke_replies.size() >= n) return revoke_replies;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard l(report_mu_);
    return revoke_replies;
  }

  std::vector<std::string> Reports() {
    std::lock_guard l(report_mu_);
    return reports_;
  }
  std::vector<std::string> OFFPaths() {
    std::lock_guard l(report_mu_);
    return off_paths_;
  }

  FakeClock fake_clock{Time::FromUnixSeconds(1'800'000'000)};
  authority::testing::ManualRunner runner;
  authority::testing::FakeStore store;
  authority::testing::FakeEffects effects;
  StatedTokens token_source;
  machineservice::ConsoleFacts console;
  std::atomic<bool> random_fails{false};
  bool preference = false;
  std::string maintenance_phase = "off";
  RuntimePrepared prepared;
  Status stop_result = Ok();
  std::atomic<int> stops{0};
  std::atomic<int> boots{0};
  bool fenced = false;
  std::optional<machineservice::Instance> badge;
  std::optional<machineservice::Peer> runtime;
  json::Value update_status;
  std::vector<std::string> update_actions;
  // The Stream retirements asked (operation, runtime, request, whether the context had a deadline).
  struct StreamRetirement {
    machineservice::Operation op;
    machineservice::Instance runtime;
    machineservice::Frame request;
    bool deadline;
  };
  std::vector<StreamRetirement> stream_retirements;
  Status stream_retire_result = Ok();
  // The grants asked (request and record), what runs inside one, and its answer.
  struct Grant {
    machineservice::Frame request;
    machineservice::StreamGrantRequest grant;
  };
  std::vector<Grant> grants;
  std::function<void()> on_grant;
  Status grant_result = Ok();
  // The secure attention sequences asked, and their answer.
  std::vector<machineservice::Frame> sas_requests;
  machineservice::SASResult sas_result{false, "denied"};
  // The device revoke operations that reached the host, its answer, and the reply ends it saw
  // (whether each carried a ticket).
  std::vector<machineservice::Operation> revoke_ops;
  Status revoke_result = Ok();
  std::vector<bool> revoke_replies;

 private:
  std::optional<machineservice::Peer> proved_;
  bool boot_attempted_ = false;
  authority::Policy policy_;
  std::unique_ptr<authority::Authority> authority_;
  sync::RankedMutex mu_{6, "test.broker.mu"};
  std::mutex report_mu_;
  std::vector<machineservice::Mode> listener_modes_;  // under report_mu_
  std::condition_variable tasks_done_;
  std::vector<std::string> reports_;
  std::vector<std::string> off_paths_;
  std::vector<std::thread> tasks_;
};

// A client that writes whatever frame it is given, echoing the last reply by default.
class RawClient {
 public:
  static std::unique_ptr<RawClient> Connect(const machineservice::PipeEnvironment& env, std::string_view name) {
    auto path = platform::PipePath(env.root, name);
    if (!path) return nullptr;
    auto handle = platform::ConnectPipe(*path, Context::Background(), std::chrono::seconds(2));
    // Every instance busy (or not yet accepting): tried again, as the pipe client does.
    for (int tries = 0; !handle && platform::IsWinError(handle.error(), platform::kErrorPipeBusy) && tries < 200;
         ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      handle = platform::ConnectPipe(*path, Context::Background(), std::chrono::seconds(2));
    }
    if (!handle) {
      std::fprintf(stderr, "connect: %s\n", handle.error().Text().c_str());
      return nullptr;
    }
    auto c = std::unique_ptr<RawClient>(new RawClient);
    c->pipe_ = std::make_unique<machineservice::Pipe>(std::move(*handle), SystemClock());
    auto hello = c->pipe_->ReadFrame(std::chrono::seconds(2));
    if (!hello) {
      std::fprintf(stderr, "hello: %s\n", hello.error().Text().c_str());
      return nullptr;
    }
    c->hello_ = *hello;
    return c;
  }
  const machineservice::Frame& hello() const { return hello_; }
  machineservice::Pipe& pipe() { return *pipe_; }

  // A request that echoes `echo` (the last reply when none).
  machineservice::Frame Request(machineservice::Operation op, machineservice::Mode mode = 0, uint64_t sequence = 0,
                                uint64_t value = 0, uint64_t window = 0, uint32_t flags = 0,
                                const std::optional<machineservice::Frame>& echo = std::nullopt) const {
    const machineservice::Frame& h = echo ? *echo : hello_;
    machineservice::Frame r;
    r.Operation = op;
    r.Mode = mode;
    r.Epoch = h.Epoch;
    r.Challenge = h.Challenge;
    r.Revision = h.Revision;
    r.Generation = h.Generation;
    r.Sequence = sequence;
    r.Value = value;
    r.Window = window;
    r.Flags = flags;
    crypto::RandomFill(std::as_writable_bytes(std::span<uint8_t>(r.RequestID)));
    return r;
  }
  // Writes the frame (and a body), reads the reply frame, which becomes the hello.
  Result<machineservice::Frame> Send(const machineservice::Frame& request,
                                     const std::optional<machineservice::PublicDetail>& body = std::nullopt) {
    if (Status s = pipe_->WriteFrame(request, std::chrono::seconds(2)); !s) return Fail(s.error());
    if (body) {
      if (Status s = pipe_->WritePublic(*body); !s) return Fail(s.error());
    }
    auto reply = pipe_->ReadFrame(std::chrono::seconds(3));
    if (reply) hello_ = *reply;
    return reply;
  }
  Result<machineservice::PublicDetail> ReadBody() { return pipe_->ReadPublic(); }

 private:
  RawClient() = default;
  std::unique_ptr<machineservice::Pipe> pipe_;
  machineservice::Frame hello_;
};

}  // namespace kiv::host::broker::testing
