// A scripted broker for the ingress client's tests: the broker's two Stream pipes served on a
// thread of the test (the worker's answers on the ingress pipe included), each knob of the
// script spoiling one step, and a package whose service proofs the script decides.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/refusal.h"
#include "host/linkpipes/streamingress.h"
#include "platform/pipe/pipe.h"

namespace kiv::host::linkpipes::ingresstest {

namespace ms = host::machineservice;
using namespace std::chrono_literals;

constexpr uint64_t kBrokerStart = 111;
constexpr uint64_t kWorkerStart = 222;
constexpr uint32_t kWorkerPid = 4242;

inline ms::Frame Request() {
  ms::Frame f;
  f.Operation = 1;
  f.Mode = 2;
  f.Epoch[0] = 7;
  f.RequestID[3] = 9;
  f.Revision = 5;
  f.Generation = 6;
  return f;
}

inline ms::Nonce WorkerID() {
  ms::Nonce n{};
  n[0] = 0xAB;
  return n;
}

inline ms::Nonce Instance() {
  ms::Nonce n{};
  n[15] = 0x42;
  return n;
}

// What the broker (and the worker behind the ingress pipe) answer, each knob spoiling one step.
struct Script {
  ms::Frame request = Request();
  bool token_ok = true;
  bool serve_control = true;
  bool broker_role = true;
  uint64_t window = 3000;
  size_t record_size = 32;
  bool record_tail = false;
  bool zero_instance = false;
  uint64_t worker_start = kWorkerStart;
  bool ingress_other_broker = false;
  bool ingress_binding_differs = false;
  bool primed_sequence = false;
  uint64_t first_lease = 1500;
};

inline std::array<std::byte, ms::kFrameSize> Bytes128(const ms::Frame& f) { return f.Encode(); }

class TestPackage final : public StreamIngressPackage {
 public:
  TestPackage(std::string root, FakeClock& clock, Script& script) : root_(std::move(root)), clock_(clock), s_(script) {}
  Clock& clock() override { return clock_; }
  Status VerifyServiceToken() override { return s_.token_ok ? Ok() : ms::Refused(); }
  Result<std::unique_ptr<platform::PipeHandle>> OpenClient(const Context& ctx, std::string_view name) override {
    Result<std::string> path = platform::PipePath(root_, name);
    if (!path) return Fail(path.error());
    return platform::ConnectPipe(*path, ctx);
  }
  Status VerifyPipeSecurity(std::string_view) override { return Ok(); }
  Result<StreamServerProcess> ServicePeer(std::string_view service, uint32_t pid) override {
    StreamServerProcess p;
    p.peer.Instance.PID = pid;
    if (service == kBrokerServiceName) {
      ++broker_lookups;
      p.peer.Instance.Start = kBrokerStart + ((s_.ingress_other_broker && broker_lookups == 2) ? 1 : 0);
      if (s_.broker_role) p.peer.roles.Set(ms::Role::Broker);
      p.running = [this] { return broker_running.load(); };
    } else {
      p.peer.Instance.Start = s_.worker_start;
      p.peer.roles.Set(ms::Role::Worker);
      p.running = [this] { return worker_running.load(); };
    }
    p.close = [this] {
      ++handles_closed;
      return Ok();
    };
    return p;
  }
  Result<ms::Nonce> Random() override {
    ms::Nonce n{};
    n[0] = static_cast<uint8_t>(++nonces);
    n[1] = 1;
    return n;
  }

  std::atomic<bool> broker_running{true};
  std::atomic<bool> worker_running{true};
  std::atomic<int> handles_closed{0};
  std::atomic<int> broker_lookups{0};
  std::atomic<int> nonces{0};

 private:
  std::string root_;
  FakeClock& clock_;
  Script& s_;
};

// The broker's two pipes, served on a thread of the test.
class FakeBroker {
 public:
  FakeBroker(std::string root, Script& s) : root_(std::move(root)), s_(s) {}
  ~FakeBroker() { Stop(); }

  void Start() {
    if (s_.serve_control) control_ = Make(kStreamEndpointPipe);
    ingress_ = Make(StreamIngressPipeName(Instance()));
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_.store(true);
    if (control_) (void)control_->Close();
    if (ingress_) (void)ingress_->Close();
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<int> refreshes{0};
  std::atomic<int> fences{0};
  std::atomic<uint64_t> next_lease{0};  // when set, the lease length of later grants
  std::atomic<bool> committed{false};

 private:
  std::unique_ptr<platform::PipeInstance> Make(std::string_view name) {
    platform::PipeServerOptions o;
    o.path = *platform::PipePath(root_, name);
    o.access = platform::PipeAccess{0, 0, {0}, {}};
    auto inst = platform::PipeInstance::Create(o);
    EXPECT_TRUE(inst.has_value());
    return inst ? std::move(*inst) : nullptr;
  }
  Result<ms::Frame> Read(platform::PipeHandle& p) {
    std::array<std::byte, ms::kFrameSize> buf{};
    auto m = p.Read(buf, Context::Background(), 10s);
    if (!m) return Fail(m.error());
    return ms::Decode(ByteView(buf.data(), m->size));
  }
  bool Write(platform::PipeHandle& p, ByteView b) { return p.Write(b, Context::Background(), 2s).has_value(); }
  bool Write(platform::PipeHandle& p, const ms::Frame& f) {
    auto b = Bytes128(f);
    return Write(p, ByteView(b.data(), b.size()));
  }

  void Run() {
    if (!control_ || !control_->Accept(Context::Background(), 10s)) return;
    auto req = Read(*control_);
    if (!req) return;
    ms::Frame binding = *req;
    binding.Flags = 4;
    binding.Challenge = WorkerID();
    binding.Sequence = kWorkerPid;
    binding.Value = kWorkerStart;
    binding.Window = s_.window;
    if (!Write(*control_, binding)) return;
    std::vector<std::byte> record(s_.record_size, std::byte{0});
    std::memcpy(record.data(), "KIVSE001", std::min<size_t>(8, record.size()));
    if (!s_.zero_instance && record.size() >= 24) {
      const ms::Nonce inst = Instance();
      std::memcpy(record.data() + 8, inst.data(), 16);
    }
    if (s_.record_tail && record.size() >= 32) record[31] = std::byte{1};
    if (!Write(*control_, ByteView(record.data(), record.size()))) return;
    if (!ingress_->Accept(Context::Background(), 10s)) return;
    if (!Read(*ingress_)) return;
    ms::Frame again = binding;
    if (s_.ingress_binding_differs) again.Revision += 1;
    if (!Write(*ingress_, again)) return;
    if (!Read(*ingress_)) return;  // the bound ack
    ms::Frame primed = binding;
    primed.Flags = 1;
    primed.Sequence = s_.primed_sequence ? 1 : 0;
    primed.Value = primed.Window = 0;
    if (!Write(*ingress_, primed)) return;
    // The worker answers the commit on its own task; the broker serves refreshes and fences.
    std::thread worker([this, binding] {
      auto commit = Read(*ingress_);
      if (!commit || commit->Flags != 2) return;
      ms::Frame done = binding;
      done.Flags = 3;
      done.Sequence = done.Value = done.Window = 0;
      committed.store(Write(*ingress_, done));
    });
    uint64_t lease = s_.first_lease;
    while (!stop_.load()) {
      auto f = Read(*control_);
      if (!f) break;
      if (f->Flags == 9) {
        ++fences;
        continue;
      }
      if (f->Flags != 6) break;
      ++refreshes;
      ms::Frame grant = binding;
      grant.RequestID = f->RequestID;
      grant.Window = next_lease.load() != 0 ? next_lease.load() : lease;
      if (!Write(*control_, grant)) break;
    }
    ingress_->CancelPending();
    worker.join();
  }

  std::string root_;
  Script& s_;
  std::unique_ptr<platform::PipeInstance> control_;
  std::unique_ptr<platform::PipeInstance> ingress_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace kiv::host::linkpipes::ingresstest
