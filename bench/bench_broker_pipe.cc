// One request/reply round trip through the broker pipe client and server (frame, admission,
// reply) against a bare SOCK_SEQPACKET echo of 128 bytes, each served by a thread of its own in
// this process. Both sides are set up once; each round then times kTrips round trips of each, the
// order alternating from round to round, and the ratio is taken per round. Printed: the median
// time of one round trip on each side, the median of the rounds' ratios (aim: at most 2) and the
// rounds' lowest and highest ratio.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "host/machineservice/admission.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/systemidentity_testing.h"
#include "bench_pipe_client.h"
#include "bench_timing.h"

namespace {

using namespace kiv;
using namespace kiv::host::machineservice;

constexpr std::string_view kName = "\\\\.\\pipe\\KIVHost.Service.Ruri.v1";
constexpr int kTrips = 5000;
constexpr int kWarmup = 1;
constexpr int kRounds = 15;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_broker_pipe: %s\n", what.c_str());
  std::exit(1);
}

// The bare side: a socket pair, an echo thread at its far end.
class BareEcho {
 public:
  BareEcho() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv_) != 0) Die("socketpair");
    echo_ = std::thread([fd = sv_[1]] {
      char buf[128];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0 || ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    });
  }
  ~BareEcho() {
    ::shutdown(sv_[0], SHUT_RDWR);
    echo_.join();
    ::close(sv_[0]);
    ::close(sv_[1]);
  }
  // Seconds of one round trip, over kTrips of them.
  double Round() {
    char msg[128] = {1};
    char back[128];
    volatile char sink = 0;
    const double s = bench::Seconds([&] {
      for (int i = 0; i < kTrips; ++i) {
        if (::send(sv_[0], msg, sizeof(msg), MSG_NOSIGNAL) != 128 || ::recv(sv_[0], back, sizeof(back), 0) != 128) {
          Die("echo");
        }
        sink = sink + back[0];
      }
    });
    return s / kTrips;
  }

 private:
  int sv_[2] = {-1, -1};
  std::thread echo_;
};

// The broker side: the server pipe with a thread answering link-sync requests the way the broker
// does (admission, then the reply), and the pipe client connected to it.
class BrokerPipe {
 public:
  BrokerPipe() {
    char tmpl[] = "/tmp/kbbXXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    root_ = tmpl;
    env_.root = root_;
    env_.identity = &identity_;
    auto pipes = NewServerPipes(env_, kName, {"S-1-5-18"}, "S-1-5-18", 1);
    if (!pipes) Die(pipes.error().Text());
    pipes_ = std::move(*pipes);
    ServerPipe* server = pipes_[0].get();
    broker_ = std::thread([server] { Serve(*server); });
    auto client = Client::NewClientContext(Context::Background(), env_, kName, bench::LocalSystemServer());
    if (!client) Die(client.error().Text());
    client_ = std::move(*client);
  }
  ~BrokerPipe() {
    client_->Close();
    pipes_[0]->Close();
    broker_.join();
    pipes_.clear();
    std::filesystem::remove_all(root_);
  }
  double Round() {
    const double s = bench::Seconds([&] {
      for (int i = 0; i < kTrips; ++i) {
        auto reply = client_->Do(kOpLinkSync, 0, 0, 0, 0, 0);
        if (!reply) Die(reply.error().Text());
        if (reply->Flags & kFlagRefused) Die("the link sync was refused");
      }
    });
    return s / kTrips;
  }

 private:
  static void Serve(ServerPipe& server) {
    if (!server.Accept()) return;
    Frame status;
    status.Operation = kOpHello;
    status.Epoch.fill(0xE1);
    status.Challenge.fill(0xC1);
    status.Revision = 7;
    status.Generation = 3;
    status.Flags = kFlagStatusFrame;
    if (!server.WriteFrame(status, std::chrono::seconds(2))) return;
    Frame last = status;
    AdmissionPeer runtime{ConsoleIdentity{"S-1-5-80-1-2-3-4-5", "S-1-5-5-0-90", 0, 90}, {}, {Role::Runtime}};
    uint64_t n = 0;
    for (;;) {
      auto req = server.ReadFrame(platform::kWaitForever);
      if (!req) return;
      Status admitted = AuthorizeRequest(5, *req, last, status.Epoch, status.Revision, status.Generation, runtime, {});
      Frame reply = status;
      reply.Operation = req->Operation;
      reply.RequestID = req->RequestID;
      ++n;
      std::memcpy(reply.Challenge.data(), &n, sizeof(n));
      reply.Challenge[15] = 1;
      if (!admitted) reply.Flags |= kFlagRefused;
      if (!server.WriteFrame(reply, std::chrono::seconds(2))) return;
      last = reply;
    }
  }

  std::string root_;
  host::machineservice::testing::SystemOnlyIdentity identity_;
  PipeEnvironment env_;
  std::vector<std::unique_ptr<ServerPipe>> pipes_;
  std::thread broker_;
  std::unique_ptr<Client> client_;
};

}  // namespace

int main() {
  BareEcho bare;
  BrokerPipe broker;
  const bench::Paired p = bench::Interleave(kWarmup, kRounds, [&] { return bare.Round(); }, [&] { return broker.Round(); });
  bench::PrintPaired("one request/reply round trip", "broker pipe (frame, admission, reply)", "bare 128-byte seqpacket echo",
                     p, bench::Figure::kSeconds, "the broker pipe as fast as the bare echo");
  std::printf("  %d round trips a side a round\n", kTrips);
  bench::PrintLoad();
  bench::PrintVerdict("broker pipe / bare echo", bench::AtMost(2), p, bench::Figure::kSeconds, "broker pipe", "bare echo");
  return 0;
}
