// The development installs of the end-to-end runs.
#pragma once

#include <map>
#include <string>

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

}  // namespace kiv::host::broker::testing
