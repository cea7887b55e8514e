// The stream worker service control's package and configuration checks, before a worker is
// started or pinned: the installed package is a stream package listing KIVHostStreamWorker.exe,
// the image the package holds passes the publisher check, and the KIVHostStreamWorker service's
// whole configuration is the one provisioning writes for that package.
#pragma once

#include <string_view>

#include "base/error/error.h"
#include "host/broker/streamendpoint/worker.h"
#include "host/custody/custody.h"
#include "platform/service/service.h"

namespace kiv::host::broker {

inline constexpr std::string_view kStreamWorkerService = "KIVHostStreamWorker";

Status VerifyStreamWorkerPackage(const custody::Package& package, const platform::ServiceManager& manager);

}  // namespace kiv::host::broker
