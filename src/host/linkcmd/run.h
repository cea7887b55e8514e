// `kiv-link run`: the host's serving stack put together from the configuration file, the host's
// identity and its activation state, and served until the command's context ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostadapter/config.h"
#include "p2p/linkcompose/v3.h"
#include "p2p/linkconfig/linkconfig.h"
#include "p2p/ruri/enabledtargets.h"
#include "p2p/ruri/host.h"
#include "p2p/ruri/servingbaseline.h"

namespace kiv::host::linkcmd {

// The development fault named by a --dev-fault value: none for an empty value; else exactly one
// name of "dtlsCertMismatch" and "gen2Replay" after splitting at commas and trimming, and only in
// the environment "dev".
Result<std::string> validateDevFault(std::string_view value, std::string_view environment);

// The serving baseline decision of run: the baseline and, for v3, the admission.
struct RunBaseline {
  p2p::ruri::ServingBaseline baseline = p2p::ruri::ServingBaseline::kUnspecified;
  p2p::ruri::ServingV3Admission admission;
};
// With a prepared state folder the evidence is the observer's observation ("unavailable" when the
// observer did not open) under a v3-capable release; without one, "never" under a release without
// v3 and an environment taken as not "dev".
Result<RunBaseline> resolveRunServingBaselineEnvironment(p2p::linkconfig::ServingBaseline request,
                                                         std::string_view host_id, bool prepared,
                                                         p2p::hostactivation::Store* observer,
                                                         const std::optional<Error>& observer_err,
                                                         std::string_view environment);

// "kiv-link: servingBaseline=refused code=<code> reason=<reason>" with the fixed code and reason of
// the refusal's code; the refusal's own reason is never shown.
std::string safeServingBaselineRefusalLog(const Error& err);

// The preview observation hook of run: one record per observation the preview wire can carry,
// "cohort-denied" as the error record; kinds the wire has no type for are dropped.
std::function<void(std::string_view kind, std::string_view detail)> RunPreviewObservationHook(std::string host_id);

// The bridge counters of a run and the diagnostics writer over them: one JSON line per closed
// bridge, the diagnostic's members and then the running totals.
class BridgeCounters {
 public:
  struct Totals {
    std::uint64_t closed = 0, localFirst = 0, ruriFirst = 0, eofs = 0, timeouts = 0, errors = 0;
  };
  // Counts the close and gives the line (without its line feed).
  std::string Record(const p2p::ruri::BridgeDiagnostic& d);
  Totals totals() const;

 private:
  mutable std::mutex mu_;
  Totals t_;
};

// The activation state folder as run prepares it.
struct PreparedStateDir {
  std::shared_ptr<p2p::hostactivation::Backend> backend;
  bool prepared = false;
};

// What the OFF-policy bootstrap hands run: its v3 dependencies and the runtime's close.
struct OffRuntime {
  p2p::linkcompose::v3Dependencies deps;
  std::function<void()> close;
};

// The collaborators of run; tests replace each.
struct RunServices {
  // Prepares the state folder for activation.
  std::function<Result<PreparedStateDir>(const std::string& state_dir)> prepare_state_dir;
  // Whether the OFF-policy dependencies are configured (an error ends run), and the bootstrap
  // that runs on them.
  std::function<Result<bool>(const std::string& host_id, const p2p::linkconfig::resolvedConfig&)> off_available;
  std::function<Result<OffRuntime>(const Context&, const Secret& host_key,
                                   const std::shared_ptr<p2p::hostactivation::Store>&, const p2p::linkconfig::resolvedConfig&,
                                   const std::shared_ptr<p2p::ruri::MutableEnabledTargetProvider>& targets)>
      off_bootstrap;
  // Starts the REQUIRED control session once its first snapshot made the store ready; gives its
  // stop, which cancels it and waits for its end.
  std::function<Result<std::function<Status()>>(const Context&, const p2p::hostadapter::SupervisorConfig&)>
      start_required_control;
  // Activation recovery before serving.
  std::function<Status(const Context&, const p2p::hostadapter::SupervisorConfig&)> recover;
  // Starts the local target authority of the state folder over the provider serving reads; gives
  // its close. Not started when unset.
  std::function<Result<std::function<void()>>(const std::string& state_dir,
                                              const std::shared_ptr<p2p::ruri::MutableEnabledTargetProvider>&)>
      start_target_authority;
  // Sets up access devices from --access-devices and --console.
  std::function<Status(const Context&, p2p::ruri::HostConfig&, bool wanted, bool console)> configure_access_devices;
  // The serving loop.
  std::function<Status(const Context&, p2p::ruri::HostConfig)> run_host;
  // Announcements, the refusal summary and the bridge diagnostics.
  FILE* err = stderr;
};

// The standard collaborators: the state folder preparation and activation recovery of host
// activation; access devices by the console under --console (a host with no device enrols its
// first before serving), by the host manager under preview pipes, else by the link's default
// manager; the serving loop; the OFF policy when this host can offer it and otherwise the
// REQUIRED control session.
RunServices StandardRunServices();

// The command over its collaborators; the serving loop's result or the first error.
Status cmdRunWithServices(const Context& ctx, const std::vector<std::string>& words, const RunServices& services);
// The command over the standard collaborators.
Status cmdRunWithOffComposer(const Context& ctx, const std::vector<std::string>& words);

}  // namespace kiv::host::linkcmd
