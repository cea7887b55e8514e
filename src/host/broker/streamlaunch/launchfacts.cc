#include "host/broker/streamlaunch/launchfacts.h"

#include <limits>
#include <string>
#include <utility>

#include "host/broker/streamagent/token.h"
#include "host/custody/deps.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"

namespace kiv::host::broker {

using machineservice::ErrAuthorityRefused;

uint32_t LaunchRelease(uint64_t release) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(release > kMax ? kMax : release);
}

Result<std::string> StreamSessionCgroup(const platform::ConsoleSource& console, uint32_t session) {
  if (session == 0 || session == std::numeric_limits<uint32_t>::max()) return Fail(ErrAuthorityRefused());
  Result<platform::SessionUser> user = console.QuerySessionUser(session);
  if (!user) return Fail(user.error());
  // Only the session's own scope: a helper placed by a cgroup that names another session would
  // count as that session's process.
  if (user->cgroup.empty() || platform::SessionOfCgroup(user->cgroup) != session) return Fail(ErrAuthorityRefused());
  return user->cgroup;
}

namespace {

// The facts both launches share, checked present.
struct sharedFacts {
  const custody::Package* package;
  const custody::Environment* env;
  std::function<Result<platform::TokenFacts>()> own_token;
  std::function<Status(const platform::TokenFacts&)> verify_own_token;
  std::function<Result<Instance>()> broker_instance;
  std::function<Result<std::string>(uint32_t)> session_cgroup;
};

Result<sharedFacts> Shared(const StreamLaunchFacts& facts) {
  if (facts.package == nullptr || facts.services == nullptr || facts.tokens == nullptr || facts.console == nullptr ||
      facts.clock == nullptr) {
    return Fail(ErrAuthorityRefused());
  }
  const custody::Environment* env = facts.package->environment();
  if (env == nullptr || !env->process_token || facts.package->Directory().empty()) return Fail(ErrAuthorityRefused());
  sharedFacts out{facts.package, env, {}, {}, {}, {}};
  out.own_token = env->process_token;
  const platform::EventLog* log = facts.log;
  out.verify_own_token = [log](const platform::TokenFacts& token) {
    return machineservice::VerifyServiceToken(token, true, log);
  };
  const platform::ServiceManager* services = facts.services;
  const machineservice::TokenSource* tokens = facts.tokens;
  const custody::Package* package = facts.package;
  out.broker_instance = [services, tokens, package]() -> Result<Instance> {
    Result<machineservice::ProcessPeerResult> proved =
        machineservice::scmPeer(services, *tokens, package->Directory(), machineservice::kBrokerServiceName,
                                platform::CurrentProcessId(), 0, true);
    if (!proved) return Fail(proved.error());
    return proved->peer.Instance;  // the process handle closes with the result
  };
  const platform::ConsoleSource* console = facts.console;
  out.session_cgroup = [console](uint32_t session) { return StreamSessionCgroup(*console, session); };
  return out;
}

std::string WithoutTrailingSlash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

Result<StreamAgentLaunchEnvironment> StreamAgentEnvironment(const StreamLaunchFacts& facts) {
  Result<sharedFacts> shared = Shared(facts);
  if (!shared) return Fail(shared.error());
  const custody::Package* package = shared->package;
  const custody::Environment* env = shared->env;
  StreamAgentLaunchEnvironment out;
  out.package = package;
  out.release = LaunchRelease(package->installed().Release);
  out.state_schema = package->installed().StateSchema;
  out.installation = package->installed().InstallationID;
  // The image checked is the one the package holds and the launch runs, found by the path's
  // name inside the package folder; a path anywhere else names no image of the package.
  out.verify_publisher = [package, env](const std::string& path) -> Status {
    const std::string dir = WithoutTrailingSlash(package->Directory()) + "/";
    if (path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0) return Fail(ErrAuthorityRefused());
    const std::string name = path.substr(dir.size());
    if (Status member = package->RequireMember(name); !member) return member;
    const platform::PinnedHandle* image = package->Member(name);
    if (image == nullptr) return Fail(ErrAuthorityRefused());
    return custody::VerifyPinnedPublisher(*env, *image);
  };
  out.own_token = shared->own_token;
  out.verify_own_token = shared->verify_own_token;
  out.broker_instance = shared->broker_instance;
  out.session_cgroup = shared->session_cgroup;
  out.identity = env->ids;
  out.agent_tokens = std::make_shared<KernelAgentTokens>(env->ids);
  out.peer_tokens = facts.tokens;
  out.pipe_root = env->roots.PipeNamespace();
  out.platform_root = env->roots.Root();
  out.clock = facts.clock;
  return out;
}

Result<brokerSecureNotices::Options> SecureNoticeOptions(const StreamLaunchFacts& facts,
                                                         std::function<void(const Error&)> report_ipc_failure) {
  if (!report_ipc_failure) return Fail(ErrAuthorityRefused());
  Result<sharedFacts> shared = Shared(facts);
  if (!shared) return Fail(shared.error());
  brokerSecureNotices::Options out;
  out.package = shared->package;
  out.stream_package = custody::IsStreamScope(shared->package->installed().Scope);
  out.release = LaunchRelease(shared->package->installed().Release);
  out.own_token = shared->own_token;
  out.verify_own_token = shared->verify_own_token;
  out.broker_instance = shared->broker_instance;
  out.session_cgroup = shared->session_cgroup;
  out.identity = shared->env->ids;
  out.platform_root = shared->env->roots.Root();
  out.report_ipc_failure = std::move(report_ipc_failure);
  out.clock = facts.clock;
  return out;
}

}  // namespace kiv::host::broker
