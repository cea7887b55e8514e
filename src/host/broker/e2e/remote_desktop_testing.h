// The machine's remote desktop as a native RDP start of the broker's sharing runs needs it.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/filesecurity/filesecurity.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"

namespace kiv::host::broker::testing {

// The machine's remote desktop settings as a native RDP start needs them (connections allowed,
// network level authentication required) in the registry store of the run's roots, and its remote
// desktop service recorded: `image` (the stand-in) listening on port 3389 as LocalSystem.
inline void AllowRemoteDesktop(const std::string& registry_store, platform::FileServiceManager& manager,
                               const std::string& image) {
  auto sd = platform::ParseSDDL("O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;BU)");
  ASSERT_TRUE(sd) << sd.error().Text();
  platform::Registry registry(registry_store);
  const struct {
    const char* key;
    const char* name;
    uint32_t value;
  } values[] = {{"SYSTEM\\CurrentControlSet\\Control\\Terminal Server", "fDenyTSConnections", 0},
                {"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp", "UserAuthentication", 1}};
  for (const auto& v : values) {
    auto key = registry.Create(platform::Hive::LocalMachine(), v.key, *sd);
    ASSERT_TRUE(key) << key.error().Text();
    ASSERT_TRUE(key->Set(v.name, platform::RegistryValue::Dword(v.value)));
  }
  platform::ServiceConfig term;
  term.name = "TermService";
  term.image = image;
  term.arguments = {"service", "3389"};
  // The remote desktop service runs with the full rights of a system service, more than the
  // broker holds: the broker learns who holds its listener from the service manager.
  Status recorded = manager.Install(term);
  ASSERT_TRUE(recorded) << recorded.error().Text();
}

}  // namespace kiv::host::broker::testing
