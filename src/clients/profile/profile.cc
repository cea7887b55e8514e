#include "clients/profile/profile.h"

namespace kiv::clients::profile {

const Error& ErrUnknownConnectionProfile() {
  static const Error e = Error::New("unknown ConnectionProfile branch");
  return e;
}
const Error& ErrInvalidStreamSchemaVersion() {
  static const Error e = Error::New("invalid Stream schema version");
  return e;
}
const Error& ErrUnknownSafeConnectionProfile() {
  static const Error e = Error::New("unknown SafeConnectionProfile branch");
  return e;
}
const Error& ErrInvalidSafeConnectionProfile() {
  static const Error e = Error::New("invalid SafeConnectionProfile union");
  return e;
}
const Error& ErrUnknownTemplate() {
  static const Error e = Error::New("unknown Template branch");
  return e;
}
const Error& ErrUnknownSafeTemplate() {
  static const Error e = Error::New("unknown SafeTemplate branch");
  return e;
}
const Error& ErrInvalidSafeTemplate() {
  static const Error e = Error::New("invalid SafeTemplate union");
  return e;
}
const Error& ErrUnknownSafeBrokerProfile() {
  static const Error e = Error::New("unknown SafeBrokerProfile branch");
  return e;
}
const Error& ErrInvalidSafeBrokerProfile() {
  static const Error e = Error::New("invalid SafeBrokerProfile union");
  return e;
}
const Error& ErrUnknownProviderFolderOverlay() {
  static const Error e = Error::New("unknown ProviderFolderOverlay branch");
  return e;
}
const Error& ErrUnknownBrokerCacheSync() {
  static const Error e = Error::New("unknown BrokerCacheSync branch");
  return e;
}
const Error& ErrInvalidBrokerCacheSync() {
  static const Error e = Error::New("invalid BrokerCacheSync union");
  return e;
}
const Error& ErrUnknownBrokerTargetEntry() {
  static const Error e = Error::New("unknown BrokerTargetEntry branch");
  return e;
}
const Error& ErrInvalidBrokerTargetEntry() {
  static const Error e = Error::New("invalid BrokerTargetEntry union");
  return e;
}
const Error& ErrUnknownProviderFolderSnapshot() {
  static const Error e = Error::New("unknown ProviderFolderSnapshot branch");
  return e;
}
const Error& ErrInvalidProviderFolderSnapshot() {
  static const Error e = Error::New("invalid ProviderFolderSnapshot union");
  return e;
}

// The table entries of ProfileHead and TemplateHead, for the record R that extends them.
template <class R>
std::vector<json::LenientMember<R>> ProfileHeadMembers() {
  return {
      json::Plain<&R::ID, R>("id"),
      json::Plain<&R::SchemaVersion, R>("schemaVersion"),
      json::Plain<&R::Provider, R>("provider"),
      json::Plain<&R::Name, R>("name"),
      json::ThreeStateAlways<&R::FolderID, R>("folderId"),
      json::Plain<&R::Tags, R>("tags"),
      json::Plain<&R::Favorite, R>("favorite"),
      json::ThreeState<&R::Color, R>("color"),
      json::ThreeState<&R::Icon, R>("icon"),
      json::ThreeState<&R::Notes, R>("notes"),
      json::Plain<&R::Target, R>("target"),
      json::Plain<&R::PromptPolicy, R>("promptPolicy"),
      json::ThreeStateAlways<&R::TemplateID, R>("templateId"),
      json::Plain<&R::Settings, R>("settings"),
      json::Plain<&R::Session, R>("session"),
      json::Plain<&R::Automotive, R>("automotive"),
      json::ThreeState<&R::LastConnectedAt, R>("lastConnectedAt"),
      json::Plain<&R::ConnectCount, R>("connectCount"),
      json::Plain<&R::UpdatedAt, R>("updatedAt"),
      json::ThreeState<&R::Deleted, R>("deleted"),
  };
}

template <class R>
std::vector<json::LenientMember<R>> TemplateHeadMembers() {
  return {
      json::Plain<&R::ID, R>("id"),
      json::Plain<&R::SchemaVersion, R>("schemaVersion"),
      json::Plain<&R::Provider, R>("provider"),
      json::Plain<&R::Name, R>("name"),
      json::Plain<&R::Settings, R>("settings"),
      json::Plain<&R::UpdatedAt, R>("updatedAt"),
      json::ThreeState<&R::Deleted, R>("deleted"),
  };
}

const json::LenientMembers<SessionBlock>& SessionBlock::Members() {
  static const json::LenientMembers<SessionBlock> t{
      json::Plain<&SessionBlock::Reconnect>("reconnect"),
      json::Plain<&SessionBlock::OnClose>("onClose"),
      json::ThreeState<&SessionBlock::ReconnectAttempts>("reconnectAttempts"),
      json::ThreeState<&SessionBlock::ReconnectBackoffMS>("reconnectBackoffMs"),
      json::ThreeState<&SessionBlock::KeepAwake>("keepAwake"),
      json::ThreeState<&SessionBlock::AutoConnectOnStart>("autoConnectOnStart"),
      json::ThreeState<&SessionBlock::IdleDisconnectMin>("idleDisconnectMin"),
      json::ThreeState<&SessionBlock::OpenIn>("openIn"),
  };
  return t;
}

const json::LenientMembers<AutomotiveBlock>& AutomotiveBlock::Members() {
  static const json::LenientMembers<AutomotiveBlock> t{
      json::Plain<&AutomotiveBlock::Exposed>("exposed"),
      json::Plain<&AutomotiveBlock::AllowedActions>("allowedActions"),
  };
  return t;
}

const json::LenientMembers<ConnectionProfileFields>& ConnectionProfileFields::Members() {
  static const json::LenientMembers<ConnectionProfileFields> t{
      ProfileHeadMembers<ConnectionProfileFields>(),
      {
          json::ThreeState<&ConnectionProfileFields::SecurityPolicy>("securityPolicy"),
          json::ThreeState<&ConnectionProfileFields::Credential>("credential"),
      }};
  return t;
}

const json::LenientMembers<StreamEphemeralConnectionProfile>& StreamEphemeralConnectionProfile::Members() {
  static const json::LenientMembers<StreamEphemeralConnectionProfile> t{
      ProfileHeadMembers<StreamEphemeralConnectionProfile>(),
      {
          json::ThreeState<&StreamEphemeralConnectionProfile::SecurityPolicy>("securityPolicy"),
          json::Plain<&StreamEphemeralConnectionProfile::CredentialSource>("credential_source"),
          json::WhenTrue<&StreamEphemeralConnectionProfile::RepairRequired>("repair_required"),
      }};
  return t;
}

const json::LenientMembers<SafeConnectionProfileFields>& SafeConnectionProfileFields::Members() {
  static const json::LenientMembers<SafeConnectionProfileFields> t{
      ProfileHeadMembers<SafeConnectionProfileFields>(),
      {
          json::ThreeState<&SafeConnectionProfileFields::Credential>("credential"),
      }};
  return t;
}

const json::LenientMembers<StreamEphemeralSafeConnectionProfile>& StreamEphemeralSafeConnectionProfile::Members() {
  static const json::LenientMembers<StreamEphemeralSafeConnectionProfile> t{
      ProfileHeadMembers<StreamEphemeralSafeConnectionProfile>(),
      {
          json::Plain<&StreamEphemeralSafeConnectionProfile::CredentialSource>("credential_source"),
          json::WhenTrue<&StreamEphemeralSafeConnectionProfile::RepairRequired>("repair_required"),
      }};
  return t;
}

const json::LenientUnion<ConnectionProfile>& ConnectionProfile::Union() {
  static const json::LenientUnion<ConnectionProfile> u{
      "provider",
      {
          json::Branch<&ConnectionProfile::RDP>("rdp"),
          json::Branch<&ConnectionProfile::VNC>("vnc"),
          json::Branch<&ConnectionProfile::SSH>("ssh"),
          json::Branch<&ConnectionProfile::Stream>("stream", 2),
          json::Branch<&ConnectionProfile::Proxmox>("proxmox"),
          json::Branch<&ConnectionProfile::AVD>("avd"),
          json::Branch<&ConnectionProfile::Windows365>("windows365"),
          json::Branch<&ConnectionProfile::NativePredecessorStream>("stream", 1),
      },
      ErrUnknownConnectionProfile,
      json::ErrInvalidUnionState,
      ErrInvalidStreamSchemaVersion,
  };
  return u;
}

const json::LenientUnion<SafeConnectionProfile>& SafeConnectionProfile::Union() {
  static const json::LenientUnion<SafeConnectionProfile> u{
      "provider",
      {
          json::Branch<&SafeConnectionProfile::RDP>("rdp"),
          json::Branch<&SafeConnectionProfile::VNC>("vnc"),
          json::Branch<&SafeConnectionProfile::SSH>("ssh"),
          json::Branch<&SafeConnectionProfile::Stream>("stream", 2),
          json::Branch<&SafeConnectionProfile::Proxmox>("proxmox"),
          json::Branch<&SafeConnectionProfile::AVD>("avd"),
          json::Branch<&SafeConnectionProfile::Windows365>("windows365"),
          json::Branch<&SafeConnectionProfile::NativePredecessorStream>("stream", 1),
      },
      ErrUnknownSafeConnectionProfile,
      ErrInvalidSafeConnectionProfile,
      ErrInvalidStreamSchemaVersion,
  };
  return u;
}

const json::LenientMembers<TemplateFields>& TemplateFields::Members() {
  static const json::LenientMembers<TemplateFields> t{
      TemplateHeadMembers<TemplateFields>(),
      {
          json::ThreeState<&TemplateFields::Credential>("credential"),
      }};
  return t;
}

const json::LenientMembers<StreamEphemeralTemplate>& StreamEphemeralTemplate::Members() {
  static const json::LenientMembers<StreamEphemeralTemplate> t{
      TemplateHeadMembers<StreamEphemeralTemplate>(),
      {
          json::Plain<&StreamEphemeralTemplate::CredentialSource>("credential_source"),
          json::WhenTrue<&StreamEphemeralTemplate::RepairRequired>("repair_required"),
      }};
  return t;
}

const json::LenientMembers<SafeTemplateFields>& SafeTemplateFields::Members() {
  static const json::LenientMembers<SafeTemplateFields> t{
      TemplateHeadMembers<SafeTemplateFields>(),
      {
          json::ThreeState<&SafeTemplateFields::Credential>("credential"),
      }};
  return t;
}

const json::LenientMembers<StreamEphemeralSafeTemplate>& StreamEphemeralSafeTemplate::Members() {
  static const json::LenientMembers<StreamEphemeralSafeTemplate> t{
      TemplateHeadMembers<StreamEphemeralSafeTemplate>(),
      {
          json::Plain<&StreamEphemeralSafeTemplate::CredentialSource>("credential_source"),
          json::WhenTrue<&StreamEphemeralSafeTemplate::RepairRequired>("repair_required"),
      }};
  return t;
}

const json::LenientUnion<Template>& Template::Union() {
  static const json::LenientUnion<Template> u{
      "provider",
      {
          json::Branch<&Template::RDP>("rdp"),
          json::Branch<&Template::VNC>("vnc"),
          json::Branch<&Template::SSH>("ssh"),
          json::Branch<&Template::Stream>("stream", 2),
          json::Branch<&Template::Proxmox>("proxmox"),
          json::Branch<&Template::AVD>("avd"),
          json::Branch<&Template::Windows365>("windows365"),
          json::Branch<&Template::NativePredecessorStream>("stream", 1),
      },
      ErrUnknownTemplate,
      json::ErrInvalidUnionState,
      ErrInvalidStreamSchemaVersion,
  };
  return u;
}

const json::LenientUnion<SafeTemplate>& SafeTemplate::Union() {
  static const json::LenientUnion<SafeTemplate> u{
      "provider",
      {
          json::Branch<&SafeTemplate::RDP>("rdp"),
          json::Branch<&SafeTemplate::VNC>("vnc"),
          json::Branch<&SafeTemplate::SSH>("ssh"),
          json::Branch<&SafeTemplate::Stream>("stream", 2),
          json::Branch<&SafeTemplate::Proxmox>("proxmox"),
          json::Branch<&SafeTemplate::AVD>("avd"),
          json::Branch<&SafeTemplate::Windows365>("windows365"),
          json::Branch<&SafeTemplate::NativePredecessorStream>("stream", 1),
      },
      ErrUnknownSafeTemplate,
      ErrInvalidSafeTemplate,
      ErrInvalidStreamSchemaVersion,
  };
  return u;
}

const json::LenientUnion<ProviderFolderOverlay>& ProviderFolderOverlay::Union() {
  static const json::LenientUnion<ProviderFolderOverlay> u{
      "provider",
      {
          json::Branch<&ProviderFolderOverlay::Proxmox>("proxmox"),
          json::Branch<&ProviderFolderOverlay::AVD>("avd"),
          json::Branch<&ProviderFolderOverlay::Windows365>("windows365"),
      },
      ErrUnknownProviderFolderOverlay,
      json::ErrInvalidUnionState,
      nullptr,
  };
  return u;
}

const json::LenientUnion<SyncProviderFolderOverlay>& SyncProviderFolderOverlay::Union() {
  static const json::LenientUnion<SyncProviderFolderOverlay> u{
      "provider",
      {
          json::Branch<&SyncProviderFolderOverlay::Proxmox>("proxmox"),
          json::Branch<&SyncProviderFolderOverlay::AVD>("avd"),
          json::Branch<&SyncProviderFolderOverlay::Windows365>("windows365"),
      },
      ErrUnknownProviderFolderOverlay,
      json::ErrInvalidUnionState,
      nullptr,
  };
  return u;
}

const json::LenientMembers<ProxmoxInventorySettings>& ProxmoxInventorySettings::Members() {
  static const json::LenientMembers<ProxmoxInventorySettings> t{
      json::Plain<&ProxmoxInventorySettings::CacheTtlMin>("cacheTtlMin"),
      json::Plain<&ProxmoxInventorySettings::ShowTemplates>("showTemplates"),
      json::Plain<&ProxmoxInventorySettings::ShowStopped>("showStopped"),
      json::Plain<&ProxmoxInventorySettings::GroupBy>("groupBy"),
  };
  return t;
}

const json::LenientMembers<ProxmoxBrokerEndpoint>& ProxmoxBrokerEndpoint::Members() {
  static const json::LenientMembers<ProxmoxBrokerEndpoint> t{
      json::Plain<&ProxmoxBrokerEndpoint::ApiUrl>("apiUrl"),
      json::Plain<&ProxmoxBrokerEndpoint::CertPolicy>("certPolicy"),
      json::ThreeStateAlways<&ProxmoxBrokerEndpoint::PinnedCertificateFingerprint>("pinnedCertificateFingerprint"),
      json::ThreeStateAlways<&ProxmoxBrokerEndpoint::Realm>("realm"),
      json::Plain<&ProxmoxBrokerEndpoint::Target>("target"),
      json::Plain<&ProxmoxBrokerEndpoint::Inventory>("inventory"),
  };
  return t;
}

const json::LenientMembers<SafeProxmoxBrokerEndpoint>& SafeProxmoxBrokerEndpoint::Members() {
  static const json::LenientMembers<SafeProxmoxBrokerEndpoint> t{
      json::Plain<&SafeProxmoxBrokerEndpoint::ApiUrl>("apiUrl"),
      json::Plain<&SafeProxmoxBrokerEndpoint::CertPolicy>("certPolicy"),
      json::ThreeStateAlways<&SafeProxmoxBrokerEndpoint::PinnedCertificateFingerprint>("pinnedCertificateFingerprint"),
      json::ThreeStateAlways<&SafeProxmoxBrokerEndpoint::Realm>("realm"),
      json::Plain<&SafeProxmoxBrokerEndpoint::Target>("target"),
      json::Plain<&SafeProxmoxBrokerEndpoint::Inventory>("inventory"),
  };
  return t;
}

const json::LenientMembers<AvdBrokerEndpoint>& AvdBrokerEndpoint::Members() {
  static const json::LenientMembers<AvdBrokerEndpoint> t{
      json::ThreeStateAlways<&AvdBrokerEndpoint::FeedUrl>("feedUrl"),
      json::ThreeStateAlways<&AvdBrokerEndpoint::TenantId>("tenantId"),
      json::Plain<&AvdBrokerEndpoint::ClientId>("clientId"),
      json::Plain<&AvdBrokerEndpoint::Cloud>("cloud"),
      json::Plain<&AvdBrokerEndpoint::FeedRefreshMin>("feedRefreshMin"),
  };
  return t;
}

const json::LenientMembers<Windows365BrokerEndpoint>& Windows365BrokerEndpoint::Members() {
  static const json::LenientMembers<Windows365BrokerEndpoint> t{
      json::ThreeStateAlways<&Windows365BrokerEndpoint::TenantId>("tenantId"),
      json::Plain<&Windows365BrokerEndpoint::ClientId>("clientId"),
      json::Plain<&Windows365BrokerEndpoint::Cloud>("cloud"),
      json::Plain<&Windows365BrokerEndpoint::FeedRefreshMin>("feedRefreshMin"),
  };
  return t;
}

const json::LenientMembers<ProxmoxCredentials>& ProxmoxCredentials::Members() {
  static const json::LenientMembers<ProxmoxCredentials> t{
      json::ThreeStateAlways<&ProxmoxCredentials::TicketCredential>("ticketCredential"),
      json::ThreeStateAlways<&ProxmoxCredentials::TokenCredential>("tokenCredential"),
  };
  return t;
}

const json::LenientMembers<CloudCredentials>& CloudCredentials::Members() {
  static const json::LenientMembers<CloudCredentials> t{
      json::ThreeStateAlways<&CloudCredentials::Credential>("credential"),
  };
  return t;
}

const json::LenientMembers<BrokerSyncError>& BrokerSyncError::Members() {
  static const json::LenientMembers<BrokerSyncError> t{
      json::Plain<&BrokerSyncError::Category>("category"),
      json::Plain<&BrokerSyncError::Code>("code"),
      json::Plain<&BrokerSyncError::Retryable>("retryable"),
  };
  return t;
}

const json::LenientMembers<IdleBrokerCacheSync>& IdleBrokerCacheSync::Members() {
  static const json::LenientMembers<IdleBrokerCacheSync> t{
      json::Plain<&IdleBrokerCacheSync::State>("state"),
  };
  return t;
}

const json::LenientMembers<SyncingBrokerCacheSync>& SyncingBrokerCacheSync::Members() {
  static const json::LenientMembers<SyncingBrokerCacheSync> t{
      json::Plain<&SyncingBrokerCacheSync::State>("state"),
      json::Plain<&SyncingBrokerCacheSync::StartedAt>("startedAt"),
  };
  return t;
}

const json::LenientMembers<FailedBrokerCacheSync>& FailedBrokerCacheSync::Members() {
  static const json::LenientMembers<FailedBrokerCacheSync> t{
      json::Plain<&FailedBrokerCacheSync::State>("state"),
      json::Plain<&FailedBrokerCacheSync::FailedAt>("failedAt"),
      json::Plain<&FailedBrokerCacheSync::Error>("error"),
  };
  return t;
}

const json::LenientUnion<BrokerCacheSync>& BrokerCacheSync::Union() {
  static const json::LenientUnion<BrokerCacheSync> u{
      "state",
      {
          json::Branch<&BrokerCacheSync::Idle>("idle"),
          json::Branch<&BrokerCacheSync::Syncing>("syncing"),
          json::Branch<&BrokerCacheSync::Failed>("failed"),
      },
      ErrUnknownBrokerCacheSync,
      ErrInvalidBrokerCacheSync,
      nullptr,
  };
  return u;
}

const json::LenientMembers<ProxmoxInventoryItem>& ProxmoxInventoryItem::Members() {
  static const json::LenientMembers<ProxmoxInventoryItem> t{
      json::Plain<&ProxmoxInventoryItem::Id>("id"),
      json::Plain<&ProxmoxInventoryItem::Name>("name"),
      json::Plain<&ProxmoxInventoryItem::Type>("type"),
      json::Plain<&ProxmoxInventoryItem::Node>("node"),
      json::ThreeStateAlways<&ProxmoxInventoryItem::Vmid>("vmid"),
      json::ThreeStateAlways<&ProxmoxInventoryItem::Status>("status"),
      json::ThreeStateAlways<&ProxmoxInventoryItem::Template>("template"),
      json::Plain<&ProxmoxInventoryItem::Tags>("tags"),
      json::ThreeStateAlways<&ProxmoxInventoryItem::Pool>("pool"),
      json::ThreeStateAlways<&ProxmoxInventoryItem::Cpu>("cpu"),
      json::ThreeStateAlways<&ProxmoxInventoryItem::Mem>("mem"),
      json::ThreeStateAlways<&ProxmoxInventoryItem::Uptime>("uptime"),
      json::ThreeStateAlways<&ProxmoxInventoryItem::HaState>("haState"),
      json::Plain<&ProxmoxInventoryItem::AvailableConsoleTypes>("availableConsoleTypes"),
  };
  return t;
}

const json::LenientMembers<AvdInventoryItem>& AvdInventoryItem::Members() {
  static const json::LenientMembers<AvdInventoryItem> t{
      json::Plain<&AvdInventoryItem::Id>("id"),
      json::Plain<&AvdInventoryItem::WorkspaceId>("workspaceId"),
      json::Plain<&AvdInventoryItem::ResourceId>("resourceId"),
      json::Plain<&AvdInventoryItem::Name>("name"),
      json::Plain<&AvdInventoryItem::Alias>("alias"),
      json::Plain<&AvdInventoryItem::Kind>("kind"),
      json::Plain<&AvdInventoryItem::Available>("available"),
      json::ThreeStateAlways<&AvdInventoryItem::Reason>("reason"),
  };
  return t;
}

const json::LenientMembers<Windows365InventoryItem>& Windows365InventoryItem::Members() {
  static const json::LenientMembers<Windows365InventoryItem> t{
      json::Plain<&Windows365InventoryItem::Id>("id"),
      json::Plain<&Windows365InventoryItem::CloudPcId>("cloudPcId"),
      json::Plain<&Windows365InventoryItem::Name>("name"),
      json::ThreeStateAlways<&Windows365InventoryItem::DeviceName>("deviceName"),
      json::Plain<&Windows365InventoryItem::Available>("available"),
      json::ThreeStateAlways<&Windows365InventoryItem::Reason>("reason"),
      json::ThreeStateAlways<&Windows365InventoryItem::ProvisioningStatus>("provisioningStatus"),
      json::ThreeStateAlways<&Windows365InventoryItem::PowerState>("powerState"),
      json::ThreeStateAlways<&Windows365InventoryItem::ProvisioningType>("provisioningType"),
  };
  return t;
}

const json::LenientMembers<ProxmoxBrokerTargetEntry>& ProxmoxBrokerTargetEntry::Members() {
  static const json::LenientMembers<ProxmoxBrokerTargetEntry> t{
      json::Plain<&ProxmoxBrokerTargetEntry::Provider>("provider"),
      json::Plain<&ProxmoxBrokerTargetEntry::Item>("item"),
      json::Plain<&ProxmoxBrokerTargetEntry::Target>("target"),
  };
  return t;
}

const json::LenientMembers<AvdBrokerTargetEntry>& AvdBrokerTargetEntry::Members() {
  static const json::LenientMembers<AvdBrokerTargetEntry> t{
      json::Plain<&AvdBrokerTargetEntry::Provider>("provider"),
      json::Plain<&AvdBrokerTargetEntry::Item>("item"),
      json::Plain<&AvdBrokerTargetEntry::Target>("target"),
  };
  return t;
}

const json::LenientMembers<Windows365BrokerTargetEntry>& Windows365BrokerTargetEntry::Members() {
  static const json::LenientMembers<Windows365BrokerTargetEntry> t{
      json::Plain<&Windows365BrokerTargetEntry::Provider>("provider"),
      json::Plain<&Windows365BrokerTargetEntry::Item>("item"),
      json::Plain<&Windows365BrokerTargetEntry::Target>("target"),
  };
  return t;
}

const json::LenientUnion<BrokerTargetEntry>& BrokerTargetEntry::Union() {
  static const json::LenientUnion<BrokerTargetEntry> u{
      "provider",
      {
          json::Branch<&BrokerTargetEntry::Proxmox>("proxmox"),
          json::Branch<&BrokerTargetEntry::AVD>("avd"),
          json::Branch<&BrokerTargetEntry::Windows365>("windows365"),
      },
      ErrUnknownBrokerTargetEntry,
      ErrInvalidBrokerTargetEntry,
      nullptr,
  };
  return u;
}

const json::LenientMembers<ProviderFolderIdentity>& ProviderFolderIdentity::Members() {
  static const json::LenientMembers<ProviderFolderIdentity> t{
      json::Plain<&ProviderFolderIdentity::Provider>("provider"),
      json::Plain<&ProviderFolderIdentity::BrokerId>("brokerId"),
      json::Plain<&ProviderFolderIdentity::FolderKey>("folderKey"),
  };
  return t;
}

const json::LenientMembers<ProviderFolderNode>& ProviderFolderNode::Members() {
  static const json::LenientMembers<ProviderFolderNode> t{
      json::Plain<&ProviderFolderNode::Identity>("identity"),
      json::ThreeStateAlways<&ProviderFolderNode::ParentFolderKey>("parentFolderKey"),
      json::Plain<&ProviderFolderNode::DisplayName>("displayName"),
      json::Plain<&ProviderFolderNode::Sort>("sort"),
      json::Plain<&ProviderFolderNode::Targets>("targets"),
  };
  return t;
}

const json::LenientMembers<ProviderFolderSnapshotFields>& ProviderFolderSnapshotFields::Members() {
  static const json::LenientMembers<ProviderFolderSnapshotFields> t{
      json::Plain<&ProviderFolderSnapshotFields::SchemaVersion>("schemaVersion"),
      json::Plain<&ProviderFolderSnapshotFields::Provider>("provider"),
      json::Plain<&ProviderFolderSnapshotFields::BrokerId>("brokerId"),
      json::Plain<&ProviderFolderSnapshotFields::ObservedAt>("observedAt"),
      json::Plain<&ProviderFolderSnapshotFields::Folders>("folders"),
  };
  return t;
}

const json::LenientUnion<ProviderFolderSnapshot>& ProviderFolderSnapshot::Union() {
  static const json::LenientUnion<ProviderFolderSnapshot> u{
      "provider",
      {
          json::Branch<&ProviderFolderSnapshot::Proxmox>("proxmox"),
          json::Branch<&ProviderFolderSnapshot::AVD>("avd"),
          json::Branch<&ProviderFolderSnapshot::Windows365>("windows365"),
      },
      ErrUnknownProviderFolderSnapshot,
      ErrInvalidProviderFolderSnapshot,
      nullptr,
  };
  return u;
}

const json::LenientMembers<BrokerDiscoveryCache>& BrokerDiscoveryCache::Members() {
  static const json::LenientMembers<BrokerDiscoveryCache> t{
      json::ThreeStateAlways<&BrokerDiscoveryCache::CachedAt>("cachedAt"),
      json::ThreeStateAlways<&BrokerDiscoveryCache::LastSyncedAt>("lastSyncedAt"),
      json::Plain<&BrokerDiscoveryCache::Sync>("sync"),
      json::ThreeStateAlways<&BrokerDiscoveryCache::Snapshot>("snapshot"),
  };
  return t;
}

const json::LenientMembers<ProxmoxBrokerProfile>& ProxmoxBrokerProfile::Members() {
  static const json::LenientMembers<ProxmoxBrokerProfile> t{
      json::Plain<&ProxmoxBrokerProfile::ID>("id"),
      json::Plain<&ProxmoxBrokerProfile::SchemaVersion>("schemaVersion"),
      json::Plain<&ProxmoxBrokerProfile::Provider>("provider"),
      json::Plain<&ProxmoxBrokerProfile::Name>("name"),
      json::Plain<&ProxmoxBrokerProfile::Endpoint>("endpoint"),
      json::Plain<&ProxmoxBrokerProfile::Cache>("cache"),
      json::Plain<&ProxmoxBrokerProfile::UpdatedAt>("updatedAt"),
      json::ThreeState<&ProxmoxBrokerProfile::Deleted>("deleted"),
      json::Plain<&ProxmoxBrokerProfile::Credentials>("credentials"),
  };
  return t;
}

const json::LenientMembers<AVDBrokerProfile>& AVDBrokerProfile::Members() {
  static const json::LenientMembers<AVDBrokerProfile> t{
      json::Plain<&AVDBrokerProfile::ID>("id"),
      json::Plain<&AVDBrokerProfile::SchemaVersion>("schemaVersion"),
      json::Plain<&AVDBrokerProfile::Provider>("provider"),
      json::Plain<&AVDBrokerProfile::Name>("name"),
      json::Plain<&AVDBrokerProfile::Endpoint>("endpoint"),
      json::Plain<&AVDBrokerProfile::Cache>("cache"),
      json::Plain<&AVDBrokerProfile::UpdatedAt>("updatedAt"),
      json::ThreeState<&AVDBrokerProfile::Deleted>("deleted"),
      json::Plain<&AVDBrokerProfile::Credentials>("credentials"),
  };
  return t;
}

const json::LenientMembers<Windows365BrokerProfile>& Windows365BrokerProfile::Members() {
  static const json::LenientMembers<Windows365BrokerProfile> t{
      json::Plain<&Windows365BrokerProfile::ID>("id"),
      json::Plain<&Windows365BrokerProfile::SchemaVersion>("schemaVersion"),
      json::Plain<&Windows365BrokerProfile::Provider>("provider"),
      json::Plain<&Windows365BrokerProfile::Name>("name"),
      json::Plain<&Windows365BrokerProfile::Endpoint>("endpoint"),
      json::Plain<&Windows365BrokerProfile::Cache>("cache"),
      json::Plain<&Windows365BrokerProfile::UpdatedAt>("updatedAt"),
      json::ThreeState<&Windows365BrokerProfile::Deleted>("deleted"),
      json::Plain<&Windows365BrokerProfile::Credentials>("credentials"),
  };
  return t;
}

const json::LenientMembers<SafeProxmoxBrokerProfile>& SafeProxmoxBrokerProfile::Members() {
  static const json::LenientMembers<SafeProxmoxBrokerProfile> t{
      json::Plain<&SafeProxmoxBrokerProfile::ID>("id"),
      json::Plain<&SafeProxmoxBrokerProfile::SchemaVersion>("schemaVersion"),
      json::Plain<&SafeProxmoxBrokerProfile::Provider>("provider"),
      json::Plain<&SafeProxmoxBrokerProfile::Name>("name"),
      json::Plain<&SafeProxmoxBrokerProfile::Endpoint>("endpoint"),
      json::Plain<&SafeProxmoxBrokerProfile::UpdatedAt>("updatedAt"),
      json::ThreeState<&SafeProxmoxBrokerProfile::Deleted>("deleted"),
      json::Plain<&SafeProxmoxBrokerProfile::Credentials>("credentials"),
  };
  return t;
}

const json::LenientMembers<SafeAVDBrokerProfile>& SafeAVDBrokerProfile::Members() {
  static const json::LenientMembers<SafeAVDBrokerProfile> t{
      json::Plain<&SafeAVDBrokerProfile::ID>("id"),
      json::Plain<&SafeAVDBrokerProfile::SchemaVersion>("schemaVersion"),
      json::Plain<&SafeAVDBrokerProfile::Provider>("provider"),
      json::Plain<&SafeAVDBrokerProfile::Name>("name"),
      json::Plain<&SafeAVDBrokerProfile::Endpoint>("endpoint"),
      json::Plain<&SafeAVDBrokerProfile::UpdatedAt>("updatedAt"),
      json::ThreeState<&SafeAVDBrokerProfile::Deleted>("deleted"),
      json::Plain<&SafeAVDBrokerProfile::Credentials>("credentials"),
  };
  return t;
}

const json::LenientMembers<SafeWindows365BrokerProfile>& SafeWindows365BrokerProfile::Members() {
  static const json::LenientMembers<SafeWindows365BrokerProfile> t{
      json::Plain<&SafeWindows365BrokerProfile::ID>("id"),
      json::Plain<&SafeWindows365BrokerProfile::SchemaVersion>("schemaVersion"),
      json::Plain<&SafeWindows365BrokerProfile::Provider>("provider"),
      json::Plain<&SafeWindows365BrokerProfile::Name>("name"),
      json::Plain<&SafeWindows365BrokerProfile::Endpoint>("endpoint"),
      json::Plain<&SafeWindows365BrokerProfile::UpdatedAt>("updatedAt"),
      json::ThreeState<&SafeWindows365BrokerProfile::Deleted>("deleted"),
      json::Plain<&SafeWindows365BrokerProfile::Credentials>("credentials"),
  };
  return t;
}

const json::LenientUnion<SafeBrokerProfile>& SafeBrokerProfile::Union() {
  static const json::LenientUnion<SafeBrokerProfile> u{
      "provider",
      {
          json::Branch<&SafeBrokerProfile::Proxmox>("proxmox"),
          json::Branch<&SafeBrokerProfile::AVD>("avd"),
          json::Branch<&SafeBrokerProfile::Windows365>("windows365"),
      },
      ErrUnknownSafeBrokerProfile,
      ErrInvalidSafeBrokerProfile,
      nullptr,
  };
  return u;
}

}  // namespace kiv::clients::profile
