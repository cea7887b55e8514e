// Record helpers and checks of the device library: the canonical device time, the schema checks of
// a stored record and of a local edit, a record's common fields, a graph flattened into one record
// map and a record put into a graph, the empty graph, the library file's payload layer and the size
// measure the library's limits are stated in. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "clients/devicelibrary/model.h"

namespace kiv::clients::profile::migration {
class Planner;
}

namespace kiv::clients::devicelibrary {

// Schema ids, by their path in the contract set.
inline constexpr std::string_view kSyncRecordSchema = "profile/v1/sync#/$defs/SyncRecord";
inline constexpr std::string_view kSyncBlobSchema = "entries/v1/sync-blob";
inline constexpr std::string_view kLibrarySnapshotSchema = "entries/v1/library-snapshot";
inline constexpr std::string_view kSafeLibrarySnapshotSchema = "entries/v1/safe-library-snapshot";

inline constexpr std::size_t kRecordLimit = 4u << 20;              // 4,194,304
inline constexpr std::size_t kCompartmentJSONLimit = 16u << 20;    // 16,777,216
inline constexpr std::size_t kSnapshotJSONLimit = 128u << 20;      // 134,217,728
// The payload framing: "KIV-DEVICE-LIBRARY-GZIP-V1" and one zero byte.
inline constexpr std::string_view kPayloadMagic{"KIV-DEVICE-LIBRARY-GZIP-V1\0", 27};

// A record's envelope as written: the members the checks read by name.
struct RecordEnvelope {
  std::string type;
  std::string id;
  bool deleted = false;
  json::Value revision;
  json::Value doc;
  bool has_restore = false;
  bool has_doc = false;
};
Result<RecordEnvelope> ReadRecordEnvelope(std::string_view record_json);
// The text member `name` of an object; null when it is none.
const std::string* MemberText(const json::Value& object, std::string_view name);

// The stream-profile migration planner over the shipped schema sets, made once per process.
const profile::migration::Planner& SchemaPlanner();
// The profile schemas' yes-or-no answers (the shipped predecessor set and the current set).
bool NativeRecordValid(std::string_view record_json);
bool NativeMetadataValid(std::string_view document, std::string_view schema_id);
bool PredecessorDocumentValid(std::string_view document, std::string_view kind);

// A UTC time "YYYY-MM-DDTHH:MM:SS.mmmZ" that formats back to the same text.
bool canonicalDeviceTime(std::string_view text);

Status validateDeviceMetadataSchema(std::string_view document, std::string_view schema_id,
                                    std::size_t limit);
// A record the service issued. The scope key is not consulted.
Status validateDeviceRecord(const SyncRecord& record, std::string_view scope_key = {});
// A local edit.
Status validateDeviceCandidateRecord(const SyncRecord& record);

// The common fields of the first present member; none for an empty union.
std::optional<SyncRecordFields> deviceFields(const SyncRecord& record);
// Every record of a graph under its identity key.
Result<std::map<std::string, SyncRecord>> deviceRecords(const GraphV2& graph);
// Puts a record into the map of its kind under its id, replacing what was there.
Status devicePut(GraphV2& graph, const SyncRecord& record);
GraphV2 NewDeviceGraph(std::string_view scope_key);

// The payload layer: the framing and one level-1 gzip stream of the JSON. "Device library full"
// above 128 MiB of JSON.
Result<Bytes> encodeDevicePayload(std::string_view json_text);
// The JSON of a payload: inflated when framed (at most 128 MiB, else "invalid device library
// state"), else the payload itself (at most 128 MiB, else "Device library full").
Result<std::string> decodeDevicePayload(ByteView payload);

// The size of a value's payload form; "Device library full" when its JSON exceeds 16 MiB for a
// compartment or 128 MiB for a snapshot.
Result<std::size_t> deviceEncodedSize(const DeviceCompartment& compartment);
Result<std::size_t> deviceEncodedSize(const DeviceSnapshot& snapshot);
// The same measure of a JSON text under a given limit.
Result<std::size_t> EncodedSizeOfJSON(std::string& json_text, std::size_t json_limit);

}  // namespace kiv::clients::devicelibrary
