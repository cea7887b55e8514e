// The provider-independent metadata records of profiles and templates.
//
// Each record lists its members once, in the table of its Members() (metadata_records.cc), in writing order.
// Three-state members are json::Field: absent, explicit null or a value.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "clients/profile/profile.h"

namespace kiv::clients::profile {

// The members every connection profile branch shares.
struct ConnectionProfileMetadata {
  profile::Id ID;
  profile::SchemaVersion SchemaVersion = 0;
  profile::ProviderId Provider;
  std::string Name;
  Field<profile::Id> FolderID;
  std::vector<std::string> Tags;
  bool Favorite = false;
  Field<profile::Color> Color;
  Field<std::string> Icon;
  Field<std::string> Notes;
  profile::Target Target;
  profile::PromptPolicy PromptPolicy;
  Field<profile::Id> TemplateID;
  SessionBlock Session;
  AutomotiveBlock Automotive;
  Field<profile::Timestamp> LastConnectedAt;
  profile::NonNegativeInt ConnectCount = 0;
  profile::Timestamp UpdatedAt;
  Field<bool> Deleted;
  Field<OpaqueObject> SecurityPolicy;
  bool operator==(const ConnectionProfileMetadata&) const = default;
  static const json::LenientMembers<ConnectionProfileMetadata>& Members();
};

// The members every safe connection profile branch shares.
struct SafeConnectionProfileMetadata {
  profile::Id ID;
  profile::SchemaVersion SchemaVersion = 0;
  profile::ProviderId Provider;
  std::string Name;
  Field<profile::Id> FolderID;
  std::vector<std::string> Tags;
  bool Favorite = false;
  Field<profile::Color> Color;
  Field<std::string> Icon;
  Field<std::string> Notes;
  profile::SafeTarget Target;
  profile::PromptPolicy PromptPolicy;
  Field<profile::Id> TemplateID;
  SessionBlock Session;
  AutomotiveBlock Automotive;
  Field<profile::Timestamp> LastConnectedAt;
  profile::NonNegativeInt ConnectCount = 0;
  profile::Timestamp UpdatedAt;
  Field<bool> Deleted;
  bool operator==(const SafeConnectionProfileMetadata&) const = default;
  static const json::LenientMembers<SafeConnectionProfileMetadata>& Members();
};

// The members every template branch shares.
struct TemplateMetadata {
  profile::Id ID;
  profile::SchemaVersion SchemaVersion = 0;
  profile::ProviderId Provider;
  std::string Name;
  profile::Timestamp UpdatedAt;
  Field<bool> Deleted;
  bool operator==(const TemplateMetadata&) const = default;
  static const json::LenientMembers<TemplateMetadata>& Members();
};

// The members every safe template branch shares.
struct SafeTemplateMetadata {
  profile::Id ID;
  profile::SchemaVersion SchemaVersion = 0;
  profile::ProviderId Provider;
  std::string Name;
  profile::Timestamp UpdatedAt;
  Field<bool> Deleted;
  bool operator==(const SafeTemplateMetadata&) const = default;
  static const json::LenientMembers<SafeTemplateMetadata>& Members();
};

}  // namespace kiv::clients::profile
