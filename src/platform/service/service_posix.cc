#include "platform/service/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/durable/durable.h"
#include "base/json/record.h"
#include "platform/identity/identity.h"
#include "platform/process/spawn.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

constexpr size_t kMaxRecordBytes = 65536;

struct ConfigRecord {
  std::string name, image;
  std::vector<std::string> arguments;
  uint32_t uid = 0, gid = 0;
  static const json::Table<ConfigRecord>& JsonTable() {
    static const json::Table<ConfigRecord> t{{
        json::Required("name", &ConfigRecord::name),
        json::Required("image", &ConfigRecord::image),
        json::Required("arguments", &ConfigRecord::arguments),
        json::Required("uid", &ConfigRecord::uid),
        json::Required("gid", &ConfigRecord::gid),
    }};
    return t;
  }
};

struct StatusRecord {
  uint32_t state = 1, pid = 0;
  uint64_t start = 0;
  std::string text;
  int32_t exit_code = 0;
  static const json::Table<StatusRecord>& JsonTable() {
    static const json::Table<StatusRecord> t{{
        json::Required("state", &StatusRecord::state),
        json::Required("pid", &StatusRecord::pid),
        json::Required("start", &StatusRecord::start),
        json::Required("text", &StatusRecord::text),
        json::Required("exit_code", &StatusRecord::exit_code),
    }};
    return t;
  }
};

struct AceRecord {
  std::string sid;
  uint32_t mask = 0, type = 0, flags = 0;
  static const json::Table<AceRecord>& JsonTable() {
    static const json::Table<AceRecord> t{{
        json::Required("sid", &AceRecord::sid),
        json::Required("mask", &AceRecord::mask),
        json::Required("type", &AceRecord::type),
        json::Required("flags", &AceRecord::flags),
    }};
    return t;
  }
};

struct SettingsRecord {
  uint32_t service_type = kServiceOwnProcess, start_type = kServiceDemandStart, sid_type = 0;
  std::vector<std::string> dependencies, required_privileges;
  uint32_t preshutdown_timeout_ms = 0;
  uint32_t failure_reset_seconds = 0;
  std::vector<uint32_t> failure_restart_delays_ms;
  bool failure_actions_on_non_crash = false;
  std::string owner;
  bool dacl_present = false, dacl_protected = false;
  std::vector<AceRecord> dacl;
  static const json::Table<SettingsRecord>& JsonTable() {
    using R = SettingsRecord;
    static const json::Table<R> t{{
        json::Optional("service_type", &R::service_type),
        json::Optional("start_type", &R::start_type),
        json::Optional("sid_type", &R::sid_type),
        json::Optional("dependencies", &R::dependencies),
        json::Optional("required_privileges", &R::required_privileges),
        json::Optional("preshutdown_timeout_ms", &R::preshutdown_timeout_ms),
        json::Optional("failure_reset_seconds", &R::failure_reset_seconds),
        json::Optional("failure_restart_delays_ms", &R::failure_restart_delays_ms),
        json::Optional("failure_actions_on_non_crash", &R::failure_actions_on_non_crash),
        json::Optional("owner", &R::owner),
        json::Optional("dacl_present", &R::dacl_present),
        json::Optional("dacl_protected", &R::dacl_protected),
        json::Optional("dacl", &R::dacl),
    }};
    return t;
  }
};

struct FileRecord {
  ConfigRecord config;
  StatusRecord status;
  SettingsRecord settings;  // absent from records written before settings existed
  static const json::Table<FileRecord>& JsonTable() {
    static const json::Table<FileRecord> t{{
        json::Required("config", &FileRecord::config),
        json::Required("status", &FileRecord::status),
        json::Optional("settings", &FileRecord::settings),
    }};
    return t;
  }
};

ServiceSettings FromRecord(const SettingsRecord& r) {
  ServiceSettings s;
  s.service_type = r.service_type;
  s.start_type = r.start_type;
  s.sid_type = r.sid_type;
  s.dependencies = r.dependencies;
  s.required_privileges = r.required_privileges;
  s.preshutdown_timeout_ms = r.preshutdown_timeout_ms;
  s.failure_actions.reset_seconds = r.failure_reset_seconds;
  s.failure_actions.restart_delays_ms = r.failure_restart_delays_ms;
  s.failure_actions_on_non_crash = r.failure_actions_on_non_crash;
  s.security.owner = r.owner;
  s.security.dacl_present = r.dacl_present;
  s.security.dacl_protected = r.dacl_protected;
  for (const AceRecord& a : r.dacl) s.security.dacl.push_back({a.sid, a.mask, a.type, a.flags});
  return s;
}

SettingsRecord ToRecord(const ServiceSettings& s) {
  SettingsRecord r;
  r.service_type = s.service_type;
  r.start_type = s.start_type;
  r.sid_type = s.sid_type;
  r.dependencies = s.dependencies;
  r.required_privileges = s.required_privileges;
  r.preshutdown_timeout_ms = s.preshutdown_timeout_ms;
  r.failure_reset_seconds = s.failure_actions.reset_seconds;
  r.failure_restart_delays_ms = s.failure_actions.restart_delays_ms;
  r.failure_actions_on_non_crash = s.failure_actions_on_non_crash;
  r.owner = s.security.owner;
  r.dacl_present = s.security.dacl_present;
  r.dacl_protected = s.security.dacl_protected;
  for (const ServiceAccessEntry& a : s.security.dacl) r.dacl.push_back({a.sid, a.mask, a.type, a.flags});
  return r;
}

ServiceConfig FromRecord(const ConfigRecord& r) { return {r.name, r.image, r.arguments, r.uid, r.gid}; }
ConfigRecord ToRecord(const ServiceConfig& c) { return {c.name, c.image, c.arguments, c.uid, c.gid}; }
ServiceStatus FromRecord(const StatusRecord& r) { return {r.state, r.pid, r.start, r.text, r.exit_code}; }
StatusRecord ToRecord(const ServiceStatus& s) { return {s.state, s.pid, s.start, s.text, s.exit_code}; }

bool ValidState(uint32_t s) { return s >= 1 && s <= 4; }

}  // namespace

bool ValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > 80 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

struct FileServiceManager::Record {
  FileRecord file;
};

FileServiceManager::FileServiceManager(std::string folder) : folder_(std::move(folder)) {}

std::string FileServiceManager::PathOf(std::string_view name) const {
  return folder_ + "/" + std::string(name) + ".service.json";
}

Result<FileServiceManager::Record> FileServiceManager::Read(std::string_view name) const {
  if (!ValidServiceName(name)) return Fail(WinError("service name", kErrorServiceDoesNotExist));
  auto bytes = durable::ReadFileBounded(PathOf(name), kMaxRecordBytes, durable::Links::kRefuse);
  if (!bytes) {
    if (durable::IsNotFound(bytes.error())) return Fail(WinError("service", kErrorServiceDoesNotExist));
    return Fail(bytes.error());
  }
  json::Limits limits(kMaxRecordBytes, 8, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  auto rec = json::DecodeRecord<FileRecord>(AsText(*bytes), limits);
  if (!rec) return Fail(rec.error());
  if (rec->config.name != name || !ValidState(rec->status.state)) {
    return Fail(Error::New("service manager: record does not match its name"));
  }
  return Record{std::move(*rec)};
}

Status FileServiceManager::Write(const Record& record) const {
  std::string text = json::EncodeRecord(record.file, json::WriteOptions{});
  durable::FileOptions options;
  options.mode = 0644;
  return durable::WriteFileAtomic(PathOf(record.file.config.name), AsBytes(text), options);
}

Result<ServiceStatus> FileServiceManager::QueryStatus(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto r = Read(name);
  if (!r) return Fail(r.error());
  return FromRecord(r->file.status);
}

Result<ServiceConfig> FileServiceManager::QueryConfig(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto r = Read(name);
  if (!r) return Fail(r.error());
  return FromRecord(r->file.config);
}

Result<ServiceSettings> ServiceManager::QuerySettings(std::string_view) const {
  return Fail(WinError("service settings", kErrorCallNotImplemented));
}

Result<ServiceSettings> FileServiceManager::QuerySettings(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto r = Read(name);
  if (!r) return Fail(r.error());
  return FromRecord(r->file.settings);
}

namespace {
bool ValidConfig(const ServiceConfig& config) {
  return ValidServiceName(config.name) && !config.image.empty() && config.image[0] == '/';
}
}  // namespace

Status FileServiceManager::Install(const ServiceConfig& config) {
  if (!ValidConfig(config)) return Fail(WinError("service config", kErrorInvalidParameter));
  std::lock_guard lock(mu_);
  Record rec;
  if (auto old = Read(config.name)) {
    rec = std::move(*old);
  } else if (WinErrorOf(old.error()) != kErrorServiceDoesNotExist) {
    return Fail(old.error());
  }
  rec.file.config = ToRecord(config);
  return Write(rec);
}

Status FileServiceManager::Install(const ServiceConfig& config, const ServiceSettings& settings) {
  if (!ValidConfig(config)) return Fail(WinError("service config", kErrorInvalidParameter));
  std::lock_guard lock(mu_);
  Record rec;
  if (auto old = Read(config.name)) {
    rec = std::move(*old);
  } else if (WinErrorOf(old.error()) != kErrorServiceDoesNotExist) {
    return Fail(old.error());
  }
  rec.file.config = ToRecord(config);
  rec.file.settings = ToRecord(settings);
  return Write(rec);
}

Status FileServiceManager::Reconfigure(std::string_view name, const Change& change) {
  if (!change) return Fail(WinError("service change", kErrorInvalidParameter));
  std::lock_guard lock(mu_);
  auto rec = Read(name);
  if (!rec) return Fail(rec.error());
  ServiceConfig config = FromRecord(rec->file.config);
  ServiceSettings settings = FromRecord(rec->file.settings);
  if (Status s = change(config, settings); !s) return s;
  if (config.name != name || !ValidConfig(config)) return Fail(WinError("service config", kErrorInvalidParameter));
  rec->file.config = ToRecord(config);
  rec->file.settings = ToRecord(settings);
  return Write(*rec);
}

Status FileServiceManager::Remove(std::string_view name) {
  if (!ValidServiceName(name)) return Fail(WinError("service name", kErrorServiceDoesNotExist));
  std::lock_guard lock(mu_);
  if (::unlink(PathOf(name).c_str()) != 0) {
    if (errno == ENOENT) return Fail(WinError("service", kErrorServiceDoesNotExist));
    return Fail(ErrnoError("unlink", errno));
  }
  return Ok();
}

Status FileServiceManager::SetStatus(std::string_view name, const ServiceStatus& status) {
  if (!ValidState(status.state)) return Fail(WinError("service status", kErrorInvalidParameter));
  std::lock_guard lock(mu_);
  auto rec = Read(name);
  if (!rec) return Fail(rec.error());
  rec->file.status = ToRecord(status);
  return Write(*rec);
}

// ---------------------------------------------------------------------------------------------

struct Supervisor::Running {
  std::string name;
  Process process;
  ServiceStatus status;
  bool exited = false;
};

Result<std::unique_ptr<Supervisor>> Supervisor::New(FileServiceManager& manager, std::string notify_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (notify_path.empty() || notify_path.size() >= sizeof addr.sun_path) {
    return Fail(WinError("notify socket path", kErrorFilenameExcedRange));
  }
  std::memcpy(addr.sun_path, notify_path.data(), notify_path.size());
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) return Fail(ErrnoError("socket", errno));
  int one = 1;
  ::unlink(notify_path.c_str());
  if (::setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 ||
      ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      // Services of other accounts send here; what they send counts only from their main process.
      ::chmod(notify_path.c_str(), 0666) != 0) {
    int e = errno;
    ::close(sock);
    return Fail(ErrnoError("notify socket", e));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(sock);
    return Fail(ErrnoError("eventfd", e));
  }
  auto s = std::unique_ptr<Supervisor>(new Supervisor(manager, std::move(notify_path), sock, wake));
  s->worker_ = std::jthread([p = s.get()](std::stop_token st) { p->Loop(st); });
  return s;
}

Supervisor::Supervisor(FileServiceManager& manager, std::string notify_path, int sock, int wake)
    : manager_(manager), notify_path_(std::move(notify_path)), sock_(sock), wake_(wake) {}

Supervisor::~Supervisor() {
  Close();
  ::close(sock_);
  ::close(wake_);
  ::unlink(notify_path_.c_str());
}

void Supervisor::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  worker_.request_stop();
  Wake();
  if (worker_.joinable()) worker_.join();
  changed_.notify_all();
}

void Supervisor::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

Status Supervisor::Start(const Context& ctx, std::string_view name) {
  auto config = manager_.QueryConfig(name);
  if (!config) return Fail(config.error());
  // A service runs what its record names, under its account, with no login (services descend
  // from none), in a session of its own, with nothing of the supervisor's descriptors.
  SpawnSpec spec;
  spec.image_path = config->image;
  spec.argv.push_back(config->image);
  for (const std::string& a : config->arguments) spec.argv.push_back(a);
  spec.env = {"NOTIFY_SOCKET=" + notify_path_, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  spec.clear_login = true;
  spec.account = SpawnAccount{config->uid, config->gid, {config->gid}};
  spec.new_session = true;
  spec.close_descriptors = true;
  // Capabilities stand for privileges: a service whose required-privileges list is set keeps
  // only the privilege capabilities it names. Dropping them from the bounding set before the
  // account change and exec leaves them out of what the service's image can ever hold.
  auto settings = manager_.QuerySettings(name);
  if (!settings) return Fail(settings.error());
  if (!settings->required_privileges.empty()) {
    for (const char* privilege :
         {"SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege", "SeIncreaseQuotaPrivilege", "SeDebugPrivilege"}) {
      bool named = false;
      for (const std::string& p : settings->required_privileges) named = named || p == privilege;
      auto cap = CapabilityOfPrivilege(privilege);
      if (!named && cap) spec.drop_capabilities.push_back(*cap);
    }
  }

  // The lock is held from before the fork until the service is registered and recorded, so a
  // report the service sends at once waits for its registration instead of being dropped, and
  // the start-pending record can never overwrite a later state.
  std::unique_lock lock(mu_);
  if (closed_) return Fail(WinError("supervisor closed", kErrorInvalidHandle));
  if (running_.count(name) != 0) return Fail(WinError("service", kErrorServiceAlreadyRunning));
  auto child = Spawn(spec);
  if (!child) return Fail(child.error());
  const pid_t pid = child->pid();
  auto process = Process::OpenChild(pid);
  if (!process) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Fail(process.error());
  }
  auto run = std::make_shared<Running>(Running{std::string(name), std::move(*process), {}, false});
  run->status.state = static_cast<uint32_t>(ServiceState::kStartPending);
  run->status.pid = static_cast<uint32_t>(pid);
  run->status.start = run->process.start();
  if (auto st = manager_.SetStatus(name, run->status); !st) {
    (void)run->process.Signal(SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return st;
  }
  running_[std::string(name)] = run;
  lock.unlock();
  Wake();
  // A service that could not be started (its account, or exec itself) says why on its report
  // pipe and exits at once; its exit is recorded as any other, and once it is the start fails
  // with the reason.
  auto report = child->NextReport(ctx);
  if (!report) return Fail(report.error());
  lock.lock();
  if (*report) {
    Error why = ChildStartError("start " + std::string(name), **report);
    changed_.wait(lock, [&] { return run->exited || closed_; });
    return Fail(WinError("service could not start: " + why.Text(), kErrorServiceStartFailed).Because(why));
  }
  auto st = ctx.Wait(lock, changed_, [&] {
    return run->exited || closed_ || run->status.state == static_cast<uint32_t>(ServiceState::kRunning);
  });
  if (!st) return st;
  if (run->exited) return Fail(WinError("service exited while starting", kErrorServiceStartFailed));
  if (run->status.state != static_cast<uint32_t>(ServiceState::kRunning)) {
    return Fail(WinError("supervisor closed", kErrorInvalidHandle));
  }
  return Ok();
}

Status Supervisor::Stop(const Context& ctx, std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = running_.find(name);
  if (it == running_.end()) return Fail(WinError("service", kErrorServiceNotActive));
  std::shared_ptr<Running> run = it->second;
  run->status.state = static_cast<uint32_t>(ServiceState::kStopPending);
  ServiceStatus snapshot = run->status;
  lock.unlock();
  (void)manager_.SetStatus(name, snapshot);
  (void)run->process.Signal(SIGTERM);
  lock.lock();
  auto st = ctx.Wait(lock, changed_, [&] { return run->exited || closed_; });
  if (st) return Ok();
  (void)run->process.Signal(SIGKILL);
  // SIGKILL cannot be refused: the exit follows at once, and the worker records it.
  changed_.wait(lock, [&] { return run->exited || closed_; });
  return st;
}

void Supervisor::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
    std::vector<std::shared_ptr<Running>> watched;
    {
      std::lock_guard lock(mu_);
      for (auto& [n, r] : running_) {
        watched.push_back(r);
        fds.push_back({r->process.pidfd(), POLLIN, 0});
      }
    }
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) {
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
    }
    if (fds[0].revents != 0) OnDatagram();
    for (size_t i = 0; i < watched.size(); ++i) {
      if (fds[i + 2].revents != 0) OnExit(watched[i]->name);
    }
  }
}

void Supervisor::OnDatagram() {
  for (;;) {
    char buf[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) return;
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) continue;
    const ucred* cred = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // Descriptors are not part of the protocol as served here: close whatever arrived.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* fdp = reinterpret_cast<const int*>(CMSG_DATA(c));
        for (size_t i = 0; i < count; ++i) ::close(fdp[i]);
      }
    }
    if (cred == nullptr) continue;
    std::string_view text(buf, static_cast<size_t>(n));
    std::unique_lock lock(mu_);
    std::shared_ptr<Running> run;
    for (auto& [name, r] : running_) {
      if (static_cast<pid_t>(r->status.pid) == cred->pid && !r->exited) run = r;
    }
    if (!run) continue;
    bool changed = false;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view line = text.substr(pos, nl - pos);
      pos = nl + 1;
      if (line == "READY=1" && run->status.state == static_cast<uint32_t>(ServiceState::kStartPending)) {
        run->status.state = static_cast<uint32_t>(ServiceState::kRunning);
        changed = true;
      } else if (line == "STOPPING=1") {
        run->status.state = static_cast<uint32_t>(ServiceState::kStopPending);
        changed = true;
      } else if (line.substr(0, 7) == "STATUS=") {
        run->status.text = std::string(line.substr(7, 256));
        changed = true;
      }
    }
    if (!changed) continue;
    ServiceStatus snapshot = run->status;
    lock.unlock();
    (void)manager_.SetStatus(run->name, snapshot);
    changed_.notify_all();
  }
}

void Supervisor::OnExit(const std::string& name) {
  std::shared_ptr<Running> run;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(name);
    if (it == running_.end()) return;
    run = it->second;
  }
  int status = 0;
  if (::waitpid(static_cast<pid_t>(run->status.pid), &status, WNOHANG) <= 0) return;
  ServiceStatus done;
  done.state = static_cast<uint32_t>(ServiceState::kStopped);
  done.text = run->status.text;
  done.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  (void)manager_.SetStatus(name, done);
  {
    std::lock_guard lock(mu_);
    run->exited = true;
    run->status = done;
    running_.erase(name);
  }
  changed_.notify_all();
}

}  // namespace kiv::platform
