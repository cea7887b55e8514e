#include "clients/profile/library.h"

namespace kiv::clients::profile {

const json::LenientMembers<Tag>& Tag::Members() {
  static const json::LenientMembers<Tag> t{
      json::Plain<&Tag::Name>("name"),
      json::ThreeState<&Tag::Color>("color"),
      json::Plain<&Tag::UpdatedAt>("updatedAt"),
      json::ThreeState<&Tag::Deleted>("deleted"),
  };
  return t;
}

const json::LenientMembers<Favorite>& Favorite::Members() {
  static const json::LenientMembers<Favorite> t{
      json::Plain<&Favorite::ProfileID>("profileId"),
      json::Plain<&Favorite::Sort>("sort"),
      json::Plain<&Favorite::UpdatedAt>("updatedAt"),
      json::ThreeState<&Favorite::Deleted>("deleted"),
  };
  return t;
}

const json::LenientMembers<CredentialMetadata>& CredentialMetadata::Members() {
  static const json::LenientMembers<CredentialMetadata> t{
      json::Plain<&CredentialMetadata::ID>("id"),
      json::Plain<&CredentialMetadata::Name>("name"),
      json::Plain<&CredentialMetadata::Kind>("kind"),
      json::ThreeState<&CredentialMetadata::Username>("username"),
      json::ThreeState<&CredentialMetadata::Domain>("domain"),
      json::ThreeState<&CredentialMetadata::ExpiresAt>("expiresAt"),
      json::ThreeState<&CredentialMetadata::CreatedAt>("createdAt"),
      json::Plain<&CredentialMetadata::UpdatedAt>("updatedAt"),
  };
  return t;
}

const json::LenientMembers<LibrarySnapshot>& LibrarySnapshot::Members() {
  static const json::LenientMembers<LibrarySnapshot> t{
      json::Plain<&LibrarySnapshot::Profiles>("profiles"),
      json::Plain<&LibrarySnapshot::Folders>("folders"),
      json::Plain<&LibrarySnapshot::Tags>("tags"),
      json::Plain<&LibrarySnapshot::Favorites>("favorites"),
      json::Plain<&LibrarySnapshot::Templates>("templates"),
      json::Plain<&LibrarySnapshot::ProviderFolderOverlays>("providerFolderOverlays"),
  };
  return t;
}

}  // namespace kiv::clients::profile
