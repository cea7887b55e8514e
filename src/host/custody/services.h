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

}  // namespace kiv::host::custody
