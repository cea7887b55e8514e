#include "host/broker/streamconsole/wts.h"

#include <cstring>

#include "base/encoding/utf8.h"
#include "host/streamtypes/recordbytes.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker {

namespace wire = streamtypes::wire;

namespace {

// The code points of well-formed UTF-8.
bool DecodeUtf8(std::string_view s, std::vector<uint32_t>& out) {
  if (!encoding::IsValidUtf8(s)) return false;
  for (size_t i = 0; i < s.size();) {
    const uint8_t b = uint8_t(s[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (uint8_t(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return true;
}

}  // namespace

Result<Bytes> wtsNameField(std::string_view name, size_t field_size) {
  std::vector<uint32_t> points;
  if (!DecodeUtf8(name, points)) return Fail(platform::WinError("session name", platform::kErrorInvalidParameter));
  std::vector<uint16_t> units;
  for (uint32_t cp : points) {
    if (cp < 0x10000) {
      units.push_back(uint16_t(cp));
    } else {
      cp -= 0x10000;
      units.push_back(uint16_t(0xD800 + (cp >> 10)));
      units.push_back(uint16_t(0xDC00 + (cp & 0x3FF)));
    }
  }
  Bytes field(field_size);
  for (size_t i = 0; i < units.size() && 2 * i + 1 < field_size; ++i) {
    field[2 * i] = std::byte(units[i] & 0xFF);
    field[2 * i + 1] = std::byte(units[i] >> 8);
  }
  // What is left after the name is zero, its NUL included; a name that fills the field has none.
  return field;
}

Result<uint32_t> ConsoleWTSReader::ActiveConsoleSessionId() const { return console_->ActiveConsoleSession(); }

Result<Bytes> ConsoleWTSReader::QueryWTS(uint32_t session, uint32_t info_class) const {
  Result<platform::ConsoleSessionInfo> info = console_->QuerySession(session);
  if (!info) return Fail(info.error());
  switch (info_class) {
    case kWTSClientProtocolType: {
      Bytes b(2);
      b[0] = std::byte(info->protocol & 0xFF);
      b[1] = std::byte(info->protocol >> 8);
      return b;
    }
    case kWTSConnectState: {
      Bytes b(4);
      wire::Put32(b.data(), info->connect_state);
      return b;
    }
    case kWTSSessionInfoEx: {
      Result<Bytes> user = wtsNameField(info->user, kWTSInfoUserNameSize);
      Result<Bytes> domain = wtsNameField(info->domain, kWTSInfoDomainNameSize);
      if (!user) return Fail(user.error());
      if (!domain) return Fail(domain.error());
      Bytes b(kWTSInfoExSize);
      wire::Put32(b.data() + kWTSInfoLevel, 1);
      wire::Put32(b.data() + kWTSInfoSessionId, session);
      wire::Put32(b.data() + kWTSInfoSessionState, info->connect_state);
      wire::Put32(b.data() + kWTSInfoSessionFlags, info->lock_flags);
      std::memcpy(b.data() + kWTSInfoUserName, user->data(), user->size());
      std::memcpy(b.data() + kWTSInfoDomainName, domain->data(), domain->size());
      wire::Put64(b.data() + kWTSInfoLogonTime, info->logon_time);
      streamtypes::WipeBytes(*user);
      streamtypes::WipeBytes(*domain);
      return b;
    }
    default:
      return Fail(platform::WinError("session information class", platform::kErrorInvalidParameter));
  }
}

}  // namespace kiv::host::broker
