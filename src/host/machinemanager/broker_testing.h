// A scripted broker for the machine manager's tests: real broker pipes in a temporary
// namespace, each connection greeted with a hello frame and each request answered by the
// test's script, every request recorded; plus a package and a machine made of test parts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/machinemanager/manager.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::machinemanager::testing {

namespace ms = host::machineservice;

// uid 0 is "S-1-5-18", any other uid N "S-1-5-21-1-2-3-N"; every process holds "S-1-5-11".
class TableIdentity final : public ms::PipeIdentity {
 public:
  Result<std::vector<Principal>> Resolve(std::string_view sid) const override {
    using K = Principal::Kind;
    if (sid == "S-1-5-18") return std::vector<Principal>{{K::User, 0}};
    if (sid == "S-1-5-11") return std::vector<Principal>{{K::Everyone, 0}};
    std::string_view prefix = "S-1-5-21-1-2-3-";
    if (sid.substr(0, prefix.size()) != prefix) return Fail(Error::New("unknown SID"));
    return std::vector<Principal>{{K::User, static_cast<uint32_t>(std::stoul(std::string(sid.substr(prefix.size()))))}};
  }
  Result<std::string> UserSID(uid_t uid) const override {
    return uid == 0 ? std::string("S-1-5-18") : "S-1-5-21-1-2-3-" + std::to_string(uid);
  }
  Result<std::vector<std::string>> SIDsOf(const platform::PeerCredentials& peer) const override {
    return std::vector<std::string>{*UserSID(peer.uid), "S-1-5-11"};
  }
};

// The pipe's server is this process, taken as the broker.
inline ms::ServerAuth SelfAuth() {
  return [](pid_t pid) -> Result<ms::ServerIdentity> {
    ms::ServerIdentity s;
    s.pid = static_cast<uint32_t>(pid);
    s.start = 1;
    s.identity = ms::ConsoleIdentity{"S-1-5-18", "S-1-5-5-0-999", 0, 0x3e7};
    s.elevated = true;
    s.alive = [] { return true; };
    return s;
  };
}

// One request as the broker saw it.
struct Seen {
  std::string pipe;
  ms::Frame frame;
  ms::PublicDetail body;
  int connection = 0;
  MonoTime at;  // on the machine's clock
};

// The script's answer: the frame's fields the broker sets (Operation, RequestID, Epoch and a
// fresh Challenge are filled in unless raw), and the body for an operation that carries one.
struct Answer {
  ms::Frame frame;
  ms::PublicDetail body;
  bool raw = false;             // send frame exactly as given
  bool hang_up = false;         // close the connection instead of answering
  std::optional<Bytes> raw_body;  // a raw message after the frame (private replies)
};
using Script = std::function<Answer(const std::string& pipe, const ms::Frame& request)>;

class ScriptedBroker {
 public:
  ScriptedBroker() {
    char tmpl[] = "/tmp/kmmXXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env.root = root_;
    env.identity = &identity_;
  }
  ~ScriptedBroker() { Stop(); std::filesystem::remove_all(root_); }

  // Serves a pipe name with four instances; hello is each connection's hello frame.
  void Serve(std::string_view name, ms::Frame hello = Hello()) {
    auto made = ms::NewServerPipes(env, name, {"S-1-5-11"}, "S-1-5-18", 4);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    for (auto& p : *made) {
      ms::ServerPipe* raw = p.get();
      pipes_.push_back(std::move(p));
      threads_.emplace_back([this, raw, name = std::string(name), hello] { Loop(*raw, name, hello); });
    }
  }
  void Stop() {
    stop_ = true;
    for (auto& p : pipes_) p->Close();
    for (auto& t : threads_) t.join();
    threads_.clear();
    pipes_.clear();
  }
  void SetScript(Script s) {
    std::lock_guard<std::mutex> l(mu_);
    script_ = std::move(s);
  }
  void SetClock(Clock* clock) { clock_ = clock; }
  std::vector<Seen> Requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  std::vector<Seen> Requests(ms::Operation op) const {
    std::vector<Seen> out;
    for (const Seen& s : Requests()) {
      if (s.frame.Operation == op) out.push_back(s);
    }
    return out;
  }
  int Connections() const { return connections_.load(); }

  static ms::Frame Hello() {
    ms::Frame h;
    h.Operation = ms::kOpHello;
    h.Epoch.fill(0xE1);
    h.Challenge.fill(0xC1);
    h.Revision = 7;
    h.Generation = 3;
    h.Flags = ms::kFlagStatusFrame;
    return h;
  }
  // A status answer with a phase value, mode, flags and pairing count.
  static Answer StatusAnswer(uint64_t value, ms::Mode mode = 0, uint32_t flags = ms::kFlagStatusFrame,
                             uint64_t paired = 0) {
    Answer a;
    a.frame.Value = value;
    a.frame.Mode = mode;
    a.frame.Flags = flags;
    a.frame.Sequence = paired;
    return a;
  }

  ms::PipeEnvironment env;

 private:
  void Loop(ms::ServerPipe& pipe, const std::string& name, const ms::Frame& hello) {
    while (!stop_) {
      if (!pipe.Accept()) continue;
      const int connection = ++connections_;
      ms::Frame last = hello;
      if (!pipe.WriteFrame(hello, std::chrono::seconds(2))) {
        pipe.Disconnect();
        continue;
      }
      uint8_t challenge = 0x10;
      for (;;) {
        auto req = pipe.ReadFrame(std::chrono::seconds(5));
        if (!req) break;
        ms::PublicDetail body;
        if (ms::HasPublicBody(req->Operation)) {
          auto b = pipe.ReadPublic();
          if (!b) break;
          body = *b;
        } else if (req->Value > 0 && (req->Operation == 16 || req->Operation == 17 || req->Operation == 23)) {
          size_t left = req->Value;
          Bytes whole;
          while (left > 0) {
            auto m = pipe.ReadMessage(ms::kPrivateMessageSize, std::chrono::seconds(2));
            if (!m) break;
            whole.insert(whole.end(), m->begin(), m->end());
            {
              std::lock_guard<std::mutex> l(mu_);
              private_sizes_.push_back(m->size());
            }
            left -= std::min(left, m->size());
          }
          std::lock_guard<std::mutex> l(mu_);
          last_private_ = whole;
        }
        Script script;
        {
          std::lock_guard<std::mutex> l(mu_);
          script = script_;
          seen_.push_back(Seen{name, *req, body, connection, clock_->Monotonic()});
        }
        Answer a = script ? script(name, *req) : Answer{};
        if (a.hang_up) break;
        ms::Frame reply = a.frame;
        if (!a.raw) {
          reply.Operation = req->Operation;
          reply.RequestID = req->RequestID;
          reply.Epoch = last.Epoch;
          reply.Revision = last.Revision;
          reply.Generation = last.Generation;
          reply.Challenge.fill(++challenge);
        }
        if (!pipe.WriteFrame(reply, std::chrono::seconds(2))) break;
        last = reply;
        if (ms::HasPublicBody(req->Operation)) {
          if (!pipe.WritePublic(a.body)) break;
        } else if (a.raw_body) {
          if (!pipe.WriteMessage(*a.raw_body)) break;
        }
      }
      pipe.Disconnect();
    }
  }

 public:
  Bytes LastPrivateBody() const {
    std::lock_guard<std::mutex> l(mu_);
    return last_private_;
  }
  std::vector<size_t> PrivateSizes() const {
    std::lock_guard<std::mutex> l(mu_);
    return private_sizes_;
  }

 private:
  std::vector<size_t> private_sizes_;
  Bytes last_private_;
  TableIdentity identity_;
  std::string root_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<std::unique_ptr<ms::ServerPipe>> pipes_;
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  Script script_;
  std::vector<Seen> seen_;
  Clock* clock_ = &SystemClock();
};

class FakePackage final : public MachinePackage {
 public:
  explicit FakePackage(std::string dir = "/opt/kiv/package") : dir_(std::move(dir)) {}
  const std::string& Directory() const override { return dir_; }
  std::string Scope() const override { return scope; }
  ms::ID16 InstallationID() const override { return installation; }
  Status RequireMember(std::string_view member) const override {
    for (const std::string& m : members) {
      if (m == member) return Ok();
    }
    return Fail(ms::ErrAuthorityRefused());
  }
  Result<TransactionFacts> UpdateTransaction() const override {
    if (!transaction) return Fail(Error::New("no update transaction"));
    return *transaction;
  }
  bool MaintenanceExclusive() const override { return false; }

  std::string scope = "interactive-v1";
  ms::ID16 installation{};
  std::vector<std::string> members{"KIVHostMaintenance.exe", "KIVHostPreview.exe", "kiv-ruri.exe"};
  std::optional<TransactionFacts> transaction;

 private:
  std::string dir_;
};

// A machine over a scripted broker: every part a test may replace.
struct TestMachine {
  explicit TestMachine(ScriptedBroker& broker, Clock& clock = SystemClock())
      : lifetime(WithCancel(Context::Background(clock))) {
    broker.SetClock(&clock);
    sys.lifetime = lifetime.first;
    sys.normal_token = [this]() -> Status { return local_system ? Status(Fail(ms::ErrAuthorityRefused())) : Ok(); };
    sys.open_package = [this]() -> Result<std::unique_ptr<MachinePackage>> {
      ++opened;
      if (package_error) return Fail(*package_error);
      return std::unique_ptr<MachinePackage>(std::make_unique<FakePackage>(package));
    };
    sys.pipes = broker.env;
    sys.server_auth = [](const MachinePackage&, std::string_view) { return SelfAuth(); };
    sys.gate = &gate;
    sys.report_off = [this](bool information, const authority::OFFCause& cause) {
      std::lock_guard<std::mutex> l(mu);
      events.push_back(cause.Path + (information ? ":info" : ":error"));
    };
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }

  std::pair<Context, Canceler> lifetime;
  StatusReadGate gate;
  MachineSystem sys;
  FakePackage package;
  std::optional<Error> package_error;
  bool local_system = false;
  std::atomic<int> opened{0};
  std::mutex mu;
  std::vector<std::string> events;
};

// A broker that is off until started, serving after a start, off again after a stop.
struct SharingBroker {
  std::atomic<uint64_t> phase{1};
  std::atomic<int> pending_starts{0};
  std::atomic<bool> stop_reaches_off{true};
  Answer operator()(const std::string&, const ms::Frame& req) {
    switch (req.Operation) {
      case ms::kOpStatusQuery:
        return ScriptedBroker::StatusAnswer(phase.load(), phase == 1 ? 0 : 1,
                                            ms::kFlagStatusFrame | (phase == 1 ? 0 : ms::kFlagServing));
      case ms::kOpStartSharing: {
        Answer a;
        if (pending_starts > 0) {
          --pending_starts;
          a.frame.Flags = ms::kFlagPending;
        } else {
          phase = 5;
        }
        return a;
      }
      case ms::kOpStopSharing:
        if (stop_reaches_off) phase = 1;
        return {};
      default:
        return {};
    }
  }
};

// The runtime record with its hooks recording into texts.
struct RecordingRuntime {
  RecordingRuntime() {
    runtime.Machine = true;
    runtime.StreamConsentVersion = 1;
    runtime.Admission = [this]() -> Result<uint32_t> {
      ++admissions;
      if (refuse_admission) return Fail(Error::New("console admission refused"));
      return 1u;
    };
    runtime.Phase = [this](std::string_view p) {
      std::lock_guard<std::mutex> l(mu);
      published.push_back("phase=" + std::string(p));
    };
    runtime.Facts = [this](std::string_view k, std::string_view v) {
      std::lock_guard<std::mutex> l(mu);
      published.push_back(std::string(k) + "=" + std::string(v));
    };
  }
  std::vector<std::string> Published() {
    std::lock_guard<std::mutex> l(mu);
    return published;
  }
  PreviewRuntime runtime;
  std::atomic<int> admissions{0};
  bool refuse_admission = false;
  std::mutex mu;
  std::vector<std::string> published;
};

}  // namespace kiv::host::machinemanager::testing
