// The security-descriptor check of a TPM key and the diagnostics of a failed qualification.
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>

#include "clients/vault/autounlock/tpmkey.h"
#include "platform/identity/identity.h"
#include "platform/keystorage/keystorage.h"

namespace kiv::clients::vault::autounlock {

namespace {

constexpr std::uint16_t kControlDaclPresent = 0x0004;
constexpr std::uint16_t kControlSelfRelative = 0x8000;
constexpr std::string_view kSharedUserCertificates = "S-1-15-3-9";
constexpr std::uint32_t kCertificatesMask = 0x00120089;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorInvalidSecurityDescr = 1338;
constexpr std::uint32_t kErrorObjectNotFound = 4312;
constexpr std::size_t kLineLimit = 511;

std::uint16_t U16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) | (std::to_integer<unsigned>(b[at + 1]) << 8));
}
std::uint32_t U32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(U16(b, at)) | (static_cast<std::uint32_t>(U16(b, at + 2)) << 16);
}
std::uint8_t U8(ByteView b, std::size_t at) { return std::to_integer<std::uint8_t>(b[at]); }

// A well-formed SID at `offset`: at least 8 bytes left, revision 1, at most 15 sub-authorities,
// and all of them inside the bytes.
bool SidAt(ByteView b, std::size_t offset) {
  if (offset > b.size() || b.size() - offset < 8) return false;
  if (U8(b, offset) != 1) return false;
  std::size_t count = U8(b, offset + 1);
  return count <= 15 && b.size() - offset >= 8 + 4 * count;
}
std::size_t SidSize(ByteView b, std::size_t offset) { return 8 + 4 * static_cast<std::size_t>(U8(b, offset + 1)); }

std::optional<std::string> SidTextAt(ByteView b, std::size_t offset) {
  if (!SidAt(b, offset)) return std::nullopt;
  return platform::SidText(b.subspan(offset, SidSize(b, offset)));
}

// The descriptor calls of the platform, over the same bytes: each answers an offset into them.
struct Located {
  std::optional<std::uint32_t> error;
  bool present = false;
  std::size_t offset = 0;
};
Located DescriptorOwner(ByteView sd) {
  if (sd.size() < 20 || U8(sd, 0) != 1 || !(U16(sd, 2) & kControlSelfRelative)) {
    return {kErrorInvalidSecurityDescr, false, 0};
  }
  std::uint32_t off = U32(sd, 4);
  if (off == 0) return {};
  return {std::nullopt, true, off};
}
Located DescriptorDacl(ByteView sd) {
  if (sd.size() < 20 || U8(sd, 0) != 1 || !(U16(sd, 2) & kControlSelfRelative)) {
    return {kErrorInvalidSecurityDescr, false, 0};
  }
  if (!(U16(sd, 2) & kControlDaclPresent)) return {kErrorObjectNotFound, false, 0};
  return {std::nullopt, true, U32(sd, 16)};
}
Located AclEntry(ByteView sd, std::size_t acl, int index) {
  std::uint16_t count = U16(sd, acl + 4);
  if (index < 0 || index >= count) return {kErrorInvalidParameter, false, 0};
  std::size_t at = acl + 8;
  for (int i = 0; i < index; ++i) at += U16(sd, at + 2);
  return {std::nullopt, true, at};
}

struct Alias {
  std::string_view sid, alias;
};
constexpr std::array<Alias, 15> kAliases{{
    {"S-1-1-0", "EVERYONE"},
    {"S-1-3-0", "CREATOR_OWNER"},
    {"S-1-3-1", "CREATOR_GROUP"},
    {"S-1-3-4", "OWNER_RIGHTS"},
    {"S-1-5-4", "INTERACTIVE"},
    {"S-1-5-11", "AUTHENTICATED_USERS"},
    {"S-1-5-12", "RESTRICTED"},
    {"S-1-5-18", "SYSTEM"},
    {"S-1-5-19", "LOCAL_SERVICE"},
    {"S-1-5-20", "NETWORK_SERVICE"},
    {"S-1-15-2-1", "ALL_APP_PACKAGES"},
    {"S-1-15-2-2", "ALL_RESTRICTED_APP_PACKAGES"},
    {"S-1-15-3-9", "SHARED_USER_CERTIFICATES"},
    {"S-1-5-32-544", "BUILTIN_ADMINS"},
    {"S-1-5-32-545", "BUILTIN_USERS"},
}};

std::optional<std::string_view> WellKnown(std::string_view sid) {
  for (const Alias& a : kAliases) {
    if (a.sid == sid) return a.alias;
  }
  return std::nullopt;
}

bool MaskedType(std::uint8_t type) { return type <= 3 || (type >= 5 && type <= 21); }

std::string MaskText(ByteView entry) {
  if (entry.size() < 8 || !MaskedType(U8(entry, 0))) return "not-recorded";
  return fmt::format("0x{:08X}", U32(entry, 4));
}

}  // namespace

bool VaultTPMACLLayout(ByteView acl) {
  if (acl.size() < 8) return false;
  std::uint8_t revision = U8(acl, 0);
  if (revision != 2 && revision != 4) return false;
  std::uint16_t size = U16(acl, 2);
  if (size < 8 || size % 4 != 0 || size > acl.size()) return false;
  std::size_t at = 8;
  for (std::uint16_t i = 0; i < U16(acl, 4); ++i) {
    if (size - at < 4) return false;
    std::uint16_t entry = U16(acl, at + 2);
    if (entry < 4 || entry % 4 != 0 || entry > size - at) return false;
    at += entry;
  }
  return true;
}

std::string VaultTPMACESIDAlias(ByteView entry, std::string_view user_sid) {
  if (entry.size() < 4) return "invalid";
  std::uint8_t type = U8(entry, 0);
  if (type == 4 || type >= 22) return "other";
  std::size_t sid = 8;
  switch (type) {
    case 5: case 6: case 7: case 8: case 11: case 12: case 15: case 16: {
      if (entry.size() < 12) return "invalid";
      std::uint32_t flags = U32(entry, 8);
      if (flags >= 4) return "invalid";
      sid = 12 + ((flags & 0x1) ? 16 : 0) + ((flags & 0x2) ? 16 : 0);
      break;
    }
    default: break;
  }
  std::optional<std::string> text = SidTextAt(entry, sid);
  if (!text) return "invalid";
  if (!user_sid.empty() && *text == user_sid) return "current-user";
  if (std::optional<std::string_view> alias = WellKnown(*text)) return std::string(*alias);
  return "other";
}

std::pair<std::string, std::string> VaultTPMPrincipalLogValues(std::string_view observed, std::string_view expected) {
  std::string out;
  if (!observed.empty() && observed == expected) {
    out = "current-user";
  } else if (std::optional<std::string_view> alias = WellKnown(observed)) {
    out = std::string(*alias);
  } else {
    out = "other";
  }
  return {out, "current-user"};
}

std::string VaultTPMACEDiagnostic(std::string_view check, ByteView sd, std::string_view user_sid) {
  if (check.substr(0, 4) != "ace-") return {};
  const std::string invalid = "KIV_VAULT_TPM_ACES layout=invalid shown=0\n";
  if (sd.size() < 20 || sd.size() > 8192 || U8(sd, 0) != 1) return invalid;
  std::uint16_t control = U16(sd, 2);
  if (!(control & kControlSelfRelative) || !(control & kControlDaclPresent)) return invalid;
  std::uint32_t off = U32(sd, 16);
  if (off < 20 || off % 4 != 0 || off > sd.size() - 8) return invalid;
  std::uint8_t revision = U8(sd, off);
  std::uint16_t acl_size = U16(sd, off + 2);
  if ((revision != 2 && revision != 4) || acl_size <= 7 || acl_size % 4 != 0 || acl_size > sd.size() - off) {
    return invalid;
  }
  std::uint16_t count = U16(sd, off + 4);
  std::string layout = "bounded";
  std::string lines;
  int shown = 0;
  std::size_t at = 8;
  for (int i = 0; i < count && shown < 8; ++i) {
    if (acl_size - at < 4) {
      layout = "invalid";
      break;
    }
    std::uint16_t size = U16(sd, off + at + 2);
    if (size < 4 || size % 4 != 0 || size > acl_size - at) {
      layout = "invalid";
      break;
    }
    ByteView entry = sd.subspan(off + at, size);
    std::uint8_t type = U8(entry, 0), flags = U8(entry, 1);
    lines += fmt::format("KIV_VAULT_TPM_ACE index={} sid={} mask={} type=0x{:02X} flags=0x{:02X} inherited={}\n", i,
                         VaultTPMACESIDAlias(entry, user_sid), MaskText(entry), type, flags,
                         (flags & 0x10) ? "true" : "false");
    ++shown;
    at += size;
  }
  return fmt::format("KIV_VAULT_TPM_ACES layout={} count={} shown={} truncated={}\n", layout, count, shown,
                     shown < count ? "true" : "false") +
         lines;
}

Status QualifyVaultTPMSecurityDescriptor(ByteView sd, std::string_view user_sid) {
  if (sd.size() < 20 || sd.size() > 8192) {
    return Fail(TPMQualificationFailure("sd-size", std::to_string(sd.size()), "20..8192",
                                        platform::kPropertySecurityDescr));
  }
  // While an entry is examined: its index, principal alias and mask, for the enrichment below.
  std::optional<int> index;
  std::string alias = "invalid";
  std::string mask = "not-recorded";
  auto fail = [&](std::string_view check, std::string observed, std::string expected) {
    Error base = TPMQualificationFailure(check, std::move(observed), std::move(expected),
                                         platform::kPropertySecurityDescr);
    VaultTPMFailure f = *AsTPMFailure(base);
    f.detail.control = U16(sd, 2);
    f.detail.has_control = true;
    f.detail.aces = VaultTPMACEDiagnostic(check, sd, user_sid);
    if (index) {
      f.detail.ace_index = *index;
      f.detail.has_ace_index = true;
      f.detail.ace_principal = alias;
      f.detail.ace_mask = mask;
    }
    return Status(Fail(f.ToError()));
  };
  const std::uint16_t control = U16(sd, 2);
  if (U8(sd, 0) != 1 || !(control & kControlSelfRelative)) {
    return fail("sd-layout", "revision-or-relative", "revision-1:self-relative");
  }
  auto bounded = [&](std::uint32_t off) { return off >= 20 && off <= sd.size() && off % 4 == 0; };
  // Group, then SACL.
  for (std::size_t field : {std::size_t{8}, std::size_t{12}}) {
    std::uint32_t off = U32(sd, field);
    if (off == 0) continue;
    if (!bounded(off)) return fail("sd-layout", "component-offset", "bounded-aligned");
    bool valid = field == 8 ? SidAt(sd, off) : VaultTPMACLLayout(sd.subspan(off));
    if (!valid) return fail("sd-layout", "component-layout", "valid");
  }
  // Owner.
  const std::uint32_t owner_off = U32(sd, 4);
  if (owner_off == 0) return fail("owner-missing", "true", "false");
  if (!bounded(owner_off)) return fail("sd-layout", "owner-offset", "bounded-aligned");
  if (!SidAt(sd, owner_off)) return fail("owner-sid-invalid", "layout", "valid");
  Located owner = DescriptorOwner(sd);
  if (owner.error) return fail("owner-read", VaultTPMWin32Observation(owner.error), "0");
  if (!owner.present) return fail("owner-missing", "true", "false");
  if (owner.offset != owner_off || !SidAt(sd, owner.offset)) return fail("owner-sid-invalid", "native", "valid");
  std::optional<Bytes> user = platform::SidBytes(user_sid);
  if (!user) return fail("owner-sid-invalid", "expected", "valid");
  std::optional<std::string> canonical = platform::SidText(*user);
  if (!canonical || canonical->empty() || *canonical != user_sid) {
    return fail("owner-sid-invalid", "expected-canonical", "valid");
  }
  std::optional<std::string> owner_text = SidTextAt(sd, owner.offset);
  if (!owner_text || owner_text->empty()) return fail("owner-sid-invalid", "conversion", "valid");
  if (*owner_text != *canonical) return fail("owner-sid", *owner_text, *canonical);
  // DACL.
  if (!(control & kControlDaclPresent)) return fail("dacl-absent", "true", "false");
  const std::uint32_t dacl_off = U32(sd, 16);
  if (dacl_off == 0) return fail("dacl-null", "true", "false");
  if (!bounded(dacl_off) || sd.size() - dacl_off < 8) return fail("dacl-layout", "offset-or-layout", "bounded-valid");
  const std::uint8_t revision = U8(sd, dacl_off);
  const std::uint16_t acl_size = U16(sd, dacl_off + 2);
  if ((revision != 2 && revision != 4) || acl_size < 8 || acl_size % 4 != 0 || acl_size > sd.size() - dacl_off) {
    return fail("dacl-layout", "offset-or-layout", "bounded-valid");
  }
  const std::uint16_t count = U16(sd, dacl_off + 4);
  // Every entry's size, walked once.
  auto size_check = [&](std::size_t at) -> std::optional<Status> {
    if (acl_size - at < 4) return fail("ace-size", "header-truncated", "bounded-aligned");
    std::uint16_t size = U16(sd, dacl_off + at + 2);
    if (size < 4 || size % 4 != 0 || size > acl_size - at) return fail("ace-size", std::to_string(size), "bounded-aligned");
    return std::nullopt;
  };
  std::size_t at = 8;
  for (int i = 0; i < count; ++i) {
    index = i;
    if (std::optional<Status> bad = size_check(at)) return *bad;
    at += U16(sd, dacl_off + at + 2);
  }
  index.reset();
  Located dacl = DescriptorDacl(sd);
  if (dacl.error || !dacl.present) {
    return fail("dacl-read", VaultTPMWin32Observation(dacl.error ? dacl.error : kErrorObjectNotFound), "0");
  }
  if (dacl.offset == 0) return fail("dacl-null", "true", "false");
  if (dacl.offset != dacl_off) return fail("dacl-layout", "native-offset", "matching");
  if (count == 0) return fail("ace-count", "0", "nonempty");
  // Entries.
  bool full_control = false;
  at = 8;
  for (int i = 0; i < count; ++i) {
    index = i;
    alias = "invalid";
    mask = "not-recorded";
    if (std::optional<Status> bad = size_check(at)) return *bad;
    const std::uint16_t size = U16(sd, dacl_off + at + 2);
    ByteView entry = sd.subspan(dacl_off + at, size);
    alias = VaultTPMACESIDAlias(entry, user_sid);
    const std::uint8_t type = U8(entry, 0), flags = U8(entry, 1);
    if (entry.size() >= 8 && MaskedType(type)) mask = fmt::format("0x{:08X}", U32(entry, 4));
    if (type != 0) return fail("ace-type", fmt::format("0x{:02X}", type), "0x00");
    if (size < 16) return fail("ace-size", std::to_string(size), "at-least-16");
    if (U8(entry, 8) != 1 || U8(entry, 9) > 15 || size != 16 + 4 * static_cast<std::size_t>(U8(entry, 9))) {
      return fail("ace-sid-invalid", "layout", "valid-exact-size");
    }
    Located native = AclEntry(sd, dacl_off, i);
    if (native.error) return fail("ace-read", VaultTPMWin32Observation(native.error), "0");
    if (native.offset != dacl_off + at) return fail("ace-read", "offset", "matching");
    if (!SidAt(entry, 8)) return fail("ace-sid-invalid", "native", "valid");
    std::optional<std::string> sid = SidTextAt(entry, 8);
    if (!sid || sid->empty()) return fail("ace-sid-invalid", "conversion", "valid");
    const std::uint32_t m = U32(entry, 4);
    if (*sid == kSharedUserCertificates) {
      if (flags != 0x10) return fail("ace-flags", fmt::format("0x{:02X}", flags), "0x10");
      if (m != kCertificatesMask) return fail("ace-mask", mask, "0x00120089");
    } else {
      if (flags != 0 && flags != 0x10) return fail("ace-flags", fmt::format("0x{:02X}", flags), "0x00,0x10");
      const bool is_user = *sid == *canonical;
      if (is_user || *sid == platform::kSystemSID || *sid == platform::kAdministratorsSID) {
        const bool full = m == 0x001F019B || m == 0x001F01FF || m == 0x10000000;
        if (!full && (m & 0xFFE0FE00) != 0) return fail("ace-mask", mask, "0x10000000-or-subset-of-0x001F01FF");
        if (is_user && full) full_control = true;
      } else if (m != 0) {
        return fail("ace-sid", *sid, *canonical);
      }
    }
    at += size;
  }
  index.reset();
  if (!full_control) return fail("ace-owner-full-control", "false", "true");
  return Ok();
}

// ---- The log line ----------------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 37> kLoggedChecks{
    "sd-size",          "sd-layout",           "owner-missing",       "owner-sid-invalid",
    "owner-read",       "owner-sid",           "dacl-absent",         "dacl-null",
    "dacl-layout",      "dacl-read",           "ace-size",            "ace-count",
    "ace-type",         "ace-sid-invalid",     "ace-read",            "ace-flags",
    "ace-mask",         "ace-sid",             "ace-owner-full-control", "impl-size",
    "impl-hardware",    "impl-software",       "length-size",         "length-value",
    "export-policy-size", "export-policy-value", "key-usage-size",    "key-usage-value",
    "key-type-size",    "key-type-value",      "algorithm-encoding",  "algorithm-value",
    "key-name-encoding", "key-name-value",     "property-read",       "property-size",
    "property-read-size"};

}  // namespace

std::string VaultTPMQualificationLog(const Error& err) {
  const VaultTPMFailure* f = AsTPMFailure(err);
  if (f == nullptr) return {};
  const VaultTPMQualificationDetail& d = f->detail;
  if (d.check.empty() ||
      std::find(kLoggedChecks.begin(), kLoggedChecks.end(), d.check) == kLoggedChecks.end()) {
    return {};
  }
  std::string observed = d.observed, expected = d.expected;
  if (d.check == "ace-sid" || d.check == "owner-sid") {
    std::tie(observed, expected) = VaultTPMPrincipalLogValues(observed, expected);
  }
  std::string status = f->code == 0 ? std::string("not-recorded") : fmt::format("0x{:08X}", f->code);
  std::string line = fmt::format("KIV_VAULT_TPM_QUALIFICATION reason={} observed={} expected={} stage={} status={}",
                                 d.check, observed, expected, f->stage, status);
  if (std::string_view label = PropertyLabel(d.property); !label.empty()) line += " property=" + std::string(label);
  if (d.phase == "size" || d.phase == "read") line += " phase=" + d.phase;
  if (d.has_control) {
    std::string part = fmt::format(" control=0x{:04X}", d.control);
    if (line.size() + part.size() <= kLineLimit) line += part;
  }
  if (d.has_ace_index) line += fmt::format(" ace-index={} sid={} mask={}", d.ace_index, d.ace_principal, d.ace_mask);
  if (line.size() > kLineLimit) line.resize(kLineLimit);
  line += "\n";
  if (d.check.substr(0, 4) == "ace-" && !d.aces.empty()) line += d.aces;
  return line;
}

void LogVaultTPMQualificationFailure(const Error& err) {
  std::string text = VaultTPMQualificationLog(err);
  if (text.empty()) return;
  const VaultTPMFailure* f = AsTPMFailure(err);
  // The line, then the block: each in one write.
  std::size_t line_end = text.find('\n') + 1;
  (void)!::write(2, text.data(), line_end);
  if (line_end < text.size() && f != nullptr) (void)!::write(2, text.data() + line_end, text.size() - line_end);
}

}  // namespace kiv::clients::vault::autounlock
