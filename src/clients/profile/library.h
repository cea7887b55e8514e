// The library snapshot and the records that live only in the library.
//
// Each record lists its members once, in the table of its Members() (library.cc), in writing order.
// Three-state members are json::Field: absent, explicit null or a value.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "clients/profile/profile.h"

namespace kiv::clients::profile {


// A library folder.
struct Folder {
  profile::Id ID;
  std::string Name;
  Field<profile::Id> ParentID;
  profile::NonNegativeInt Sort = 0;
  FolderDefaults Defaults;
  profile::Timestamp CreatedAt;
  profile::Timestamp UpdatedAt;
  Field<bool> Deleted;
  Field<CredentialRef> DefaultCredential;
  bool operator==(const Folder&) const = default;
  static const json::LenientMembers<Folder>& Members();
};

// A folder whose defaults are safe settings documents.
struct SafeFolder {
  profile::Id ID;
  std::string Name;
  Field<profile::Id> ParentID;
  profile::NonNegativeInt Sort = 0;
  SafeFolderDefaults Defaults;
  profile::Timestamp CreatedAt;
  profile::Timestamp UpdatedAt;
  Field<bool> Deleted;
  Field<CredentialRef> DefaultCredential;
  bool operator==(const SafeFolder&) const = default;
  static const json::LenientMembers<SafeFolder>& Members();
};

// A tag, identified by its name.
struct Tag {
  std::string Name;
  Field<profile::Color> Color;
  profile::Timestamp UpdatedAt;
  Field<bool> Deleted;
  bool operator==(const Tag&) const = default;
  static const json::LenientMembers<Tag>& Members();
};

// A favorite, identified by the profile it marks.
struct Favorite {
  profile::Id ProfileID;
  profile::NonNegativeInt Sort = 0;
  profile::Timestamp UpdatedAt;
  Field<bool> Deleted;
  bool operator==(const Favorite&) const = default;
  static const json::LenientMembers<Favorite>& Members();
};

// The descriptive half of a stored credential; never the secret.
struct CredentialMetadata {
  profile::Id ID;
  std::string Name;
  profile::CredentialKind Kind;
  Field<std::string> Username;
  Field<std::string> Domain;
  Field<profile::Timestamp> ExpiresAt;
  Field<profile::Timestamp> CreatedAt;
  profile::Timestamp UpdatedAt;
  bool operator==(const CredentialMetadata&) const = default;
  static const json::LenientMembers<CredentialMetadata>& Members();
};

// The whole connection library of one principal.
struct LibrarySnapshot {
  std::vector<ConnectionProfile> Profiles;
  std::vector<Folder> Folders;
  std::vector<Tag> Tags;
  std::vector<Favorite> Favorites;
  std::vector<Template> Templates;
  std::vector<ProviderFolderOverlay> ProviderFolderOverlays;
  bool operator==(const LibrarySnapshot&) const = default;
  static const json::LenientMembers<LibrarySnapshot>& Members();
};

}  // namespace kiv::clients::profile
