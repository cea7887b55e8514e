// The Windows services the broker owns (KIVHostBroker, RUZOzar and, for Stream scopes,
// KIVHostStreamWorker): the identity each must have in the service manager, the proof that
// they are stopped, and stopping them.
// Configuring them brings start type, service SID type, dependencies, required privileges,
// pre-shutdown time-out, failure actions and the service object's security to fixed values.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/custody/custody.h"
#include "host/machineservice/peer.h"
#include "platform/service/service.h"

namespace kiv::host::custody {

struct OwnedService {
  std::string name;
  std::string image;
  std::vector<std::string> arguments;
  std::string account;  // "LocalSystem" or "NT SERVICE\<name>"
};

// In stopping order: the stream worker (Stream scopes), RUZOzar, KIVHostBroker.
std::vector<OwnedService> OwnedServices(const Package& package);

// The account a service record's uid stands for: "LocalSystem" for 0, "NT SERVICE\<name>" for a
// service account of the environment, else empty.
std::string AccountOf(const Environment& env, uint32_t uid);

// The record's image, arguments and account are the owned service's.
Status CheckOwnedServiceConfig(const Environment& env, const OwnedService& want, const platform::ServiceConfig& got);

// The owned services' object security: owner SYSTEM, protected access list
// "(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;AU)".
platform::ServiceSecurity OwnedServiceSecurity();

// Brings KIVHostBroker and RUZOzar, which must already exist with their identity, to their
// required configuration. A service with another identity is refused and left unchanged.
Status ConfigureOwnedServices(const Environment& env, platform::FileServiceManager& manager, const Package& package);

// Stream scopes: creates or adopts KIVHostStreamWorker (a service of that name with another
// identity is refused and left unchanged), writes its configuration and verifies it.
Status ConfigureStreamWorker(const Environment& env, platform::FileServiceManager& manager, const Package& package);

// The stream worker's whole configuration is the one ConfigureStreamWorker writes.
Status VerifyStreamWorkerConfiguration(const Environment& env, const Package& package,
                                       const platform::ServiceConfig& config, const platform::ServiceSettings& settings);

Status RequireOwnedServicesStopped(const Environment& env, const platform::ServiceManager& manager,
                                   const Package& package);

// Stops each running owned service after proving its process is that service's; `stop` sends
// the stop control (its context ends with the wait), and the proven process must then exit
// within ten seconds of ctx's clock.
using ServiceStop = std::function<Status(const Context& ctx, const std::string& name)>;
inline constexpr Duration kOwnedServiceStopLimit = std::chrono::milliseconds(10000);
Status StopOwnedServices(const Environment& env, const platform::ServiceManager& manager,
                         const machineservice::TokenSource& tokens, const ServiceStop& stop, const Package& package,
                         const Context& ctx = Context::Background());

// ---- Handing the owned services from one package to another ----------------------------------
// Each operation first proves that the service it touches is the one the given package installed
// (its exact image, arguments and account) and leaves any other service alone: it stops at the
// first that differs with ErrAuthorityRefused, and services already handled stay as they are.

// "service deletion pending": the manager only marked the service for deletion.
const Error& ErrServiceDeletionPending();

// Points the current package's owned services (in OwnedServices order) at the target package's
// programs. Both packages present, both or neither of Stream scope, and the target's release and
// state schema each at least the current one's, checked before the manager is read. Each service
// must be its own process (type 16), the current package's, and without a running process; only
// its image and arguments change. Services repointed before a failure stay repointed.
Status RepointServices(const Environment& env, platform::FileServiceManager& manager, const Package* current,
                       const Package* target);

// Configures the owned services for the package (ConfigureOwnedServices), then starts
// KIVHostBroker and RUZOzar, in that order, through `start`; the first failure is returned and
// the rest are not started. The stream worker is left to the broker.
using ServiceStart = std::function<Status(const std::string& name)>;
Status StartOwnedServices(const Environment& env, platform::FileServiceManager& manager, const ServiceStart& start,
                          const Package& package);

// Deletes the package's owned services, each only when it is the package's and has no running
// process (its type is not compared). A service that can still be opened after its deletion (a
// handle of it open elsewhere) gives ErrServiceDeletionPending. The stream worker's passage
// through the data root and stream-generations (those that exist) is withdrawn before its service
// is deleted.
Status DeleteOwnedServices(const Environment& env, platform::FileServiceManager& manager, const Package& package);

// True only when the manager is there, the service can be queried, names no process and is
// stopped.
bool ServiceStopped(const platform::ServiceManager* manager, std::string_view name);

// The four steps that hand a switched package to its health check, in this order, stopping at
// the first failure: publish the new selection, journal the phase "health", release the old
// package's lifetime lock, start the staged package's owned services.
Status StartSelectionHealth(const std::function<Status()>& publish, const std::function<Status()>& journal,
                            const std::function<Status()>& release, const std::function<Status()>& start);

}  // namespace kiv::host::custody
