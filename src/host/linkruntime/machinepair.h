// The machine-pair command: it asks the broker for a pair ticket, waits for the machine service's
// Import pipe, opens the pair stream there and relays between the stream and the host manager:
// the window, the approval request and the service's records go out as preview records, the
// owner's answer line comes back as the "answer" record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/publicdetail.h"
#include "host/preview/preview.h"

namespace kiv::host::linkruntime {

// The exit codes the command dispatch gives.
inline constexpr int kMachinePairPaired = 0;
inline constexpr int kMachinePairFailed = 2;
inline constexpr int kMachinePairExpired = 75;
inline constexpr size_t kAnswerLineLimit = 2048;

struct ControlReply {
  host::machineservice::Frame frame;
  host::machineservice::PublicDetail detail;
};

// What the command runs on: the process's package, broker connections, preview pipes and reports.
struct MachinePairEnv {
  Clock* clock = &SystemClock();
  // The installed package's scope ("installed.json").
  std::function<Result<std::string>()> package_scope;
  // Lets the service inspect this process and its token.
  std::function<Status()> allow_source_queries;
  // One request on the broker's Control pipe (its server the package's broker service).
  std::function<Result<ControlReply>(const Context&, host::machineservice::Operation, host::machineservice::Mode)>
      control;
  // A client of the Import pipe, its server the machine service.
  std::function<Result<std::unique_ptr<host::machineservice::Client>>(const Context&, const std::string& name)>
      connect_import;
  // The preview publisher; null when there is no event pipe.
  std::function<Status(host::preview::Record)> publish;
  // The host manager's command pipe: the next line (without its end), an error at its end or when
  // a line does not fit. Null when the command pipe is absent; close ends a read in progress.
  std::function<Result<std::string>()> read_line;
  std::function<void()> close_command_pipe;
  // Stage traces and failure reports; the process's diagnostics by default.
  std::function<void(std::string_view, const std::optional<Error>&)> stage;
  std::function<void(const Error&)> failure;
  Duration poll_interval = std::chrono::milliseconds(250);
  Duration import_wait = std::chrono::seconds(20);
};

struct MachinePairOutcome {
  Status result;
  bool error_published = false;
};

// Runs the command with its arguments (exactly one: "windows-rdp", "console" or "vnc").
MachinePairOutcome cmdMachinePair(const Context& ctx, const std::vector<std::string>& args, MachinePairEnv& env);
// 75 for "pair invitation expired", 2 for any other failure, 0 on success.
int MachinePairExitCode(const Status& result);

}  // namespace kiv::host::linkruntime
