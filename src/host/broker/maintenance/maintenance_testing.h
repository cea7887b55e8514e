// For tests: a machine provisioned from a fixture package for one owner, as the installer leaves
// it (the package tree, the owned services stopped, the operator group, the broker's state under
// the data root), with the broker's own token as the process token.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "host/custody/fixture_testing.h"
#include "host/custody/provision.h"
#include "host/custody/statestore.h"
#include "platform/groups/groups.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"

namespace kiv::host::broker::testing {

inline constexpr uid_t kRuntimeUid = 4001;
inline constexpr uid_t kWorkerUid = 4002;
inline constexpr std::string_view kOwnerSID = "S-1-5-21-7-8-9-1000";

struct ProvisionedMachine {
  // A fixture package of the scope, provisioned unless `provision` is false; null (with a test
  // failure) when a step fails.
  static std::unique_ptr<ProvisionedMachine> Make(std::string scope = std::string(custody::kScopeFreshDevNativeRDP),
                                                  bool provision = true);

  std::unique_ptr<custody::testing::PackageFixture> f;
  std::unique_ptr<platform::Registry> registry;
  platform::MemoryLocalGroups groups;
  std::optional<platform::FileServiceManager> services;
  custody::ProvisionDeps deps;
  std::string data;    // the data root
  std::string broker;  // its broker folder

  // The store over the data root, opened as the broker opens it.
  std::unique_ptr<custody::FilePolicyStore> OpenStore(custody::Policy* policy = nullptr) const;
  // Creates the HKLM key of the SAS policy value, as every machine has it.
  void MakePolicyKey() const;
  // Every path under the root (files and folders), relative to it, leaving out the registry,
  // service and pipe stand-ins.
  std::set<std::string> Tree(const std::string& under) const;
};

// How a child process cut off at one of its steps ended: it ran through, or it was killed there.
enum class KilledRun { kCompleted, kKilled };
// Runs body in a child process; the step hook it hands body kills the child with SIGKILL at the
// kill_at-th step body reports. Body's result is the child's exit code, 0 when its work succeeded.
// Nothing (with the failure added) for a child that ended any other way.
std::optional<KilledRun> RunInChildKilledAt(
    int kill_at, const std::function<int(const std::function<void(std::string_view)>& hook)>& body);

}  // namespace kiv::host::broker::testing
