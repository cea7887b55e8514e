#include "host/broker/streamnotice/noticesystem.h"

#include <cerrno>
#include <memory>
#include <optional>

#include "base/crypto/crypto.h"
#include "host/broker/streamagent/token.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/console/launch.h"
#include "platform/process/process.h"
#include "platform/process/spawn.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker {

using machineservice::ErrAuthorityRefused;
using namespace std::chrono_literals;

Status brokerSecureNotices::VerifyPackage() {
  if (o_.package == nullptr || !o_.stream_package || o_.release < kSecureNoticeMinRelease) {
    return Fail(ErrAuthorityRefused());
  }
  return o_.package->RequireMember(kSecureNoticeImage);
}

std::string brokerSecureNotices::PackageDirectory() {
  if (o_.package == nullptr) return {};
  std::string dir = o_.package->Directory();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Status brokerSecureNotices::VerifyServiceToken() {
  if (!o_.own_token || !o_.verify_own_token) return Fail(ErrAuthorityRefused());
  Result<platform::TokenFacts> own = o_.own_token();
  if (!own) return Fail(own.error());
  return o_.verify_own_token(*own);
}

Result<std::array<uint8_t, 16>> brokerSecureNotices::Random() {
  std::array<uint8_t, 16> out{};
  crypto::RandomFill(std::as_writable_bytes(std::span(out)));
  return out;
}

Result<Instance> brokerSecureNotices::BrokerInstance() {
  if (!o_.broker_instance) return Fail(ErrAuthorityRefused());
  return o_.broker_instance();
}

Result<platform::Job> brokerSecureNotices::NewJob() {
  Result<platform::Job> job = machineservice::NewKillJob();
  if (!job) return Fail(job.error());
  if (Status limited = job->LimitActiveProcesses(1); !limited) return Fail(limited.error());
  job->SetKillExitCode(kSecureNoticeKillExitCode);
  return job;
}

Result<launchedNotice> brokerSecureNotices::Launch(uint32_t session, const std::vector<std::string>& argv,
                                                   platform::Job& job) {
  if (o_.package == nullptr || !o_.own_token || !o_.session_cgroup || argv.empty() || o_.clock == nullptr) {
    return Fail(ErrAuthorityRefused());
  }
  // A notice may start only inside a job that keeps it to one process.
  if (job.active_process_limit() != 1) return Fail(ErrAuthorityRefused());
  const platform::PinnedHandle* member = o_.package->Member(kSecureNoticeImage);
  const platform::PinnedHandle* folder = o_.package->Folder();
  if (member == nullptr || folder == nullptr) return Fail(ErrAuthorityRefused());
  Result<platform::TokenFacts> own = o_.own_token();
  if (!own) return Fail(own.error());
  Result<std::string> cgroup = o_.session_cgroup(session);
  if (!cgroup) return Fail(cgroup.error());
  if (cgroup->empty()) return Fail(ErrAuthorityRefused());

  std::shared_ptr<platform::SuspendedProcess> child;
  std::optional<platform::Process> process;
  Clock& clock = *o_.clock;
  Status created = onStreamLaunchThread([&]() -> Status {
    Result<RestrictedHelperToken> restricted = restrictedStreamAgentToken(o_.identity, *own, session, *cgroup);
    if (!restricted) return Fail(restricted.error());
    Result<std::vector<std::string>> environment = machineservice::SessionEnvironment(o_.platform_root, false);
    if (!environment) return Fail(environment.error());
    platform::LaunchSpec spec;
    spec.image_fd = member->fd();
    spec.argv = argv;
    spec.env = std::move(*environment);
    spec.cwd_fd = folder->fd();
    spec.user = restricted->user;
    spec.job = &job;
    spec.drop_all_capabilities = true;
    // Nothing of the broker's passes on: not its standard streams, nor any other descriptor.
    spec.inherit_nothing = true;
    auto [create_ctx, cancel] = WithTimeout(Context::Background(clock), 10s);
    Result<platform::SuspendedProcess> suspended = platform::CreateSuspended(create_ctx, spec);
    if (!suspended) return Fail(suspended.error());
    child = std::make_shared<platform::SuspendedProcess>(std::move(*suspended));
    Result<platform::Process> pinned = platform::Process::OpenChild(child->pid());
    if (!pinned) return Fail(pinned.error());
    process.emplace(std::move(*pinned));
    return Ok();
  });
  if (!created) return Fail(created.error());  // a child never resumed is killed as it goes
  Clock* clock_ptr = o_.clock;
  return launchedNotice{std::move(*process), [child, clock_ptr]() -> Status {
                          auto [ctx, cancel] = WithTimeout(Context::Background(*clock_ptr), 10s);
                          const pid_t pid = child->pid();
                          Status resumed = child->Resume(ctx);
                          // Let go, the child is reaped whenever it ends, so no life leaves a
                          // zombie behind; the life watches it through its own pidfd.
                          (void)child->TakeProcess();
                          platform::ReapInBackground(pid);
                          return resumed;
                        }};
}

Status brokerSecureNotices::VerifyHelperToken(const platform::Process& process, uint32_t session) {
  return verifyAgentToken(o_.identity, process, session);
}

uint64_t brokerSecureNotices::Tick() { return platform::TickCount64(); }

void brokerSecureNotices::ReportIPCFailure(const Error& err) {
  if (o_.report_ipc_failure) o_.report_ipc_failure(err);
}

}  // namespace kiv::host::broker
