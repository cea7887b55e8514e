#include "host/broker/console/desktop.h"

#include <unistd.h>

#include <charconv>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "host/authority/offcause.h"
#include "host/machineservice/identity.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/console/launch.h"
#include "platform/files/files.h"
#include "platform/pipe/pipe.h"
#include "platform/process/spawn.h"
#include "platform/roots/roots.h"

namespace kiv::host::broker {

using machineservice::ConsoleFacts;
using machineservice::DesktopClass;
using machineservice::ErrAuthorityRefused;
using machineservice::Instance;
using machineservice::IPCError;
using machineservice::StepCallback;
using streamtypes::DecodeDesktopRecord;
using streamtypes::desktopRecord;
using streamtypes::EncodeDesktopRecord;
using streamtypes::kDesktopRecordSize;

namespace {

constexpr std::string_view kBrokerImage = "KIVHostBroker.exe";
constexpr std::string_view kSystemSID = "S-1-5-18";
constexpr Duration kFreshness = std::chrono::milliseconds(100);
constexpr Duration kPoll = std::chrono::milliseconds(5);
constexpr Duration kRecordRead = std::chrono::seconds(2);
constexpr Duration kRecordEvery = std::chrono::milliseconds(50);
constexpr size_t kMaxDesktopPipeName = 100;

bool RealSession(uint32_t session) { return session != 0 && session != 0xFFFFFFFFu; }

// A decimal 32-bit number: digits only.
std::optional<uint32_t> ParseU32(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string NewDesktopPipeName() {
  return std::string(kDesktopPipePrefix) + encoding::HexEncode(crypto::RandomBytes(16));
}

bool ValidDesktopPipeName(std::string_view name) {
  if (name.size() <= 32 || name.size() > kMaxDesktopPipeName) return false;
  if (name.substr(0, kDesktopPipePrefix.size()) != kDesktopPipePrefix) return false;
  std::string_view rest = name.substr(kDesktopPipePrefix.size());
  if (rest.empty() || rest.find("..") != std::string_view::npos) return false;
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool AcceptDesktopRecord(uint64_t tick, uint64_t latest, uint64_t now) {
  return tick >= latest && now >= tick && now - tick < 100;
}

uint64_t TickMillis(const Clock& clock) {
  const int64_t ns = clock.Monotonic().Nanos();
  return ns > 0 ? static_cast<uint64_t>(ns / 1'000'000) : 0;
}

// ---- The real start ----

sessionDesktopObserverLauncher::sessionDesktopObserverLauncher(const platform::ConsoleSource& console,
                                                               std::string platform_root, uint32_t broker_pid,
                                                               Clock& clock)
    : console_(&console), platform_root_(std::move(platform_root)), broker_pid_(broker_pid), clock_(&clock) {}

Result<launchedDesktopObserver> sessionDesktopObserverLauncher::Launch(const machineservice::LaunchPackage& package,
                                                                      uint32_t session, std::string_view pipe_name) {
  if (!package.RequireMember(kBrokerImage) || !RealSession(session)) return Fail(ErrAuthorityRefused());
  const platform::PinnedHandle* member = package.Member(kBrokerImage);
  const platform::PinnedHandle* folder = package.Folder();
  if (member == nullptr || folder == nullptr) return Fail(ErrAuthorityRefused());
  Result<platform::EntryInfo> entry = platform::EntryOfOpen(member->fd(), std::string(kBrokerImage));
  if (!entry || entry->kind != platform::EntryKind::kFile || !entry->executable) return Fail(ErrAuthorityRefused());
  std::string dir = package.Directory();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return Fail(ErrAuthorityRefused());
  // The child is LocalSystem placed in the session, as a service's program started there is.
  auto user = console_->QuerySessionUser(session);
  if (!user || user->cgroup.empty()) return Fail(IPCError("session-job", user ? ErrAuthorityRefused() : user.error()));
  platform::SessionUser system{0, 0, {}, user->cgroup};

  // Where the session's cgroup can hold one, the job gets a cgroup inside it, so that a child
  // that leaves the job's process group still ends with the job.
  Result<platform::Job> job = [&]() -> Result<platform::Job> {
    if (auto mount = platform::UnifiedCgroupMount()) {
      if (auto in_session = machineservice::NewKillJob(*mount + user->cgroup)) return in_session;
    }
    return machineservice::NewKillJob();
  }();
  if (!job) return Fail(IPCError("session-job", job.error()));

  std::optional<platform::SuspendedProcess> child;
  Status created = machineservice::withLaunchPrivilegesObserved(
      machineservice::kLaunchPrivileges,
      [&]() -> Status {
        platform::LaunchSpec spec;
        spec.image_fd = member->fd();
        spec.argv = {dir + "/" + std::string(kBrokerImage), "desktop-observer", std::to_string(session),
                     std::string(pipe_name), std::to_string(broker_pid_)};
        spec.env = {std::string(platform::kPlatformRootVariable) + "=" + platform_root_};
        spec.cwd_fd = folder->fd();
        spec.user = system;
        spec.job = &*job;
        // Disabled privileges can be enabled again; the child's are taken away.
        spec.drop_all_capabilities = true;
        // Nothing of the broker's passes on: not its standard streams, nor any other descriptor.
        spec.inherit_nothing = true;
        auto [ctx, cancel] = WithTimeout(Context::Background(*clock_), std::chrono::seconds(10));
        auto suspended = platform::CreateSuspended(ctx, spec);
        if (!suspended) return Fail(IPCError("session-create-process", suspended.error()));
        child.emplace(std::move(*suspended));
        return Ok();
      },
      nullptr);
  auto fail = [&](Error err) -> Result<launchedDesktopObserver> {
    (void)job->Terminate();
    if (child) child->Kill();
    (void)job->Close();
    return Fail(std::move(err));
  };
  if (!created) return fail(created.error());
  auto in = machineservice::CheckInJob(child->process(), *job);
  if (!in) return fail(in.error());
  if (!*in || child->process().start() == 0) return fail(IPCError("session-job-membership", ErrAuthorityRefused()));
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(*clock_), std::chrono::seconds(10));
    if (auto r = child->Resume(ctx); !r) return fail(IPCError("session-resume", r.error()));
  }
  const Instance instance{static_cast<uint32_t>(child->pid()), child->process().start()};
  launchedDesktopObserver out{child->TakeProcess(), std::move(*job), instance, true};
  child.reset();
  return out;
}

// ---- The broker's side ----

desktopObserver::desktopObserver(const platform::ConsoleSource& console, machineservice::PipeEnvironment pipes,
                                 desktopObserverLauncher& launcher, Clock& clock)
    : tokens_(console), pipes_(std::move(pipes)), launcher_(&launcher), clock_(&clock) {}

desktopObserver::~desktopObserver() {
  close();
  std::list<reader> readers;
  {
    std::lock_guard lock(mu_);
    readers.swap(readers_);
  }
  for (reader& r : readers) r.thread.join();
}

desktopObserver::State desktopObserver::state() const {
  std::lock_guard lock(mu_);
  return State{session_, instance_, failed_, shutdown_, kind_, monotonic_};
}

std::string desktopObserver::pipeName() const {
  std::lock_guard lock(mu_);
  return pipe_name_;
}

void desktopObserver::retire() {
  std::lock_guard lock(mu_);
  retireLocked();
}

void desktopObserver::close() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  retireLocked();
}

void desktopObserver::retireLocked() {
  if (child_) {
    if (child_->job) {
      (void)child_->job->Terminate();
      (void)child_->job->Close();
    }
    if (child_->reap) platform::ReapInBackground(child_->process.pid());
    child_.reset();
    // A stale reader ends at its next read: its pipe is closed and its session no longer matches.
    if (pipe_) pipe_->Close();
  }
  session_ = 0;
  instance_ = {};
  kind_ = DesktopClass::Unknown;
  at_ = Time();
  failed_ = false;
}

Status desktopObserver::startLocked(const machineservice::LaunchPackage& package, uint32_t session) {
  if (!package.RequireMember(kBrokerImage) || !RealSession(session)) return Fail(ErrAuthorityRefused());
  const std::string name = NewDesktopPipeName();
  auto made = machineservice::NewServerPipe(pipes_, name, {}, kSystemSID, 1, true);
  if (!made) return Fail(made.error());
  std::shared_ptr<machineservice::ServerPipe> pipe(std::move(*made));
  auto launched = launcher_->Launch(package, session, name);
  if (!launched) {
    pipe->Close();
    return Fail(launched.error());
  }
  const uint32_t pid = launched->instance.PID;
  instance_ = launched->instance;
  session_ = session;
  child_.emplace(std::move(*launched));
  pipe_ = pipe;
  pipe_name_ = name;
  // Readers of earlier children that have ended are joined here, so they do not pile up.
  for (auto it = readers_.begin(); it != readers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = readers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  readers_.push_back(reader{std::thread([this, pipe, pid, session, done] {
                              read(pipe, pid, session);
                              done->store(true);
                            }),
                            done});
  return Ok();
}

void desktopObserver::read(std::shared_ptr<machineservice::ServerPipe> pipe, uint32_t child_pid, uint32_t session) {
  Status accepted = pipe->Accept();
  auto peer = pipe->PeerCredentials();
  if (!accepted || !peer || static_cast<uint32_t>(peer->pid) != child_pid) {
    std::lock_guard lock(mu_);
    if (pipe_ == pipe) failed_ = true;
    return;
  }
  while (true) {
    Result<Bytes> msg = pipe->ReadMessage(kDesktopRecordSize, kRecordRead);
    const uint64_t now = TickMillis(*clock_);
    std::lock_guard lock(mu_);
    if (pipe_ != pipe || session_ != session) return;
    Result<desktopRecord> record = msg ? DecodeDesktopRecord(*msg) : Result<desktopRecord>(Fail(msg.error()));
    if (!record || record->Class > static_cast<uint32_t>(DesktopClass::AccessDenied)) {
      failed_ = true;
      return;
    }
    if (AcceptDesktopRecord(record->Tick, monotonic_, now)) {
      kind_ = static_cast<DesktopClass>(record->Class);
      at_ = clock_->Now();
      monotonic_ = record->Tick;
    }
  }
}

Result<DesktopClass> desktopObserver::observe(const Context& ctx, const machineservice::LaunchPackage& package,
                                              uint32_t session, const StepCallback& progress) {
  auto step = [&](std::string_view s) {
    if (progress) progress(s);
  };
  step("sensor-lock");
  const Time start = clock_->Now();
  const uint64_t start_tick = TickMillis(*clock_);
  const std::optional<MonoTime> deadline = ctx.Deadline();
  if (!deadline || clock_->Monotonic() >= *deadline) return Fail(ClassificationTimeout());
  {
    std::lock_guard lock(mu_);
    if (session_ != session) retireLocked();
    if (shutdown_) return Fail(ErrAuthorityRefused());
    if (!child_) {
      step("sensor-start");
      if (auto started = startLocked(package, session); !started) return Fail(started.error());
    }
  }
  step("sensor-freshness");
  while (clock_->Monotonic() < *deadline) {
    {
      std::lock_guard lock(mu_);
      if (!child_ || !child_->process.Alive() || failed_) {
        retireLocked();
        break;
      }
      if (at_ > start && monotonic_ >= start_tick && clock_->Now() - at_ < kFreshness) {
        step("sensor-frame");
        return kind_;
      }
    }
    if (!ctx.Sleep(kPoll)) break;
  }
  return Fail(ErrAuthorityRefused());
}

// ---- Observations on an observer ----

consoleObservationHooks AuthorityObservationHooks(authority::Authority& authority,
                                                  const machineservice::LaunchPackage* package,
                                                  const platform::Registry* registry) {
  return consoleObservationHooks{package, registry, [&authority] { authority.AuditDesktopDisagreement(); },
                                 [&authority] { return authority.UnattendedStreamIntent(); }};
}

bool ScreenSaverIsSecure(const platform::Registry& registry, const ConsoleFacts& facts) {
  if (facts.Identity.SID.empty()) return false;
  auto key = registry.Open(platform::Hive::User(facts.Identity.SID), "Control Panel\\Desktop");
  if (!key) return false;
  auto value = key->QueryString("ScreenSaverIsSecure");
  return value && *value == "1";
}

consoleResult observeConsoleWith(desktopObserver& observer, const consoleObservationHooks& hooks, const Context& ctx,
                                 const StepCallback& progress) {
  consoleObservation o;
  o.progress = progress;
  o.readTokens = [&](const Context& c) { return observer.tokens().Observe(c, progress); };
  o.readDesktop = [&](const Context& c, uint32_t session) -> Result<DesktopClass> {
    if (progress) progress("console-input-desktop");
    if (hooks.package == nullptr) return Fail(ErrAuthorityRefused());
    return observer.observe(c, *hooks.package, session, progress);
  };
  o.retireSensor = [&] { observer.retire(); };
  o.secureScreenSaver = [&](const ConsoleFacts& f) {
    return hooks.registry != nullptr && ScreenSaverIsSecure(*hooks.registry, f);
  };
  o.auditDisagreement = [&] {
    if (hooks.auditDisagreement) hooks.auditDisagreement();
  };
  o.unattendedIntent = [&] { return hooks.unattendedIntent && hooks.unattendedIntent(); };
  return o.observe(ctx);
}

consoleObserve ObserveConsoleWith(desktopObserver& observer, consoleObservationHooks hooks) {
  return [&observer, hooks = std::move(hooks)](const Context& ctx, const StepCallback& step) {
    return observeConsoleWith(observer, hooks, ctx, step);
  };
}

streamDesktopReading observeStreamDesktop(desktopObserver& streamDesktop, const machineservice::LaunchPackage& package,
                                          std::string_view scope, uint32_t session, Clock& clock) {
  if (scope != authority::kScopeAttendedStream && scope != authority::kScopeUnattendedStream) {
    return streamDesktopReading{DesktopClass::Unknown, {}, ErrAuthorityRefused()};
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::milliseconds(400));
  return streamDesktopObservation(ctx, session, [&](const Context& c, uint32_t s) -> streamDesktopReading {
    Result<DesktopClass> cls = streamDesktop.observe(c, package, s, nullptr);
    desktopObserver::State st = streamDesktop.state();
    if (st.session != s || st.failed || st.shutdown) return {DesktopClass::Unknown, {}, ErrAuthorityRefused()};
    if (!cls) return {DesktopClass::Unknown, st.instance, cls.error()};
    return {*cls, st.instance, std::nullopt};
  });
}

// ---- The child's side ----

Status RunDesktopObserver(const desktopObserverChild& env, std::string_view session_text, std::string_view pipe_name,
                          std::string_view broker_pid_text) {
  // The child starts with an environment of the platform root alone, so no loader variable of
  // the broker's reaches it.
  const std::optional<uint32_t> broker_pid = ParseU32(broker_pid_text);
  if (!broker_pid || *broker_pid == 0) return Fail(ErrAuthorityRefused());
  if (!ValidDesktopPipeName(pipe_name)) return Fail(ErrAuthorityRefused());
  const std::optional<uint32_t> session = ParseU32(session_text);
  if (!session || !RealSession(*session)) return Fail(ErrAuthorityRefused());
  if (env.console == nullptr || env.clock == nullptr) return Fail(ErrAuthorityRefused());

  auto self = platform::Process::Self();
  if (!self) return Fail(ErrAuthorityRefused());
  auto token = platform::ReadProcessToken(env.identity, *self);
  if (!token || token->user_sid != kSystemSID || token->session != *session) return Fail(ErrAuthorityRefused());

  auto path = platform::PipePath(env.pipe_root, pipe_name);
  if (!path) return Fail(ErrAuthorityRefused());
  Context ctx = Context::Background(*env.clock);
  auto handle = platform::ConnectPipe(*path, ctx);
  if (!handle) return Fail(handle.error());
  auto server = (*handle)->Peer();
  if (!server || server->pid <= 0 || static_cast<uint32_t>(server->pid) != *broker_pid) {
    (void)(*handle)->Close();
    return Fail(ErrAuthorityRefused());
  }
  machineservice::Pipe pipe(std::move(*handle), *env.clock);
  while (env.console->ActiveConsoleSession() == *session) {
    desktopRecord r{static_cast<uint32_t>(machineservice::ObserveInputDesktop(*env.console)), TickMillis(*env.clock)};
    auto bytes = EncodeDesktopRecord(r);
    if (!pipe.WriteMessage(ByteView(bytes.data(), bytes.size()))) break;
    if (!ctx.Sleep(kRecordEvery)) break;
  }
  pipe.Close();
  return Fail(ErrAuthorityRefused());
}

int RunDesktopObserverVerb(std::span<const std::string_view> args) {
  if (args.size() != 3) return 2;
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return 2;
  desktopObserverChild env;
  if (auto machine = platform::ReadMachineSubAuthorities()) env.identity.machine = *machine;
  platform::LogindConsole console(env.identity, roots->Under("/run/systemd"),
                                  platform::UnixBusAddress(roots->Under(platform::kSystemBusSocket)));
  env.console = &console;
  env.pipe_root = roots->PipeNamespace();
  (void)RunDesktopObserver(env, args[0], args[1], args[2]);
  return 2;
}

}  // namespace kiv::host::broker
