#include "host/machineservice/launch.h"

#include <algorithm>
#include <optional>

#include "base/encoding/casefold.h"
#include "host/machineservice/identity.h"
#include "host/machineservice/ipcchecks.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/console/launch.h"
#include "platform/files/files.h"
#include "platform/process/spawn.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::machineservice {

PrivilegeTrace& PrivilegeTrace::Process() {
  static PrivilegeTrace trace;
  return trace;
}

void PrivilegeTrace::Hold(std::string_view owner) {
  std::lock_guard lock(mu_);
  owner_ = std::string(owner);
  step_ = "privilege-open";
}

void PrivilegeTrace::Step(std::string_view step) {
  std::lock_guard lock(mu_);
  if (owner_.empty()) return;
  step_ = IsIPCCheck(step) ? std::string(step) : std::string(kUnknownCheck);
}

void PrivilegeTrace::Release() {
  std::lock_guard lock(mu_);
  owner_.clear();
  step_.clear();
}

std::pair<std::string, std::string> PrivilegeTrace::Current() const {
  std::lock_guard lock(mu_);
  return {owner_.empty() ? "none" : owner_, step_.empty() ? std::string(kUnknownCheck) : step_};
}

std::string PrivilegeOwnerName(const std::vector<std::string>& privileges) {
  if (privileges == kLaunchPrivileges) return "session-launch";
  if (privileges == std::vector<std::string>{"SeTcbPrivilege"}) return "console-query";
  return "unknown";
}

std::string privilegeWaitFields(std::string_view wait_owner, std::string_view wait_step) {
  if (wait_owner.empty()) return {};
  std::string owner = wait_owner == "none" || wait_owner == "console-query" || wait_owner == "session-launch"
                          ? std::string(wait_owner)
                          : "unknown";
  std::string step = IsIPCCheck(wait_step) ? std::string(wait_step) : std::string(kUnknownCheck);
  return " wait_owner=" + owner + " wait_step=" + step;
}

namespace {

std::mutex& LaunchPrivilegeLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Status withLaunchPrivilegesObserved(const std::vector<std::string>& privileges, const std::function<Status()>& work,
                                    const StepCallback& trace) {
  if (trace) trace("privilege-wait");
  std::lock_guard lock(LaunchPrivilegeLock());
  PrivilegeTrace& t = PrivilegeTrace::Process();
  t.Hold(PrivilegeOwnerName(privileges));
  if (trace) trace("privilege-open");
  Status st = withConsolePrivileges([&] { return enterScopedBrokerPrivileges(privileges); }, work);
  t.Release();
  return st;
}

Status DisableBrokerLaunchPrivileges() {
  auto caps = platform::GetThreadCapabilities();
  if (!caps) return Fail(ErrAuthorityRefused());
  for (const std::string& name : kLaunchPrivileges) {
    auto cap = platform::CapabilityOfPrivilege(name);
    if (!cap) return Fail(ErrAuthorityRefused());
    caps->effective &= ~(uint64_t{1} << *cap);
  }
  return platform::SetThreadCapabilities(*caps);
}

Result<std::vector<std::string>> SessionEnvironment(std::string_view platform_root, bool proof_debug) {
  if (platform_root.empty() || platform_root[0] != '/' ||
      platform_root.find_first_of(std::string_view("\0\r\n%", 4)) != std::string_view::npos) {
    return Fail(ErrAuthorityRefused());
  }
  std::vector<std::string> env;
  if (proof_debug) env.push_back("KIV_HOST_PROOF_DEBUG=1");
  env.push_back("KIV_PLATFORM_ROOT=" + std::string(platform_root));
  env.push_back("PATH=/usr/bin:/bin");
  std::sort(env.begin(), env.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(encoding::AsciiFold(x)) < static_cast<unsigned char>(encoding::AsciiFold(y));
    });
  });
  return env;
}

SessionProcess::~SessionProcess() { (void)Close(); }

Status SessionProcess::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  (void)job_.Terminate();
  auto [ctx, cancel] = WithTimeout(Context::Background(*clock_), std::chrono::milliseconds(3000));
  if (process_.Alive() && !process_.WaitExit(ctx)) return Fail(ErrAuthorityRefused());
  (void)platform::ReapChildIfEnded(process_.pid());
  Status st = job_.Close();
  closed_ = true;
  return st;
}

Status SessionProcess::ReleaseForUpdate() {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  return job_.Close();
}

Result<std::unique_ptr<SessionProcess>> launchInteractivePackage(const LaunchContext& lc,
                                                                 const LaunchPackage& package,
                                                                 const ConsoleIdentity& target,
                                                                 std::string_view pipe_name,
                                                                 const ConsoleRecheck& recheck, bool host_manager) {
  // session-selection: the image must be a member of the package's manifest, and the launch
  // executes the descriptor the package pinned while verifying its digest, so what was checked
  // is what runs.
  const std::string image = host_manager ? "KIVHostPreview.exe" : "KIVHostSession.exe";
  if (lc.console == nullptr || lc.tokens == nullptr || !target.Valid() || (!host_manager && pipe_name.empty())) {
    return Fail(IPCError("session-selection", ErrAuthorityRefused()));
  }
  if (!package.RequireMember(image)) return Fail(IPCError("session-selection", ErrAuthorityRefused()));
  const platform::PinnedHandle* member = package.Member(image);
  if (member == nullptr) return Fail(IPCError("session-selection", ErrAuthorityRefused()));
  Result<platform::EntryInfo> entry = platform::EntryOfOpen(member->fd(), image);
  if (!entry || entry->kind != platform::EntryKind::kFile || !entry->executable) {
    return Fail(IPCError("session-selection", ErrAuthorityRefused()));
  }
  std::string dir = package.Directory();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return Fail(IPCError("session-selection", ErrAuthorityRefused()));
  // The program starts in the folder the package holds, entered through its descriptor: a folder
  // that took the package folder's name since is not where it runs.
  const platform::PinnedHandle* folder = package.Folder();
  if (folder == nullptr) return Fail(IPCError("session-selection", ErrAuthorityRefused()));
  const int image_fd = member->fd();
  const int folder_fd = folder->fd();

  // Where the session's cgroup can hold one, the job gets a cgroup inside it, so that even a
  // member that leaves the job's process group is ended with the job; else the process group
  // alone is the job.
  auto make_job = [&]() -> Result<platform::Job> {
    if (auto user = lc.console->QuerySessionUser(target.Session)) {
      if (auto mount = platform::UnifiedCgroupMount(); mount && !user->cgroup.empty()) {
        if (auto in_session = NewKillJob(*mount + user->cgroup)) return in_session;
      }
    }
    return NewKillJob();
  };
  Result<platform::Job> job = make_job();
  if (!job) return Fail(IPCError("session-job", job.error()));
  if (host_manager) {
    if (auto s = job->SetKillOnClose(false); !s) return Fail(IPCError("session-job", s.error()));
  }

  std::optional<platform::SuspendedProcess> child;
  // Every failure from here kills what was started.
  auto cleanup = [&](Error err) -> Result<std::unique_ptr<SessionProcess>> {
    (void)job->Terminate();
    if (child) child->Kill();
    (void)job->Close();
    return Fail(std::move(err));
  };
  Clock& clock = *lc.clock;

  std::optional<Error> failure;
  Status created = withLaunchPrivilegesObserved(
      kLaunchPrivileges,
      [&]() -> Status {
        PrivilegeTrace& trace = PrivilegeTrace::Process();
        auto fail = [](std::string_view check) { return Fail(IPCError(check, ErrAuthorityRefused())); };
        auto fail_with = [](std::string_view check, const Error& cause) { return Fail(IPCError(check, cause)); };
        trace.Step("session-user-token");
        auto token = lc.console->QueryUserToken(target.Session);
        if (!token) return fail_with("session-user-token", token.error());
        trace.Step("session-elevation");
        const uint32_t elevation = token->elevation_type;
        trace.Step("session-linked-token");
        const platform::TokenFacts* chosen = &*token;
        if (elevation == 2) {
          if (token->linked.size() != 1 || token->linked[0].elevation_type != 3) return fail("session-linked-token");
          chosen = &token->linked[0];
        } else if (elevation != 1 && elevation != 3) {
          return fail("session-linked-token");
        }
        trace.Step("session-token-identity");
        auto id = TokenIdentity(*chosen);
        if (!id || !(id->identity == target) || id->identity.SID == platform::kSystemSID) {
          return fail("session-token-identity");
        }
        trace.Step("session-token-duplicate");
        auto user = lc.console->QuerySessionUser(target.Session);
        if (!user) return fail_with("session-token-duplicate", user.error());
        trace.Step("session-filtered-token");
        // The token the program will run with: the kernel facts it is given, mapped.
        platform::ProcessFacts facts;
        facts.ruid = facts.euid = facts.suid = user->uid;
        facts.rgid = facts.egid = facts.sgid = user->gid;
        facts.groups = user->groups;
        facts.cgroup = user->cgroup;
        auto filtered = platform::TokenFromFacts(lc.identity, facts);
        if (!filtered) return fail_with("session-filtered-token", filtered.error());
        auto fid = TokenIdentity(*filtered);
        if (!fid) return fail_with("session-filtered-token", fid.error());
        if (!(fid->identity == target)) return fail("session-filtered-token");
        if (auto ok = InteractiveConsoleToken(*filtered); !ok) return fail_with("session-filtered-token", ok.error());
        trace.Step("session-job-attribute");
        if (job->pgid() <= 0) return fail("session-job-attribute");
        trace.Step("session-environment");
        auto env = SessionEnvironment(lc.platform_root, lc.proof_debug);
        if (!env) return fail_with("session-environment", env.error());
        trace.Step("session-create-process");
        platform::LaunchSpec spec;
        spec.image_fd = image_fd;
        spec.argv = {dir + "/" + image};
        if (host_manager) {
          spec.argv.push_back("--machine-service");
        } else {
          spec.argv.push_back("--session-pipe");
          spec.argv.push_back(std::string(pipe_name));
        }
        spec.env = std::move(*env);
        spec.cwd_fd = folder_fd;
        spec.user = *user;
        spec.job = &*job;
        // Nothing of the broker's passes on to the user's program: not its standard streams, nor any
        // other descriptor.
        spec.inherit_nothing = true;
        auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(10));
        auto suspended = platform::CreateSuspended(ctx, spec);
        if (!suspended) return fail_with("session-create-process", suspended.error());
        child.emplace(std::move(*suspended));
        trace.Step("session-job-membership");
        auto in = CheckInJob(child->process(), *job);
        if (!in) return fail_with("session-job-membership", in.error());
        if (!*in) return fail("session-job-membership");
        return Ok();
      },
      nullptr);
  if (!created) return cleanup(created.error());

  auto facts = recheck ? recheck() : Result<ConsoleFacts>(Fail(ErrAuthorityRefused()));
  if (!facts) return cleanup(IPCError("session-console-recheck", facts.error()));
  if (!facts->Certain || !facts->Usable || !(facts->Identity == target)) {
    return cleanup(IPCError("session-console-recheck", ErrAuthorityRefused()));
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(10));
    if (auto r = child->Resume(ctx); !r) return cleanup(IPCError("session-resume", r.error()));
  }
  auto peer = processPeer(*lc.tokens, static_cast<uint32_t>(child->pid()), 0, false);
  if (!peer) return cleanup(IPCError("session-process-peer", peer.error()));
  if (!(peer->peer.Identity == target)) return cleanup(IPCError("session-process-identity", ErrAuthorityRefused()));
  Peer helper = peer->peer;
  helper.roles.Set(Role::Helper);
  platform::Process process = child->TakeProcess();
  child.reset();
  return std::make_unique<SessionProcess>(std::move(helper), std::move(process), std::move(*job), clock);
}

Status LaunchUpdateManager(const LaunchContext& lc, const LaunchPackage& package, const ConsoleIdentity& target,
                           const ConsoleRecheck& recheck) {
  auto launched = launchInteractivePackage(lc, package, target, "", recheck, true);
  if (!launched) return Fail(launched.error());
  // The job has no kill on close: closing it lets the host manager run on by itself. It is still
  // this process's child, so a waiter of its own reaps it whenever it ends (no zombie is left).
  std::unique_ptr<SessionProcess> p = std::move(*launched);
  const pid_t pid = p->Process().pid();
  Status st = p->ReleaseForUpdate();
  platform::ReapInBackground(pid);
  return st;
}

}  // namespace kiv::host::machineservice
