#include "clients/profile/sync.h"

namespace kiv::clients::profile {

const Error& ErrUnknownSyncRecord() {
  static const Error e = Error::New("unknown SyncRecord branch");
  return e;
}
const Error& ErrInvalidSyncRecord() {
  static const Error e = Error::New("invalid SyncRecord union");
  return e;
}

const json::LenientMembers<Revision>& Revision::Members() {
  static const json::LenientMembers<Revision> t{
      json::Plain<&Revision::WallTime>("wallTime"),
      json::Plain<&Revision::Counter>("counter"),
      json::Plain<&Revision::ActorID>("actorId"),
  };
  return t;
}

const json::LenientMembers<RestoreGrant>& RestoreGrant::Members() {
  static const json::LenientMembers<RestoreGrant> t{
      json::Plain<&RestoreGrant::TombstoneRevision>("tombstoneRevision"),
      json::Plain<&RestoreGrant::GrantID>("grantId"),
  };
  return t;
}

const json::LenientMembers<SyncFolder>& SyncFolder::Members() {
  static const json::LenientMembers<SyncFolder> t{
      json::Plain<&SyncFolder::ID>("id"),
      json::Plain<&SyncFolder::Name>("name"),
      json::ThreeStateAlways<&SyncFolder::ParentID>("parentId"),
      json::Plain<&SyncFolder::Sort>("sort"),
      json::Plain<&SyncFolder::Defaults>("defaults"),
      json::Plain<&SyncFolder::CreatedAt>("createdAt"),
      json::Plain<&SyncFolder::UpdatedAt>("updatedAt"),
      json::ThreeState<&SyncFolder::DefaultCredential>("defaultCredential"),
  };
  return t;
}

const json::LenientMembers<SyncTag>& SyncTag::Members() {
  static const json::LenientMembers<SyncTag> t{
      json::Plain<&SyncTag::Name>("name"),
      json::ThreeState<&SyncTag::Color>("color"),
      json::Plain<&SyncTag::UpdatedAt>("updatedAt"),
  };
  return t;
}

const json::LenientMembers<SyncFavorite>& SyncFavorite::Members() {
  static const json::LenientMembers<SyncFavorite> t{
      json::Plain<&SyncFavorite::ProfileID>("profileId"),
      json::Plain<&SyncFavorite::Sort>("sort"),
      json::Plain<&SyncFavorite::UpdatedAt>("updatedAt"),
  };
  return t;
}

const json::LenientMembers<SyncCredentialMetadata>& SyncCredentialMetadata::Members() {
  static const json::LenientMembers<SyncCredentialMetadata> t{
      json::Plain<&SyncCredentialMetadata::ID>("id"),
      json::Plain<&SyncCredentialMetadata::Name>("name"),
      json::Plain<&SyncCredentialMetadata::Kind>("kind"),
      json::ThreeState<&SyncCredentialMetadata::Username>("username"),
      json::ThreeState<&SyncCredentialMetadata::Domain>("domain"),
      json::ThreeState<&SyncCredentialMetadata::ExpiresAt>("expiresAt"),
      json::ThreeState<&SyncCredentialMetadata::CreatedAt>("createdAt"),
      json::Plain<&SyncCredentialMetadata::UpdatedAt>("updatedAt"),
  };
  return t;
}

const json::LenientMembers<SyncRecordFields>& SyncRecordFields::Members() {
  static const json::LenientMembers<SyncRecordFields> t{
      json::Plain<&SyncRecordFields::Type>("type"),
      json::Plain<&SyncRecordFields::ID>("id"),
      json::Plain<&SyncRecordFields::Revision>("revision"),
      json::Plain<&SyncRecordFields::Deleted>("deleted"),
      json::ThreeState<&SyncRecordFields::Restore>("restore"),
  };
  return t;
}

const json::LenientMembers<ProfileSyncRecord>& ProfileSyncRecord::Members() {
  static const json::LenientMembers<ProfileSyncRecord> t{
      json::Plain<&SyncRecordFields::Type, ProfileSyncRecord>("type"),
      json::Plain<&SyncRecordFields::ID, ProfileSyncRecord>("id"),
      json::Plain<&SyncRecordFields::Revision, ProfileSyncRecord>("revision"),
      json::Plain<&SyncRecordFields::Deleted, ProfileSyncRecord>("deleted"),
      json::ThreeState<&SyncRecordFields::Restore, ProfileSyncRecord>("restore"),
      json::ThreeStateAlways<&ProfileSyncRecord::Doc>("doc"),
  };
  return t;
}

const json::LenientMembers<FolderSyncRecord>& FolderSyncRecord::Members() {
  static const json::LenientMembers<FolderSyncRecord> t{
      json::Plain<&SyncRecordFields::Type, FolderSyncRecord>("type"),
      json::Plain<&SyncRecordFields::ID, FolderSyncRecord>("id"),
      json::Plain<&SyncRecordFields::Revision, FolderSyncRecord>("revision"),
      json::Plain<&SyncRecordFields::Deleted, FolderSyncRecord>("deleted"),
      json::ThreeState<&SyncRecordFields::Restore, FolderSyncRecord>("restore"),
      json::ThreeStateAlways<&FolderSyncRecord::Doc>("doc"),
  };
  return t;
}

const json::LenientMembers<TagSyncRecord>& TagSyncRecord::Members() {
  static const json::LenientMembers<TagSyncRecord> t{
      json::Plain<&SyncRecordFields::Type, TagSyncRecord>("type"),
      json::Plain<&SyncRecordFields::ID, TagSyncRecord>("id"),
      json::Plain<&SyncRecordFields::Revision, TagSyncRecord>("revision"),
      json::Plain<&SyncRecordFields::Deleted, TagSyncRecord>("deleted"),
      json::ThreeState<&SyncRecordFields::Restore, TagSyncRecord>("restore"),
      json::ThreeStateAlways<&TagSyncRecord::Doc>("doc"),
  };
  return t;
}

const json::LenientMembers<FavoriteSyncRecord>& FavoriteSyncRecord::Members() {
  static const json::LenientMembers<FavoriteSyncRecord> t{
      json::Plain<&SyncRecordFields::Type, FavoriteSyncRecord>("type"),
      json::Plain<&SyncRecordFields::ID, FavoriteSyncRecord>("id"),
      json::Plain<&SyncRecordFields::Revision, FavoriteSyncRecord>("revision"),
      json::Plain<&SyncRecordFields::Deleted, FavoriteSyncRecord>("deleted"),
      json::ThreeState<&SyncRecordFields::Restore, FavoriteSyncRecord>("restore"),
      json::ThreeStateAlways<&FavoriteSyncRecord::Doc>("doc"),
  };
  return t;
}

const json::LenientMembers<TemplateSyncRecord>& TemplateSyncRecord::Members() {
  static const json::LenientMembers<TemplateSyncRecord> t{
      json::Plain<&SyncRecordFields::Type, TemplateSyncRecord>("type"),
      json::Plain<&SyncRecordFields::ID, TemplateSyncRecord>("id"),
      json::Plain<&SyncRecordFields::Revision, TemplateSyncRecord>("revision"),
      json::Plain<&SyncRecordFields::Deleted, TemplateSyncRecord>("deleted"),
      json::ThreeState<&SyncRecordFields::Restore, TemplateSyncRecord>("restore"),
      json::ThreeStateAlways<&TemplateSyncRecord::Doc>("doc"),
  };
  return t;
}

const json::LenientMembers<BrokerSyncRecord>& BrokerSyncRecord::Members() {
  static const json::LenientMembers<BrokerSyncRecord> t{
      json::Plain<&SyncRecordFields::Type, BrokerSyncRecord>("type"),
      json::Plain<&SyncRecordFields::ID, BrokerSyncRecord>("id"),
      json::Plain<&SyncRecordFields::Revision, BrokerSyncRecord>("revision"),
      json::Plain<&SyncRecordFields::Deleted, BrokerSyncRecord>("deleted"),
      json::ThreeState<&SyncRecordFields::Restore, BrokerSyncRecord>("restore"),
      json::ThreeStateAlways<&BrokerSyncRecord::Doc>("doc"),
  };
  return t;
}

const json::LenientMembers<CredentialMetadataSyncRecord>& CredentialMetadataSyncRecord::Members() {
  static const json::LenientMembers<CredentialMetadataSyncRecord> t{
      json::Plain<&SyncRecordFields::Type, CredentialMetadataSyncRecord>("type"),
      json::Plain<&SyncRecordFields::ID, CredentialMetadataSyncRecord>("id"),
      json::Plain<&SyncRecordFields::Revision, CredentialMetadataSyncRecord>("revision"),
      json::Plain<&SyncRecordFields::Deleted, CredentialMetadataSyncRecord>("deleted"),
      json::ThreeState<&SyncRecordFields::Restore, CredentialMetadataSyncRecord>("restore"),
      json::ThreeStateAlways<&CredentialMetadataSyncRecord::Doc>("doc"),
  };
  return t;
}

const json::LenientMembers<ProviderFolderOverlaySyncRecord>& ProviderFolderOverlaySyncRecord::Members() {
  static const json::LenientMembers<ProviderFolderOverlaySyncRecord> t{
      json::Plain<&SyncRecordFields::Type, ProviderFolderOverlaySyncRecord>("type"),
      json::Plain<&SyncRecordFields::ID, ProviderFolderOverlaySyncRecord>("id"),
      json::Plain<&SyncRecordFields::Revision, ProviderFolderOverlaySyncRecord>("revision"),
      json::Plain<&SyncRecordFields::Deleted, ProviderFolderOverlaySyncRecord>("deleted"),
      json::ThreeState<&SyncRecordFields::Restore, ProviderFolderOverlaySyncRecord>("restore"),
      json::ThreeStateAlways<&ProviderFolderOverlaySyncRecord::Doc>("doc"),
  };
  return t;
}

const json::LenientUnion<SyncRecord>& SyncRecord::Union() {
  static const json::LenientUnion<SyncRecord> u{
      "type",
      {
          json::Branch<&SyncRecord::Profile>("profile"),
          json::Branch<&SyncRecord::Folder>("folder"),
          json::Branch<&SyncRecord::Tag>("tag"),
          json::Branch<&SyncRecord::Favorite>("favorite"),
          json::Branch<&SyncRecord::Template>("template"),
          json::Branch<&SyncRecord::Broker>("broker"),
          json::Branch<&SyncRecord::CredentialMetadata>("credentialMetadata"),
          json::Branch<&SyncRecord::ProviderFolderOverlay>("providerFolderOverlay"),
      },
      ErrUnknownSyncRecord,
      ErrInvalidSyncRecord,
      nullptr,
  };
  return u;
}

const json::LenientMembers<SyncBlobV1>& SyncBlobV1::Members() {
  static const json::LenientMembers<SyncBlobV1> t{
      json::Plain<&SyncBlobV1::V>("v"),
      json::Plain<&SyncBlobV1::GeneratedAt>("generatedAt"),
      json::Plain<&SyncBlobV1::DeviceID>("deviceId"),
      json::Plain<&SyncBlobV1::LibraryVersion>("libraryVersion"),
      json::Plain<&SyncBlobV1::Records>("records"),
  };
  return t;
}

}  // namespace kiv::clients::profile
