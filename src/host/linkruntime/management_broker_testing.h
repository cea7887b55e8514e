// The broker's Ruri.Management.v1 pipe as the pairing tests stand it in, with two instances.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "host/authority/authority.h"
#include "host/linkruntime/importslot.h"
#include "host/machineservice/admission.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/pipe_testing.h"
#include "host/machineservice/publicdetail.h"

namespace kiv::host::linkruntime::testing {

// Each client gets the hello, then every request is checked against the broker's fresh-scope
// rules of its operation (a refused one is answered refused) and answered with a body; the
// pairing authorization (operation 28) echoes the authorization it was sent unless told
// otherwise. Records each request's operation, mode and connection.
class ManagementBroker {
 public:
  enum class Echo { Same, None, Other };
  explicit ManagementBroker(machineservice::PipeEnvironment& env, Echo echo = Echo::Same) : echo_(echo) {
    auto pipes = machineservice::NewServerPipes(env, kManagementPipeName, {"S-1-5-18"}, "S-1-5-18", 2);
    EXPECT_TRUE(pipes) << (pipes ? "" : pipes.error().Text());
    if (!pipes) return;
    for (auto& p : *pipes) {
      machineservice::ServerPipe* pipe = p.get();
      servers_.push_back(std::move(p));
      threads_.emplace_back([this, pipe] { Serve(*pipe); });
    }
  }
  ~ManagementBroker() {
    for (auto& s : servers_) s->Close();
    for (auto& t : threads_) t.join();
  }
  // "op/mode/connection" of each request, connections counted from 1.
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const Seen& s : requests_) out.push_back(s.operation + "/" + std::to_string(s.connection));
    return out;
  }
  // "op/mode" of each request.
  std::vector<std::string> Operations() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const Seen& s : requests_) out.push_back(s.operation);
    return out;
  }

 private:
  struct Seen {
    std::string operation;  // "op/mode"
    int connection;
  };

  void Serve(machineservice::ServerPipe& pipe) {
    using namespace std::chrono_literals;  // NOLINT
    for (;;) {
      while (!pipe.Accept()) {
        if (pipe.Closed()) return;
      }
      const int connection = ++connections_;
      const machineservice::Frame hello = machineservice::pipetest::HelloFrame();
      if (!pipe.WriteFrame(hello, 2s)) return;
      uint8_t challenge = 0x40;
      for (;;) {
        Result<machineservice::Frame> req = pipe.ReadFrame(30s);
        if (!req) break;
        Result<machineservice::PublicDetail> body = pipe.ReadPublic();
        if (!body) break;
        const bool admitted =
            machineservice::InFreshScope(static_cast<int>(machineservice::Endpoint::Ruri), *req);
        {
          std::lock_guard l(mu_);
          requests_.push_back({std::to_string(req->Operation) + "/" + std::to_string(req->Mode), connection});
        }
        machineservice::Frame reply = machineservice::pipetest::ReplyTo(*req, hello, ++challenge);
        if (!admitted) reply.Flags |= machineservice::kFlagRefused;
        machineservice::PublicDetail answer;
        if (req->Operation == machineservice::kOpPairingAuthorization && echo_ != Echo::None) {
          answer.PairAuthorization = body->PairAuthorization;
          if (echo_ == Echo::Other) {
            auto a = json::FromValue<authority::PairAuthorization>(body->PairAuthorization);
            if (a) {
              a->ApprovalID[0] = a->ApprovalID[0] == 'a' ? 'b' : 'a';
              answer.PairAuthorization = json::ToValue(*a);
            }
          }
        }
        if (!pipe.WriteFrame(reply, 2s) || !pipe.WritePublic(answer)) break;
      }
      pipe.Disconnect();
    }
  }

  Echo echo_;
  std::vector<std::unique_ptr<machineservice::ServerPipe>> servers_;
  std::vector<std::thread> threads_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<Seen> requests_;  // guarded by mu_
};

}  // namespace kiv::host::linkruntime::testing
