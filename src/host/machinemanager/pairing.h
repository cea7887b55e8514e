// Machine pairing: the link program run as a child with "machine-pair" and a target, carrying
// the pairing out through the machine service while the manager checks that the broker allows
// a pairing, waits for the child, starts a fresh one when the invitation expired, stops it on
// the way out and tags and reports failures.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machinemanager/manager.h"

namespace kiv::host::machinemanager {

inline constexpr std::string_view kLinkProgram = "kiv-ruri.exe";
inline constexpr int kPairExitSaved = 0;
inline constexpr int kPairExitExpired = 75;
inline constexpr Duration kPairRenewWait = std::chrono::seconds(1);
inline constexpr Duration kConnectorStopLimit = std::chrono::seconds(3);

// How a connector child ended: its exit code and an error its event reader reported with it.
struct ConnectorExit {
  int code = 0;
  std::optional<Error> err;
};

// A started connector child.
class ConnectorChild {
 public:
  virtual ~ConnectorChild() = default;
  // Its exit, or none when the context ended first.
  virtual std::optional<ConnectorExit> Wait(const Context& ctx) = 0;
  // Ends it within the context; twice is harmless.
  virtual Status Stop(const Context& ctx) = 0;
};

// The machine-pairing form of a connector start: the package folder as the bundle, the user's
// SID, the runtime whose hooks receive the records, the program and its arguments (the preview
// pipe and generation arguments are the starter's to append).
struct ConnectorStart {
  std::string bundle;
  std::string user_sid;
  const PreviewRuntime* runtime = nullptr;
  std::string program;
  std::vector<std::string> args;
};

struct MachinePairing {
  std::function<Result<std::unique_ptr<ConnectorChild>>(const Context& ctx, const ConnectorStart& start)> start;
  std::function<Result<std::string>()> user_sid;
  // Writes the tagged failure as event 606 under "KIVHostPreview" (rate-limited by the writer).
  std::function<void(const Error& tagged)> report_failure;
};

// The child's target argument for a preview mode.
std::string_view PairTarget(int preview_mode);

// Runs attempt until it gives anything but "pair invitation expired", waiting between attempts.
Status renewPairInvitation(const Context& ctx, const std::function<Status()>& attempt,
                           const std::function<Status(const Context&)>& wait);

Status machinePairAttempt(const MachinePairing& pairing, const Context& ctx, int preview_mode,
                          const PreviewRuntime& runtime, const MachinePackage& package);
Status machinePair(const MachinePairing& pairing, const Context& ctx, int preview_mode, const PreviewRuntime& runtime,
                   const MachinePackage& package);
// The pair-first step of MachineRun, with this pairing.
MachinePairFirst PairFirst(const MachinePairing& pairing);

// Pairing on its own, while sharing is off or the broker waits for a pairing; every failure is
// tagged with its stage and reported.
Status MachinePairStandby(const MachineSystem& sys, const MachinePairing& pairing, const Context& ctx,
                          int preview_mode, const PreviewRuntime* runtime);

}  // namespace kiv::host::machinemanager
