// What a launch of a stream helper (the stream agent, the secure notice) takes from this
// machine, built in one place for both: the installed package with its Release, StateSchema and
// InstallationID, the publisher check of the image the package holds, the broker's own token and
// its service-token check, the broker as the service manager's running KIVHostBroker, the
// cgroup of a console session, the identity rules, the token readers, and the pipe and platform
// roots.
//
// The builder refuses (ErrAuthorityRefused) when a fact it is made of is missing, so that no
// launch runs on a half-built environment; the launches themselves still make every check of
// their own (the release floors, the member, the session's state).
#pragma once

#include <functional>
#include <memory>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "host/broker/streamagent/launch.h"
#include "host/broker/streamnotice/noticesystem.h"
#include "host/custody/custody.h"
#include "host/machineservice/peer.h"
#include "platform/console/console.h"
#include "platform/eventlog/eventlog.h"
#include "platform/service/service.h"

namespace kiv::host::broker {

// The objects named here must outlive the environments built from them, which refer to them.
struct StreamLaunchFacts {
  const custody::Package* package = nullptr;      // the installed package (opened, so it has an environment)
  const platform::ServiceManager* services = nullptr;  // proves the broker's own process
  const machineservice::TokenSource* tokens = nullptr;  // the process peers' tokens
  const platform::ConsoleSource* console = nullptr;     // the sessions' users and cgroups
  const platform::EventLog* log = nullptr;              // the service-token check's reports; may be null
  Clock* clock = &SystemClock();
};

// The installed Release as a launch compares it: a release beyond 32 bits is still at least
// every floor, so it is held at the largest 32-bit value rather than cut to its low bits.
uint32_t LaunchRelease(uint64_t release);

// The cgroup a helper of `session` is started in: the session's own "session-N.scope" as the
// console gives it. Refused for session 0 and 2^32 - 1, for a session the console gives no
// cgroup, and for a cgroup that names another session.
Result<std::string> StreamSessionCgroup(const platform::ConsoleSource& console, uint32_t session);

Result<StreamAgentLaunchEnvironment> StreamAgentEnvironment(const StreamLaunchFacts& facts);
Result<BrokerSecureNotices::Options> SecureNoticeOptions(const StreamLaunchFacts& facts,
                                                         std::function<void(const Error&)> report_ipc_failure);

}  // namespace kiv::host::broker
