// The serving run a lease grant starts: the mode's service profile read from the installed
// package, the state folder pinned and prepared, the host key and paired store loaded, the
// serving configuration composed with the service's own hooks, and the serving loop run on a task
// of its own until the run is fenced or the loop ends by itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/pipe.h"
#include "host/linkruntime/serviceentry.h"
#include "p2p/ruri/host.h"
#include "p2p/streamhost/delivery.h"

namespace kiv::host::linkruntime {

struct machineRuntime;

// The state folder under the package data root.
inline constexpr std::string_view kStateFolder = "state-win-slice1";

// What a run start uses of the system; tests replace each.
struct RunStartParts {
  // Mode 1: whether the computer's Remote Desktop serves (nativeRDPReady).
  std::function<Status()> rdp_ready;
  // The SID of "NT SERVICE\RUZOzar", which owns the state folder.
  std::function<Result<std::string>()> service_sid;
  // The computer's host name (runtimeHostMetadata normalises it).
  std::function<Result<std::string>()> host_name;
  // The serving loop (RunHost).
  std::function<Status(const Context&, p2p::ruri::HostConfig)> run_host;
  // The runtime's phase report: phase, awaited step and the error, if any.
  std::function<void(std::string_view phase, std::string_view awaited, const std::optional<Error>& err)> progress;
  // Information events 606.
  EventWrite write_info_event;
  // Mode 2: the link events' writer, the Stream package, the credential-exposure check
  // (CheckServiceSecretPolicy when unset) and a fresh client on the Admission pipe (also the
  // local admission's, in every mode).
  std::function<void(std::string_view)> emit_stream_event;
  std::shared_ptr<p2p::streamhost::DeliveryHost> stream_package;
  std::function<Status(const Context&)> secret_policy;
  std::function<Result<std::unique_ptr<host::machineservice::Client>>(const Context&)> open_admission;
};

// Starts serving runs for the broker loop (its `start`). It owns the serving tasks: its
// destruction fences a run still serving and waits for every task.
class RunStarter {
 public:
  RunStarter(machineRuntime& rt, RunStartParts parts) : rt_(rt), parts_(std::move(parts)) {}
  RunStarter(const RunStarter&) = delete;
  RunStarter& operator=(const RunStarter&) = delete;
  ~RunStarter();

  // Composes and starts one run for the poll reply that granted the lease. A failure is the IPC
  // failure named by the step's label (an inner IPC failure keeps its own) and leaves no run and
  // nothing acquired; "machine waiting for pairing" is given unwrapped.
  Status start(const host::machineservice::Frame& lease);

  // The preview observer of a run: "registered", "stream-stage", "cohort-denied" and
  // "registration-lost".
  void ObservePreview(std::string_view kind, std::string_view detail);

  // Serving tasks not yet joined: a task that has ended is joined at the next start.
  size_t Tasks();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // Joins the tasks that have ended; tasks_mu_ held.
  void ReapLocked();

  Status Compose(const host::machineservice::Frame& lease, std::string& label);

  machineRuntime& rt_;
  RunStartParts parts_;
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
};

// The broker loop's `start`, over a starter that outlives the loop.
std::function<Status(const host::machineservice::Frame&)> RunStart(std::shared_ptr<RunStarter> starter);

}  // namespace kiv::host::linkruntime
