#include "clients/devicelibrary/stream_migration.h"

#include <set>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/lenient.h"
#include "base/secret/secret.h"
#include "clients/devicelibrary/records.h"
#include "clients/profile/migration/migration.h"
#include "clients/profile/migration/predecessor_set.h"

namespace kiv::clients::devicelibrary {

namespace {

auto Bad() { return Fail(ErrInvalidState()); }

const profile::migration::Planner& Planner() {
  static const profile::migration::Planner* planner =
      new profile::migration::Planner(profile::migration::ShippedSchemaSource());
  return *planner;
}

constexpr std::string_view kLegacyEntries[] = {"profile/v1/library#/$defs/SafeConnectionProfile",
                                               "profile/v1/library#/$defs/_SafeTemplate",
                                               "profile/v1/library#/$defs/_SafeFolder"};
constexpr std::string_view kSyncEntries[] = {"profile/v1/sync#/$defs/SyncConnectionProfile",
                                             "profile/v1/sync#/$defs/SyncTemplate",
                                             "profile/v1/sync#/$defs/SyncFolder"};

template <std::size_t N>
bool OneOf(std::string_view v, const std::string_view (&set)[N]) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

bool EntryFitsKind(std::string_view kind, std::string_view path) {
  if (kind == "legacy" || kind == "legacy-quarantine") return OneOf(path, kLegacyEntries);
  if (kind == "baseline" || kind == "quarantine-baseline") return path == kSyncBlobSchema;
  return OneOf(path, kSyncEntries);
}

// The members of a stage's record that the apply check reads: "type", "id" and "doc" as written.
struct StageRecordParts {
  std::string type;
  std::string id;
  json::Raw doc;
  static const json::LenientMembers<StageRecordParts>& Members() {
    static const json::LenientMembers<StageRecordParts> t{{
        json::Plain<&StageRecordParts::type>("type"),
        json::Plain<&StageRecordParts::id>("id"),
        json::Plain<&StageRecordParts::doc>("doc"),
    }};
    return t;
  }
};

std::string HexSha256(ByteView bytes) {
  crypto::Sha256Digest d = crypto::Sha256(bytes);
  return encoding::HexEncode(ByteView(d.data(), d.size()));
}

// Prepare accepts `document` under `entry` and reports it unchanged.
bool UnchangedUnder(std::string_view document, std::string_view entry) {
  std::string_view path = StreamEntryPath(entry);
  if (path.empty()) return false;
  Result<profile::migration::Plan> plan = Planner().Prepare(document, path);
  if (!plan) return false;
  bool unchanged = !plan->changed();
  plan->Close();
  return unchanged;
}

// Prepare of `source` under `entry` reports a change whose bytes are `view`.
bool RewritesTo(std::string_view source, std::string_view entry, std::string_view view) {
  std::string_view path = StreamEntryPath(entry);
  if (path.empty()) return false;
  Result<profile::migration::Plan> plan = Planner().Prepare(source, path);
  if (!plan) return false;
  bool ok = false;
  if (plan->changed()) {
    std::optional<std::string> rewritten = plan->View();
    ok = rewritten.has_value() && *rewritten == view;
    if (rewritten) Wipe(*rewritten);
  }
  plan->Close();
  return ok;
}

Status CheckStage(const deviceStreamOriginal& original, const deviceStreamImage& image, std::uint64_t generation,
                  std::uint64_t sequence) {
  const DeviceStage& stage = original.Stage.value();
  if (image.Kind != "stage") return Bad();
  if (stage.Sequence > sequence || stage.SourceGeneration > generation) return Bad();
  Result<std::string> record = EncodeDeviceRecord(stage.Record);
  if (!record) return Bad();
  Status result = [&]() -> Status {
    if (!NativeRecordValid(*record)) return Bad();
    StageRecordParts parts;
    json::LenientLimits limits;
    limits.max_bytes = kRecordLimit * 2;
    limits.max_list_elements = 0;
    if (!json::DecodeLenient(*record, parts, limits)) return Bad();
    bool same = parts.doc.bytes == AsText(original.Source) && IdentityKey(parts.type, parts.id) == image.Key;
    Wipe(parts.doc.bytes);
    return same ? Ok() : Bad();
  }();
  Wipe(*record);
  return result;
}

}  // namespace

const json::LenientMembers<deviceStreamImage>& deviceStreamImage::Members() {
  using T = deviceStreamImage;
  static const json::LenientMembers<T> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&T::Principal>("Principal"),
          json::Plain<&T::Kind>("Kind"),
          json::Plain<&T::Key>("Key"),
          json::Plain<&T::Entry>("Entry"),
          json::Plain<&T::SourceDigest>("SourceDigest"),
          json::Plain<&T::View>("View"),
      }};
  return t;
}

const json::LenientMembers<deviceStreamOriginal>& deviceStreamOriginal::Members() {
  using T = deviceStreamOriginal;
  static const json::LenientMembers<T> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&T::Image>("Image"),
          json::Plain<&T::Source>("Source"),
          json::ThreeState<&T::Stage>("Stage"),
      }};
  return t;
}

const json::LenientMembers<deviceStreamPending>& deviceStreamPending::Members() {
  using T = deviceStreamPending;
  static const json::LenientMembers<T> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&T::Principal>("Principal"),
          json::Plain<&T::Key>("Key"),
          json::Plain<&T::Sequence>("Sequence"),
          json::Plain<&T::Base>("Base"),
      }};
  return t;
}

const json::LenientMembers<deviceStreamCleanup>& deviceStreamCleanup::Members() {
  using T = deviceStreamCleanup;
  static const json::LenientMembers<T> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&T::Principal>("Principal"),
          json::Plain<&T::Scope>("Scope"),
          json::Plain<&T::LogicalID>("LogicalID"),
          json::ThreeStateAlways<&T::DeviceIDs>("DeviceIDs"),
          json::Plain<&T::Unknown>("Unknown"),
      }};
  return t;
}

const json::LenientMembers<deviceStreamMigration>& deviceStreamMigration::Members() {
  using T = deviceStreamMigration;
  static const json::LenientMembers<T> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&T::V>("V"),
          json::WhenTrue<&T::Applied>("Applied"),
          json::OmitEmpty<&T::Originals>("Originals"),
          json::ThreeStateAlways<&T::Pending>("Pending"),
          json::Plain<&T::SourceGeneration>("SourceGeneration"),
          json::Plain<&T::SourceSequence>("SourceSequence"),
          json::Plain<&T::SourceDigest>("SourceDigest"),
          json::Plain<&T::LineageDigest>("LineageDigest"),
          json::ThreeStateAlways<&T::Images>("Images"),
          json::ThreeStateAlways<&T::Cleanup>("Cleanup"),
      }};
  return t;
}

const std::string& StreamContractBase() {
  static const std::string* base = new std::string(profile::migration::ShippedSchemaSource().IDBase);
  return *base;
}

std::string_view StreamEntryPath(std::string_view entry) {
  const std::string& base = StreamContractBase();
  if (base.empty() || entry.size() <= base.size() || entry.substr(0, base.size()) != base) return {};
  return entry.substr(base.size());
}

Result<std::optional<deviceStreamMigration>> DecodeStreamMigration(const DeviceSnapshot& snapshot) {
  if (snapshot.StreamMigration.is_absent()) return std::optional<deviceStreamMigration>();
  if (!snapshot.StreamMigration.has_value()) return Bad();  // stored as null
  json::LenientLimits limits;
  limits.max_bytes = kSnapshotJSONLimit;
  limits.max_list_elements = 0;
  deviceStreamMigration record;
  if (!json::DecodeLenient(snapshot.StreamMigration.value().bytes, record, limits)) return Bad();
  return std::optional<deviceStreamMigration>(std::move(record));
}

Status StoreStreamMigration(DeviceSnapshot& snapshot, const deviceStreamMigration& record) {
  Result<std::string> text = EncodeDeviceJSON(record);
  if (!text) return Bad();
  snapshot.StreamMigration.Set(json::Raw{std::move(*text)});
  return Ok();
}

Status ValidateStreamMigrationRecord(const deviceStreamMigration& r, std::uint64_t generation,
                                           std::uint64_t sequence) {
  // 2
  if ((r.V != 1 && r.V != 2) || r.Applied != (r.V == 2)) return Bad();
  // 3
  if (r.SourceGeneration == 0 || r.SourceGeneration > generation) return Bad();
  if (r.SourceSequence == 0 || r.SourceSequence > sequence) return Bad();
  // 4
  if (!ValidHex64(r.SourceDigest) || !ValidHex64(r.LineageDigest)) return Bad();
  // 5
  if (!r.Images.has_value() || !r.Cleanup.has_value()) return Bad();
  const std::vector<deviceStreamImage>& images = r.Images.value();
  const std::vector<deviceStreamCleanup>& cleanup = r.Cleanup.value();
  if (images.size() > kMaxStreamImages || cleanup.size() > kMaxStreamCleanup) return Bad();
  // 6
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const deviceStreamImage& image : images) {
    if (!ValidDevicePrincipal(image.Principal)) return Bad();
    std::string_view path = StreamEntryPath(image.Entry);
    if (path.empty() || !EntryFitsKind(image.Kind, path)) return Bad();
    if (!OneOf(image.Kind, kStreamImageKinds)) return Bad();
    if (image.Key.empty() || image.Key.size() > 512 || !ValidHex64(image.SourceDigest)) return Bad();
    if (!seen.insert(image.key()).second) return Bad();
    if (!UnchangedUnder(image.View.bytes, image.Entry)) return Bad();
  }
  // 7
  std::set<std::tuple<std::string, std::string, std::string>> owners;
  for (const deviceStreamCleanup& c : cleanup) {
    if (!ValidDevicePrincipal(c.Principal) || !ValidHex64(c.Scope)) return Bad();
    if (c.LogicalID.empty() || c.LogicalID.size() > 255) return Bad();
    if (!owners.insert({c.Principal, c.Scope, c.LogicalID}).second) return Bad();
    if (!c.DeviceIDs.has_value()) return Bad();
    const std::vector<std::string>& ids = c.DeviceIDs.value();
    if (ids.size() > kMaxStreamDeviceIDs || (ids.empty() && !c.Unknown)) return Bad();
    std::set<std::string_view> distinct;
    for (const std::string& id : ids) {
      if (id.empty() || id.size() > 255 || !distinct.insert(id).second) return Bad();
    }
  }
  if (r.Applied) {
    // 8.1
    if (r.Originals.size() != images.size() || !r.Pending.has_value()) return Bad();
    // 8.2, 8.3
    for (std::size_t i = 0; i < images.size(); ++i) {
      const deviceStreamOriginal& original = r.Originals[i];
      const deviceStreamImage& image = images[i];
      if (!(original.Image == image)) return Bad();
      if (HexSha256(original.Source) != image.SourceDigest) return Bad();
      if (!RewritesTo(AsText(original.Source), image.Entry, image.View.bytes)) return Bad();
      if (original.Stage.has_value()) {
        if (Status s = CheckStage(original, image, generation, sequence); !s) return s;
      } else if (!original.Stage.is_absent()) {
        return Bad();
      }
    }
    // 8.4
    std::set<std::pair<std::string, std::string>> pending;
    for (const deviceStreamPending& p : r.Pending.value()) {
      if (!ValidDevicePrincipal(p.Principal) || p.Key.empty() || p.Sequence > sequence) return Bad();
      if (!pending.insert({p.Principal, p.Key}).second) return Bad();
    }
  } else {
    // 9
    if (!r.Originals.empty()) return Bad();
    if (r.Pending.has_value() && !r.Pending.value().empty()) return Bad();
  }
  // 10
  Result<std::string> text = EncodeDeviceJSON(r);
  if (!text) return Bad();
  std::size_t size = text->size();
  Wipe(*text);
  if (size > kStreamMigrationLimit) return Fail(ErrFull());
  return Ok();
}

Status validateDeviceStreamMigration(const DeviceSnapshot& snapshot) {
  if (snapshot.StreamMigration.is_absent()) return Ok();
  Result<std::optional<deviceStreamMigration>> record = DecodeStreamMigration(snapshot);
  if (!record) return Fail(record.error());
  return ValidateStreamMigrationRecord(**record, snapshot.Generation, snapshot.Sequence);
}

}  // namespace kiv::clients::devicelibrary
