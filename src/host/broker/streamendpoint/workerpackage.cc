#include "host/broker/streamendpoint/workerpackage.h"

#include "host/custody/deps.h"
#include "host/custody/services.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

Status VerifyStreamWorkerPackage(const custody::Package& package, const platform::ServiceManager& manager) {
  const custody::Environment* env = package.environment();
  if (!env || !custody::IsStreamScope(package.installed().Scope)) return Fail(machineservice::ErrAuthorityRefused());
  if (Status member = package.RequireMember(kStreamWorkerImage); !member) return member;
  // The image checked is the one the package holds (rechecked against its name), not a path
  // opened again.
  const platform::PinnedHandle* image = package.Member(kStreamWorkerImage);
  if (!image) return Fail(machineservice::ErrAuthorityRefused());
  if (Status signed_ = custody::VerifyPinnedPublisher(*env, *image); !signed_) {
    return Fail(machineservice::ErrAuthorityRefused().Because(signed_.error()));
  }
  Result<platform::ServiceConfig> config = manager.QueryConfig(kStreamWorkerService);
  if (!config) return Fail(config.error());
  Result<platform::ServiceSettings> settings = manager.QuerySettings(kStreamWorkerService);
  if (!settings) return Fail(settings.error());
  return custody::VerifyStreamWorkerConfiguration(*env, package, *config, *settings);
}

}  // namespace kiv::host::broker
