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

// A library folder; DefaultsT is FolderDefaults for the folder and SafeFolderDefaults for its
// safe form.
template <class DefaultsT>
struct FolderFields {
  profile::Id ID;
  std::string Name;
  Field<profile::Id> ParentID;
  profile::NonNegativeInt Sort = 0;
  DefaultsT Defaults;
  profile::Timestamp CreatedAt;
  profile::Timestamp UpdatedAt;
  Field<bool> Deleted;
  Field<CredentialRef> DefaultCredential;
  bool operator==(const FolderFields&) const = default;
  static const json::LenientMembers<FolderFields>& Members() {
    static const json::LenientMembers<FolderFields> t{
        json::Plain<&FolderFields::ID>("id"),
        json::Plain<&FolderFields::Name>("name"),
        json::ThreeStateAlways<&FolderFields::ParentID>("parentId"),
        json::Plain<&FolderFields::Sort>("sort"),
        json::Plain<&FolderFields::Defaults>("defaults"),
        json::Plain<&FolderFields::CreatedAt>("createdAt"),
        json::Plain<&FolderFields::UpdatedAt>("updatedAt"),
        json::ThreeState<&FolderFields::Deleted>("deleted"),
        json::ThreeState<&FolderFields::DefaultCredential>("defaultCredential"),
    };
    return t;
  }
};
using Folder = FolderFields<FolderDefaults>;
using SafeFolder = FolderFields<SafeFolderDefaults>;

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
