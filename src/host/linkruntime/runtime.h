// The machine service's runtime object: the state every task of the service shares, through
// atomic flags and counters and the few locks named here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/listener.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/roles.h"
#include "platform/console/console.h"
#include "host/linkruntime/leaserunner.h"
#include "host/linkruntime/notices.h"

namespace kiv::host::custody {
struct Environment;
}

namespace kiv::host::linkruntime {

// The Ruri endpoint number the service reports its IPC failures under.
inline constexpr int kRuriEndpoint = 5;

struct machineRuntime {
  machineRuntime() = default;
  machineRuntime(const machineRuntime&) = delete;
  machineRuntime& operator=(const machineRuntime&) = delete;
  ~machineRuntime() { JoinAbandonedStartup(); }

  // Waits for a start-up task the handler stopped waiting for (a stop, the deadline): it closes
  // what it opened once its checks see the start-up context ended.
  void JoinAbandonedStartup() {
    if (abandoned_startup.joinable()) abandoned_startup.join();
  }
  std::thread abandoned_startup;

  Clock* clock = &SystemClock();
  // The arguments that followed `service` on the command line.
  std::vector<std::string> startupArgs;
  // The opened installed package, kept from start-up until the handler returns.
  std::shared_ptr<void> pkg;
  // state-win-slice1 under the package data root.
  std::string stateDir;
  // The opened host package: its folder, its installed scope, and the custody environment its
  // files are pinned in.
  std::string package_dir;
  std::string package_scope;
  std::shared_ptr<const host::custody::Environment> custody_env;
  // Where the tokens of Import pipe clients are read.
  const host::machineservice::TokenSource* tokens = nullptr;

  // The one current serving run and what the broker loop keeps about it.
  ruriRun run;
  std::atomic<bool> registered{false};
  std::atomic<bool> waitingPair{false};
  std::atomic<uint64_t> connections{0};
  std::atomic<uint32_t> leaseObservations{0};
  // Broker generation whose notices were prepared; earliest time of the next notice work.
  std::atomic<uint64_t> preparedGeneration{0};
  MonoTime noticeRetryAt;

  // Notices.
  std::atomic<std::shared_ptr<History>> notices;
  std::atomic<uint64_t> noticeGeneration{0};
  std::atomic<bool> noticeMissed{false};
  std::atomic<std::shared_ptr<const machineNoticeSnapshot>> noticeCache;
  noticeWork work;

  // Pairing.
  std::mutex pairMu;
  std::atomic<bool> pairBusy{false};
  std::atomic<bool> pairCommitRefused{false};
  std::atomic<uint64_t> pairCount{0};

  // Reports an IPC failure ("runtime-notice"); ReportIPCFailure under RUZOzar by default.
  std::function<void(const Error&)> report_notice;
  // The paired-device count of the state folder, from the machine pair custody: set by the
  // serving pair runtime.
  std::function<Result<uint64_t>(const std::string& state_dir)> count_paired;
};

// Queues fn on the notice worker; a full queue sets noticeMissed, reported by the next work.
void queueNotice(machineRuntime& rt, std::function<Status()> fn);
// Records the start notice of the reply's lease generation, opening the history when none is
// kept yet.
Status prepareNotice(machineRuntime& rt, const host::machineservice::Frame& reply);
// Nothing when the identity's session is the active console session, its client protocol is
// local and the input desktop is named exactly "Default"; else the badge refusal naming the
// failed check ("console-session", "wts-protocol", "input-desktop").
std::optional<Error> localInputDesktopFailure(const platform::ConsoleSource& console,
                                              const host::machineservice::ConsoleIdentity& identity);
// Every TCP listener on the stream worker's port 3391 (the delivery requires exactly one, on
// loopback, owned by the worker). The worker runs under an account of its own, whose descriptors
// the link's account may not inspect: a listener this process cannot attribute is looked up
// through `ask` (the service manager's answer, hm::SupervisorListenerOwners).
Result<std::vector<host::machineservice::ListenerRow>> ShadowListeners(
    const host::machineservice::ListenerOwnerQuery& ask = nullptr);
// The paired-device count of a state folder: 0 without "paired.json", else the devices the store
// holds in custody for the host key (the last 32 bytes of the 64-byte key the loader gives).
Result<uint64_t> PairedDeviceCount(const std::string& state_dir,
                                   const std::function<Result<Secret>(const std::string& state_dir)>& host_key);
// The service's count: the state folder's pair custody checked with the link's protection
// checks, then PairedDeviceCount with its protected host key.
Result<uint64_t> ServicePairedDeviceCount(const std::string& state_dir);
// Recounts the paired devices into pairCount; a failure sets pairCommitRefused.
Status refreshPairCount(machineRuntime& rt);

}  // namespace kiv::host::linkruntime
