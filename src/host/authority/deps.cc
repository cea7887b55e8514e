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
  if (c.generation == 0 || !LowerHex(c.requestId, 32)) return RuleFailed("device command header");
  if (c.action == "list" || c.action == "repair") {
    if (!c.principal.empty() || !c.deviceId.empty() || !c.enrollmentId.empty() || !c.confirmFingerprint.empty() ||
        !(c.cursor.empty() || LowerHex(c.cursor, 64))) {
      return RuleFailed("device command fields");
    }
    return Ok();
  }
  if (c.action == "remove") {
    size_t colon = c.principal.find(':');
    bool principal = colon != std::string::npos && LowerUUID(c.principal.substr(0, colon)) &&
                     LowerUUID(c.principal.substr(colon + 1));
    if (!principal || !LowerHex(c.deviceId, 64) || !EnrollmentID(c.enrollmentId) ||
        c.confirmFingerprint != c.deviceId || !c.cursor.empty()) {
      return RuleFailed("device confirmation");
    }
    return Ok();
  }
  return RuleFailed("device command action");
}

Status ValidateDeviceResult(const DeviceResult& r) {
  if (r.pendingFleetSync && !r.localCompleted) return RuleFailed("device completion scope");
  if (r.requestId.size() != 32 || r.devices.size() > 8 || !(r.cursor.empty() || r.cursor.size() == 64)) {
    return RuleFailed("device result bounds");
  }
  if (!(r.error.empty() || r.error == "access-store" || r.error == "sync-pending" || r.error == "access-disabled" ||
        r.error == "enrollment-pending" || r.error == "management-session")) {
    return RuleFailed("device result error");
  }
  for (const AccessDeviceView& d : r.devices) {
    bool ok = d.deviceId.size() == 64 && d.deviceId == d.fingerprint && !d.principal.empty() &&
              d.principal.size() <= 128 && d.enrollmentId.size() <= 128 && Label(d.label) && !d.current &&
              (d.state == "active" || d.state == "pending" || d.state == "revoked");
    if (!ok) return RuleFailed("device result metadata");
  }
  return Ok();
}

}  // namespace kiv::host::authority
