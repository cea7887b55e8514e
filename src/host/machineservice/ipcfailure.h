// IPC failures: an error tagged with one check name of the closed vocabulary (ipcchecks.h), its
// one-line diagnostic, and the rate-gated refusal event 604.
//
// Peers never see check names: a refused request gets only the refused reply or a closed pipe.
// The check name travels to the local event log only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "platform/eventlog/eventlog.h"

namespace kiv::host::machineservice {

// The payload that makes an error an IPC failure. Its cause is the error it wraps.
struct IPCFailure {
  std::string check;  // a vocabulary name or "unknown"

  // The check name, unchanged.
  const std::string& Check() const { return check; }
};

// The only way IPC failures are made:
//   - a check outside the vocabulary becomes "unknown";
//   - a PinFinalPathFailure in the cause's chain whose kind is still empty takes the check as
//     its kind (unless the check is "unknown" or one of the pin steps);
//   - a cause that already carries an IPC failure is returned unchanged (the first check wins);
//   - an absent cause becomes ErrAuthorityRefused().
// The result renders as its cause's text; IPCDiagnostic renders the check.
Error IPCError(std::string_view check, const std::optional<Error>& cause = std::nullopt);

// The check of the first IPC failure in the chain, or "unknown".
std::string IPCCheckOf(const Error& err);

// A failed check of a pinned path's final name. Its error text is
// "machine pin final-path refused"; it keeps the underlying error as its cause.
struct PinFinalPathFailure {
  std::optional<Error> cause;
  uint32_t length = 0;  // the length the system returned for the final path
  int index = -1;       // positions set by the pinning code, -1 when not applicable
  int namespace_index = -1;
  bool directory = false;
  bool immutable = false;
  // Empty until the first wrapping check names it. Shared, so the wrapping check can name a
  // failure that is already inside an immutable error chain.
  std::shared_ptr<std::string> kind = std::make_shared<std::string>();
};
const Error& ErrPinFinalPath();  // "machine pin final-path refused"
Error PinFinalPathError(PinFinalPathFailure failure);

// "ipc_check=%s ipc_os=%d", plus, when the chain holds a pin final-path failure,
// " pin_length=%d pin_index=%d pin_namespace=%d pin_kind=%s pin_directory=%t pin_immutable=%t"
// (an empty kind prints as "direct"). ipc_os is the first Windows error number in the chain.
std::string IPCDiagnostic(const Error& err);

// Writes event 604 at most once a second per source, endpoint and check.
//
// Only the sources "KIVHostBroker", "RUZOzar" and "KIVHostStreamWorker" report; an endpoint
// outside 1 to 7 is reported as 0. The time is stored before the event is written, so a failed
// write still holds its key for a second. The gate lock is never held during the write.
// Reporting never fails the caller.
class IPCFailureReporter {
 public:
  // log may be null: then nothing is written (the source cannot be registered).
  IPCFailureReporter(Clock& clock, std::shared_ptr<const platform::EventLog> log);

  void SetLog(std::shared_ptr<const platform::EventLog> log);
  void Report(std::string_view source, int endpoint, const Error& err);

 private:
  Clock* clock_;
  std::shared_ptr<const platform::EventLog> log_;
  std::mutex mu_;
  std::map<std::tuple<std::string, int, std::string>, MonoTime> last_;
};

inline constexpr uint32_t kEventIPCRefused = 604;

// The event text: "KIVHost IPC refused: endpoint=%d " followed by IPCDiagnostic.
std::string IPCRefusalText(int endpoint, const Error& err);

// The process-wide reporter, on the system clock. It writes nothing until the program installs
// its event log (once, at start-up).
void InstallIPCFailureLog(std::shared_ptr<const platform::EventLog> log);
void ReportIPCFailure(std::string_view source, int endpoint, const Error& err);

}  // namespace kiv::host::machineservice
