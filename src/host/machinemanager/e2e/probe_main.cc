// The machine front end as a program of its own, for the end-to-end runs: it meets the machine
// as the host manager does (the installed package under this build's pins, the service
// manager's proof of the broker) and prints one line per command:
//   status          "status <phase> <mode> <flags hex>" or "error <check> <code> <text>"
//   observe         the phases and facts published until the broker is off, then "observed"
//   start <mode>    "started" once sharing is ready (then stopped), or "error ..."
//   stop            "stopped" or "error ..."
//   update-status   "update <phase>" or "error ..."
//   update <elevator> <action> [candidate]
//                   the host manager's update command through its update service, "runas"
//                   started through that elevation program: "update <phase> <candidate id or ->"
//                   from the snapshot read after it, or "error ..."
#include <cstdio>
#include <string>

#include "host/machinemanager/manager.h"
#include "host/machinemanager/processmachine.h"
#include "host/machinemanager/updates.h"
#include "host/machineservice/ipcfailure.h"
#include "platform/elevation/elevation.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::machinemanager {
namespace {

int Error(const kiv::Error& err) {
  const std::string code = preview::CheckCode(err);
  std::printf("error %s %s %u %s\n", machineservice::IPCCheckOf(err).c_str(), code.empty() ? "-" : code.c_str(),
              platform::WinErrorOf(err), err.Text().c_str());
  return 1;
}

int Run(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  auto lifetime_quit = WithCancel(Context::Background());
  const Context& lifetime = lifetime_quit.first;
  auto machine = NewProcessMachine(lifetime);
  if (!machine) return Error(machine.error());
  const MachineSystem& sys = (*machine)->system();
  PreviewRuntime runtime;
  runtime.Machine = true;
  runtime.StreamConsentVersion = 1;
  runtime.Admission = []() -> Result<uint32_t> { return 1u; };
  runtime.Phase = [](std::string_view p) { std::printf("phase %.*s\n", static_cast<int>(p.size()), p.data()); };
  runtime.Facts = [](std::string_view k, std::string_view v) {
    std::printf("fact %.*s=%.*s\n", static_cast<int>(k.size()), k.data(), static_cast<int>(v.size()), v.data());
  };
  if (command == "status") {
    auto frame = MachineStatus(sys);
    if (!frame) return Error(frame.error());
    std::printf("status %llu %u %x\n", static_cast<unsigned long long>(frame->Value), frame->Mode, frame->Flags);
    return 0;
  }
  if (command == "observe") {
    Status observed = MachineObserve(sys, Context::Background(), runtime);
    if (!observed) return Error(observed.error());
    std::printf("observed\n");
    return 0;
  }
  if (command == "start" && argc == 3) {
    auto ctx_cancel = WithCancel(Context::Background());
    const Context& ctx = ctx_cancel.first;
    const Canceler& cancel = ctx_cancel.second;
    bool ready = false;
    runtime.Phase = [&](std::string_view p) {
      if (p == "ready") {
        ready = true;
        cancel();
      }
    };
    Status run = MachineRun(sys, ctx, std::stoi(argv[2]), false, &runtime, nullptr);
    if (!run) return Error(run.error());
    std::printf(ready ? "started\n" : "ended\n");
    return 0;
  }
  if (command == "stop") {
    Status stopped = MachineStopCurrentContext(sys, Context::Background());
    if (!stopped) return Error(stopped.error());
    std::printf("stopped\n");
    return 0;
  }
  if (command == "update-status") {
    MachineUpdater updater(sys, ProgramUpdaterSystem());
    auto status = updater.Status(Context::Background());
    if (!status) return Error(status.error());
    std::printf("update %s\n", status->Phase.c_str());
    return 0;
  }
  if (command == "update" && (argc == 4 || argc == 5)) {
    MachineUpdater updater(sys, ProgramUpdaterSystem(platform::ShellSettings{argv[2]}));
    UpdateService updates(&updater);
    UpdateCommand update;
    update.Action = argv[3];
    if (argc == 5) update.CandidateID = argv[4];
    auto snapshot = updates.Execute(Context::Background(), update);
    if (!snapshot) return Error(snapshot.error());
    std::printf("update %s %s\n", snapshot->Phase.c_str(), snapshot->CandidateID.empty() ? "-" : snapshot->CandidateID.c_str());
    return 0;
  }
  return 2;
}

}  // namespace
}  // namespace kiv::host::machinemanager

int main(int argc, char** argv) {
  const int rc = kiv::host::machinemanager::Run(argc, argv);
  std::fflush(stdout);
  return rc;
}
