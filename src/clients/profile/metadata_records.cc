#include "clients/profile/metadata_records.h"

namespace kiv::clients::profile {

const json::LenientMembers<ConnectionProfileMetadata>& ConnectionProfileMetadata::Members() {
  static const json::LenientMembers<ConnectionProfileMetadata> t{
      json::Plain<&ConnectionProfileMetadata::ID>("id"),
      json::Plain<&ConnectionProfileMetadata::SchemaVersion>("schemaVersion"),
      json::Plain<&ConnectionProfileMetadata::Provider>("provider"),
      json::Plain<&ConnectionProfileMetadata::Name>("name"),
      json::ThreeStateAlways<&ConnectionProfileMetadata::FolderID>("folderId"),
      json::Plain<&ConnectionProfileMetadata::Tags>("tags"),
      json::Plain<&ConnectionProfileMetadata::Favorite>("favorite"),
      json::ThreeState<&ConnectionProfileMetadata::Color>("color"),
      json::ThreeState<&ConnectionProfileMetadata::Icon>("icon"),
      json::ThreeState<&ConnectionProfileMetadata::Notes>("notes"),
      json::Plain<&ConnectionProfileMetadata::Target>("target"),
      json::Plain<&ConnectionProfileMetadata::PromptPolicy>("promptPolicy"),
      json::ThreeStateAlways<&ConnectionProfileMetadata::TemplateID>("templateId"),
      json::Plain<&ConnectionProfileMetadata::Session>("session"),
      json::Plain<&ConnectionProfileMetadata::Automotive>("automotive"),
      json::ThreeState<&ConnectionProfileMetadata::LastConnectedAt>("lastConnectedAt"),
      json::Plain<&ConnectionProfileMetadata::ConnectCount>("connectCount"),
      json::Plain<&ConnectionProfileMetadata::UpdatedAt>("updatedAt"),
      json::ThreeState<&ConnectionProfileMetadata::Deleted>("deleted"),
      json::ThreeState<&ConnectionProfileMetadata::SecurityPolicy>("securityPolicy"),
  };
  return t;
}

const json::LenientMembers<SafeConnectionProfileMetadata>& SafeConnectionProfileMetadata::Members() {
  static const json::LenientMembers<SafeConnectionProfileMetadata> t{
      json::Plain<&SafeConnectionProfileMetadata::ID>("id"),
      json::Plain<&SafeConnectionProfileMetadata::SchemaVersion>("schemaVersion"),
      json::Plain<&SafeConnectionProfileMetadata::Provider>("provider"),
      json::Plain<&SafeConnectionProfileMetadata::Name>("name"),
      json::ThreeStateAlways<&SafeConnectionProfileMetadata::FolderID>("folderId"),
      json::Plain<&SafeConnectionProfileMetadata::Tags>("tags"),
      json::Plain<&SafeConnectionProfileMetadata::Favorite>("favorite"),
      json::ThreeState<&SafeConnectionProfileMetadata::Color>("color"),
      json::ThreeState<&SafeConnectionProfileMetadata::Icon>("icon"),
      json::ThreeState<&SafeConnectionProfileMetadata::Notes>("notes"),
      json::Plain<&SafeConnectionProfileMetadata::Target>("target"),
      json::Plain<&SafeConnectionProfileMetadata::PromptPolicy>("promptPolicy"),
      json::ThreeStateAlways<&SafeConnectionProfileMetadata::TemplateID>("templateId"),
      json::Plain<&SafeConnectionProfileMetadata::Session>("session"),
      json::Plain<&SafeConnectionProfileMetadata::Automotive>("automotive"),
      json::ThreeState<&SafeConnectionProfileMetadata::LastConnectedAt>("lastConnectedAt"),
      json::Plain<&SafeConnectionProfileMetadata::ConnectCount>("connectCount"),
      json::Plain<&SafeConnectionProfileMetadata::UpdatedAt>("updatedAt"),
      json::ThreeState<&SafeConnectionProfileMetadata::Deleted>("deleted"),
  };
  return t;
}

const json::LenientMembers<TemplateMetadata>& TemplateMetadata::Members() {
  static const json::LenientMembers<TemplateMetadata> t{
      json::Plain<&TemplateMetadata::ID>("id"),
      json::Plain<&TemplateMetadata::SchemaVersion>("schemaVersion"),
      json::Plain<&TemplateMetadata::Provider>("provider"),
      json::Plain<&TemplateMetadata::Name>("name"),
      json::Plain<&TemplateMetadata::UpdatedAt>("updatedAt"),
      json::ThreeState<&TemplateMetadata::Deleted>("deleted"),
  };
  return t;
}

const json::LenientMembers<SafeTemplateMetadata>& SafeTemplateMetadata::Members() {
  static const json::LenientMembers<SafeTemplateMetadata> t{
      json::Plain<&SafeTemplateMetadata::ID>("id"),
      json::Plain<&SafeTemplateMetadata::SchemaVersion>("schemaVersion"),
      json::Plain<&SafeTemplateMetadata::Provider>("provider"),
      json::Plain<&SafeTemplateMetadata::Name>("name"),
      json::Plain<&SafeTemplateMetadata::UpdatedAt>("updatedAt"),
      json::ThreeState<&SafeTemplateMetadata::Deleted>("deleted"),
  };
  return t;
}

}  // namespace kiv::clients::profile
