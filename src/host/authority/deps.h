// Stand-ins for records owned by neighbouring components that are not in the tree yet. Each is
// the least the sharing authority needs; when the owner's type lands, this file gives way to it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/record.h"
#include "host/machineservice/consoleobservation.h"
#include "host/machineservice/roles.h"
#include "host/streamtypes/streamtypes.h"

namespace kiv::host::authority {

struct Policy;

inline constexpr streamtypes::DesktopClass kDesktopDefault = streamtypes::kDesktopDefault;

// Stands for the host manager's device command record (operation 38).
struct DeviceCommand {
  uint64_t Generation = 0;
  std::string RequestId;
  std::string Action;  // "list", "repair" or "remove"
  std::string Principal;
  std::string DeviceId;
  std::string EnrollmentId;
  std::string ConfirmFingerprint;
  std::string Cursor;
  bool operator==(const DeviceCommand&) const = default;
  static const json::Table<DeviceCommand>& JsonTable();
};
// Fails with the broken rule as the error's text: "device command header", "device command
// fields", "device confirmation" or "device command action".
Status ValidateDeviceCommand(const DeviceCommand& c);

// Stands for the host manager's access device view inside a device result.
struct AccessDeviceView {
  std::string device_id;
  std::string fingerprint;
  std::string principal;
  std::string enrollment_id;
  std::string label;
  bool current = false;
  std::string state;  // "active", "pending" or "revoked"
  std::optional<std::string> enrolled_at;  // null when the grant has no enrolment time
  bool pending_sync = false;
  bool can_remove = false;
  bool operator==(const AccessDeviceView&) const = default;
  static const json::Table<AccessDeviceView>& JsonTable();
};

// Stands for the host manager's device result record (operation 43).
struct DeviceResult {
  bool LocalCompleted = false;
  bool PendingFleetSync = false;
  std::string RequestId;
  std::vector<AccessDeviceView> Devices;
  std::string Cursor;
  bool More = false;
  std::string Error;
  bool operator==(const DeviceResult&) const = default;
  static const json::Table<DeviceResult>& JsonTable();
};
// Fails with the broken rule as the error's text: "device completion scope", "device result
// bounds", "device result error" or "device result metadata".
Status ValidateDeviceResult(const DeviceResult& r);

// Stands for the update transaction of the update state files: what the update fence reads of
// it.
class UpdateFenceTransaction {
 public:
  virtual ~UpdateFenceTransaction() = default;
  // Sharing may resume as it was before the update (the transaction matches the policy).
  virtual bool ResumeAllowed(const Policy& policy) const = 0;
  // The policy revision the transaction was prepared under.
  virtual uint64_t PolicyRevision() const = 0;
  // Sharing was being served when the transaction began.
  virtual bool Serving() const = 0;
};

}  // namespace kiv::host::authority
