#include "clients/credentials/records.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "base/encoding/encoding.h"
#include "base/json/lenient.h"
#include "base/timefmt/timefmt.h"
#include "clients/credentials/errors.h"

namespace kiv::clients::credentials {
namespace {

void WipeText(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

void WipeBytes(Bytes& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

std::size_t SizeOf(const std::optional<Secret>& value) { return value ? value->size() : 0; }

// The stored form as the lenient reader sees it: each material member absent, null or bytes.
struct StoredMaterial {
  json::Field<Bytes> Password;
  json::Field<Bytes> PrivateKey;
  json::Field<Bytes> Passphrase;
  static const json::LenientMembers<StoredMaterial>& Members() {
    static const json::LenientMembers<StoredMaterial> t{
        json::ThreeState<&StoredMaterial::Password>("Password"),
        json::ThreeState<&StoredMaterial::PrivateKey>("PrivateKey"),
        json::ThreeState<&StoredMaterial::Passphrase>("Passphrase"),
    };
    return t;
  }
  void Wipe() {
    for (json::Field<Bytes>* f : {&Password, &PrivateKey, &Passphrase}) {
      if (Bytes* b = f->mutable_value()) WipeBytes(*b);
    }
  }
};

struct StoredRecord {
  profile::CredentialMetadata Metadata;
  StoredMaterial Material;
  static const json::LenientMembers<StoredRecord>& Members() {
    static const json::LenientMembers<StoredRecord> t{
        json::Plain<&StoredRecord::Metadata>("Metadata"),
        json::Plain<&StoredRecord::Material>("Material"),
    };
    return t;
  }
};

std::optional<Secret> ToSecret(json::Field<Bytes>& field) {
  Bytes* bytes = field.mutable_value();
  if (!bytes) return std::nullopt;
  Secret out{ByteView(*bytes)};
  WipeBytes(*bytes);
  return out;
}

// Decodes a stored record whose key named `id`; refused when undecodable or when the record's own
// id differs. The stored material is wiped whatever happens.
Result<Record> Decode(ByteView value, std::string_view id) {
  StoredRecord stored;
  Status read = json::DecodeLenient(AsText(value), stored);
  if (!read || stored.Metadata.ID != id) {
    stored.Material.Wipe();
    return Fail(ErrInvalidCredential());
  }
  Record out;
  out.Metadata = std::move(stored.Metadata);
  out.Material.Password = ToSecret(stored.Material.Password);
  out.Material.PrivateKey = ToSecret(stored.Material.PrivateKey);
  out.Material.Passphrase = ToSecret(stored.Material.Passphrase);
  return out;
}

bool KnownKind(std::string_view kind) { return kind == kKindPassword || kind == kKindSSHKey; }

void AppendMaterialMember(std::string& out, std::string_view name, const std::optional<Secret>& value) {
  out += '"';
  out += name;
  out += "\":";
  if (!value) {
    out += "null";
    return;
  }
  std::string text = encoding::Base64Encode(value->View());
  out += '"';
  out += text;
  out += '"';
  WipeText(text);
}

Result<std::string> Encode(const Record& record) {
  Result<std::string> metadata = json::EncodeCanonical(record.Metadata);
  if (!metadata) return Fail(ErrInvalidCredential());
  std::string out;
  // Room for the whole encoding up front, so that no grown-out-of block keeps a piece of it.
  out.reserve(metadata->size() + 64 +
              4 * ((SizeOf(record.Material.Password) + SizeOf(record.Material.PrivateKey) +
                    SizeOf(record.Material.Passphrase)) / 3 + 3));
  out += "{\"Metadata\":";
  out += *metadata;
  out += ",\"Material\":{";
  AppendMaterialMember(out, "Password", record.Material.Password);
  out += ',';
  AppendMaterialMember(out, "PrivateKey", record.Material.PrivateKey);
  out += ',';
  AppendMaterialMember(out, "Passphrase", record.Material.Passphrase);
  out += "}}";
  return out;
}

std::string GenerationBytes(std::uint64_t value) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return out;
}

Result<std::uint64_t> GenerationOf(ByteView bytes) {
  if (bytes.size() != 8) return Fail(ErrInvalidCredential());
  std::uint64_t value = 0;
  for (std::byte b : bytes) value = (value << 8) | std::to_integer<std::uint64_t>(b);
  if (value > kMaxGeneration) return Fail(ErrInvalidCredential());
  return value;
}

Status AdvanceRevision(vault::Tx* tx) {
  Result<std::uint64_t> current = RevisionInTransaction(tx);
  if (!current || *current >= kMaxGeneration) return Fail(ErrInvalidCredential());
  return tx->Put(kGenerationKey, AsBytes(GenerationBytes(*current + 1)));
}

// The counter through the store's view; an absent record reads as 0.
Result<std::uint64_t> StoreRevision(vault::Store& store) {
  std::uint64_t value = 0;
  Status viewed = store.View(kGenerationKey, [&](ByteView bytes) -> Status {
    Result<std::uint64_t> read = GenerationOf(bytes);
    if (!read) return Fail(read.error());
    value = *read;
    return Ok();
  });
  if (!viewed) {
    if (Is(viewed.error(), vault::ErrRecordMissing())) return std::uint64_t{0};
    return Fail(viewed.error());
  }
  return value;
}

std::string KeyOf(std::string_view id) { return std::string(kRecordPrefix) + std::string(id); }

}  // namespace

void Material::Clear() {
  for (std::optional<Secret>* value : {&Password, &PrivateKey, &Passphrase}) {
    if (*value && !(*value)->empty()) {
      std::span<std::byte> bytes = (*value)->Mutable();
      std::fill(bytes.begin(), bytes.end(), std::byte{0});
    }
  }
}

Material Material::Copy() const {
  Material out;
  if (Password) out.Password = Password->Clone();
  if (PrivateKey) out.PrivateKey = PrivateKey->Clone();
  if (Passphrase) out.Passphrase = Passphrase->Clone();
  return out;
}

bool MaterialFits(std::string_view kind, const Material& material) {
  const std::size_t password = SizeOf(material.Password);
  const std::size_t key = SizeOf(material.PrivateKey);
  const std::size_t passphrase = SizeOf(material.Passphrase);
  if (kind == kKindPassword) {
    return password >= 1 && password <= kMaxPasswordBytes && key == 0 && passphrase == 0;
  }
  if (kind == kKindSSHKey) {
    return password == 0 && key >= 1 && key <= kMaxPrivateKeyBytes && passphrase <= kMaxPassphraseBytes;
  }
  return false;
}

bool DeletableID(std::string_view id) {
  static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9_.:-]{0,254}$");
  return std::regex_match(id.begin(), id.end(), pattern);
}

Status Put(vault::Tx* tx, const Record& record) {
  if (!tx) return Fail(ErrInvalidCredential());
  const profile::CredentialMetadata& m = record.Metadata;
  if (m.ID.empty() || m.ID.size() > kMaxIDBytes || m.Name.empty() || m.Name.size() > kMaxNameBytes) {
    return Fail(ErrInvalidCredential());
  }
  if (!MaterialFits(m.Kind, record.Material)) return Fail(ErrInvalidCredential());
  Result<std::string> encoded = Encode(record);
  if (!encoded) return Fail(encoded.error());
  Status s = AdvanceRevision(tx);
  if (s) s = tx->Put(KeyOf(m.ID), AsBytes(*encoded));
  WipeText(*encoded);
  return s;
}

Status Use(vault::Store* store, std::string_view id, const UseFunction& fn) {
  if (!store || !fn || id.empty()) return Fail(ErrInvalidCredential());
  return store->View(KeyOf(id), [&](ByteView value) -> Status {
    Result<Record> record = Decode(value, id);
    if (!record) return Fail(record.error());
    const profile::CredentialMetadata metadata = record->Metadata;
    Status out = fn(record->Material, metadata);
    record->Material.Clear();
    return out;
  });
}

Result<profile::CredentialMetadata> MetadataInTransaction(vault::Tx* tx, std::string_view id) {
  if (!tx) return Fail(ErrInvalidCredential());
  std::optional<vault::RecordValue> value = tx->Get(KeyOf(id));
  if (!value || value->null) return Fail(ErrInvalidCredential());
  Result<Record> record = Decode(value->bytes.View(), id);
  value->bytes.Wipe();
  if (!record) return Fail(record.error());
  record->Material.Clear();
  if (!KnownKind(record->Metadata.Kind)) return Fail(ErrInvalidCredential());
  return std::move(record->Metadata);
}

Status DeleteInTransaction(vault::Tx* tx, std::string_view id) {
  if (!tx || !DeletableID(id)) return Fail(ErrInvalidCredential());
  Result<profile::CredentialMetadata> metadata = MetadataInTransaction(tx, id);
  if (!metadata) return Fail(metadata.error());
  Status advanced = AdvanceRevision(tx);
  if (!advanced) return advanced;
  tx->Delete(KeyOf(id));
  return Ok();
}

Result<std::uint64_t> RevisionInTransaction(vault::Tx* tx) {
  if (!tx) return Fail(ErrInvalidCredential());
  std::optional<vault::RecordValue> value = tx->Get(kGenerationKey);
  if (!value) return std::uint64_t{0};
  Result<std::uint64_t> read = value->null ? Result<std::uint64_t>(Fail(ErrInvalidCredential()))
                                           : GenerationOf(value->bytes.View());
  value->bytes.Wipe();
  return read;
}

Result<VersionedCredentials> ListVersioned(vault::Service* service, std::uint64_t epoch) {
  if (!service) return Fail(ErrInvalidCredential());
  VersionedCredentials out;
  Status read = service->Read(epoch, [&](vault::Store& store) -> Status {
    Result<std::uint64_t> revision = StoreRevision(store);
    if (!revision) return Fail(revision.error());
    out.Revision = *revision;
    Result<std::vector<std::string>> keys = store.RecordKeys(kRecordPrefix);
    if (!keys) return Fail(keys.error());
    for (const std::string& key : *keys) {
      std::string_view id = std::string_view(key).substr(kRecordPrefix.size());
      Status used = Use(&store, id, [&](const Material&, const profile::CredentialMetadata& metadata) -> Status {
        out.Credentials.push_back(metadata);
        return Ok();
      });
      if (!used) return used;
    }
    return Ok();
  });
  if (!read) return Fail(read.error());
  return out;
}

bool RdpIdentityText(std::string_view text, std::size_t max_chars, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  std::size_t chars = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
    if (++chars > max_chars) return false;
    switch (u_charType(c)) {
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
        return false;
      default:
        break;
    }
  }
  return true;
}

bool ExpiryAllows(Time now, const json::Field<std::string>& expires_at) {
  if (!expires_at.has_value()) return true;
  Result<Time> expiry = timefmt::Parse(expires_at.value());
  if (expiry) return now < *expiry;
  // A valid time beyond what a Time holds: compared by its whole seconds.
  Result<int64_t> seconds = timefmt::ParseUnixSeconds(expires_at.value());
  return seconds && now.UnixSeconds() < *seconds;
}

bool UsableRDP(Time now, const profile::CredentialMetadata& metadata) {
  if (metadata.Kind != kKindPassword) return false;
  if (!metadata.Username.has_value() || !RdpIdentityText(metadata.Username.value(), 256, 1024)) return false;
  if (metadata.Domain.has_value() && !RdpIdentityText(metadata.Domain.value(), 1024, 1024)) return false;
  return ExpiryAllows(now, metadata.ExpiresAt);
}

bool UsableVNC(Time now, const profile::CredentialMetadata& metadata) {
  if (metadata.Kind != kKindPassword) return false;
  if (metadata.Username.present() || metadata.Domain.present()) return false;
  return ExpiryAllows(now, metadata.ExpiresAt);
}

}  // namespace kiv::clients::credentials
