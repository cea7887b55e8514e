#include "platform/keystorage/keystorage.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/sid.h"

namespace kiv::platform {

namespace {

// Appends part to out. (GCC 12 at -O3 warns, wrongly, that a range inserted after a buffer made
// at a fixed size writes out of its bounds.)
void AppendBytes(Bytes& out, ByteView part) {
  if (part.empty()) return;
  const std::size_t at = out.size();
  out.resize(at + part.size());
  std::memcpy(out.data() + at, part.data(), part.size());
}

constexpr std::uint16_t kControlDaclPresent = 0x0004;
constexpr std::uint16_t kControlDaclProtected = 0x1000;
constexpr std::uint16_t kControlSelfRelative = 0x8000;

void PutU16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = std::byte(v & 0xFF);
  out[at + 1] = std::byte(v >> 8);
}
void PutU32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = std::byte((v >> (8 * i)) & 0xFF);
}
std::uint16_t U16(ByteView in, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(in[at]) | (std::to_integer<unsigned>(in[at + 1]) << 8));
}
std::uint32_t U32(ByteView in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint32_t>(in[at + i]);
  return v;
}

Bytes Utf16z(std::string_view text) {
  Bytes out;
  for (char c : text) {
    out.push_back(std::byte(static_cast<unsigned char>(c)));
    out.push_back(std::byte{0});
  }
  out.push_back(std::byte{0});
  out.push_back(std::byte{0});
  return out;
}

Bytes Dword(std::uint32_t v) {
  Bytes out(4);
  PutU32(out, 0, v);
  return out;
}

std::optional<std::uint32_t> DwordOf(ByteView value) {
  if (value.size() != 4) return std::nullopt;
  return U32(value, 0);
}

// A binary ACL of allowed entries.
Bytes AclBytes(const std::vector<AccessEntry>& entries) {
  Bytes body;
  for (const AccessEntry& e : entries) {
    std::optional<Bytes> sid = SidBytes(e.sid);
    if (!sid) continue;
    Bytes ace(8);
    ace[0] = std::byte(e.type);
    ace[1] = std::byte(e.flags);
    PutU16(ace, 2, static_cast<std::uint16_t>(8 + sid->size()));
    PutU32(ace, 4, e.mask);
    ace.insert(ace.end(), sid->begin(), sid->end());
    body.insert(body.end(), ace.begin(), ace.end());
  }
  Bytes acl(8);
  acl[0] = std::byte{2};
  PutU16(acl, 2, static_cast<std::uint16_t>(8 + body.size()));
  PutU16(acl, 4, static_cast<std::uint16_t>(entries.size()));
  AppendBytes(acl, body);
  return acl;
}

// A self-relative descriptor of owner, group and DACL (each left out when empty).
Bytes Descriptor(ByteView owner, ByteView group, ByteView dacl, bool dacl_present, bool dacl_protected) {
  Bytes out(20);
  out[0] = std::byte{1};
  std::uint16_t control = kControlSelfRelative;
  if (dacl_present) control |= kControlDaclPresent;
  if (dacl_protected) control |= kControlDaclProtected;
  PutU16(out, 2, control);
  auto append = [&](ByteView part, std::size_t field) {
    if (part.empty()) return;
    PutU32(out, field, static_cast<std::uint32_t>(out.size()));
    AppendBytes(out, part);
  };
  append(owner, 4);
  append(group, 8);
  if (dacl_present) append(dacl, 16);
  return out;
}

// The owner SID and the DACL of a self-relative descriptor (checked only as far as the provider
// needs to keep them).
struct DescriptorParts {
  Bytes owner;
  Bytes dacl;
  bool dacl_present = false;
};
std::optional<DescriptorParts> SplitDescriptor(ByteView sd) {
  if (sd.size() < 20 || std::to_integer<int>(sd[0]) != 1) return std::nullopt;
  std::uint16_t control = U16(sd, 2);
  if (!(control & kControlSelfRelative)) return std::nullopt;
  DescriptorParts parts;
  const std::size_t owner = U32(sd, 4);
  if (owner != 0) {
    if (owner + 8 > sd.size()) return std::nullopt;
    std::size_t len = 8 + 4 * std::to_integer<std::size_t>(sd[owner + 1]);
    if (owner + len > sd.size()) return std::nullopt;
    ByteView sid = sd.subspan(owner, len);
    if (!SidText(sid)) return std::nullopt;
    parts.owner.assign(sid.begin(), sid.end());
  }
  const std::size_t dacl = U32(sd, 16);
  if ((control & kControlDaclPresent) && dacl != 0) {
    if (dacl + 8 > sd.size()) return std::nullopt;
    std::uint16_t size = U16(sd, dacl + 2);
    if (size < 8 || dacl + size > sd.size()) return std::nullopt;
    parts.dacl.assign(sd.begin() + dacl, sd.begin() + dacl + size);
    parts.dacl_present = true;
  }
  return parts;
}

Bytes DefaultDacl(const std::string& creator) {
  return AclBytes({AccessEntry{kAceAccessAllowed, 0, creator, kAccessFileAll, 0},
                   AccessEntry{kAceAccessAllowed, 0, std::string(kSystemSID), kAccessFileAll, 0},
                   AccessEntry{kAceAccessAllowed, 0, std::string(kAdministratorsSID), kAccessFileAll, 0}});
}

SecurityStatus Answer(const Bytes& value, std::byte* output, std::uint32_t output_size, std::uint32_t* result) {
  if (result == nullptr) return kStatusInvalidParameter;
  *result = static_cast<std::uint32_t>(value.size());
  if (output == nullptr) return kStatusOk;
  if (output_size < value.size()) return kStatusBufferTooSmall;
  std::copy(value.begin(), value.end(), output);
  return kStatusOk;
}

}  // namespace

// ---- SIDs and descriptors --------------------------------------------------------------------------

std::optional<Bytes> SidBytes(std::string_view text) {
  std::optional<ParsedSID> sid = ParseSID(text);
  if (!sid || !sid->upper || !sid->Representable() || sid->revision.value != 1) return std::nullopt;
  Bytes out(8);
  out[0] = std::byte{1};
  out[1] = std::byte(sid->sub_authorities.size());
  for (int i = 0; i < 6; ++i) out[2 + i] = std::byte((sid->authority.value >> (8 * (5 - i))) & 0xFF);
  for (const SIDNumber& n : sid->sub_authorities) {
    if (!n.Fits32()) return std::nullopt;
    std::size_t at = out.size();
    out.resize(at + 4);
    PutU32(out, at, static_cast<std::uint32_t>(n.value));
  }
  return out;
}

std::optional<std::string> SidText(ByteView sid) {
  if (sid.size() < 8 || std::to_integer<int>(sid[0]) != 1) return std::nullopt;
  std::size_t count = std::to_integer<std::size_t>(sid[1]);
  if (count > 15 || sid.size() != 8 + 4 * count) return std::nullopt;
  std::uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | std::to_integer<std::uint64_t>(sid[2 + i]);
  std::string out = "S-1-" + std::to_string(authority);
  for (std::size_t i = 0; i < count; ++i) out += "-" + std::to_string(U32(sid, 8 + 4 * i));
  return out;
}

Result<Bytes> SecurityDescriptorFromSDDL(std::string_view sddl) {
  Result<SecurityDescriptor> sd = ParseSDDL(sddl);
  if (!sd) return Fail(sd.error());
  Bytes owner, group;
  if (!sd->owner.empty()) {
    std::optional<Bytes> b = SidBytes(sd->owner);
    if (!b) return Fail(ErrInvalidSecurityDescriptor());
    owner = std::move(*b);
  }
  if (!sd->group.empty()) {
    std::optional<Bytes> b = SidBytes(sd->group);
    if (!b) return Fail(ErrInvalidSecurityDescriptor());
    group = std::move(*b);
  }
  for (const AccessEntry& e : sd->dacl) {
    if (!SidBytes(e.sid)) return Fail(ErrInvalidSecurityDescriptor());
  }
  Bytes dacl = sd->dacl_present ? AclBytes(sd->dacl) : Bytes{};
  return Descriptor(owner, group, dacl, sd->dacl_present, sd->dacl_protected);
}

// ---- The shared handle logic -----------------------------------------------------------------------

KeyStorageBase::Object* KeyStorageBase::Find(KeyStorageHandle handle, bool provider) {
  auto it = objects_.find(handle);
  if (it == objects_.end() || it->second.provider != provider) return nullptr;
  return &it->second;
}

KeyStorageHandle KeyStorageBase::Add(Object object) {
  KeyStorageHandle handle = next_;
  next_ += 0x10;
  objects_.emplace(handle, std::move(object));
  return handle;
}

std::size_t KeyStorageBase::OpenHandles() const {
  std::lock_guard<std::mutex> hold(mu_);
  return objects_.size();
}

SecurityStatus KeyStorageBase::OpenStorageProvider(KeyStorageHandle* provider, std::string_view name,
                                                   std::uint32_t flags) {
  if (SecurityStatus f = Fault(KeyStorageCall::kOpenStorageProvider)) return f;
  if (provider == nullptr) return kStatusInvalidParameter;
  if (name != kPlatformCryptoProvider) return kStatusBadProvider;
  if (flags != 0) return kStatusBadFlags;
  std::shared_ptr<Session> session;
  if (SecurityStatus s = Connect(&session)) return s;
  std::lock_guard<std::mutex> hold(mu_);
  Object object;
  object.provider = true;
  object.session = std::move(session);
  *provider = Add(std::move(object));
  return kStatusOk;
}

SecurityStatus KeyStorageBase::CreatePersistedKey(KeyStorageHandle provider, KeyStorageHandle* key,
                                                  std::string_view algorithm, std::string_view name,
                                                  std::uint32_t legacy_spec, std::uint32_t flags) {
  if (SecurityStatus f = Fault(KeyStorageCall::kCreatePersistedKey)) return f;
  if (key == nullptr || name.empty() || legacy_spec != 0) return kStatusInvalidParameter;
  if (algorithm != "RSA") return kStatusNotSupported;
  if (flags != 0) return kStatusBadFlags;
  std::lock_guard<std::mutex> hold(mu_);
  Object* p = Find(provider, true);
  if (p == nullptr) return kStatusInvalidHandle;
  bool exists = false;
  if (SecurityStatus s = Exists(*p->session, name, &exists)) return s;
  if (exists) return kStatusExists;
  Object object;
  object.session = p->session;
  object.key.name = std::string(name);
  object.key.algorithm = std::string(algorithm);
  *key = Add(std::move(object));
  return kStatusOk;
}

SecurityStatus KeyStorageBase::FinalizeKey(KeyStorageHandle key, std::uint32_t flags) {
  if (SecurityStatus f = Fault(KeyStorageCall::kFinalizeKey)) return f;
  if ((flags & ~kFlagSilent) != 0) return kStatusBadFlags;
  std::lock_guard<std::mutex> hold(mu_);
  Object* k = Find(key, false);
  if (k == nullptr) return kStatusInvalidHandle;
  if (k->finalized) return kStatusBadKeyState;
  k->key.owner = SidBytes(creator_).value_or(Bytes{});
  k->key.dacl = DefaultDacl(creator_);
  k->key.dacl_protected = false;
  if (SecurityStatus s = Make(*k->session, &k->key)) return s;
  k->finalized = true;
  return kStatusOk;
}

SecurityStatus KeyStorageBase::OpenKey(KeyStorageHandle provider, KeyStorageHandle* key, std::string_view name,
                                       std::uint32_t legacy_spec, std::uint32_t flags) {
  if (SecurityStatus f = Fault(KeyStorageCall::kOpenKey)) return f;
  if (key == nullptr || name.empty() || legacy_spec != 0) return kStatusInvalidParameter;
  if ((flags & ~kFlagSilent) != 0) return kStatusBadFlags;
  std::lock_guard<std::mutex> hold(mu_);
  Object* p = Find(provider, true);
  if (p == nullptr) return kStatusInvalidHandle;
  Object object;
  object.session = p->session;
  object.finalized = true;
  if (SecurityStatus s = Load(*p->session, name, &object.key)) return s;
  *key = Add(std::move(object));
  return kStatusOk;
}

SecurityStatus KeyStorageBase::GetProperty(KeyStorageHandle object, std::string_view property, std::byte* output,
                                           std::uint32_t output_size, std::uint32_t* result, std::uint32_t flags) {
  if (SecurityStatus f = Fault(KeyStorageCall::kGetProperty)) return f;
  std::lock_guard<std::mutex> hold(mu_);
  auto it = objects_.find(object);
  if (it == objects_.end()) return kStatusInvalidHandle;
  const Object& o = it->second;
  if (std::optional<Bytes> value = OverrideProperty(property, o.provider)) {
    return Answer(*value, output, output_size, result);
  }
  if (o.provider) {
    if (property == kPropertyImplType && flags == 0) return Answer(Dword(ImplType()), output, output_size, result);
    if (property == kPropertyName && flags == 0) {
      return Answer(Utf16z(kPlatformCryptoProvider), output, output_size, result);
    }
    return kStatusNotSupported;
  }
  const StoredKey& k = o.key;
  if (property == kPropertySecurityDescr) {
    if (!o.finalized) return kStatusBadKeyState;
    if ((flags & ~(kOwnerSecurityInformation | kDaclSecurityInformation)) != 0 || flags == 0) return kStatusBadFlags;
    Bytes owner = (flags & kOwnerSecurityInformation) ? k.owner : Bytes{};
    bool dacl = (flags & kDaclSecurityInformation) != 0;
    return Answer(Descriptor(owner, {}, k.dacl, dacl && !k.dacl.empty(), dacl && k.dacl_protected), output,
                  output_size, result);
  }
  if (flags != 0) return kStatusBadFlags;
  Bytes value;
  if (property == kPropertyName) {
    value = Utf16z(k.name);
  } else if (property == kPropertyAlgorithm) {
    value = Utf16z(k.algorithm);
  } else if (property == kPropertyLength) {
    value = Dword(k.length);
  } else if (property == kPropertyExportPolicy) {
    value = Dword(k.export_policy);
  } else if (property == kPropertyKeyUsage) {
    value = Dword(k.key_usage);
  } else if (property == kPropertyKeyType) {
    value = Dword(k.key_type);
  } else if (property == kPropertyUsagePolicy) {
    value = Dword(k.usage_policy);
  } else if (property == kPropertyImplType) {
    value = Dword(ImplType());
  } else {
    return kStatusNotSupported;
  }
  return Answer(value, output, output_size, result);
}

SecurityStatus KeyStorageBase::SetProperty(KeyStorageHandle object, std::string_view property, ByteView value,
                                           std::uint32_t flags) {
  if (SecurityStatus f = Fault(KeyStorageCall::kSetProperty)) return f;
  std::lock_guard<std::mutex> hold(mu_);
  Object* k = Find(object, false);
  if (k == nullptr) return kStatusInvalidHandle;
  if (property == kPropertySecurityDescr) {
    if (!k->finalized) return kStatusBadKeyState;
    const std::uint32_t known = kOwnerSecurityInformation | kDaclSecurityInformation | kProtectedDaclSecurityInformation;
    if ((flags & ~known) != 0 || (flags & (kOwnerSecurityInformation | kDaclSecurityInformation)) == 0) {
      return kStatusBadFlags;
    }
    std::optional<DescriptorParts> parts = SplitDescriptor(value);
    if (!parts) return kStatusInvalidParameter;
    StoredKey next = k->key;
    if (flags & kOwnerSecurityInformation) {
      if (parts->owner.empty()) return kStatusInvalidParameter;
      next.owner = parts->owner;
    }
    if (flags & kDaclSecurityInformation) {
      next.dacl = parts->dacl_present ? parts->dacl : Bytes{};
      next.dacl_protected = (flags & kProtectedDaclSecurityInformation) != 0;
    }
    if (SecurityStatus s = Store(*k->session, next)) return s;
    k->key = std::move(next);
    return kStatusOk;
  }
  if (flags != 0) return kStatusBadFlags;
  std::optional<std::uint32_t> v = DwordOf(value);
  if (!v) return kStatusInvalidParameter;
  if (k->finalized) return kStatusBadKeyState;
  if (property == kPropertyLength) {
    if (*v != 1024 && *v != 2048) return kStatusNotSupported;
    k->key.length = *v;
  } else if (property == kPropertyExportPolicy) {
    if (*v != 0) return kStatusNotSupported;  // the TPM's keys are never exportable
    k->key.export_policy = *v;
  } else if (property == kPropertyKeyUsage) {
    k->key.key_usage = *v;
  } else if (property == kPropertyUsagePolicy) {
    k->key.usage_policy = *v;
  } else {
    return kStatusNotSupported;
  }
  return kStatusOk;
}

SecurityStatus KeyStorageBase::Encrypt(KeyStorageHandle key, ByteView input, const OaepPadding* padding,
                                       std::byte* output, std::uint32_t output_size, std::uint32_t* result,
                                       std::uint32_t flags) {
  if (SecurityStatus f = Fault(KeyStorageCall::kEncrypt)) return f;
  if (result == nullptr || output == nullptr) return kStatusInvalidParameter;
  if (flags != (kFlagPadOaep | kFlagSilent)) return kStatusBadFlags;
  if (padding == nullptr || padding->algorithm != "SHA256" || !padding->label.empty()) return kStatusNotSupported;
  std::lock_guard<std::mutex> hold(mu_);
  Object* k = Find(key, false);
  if (k == nullptr) return kStatusInvalidHandle;
  if (!k->finalized) return kStatusBadKeyState;
  return Rsa(*k->session, k->key, true, input, output, output_size, result);
}

SecurityStatus KeyStorageBase::Decrypt(KeyStorageHandle key, ByteView input, const OaepPadding* padding,
                                       std::byte* output, std::uint32_t output_size, std::uint32_t* result,
                                       std::uint32_t flags) {
  if (SecurityStatus f = Fault(KeyStorageCall::kDecrypt)) return f;
  if (result == nullptr || output == nullptr) return kStatusInvalidParameter;
  if (flags != (kFlagPadOaep | kFlagSilent)) return kStatusBadFlags;
  if (padding == nullptr || padding->algorithm != "SHA256" || !padding->label.empty()) return kStatusNotSupported;
  std::lock_guard<std::mutex> hold(mu_);
  Object* k = Find(key, false);
  if (k == nullptr) return kStatusInvalidHandle;
  if (!k->finalized) return kStatusBadKeyState;
  // A key made for something other than decryption (Key Usage bit 0x1) refuses.
  if ((k->key.key_usage & 0x1) == 0) return kStatusPermission;
  return Rsa(*k->session, k->key, false, input, output, output_size, result);
}

SecurityStatus KeyStorageBase::DeleteKey(KeyStorageHandle key, std::uint32_t flags) {
  if (SecurityStatus f = Fault(KeyStorageCall::kDeleteKey)) return f;
  if ((flags & ~kFlagSilent) != 0) return kStatusBadFlags;
  std::lock_guard<std::mutex> hold(mu_);
  Object* k = Find(key, false);
  if (k == nullptr) return kStatusInvalidHandle;
  if (k->finalized) {
    if (SecurityStatus s = Erase(*k->session, k->key.name)) return s;
  }
  objects_.erase(key);
  return kStatusOk;
}

SecurityStatus KeyStorageBase::FreeObject(KeyStorageHandle object) {
  if (SecurityStatus f = Fault(KeyStorageCall::kFreeObject)) return f;
  std::shared_ptr<Session> last;  // a session is closed outside the lock
  std::lock_guard<std::mutex> hold(mu_);
  auto it = objects_.find(object);
  if (it == objects_.end()) return kStatusInvalidHandle;
  last = std::move(it->second.session);
  objects_.erase(it);
  return kStatusOk;
}

// ---- The software backend --------------------------------------------------------------------------

namespace {

struct SoftwareSession : public KeyStorageBase::Session {};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

}  // namespace

void SoftwareKeyStorage::FailCall(KeyStorageCall call, SecurityStatus status, int skip, int times) {
  std::lock_guard<std::mutex> hold(mu_);
  faults_[call] = Pending{status, skip, times};
}

void SoftwareKeyStorage::AnswerProperty(std::string_view property, Bytes value, bool provider) {
  std::lock_guard<std::mutex> hold(mu_);
  overrides_[{std::string(property), provider}] = std::move(value);
}

int SoftwareKeyStorage::Calls(KeyStorageCall call) const {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

bool SoftwareKeyStorage::Holds(std::string_view name) const {
  std::lock_guard<std::mutex> hold(mu_);
  return keys_.find(name) != keys_.end();
}

std::size_t SoftwareKeyStorage::KeyCount() const {
  std::lock_guard<std::mutex> hold(mu_);
  return keys_.size();
}

SecurityStatus SoftwareKeyStorage::Fault(KeyStorageCall call) {
  std::lock_guard<std::mutex> hold(mu_);
  ++calls_[call];
  auto it = faults_.find(call);
  if (it == faults_.end()) return kStatusOk;
  Pending& p = it->second;
  if (p.skip > 0) {
    --p.skip;
    return kStatusOk;
  }
  SecurityStatus status = p.status;
  if (--p.times <= 0) faults_.erase(it);
  return status;
}

std::optional<Bytes> SoftwareKeyStorage::OverrideProperty(std::string_view property, bool provider) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = overrides_.find({std::string(property), provider});
  if (it == overrides_.end()) return std::nullopt;
  return it->second;
}

SecurityStatus SoftwareKeyStorage::Connect(std::shared_ptr<Session>* session) {
  *session = std::make_shared<SoftwareSession>();
  return kStatusOk;
}

SecurityStatus SoftwareKeyStorage::Load(Session&, std::string_view name, StoredKey* key) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = keys_.find(name);
  if (it == keys_.end()) return kStatusBadKeyset;
  *key = it->second;
  return kStatusOk;
}

SecurityStatus SoftwareKeyStorage::Exists(Session&, std::string_view name, bool* exists) {
  std::lock_guard<std::mutex> hold(mu_);
  *exists = keys_.find(name) != keys_.end();
  return kStatusOk;
}

SecurityStatus SoftwareKeyStorage::Make(Session&, StoredKey* key) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(key->length)) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
    return kStatusInternal;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(pkey.get(), &der);
  if (n <= 0) return kStatusInternal;
  key->material.assign(reinterpret_cast<std::byte*>(der), reinterpret_cast<std::byte*>(der) + n);
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  std::lock_guard<std::mutex> hold(mu_);
  if (!keys_.emplace(key->name, *key).second) return kStatusExists;
  return kStatusOk;
}

SecurityStatus SoftwareKeyStorage::Store(Session&, const StoredKey& key) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = keys_.find(key.name);
  if (it == keys_.end()) return kStatusBadKeyset;
  it->second = key;
  return kStatusOk;
}

SecurityStatus SoftwareKeyStorage::Erase(Session&, std::string_view name) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = keys_.find(name);
  if (it == keys_.end()) return kStatusBadKeyset;
  keys_.erase(it);
  return kStatusOk;
}

SecurityStatus SoftwareKeyStorage::Rsa(Session&, const StoredKey& key, bool encrypt, ByteView input,
                                       std::byte* output, std::uint32_t output_size, std::uint32_t* written) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (keys_.find(key.name) == keys_.end()) return kStatusBadKeyset;
  }
  const auto* der = reinterpret_cast<const unsigned char*>(key.material.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &der, static_cast<long>(key.material.size())));
  if (!pkey) return kStatusInternal;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  if (!ctx) return kStatusNoMemory;
  int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
    return kStatusInternal;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t need = 0;
  int ok = encrypt ? EVP_PKEY_encrypt(ctx.get(), nullptr, &need, in, input.size())
                   : EVP_PKEY_decrypt(ctx.get(), nullptr, &need, in, input.size());
  if (ok <= 0) return kStatusBadData;
  Bytes out(need);
  std::size_t len = need;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  ok = encrypt ? EVP_PKEY_encrypt(ctx.get(), o, &len, in, input.size())
               : EVP_PKEY_decrypt(ctx.get(), o, &len, in, input.size());
  SecurityStatus status = kStatusOk;
  if (ok <= 0) {
    status = kStatusBadData;
  } else if (len > output_size) {
    status = kStatusBufferTooSmall;
  } else {
    std::copy(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len), output);
    *written = static_cast<std::uint32_t>(len);
  }
  OPENSSL_cleanse(out.data(), out.size());
  return status;
}

}  // namespace kiv::platform
