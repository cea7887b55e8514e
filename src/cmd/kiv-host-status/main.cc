// kiv-host-status: asks the broker's status pipe for the machine's sharing status and prints it
// (a developer program; the broker's verbs print nothing of this kind).
//
//   kiv-host-status [--json]
//   kiv-host-status [--json] --state FOLDER
//
// The server is proved to be the process the service manager runs as KIVHostBroker from the
// installed package (opened under this build's publisher pins); then one status request
// (operation 2) is sent through the pipe client and its reply printed: readable lines, or with
// --json one JSON object on one line. A reply the broker refused is printed as well (with
// "refused"). Exit codes: 0 a reply was printed, 1 no reply (the reason on standard error: "the
// host is not running" when nothing serves the pipe),
// 2 bad arguments. The platform root is KIV_PLATFORM_ROOT's.
//
// With --state, the status of the `kiv-link run` that serves from that state folder (one that
// scripts/run-host starts on its terminal serves beside the broker, which does not count it): its
// status record, run-status.json, read only when the process that wrote it still runs. Its phase
// (registering, waiting-for-pairing, ready, connected), whether it serves (registered with the
// signalling service), its paired devices and live connections. A missing or corrupt record, or
// one whose run has ended, is said as such on standard error with exit code 1: never as a count.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/encoding.h"
#include "cmd/common/program.h"
#include "host/authority/phase.h"
#include "host/custody/custody.h"
#include "host/linkcmd/runstatus.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/pipeidentity.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/process/process.h"
#include "platform/roots/roots.h"
#include "platform/service/service.h"
#include "platform/winerror/winerror.h"

namespace kiv {
namespace {

using host::machineservice::Frame;

constexpr std::string_view kStatusPipe = "\\\\.\\pipe\\KIVHost.Service.Status.v1";
constexpr Duration kDeadline = std::chrono::seconds(10);

struct FlagName {
  uint32_t bit;
  const char* name;
};
constexpr FlagName kFlags[] = {
    {host::machineservice::kFlagServing, "serving"},
    {host::machineservice::kFlagResumeNativeRDP, "resume-native-rdp"},
    {host::machineservice::kFlagPairingAllowed, "pairing-allowed"},
    {host::machineservice::kFlagPending, "pending"},
    {host::machineservice::kFlagForwardingBlocked, "forwarding-blocked"},
    {host::machineservice::kFlagDrainStaleGeneration, "drain-stale-generation"},
    {host::machineservice::kFlagNativeRDPPreference, "native-rdp-preference"},
    {host::machineservice::kFlagStatusFrame, "status-frame"},
    {host::machineservice::kFlagRefused, "refused"},
};

// The phases a reply's phase code stands for (8 stands for every phase without its own).
std::string PhaseNames(uint64_t code) {
  std::string out;
  for (int p = 0; p <= static_cast<int>(host::authority::Phase::kUpdateSuspended); ++p) {
    auto phase = static_cast<host::authority::Phase>(p);
    if (host::authority::PhaseNumber(phase) != code) continue;
    out += (out.empty() ? "" : "|") + std::string(host::authority::PhaseText(phase));
  }
  return out.empty() ? "unknown" : out;
}

std::string ModeName(uint64_t mode) {
  switch (mode) {
    case host::machineservice::kModeNone:
      return "none";
    case host::machineservice::kModeNativeRDP:
      return "native-rdp";
    case host::machineservice::kModeStream:
      return "stream";
    case host::machineservice::kModeLocalVNC:
      return "local-vnc";
    default:
      return "unknown";
  }
}

std::vector<std::string> FlagNames(uint32_t flags) {
  std::vector<std::string> out;
  uint32_t known = 0;
  for (const FlagName& f : kFlags) {
    known |= f.bit;
    if (flags & f.bit) out.emplace_back(f.name);
  }
  if (flags & ~known) out.push_back(fmt::format("0x{:x}", flags & ~known));
  return out;
}

std::string Hex(const host::machineservice::Nonce& n) {
  return encoding::HexEncode(ByteView(reinterpret_cast<const std::byte*>(n.data()), n.size()));
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void PrintJson(const Frame& f, uint32_t pid) {
  std::string flags;
  for (const std::string& n : FlagNames(f.Flags)) flags += (flags.empty() ? "" : ",") + JsonString(n);
  std::printf(
      "{\"broker_pid\":%u,\"refused\":%s,\"phase\":%s,\"phase_code\":%llu,\"mode\":%s,\"mode_code\":%llu,"
      "\"serving\":%s,\"flags\":%u,\"flag_names\":[%s],\"epoch\":\"%s\",\"revision\":%llu,\"generation\":%llu,"
      "\"paired_devices\":%llu,\"connections\":%llu}\n",
      pid, (f.Flags & host::machineservice::kFlagRefused) ? "true" : "false", JsonString(PhaseNames(f.Value)).c_str(),
      static_cast<unsigned long long>(f.Value), JsonString(ModeName(f.Mode)).c_str(),
      static_cast<unsigned long long>(f.Mode), (f.Flags & host::machineservice::kFlagServing) ? "true" : "false",
      f.Flags, flags.c_str(), Hex(f.Epoch).c_str(), static_cast<unsigned long long>(f.Revision),
      static_cast<unsigned long long>(f.Generation), static_cast<unsigned long long>(f.Sequence),
      static_cast<unsigned long long>(f.Window));
}

void PrintReadable(const Frame& f, uint32_t pid) {
  std::string flags;
  for (const std::string& n : FlagNames(f.Flags)) flags += (flags.empty() ? "" : " ") + n;
  std::printf("KIVHostBroker (process %u) answered on %s%s\n", pid, std::string(kStatusPipe).c_str(),
              (f.Flags & host::machineservice::kFlagRefused) ? " (refused)" : "");
  std::printf("  phase           %s (%llu)\n", PhaseNames(f.Value).c_str(), static_cast<unsigned long long>(f.Value));
  std::printf("  mode            %s (%llu)\n", ModeName(f.Mode).c_str(), static_cast<unsigned long long>(f.Mode));
  std::printf("  sharing         %s\n", (f.Flags & host::machineservice::kFlagServing) ? "on" : "off");
  std::printf("  flags           0x%x %s\n", f.Flags, flags.c_str());
  std::printf("  epoch           %s\n", Hex(f.Epoch).c_str());
  std::printf("  revision        %llu\n", static_cast<unsigned long long>(f.Revision));
  std::printf("  generation      %llu\n", static_cast<unsigned long long>(f.Generation));
  std::printf("  paired devices  %llu\n", static_cast<unsigned long long>(f.Sequence));
  std::printf("  connections     %llu\n", static_cast<unsigned long long>(f.Window));
}

int Failed(const std::string& what, const Error& err) {
  std::fprintf(stderr, "kiv-host-status: %s: %s\n", what.c_str(), err.Text().c_str());
  return 1;
}

// Writes what was printed out; a failure to is the program's failure.
int Flushed() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return Failed("output", platform::ErrnoError("write standard output", errno != 0 ? errno : EIO));
  }
  return 0;
}

int RunLinkStatus(bool json, const std::string& state_dir) {
  // The record stands for its run only while that very process runs, and only when it is of the
  // user whose process it names.
  Result<host::linkcmd::RunStatus> status = host::linkcmd::ReadLiveRunStatus(state_dir);
  if (!status) {
    std::fprintf(stderr, "kiv-host-status: %s\n", status.error().Text().c_str());
    return 1;
  }
  const std::string phase(host::linkcmd::RunStatusPhase(*status));
  if (json) {
    std::printf(
        "{\"link_pid\":%lld,\"state\":%s,\"host_id\":%s,\"phase\":%s,\"serving\":%s,\"paired_devices\":%llu,"
        "\"connections\":%llu,\"updated\":%lld}\n",
        static_cast<long long>(status->pid), JsonString(state_dir).c_str(), JsonString(status->host_id).c_str(),
        JsonString(phase).c_str(), status->registered ? "true" : "false",
        static_cast<unsigned long long>(status->paired_devices), static_cast<unsigned long long>(status->connections),
        static_cast<long long>(status->updated_unix));
  } else {
    std::printf("kiv-link run (process %lld) serving from %s\n", static_cast<long long>(status->pid), state_dir.c_str());
    std::printf("  host id         %s\n", status->host_id.c_str());
    std::printf("  phase           %s\n", phase.c_str());
    std::printf("  sharing         %s\n", status->registered ? "on" : "off");
    std::printf("  paired devices  %llu\n", static_cast<unsigned long long>(status->paired_devices));
    std::printf("  connections     %llu\n", static_cast<unsigned long long>(status->connections));
  }
  return Flushed();
}

int Run(bool json) {
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return Failed("platform root", roots.error());
  const std::string records = roots->Under("/services");
  platform::FileServiceManager services(records);
  host::custody::Environment env;
  env.roots = *roots;
  env.ids = platform::DefaultFileIdentity();
  Result<std::map<uid_t, std::string>> accounts = services.ServiceAccounts();
  if (!accounts) return Failed("service records", accounts.error());
  env.ids.service_accounts = *accounts;
  env.publisher = host::custody::PinnedPublisher(host::custody::BuildPublisherProfile(*roots));
  Result<host::custody::Package> package = host::custody::OpenPackage(env, "installed.json", false);
  if (!package) {
    // Nothing installed here: no broker can run, which is what the user asked about. Any other
    // fault of the install (a changed file, a record that cannot be read) is said as it is.
    if (platform::IsWinError(package.error(), platform::kErrorFileNotFound)) {
      std::fprintf(stderr, "kiv-host-status: the host is not running (no KIV host is installed here: %s)\n",
                   package.error().Text().c_str());
      return 1;
    }
    return Failed("installed-package", package.error());
  }
  const std::string directory = package->Directory();

  host::machineservice::KernelTokenSource tokens(env.ids, &services);
  host::machineservice::TokenPipeIdentity identity(env.ids);
  host::machineservice::ServerAuth auth = [&](pid_t pid) -> Result<host::machineservice::ServerIdentity> {
    Result<host::machineservice::ProcessPeerResult> proved = host::machineservice::scmPeer(
        &services, tokens, directory, host::machineservice::kBrokerServiceName, static_cast<uint32_t>(pid), 0, true);
    if (!proved) return Fail(proved.error());
    host::machineservice::ServerIdentity id;
    id.pid = proved->peer.Instance.PID;
    id.start = proved->peer.Instance.Start;
    id.identity = proved->peer.Identity;
    id.elevated = proved->peer.Has(host::machineservice::Role::Elevated);
    auto process = std::make_shared<platform::Process>(std::move(proved->process));
    id.alive = [process] { return process->Alive(); };
    return id;
  };
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
  host::machineservice::PipeEnvironment pipes = host::machineservice::PipeEnvironment::ForRoots(*roots, identity);
  auto client = host::machineservice::Client::NewClientContext(ctx, pipes, kStatusPipe, auth);
  if (!client) {
    // No broker serves the pipe: nothing is bound to its name, or a socket a broker left behind.
    if (platform::IsWinError(client.error(), platform::kErrorFileNotFound)) {
      std::fprintf(stderr, "kiv-host-status: the host is not running (no KIVHostBroker serves its status pipe)\n");
      return 1;
    }
    return Failed("broker-connect", client.error());
  }
  const uint32_t pid = (*client)->server().pid;
  Result<Frame> reply = (*client)->Do(2, 0, 0, 0, 0, 0);
  Frame frame;
  if (reply) {
    frame = *reply;
  } else if (const Frame* refused = As<Frame>(reply.error())) {
    frame = *refused;
  } else {
    return Failed("status request", reply.error());
  }
  (*client)->Close();
  package->Close();
  if (json) {
    PrintJson(frame, pid);
  } else {
    PrintReadable(frame, pid);
  }
  // The answer is the program's result: one that could not be written out (a full disk, a reader
  // gone) is a failure, not a success.
  return Flushed();
}

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  if (auto stop = kiv::cmd::BeginProgram("kiv-host-status", 1)) return *stop;
  bool json = false;
  std::optional<std::string> state;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--json") {
      json = true;
    } else if (arg == "--state" && i + 1 < argc && argv[i + 1][0] != '\0' && !state) {
      state = argv[++i];
    } else {
      std::fprintf(stderr, "usage: kiv-host-status [--json] [--state FOLDER]\n");
      return 2;
    }
  }
  return state ? kiv::RunLinkStatus(json, *state) : kiv::Run(json);
}
