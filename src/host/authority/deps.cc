#include "host/authority/deps.h"

#include <cstddef>

namespace kiv::host::authority {
namespace {

bool LowerHex(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool LowerUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool EnrollmentID(const std::string& s) {
  if (s.size() < 16 || s.size() > 128) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool Label(const std::string& s) {
  if (s.size() > 128) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The rule a record breaks, as its error.
Status RuleFailed(const char* rule) { return Fail(Error::New(rule)); }

}  // namespace

Status ValidateDeviceCommand(const DeviceCommand& c) {
  if (c.Generation == 0 || !LowerHex(c.RequestId, 32)) return RuleFailed("device command header");
  if (c.Action == "list" || c.Action == "repair") {
    if (!c.Principal.empty() || !c.DeviceId.empty() || !c.EnrollmentId.empty() || !c.ConfirmFingerprint.empty() ||
        !(c.Cursor.empty() || (c.Action == "list" && LowerHex(c.Cursor, 64)))) {
      return RuleFailed("device command fields");
    }
    return Ok();
  }
  if (c.Action == "remove") {
    size_t colon = c.Principal.find(':');
    bool principal = colon != std::string::npos && LowerUUID(c.Principal.substr(0, colon)) &&
                     LowerUUID(c.Principal.substr(colon + 1));
    if (!principal || !LowerHex(c.DeviceId, 64) || !EnrollmentID(c.EnrollmentId) ||
        c.ConfirmFingerprint != c.DeviceId || !c.Cursor.empty()) {
      return RuleFailed("device confirmation");
    }
    return Ok();
  }
  return RuleFailed("device command action");
}

Status ValidateDeviceResult(const DeviceResult& r) {
  if (r.PendingFleetSync && !r.LocalCompleted) return RuleFailed("device completion scope");
  if (r.RequestId.size() != 32 || r.Devices.size() > 8 || !(r.Cursor.empty() || r.Cursor.size() == 64)) {
    return RuleFailed("device result bounds");
  }
  if (!(r.Error.empty() || r.Error == "access-store" || r.Error == "sync-pending" || r.Error == "access-disabled" ||
        r.Error == "enrollment-pending" || r.Error == "management-session")) {
    return RuleFailed("device result error");
  }
  for (const AccessDeviceView& d : r.Devices) {
    bool ok = d.device_id.size() == 64 && d.device_id == d.fingerprint && !d.principal.empty() &&
              d.principal.size() <= 128 && d.enrollment_id.size() <= 128 && Label(d.label) && !d.current &&
              (d.state == "active" || d.state == "pending" || d.state == "revoked");
    if (!ok) return RuleFailed("device result metadata");
  }
  return Ok();
}

}  // namespace kiv::host::authority
