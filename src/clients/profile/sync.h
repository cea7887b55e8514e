// Sync records and the sync blob.
//
// Each record lists its members once, in the table of its Members() (sync.cc), in writing order.
// Three-state members are json::Field: absent, explicit null or a value.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "clients/profile/library.h"

namespace kiv::clients::profile {

const Error& ErrUnknownSyncRecord();  // "unknown SyncRecord branch"
const Error& ErrInvalidSyncRecord();  // "invalid SyncRecord union"

// The sync documents that are the safe records, encoded and decoded as those. The overlay's sync
// form, SyncProviderFolderOverlay, is declared with the overlay.
using SyncConnectionProfile = SafeConnectionProfile;
using SyncTemplate = SafeTemplate;
using SyncBrokerProfile = SafeBrokerProfile;

// The version stamp of one sync record.
struct Revision {
  profile::Timestamp WallTime;
  profile::RevisionCounter Counter = 0;
  profile::Id ActorID;
  bool operator==(const Revision&) const = default;
  static const json::LenientMembers<Revision>& Members();
};

// Brings back an item deleted on the service.
struct RestoreGrant {
  profile::Revision TombstoneRevision;
  profile::Id GrantID;
  bool operator==(const RestoreGrant&) const = default;
  static const json::LenientMembers<RestoreGrant>& Members();
};

struct SyncFolder {
  profile::Id ID;
  std::string Name;
  Field<profile::Id> ParentID;
  profile::NonNegativeInt Sort = 0;
  SafeFolderDefaults Defaults;
  profile::Timestamp CreatedAt;
  profile::Timestamp UpdatedAt;
  Field<CredentialRef> DefaultCredential;
  bool operator==(const SyncFolder&) const = default;
  static const json::LenientMembers<SyncFolder>& Members();
};

struct SyncTag {
  std::string Name;
  Field<profile::Color> Color;
  profile::Timestamp UpdatedAt;
  bool operator==(const SyncTag&) const = default;
  static const json::LenientMembers<SyncTag>& Members();
};

struct SyncFavorite {
  profile::Id ProfileID;
  profile::NonNegativeInt Sort = 0;
  profile::Timestamp UpdatedAt;
  bool operator==(const SyncFavorite&) const = default;
  static const json::LenientMembers<SyncFavorite>& Members();
};

struct SyncCredentialMetadata {
  profile::Id ID;
  std::string Name;
  profile::CredentialKind Kind;
  Field<std::string> Username;
  Field<std::string> Domain;
  Field<profile::Timestamp> ExpiresAt;
  Field<profile::Timestamp> CreatedAt;
  profile::Timestamp UpdatedAt;
  bool operator==(const SyncCredentialMetadata&) const = default;
  static const json::LenientMembers<SyncCredentialMetadata>& Members();
};

// The members every sync record begins with.
struct SyncRecordFields {
  std::string Type;
  profile::Id ID;
  profile::Revision Revision;
  bool Deleted = false;
  Field<RestoreGrant> Restore;
  bool operator==(const SyncRecordFields&) const = default;
  static const json::LenientMembers<SyncRecordFields>& Members();
};

struct ProfileSyncRecord : SyncRecordFields {
  Field<SyncConnectionProfile> Doc;
  bool operator==(const ProfileSyncRecord&) const = default;
  static const json::LenientMembers<ProfileSyncRecord>& Members();
};

struct FolderSyncRecord : SyncRecordFields {
  Field<SyncFolder> Doc;
  bool operator==(const FolderSyncRecord&) const = default;
  static const json::LenientMembers<FolderSyncRecord>& Members();
};

struct TagSyncRecord : SyncRecordFields {
  Field<SyncTag> Doc;
  bool operator==(const TagSyncRecord&) const = default;
  static const json::LenientMembers<TagSyncRecord>& Members();
};

struct FavoriteSyncRecord : SyncRecordFields {
  Field<SyncFavorite> Doc;
  bool operator==(const FavoriteSyncRecord&) const = default;
  static const json::LenientMembers<FavoriteSyncRecord>& Members();
};

struct TemplateSyncRecord : SyncRecordFields {
  Field<SyncTemplate> Doc;
  bool operator==(const TemplateSyncRecord&) const = default;
  static const json::LenientMembers<TemplateSyncRecord>& Members();
};

struct BrokerSyncRecord : SyncRecordFields {
  Field<SyncBrokerProfile> Doc;
  bool operator==(const BrokerSyncRecord&) const = default;
  static const json::LenientMembers<BrokerSyncRecord>& Members();
};

struct CredentialMetadataSyncRecord : SyncRecordFields {
  Field<SyncCredentialMetadata> Doc;
  bool operator==(const CredentialMetadataSyncRecord&) const = default;
  static const json::LenientMembers<CredentialMetadataSyncRecord>& Members();
};

struct ProviderFolderOverlaySyncRecord : SyncRecordFields {
  Field<SyncProviderFolderOverlay> Doc;
  bool operator==(const ProviderFolderOverlaySyncRecord&) const = default;
  static const json::LenientMembers<ProviderFolderOverlaySyncRecord>& Members();
};

// One library item as it travels: a union by "type". A branch whose reading failed stays attached.
struct SyncRecord {
  Ref<ProfileSyncRecord> Profile;
  Ref<FolderSyncRecord> Folder;
  Ref<TagSyncRecord> Tag;
  Ref<FavoriteSyncRecord> Favorite;
  Ref<TemplateSyncRecord> Template;
  Ref<BrokerSyncRecord> Broker;
  Ref<CredentialMetadataSyncRecord> CredentialMetadata;
  Ref<ProviderFolderOverlaySyncRecord> ProviderFolderOverlay;
  bool operator==(const SyncRecord&) const = default;
  static const json::LenientUnion<SyncRecord>& Union();
};

// The body of one sync transfer.
struct SyncBlobV1 {
  profile::Integer V = 0;
  profile::Timestamp GeneratedAt;
  profile::Id DeviceID;
  profile::NonNegativeInt LibraryVersion = 0;
  std::vector<SyncRecord> Records;
  bool operator==(const SyncBlobV1&) const = default;
  static const json::LenientMembers<SyncBlobV1>& Members();
};

}  // namespace kiv::clients::profile
