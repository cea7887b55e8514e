#include "platform/service/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "base/durable/durable.h"
#include "base/json/record.h"
#include "base/strings/strings.h"
#include "platform/identity/identity.h"
#include "platform/io/accept.h"
#include "platform/process/process.h"
#include "platform/process/spawn.h"
#include "platform/service/control.h"
#include "platform/service/control_wire.h"
#include "platform/tcptable/tcptable.h"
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

using wire::StatusRecord;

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

// The stored forms' fields beside the in-memory ones (wire::Fields).
using wire::FormOf;

template <class Held, class Stored, class F>
  requires FormOf<Held, ServiceConfig> && FormOf<Stored, ConfigRecord>
void Fields(Held& c, Stored& r, F&& f) {
  f(c.name, r.name);
  f(c.image, r.image);
  f(c.arguments, r.arguments);
  f(c.uid, r.uid);
  f(c.gid, r.gid);
}

template <class Held, class Stored, class F>
  requires FormOf<Held, ServiceAccessEntry> && FormOf<Stored, AceRecord>
void Fields(Held& a, Stored& r, F&& f) {
  f(a.sid, r.sid);
  f(a.mask, r.mask);
  f(a.type, r.type);
  f(a.flags, r.flags);
}

template <class Held, class Stored, class F>
  requires FormOf<Held, ServiceSettings> && FormOf<Stored, SettingsRecord>
void Fields(Held& s, Stored& r, F&& f) {
  f(s.service_type, r.service_type);
  f(s.start_type, r.start_type);
  f(s.sid_type, r.sid_type);
  f(s.dependencies, r.dependencies);
  f(s.required_privileges, r.required_privileges);
  f(s.preshutdown_timeout_ms, r.preshutdown_timeout_ms);
  f(s.failure_actions.reset_seconds, r.failure_reset_seconds);
  f(s.failure_actions.restart_delays_ms, r.failure_restart_delays_ms);
  f(s.failure_actions_on_non_crash, r.failure_actions_on_non_crash);
  f(s.security.owner, r.owner);
  f(s.security.dacl_present, r.dacl_present);
  f(s.security.dacl_protected, r.dacl_protected);
  f(s.security.dacl, r.dacl);
}

template <class Held, class Stored>
Held FromRecord(const Stored& r) {
  Held held;
  wire::FromStored(held, r);
  return held;
}
ServiceSettings FromRecord(const SettingsRecord& r) { return FromRecord<ServiceSettings>(r); }
ServiceConfig FromRecord(const ConfigRecord& r) { return FromRecord<ServiceConfig>(r); }

template <class Stored, class Held>
Stored StoredOf(const Held& held) {
  Stored r;
  wire::ToStored(r, held);
  return r;
}
SettingsRecord ToRecord(const ServiceSettings& s) { return StoredOf<SettingsRecord>(s); }
ConfigRecord ToRecord(const ServiceConfig& c) { return StoredOf<ConfigRecord>(c); }
using wire::FromRecord;
using wire::ToRecord;

bool ValidState(uint32_t s) { return s >= 1 && s <= 4; }

}  // namespace

std::optional<uint32_t> AcceptBitOf(uint32_t control) {
  switch (control) {
    case kServiceControlStop: return kAcceptStop;
    case kServiceControlInterrogate: return 0;
    case kServiceControlShutdown: return kAcceptShutdown;
    case kServiceControlPowerEvent: return kAcceptPowerEvent;
    case kServiceControlSessionChange: return kAcceptSessionChange;
    case kServiceControlPreshutdown: return kAcceptPreshutdown;
    default: return std::nullopt;
  }
}

std::string QuoteCommandArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string ServiceCommandLine(std::string_view image, const std::vector<std::string>& arguments) {
  std::string out = QuoteCommandArgument(image);
  for (const std::string& arg : arguments) out += " " + QuoteCommandArgument(arg);
  return out;
}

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

std::string FileServiceManager::HoldOf(std::string_view name) const {
  return folder_ + "/" + std::string(name) + ".service.hold";
}

std::string FileServiceManager::MarkerOf(std::string_view name) const {
  return folder_ + "/" + std::string(name) + ".service.delete";
}

std::string FileServiceManager::AccountOf(std::string_view name) const {
  return folder_ + "/" + std::string(name) + ".account";
}

namespace {

constexpr size_t kMaxAccountBytes = 16;

// A kept account file: a canonical decimal uid other than 0, with an optional final newline.
std::optional<uid_t> ParseKeptAccount(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.size() > 10 || text[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > 0xFFFFFFFEull) return std::nullopt;
  return static_cast<uid_t>(v);
}

}  // namespace

Status FileServiceManager::KeepAccount(const ServiceConfig& config) const {
  if (config.uid == 0) return Ok();
  const std::string text = std::to_string(config.uid) + "\n";
  auto held = durable::ReadFileBounded(AccountOf(config.name), kMaxAccountBytes, durable::Links::kRefuse);
  if (held && AsText(*held) == text) return Ok();
  if (!held && !durable::IsNotFound(held.error())) return Fail(held.error());
  durable::FileOptions options;
  options.mode = 0644;
  return durable::WriteFileAtomic(AccountOf(config.name), AsBytes(text), options);
}

bool FileServiceManager::Marked(std::string_view name) const { return ::access(MarkerOf(name).c_str(), F_OK) == 0; }

ServiceHandle::ServiceHandle(ServiceHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), record_(std::move(other.record_)), marker_(std::move(other.marker_)) {}

ServiceHandle& ServiceHandle::operator=(ServiceHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    record_ = std::move(other.record_);
    marker_ = std::move(other.marker_);
  }
  return *this;
}

void ServiceHandle::Close() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  // The last handle of a service marked for deletion removes it.
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && ::access(marker_.c_str(), F_OK) == 0) {
    ::unlink(record_.c_str());
    ::unlink(marker_.c_str());
  }
  ::close(fd_);
  fd_ = -1;
}

Result<ServiceHandle> FileServiceManager::Open(std::string_view name) const {
  if (!ValidServiceName(name)) return Fail(WinError("service name", kErrorServiceDoesNotExist));
  std::lock_guard lock(mu_);
  ServiceHandle handle;
  handle.record_ = PathOf(name);
  handle.marker_ = MarkerOf(name);
  handle.fd_ = ::open(HoldOf(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (handle.fd_ < 0) return Fail(ErrnoError("service hold " + std::string(name), errno));
  if (::flock(handle.fd_, LOCK_SH) != 0) return Fail(ErrnoError("service hold " + std::string(name), errno));
  // The record is read under the hold: one removed before it does not open.
  if (::access(handle.record_.c_str(), F_OK) != 0) return Fail(WinError("service", kErrorServiceDoesNotExist));
  return handle;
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

Result<std::vector<std::string>> FileServiceManager::Names() const {
  constexpr std::string_view kSuffix = ".service.json";
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder_.c_str()), ::closedir);
  if (!dir && errno == ENOENT) return names;  // no service recorded yet
  if (!dir) return Fail(ErrnoError("service records " + folder_, errno));
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view file = entry->d_name;
    if (file.size() <= kSuffix.size() || file.substr(file.size() - kSuffix.size()) != kSuffix) continue;
    std::string_view name = file.substr(0, file.size() - kSuffix.size());
    if (ValidServiceName(name)) names.emplace_back(name);
  }
  return names;
}

Result<std::map<uid_t, std::string>> FileServiceManager::ServiceAccounts() const {
  Result<std::vector<std::string>> names = Names();
  if (!names) return Fail(names.error());
  std::map<uid_t, std::string> out;
  std::lock_guard lock(mu_);
  for (const std::string& name : *names) {
    auto r = Read(name);
    if (!r) {
      if (WinErrorOf(r.error()) == kErrorServiceDoesNotExist) continue;  // removed meanwhile
      return Fail(r.error());
    }
    const uid_t uid = r->file.config.uid;
    if (uid == 0) continue;
    if (!out.emplace(uid, name).second) {
      return Fail(Error::New("service manager: services " + out[uid] + " and " + name + " share uid " + std::to_string(uid)));
    }
  }
  return out;
}

Result<std::map<uid_t, std::string>> FileServiceManager::RemovedServiceAccounts() const {
  Result<std::map<uid_t, std::string>> live = ServiceAccounts();
  if (!live) return Fail(live.error());
  constexpr std::string_view kSuffix = ".account";
  std::vector<std::string> kept;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder_.c_str()), ::closedir);
    if (!dir && errno == ENOENT) return std::map<uid_t, std::string>{};
    if (!dir) return Fail(ErrnoError("service records " + folder_, errno));
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string_view file = entry->d_name;
      if (file.size() <= kSuffix.size() || file.substr(file.size() - kSuffix.size()) != kSuffix) continue;
      std::string_view name = file.substr(0, file.size() - kSuffix.size());
      if (ValidServiceName(name)) kept.emplace_back(name);
    }
  }
  std::map<uid_t, std::string> out;
  std::lock_guard lock(mu_);
  for (const std::string& name : kept) {
    auto bytes = durable::ReadFileBounded(AccountOf(name), kMaxAccountBytes, durable::Links::kRefuse);
    if (!bytes) {
      if (durable::IsNotFound(bytes.error())) continue;
      return Fail(bytes.error());
    }
    std::optional<uid_t> uid = ParseKeptAccount(AsText(*bytes));
    if (!uid) return Fail(Error::New("service manager: the kept account of " + name + " is not a uid"));
    auto r = Read(name);
    if (r) continue;  // recorded: one of ServiceAccounts, or a service under another account now
    if (WinErrorOf(r.error()) != kErrorServiceDoesNotExist) return Fail(r.error());
    if (auto it = live->find(*uid); it != live->end()) {
      return Fail(Error::New("service manager: uid " + std::to_string(*uid) + " kept for " + name + " is " + it->second + "'s"));
    }
    if (!out.emplace(*uid, name).second) {
      return Fail(Error::New("service manager: uid " + std::to_string(*uid) + " kept for " + out[*uid] + " and " + name));
    }
  }
  return out;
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
  if (Marked(config.name)) return Fail(WinError("service", kErrorServiceMarkedForDelete));
  Record rec;
  if (auto old = Read(config.name)) {
    rec = std::move(*old);
  } else if (WinErrorOf(old.error()) != kErrorServiceDoesNotExist) {
    return Fail(old.error());
  }
  if (Status kept = KeepAccount(config); !kept) return kept;
  rec.file.config = ToRecord(config);
  return Write(rec);
}

Status FileServiceManager::Install(const ServiceConfig& config, const ServiceSettings& settings) {
  if (!ValidConfig(config)) return Fail(WinError("service config", kErrorInvalidParameter));
  std::lock_guard lock(mu_);
  if (Marked(config.name)) return Fail(WinError("service", kErrorServiceMarkedForDelete));
  Record rec;
  if (auto old = Read(config.name)) {
    rec = std::move(*old);
  } else if (WinErrorOf(old.error()) != kErrorServiceDoesNotExist) {
    return Fail(old.error());
  }
  if (Status kept = KeepAccount(config); !kept) return kept;
  rec.file.config = ToRecord(config);
  rec.file.settings = ToRecord(settings);
  return Write(rec);
}

Status FileServiceManager::Reconfigure(std::string_view name, const Change& change) {
  if (!change) return Fail(WinError("service change", kErrorInvalidParameter));
  std::lock_guard lock(mu_);
  if (ValidServiceName(name) && Marked(name)) return Fail(WinError("service", kErrorServiceMarkedForDelete));
  auto rec = Read(name);
  if (!rec) return Fail(rec.error());
  ServiceConfig config = FromRecord(rec->file.config);
  ServiceSettings settings = FromRecord(rec->file.settings);
  if (Status s = change(config, settings); !s) return s;
  if (config.name != name || !ValidConfig(config)) return Fail(WinError("service config", kErrorInvalidParameter));
  if (Status kept = KeepAccount(config); !kept) return kept;
  rec->file.config = ToRecord(config);
  rec->file.settings = ToRecord(settings);
  return Write(*rec);
}

Status FileServiceManager::Remove(std::string_view name) {
  if (!ValidServiceName(name)) return Fail(WinError("service name", kErrorServiceDoesNotExist));
  std::lock_guard lock(mu_);
  if (::access(PathOf(name).c_str(), F_OK) != 0) {
    if (errno == ENOENT) return Fail(WinError("service", kErrorServiceDoesNotExist));
    return Fail(ErrnoError("service", errno));
  }
  if (Marked(name)) return Fail(WinError("service", kErrorServiceMarkedForDelete));
  durable::UniqueFd hold(::open(HoldOf(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!hold.valid()) return Fail(ErrnoError("service hold", errno));
  if (::flock(hold.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Fail(ErrnoError("service hold", errno));
    // Open elsewhere: marked, removed at the last close.
    durable::UniqueFd marker(::open(MarkerOf(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!marker.valid()) return Fail(ErrnoError("service delete marker", errno));
    // The last holder may have gone while the marker was made, and may have removed it.
    if (::flock(hold.get(), LOCK_EX | LOCK_NB) != 0) return Ok();
    ::unlink(MarkerOf(name).c_str());
    if (::unlink(PathOf(name).c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("unlink", errno));
    return Ok();
  }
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


namespace {

// A socket bound at path (replacing what was there), open to every account: services of other
// accounts report and connect their dispatchers there, and what they send counts only from
// their own main process.
Result<int> BindSocket(const std::string& path, int type) {
  Result<sockaddr_un> addr = wire::LocalAddress(path, "socket path");
  if (!addr) return Fail(addr.error());
  int sock = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) return Fail(ErrnoError("socket", errno));
  int one = 1;
  ::unlink(path.c_str());
  if ((type == SOCK_DGRAM && ::setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) ||
      ::bind(sock, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
      (type == SOCK_SEQPACKET && ::listen(sock, 16) != 0)) {
    int e = errno;
    ::close(sock);
    return Fail(ErrnoError("socket " + path, e));
  }
  return sock;
}

// A plain decimal of at most `max`, nothing else.
std::optional<uint64_t> Decimal(std::string_view text, uint64_t max) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (max - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// The error, with the service's status riding on a cause of its own (an error keeps one payload,
// and the Windows number is the error's own).
Error WithStatus(const Error& err, const ServiceStatus& status) {
  return err.Because(Error::New("service status").WithPayload(status));
}

constexpr uint32_t kStopped = static_cast<uint32_t>(ServiceState::kStopped);
constexpr uint32_t kStartPending = static_cast<uint32_t>(ServiceState::kStartPending);
constexpr uint32_t kStopPending = static_cast<uint32_t>(ServiceState::kStopPending);
constexpr uint32_t kRunning = static_cast<uint32_t>(ServiceState::kRunning);
// How deep one service's dependencies may go before the chain is taken for a loop.
constexpr int kDependencyDepthLimit = 8;

}  // namespace

Result<std::string> ServiceProcessImage(const ServiceManager& manager, std::string_view name, const Process& process) {
  Result<std::string> own = process.ImagePath();
  if (own || WinErrorOf(own.error()) != kErrorAccessDenied) return own;
  // The kernel keeps another account's executable from this caller: the record of the run says
  // it, when it is the record of this very process.
  auto refused = [&own] { return Fail(WinError("service process image", kErrorAccessDenied).Because(own.error())); };
  Result<ServiceStatus> status = manager.QueryStatus(name);
  if (!status) return Fail(status.error());
  if (status->state == kStopped || status->pid == 0 || status->pid != static_cast<uint32_t>(process.pid()) ||
      status->start == 0 || status->start != process.start() || status->image.empty() || status->image[0] != '/') {
    return refused();
  }
  // Read after the process was pinned and while it still runs, the record's pid and start tick
  // can name no other process.
  if (!process.Alive()) return refused();
  return status->image;
}

// A service's dispatcher connection. Controls to one service go one at a time.
struct Supervisor::Conduit {
  explicit Conduit(int f) : fd(f) {}
  ~Conduit() {
    if (fd >= 0) ::close(fd);
  }
  int fd;  // -1 until it is a dispatcher's
  std::mutex mu;
  uint64_t last_id = 0;  // guarded by mu
};

struct Supervisor::Running {
  std::string name;
  Process process;
  ServiceStatus status;
  bool exited = false;
  std::shared_ptr<Conduit> dispatcher;  // once the service's dispatcher connected
  bool stopping = false;  // Stop is stopping it: its end is no failure
  // The service-specific exit code it reported for its stop (X_SERVICE_EXIT_CODE), if any.
  std::optional<uint32_t> specific_exit;
  // The supervisor's job of a service started outside a caller's job, until AssignToJob hands
  // it over; released (its members left running) when the service ends.
  std::unique_ptr<Job> standby;
};

// One connection to the control channel, served on its own thread.
struct Supervisor::Connection {
  int fd = -1;  // closed by the thread, or handed to a Conduit
  ucred peer{};
  bool trusted = false;  // its peer was a trusted one when it was taken
  std::atomic<bool> done{false};
  std::jthread thread;
};

Result<std::unique_ptr<Supervisor>> Supervisor::New(FileServiceManager& manager, std::string notify_path,
                                                    SupervisorOptions options) {
  Result<int> sock = BindSocket(notify_path, SOCK_DGRAM);
  if (!sock) return Fail(sock.error());
  int control = -1;
  if (!options.control_path.empty()) {
    Result<int> c = BindSocket(options.control_path, SOCK_SEQPACKET);
    if (!c) {
      ::close(*sock);
      ::unlink(notify_path.c_str());
      return Fail(c.error());
    }
    control = *c;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int control_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0 || control_wake < 0) {
    int e = errno;
    for (int fd : {*sock, control, wake, control_wake}) {
      if (fd >= 0) ::close(fd);
    }
    return Fail(ErrnoError("eventfd", e));
  }
  auto s = std::unique_ptr<Supervisor>(
      new Supervisor(manager, std::move(notify_path), std::move(options), *sock, wake, control, control_wake));
  s->worker_ = std::jthread([p = s.get()](std::stop_token st) { p->Loop(st); });
  if (control >= 0) s->control_worker_ = std::jthread([p = s.get()](std::stop_token st) { p->ControlLoop(st); });
  s->restart_worker_ = std::jthread([p = s.get()](std::stop_token st) { p->RestartLoop(st); });
  return s;
}

Supervisor::Supervisor(FileServiceManager& manager, std::string notify_path, SupervisorOptions options, int sock,
                       int wake, int control, int control_wake)
    : manager_(manager), notify_path_(std::move(notify_path)), options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : SystemClock()), sock_(sock), wake_(wake),
      control_(control), control_wake_(control_wake), life_(WithCancel(Context::Background(clock_))) {}

Supervisor::~Supervisor() {
  Close();
  ::close(sock_);
  ::close(wake_);
  ::close(control_wake_);
  ::unlink(notify_path_.c_str());
  if (control_ >= 0) {
    ::close(control_);
    ::unlink(options_.control_path.c_str());
  }
}

void Supervisor::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Whatever waits for a service's exit or readiness (a start, a stop, the restart worker) ends
  // now: the threads joined below may be among them.
  changed_.notify_all();
  life_.second();
  worker_.request_stop();
  Wake();
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& timer : restart_timers_) timer->Stop();
    restart_timers_.clear();
  }
  restart_worker_.request_stop();
  if (restart_worker_.joinable()) restart_worker_.join();
  if (control_worker_.joinable()) {
    control_worker_.request_stop();
    uint64_t one = 1;
    (void)!::write(control_wake_, &one, sizeof one);
    control_worker_.join();
  }
  // No connection is added any more; each ends with the supervisor's life.
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (auto& c : connections) {
    if (c->thread.joinable()) c->thread.join();
  }
  changed_.notify_all();
}

void Supervisor::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

Status Supervisor::AwaitDependency(const Context& ctx, std::string_view name, int depth) {
  // Chains of dependencies are short; a longer one is a loop in the records.
  if (depth >= kDependencyDepthLimit) return Fail(WinError("dependency loop at " + std::string(name), kErrorServiceDependencyFail));
  std::shared_ptr<Running> run;
  for (int attempt = 0; attempt < 2 && !run; ++attempt) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(WinError("supervisor closed", kErrorInvalidHandle));
      auto it = running_.find(name);
      if (it != running_.end()) run = it->second;
    }
    if (run) break;
    // A service its record shows running, in the very process that record names and that still
    // lives (started over these records before this supervisor, or by a caller that recorded
    // it), is up: it is not started a second time.
    if (Result<ServiceStatus> recorded = manager_.QueryStatus(name);
        recorded && recorded->state == kRunning && recorded->pid > 0 && recorded->start != 0) {
      Result<Process> process = Process::Open(static_cast<pid_t>(recorded->pid));
      if (process && process->start() == recorded->start && process->Alive()) return Ok();
    }
    Result<std::shared_ptr<Running>> launched = Launch(ctx, name, nullptr, depth + 1);
    if (launched) {
      run = *launched;
    } else if (!IsWinError(launched.error(), kErrorServiceAlreadyRunning)) {
      return Fail(launched.error());
    }  // else another start won the race: wait for that one
  }
  if (!run) return Fail(WinError("dependency " + std::string(name) + " did not start", kErrorServiceDependencyFail));
  std::unique_lock lock(mu_);
  Status waited = ctx.Wait(lock, changed_, [&] { return run->exited || closed_ || run->status.state == kRunning; });
  if (!waited) return waited;
  if (run->exited || run->status.state != kRunning) {
    return Fail(WinError("dependency " + std::string(name) + " ended while starting", kErrorServiceDependencyFail));
  }
  return Ok();
}

Result<std::shared_ptr<Supervisor::Running>> Supervisor::Launch(const Context& ctx, std::string_view name,
                                                                const Job* job, int depth) {
  auto config = manager_.QueryConfig(name);
  if (!config) return Fail(config.error());
  auto settings = manager_.QuerySettings(name);
  if (!settings) return Fail(settings.error());
  // What it depends on runs first: its process starts only once they do, as the service
  // manager starts a dependent service (a program that connects to its dependency at its
  // start would otherwise find nothing there yet).
  for (const std::string& dependency : settings->dependencies) {
    if (dependency == name) return Fail(WinError("service depends on itself", kErrorServiceDependencyFail));
    if (Status up = AwaitDependency(ctx, dependency, depth); !up) {
      if (IsWinError(up.error(), kErrorServiceDependencyFail)) return Fail(up.error());
      return Fail(WinError("start " + std::string(name) + ": dependency " + dependency + " did not start",
                           kErrorServiceDependencyFail)
                      .Because(up.error()));
    }
  }
  // A service started outside a caller's job runs in one of the supervisor's, not killed on
  // close, which AssignToJob may hand over later.
  std::unique_ptr<Job> standby;
  if (job == nullptr) {
    Result<Job> made = MakeJob(false);
    if (!made) return Fail(made.error());
    standby = std::make_unique<Job>(std::move(*made));
    job = standby.get();
  }
  // A service runs what its record names, under its account, with no login (services descend
  // from none), in a session of its own, with nothing of the supervisor's descriptors. One that
  // joins a process-group job stays in the supervisor's session, the job's.
  SpawnSpec spec;
  spec.image_path = config->image;
  spec.argv.push_back(config->image);
  for (const std::string& a : config->arguments) spec.argv.push_back(a);
  spec.env = {"NOTIFY_SOCKET=" + notify_path_, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  if (!options_.control_path.empty()) {
    spec.env.push_back(std::string(kServiceControlVariable) + "=" + options_.control_path);
  }
  spec.env.insert(spec.env.end(), options_.environment.begin(), options_.environment.end());
  spec.clear_login = true;
  // A service reads nothing from the supervisor's terminal (it has none); what it writes goes
  // where the supervisor's own output goes.
  spec.null_input = true;
  spec.account = SpawnAccount{config->uid, config->gid, {config->gid}};
  spec.new_session = job == nullptr || !job->cgroup().empty();
  if (job != nullptr) spec.join = [job] { return job->JoinFromChild(); };
  spec.no_new_processes = job != nullptr && job->active_process_limit() == 1;
  spec.close_descriptors = true;
  // Capabilities stand for privileges: a service whose required-privileges list is set keeps
  // only the privilege capabilities it names. Dropping them from the bounding set before the
  // account change and exec leaves them out of what the service's image can ever hold.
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
  auto run = std::make_shared<Running>(Running{std::string(name), std::move(*process), {}, false, nullptr, false});
  run->standby = std::move(standby);
  run->status.state = kStartPending;
  run->status.pid = static_cast<uint32_t>(pid);
  run->status.start = run->process.start();
  if (auto st = RecordLocked(name, run->status); !st) {
    (void)run->process.Signal(SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Fail(st.error());
  }
  running_[std::string(name)] = run;
  lock.unlock();
  Wake();
  // A service that could not be started (its account, or exec itself) says why on its report
  // pipe and exits at once; its exit is recorded as any other, and once it is the start fails
  // with the reason.
  auto report = child->NextReport(ctx);
  if (!report) return Fail(report.error());
  if (*report) {
    Error why = ChildStartError("start " + std::string(name), **report);
    lock.lock();
    changed_.wait(lock, [&] { return run->exited || closed_; });
    return Fail(WinError("service could not start: " + why.Text(), kErrorServiceRequestTimeout).Because(why));
  }
  // The program runs: its record says which, for the callers the kernel shows no other
  // account's executable (ServiceProcessImage).
  if (options_.seam) options_.seam("executed", name, ServiceStatus{});
  Result<std::string> image = run->process.ImagePath();
  lock.lock();
  if (image && !run->exited) {
    run->status.image = *image;
    (void)RecordLocked(name, run->status);
  }
  return run;
}

Status Supervisor::Start(const Context& ctx, std::string_view name) {
  auto run = Launch(ctx, name, nullptr);
  if (!run) return Fail(run.error());
  if (options_.seam) options_.seam("start-wait", name, ServiceStatus{});
  std::unique_lock lock(mu_);
  auto st = ctx.Wait(lock, changed_, [&] { return (*run)->exited || closed_ || (*run)->status.state == kRunning; });
  if (!st) return st;
  if ((*run)->exited) return Fail(WinError("service exited while starting", kErrorServiceRequestTimeout));
  if ((*run)->status.state != kRunning) return Fail(WinError("supervisor closed", kErrorInvalidHandle));
  return Ok();
}

Result<Job> Supervisor::MakeJob(bool kill_on_close) const {
  // Without a cgroup folder it may make, the job is a process group.
  if (!options_.job_cgroup_parent.empty()) {
    if (Result<Job> in_cgroup = Job::Create(kill_on_close, options_.job_cgroup_parent)) return in_cgroup;
  }
  return Job::Create(kill_on_close);
}

Result<JobHandedOff> Supervisor::AssignToJob(std::string_view name, int32_t pid, uint64_t start) {
  std::lock_guard lock(mu_);
  auto it = running_.find(name);
  if (it == running_.end() || it->second->exited) {
    return Fail(WinError("assign-job " + std::string(name), kErrorServiceNotActive));
  }
  Running& run = *it->second;
  if (pid <= 0 || start == 0 || run.status.pid != static_cast<uint32_t>(pid) || run.status.start != start) {
    return Fail(WinError("assign-job " + std::string(name) + ": not the service's process", kErrorInvalidParameter));
  }
  if (!run.standby) {
    return Fail(WinError("assign-job " + std::string(name) + ": the process is in another's job", kErrorAccessDenied));
  }
  if (Status on = run.standby->SetKillOnClose(true); !on) return Fail(on.error());
  Result<JobHandedOff> handed = run.standby->HandOff();
  run.standby.reset();
  return handed;
}

Result<Supervisor::StartedInJob> Supervisor::StartInJob(const Context& ctx, std::string_view name,
                                                        uint32_t active_process_limit) {
  Result<Job> job = MakeJob(true);
  if (!job) return Fail(job.error());
  if (active_process_limit != 0) {
    if (Status limited = job->LimitActiveProcesses(active_process_limit); !limited) return Fail(limited.error());
  }
  auto run = Launch(ctx, name, &*job);
  if (!run) return Fail(run.error());  // the job ends with its anchor
  ServiceStatus snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = (*run)->status;
  }
  auto handed = job->HandOff();
  if (!handed) return Fail(handed.error());
  return StartedInJob{snapshot, *handed};
}

Status Supervisor::SendControl(const Context& ctx, Running& run, const ServiceControlRequest& request) {
  std::shared_ptr<Conduit> conduit;
  {
    std::lock_guard lock(mu_);
    conduit = run.dispatcher;
  }
  if (!conduit) return Fail(WinError("service has no dispatcher", kErrorServiceCannotAcceptCtrl));
  auto [waiting, cancel] = WithTimeout(ctx, kServiceControlTimeout);
  std::lock_guard one_at_a_time(conduit->mu);
  const uint64_t id = ++conduit->last_id;
  wire::Control message{id, request.control, request.event_type, request.session};
  // A dispatcher connection that breaks: the service ended, or it still runs but closed its
  // dispatcher, which then takes no further control (a new one may connect).
  auto broken = [&](const Error& why) {
    if (!run.process.Alive()) return Fail(WinError("service is gone", kErrorServiceNotActive).Because(why));
    std::lock_guard lock(mu_);
    if (run.dispatcher == conduit) run.dispatcher.reset();
    return Fail(WinError("service closed its dispatcher", kErrorServiceCannotAcceptCtrl).Because(why));
  };
  // A dispatcher that does not read holds the sender no longer than the wait for its answer.
  if (Status s = wire::Send(waiting, conduit->fd, wire::Encode(message)); !s) {
    if (ctx.Done()) return Fail(s.error());
    if (waiting.Done()) return Fail(WinError("service did not take the control", kErrorServiceRequestTimeout));
    return broken(s.error());
  }
  for (;;) {
    Result<wire::Message> got = wire::Receive(waiting, conduit->fd);
    if (!got) {
      if (ctx.Done()) return Fail(got.error());
      if (waiting.Done()) return Fail(WinError("service did not take the control", kErrorServiceRequestTimeout));
      return broken(got.error());
    }
    if (got->fd >= 0) ::close(got->fd);
    Result<wire::Taken> taken = wire::Decode<wire::Taken>(got->text);
    if (!taken) return Fail(WinError("service dispatcher answer", kErrorInvalidParameter).Because(taken.error()));
    // An earlier answer belongs to a control whose sender stopped waiting for it.
    if (taken->id == id) return Ok();
  }
}

Result<ServiceStatus> Supervisor::Control(const Context& ctx, std::string_view name,
                                          const ServiceControlRequest& request) {
  std::optional<uint32_t> bit = AcceptBitOf(request.control);
  std::unique_lock lock(mu_);
  auto it = running_.find(name);
  if (it == running_.end() || it->second->exited) {
    if (!ValidServiceName(name) || !manager_.QueryConfig(name)) {
      return Fail(WinError("service", kErrorServiceDoesNotExist));
    }
    return Fail(WithStatus(WinError("service", kErrorServiceNotActive), StatusLocked(name)));
  }
  std::shared_ptr<Running> run = it->second;
  // A refusal of a running service carries its status, as ControlService fills it in.
  auto refuse = [&run](std::string_view what, uint32_t code) { return Fail(WithStatus(WinError(what, code), run->status)); };
  if (!bit) return refuse("service control", kErrorInvalidServiceControl);
  const bool interrogate = request.control == kServiceControlInterrogate;
  if (!interrogate && run->status.state != kRunning) return refuse("service is pending", kErrorServiceCannotAcceptCtrl);
  if ((run->status.controls_accepted & *bit) != *bit) {
    return refuse("service does not accept the control", kErrorInvalidServiceControl);
  }
  if (!run->dispatcher) {
    if (interrogate) return run->status;
    return refuse("service has no dispatcher", kErrorServiceCannotAcceptCtrl);
  }
  lock.unlock();
  Status sent = SendControl(ctx, *run, request);
  lock.lock();
  if (!sent) return Fail(WithStatus(sent.error(), run->status));
  return run->status;
}

Status Supervisor::Stop(const Context& ctx, std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = running_.find(name);
  if (it == running_.end()) return Fail(WinError("service", kErrorServiceNotActive));
  std::shared_ptr<Running> run = it->second;
  run->stopping = true;
  bool by_control =
      run->dispatcher != nullptr && run->status.state == kRunning && (run->status.controls_accepted & kAcceptStop) != 0;
  const bool starting = run->status.state == kStartPending;
  lock.unlock();
  // A service that takes the stop control stops as it reports; one that cannot take it (it has
  // no dispatcher, or did not take it) is asked by SIGTERM.
  if (by_control && !SendControl(ctx, *run, {kServiceControlStop, 0, 0})) by_control = false;
  if (!by_control && !ctx.Done()) {
    lock.lock();
    if (!run->exited) {
      run->status.state = kStopPending;
      (void)RecordLocked(name, run->status);
      lock.unlock();
      (void)run->process.Signal(SIGTERM);
    } else {
      lock.unlock();
    }
  }
  lock.lock();
  // A service still starting has reported nothing it could drain, and may not take SIGTERM at all
  // (a dispatching program that blocks it and waits for controls): it is given a short grace, not
  // the whole stop, before it is killed.
  auto [grace, end_grace] = WithTimeout(ctx, kStartingStopGrace);
  auto st = (starting ? grace : ctx).Wait(lock, changed_, [&] { return run->exited || closed_; });
  if (st) return Ok();
  if (starting && !ctx.Done()) st = Ok();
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
    // One datagram is one status report: the state it names first, then its numbers.
    std::optional<uint32_t> state;
    std::optional<std::string> status_text;
    std::optional<uint64_t> check_point, wait_hint_usec, accepted, specific_exit;
    for (std::string_view line : strings::SplitLines(text)) {
      auto value = [&](std::string_view key) -> std::optional<std::string_view> {
        if (line.substr(0, key.size()) != key) return std::nullopt;
        return line.substr(key.size());
      };
      if (line == "READY=1") {
        if (run->status.state == kStartPending) state = kRunning;
      } else if (line == "STOPPING=1") {
        state = kStopPending;
      } else if (auto v = value("STATUS=")) {
        status_text = std::string(v->substr(0, 256));
      } else if (auto v = value("X_CHECKPOINT=")) {
        if (auto d = Decimal(*v, UINT32_MAX)) check_point = d;
      } else if (auto v = value("EXTEND_TIMEOUT_USEC=")) {
        if (auto d = Decimal(*v, UINT64_MAX)) wait_hint_usec = d;
      } else if (auto v = value("X_CONTROLS_ACCEPTED=")) {
        if (auto d = Decimal(*v, UINT32_MAX)) accepted = d;
      } else if (auto v = value("X_SERVICE_EXIT_CODE=")) {
        if (auto d = Decimal(*v, UINT32_MAX)) specific_exit = d;
      }
    }
    if (specific_exit) {
      // Applies to the stop: kept for the exit, 0 withdraws it.
      if (*specific_exit == 0) {
        run->specific_exit.reset();
      } else {
        run->specific_exit = static_cast<uint32_t>(*specific_exit);
      }
    }
    if (!state && !status_text && !check_point && !wait_hint_usec && !accepted) continue;
    ServiceStatus& st = run->status;
    if (state && *state != st.state) {
      st.state = *state;
      st.check_point = st.wait_hint_ms = st.controls_accepted = 0;
    }
    if (status_text) st.text = *status_text;
    if (check_point) st.check_point = static_cast<uint32_t>(*check_point);
    if (wait_hint_usec) {
      // Whole milliseconds, rounded up so a hint is never shortened to nothing.
      st.wait_hint_ms = static_cast<uint32_t>(std::min<uint64_t>(*wait_hint_usec / 1000 + (*wait_hint_usec % 1000 != 0),
                                                                 UINT32_MAX));
    }
    if (accepted) st.controls_accepted = static_cast<uint32_t>(*accepted);
    // A report comes from the program the process executed: from the first one on, the record
    // says which, also when the report came before the start read it.
    if (st.image.empty()) {
      if (Result<std::string> image = run->process.ImagePath()) st.image = *image;
    }
    (void)RecordLocked(run->name, st);
    lock.unlock();
    changed_.notify_all();
  }
}

Status Supervisor::RecordLocked(std::string_view name, const ServiceStatus& status) {
  if (options_.seam) options_.seam("record", name, status);
  return manager_.SetStatus(name, status);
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
  done.state = kStopped;
  done.text = run->status.text;
  std::optional<uint32_t> specific;
  {
    std::lock_guard lock(mu_);
    specific = run->specific_exit;
  }
  if (WIFEXITED(status)) {
    done.exit_code = WEXITSTATUS(status);
    done.win32_exit_code = done.exit_code != 0 ? kErrorServiceSpecificError : 0;
    done.service_exit_code = static_cast<uint32_t>(done.exit_code);
    // A code the service reported for its stop is what an exit status cannot hold.
    if (specific) {
      done.win32_exit_code = kErrorServiceSpecificError;
      done.service_exit_code = *specific;
    }
  } else {
    done.exit_code = 128 + WTERMSIG(status);
    done.win32_exit_code = kErrorProcessAborted;
  }
  done.exit_time = clock_.Now();
  done.exit_pid = run->status.pid;
  done.exit_start = run->status.start;
  bool crashed, stopping;
  {
    std::lock_guard lock(mu_);
    (void)RecordLocked(name, done);
    crashed = WIFSIGNALED(status) || run->status.state != kStopPending;
    stopping = run->stopping;
    run->exited = true;
    run->status = done;
    run->dispatcher.reset();
    running_.erase(name);
  }
  changed_.notify_all();
  if (!stopping) OnFailure(name, crashed, done.exit_code);
}

void Supervisor::OnFailure(const std::string& name, bool crashed, int32_t exit_code) {
  auto settings = manager_.QuerySettings(name);
  if (!settings) return;
  const std::vector<uint32_t>& delays = settings->failure_actions.restart_delays_ms;
  if (delays.empty() || !(crashed || (settings->failure_actions_on_non_crash && exit_code != 0))) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  Failures& f = failures_[name];
  const MonoTime now = clock_.Monotonic();
  if (f.count > 0 && now - f.last > std::chrono::seconds(settings->failure_actions.reset_seconds)) f.count = 0;
  f.count = std::min<uint32_t>(f.count + 1, static_cast<uint32_t>(delays.size()));
  f.last = now;
  // The timer only marks the restart due: a start waits on the worker that records exits.
  restart_timers_.push_back(
      clock_.AfterFunc(std::chrono::milliseconds(delays[f.count - 1]), [due = restarts_due_, name] {
        {
          std::lock_guard lock(due->mu);
          due->names.push_back(name);
        }
        due->due.notify_all();
      }));
}

void Supervisor::RestartLoop(std::stop_token stop) {
  for (;;) {
    std::string name;
    {
      RestartsDue& due = *restarts_due_;
      std::unique_lock lock(due.mu);
      if (!due.due.wait(lock, stop, [&] { return !due.names.empty(); })) return;
      name = std::move(due.names.front());
      due.names.erase(due.names.begin());
    }
    // One that is running again (started by someone meanwhile) stays as it is; one that cannot
    // start fails again, and its next action follows.
    (void)Launch(life_.first, name, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// The control channel.

void Supervisor::ControlLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{control_, POLLIN, 0}, {control_wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(control_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: look again after a pause (or Close) rather than spin on it.
      (void)RestAfterAcceptFailure(errno, control_wake_);
      continue;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    socklen_t len = sizeof connection->peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &connection->peer, &len) != 0) {
      ::close(fd);
      continue;
    }
    std::vector<std::shared_ptr<Connection>> finished;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        ::close(fd);
        return;
      }
      for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->done) {
          finished.push_back(std::move(*it));
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
      connection->trusted = TrustedPeerLocked(connection->peer.uid, connection->peer.pid);
      if (RoomForLocked(connection->peer.uid, connection->trusted)) {
        connection->thread = std::jthread([this, c = connection.get()] { Serve(*c); });
        connections_.push_back(std::move(connection));
      } else {
        // Beyond what this peer may hold: closed before it costs a thread.
        ::close(fd);
      }
    }
    // Finished threads are joined outside the lock they may still be releasing.
    for (auto& f : finished) f->thread.join();
  }
}

bool Supervisor::RoomForLocked(uid_t uid, bool trusted) const {
  size_t served = 0, untrusted = 0, account = 0;
  for (const auto& c : connections_) {
    if (c->done) continue;
    ++served;
    if (c->trusted) continue;
    ++untrusted;
    if (c->peer.uid == uid) ++account;
  }
  if (served >= kMaxControlConnections) return false;
  return trusted || (untrusted < kMaxUntrustedControlConnections && account < kMaxControlConnectionsPerAccount);
}

ServiceStatus Supervisor::StatusLocked(std::string_view name) const {
  auto it = running_.find(name);
  if (it != running_.end() && !it->second->exited) return it->second->status;
  if (ValidServiceName(name)) {
    if (Result<ServiceStatus> recorded = manager_.QueryStatus(name)) return *recorded;
  }
  return ServiceStatus{};
}

namespace {

// The image of the process pid while it is the instance that started at `start`.
Result<std::string> ImageOfInstance(int32_t pid, uint64_t start) {
  if (pid <= 0 || start == 0) return Fail(WinError("image", kErrorInvalidParameter));
  Result<Process> process = Process::Open(static_cast<pid_t>(pid));
  if (!process || process->start() != start) return Fail(WinError("image", kErrorInvalidParameter));
  Result<std::string> path = process->ImagePath();
  if (!path) return Fail(WinError("image", kErrorAccessDenied).Because(path.error()));
  return path;
}

// The holders of the listeners on port (family 4 or 6), each with its start tick; a holder gone
// before its start could be read is left out.
Result<std::vector<wire::ListenerOwnerRecord>> ListenerOwnersOf(uint32_t port, uint32_t family) {
  if (port == 0 || port > 65535 || (family != 4 && family != 6)) {
    return Fail(WinError("listener-owners", kErrorInvalidParameter));
  }
  Result<std::vector<TcpListener>> listeners = ListenersOnPort(static_cast<uint16_t>(port), family == 6);
  if (!listeners) return Fail(WinError("listener-owners", kErrorGenFailure).Because(listeners.error()));
  std::vector<wire::ListenerOwnerRecord> owners;
  for (const TcpListener& l : *listeners) {
    for (pid_t pid : l.owners) {
      Result<Process> process = Process::Open(pid);
      if (!process || process->start() == 0) continue;
      if (owners.size() == wire::kMaxListenerOwners) return Fail(WinError("listener-owners", kErrorMoreData));
      owners.push_back({l.row.inode, static_cast<int32_t>(pid), process->start()});
    }
  }
  return owners;
}

}  // namespace

bool Supervisor::TrustedPeer(uid_t uid, pid_t pid) {
  std::lock_guard lock(mu_);
  return TrustedPeerLocked(uid, pid);
}

bool Supervisor::TrustedPeerLocked(uid_t uid, pid_t pid) const {
  if (uid == 0 || uid == ::geteuid()) return true;
  // A running service's own main process is trusted too: it may ask for listener owners, as any
  // service reads the owning processes of the machine's TCP table (one that runs under an
  // account of its own cannot see which process of another account holds a listener it must
  // check), and it connects its dispatcher whatever other accounts hold.
  for (const auto& [name, run] : running_) {
    if (!run->exited && run->status.pid != 0 && static_cast<pid_t>(run->status.pid) == pid) return true;
  }
  return false;
}

Supervisor::Dispatch Supervisor::TakeDispatcher(Connection& connection, std::string_view name) {
  wire::Reply reply;
  std::shared_ptr<Running> run;
  // Held from before the dispatcher is known until its answer went out, so no control can go
  // out ahead of the answer; the answer itself is sent without mu_, which a peer that does not
  // read would hold up. It is taken before mu_, in the order a control takes the two.
  auto conduit = std::make_shared<Conduit>(-1);
  std::unique_lock first(conduit->mu);
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(name);
    reply.status = ToRecord(StatusLocked(name));
    if (it == running_.end() || it->second->exited ||
        static_cast<pid_t>(it->second->status.pid) != connection.peer.pid) {
      // Only a running service's own main process dispatches its controls.
      reply.error = kErrorAccessDenied;
      reply.message = "dispatch " + std::string(name) + ": not the service's process";
    } else if (it->second->dispatcher) {
      reply.error = kErrorServiceAlreadyRunning;
      reply.message = "dispatch " + std::string(name) + ": a dispatcher is connected";
    } else {
      run = it->second;
      conduit->fd = connection.fd;
      connection.fd = -1;  // the conduit's now
      run->dispatcher = conduit;
    }
  }
  auto [sending, end_sending] = WithTimeout(life_.first, kControlIdleTimeout);
  if (!run) return wire::Send(sending, connection.fd, wire::Encode(reply)) ? Dispatch::kRefused : Dispatch::kBroken;
  const Status sent = wire::Send(sending, conduit->fd, wire::Encode(reply));
  if (!sent) {
    // A dispatcher that did not take its answer takes no control: the service has none.
    std::lock_guard lock(mu_);
    if (run->dispatcher == conduit) run->dispatcher.reset();
  }
  return Dispatch::kTaken;
}

void Supervisor::Serve(Connection& connection) {
  const Context& ctx = life_.first;
  for (;;) {
    // A peer that sends nothing is not waited for beyond the idle time.
    Result<wire::Message> got = [&] {
      auto [idle, end_idle] = WithTimeout(ctx, kControlIdleTimeout);
      return wire::Receive(idle, connection.fd);
    }();
    if (!got) break;
    if (got->fd >= 0) ::close(got->fd);
    Result<wire::Request> request = wire::Decode<wire::Request>(got->text);
    wire::Reply reply;
    int pass = -1;
    // A refusal says how the service stands as it is sent (a stopped status for a name that has
    // no record), whichever check refused it.
    auto refuse = [&](const Error& e) {
      reply.error = WinErrorOf(e) != 0 ? WinErrorOf(e) : kErrorGenFailure;
      reply.message = e.Text();
      if (request) {
        std::lock_guard lock(mu_);
        reply.status = ToRecord(StatusLocked(request->service));
      }
    };
    if (!request) {
      refuse(WinError("control request", kErrorInvalidParameter).Because(request.error()));
    } else if (request->op == "dispatch") {
      if (TakeDispatcher(connection, request->service) == Dispatch::kRefused) continue;
      break;
    } else if (request->op == "image") {
      // Any account may learn what a process runs, as a service may query a system process's
      // image; the instance is named by its start as well, so a reused pid never answers.
      Result<std::string> image = ImageOfInstance(request->pid, request->start);
      if (image) {
        reply.image = std::move(*image);
      } else {
        refuse(image.error());
      }
    } else if (request->op == "listener-owners" && !TrustedPeer(connection.peer.uid, connection.peer.pid)) {
      refuse(WinError(request->op, kErrorAccessDenied));
    } else if (request->op != "listener-owners" && connection.peer.uid != 0 && connection.peer.uid != ::geteuid()) {
      refuse(WinError(request->op + " " + request->service, kErrorAccessDenied));
    } else if (request->op == "listener-owners") {
      Result<std::vector<wire::ListenerOwnerRecord>> owners = ListenerOwnersOf(request->port, request->family);
      if (owners) {
        reply.listeners = std::move(*owners);
      } else {
        refuse(owners.error());
      }
    } else if (request->op == "control") {
      auto st = Control(ctx, request->service, {request->control, request->event_type, request->session});
      if (st) {
        reply.status = ToRecord(*st);
      } else {
        refuse(st.error());
      }
    } else if (request->op == "start") {
      auto run = Launch(ctx, request->service, nullptr);
      if (run) {
        std::lock_guard lock(mu_);
        reply.status = ToRecord((*run)->status);
      } else {
        refuse(run.error());
      }
    } else if (request->op == "start-in-job") {
      auto started = StartInJob(ctx, request->service, request->active_process_limit);
      if (started) {
        reply.job_active_process_limit = request->active_process_limit;
        reply.status = ToRecord(started->status);
        reply.job_pgid = started->job.job.pgid;
        reply.job_anchor_start = started->job.job.anchor_start;
        reply.job_cgroup = started->job.job.cgroup;
        pass = started->job.control;
      } else {
        refuse(started.error());
      }
    } else if (request->op == "assign-job") {
      auto handed = AssignToJob(request->service, request->pid, request->start);
      if (handed) {
        std::lock_guard lock(mu_);
        reply.status = ToRecord(StatusLocked(request->service));
        reply.job_pgid = handed->job.pgid;
        reply.job_anchor_start = handed->job.anchor_start;
        reply.job_cgroup = handed->job.cgroup;
        pass = handed->control;
      } else {
        refuse(handed.error());
      }
    } else {
      refuse(WinError("control request " + request->op, kErrorInvalidParameter));
    }
    // Nor is a peer that does not take its reply.
    auto [sending, end_sending] = WithTimeout(ctx, kControlIdleTimeout);
    Status sent = wire::Send(sending, connection.fd, wire::Encode(reply), pass);
    // The job's pipe end is the requester's alone once sent; when it could not be sent, closing
    // it here ends the job, its service with it.
    if (pass >= 0) ::close(pass);
    if (!sent) break;
  }
  std::lock_guard lock(mu_);
  if (connection.fd >= 0) ::close(connection.fd);
  connection.fd = -1;
  connection.done = true;
}

Status ProcVisibleToServices(const std::optional<std::string>& mountinfo) {
  if (!mountinfo) return Fail(Error::New("identity queries: mountinfo unreadable"));
  std::istringstream lines(*mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    // "<id> <parent> <dev> <root> <mount point> <options> [<tags>...] - <type> <source> <super options>"
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point != "/proc") continue;
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source, options;
    tail >> type >> source >> options;
    if (type != "proc") continue;
    std::istringstream opts(options);
    std::string opt;
    while (std::getline(opts, opt, ',')) {
      if (opt.rfind("hidepid=", 0) != 0) continue;
      std::string_view value = std::string_view(opt).substr(8);
      if (value != "0" && value != "off") {
        return Fail(Error::New("identity queries: /proc hides other users' processes (" + opt + ")"));
      }
    }
    return Ok();
  }
  return Fail(Error::New("identity queries: no /proc mount"));
}

}  // namespace kiv::platform
