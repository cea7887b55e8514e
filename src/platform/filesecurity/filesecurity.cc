#include "platform/filesecurity/filesecurity.h"

#include <charconv>
#include <optional>

#include "platform/identity/sid.h"

namespace kiv::platform {

const Error& ErrInvalidSecurityDescriptor() {
  static const Error e = Error::New("invalid security descriptor");
  return e;
}

size_t SidLength(std::string_view sid) {
  // "S-1-" exactly, within a binary SID's widths: 8 bytes of header and 4 per sub-authority.
  std::optional<ParsedSID> parsed = ParseSID(sid);
  if (!parsed || !parsed->upper || parsed->revision.text != "1" || !parsed->Representable()) return 0;
  return 8 + 4 * parsed->sub_authorities.size();
}

namespace {

std::optional<std::string> SidOfAlias(std::string_view s) {
  if (s == "SY") return std::string(kSystemSID);
  if (s == "BA") return std::string(kAdministratorsSID);
  if (s == "BU") return std::string(kUsersSID);
  if (s == "WD") return std::string(kEveryoneSID);
  if (SidLength(s) != 0) return std::string(s);
  return std::nullopt;
}

std::optional<uint32_t> MaskOf(std::string_view s) {
  if (s == "FA") return kAccessFileAll;
  if (s == "GA") return kAccessGenericAll;
  if (s == "GR") return kAccessGenericRead;
  if (s == "GW") return kAccessGenericWrite;
  if (s == "GX") return kAccessGenericExecute;
  if (s == "FR") return kAccessFileGenericRead;
  if (s == "FW") return kAccessFileGenericWrite;
  if (s == "FX") return kAccessFileGenericExecute;
  if (s == "KA") return 0x000F003F;  // KEY_ALL_ACCESS
  if (s == "KR") return 0x00020019;  // KEY_READ
  if (s.size() > 2 && s.size() <= 10 && (s.substr(0, 2) == "0x" || s.substr(0, 2) == "0X")) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
    if (ec == std::errc() && p == s.data() + s.size()) return v;
  }
  return std::nullopt;
}

// Reads a SID or alias from the front of s, up to the next section letter.
std::optional<std::string> TakeSid(std::string_view& s) {
  size_t n = 0;
  if (s.size() >= 2 && s.substr(0, 2) != "S-") {
    n = 2;
  } else {
    n = 1;
    while (n < s.size() && (s[n] == '-' || (s[n] >= '0' && s[n] <= '9'))) ++n;
  }
  std::optional<std::string> sid = SidOfAlias(s.substr(0, n));
  s.remove_prefix(n);
  return sid;
}

}  // namespace

Result<SecurityDescriptor> ParseSDDL(std::string_view s) {
  SecurityDescriptor sd;
  auto bad = [&]() { return Fail(ErrInvalidSecurityDescriptor()); };
  if (s.substr(0, 2) == "O:") {
    s.remove_prefix(2);
    std::optional<std::string> sid = TakeSid(s);
    if (!sid) return bad();
    sd.owner = *sid;
  }
  if (s.substr(0, 2) == "G:") {
    s.remove_prefix(2);
    std::optional<std::string> sid = TakeSid(s);
    if (!sid) return bad();
    sd.group = *sid;
  }
  if (s.substr(0, 2) == "D:") {
    s.remove_prefix(2);
    sd.dacl_present = true;
    if (!s.empty() && s[0] == 'P') {
      sd.dacl_protected = true;
      s.remove_prefix(1);
    }
    while (!s.empty()) {
      if (s[0] != '(') return bad();
      size_t close = s.find(')');
      if (close == std::string_view::npos) return bad();
      std::string_view ace = s.substr(1, close - 1);
      s.remove_prefix(close + 1);
      std::vector<std::string_view> f;
      size_t start = 0;
      for (size_t i = 0; i <= ace.size(); ++i) {
        if (i == ace.size() || ace[i] == ';') {
          f.push_back(ace.substr(start, i - start));
          start = i + 1;
        }
      }
      if (f.size() != 6 || !f[3].empty() || !f[4].empty()) return bad();
      uint8_t flags = 0;
      if (f[1] == "OI") {
        flags = 1;
      } else if (f[1] == "CI") {
        flags = 2;
      } else if (f[1] == "OICI" || f[1] == "CIOI") {
        flags = 3;
      } else if (!f[1].empty()) {
        return bad();
      }
      AccessEntry e;
      if (f[0] == "A") {
        e.type = kAceAccessAllowed;
      } else if (f[0] == "D") {
        e.type = kAceAccessDenied;
      } else {
        return bad();
      }
      std::optional<uint32_t> mask = MaskOf(f[2]);
      std::optional<std::string> sid = SidOfAlias(f[5]);
      if (!mask || !sid) return bad();
      e.mask = *mask;
      e.sid = *sid;
      e.size = static_cast<uint16_t>(8 + SidLength(e.sid));
      e.flags = flags;
      sd.dacl.push_back(std::move(e));
    }
  }
  if (!s.empty()) return bad();
  return sd;
}

const IdentityConfig& DefaultFileIdentity() {
  static const IdentityConfig config = [] {
    IdentityConfig c;
    if (Result<std::array<uint32_t, 3>> m = ReadMachineSubAuthorities(); m) {
      c.machine = *m;
    } else {
      c.machine_known = false;
    }
    return c;
  }();
  return config;
}

const Error& ErrMachineUnknown() {
  static const Error e = Error::New("file security: the machine id could not be read");
  return e;
}

AccessEntry PassageEntry(std::string_view sid) {
  AccessEntry e;
  e.type = kAceAccessAllowed;
  e.size = static_cast<uint16_t>(8 + SidLength(sid));
  e.sid = std::string(sid);
  e.mask = kAccessFileGenericExecute;
  return e;
}

bool IsPassageEntry(const AccessEntry& entry, std::string_view sid) {
  return !sid.empty() && SidLength(sid) != 0 && entry == PassageEntry(sid);
}

SecurityDescriptor WithoutPassage(SecurityDescriptor sd, std::string_view sid) {
  std::erase_if(sd.dacl, [&](const AccessEntry& e) { return IsPassageEntry(e, sid); });
  return sd;
}

std::string FileOwnerSID(const IdentityConfig& ids, uid_t uid) {
  if (uid == 0) return std::string(kSystemSID);
  return UserSID(ids, uid);
}

std::string FileGroupSID(const IdentityConfig& ids, gid_t gid) {
  if (gid == 0) return std::string(kAdministratorsSID);
  return GroupSID(ids, gid);
}

}  // namespace kiv::platform
