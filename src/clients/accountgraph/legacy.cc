#include "clients/accountgraph/legacy.h"

#include <array>
#include <string>

#include "base/json/json.h"
#include "clients/accountgraph/projection.h"
#include "clients/accountgraph/records.h"

namespace kiv::clients::accountgraph {

const json::LenientMembers<LegacyMetadata>& LegacyMetadata::Members() {
  static const json::LenientMembers<LegacyMetadata> t{
      json::Plain<&LegacyMetadata::Generation>("generation"),
      json::Plain<&LegacyMetadata::Profiles>("profiles"),
      json::Plain<&LegacyMetadata::Folders>("folders"),
      json::Plain<&LegacyMetadata::Tags>("tags"),
      json::Plain<&LegacyMetadata::Favorites>("favorites"),
      json::Plain<&LegacyMetadata::Templates>("templates"),
      json::Plain<&LegacyMetadata::Overlays>("overlays"),
      json::Plain<&LegacyMetadata::Credentials>("credentials"),
  };
  return t;
}

namespace {

// A credential record read for its metadata only: every other member, the secret among them, is
// skipped by the reader.
struct LegacyCredentialRecord {
  profile::CredentialMetadata Metadata;
  static const json::LenientMembers<LegacyCredentialRecord>& Members() {
    static const json::LenientMembers<LegacyCredentialRecord> t{
        json::Plain<&LegacyCredentialRecord::Metadata>("metadata")};
    return t;
  }
};

std::string_view AsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Result<std::uint64_t> RevisionCounter(std::string_view bytes) {
  json::Limits limits(1u << 20, 1, json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  Result<json::Value> value = json::DecodeStrict(bytes, limits);
  if (!value) return Fail(ErrMalformed());
  Result<std::uint64_t> n = value->ToUint64();
  if (!n || *n > kMaxJsonInteger) return Fail(ErrMalformed());
  return *n;
}

}  // namespace

Result<LegacyMetadata> CaptureLegacyMetadata(const LegacyReader& reader) {
  if (!reader) return Fail(ErrUnavailable());
  LegacyMetadata capture;
  Status s = reader([&](vault::Store& store) -> Status {
    capture = LegacyMetadata{};
    profile::LibrarySnapshot library = emptyMigrationLibrary();
    const std::array<std::string, 2> keys = {std::string(kLegacyLibraryKey), std::string(kLegacyRevisionKey)};
    Status viewed = store.ViewMany(keys, [&](const vault::Records& records) -> Status {
      if (std::optional<std::string> revision = RecordBytes(records, kLegacyRevisionKey)) {
        Result<std::uint64_t> n = RevisionCounter(*revision);
        if (!n) return Fail(n.error());
        capture.Generation = *n;
      }
      if (std::optional<std::string> bytes = RecordBytes(records, kLegacyLibraryKey)) {
        Result<profile::LibrarySnapshot> decoded = decodeMigrationLibrary(*bytes);
        std::fill(bytes->begin(), bytes->end(), '\0');
        if (!decoded) return Fail(decoded.error());
        library = std::move(*decoded);
      }
      return Ok();
    });
    if (!viewed) return viewed;
    for (const profile::ConnectionProfile& p : library.Profiles) {
      Result<profile::SafeConnectionProfile> safe = migrationProjectSafe<profile::SafeConnectionProfile>(p);
      if (!safe) return Fail(ErrMalformed());
      capture.Profiles.push_back(std::move(*safe));
    }
    for (const profile::Folder& f : library.Folders) {
      Result<profile::SafeFolder> safe = migrationProjectSafe<profile::SafeFolder>(f);
      if (!safe) return Fail(ErrMalformed());
      capture.Folders.push_back(std::move(*safe));
    }
    for (const profile::Template& t : library.Templates) {
      Result<profile::SafeTemplate> safe = migrationProjectSafe<profile::SafeTemplate>(t);
      if (!safe) return Fail(ErrMalformed());
      capture.Templates.push_back(std::move(*safe));
    }
    capture.Tags = library.Tags;
    capture.Favorites = library.Favorites;
    capture.Overlays = library.ProviderFolderOverlays;
    Result<std::vector<std::string>> credential_keys = store.RecordKeys(kLegacyCredentialPrefix);
    if (!credential_keys) return Fail(credential_keys.error());
    for (const std::string& key : *credential_keys) {
      Status read = store.View(key, [&](ByteView bytes) -> Status {
        LegacyCredentialRecord record;
        if (!json::DecodeLenient(AsText(bytes), record)) return Fail(ErrMalformed());
        if (record.Metadata.ID != std::string_view(key).substr(kLegacyCredentialPrefix.size())) {
          return Fail(ErrMalformed());
        }
        capture.Credentials.push_back(std::move(record.Metadata));
        return Ok();
      });
      if (!read) return read;
    }
    return Ok();
  });
  if (!s) return Fail(s.error());
  return capture;
}

}  // namespace kiv::clients::accountgraph
