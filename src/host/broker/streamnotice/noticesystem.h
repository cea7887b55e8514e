// The secure notice's life on this machine: the installed package, the broker's own token and
// service record, the restricted helper token and the launch thread (streamagent/token.h), and a
// kill-on-close job limited to one active process whose kill exit code is 0.
//
// The notice is created suspended (platform/console CreateSuspended) on the launch thread: as
// LocalSystem in the console session's cgroup with every capability dropped, inside the job,
// executing the package's pinned member from the package's folder, with the environment built
// for it (the platform root passed explicitly, never inherited). Its token rules with no meaning
// here (integrity, UIAccess, sandbox-inert) are the helper token's constants; a token's access
// list has no counterpart, so nothing is set on it.
//
// The tick the notice and the broker share (GetTickCount64) is CLOCK_MONOTONIC in milliseconds.
#pragma once

#include <functional>
#include <string>

#include "base/clock/clock.h"
#include "host/broker/streamnotice/notice.h"
#include "host/machineservice/launch.h"
#include "platform/identity/identity.h"

namespace kiv::host::broker {

// The exit code a kill gives the notice.
inline constexpr int kSecureNoticeKillExitCode = 0;

class BrokerSecureNotices final : public secureNoticeSystem {
 public:
  struct Options {
    const machineservice::LaunchPackage* package = nullptr;
    bool stream_package = false;  // its installed scope is one of the two stream scopes
    uint32_t release = 0;         // its installed Release
    // The broker's own token, and its service-token check (broker variant).
    std::function<Result<platform::TokenFacts>()> own_token;
    std::function<Status(const platform::TokenFacts&)> verify_own_token;
    // The broker as the service manager's running KIVHostBroker.
    std::function<Result<machineservice::Instance>()> broker_instance;
    // The cgroup of a console session (its "session-N.scope").
    std::function<Result<std::string>(uint32_t session)> session_cgroup;
    platform::IdentityConfig identity;
    std::string platform_root;  // passed to the notice in the environment built for it
    // Event 604 from KIVHostBroker, endpoint 0.
    std::function<void(const Error&)> report_ipc_failure;
    Clock* clock = &SystemClock();
  };
  explicit BrokerSecureNotices(Options options) : o_(std::move(options)) {}

  Status VerifyPackage() override;
  std::string PackageDirectory() override;
  Status VerifyServiceToken() override;
  Result<std::array<uint8_t, 16>> Random() override;
  Result<machineservice::Instance> BrokerInstance() override;
  // Kill on close, one active process, kill exit code 0.
  Result<platform::Job> NewJob() override;
  Result<launchedNotice> Launch(uint32_t session, const std::vector<std::string>& argv, platform::Job& job) override;
  Status VerifyHelperToken(const platform::Process& process, uint32_t session) override;
  uint64_t Tick() override;
  void ReportIPCFailure(const Error& err) override;

 private:
  Options o_;
};

}  // namespace kiv::host::broker
