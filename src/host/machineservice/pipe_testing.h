// Shared by the broker pipe tests: a table identity, a server fixture and a scripted broker.
#pragma once

#include "host/machineservice/pipe.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "host/machineservice/admission.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/publicdetail.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::machineservice::pipetest {
namespace {


namespace fs = std::filesystem;

constexpr uid_t kUnusedUid = 54321;
constexpr std::string_view kRuriName = "\\\\.\\pipe\\KIVHost.Service.Ruri.v1";
constexpr std::string_view kSession = "\\\\.\\pipe\\KIVHost.Service.Session.7.v1";

// uid 0 is "S-1-5-18"; any other uid N is "S-1-5-21-1-2-3-N"; a gid G is that prefix with
// 2^31 + G; every process holds "S-1-5-11", which stands for everyone.
class TableIdentity final : public PipeIdentity {
 public:
  Result<std::vector<Principal>> Resolve(std::string_view sid) const override {
    using K = Principal::Kind;
    if (sid == "S-1-5-18") return std::vector<Principal>{{K::User, 0}};
    if (sid == "S-1-5-11") return std::vector<Principal>{{K::Everyone, 0}};
    std::string_view prefix = "S-1-5-21-1-2-3-";
    if (sid.substr(0, prefix.size()) != prefix) return Fail(Error::New("unknown SID"));
    uint64_t n = std::stoull(std::string(sid.substr(prefix.size())));
    if (n >= (1ull << 31)) return std::vector<Principal>{{K::Group, static_cast<uint32_t>(n - (1ull << 31))}};
    return std::vector<Principal>{{K::User, static_cast<uint32_t>(n)}};
  }
  Result<std::string> UserSID(uid_t uid) const override {
    return uid == 0 ? std::string("S-1-5-18") : "S-1-5-21-1-2-3-" + std::to_string(uid);
  }
  Result<std::vector<std::string>> SIDsOf(const platform::PeerCredentials& peer) const override {
    return std::vector<std::string>{*UserSID(peer.uid), "S-1-5-21-1-2-3-" + std::to_string((1ull << 31) + peer.gid),
                                    "S-1-5-11"};
  }
};

const ConsoleIdentity kSystemIdentity{"S-1-5-18", "S-1-5-5-0-999", 0, 0x3e7};

ServerAuth SelfAuth() {
  return [](pid_t pid) -> Result<ServerIdentity> {
    ServerIdentity s;
    s.pid = static_cast<uint32_t>(pid);
    s.start = 1;
    s.identity = kSystemIdentity;
    s.elevated = true;
    s.alive = [pid] { return ::kill(pid, 0) == 0; };
    return s;
  };
}

Frame HelloFrame(uint64_t generation = 3) {
  Frame h;
  h.Operation = kOpHello;
  h.Epoch.fill(0xE1);
  h.Challenge.fill(0xC1);
  h.Revision = 7;
  h.Generation = generation;
  h.Flags = kFlagStatusFrame;
  return h;
}

Frame ReplyTo(const Frame& req, const Frame& status, uint8_t challenge) {
  Frame r = status;
  r.Operation = req.Operation;
  r.RequestID = req.RequestID;
  r.Challenge.fill(challenge);
  return r;
}

class BrokerPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kbXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env_.root = root_;
    env_.identity = &identity_;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<ServerPipe> Server(std::string_view name, std::vector<std::string> allowed = {"S-1-5-18"}) {
    auto pipes = NewServerPipes(env_, name, allowed, "S-1-5-18", 1);
    EXPECT_TRUE(pipes.has_value()) << (pipes ? "" : pipes.error().Text());
    return pipes ? std::move((*pipes)[0]) : nullptr;
  }

  TableIdentity identity_;
  std::string root_;
  PipeEnvironment env_;
};

// The broker side of a Ruri connection: hello, then requests admitted by AuthorizeRequest and
// answered, until the client leaves. Records each admission outcome.
struct RuriServer {
  ServerPipe* pipe;
  std::vector<std::string> outcomes;  // "ok" or the check name
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      if (!pipe->Accept()) return;
      Frame status = HelloFrame();
      if (!pipe->WriteFrame(status, std::chrono::seconds(2))) return;
      Frame last = status;
      uint8_t challenge = 0xC2;
      AdmissionPeer runtime{ConsoleIdentity{"S-1-5-80-1-2-3-4-5", "S-1-5-5-0-90", 0, 90}, {}, {Role::Runtime}};
      for (;;) {
        auto req = pipe->ReadFrame(std::chrono::seconds(5));
        if (!req) return;
        Status s = AuthorizeRequest(5, *req, last, status.Epoch, status.Revision, status.Generation, runtime, {});
        outcomes.push_back(s ? "ok" : IPCCheckOf(s.error()));
        Frame reply = ReplyTo(*req, status, challenge++);
        if (!s) reply.Flags |= kFlagRefused;
        if (!pipe->WriteFrame(reply, std::chrono::seconds(2))) return;
        last = reply;
      }
    });
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
};

// The broker side of one call: hello, the client's request frame and body (kept), the reply
// (refused when `refuse`) with `answer` as its body, then waiting until the client leaves.
struct OneCallServer {
  ServerPipe* pipe;
  bool refuse = false;
  PublicDetail answer;
  std::optional<Frame> seen_frame;
  std::optional<Bytes> seen_body;
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      if (!pipe->Accept()) return;
      Frame hello = HelloFrame();
      if (!pipe->WriteFrame(hello, std::chrono::seconds(2))) return;
      auto req = pipe->ReadFrame(std::chrono::seconds(10));
      if (!req) return;
      seen_frame = *req;
      auto body = pipe->ReadMessage(kMaxMessage, std::chrono::seconds(10));
      if (!body) return;
      seen_body = *body;
      Frame reply = ReplyTo(*req, hello, 0xC5);
      if (refuse) reply.Flags |= kFlagRefused;
      if (!pipe->WriteFrame(reply, std::chrono::seconds(2))) return;
      (void)pipe->WriteMessage(AsBytes(EncodePublicDetail(answer)));
      (void)pipe->ReadFrame(std::chrono::seconds(10));  // until the client leaves
    });
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace
}  // namespace kiv::host::machineservice::pipetest
