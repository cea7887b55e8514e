// The broker's service dispatcher over the supervisor: the handler's controls come from the
// service's control channel, its status reports go out over the notify protocol.
#pragma once

#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "host/broker/core/broker.h"
#include "platform/service/control.h"

namespace kiv::host::broker {

// The platform status report of a handler's report. A handler cannot report stopped: the
// service stops by exiting with its exit code.
Result<platform::ServiceStatusReport> PlatformReport(const ServiceStatusReport& report);

class PlatformServiceDispatcher final : public ServiceDispatcher {
 public:
  // control_path and notify_path: the channel's and the notify socket's paths; empty, those the
  // supervisor put in the environment.
  explicit PlatformServiceDispatcher(std::string control_path = {}, std::string notify_path = {},
                                     Clock* clock = nullptr);

  // Connects as the dispatcher of service_name, then runs the handler with a queue its controls
  // arrive on (closed once the supervisor is gone) and a sink that reports over the notify
  // socket. Gives the connection's error, or the first status report that could not be sent.
  Status Dispatch(std::string_view service_name, const Handler& handler) override;

 private:
  std::string control_path_;
  std::string notify_path_;
  Clock& clock_;
};

}  // namespace kiv::host::broker
