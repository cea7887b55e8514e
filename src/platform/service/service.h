// The service manager: records of the machine's services and a supervisor that runs them.
//
// ServiceManager is what identity checks read: a service's status (state and process id) and
// its configuration (image, arguments, account). FileServiceManager keeps one record file per
// service, "<name>.service.json", in its folder, written atomically. The Supervisor starts and
// stops the processes of the services it records, under each service's account, and takes their
// status reports over the notify datagram protocol: a service started by the supervisor finds
// the path of a datagram socket in NOTIFY_SOCKET and sends "READY=1" when it runs, "STOPPING=1"
// when it begins to stop and "STATUS=<text>" lines; only datagrams whose kernel-checked sender
// is the service's main process count.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "platform/process/process.h"

namespace kiv::platform {

enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

// ERROR_SERVICE_DOES_NOT_EXIST: no record of that name.
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
// ERROR_SERVICE_ALREADY_RUNNING.
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
// ERROR_SERVICE_NOT_ACTIVE.
inline constexpr uint32_t kErrorServiceNotActive = 1062;
// ERROR_INVALID_SERVICE_CONTROL, also used for a start that ended before the service was ready.
inline constexpr uint32_t kErrorServiceStartFailed = 1053;

struct ServiceConfig {
  std::string name;
  std::string image;                   // absolute path of the executable
  std::vector<std::string> arguments;  // after the image
  uint32_t uid = 0;                    // the account the service runs as
  uint32_t gid = 0;
};

// A service object's access list entry, with its SID as text.
struct ServiceAccessEntry {
  std::string sid;
  uint32_t mask = 0;
  uint32_t type = 0;   // 0: access allowed
  uint32_t flags = 0;  // entry flags (inheritance)
  bool operator==(const ServiceAccessEntry&) const = default;
};

// The service object's security: owner SID text and access list.
struct ServiceSecurity {
  std::string owner;
  bool dacl_present = false;
  bool dacl_protected = false;
  std::vector<ServiceAccessEntry> dacl;
  bool operator==(const ServiceSecurity&) const = default;
};

struct ServiceFailureActions {
  uint32_t reset_seconds = 0;
  std::vector<uint32_t> restart_delays_ms;  // one restart action per entry, in order
  bool operator==(const ServiceFailureActions&) const = default;
};

inline constexpr uint32_t kServiceOwnProcess = 16;
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr uint32_t kServiceSidTypeUnrestricted = 1;

// The settings beyond identity. A record written before they existed reads with these defaults.
struct ServiceSettings {
  uint32_t service_type = kServiceOwnProcess;
  uint32_t start_type = kServiceDemandStart;
  uint32_t sid_type = 0;
  std::vector<std::string> dependencies;
  std::vector<std::string> required_privileges;  // privilege names; empty: all of the account's
  uint32_t preshutdown_timeout_ms = 0;           // 0: the manager's default
  ServiceFailureActions failure_actions;
  bool failure_actions_on_non_crash = false;
  ServiceSecurity security;
  bool operator==(const ServiceSettings&) const = default;
};

struct ServiceStatus {
  uint32_t state = static_cast<uint32_t>(ServiceState::kStopped);
  uint32_t pid = 0;      // the main process while not stopped, else 0
  uint64_t start = 0;    // the main process's start tick
  std::string text;      // the last STATUS= line
  int32_t exit_code = 0;  // of the last run (a signal number is reported as 128 + signal)
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // kErrorServiceDoesNotExist for an unknown service.
  virtual Result<ServiceStatus> QueryStatus(std::string_view name) const = 0;
  virtual Result<ServiceConfig> QueryConfig(std::string_view name) const = 0;
  // A manager that records no settings refuses with kErrorCallNotImplemented.
  virtual Result<ServiceSettings> QuerySettings(std::string_view name) const;
};

// ERROR_CALL_NOT_IMPLEMENTED.
inline constexpr uint32_t kErrorCallNotImplemented = 120;

// Service names: 1 to 80 characters of ASCII letters, digits, '.', '_' and '-', not starting
// with '.'.
bool ValidServiceName(std::string_view name);

class FileServiceManager final : public ServiceManager {
 public:
  // folder must exist.
  explicit FileServiceManager(std::string folder);

  Result<ServiceStatus> QueryStatus(std::string_view name) const override;
  Result<ServiceConfig> QueryConfig(std::string_view name) const override;
  Result<ServiceSettings> QuerySettings(std::string_view name) const override;

  // Records a service, stopped; replaces the configuration of an existing one but keeps its
  // status.
  Status Install(const ServiceConfig& config);
  // The same, with the settings replaced as well.
  Status Install(const ServiceConfig& config, const ServiceSettings& settings);
  // Reads the record, lets `change` edit configuration and settings, and writes both back in
  // one atomic replacement; nothing is written when `change` fails. The name cannot change.
  using Change = std::function<Status(ServiceConfig& config, ServiceSettings& settings)>;
  Status Reconfigure(std::string_view name, const Change& change);
  Status Remove(std::string_view name);
  Status SetStatus(std::string_view name, const ServiceStatus& status);

  const std::string& folder() const { return folder_; }

 private:
  struct Record;
  Result<Record> Read(std::string_view name) const;
  Status Write(const Record& record) const;
  std::string PathOf(std::string_view name) const;
  std::string folder_;
  mutable std::mutex mu_;  // orders this process's read-modify-write of a record
};

// Runs recorded services. One worker thread watches the notify socket and every running
// service's process; Close stops it (services keep running).
class Supervisor {
 public:
  // notify_path: the datagram socket the services report to (created; at most 107 bytes).
  static Result<std::unique_ptr<Supervisor>> New(FileServiceManager& manager, std::string notify_path);
  ~Supervisor();

  // Starts the service and waits until it reports READY=1 (running), exits (fails), or ctx ends
  // (the service is left start-pending and keeps being watched). The service's process starts
  // under its account, in a session of its own, with no login, SIGPIPE at its default action
  // and none of the supervisor's descriptors. A process that could not take on its account or
  // execute the image fails the start with kErrorServiceStartFailed and the reason as its
  // cause; its record reads as that of one that exited while starting (126, or 127 for exec).
  Status Start(const Context& ctx, std::string_view name);
  // Asks the service to stop (SIGTERM) and waits for its exit; when ctx ends first the process
  // is killed (SIGKILL) and the wait completes.
  Status Stop(const Context& ctx, std::string_view name);
  void Close();

 private:
  struct Running;
  Supervisor(FileServiceManager& manager, std::string notify_path, int sock, int wake);
  void Loop(std::stop_token stop);
  void OnDatagram();
  void OnExit(const std::string& name);
  void Wake();

  FileServiceManager& manager_;
  std::string notify_path_;
  int sock_ = -1;
  int wake_ = -1;  // eventfd: the set of watched processes changed, or Close
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::map<std::string, std::shared_ptr<Running>, std::less<>> running_;
  std::jthread worker_;
  bool closed_ = false;
};

}  // namespace kiv::platform
