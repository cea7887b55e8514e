#include "clients/devicelibrary/records.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <span>

#include "base/json/value.h"
#include "base/secret/secret.h"
#include "clients/profile/migration/migration.h"
#include "clients/profile/migration/predecessor_set.h"
#include "contract/boundary/bounded_scan.h"
#include "contract/validation/registry.h"

namespace kiv::clients::devicelibrary {

const profile::migration::Planner& SchemaPlanner() {
  static const profile::migration::Planner* planner =
      new profile::migration::Planner(profile::migration::ShippedSchemaSource());
  return *planner;
}

namespace {

int Digits(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool ZeroRevision(const Revision& r) { return r.WallTime.empty() && r.Counter == 0 && r.ActorID.empty(); }

}  // namespace

bool NativeRecordValid(std::string_view record_json) { return SchemaPlanner().NativeRecordValid(record_json); }
bool NativeMetadataValid(std::string_view document, std::string_view schema_id) {
  return SchemaPlanner().NativeMetadataValid(document, schema_id);
}
bool PredecessorDocumentValid(std::string_view document, std::string_view kind) {
  return SchemaPlanner().PredecessorDocumentValid(document, kind);
}

Result<RecordEnvelope> ReadRecordEnvelope(std::string_view record_json) {
  json::Limits limits(kSnapshotJSONLimit, 256, json::DepthRule{json::DepthRule::Scalars::kDoNotCount,
                                                               json::DepthRule::Root::kLevel1});
  Result<json::Value> v = json::DecodeStrict(record_json, limits);
  if (!v || !v->if_object()) return Fail(ErrInvalidState());
  RecordEnvelope e;
  for (const json::Member& m : *v->if_object()) {
    if (m.name == "type") {
      if (!m.value.if_string()) return Fail(ErrInvalidState());
      e.type = *m.value.if_string();
    } else if (m.name == "id") {
      if (!m.value.if_string()) return Fail(ErrInvalidState());
      e.id = *m.value.if_string();
    } else if (m.name == "deleted") {
      if (!m.value.if_bool()) return Fail(ErrInvalidState());
      e.deleted = *m.value.if_bool();
    } else if (m.name == "revision") {
      e.revision = m.value;
    } else if (m.name == "doc") {
      e.doc = m.value;
      e.has_doc = true;
    } else if (m.name == "restore") {
      e.has_restore = true;
    }
  }
  return e;
}

const std::string* MemberText(const json::Value& object, std::string_view name) {
  const json::Object* o = object.if_object();
  if (!o) return nullptr;
  for (const json::Member& m : *o) {
    if (m.name == name) return m.value.if_string();
  }
  return nullptr;
}

bool canonicalDeviceTime(std::string_view t) {
  if (t.size() != 24) return false;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != '.' ||
      t[23] != 'Z') {
    return false;
  }
  int year = Digits(t, 0, 4), month = Digits(t, 5, 2), day = Digits(t, 8, 2);
  int hour = Digits(t, 11, 2), minute = Digits(t, 14, 2), second = Digits(t, 17, 2);
  int millis = Digits(t, 20, 3);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || millis < 0) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0);
  return day <= days;
}

Status validateDeviceMetadataSchema(std::string_view document, std::string_view schema_id,
                                    std::size_t limit) {
  contract::boundary::BoundedLimits limits;
  limits.MaxBytes = static_cast<int64_t>(limit);
  limits.MaxDepth = 128;
  if (!contract::boundary::ScanBoundedJSON(document, limits)) return Fail(ErrInvalidState());
  if (schema_id == kSyncRecordSchema) {
    if (!SchemaPlanner().NativeRecordValid(document)) return Fail(ErrInvalidState());
    return Ok();
  }
  static constexpr std::string_view kPlannerIds[] = {
      "entries/v1/sync-blob",
      "entries/v1/library-snapshot",
      "entries/v1/connection-profile",
      "entries/v1/safe-library-snapshot",
      "profile/v1/sync#/$defs/SyncFolder",
      "profile/v1/sync#/$defs/SyncTemplate",
      "profile/v1/sync#/$defs/SyncConnectionProfile",
  };
  for (std::string_view id : kPlannerIds) {
    if (schema_id == id) {
      if (!SchemaPlanner().NativeMetadataValid(document, schema_id)) return Fail(ErrInvalidState());
      return Ok();
    }
  }
  Result<json::Value> value = contract::validation::DecodeJSONValue(document);
  if (!value) return Fail(ErrInvalidState());
  Result<const contract::validation::Registry*> registry = contract::validation::DefaultRegistry();
  if (!registry) return Fail(ErrInvalidState());
  std::string full_id = profile::migration::ShippedSchemaSource().IDBase + std::string(schema_id);
  contract::validation::Result r = (*registry)->Validate(full_id, *value);
  json::WipeTexts(*value);
  if (!r.OK) return Fail(ErrInvalidState());
  return Ok();
}

Status validateDeviceRecord(const SyncRecord& record, std::string_view /*scope_key*/) {
  Result<std::string> text = EncodeDeviceRecord(record);
  if (!text) return Fail(ErrInvalidState());
  Status result = [&]() -> Status {
    Result<RecordEnvelope> e = ReadRecordEnvelope(*text);
    if (!e || !KnownRecordKind(e->type)) return Fail(ErrInvalidState());
    if (!validateDeviceMetadataSchema(*text, kSyncRecordSchema, kRecordLimit)) return Fail(ErrInvalidState());
    if (e->deleted) return Ok();
    const std::string* key = MemberText(e->doc, KeyMemberOf(e->type));
    if (!key || *key != e->id) return Fail(ErrInvalidState());
    const std::string* updated = MemberText(e->doc, "updatedAt");
    const std::string* wall = MemberText(e->revision, "wallTime");
    if (!updated || !wall || *updated != *wall) return Fail(ErrInvalidState());
    return Ok();
  }();
  Wipe(*text);
  return result;
}

Status validateDeviceCandidateRecord(const SyncRecord& record) {
  std::optional<SyncRecordFields> fields = deviceFields(record);
  Result<std::string> text = EncodeDeviceRecord(record);
  if (!text || !fields) return Fail(ErrInvalidState());
  Status result = [&]() -> Status {
    Result<RecordEnvelope> e = ReadRecordEnvelope(*text);
    if (!e) return Fail(ErrInvalidState());
    if (e->id.empty() || e->id.size() > 255 || !KnownRecordKind(e->type)) return Fail(ErrInvalidState());
    if (e->has_restore) return Fail(ErrInvalidState());
    const Revision& r = fields->Revision;
    if (!ZeroRevision(r)) {
      if (!canonicalDeviceTime(r.WallTime) || r.Counter < 0 ||
          static_cast<std::uint64_t>(r.Counter) > kMaxCounter || r.ActorID.empty() ||
          r.ActorID.size() > 255) {
        return Fail(ErrInvalidState());
      }
    }
    if (e->deleted) {
      if (!e->has_doc || !e->doc.is_null()) return Fail(ErrInvalidState());
      return Ok();
    }
    if (!e->has_doc || e->doc.is_null()) return Fail(ErrInvalidState());
    std::string doc = json::Encode(e->doc, json::WriteOptions{});
    std::string definition = "profile/v1/sync#/$defs/";
    static constexpr std::pair<std::string_view, std::string_view> kDefinitions[] = {
        {"profile", "SyncConnectionProfile"},
        {"folder", "SyncFolder"},
        {"tag", "SyncTag"},
        {"favorite", "SyncFavorite"},
        {"template", "SyncTemplate"},
        {"broker", "SyncBrokerProfile"},
        {"credentialMetadata", "SyncCredentialMetadata"},
        {"providerFolderOverlay", "SyncProviderFolderOverlay"},
    };
    for (const auto& [kind, name] : kDefinitions) {
      if (kind == e->type) definition.append(name);
    }
    Status schema = validateDeviceMetadataSchema(doc, definition, kRecordLimit);
    Wipe(doc);
    if (!schema) return Fail(ErrInvalidState());
    const std::string* key = MemberText(e->doc, KeyMemberOf(e->type));
    if (!key || *key != e->id) return Fail(ErrInvalidState());
    return Ok();
  }();
  Wipe(*text);
  return result;
}

std::optional<SyncRecordFields> deviceFields(const SyncRecord& r) {
  if (r.Profile) return static_cast<const SyncRecordFields&>(*r.Profile);
  if (r.Folder) return static_cast<const SyncRecordFields&>(*r.Folder);
  if (r.Tag) return static_cast<const SyncRecordFields&>(*r.Tag);
  if (r.Favorite) return static_cast<const SyncRecordFields&>(*r.Favorite);
  if (r.Template) return static_cast<const SyncRecordFields&>(*r.Template);
  if (r.Broker) return static_cast<const SyncRecordFields&>(*r.Broker);
  if (r.CredentialMetadata) return static_cast<const SyncRecordFields&>(*r.CredentialMetadata);
  if (r.ProviderFolderOverlay) return static_cast<const SyncRecordFields&>(*r.ProviderFolderOverlay);
  return std::nullopt;
}

Result<std::map<std::string, SyncRecord>> deviceRecords(const GraphV2& graph) {
  Result<std::string> text = EncodeDeviceJSON(graph.Records);
  if (!text) return Fail(text.error());
  GraphRecords back;
  json::LenientLimits limits;
  limits.max_bytes = kSnapshotJSONLimit;
  limits.max_list_elements = 0;
  Status read = json::DecodeLenient(*text, back, limits);
  Wipe(*text);
  if (!read) return Fail(ErrInvalidState());
  std::map<std::string, SyncRecord> out;
  for (std::string_view kind : kRecordKinds) {
    const Map<SyncRecord>* m = back.ForKind(kind);
    if (!m->has_value()) continue;
    for (const auto& [id, record] : m->value()) out.emplace(IdentityKey(kind, id), record);
  }
  return out;
}

Status devicePut(GraphV2& graph, const SyncRecord& record) {
  std::optional<SyncRecordFields> fields = deviceFields(record);
  if (!fields) return Fail(ErrInvalidState());
  std::string kind;
  if (record.Profile) kind = "profile";
  else if (record.Folder) kind = "folder";
  else if (record.Tag) kind = "tag";
  else if (record.Favorite) kind = "favorite";
  else if (record.Template) kind = "template";
  else if (record.Broker) kind = "broker";
  else if (record.CredentialMetadata) kind = "credentialMetadata";
  else kind = "providerFolderOverlay";
  Map<SyncRecord>* m = graph.Records.ForKind(kind);
  if (!m->has_value()) m->Set({});
  (*m->mutable_value())[fields->ID] = record;
  return Ok();
}

GraphV2 NewDeviceGraph(std::string_view scope_key) {
  GraphV2 g;
  g.V = 2;
  g.ScopeKey = std::string(scope_key);
  for (std::string_view kind : kRecordKinds) g.Records.ForKind(kind)->Set({});
  return g;
}

namespace {

// zlib's blocks (its window above all) hold the JSON it compresses or inflates: each is wiped
// before it goes back. zfree is not told a block's size, so the size is kept in front of it.
constexpr std::size_t kZlibBlockHeader = alignof(std::max_align_t);
static_assert(sizeof(std::size_t) >= 2 * sizeof(uInt), "a block's size cannot overflow");

voidpf ZlibAllocate(voidpf, uInt items, uInt size) {
  std::size_t n = std::size_t{items} * size;
  void* block = ::operator new(kZlibBlockHeader + n, std::nothrow);
  if (block == nullptr) return Z_NULL;
  std::memcpy(block, &n, sizeof n);
  return static_cast<std::byte*>(block) + kZlibBlockHeader;
}

void ZlibFree(voidpf, voidpf address) {
  if (address == Z_NULL) return;
  std::byte* block = static_cast<std::byte*>(address) - kZlibBlockHeader;
  std::size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  Wipe(std::span<std::byte>(block, kZlibBlockHeader + n));
  ::operator delete(block);
}

z_stream WipingStream() {
  z_stream z{};
  z.zalloc = ZlibAllocate;
  z.zfree = ZlibFree;
  return z;
}

// Deflate data never inflates more than 1,032 times: a match of at most 258 bytes costs two bits
// at least.
constexpr std::size_t kDeflateMaxRatio = 1032;

// The room to inflate into at first: the gzip trailer's length (the size modulo 2^32; read from
// the last four bytes, which are the trailer unless something follows the stream), never more than
// the stream can give nor than the limit.
std::size_t InitialRoom(ByteView stream, std::size_t limit) {
  std::size_t room = std::min(limit, stream.size() * kDeflateMaxRatio);
  if (stream.size() < 4) return room;
  const std::byte* t = stream.data() + stream.size() - 4;
  std::size_t trailer = std::to_integer<std::size_t>(t[0]) | std::to_integer<std::size_t>(t[1]) << 8 |
                        std::to_integer<std::size_t>(t[2]) << 16 | std::to_integer<std::size_t>(t[3]) << 24;
  return std::min(room, trailer);
}

// Moves the `written` bytes of `out` into a larger zero-filled buffer of `room` bytes; the old
// buffer is wiped before it is freed.
void GrowWiping(std::string& out, std::size_t written, std::size_t room) {
  std::string bigger(room, '\0');
  std::memcpy(bigger.data(), out.data(), written);
  Wipe(out);
  out.swap(bigger);
}

}  // namespace

Result<Bytes> encodeDevicePayload(std::string_view json_text) {
  if (json_text.size() > kSnapshotJSONLimit) return Fail(ErrFull());
  z_stream z = WipingStream();
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(ErrInvalidState());
  }
  Bytes out(kPayloadMagic.size() + deflateBound(&z, static_cast<uLong>(json_text.size())));
  std::memcpy(out.data(), kPayloadMagic.data(), kPayloadMagic.size());
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(json_text.data()));
  z.avail_in = static_cast<uInt>(json_text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + kPayloadMagic.size());
  z.avail_out = static_cast<uInt>(out.size() - kPayloadMagic.size());
  int rc = deflate(&z, Z_FINISH);
  std::size_t written = kPayloadMagic.size() + z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    Wipe(out);
    return Fail(ErrInvalidState());
  }
  out.resize(written);
  return out;
}

Result<std::string> decodeDevicePayload(ByteView payload) {
  std::string_view text = AsText(payload);
  if (text.substr(0, kPayloadMagic.size()) != kPayloadMagic) {
    if (payload.size() > kSnapshotJSONLimit) return Fail(ErrFull());
    return std::string(text);
  }
  ByteView stream = payload.subspan(kPayloadMagic.size());
  z_stream z = WipingStream();
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Fail(ErrInvalidState());
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  // The JSON is inflated in place into `out`, which never holds more than the limit and whose
  // outgrown buffers are wiped. Once it is full, one byte more is asked into `probe`: any byte
  // there makes the JSON too long.
  std::string out(InitialRoom(stream, kSnapshotJSONLimit), '\0');
  std::size_t written = 0;
  unsigned char probe = 0;
  int rc = Z_OK;
  bool refused = false;
  while (rc != Z_STREAM_END && !refused) {
    bool probing = false;
    if (written == out.size()) {
      if (out.size() < kSnapshotJSONLimit) {
        std::size_t room = std::max(2 * out.size(), std::size_t{1} << 16);
        GrowWiping(out, written, std::min(kSnapshotJSONLimit, room));
      } else {
        probing = true;
      }
    }
    z.next_out = probing ? &probe : reinterpret_cast<Bytef*>(out.data() + written);
    z.avail_out = probing ? 1 : static_cast<uInt>(out.size() - written);
    uInt asked = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    std::size_t got = asked - z.avail_out;
    if (!probing) written += got;
    refused = (probing && got > 0) || (rc != Z_OK && rc != Z_STREAM_END) ||
              (rc == Z_OK && z.avail_out != 0 && z.avail_in == 0);
  }
  inflateEnd(&z);
  Wipe(std::span<std::byte>(reinterpret_cast<std::byte*>(&probe), 1));
  if (refused) {
    Wipe(out);
    return Fail(ErrInvalidState());
  }
  out.resize(written);
  return out;
}

Result<std::size_t> EncodedSizeOfJSON(std::string& json_text, std::size_t json_limit) {
  if (json_text.size() > json_limit) {
    Wipe(json_text);
    return Fail(ErrFull());
  }
  Result<Bytes> payload = encodeDevicePayload(json_text);
  Wipe(json_text);
  if (!payload) return Fail(payload.error());
  std::size_t size = payload->size();
  Wipe(*payload);
  return size;
}

Result<std::size_t> deviceEncodedSize(const DeviceCompartment& compartment) {
  Result<std::string> text = EncodeDeviceJSON(compartment);
  if (!text) return Fail(text.error());
  return EncodedSizeOfJSON(*text, kCompartmentJSONLimit);
}

Result<std::size_t> deviceEncodedSize(const DeviceSnapshot& snapshot) {
  Result<std::string> text = EncodeDeviceJSON(snapshot);
  if (!text) return Fail(text.error());
  return EncodedSizeOfJSON(*text, kSnapshotJSONLimit);
}

}  // namespace kiv::clients::devicelibrary
