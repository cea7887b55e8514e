// A scripted broker for the end-to-end runs of the link's service that the real broker cannot
// reach yet (its lease needs the badge, which the development install does not have). Installed
// as KIVHostBroker.exe and run as the KIVHostBroker service, so the runtime proves it through the
// service manager as it proves the real one. It serves the Ruri pipe as the broker does (owned by
// SYSTEM, open to the runtime's account), starts the RUZOzar service, and answers every request
// of the runtime: the lease granted in phase registering until its own stop, for local VNC or, when
// R/scripted-broker.mode holds "1", for native RDP. Each
// request it reads is one line "<operation> <flags in hex> <sequence>" of the transcript
// R/scripted-broker.log under the platform root R; "stop" marks its stop control.
// On the stop control it withdraws the lease, waits (at most 10 s) for the drain acknowledgment,
// stops RUZOzar, waits (at most 20 s) for it to stop, and exits 0; any failure exits 1.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/context/context.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/pipeidentity.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/identity.h"
#include "platform/roots/roots.h"
#include "platform/service/control.h"
#include "platform/service/service.h"

namespace {

namespace hm = kiv::host::machineservice;
using namespace std::chrono_literals;

constexpr uint64_t kGeneration = 3;
constexpr uint64_t kLeaseSequence = 9;
constexpr uint64_t kPhaseRegistering = 4;

class Transcript {
 public:
  explicit Transcript(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644)) {}
  ~Transcript() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Line(const std::string& line) {
    std::lock_guard lock(mu_);
    const std::string text = line + "\n";
    (void)!::write(fd_, text.data(), text.size());
  }

 private:
  int fd_;
  std::mutex mu_;
};

struct Serving {
  std::atomic<bool> lease{true};
  std::atomic<bool> drained{false};
  std::atomic<bool> closing{false};
};

void SetChallenge(hm::Frame& f, uint64_t n) {
  f.Challenge.fill(0xC2);
  std::memcpy(f.Challenge.data(), &n, sizeof n);
}

// One runtime connection after another on the pipe, until the pipe closes.
void Serve(hm::ServerPipe& pipe, Serving& state, Transcript& transcript, hm::Mode mode) {
  hm::Frame hello;
  hello.Operation = hm::kOpHello;
  hello.Mode = mode;
  hello.Epoch.fill(0xE1);
  hello.Revision = 7;
  hello.Generation = kGeneration;
  hello.Flags = hm::kFlagStatusFrame;
  // Every frame carries a challenge of its own.
  uint64_t challenge = 0;
  while (!state.closing) {
    if (!pipe.Accept()) continue;
    SetChallenge(hello, ++challenge);
    if (!pipe.WriteFrame(hello, 2s)) {
      pipe.Disconnect();
      continue;
    }
    transcript.Line("hello");
    while (!state.closing) {
      kiv::Result<hm::Frame> req = pipe.ReadFrame(30s);
      if (!req) break;
      const bool poll = req->Operation == hm::kOpRuntimePoll;
      if (poll && !pipe.ReadPublic()) break;
      const bool lease = state.lease;
      transcript.Line(std::to_string(req->Operation) + " " + (std::stringstream() << std::hex << req->Flags).str() + " " +
                      std::to_string(req->Sequence));
      if (req->Operation == hm::kOpDrainAck && !lease) state.drained = true;
      hm::Frame reply = hello;
      reply.Operation = req->Operation;
      reply.RequestID = req->RequestID;
      SetChallenge(reply, ++challenge);
      reply.Flags = lease ? 0x1 : 0x0;
      reply.Value = kPhaseRegistering;
      reply.Sequence = poll && lease ? kLeaseSequence : 0;
      if (!pipe.WriteFrame(reply, 2s)) break;
      if (poll && !pipe.WritePublic(hm::PublicDetail{})) break;
    }
    pipe.Disconnect();
  }
}

// Waits (at most `limit`) for the service to be stopped.
bool WaitStopped(const kiv::platform::FileServiceManager& services, std::string_view name, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    kiv::Result<kiv::platform::ServiceStatus> st = services.QueryStatus(name);
    if (st && st->state == static_cast<uint32_t>(kiv::platform::ServiceState::kStopped)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int Run() {
  namespace platform = kiv::platform;
  const kiv::Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return 1;
  const char* control = std::getenv("KIV_SERVICE_CONTROL");
  if (control == nullptr) return 1;
  const std::string control_path = control;
  Transcript transcript(roots->Under("/scripted-broker.log"));
  if (!transcript.ok()) return 1;
  platform::FileServiceManager services(roots->Under("/services"));
  platform::IdentityConfig ids = platform::DefaultFileIdentity();
  kiv::Result<std::map<uid_t, std::string>> accounts = services.ServiceAccounts();
  if (!accounts) return 1;
  ids.service_accounts = *accounts;
  kiv::Result<std::string> runtime_sid = hm::RuntimeSID(ids);
  if (!runtime_sid) return 1;
  hm::TokenPipeIdentity identity(ids);
  const hm::PipeEnvironment env = hm::PipeEnvironment::ForRoots(*roots, identity);
  auto pipes = hm::NewServerPipes(env, "\\\\.\\pipe\\KIVHost.Service.Ruri.v1", {*runtime_sid}, "S-1-5-18", 1);
  if (!pipes) {
    std::fprintf(stderr, "scripted broker: %s\n", pipes.error().Text().c_str());
    return 1;
  }
  hm::ServerPipe& pipe = *(*pipes)[0];

  const kiv::Context ctx = kiv::Context::Background();
  auto dispatcher = platform::ServiceControlDispatcher::Connect(ctx, "KIVHostBroker");
  if (!dispatcher) return 1;
  platform::ServiceStatusReport running;
  running.state = platform::ServiceState::kRunning;
  running.controls_accepted = 0x1;  // stop
  if (!platform::ReportServiceStatus(running)) return 1;

  hm::Mode mode = hm::kModeLocalVNC;
  if (FILE* f = std::fopen(roots->Under("/scripted-broker.mode").c_str(), "re")) {
    char text[4] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    if (std::string(text, n) != "1") return 1;
    mode = hm::kModeNativeRDP;
  }

  Serving state;
  std::thread server([&] { Serve(pipe, state, transcript, mode); });
  int code = 0;
  if (!platform::StartService(ctx, control_path, "RUZOzar")) code = 1;
  while (code == 0) {
    kiv::Result<platform::ServiceControlRequest> next = (*dispatcher)->Next(ctx);
    if (!next) {
      code = 1;
      break;
    }
    if (next->control != platform::kServiceControlStop) continue;
    transcript.Line("stop");
    platform::ServiceStatusReport stopping;
    stopping.state = platform::ServiceState::kStopPending;
    stopping.wait_hint_ms = 30000;
    (void)platform::ReportServiceStatus(stopping);
    // The lease withdrawn: the runtime fences its run and acknowledges the drain.
    state.lease = false;
    for (auto end = std::chrono::steady_clock::now() + 10s; !state.drained && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
    }
    if (!state.drained) code = 1;
    if (!platform::ControlService(ctx, control_path, "RUZOzar", {platform::kServiceControlStop, 0, 0}) ||
        !WaitStopped(services, "RUZOzar", 20s)) {
      code = 1;
    }
    break;
  }
  state.closing = true;
  pipe.Close();
  server.join();
  return code;
}

}  // namespace

int main() { return Run(); }
