// The development installs of the end-to-end runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "base/context/context.h"
#include "host/devinstall/devinstall.h"
#include "platform/service/service.h"

namespace kiv::host::broker::testing {

// The package's programs: the given broker and link runtime, and the development stand-in for
// the members not built yet (the badge, the preview and the setup program).
inline std::map<std::string, std::string> PackagePrograms(const std::string& broker, const std::string& link,
                                                          const std::string& standin) {
  return {{"KIVHostBroker.exe", broker},
          {"KIVHostSession.exe", standin},
          {"kiv-ruri.exe", link},
          {"KIVHostPreview.exe", standin},
          {"KIVHostServiceSetup.exe", standin}};
}

// What an attended stream package adds: the given stream programs (member name → file), every
// other stream member a program that does nothing, the shadow folder of this build's libraries,
// and the stream worker service's account.
inline devinstall::DevStream StreamPackage(const std::map<std::string, std::string>& programs,
                                           const devinstall::ShadowBuild& shadow, uint32_t worker_uid) {
  devinstall::DevStream stream;
  for (const char* name :
       {"KIVHostStreamWorker.exe", "KIVHostStreamAgent.exe", "KIVHostSecureNotice.exe", "KIVHostSASPolicy.exe"}) {
    stream.programs[name] = "/usr/bin/true";
  }
  for (const auto& [name, file] : programs) stream.programs[name] = file;
  stream.shadow = shadow;
  stream.worker_uid = worker_uid;
  return stream;
}

// The end of a run under the service manager stand-in: the broker and the link service are
// stopped (each within 20 s, whatever the stop answers) and the supervisor closed.
inline void StopInstalledServices(platform::Supervisor& supervisor) {
  for (const char* name : {"KIVHostBroker", "RUZOzar"}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    (void)supervisor.Stop(ctx, name);
  }
  supervisor.Close();
}

}  // namespace kiv::host::broker::testing
