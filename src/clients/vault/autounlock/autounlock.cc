#include "clients/vault/autounlock/autounlock.h"

#include <cstring>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"

namespace kiv::clients::vault::autounlock {

namespace {

constexpr std::string_view kMagic = "KIVAUTO\x01";
constexpr std::size_t kPrefix = 12;
constexpr std::size_t kMaxHeader = 4096;
constexpr std::size_t kSealedSize = 12 + 32 + 16;

const json::WriteOptions kCanonical{.short_escapes = true, .escape_html = true, .escape_line_separators = false};

void AppendMember(std::string& out, std::string_view name, std::string_view text) {
  json::AppendString(out, name, kCanonical);
  out += ':';
  json::AppendString(out, text, kCanonical);
}

const std::string* StringMember(const json::Value& v, std::string_view name) {
  const json::Value* m = v.Find(name);
  return m ? m->if_string() : nullptr;
}

std::optional<std::int64_t> IntMember(const json::Value& v, std::string_view name) {
  const json::Value* m = v.Find(name);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  Result<std::int64_t> n = m->ToInt64();
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

const Error& ErrEnvelopeInvalid() {
  static const Error err = Error::New("VAULT_AUTO_ENVELOPE_INVALID");
  return err;
}
const Error& ErrNotEnrolled() {
  static const Error err = Error::New("VAULT_AUTO_NOT_ENROLLED");
  return err;
}
const Error& ErrProtectionFailed() {
  static const Error err = Error::New("VAULT_AUTO_PROTECTION_FAILED");
  return err;
}
const Error& ErrTPMUnavailable() {
  static const Error err = Error::New("VAULT_AUTO_TPM_UNAVAILABLE");
  return err;
}

bool ValidHash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidRef(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E) return false;
  }
  return true;
}

bool Header::Valid() const {
  return Version == 1 && Purpose == kPurpose && VaultFormat == 1 && ValidHash(VaultHeaderSHA256) &&
         ValidHash(ProfileScopeSHA256) && (Mechanism == kMechanismTPM || Mechanism == kMechanismDPAPI) &&
         ValidRef(RootRef) && Mode == "automatic";
}

std::string CanonicalHeader(const Header& h) {
  std::string out = "{\"version\":" + std::to_string(h.Version) + ",";
  AppendMember(out, "purpose", h.Purpose);
  out += ",\"vaultFormat\":" + std::to_string(h.VaultFormat) + ",";
  AppendMember(out, "vaultHeaderSHA256", h.VaultHeaderSHA256);
  out += ',';
  AppendMember(out, "profileScopeSHA256", h.ProfileScopeSHA256);
  out += ',';
  AppendMember(out, "mechanism", h.Mechanism);
  out += ',';
  AppendMember(out, "rootRef", h.RootRef);
  out += ',';
  AppendMember(out, "mode", h.Mode);
  out += '}';
  return out;
}

bool ProtectionInfo::Qualified() const {
  if (Purpose != kPurpose || !UserScoped || !NonSynchronizing || !ValidRef(RootRef)) return false;
  if (Mechanism == kMechanismTPM) return HardwareBacked;
  if (Mechanism == kMechanismDPAPI) return !HardwareBacked;
  return false;
}

std::string ProtectionInfo::Label() const {
  if (Mechanism == kMechanismTPM) return "Windows TPM protection";
  if (Mechanism == kMechanismDPAPI) return "Windows account protection (DPAPI) \xE2\x80\x94 weaker than TPM protection";
  return "Use passphrase each time";
}

std::string ScopeHash(const std::vector<std::string>& parts) {
  crypto::Sha256Hasher hasher;
  for (const std::string& part : parts) {
    std::uint32_t n = static_cast<std::uint32_t>(part.size());
    std::byte length[4] = {static_cast<std::byte>(n >> 24), static_cast<std::byte>(n >> 16),
                           static_cast<std::byte>(n >> 8), static_cast<std::byte>(n)};
    hasher.Update(ByteView(length, 4));
    hasher.Update(AsBytes(part));
  }
  crypto::Sha256Digest digest = hasher.Digest();
  return encoding::HexEncode(digest);
}

Result<Bytes> Seal(const Header& header, const Secret& wrap_key, const Secret& vault_key) {
  if (!header.Valid() || wrap_key.size() != 32 || vault_key.size() != 32) return Fail(ErrEnvelopeInvalid());
  std::string canonical = CanonicalHeader(header);
  Bytes out = ToBytes(kMagic);
  std::uint32_t h = static_cast<std::uint32_t>(canonical.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>((h >> shift) & 0xFF));
  out.insert(out.end(), AsBytes(canonical).begin(), AsBytes(canonical).end());
  Bytes nonce = crypto::RandomBytes(crypto::kAes256GcmNonceSize);
  Result<Bytes> sealed = crypto::Aes256GcmSeal(wrap_key, nonce, vault_key.View(), out);
  if (!sealed) return Fail(ErrProtectionFailed());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<Parsed> Parse(ByteView envelope) {
  if (envelope.size() < 72 || envelope.size() > kMaxEnvelopeSize || AsText(envelope.first(8)) != kMagic) {
    return Fail(ErrEnvelopeInvalid());
  }
  std::uint32_t h = 0;
  for (std::size_t i = 8; i < 12; ++i) h = (h << 8) | std::to_integer<std::uint32_t>(envelope[i]);
  if (h < 1 || h > kMaxHeader || envelope.size() != h + 72) return Fail(ErrEnvelopeInvalid());
  std::string_view text = AsText(envelope.subspan(kPrefix, h));
  json::Limits limits(kMaxHeader, 1, json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0});
  Result<json::Value> value = json::DecodeStrict(text, limits);
  if (!value || !value->is_object()) return Fail(ErrEnvelopeInvalid());
  Header header;
  std::optional<std::int64_t> version = IntMember(*value, "version");
  std::optional<std::int64_t> format = IntMember(*value, "vaultFormat");
  const std::string* purpose = StringMember(*value, "purpose");
  const std::string* vault_hash = StringMember(*value, "vaultHeaderSHA256");
  const std::string* scope = StringMember(*value, "profileScopeSHA256");
  const std::string* mechanism = StringMember(*value, "mechanism");
  const std::string* root_ref = StringMember(*value, "rootRef");
  const std::string* mode = StringMember(*value, "mode");
  if (!version || !format || !purpose || !vault_hash || !scope || !mechanism || !root_ref || !mode) {
    return Fail(ErrEnvelopeInvalid());
  }
  header = Header{*version, *purpose, *format, *vault_hash, *scope, *mechanism, *root_ref, *mode};
  // The stored bytes must be exactly what the canonical writer makes of the decoded header, which
  // refuses white space, other orders and escapes, and members the header does not have.
  if (!header.Valid() || CanonicalHeader(header) != text) return Fail(ErrEnvelopeInvalid());
  Parsed out;
  out.additional_data.assign(envelope.begin(), envelope.begin() + kPrefix + h);
  out.sealed.assign(envelope.begin() + kPrefix + h, envelope.end());
  out.header = std::move(header);
  return out;
}

Result<Opened> Open(ByteView envelope, const Secret& wrap_key) {
  Result<Parsed> parsed = Parse(envelope);
  if (!parsed || wrap_key.size() != 32 || parsed->sealed.size() != kSealedSize) return Fail(ErrEnvelopeInvalid());
  ByteView sealed(parsed->sealed);
  Result<Secret> key = crypto::Aes256GcmOpen(wrap_key, sealed.first(12), sealed.subspan(12), parsed->additional_data);
  if (!key || key->size() != 32) return Fail(ErrEnvelopeInvalid());  // a wrong-sized key is wiped with it
  return Opened{std::move(*key), std::move(parsed->header)};
}

bool EqualKey(ByteView a, ByteView b) {
  if (a.size() != 32 || b.size() != 32) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < 32; ++i) diff |= std::to_integer<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace kiv::clients::vault::autounlock
