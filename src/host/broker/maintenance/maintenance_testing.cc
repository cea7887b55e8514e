#include "host/broker/maintenance/maintenance_testing.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "host/broker/maintenance/sas.h"
#include "host/machineservice/ipcfailure.h"
#include "platform/identity/identity.h"

namespace kiv::host::broker::testing {

using custody::ID16;
using custody::testing::BrokerToken;

std::unique_ptr<ProvisionedMachine> ProvisionedMachine::Make(std::string scope, bool provision) {
  auto m = std::make_unique<ProvisionedMachine>();
  m->f = custody::testing::PackageFixture::Make(std::move(scope));
  if (!m->f) {
    ADD_FAILURE() << "package fixture";
    return nullptr;
  }
  m->f->env.ids.service_accounts[kRuntimeUid] = "RUZOzar";
  m->f->env.ids.service_accounts[kWorkerUid] = "KIVHostStreamWorker";
  m->f->env.process_token = [] { return Result<platform::TokenFacts>(BrokerToken()); };
  m->data = m->f->env.roots.ProgramData() + "/RUZOzar";
  m->broker = m->data + "/broker";
  m->registry = std::make_unique<platform::Registry>(m->f->root().roots().RegistryStore());
  if (!custody::testing::MakeOwnedServices(*m->f, kRuntimeUid, m->services)) {
    ADD_FAILURE() << "owned services";
    return nullptr;
  }
  m->deps.store.env = m->f->env;
  m->deps.store.boot_id = [] { return Result<ID16>(ID16{7}); };
  m->deps.registry = m->registry.get();
  m->deps.groups = &m->groups;
  m->deps.runtime_sid = *platform::ServiceSID("RUZOzar");
  m->deps.services = &*m->services;
  if (!provision) return m;

  Result<custody::Package> package = custody::OpenPackage(m->f->env, "installed.json", false);
  if (!package) {
    ADD_FAILURE() << package.error().Text();
    return nullptr;
  }
  if (!package->TakeLifetime(true)) {
    ADD_FAILURE() << "lifetime";
    return nullptr;
  }
  custody::BootstrapOwner owner;
  owner.identity.SID = std::string(kOwnerSID);
  owner.installation = m->f->installed.InstallationID;
  Status provisioned = custody::ProvisionMachine(m->deps, *package, owner);
  if (!provisioned) {
    ADD_FAILURE() << provisioned.error().Text() << " " << machineservice::IPCCheckOf(provisioned.error());
    return nullptr;
  }
  return m;
}

std::unique_ptr<custody::FilePolicyStore> ProvisionedMachine::OpenStore(custody::Policy* policy) const {
  auto opened = custody::FilePolicyStore::Open(deps.store, data);
  if (!opened) {
    ADD_FAILURE() << opened.error().Text();
    return nullptr;
  }
  if (policy) *policy = opened->policy;
  return std::move(opened->store);
}

void ProvisionedMachine::MakePolicyKey() const {
  Result<platform::SecurityDescriptor> sd = platform::ParseSDDL("O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)");
  ASSERT_TRUE(sd);
  ASSERT_TRUE(registry->Create(platform::Hive::LocalMachine(), kSASPolicyKey, *sd));
}

std::set<std::string> ProvisionedMachine::Tree(const std::string& under) const {
  std::set<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(under, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(under); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    out.insert(std::filesystem::relative(it->path(), under).string());
  }
  return out;
}

std::optional<KilledRun> RunInChildKilledAt(
    int kill_at, const std::function<int(const std::function<void(std::string_view)>& hook)>& body) {
  pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork";
    return std::nullopt;
  }
  if (child == 0) {
    int steps = 0;
    const std::function<void(std::string_view)> hook = [&](std::string_view) {
      if (++steps == kill_at) kill(getpid(), SIGKILL);
    };
    _exit(body(hook));
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "waitpid";
    return std::nullopt;
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return KilledRun::kCompleted;
    ADD_FAILURE() << "the child exited with " << WEXITSTATUS(status);
    return std::nullopt;
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return KilledRun::kKilled;
  ADD_FAILURE() << "the child ended with status " << status;
  return std::nullopt;
}

}  // namespace kiv::host::broker::testing
