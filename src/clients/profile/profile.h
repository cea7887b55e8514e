// Connection profiles, templates, provider folder overlays and broker profiles, full and safe.
//
// Each record lists its members once, in the table of its Members() (profile.cc), in writing order.
// Three-state members are json::Field: absent, explicit null or a value.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "clients/profile/scalars.h"
#include "clients/profile/settings.h"
#include "clients/profile/target.h"

namespace kiv::clients::profile {

const Error& ErrUnknownConnectionProfile();  // "unknown ConnectionProfile branch"
const Error& ErrInvalidStreamSchemaVersion();  // "invalid Stream schema version"
const Error& ErrUnknownSafeConnectionProfile();  // "unknown SafeConnectionProfile branch"
const Error& ErrInvalidSafeConnectionProfile();  // "invalid SafeConnectionProfile union"
const Error& ErrUnknownTemplate();  // "unknown Template branch"
const Error& ErrUnknownSafeTemplate();  // "unknown SafeTemplate branch"
const Error& ErrInvalidSafeTemplate();  // "invalid SafeTemplate union"
const Error& ErrUnknownSafeBrokerProfile();  // "unknown SafeBrokerProfile branch"
const Error& ErrInvalidSafeBrokerProfile();  // "invalid SafeBrokerProfile union"
const Error& ErrUnknownProviderFolderOverlay();  // "unknown ProviderFolderOverlay branch"
const Error& ErrUnknownBrokerCacheSync();  // "unknown BrokerCacheSync branch"
const Error& ErrInvalidBrokerCacheSync();  // "invalid BrokerCacheSync union"
const Error& ErrUnknownBrokerTargetEntry();  // "unknown BrokerTargetEntry branch"
const Error& ErrInvalidBrokerTargetEntry();  // "invalid BrokerTargetEntry union"
const Error& ErrUnknownProviderFolderSnapshot();  // "unknown ProviderFolderSnapshot branch"
const Error& ErrInvalidProviderFolderSnapshot();  // "invalid ProviderFolderSnapshot union"

struct SessionBlock {
  std::string Reconnect;
  std::string OnClose;
  Field<profile::Integer> ReconnectAttempts;
  Field<profile::Integer> ReconnectBackoffMS;
  Field<bool> KeepAwake;
  Field<bool> AutoConnectOnStart;
  Field<profile::Integer> IdleDisconnectMin;
  Field<std::string> OpenIn;
  bool operator==(const SessionBlock&) const = default;
  static const json::LenientMembers<SessionBlock>& Members();
};

struct AutomotiveBlock {
  bool Exposed = false;
  std::vector<std::string> AllowedActions;
  bool operator==(const AutomotiveBlock&) const = default;
  static const json::LenientMembers<AutomotiveBlock>& Members();
};

// The members every connection profile form begins with, in order: the target and settings
// types are the form's own.
template <class TargetT, class SettingsT>
struct ProfileHead {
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
  TargetT Target;
  profile::PromptPolicy PromptPolicy;
  Field<profile::Id> TemplateID;
  SettingsT Settings;
  SessionBlock Session;
  AutomotiveBlock Automotive;
  Field<profile::Timestamp> LastConnectedAt;
  profile::NonNegativeInt ConnectCount = 0;
  profile::Timestamp UpdatedAt;
  Field<bool> Deleted;
  bool operator==(const ProfileHead&) const = default;
};

// The members every template form begins with, in order.
template <class SettingsT>
struct TemplateHead {
  profile::Id ID;
  profile::SchemaVersion SchemaVersion = 0;
  profile::ProviderId Provider;
  std::string Name;
  SettingsT Settings;
  profile::Timestamp UpdatedAt;
  Field<bool> Deleted;
  bool operator==(const TemplateHead&) const = default;
};

// The members of every connection profile branch but the current stream one.
struct ConnectionProfileFields : ProfileHead<profile::Target, SettingsDoc> {
  Field<OpaqueObject> SecurityPolicy;
  Field<CredentialRef> Credential;
  bool operator==(const ConnectionProfileFields&) const = default;
  static const json::LenientMembers<ConnectionProfileFields>& Members();
};

// The current stream profile (schema version 2): the eight stream blocks, no stored credential.
struct StreamEphemeralConnectionProfile : ProfileHead<profile::Target, StreamEphemeralSettings> {
  Field<OpaqueObject> SecurityPolicy;
  std::string CredentialSource;
  bool RepairRequired = false;
  bool operator==(const StreamEphemeralConnectionProfile&) const = default;
  static const json::LenientMembers<StreamEphemeralConnectionProfile>& Members();
};

// A profile without its local members: no "securityPolicy", a safe target and safe settings.
struct SafeConnectionProfileFields : ProfileHead<SafeTarget, SafeSettingsDoc> {
  Field<CredentialRef> Credential;
  bool operator==(const SafeConnectionProfileFields&) const = default;
  static const json::LenientMembers<SafeConnectionProfileFields>& Members();
};

struct StreamEphemeralSafeConnectionProfile : ProfileHead<SafeTarget, StreamEphemeralSafeSettings> {
  std::string CredentialSource;
  bool RepairRequired = false;
  bool operator==(const StreamEphemeralSafeConnectionProfile&) const = default;
  static const json::LenientMembers<StreamEphemeralSafeConnectionProfile>& Members();
};

struct RDPConnectionProfile : ConnectionProfileFields {
  bool operator==(const RDPConnectionProfile&) const = default;
};

struct VNCConnectionProfile : ConnectionProfileFields {
  bool operator==(const VNCConnectionProfile&) const = default;
};

struct SSHConnectionProfile : ConnectionProfileFields {
  bool operator==(const SSHConnectionProfile&) const = default;
};

struct StreamConnectionProfile : StreamEphemeralConnectionProfile {
  bool operator==(const StreamConnectionProfile&) const = default;
};

struct ProxmoxConnectionProfile : ConnectionProfileFields {
  bool operator==(const ProxmoxConnectionProfile&) const = default;
};

struct AVDConnectionProfile : ConnectionProfileFields {
  bool operator==(const AVDConnectionProfile&) const = default;
};

struct Windows365ConnectionProfile : ConnectionProfileFields {
  bool operator==(const Windows365ConnectionProfile&) const = default;
};

struct NativePredecessorStreamConnectionProfile : ConnectionProfileFields {
  bool operator==(const NativePredecessorStreamConnectionProfile&) const = default;
};

// One saved connection: a union by "provider", the stream branches told apart by "schemaVersion".
struct ConnectionProfile {
  Ref<RDPConnectionProfile> RDP;
  Ref<VNCConnectionProfile> VNC;
  Ref<SSHConnectionProfile> SSH;
  Ref<StreamConnectionProfile> Stream;
  Ref<ProxmoxConnectionProfile> Proxmox;
  Ref<AVDConnectionProfile> AVD;
  Ref<Windows365ConnectionProfile> Windows365;
  Ref<NativePredecessorStreamConnectionProfile> NativePredecessorStream;
  bool operator==(const ConnectionProfile&) const = default;
  static const json::LenientUnion<ConnectionProfile>& Union();
};

struct RDPSafeConnectionProfile : SafeConnectionProfileFields {
  bool operator==(const RDPSafeConnectionProfile&) const = default;
};

struct VNCSafeConnectionProfile : SafeConnectionProfileFields {
  bool operator==(const VNCSafeConnectionProfile&) const = default;
};

struct SSHSafeConnectionProfile : SafeConnectionProfileFields {
  bool operator==(const SSHSafeConnectionProfile&) const = default;
};

struct StreamSafeConnectionProfile : StreamEphemeralSafeConnectionProfile {
  bool operator==(const StreamSafeConnectionProfile&) const = default;
};

struct ProxmoxSafeConnectionProfile : SafeConnectionProfileFields {
  bool operator==(const ProxmoxSafeConnectionProfile&) const = default;
};

struct AVDSafeConnectionProfile : SafeConnectionProfileFields {
  bool operator==(const AVDSafeConnectionProfile&) const = default;
};

struct Windows365SafeConnectionProfile : SafeConnectionProfileFields {
  bool operator==(const Windows365SafeConnectionProfile&) const = default;
};

struct NativePredecessorStreamSafeConnectionProfile : SafeConnectionProfileFields {
  bool operator==(const NativePredecessorStreamSafeConnectionProfile&) const = default;
};

// The safe form of a connection profile.
struct SafeConnectionProfile {
  Ref<RDPSafeConnectionProfile> RDP;
  Ref<VNCSafeConnectionProfile> VNC;
  Ref<SSHSafeConnectionProfile> SSH;
  Ref<StreamSafeConnectionProfile> Stream;
  Ref<ProxmoxSafeConnectionProfile> Proxmox;
  Ref<AVDSafeConnectionProfile> AVD;
  Ref<Windows365SafeConnectionProfile> Windows365;
  Ref<NativePredecessorStreamSafeConnectionProfile> NativePredecessorStream;
  bool operator==(const SafeConnectionProfile&) const = default;
  static const json::LenientUnion<SafeConnectionProfile>& Union();
};

// A named, reusable set of settings for one provider.
struct TemplateFields : TemplateHead<SettingsDoc> {
  Field<CredentialRef> Credential;
  bool operator==(const TemplateFields&) const = default;
  static const json::LenientMembers<TemplateFields>& Members();
};

struct StreamEphemeralTemplate : TemplateHead<StreamEphemeralSettings> {
  std::string CredentialSource;
  bool RepairRequired = false;
  bool operator==(const StreamEphemeralTemplate&) const = default;
  static const json::LenientMembers<StreamEphemeralTemplate>& Members();
};

struct SafeTemplateFields : TemplateHead<SafeSettingsDoc> {
  Field<CredentialRef> Credential;
  bool operator==(const SafeTemplateFields&) const = default;
  static const json::LenientMembers<SafeTemplateFields>& Members();
};

struct StreamEphemeralSafeTemplate : TemplateHead<StreamEphemeralSafeSettings> {
  std::string CredentialSource;
  bool RepairRequired = false;
  bool operator==(const StreamEphemeralSafeTemplate&) const = default;
  static const json::LenientMembers<StreamEphemeralSafeTemplate>& Members();
};

struct RDPTemplate : TemplateFields {
  bool operator==(const RDPTemplate&) const = default;
};

struct VNCTemplate : TemplateFields {
  bool operator==(const VNCTemplate&) const = default;
};

struct SSHTemplate : TemplateFields {
  bool operator==(const SSHTemplate&) const = default;
};

struct StreamTemplate : StreamEphemeralTemplate {
  bool operator==(const StreamTemplate&) const = default;
};

struct ProxmoxTemplate : TemplateFields {
  bool operator==(const ProxmoxTemplate&) const = default;
};

struct AVDTemplate : TemplateFields {
  bool operator==(const AVDTemplate&) const = default;
};

struct Windows365Template : TemplateFields {
  bool operator==(const Windows365Template&) const = default;
};

struct NativePredecessorStreamTemplate : TemplateFields {
  bool operator==(const NativePredecessorStreamTemplate&) const = default;
};

struct Template {
  Ref<RDPTemplate> RDP;
  Ref<VNCTemplate> VNC;
  Ref<SSHTemplate> SSH;
  Ref<StreamTemplate> Stream;
  Ref<ProxmoxTemplate> Proxmox;
  Ref<AVDTemplate> AVD;
  Ref<Windows365Template> Windows365;
  Ref<NativePredecessorStreamTemplate> NativePredecessorStream;
  bool operator==(const Template&) const = default;
  static const json::LenientUnion<Template>& Union();
};

struct RDPSafeTemplate : SafeTemplateFields {
  bool operator==(const RDPSafeTemplate&) const = default;
};

struct VNCSafeTemplate : SafeTemplateFields {
  bool operator==(const VNCSafeTemplate&) const = default;
};

struct SSHSafeTemplate : SafeTemplateFields {
  bool operator==(const SSHSafeTemplate&) const = default;
};

struct StreamSafeTemplate : StreamEphemeralSafeTemplate {
  bool operator==(const StreamSafeTemplate&) const = default;
};

struct ProxmoxSafeTemplate : SafeTemplateFields {
  bool operator==(const ProxmoxSafeTemplate&) const = default;
};

struct AVDSafeTemplate : SafeTemplateFields {
  bool operator==(const AVDSafeTemplate&) const = default;
};

struct Windows365SafeTemplate : SafeTemplateFields {
  bool operator==(const Windows365SafeTemplate&) const = default;
};

struct NativePredecessorStreamSafeTemplate : SafeTemplateFields {
  bool operator==(const NativePredecessorStreamSafeTemplate&) const = default;
};

struct SafeTemplate {
  Ref<RDPSafeTemplate> RDP;
  Ref<VNCSafeTemplate> VNC;
  Ref<SSHSafeTemplate> SSH;
  Ref<StreamSafeTemplate> Stream;
  Ref<ProxmoxSafeTemplate> Proxmox;
  Ref<AVDSafeTemplate> AVD;
  Ref<Windows365SafeTemplate> Windows365;
  Ref<NativePredecessorStreamSafeTemplate> NativePredecessorStream;
  bool operator==(const SafeTemplate&) const = default;
  static const json::LenientUnion<SafeTemplate>& Union();
};

// The library's own layer over one folder a broker reports; DefaultsT is FolderDefaults in the
// library and SafeFolderDefaults in the sync form.
template <class DefaultsT>
struct OverlayFields {
  profile::Id ID;
  profile::SchemaVersion SchemaVersion = 0;
  profile::ProviderId Provider;
  profile::Id BrokerID;
  profile::Id FolderKey;
  Field<profile::Id> MountFolderID;
  Field<profile::NonNegativeInt> Sort;
  Field<CredentialRef> DefaultCredential;
  DefaultsT Defaults;
  profile::Timestamp UpdatedAt;
  bool operator==(const OverlayFields&) const = default;
  static const json::LenientMembers<OverlayFields>& Members() {
    static const json::LenientMembers<OverlayFields> t{
        json::Plain<&OverlayFields::ID>("id"),
        json::Plain<&OverlayFields::SchemaVersion>("schemaVersion"),
        json::Plain<&OverlayFields::Provider>("provider"),
        json::Plain<&OverlayFields::BrokerID>("brokerId"),
        json::Plain<&OverlayFields::FolderKey>("folderKey"),
        json::ThreeState<&OverlayFields::MountFolderID>("mountFolderId"),
        json::ThreeState<&OverlayFields::Sort>("sort"),
        json::ThreeState<&OverlayFields::DefaultCredential>("defaultCredential"),
        json::Plain<&OverlayFields::Defaults>("defaults"),
        json::Plain<&OverlayFields::UpdatedAt>("updatedAt"),
    };
    return t;
  }
};
using ProviderFolderOverlayFields = OverlayFields<FolderDefaults>;
using SyncProviderFolderOverlayFields = OverlayFields<SafeFolderDefaults>;

struct ProxmoxProviderFolderOverlay : ProviderFolderOverlayFields {
  bool operator==(const ProxmoxProviderFolderOverlay&) const = default;
};

struct AVDProviderFolderOverlay : ProviderFolderOverlayFields {
  bool operator==(const AVDProviderFolderOverlay&) const = default;
};

struct Windows365ProviderFolderOverlay : ProviderFolderOverlayFields {
  bool operator==(const Windows365ProviderFolderOverlay&) const = default;
};

struct ProviderFolderOverlay {
  Ref<ProxmoxProviderFolderOverlay> Proxmox;
  Ref<AVDProviderFolderOverlay> AVD;
  Ref<Windows365ProviderFolderOverlay> Windows365;
  bool operator==(const ProviderFolderOverlay&) const = default;
  static const json::LenientUnion<ProviderFolderOverlay>& Union();
};

// The sync form of an overlay: its defaults are safe settings documents, so the members that stay
// on the device (monitor ids, tunnel profile, proxy command, locale environment, Spice program
// path) do not travel with it.
struct SyncProxmoxProviderFolderOverlay : SyncProviderFolderOverlayFields {
  bool operator==(const SyncProxmoxProviderFolderOverlay&) const = default;
};

struct SyncAVDProviderFolderOverlay : SyncProviderFolderOverlayFields {
  bool operator==(const SyncAVDProviderFolderOverlay&) const = default;
};

struct SyncWindows365ProviderFolderOverlay : SyncProviderFolderOverlayFields {
  bool operator==(const SyncWindows365ProviderFolderOverlay&) const = default;
};

struct SyncProviderFolderOverlay {
  Ref<SyncProxmoxProviderFolderOverlay> Proxmox;
  Ref<SyncAVDProviderFolderOverlay> AVD;
  Ref<SyncWindows365ProviderFolderOverlay> Windows365;
  bool operator==(const SyncProviderFolderOverlay&) const = default;
  static const json::LenientUnion<SyncProviderFolderOverlay>& Union();
};

struct ProxmoxInventorySettings {
  profile::Integer CacheTtlMin = 0;
  bool ShowTemplates = false;
  bool ShowStopped = false;
  std::string GroupBy;
  bool operator==(const ProxmoxInventorySettings&) const = default;
  static const json::LenientMembers<ProxmoxInventorySettings>& Members();
};

struct ProxmoxBrokerEndpoint {
  std::string ApiUrl;
  std::string CertPolicy;
  Field<std::string> PinnedCertificateFingerprint;
  Field<std::string> Realm;
  profile::Target Target;
  ProxmoxInventorySettings Inventory;
  bool operator==(const ProxmoxBrokerEndpoint&) const = default;
  static const json::LenientMembers<ProxmoxBrokerEndpoint>& Members();
};

struct SafeProxmoxBrokerEndpoint {
  std::string ApiUrl;
  std::string CertPolicy;
  Field<std::string> PinnedCertificateFingerprint;
  Field<std::string> Realm;
  profile::SafeTarget Target;
  ProxmoxInventorySettings Inventory;
  bool operator==(const SafeProxmoxBrokerEndpoint&) const = default;
  static const json::LenientMembers<SafeProxmoxBrokerEndpoint>& Members();
};

struct AvdBrokerEndpoint {
  Field<std::string> FeedUrl;
  Field<std::string> TenantId;
  std::string ClientId;
  std::string Cloud;
  profile::Integer FeedRefreshMin = 0;
  bool operator==(const AvdBrokerEndpoint&) const = default;
  static const json::LenientMembers<AvdBrokerEndpoint>& Members();
};

struct Windows365BrokerEndpoint {
  Field<std::string> TenantId;
  std::string ClientId;
  std::string Cloud;
  profile::Integer FeedRefreshMin = 0;
  bool operator==(const Windows365BrokerEndpoint&) const = default;
  static const json::LenientMembers<Windows365BrokerEndpoint>& Members();
};

struct ProxmoxCredentials {
  Field<CredentialRef> TicketCredential;
  Field<CredentialRef> TokenCredential;
  bool operator==(const ProxmoxCredentials&) const = default;
  static const json::LenientMembers<ProxmoxCredentials>& Members();
};

struct CloudCredentials {
  Field<CredentialRef> Credential;
  bool operator==(const CloudCredentials&) const = default;
  static const json::LenientMembers<CloudCredentials>& Members();
};

struct BrokerSyncError {
  std::string Category;
  std::string Code;
  bool Retryable = false;
  bool operator==(const BrokerSyncError&) const = default;
  static const json::LenientMembers<BrokerSyncError>& Members();
};

struct IdleBrokerCacheSync {
  std::string State;
  bool operator==(const IdleBrokerCacheSync&) const = default;
  static const json::LenientMembers<IdleBrokerCacheSync>& Members();
};

struct SyncingBrokerCacheSync {
  std::string State;
  profile::Timestamp StartedAt;
  bool operator==(const SyncingBrokerCacheSync&) const = default;
  static const json::LenientMembers<SyncingBrokerCacheSync>& Members();
};

struct FailedBrokerCacheSync {
  std::string State;
  profile::Timestamp FailedAt;
  BrokerSyncError Error;
  bool operator==(const FailedBrokerCacheSync&) const = default;
  static const json::LenientMembers<FailedBrokerCacheSync>& Members();
};

struct BrokerCacheSync {
  Ref<IdleBrokerCacheSync> Idle;
  Ref<SyncingBrokerCacheSync> Syncing;
  Ref<FailedBrokerCacheSync> Failed;
  bool operator==(const BrokerCacheSync&) const = default;
  static const json::LenientUnion<BrokerCacheSync>& Union();
};

struct ProxmoxInventoryItem {
  profile::Id Id;
  std::string Name;
  std::string Type;
  std::string Node;
  Field<profile::Integer> Vmid;
  Field<std::string> Status;
  Field<bool> Template;
  std::vector<std::string> Tags;
  Field<std::string> Pool;
  Field<double> Cpu;
  Field<double> Mem;
  Field<profile::Integer> Uptime;
  Field<std::string> HaState;
  std::vector<std::string> AvailableConsoleTypes;
  bool operator==(const ProxmoxInventoryItem&) const = default;
  static const json::LenientMembers<ProxmoxInventoryItem>& Members();
};

struct AvdInventoryItem {
  profile::Id Id;
  profile::Id WorkspaceId;
  profile::Id ResourceId;
  std::string Name;
  std::string Alias;
  std::string Kind;
  bool Available = false;
  Field<std::string> Reason;
  bool operator==(const AvdInventoryItem&) const = default;
  static const json::LenientMembers<AvdInventoryItem>& Members();
};

struct Windows365InventoryItem {
  profile::Id Id;
  profile::Id CloudPcId;
  std::string Name;
  Field<std::string> DeviceName;
  bool Available = false;
  Field<std::string> Reason;
  Field<std::string> ProvisioningStatus;
  Field<std::string> PowerState;
  Field<std::string> ProvisioningType;
  bool operator==(const Windows365InventoryItem&) const = default;
  static const json::LenientMembers<Windows365InventoryItem>& Members();
};

struct ProxmoxBrokerTargetEntry {
  profile::ProviderId Provider;
  ProxmoxInventoryItem Item;
  BrokerTarget Target;
  bool operator==(const ProxmoxBrokerTargetEntry&) const = default;
  static const json::LenientMembers<ProxmoxBrokerTargetEntry>& Members();
};

struct AvdBrokerTargetEntry {
  profile::ProviderId Provider;
  AvdInventoryItem Item;
  BrokerTarget Target;
  bool operator==(const AvdBrokerTargetEntry&) const = default;
  static const json::LenientMembers<AvdBrokerTargetEntry>& Members();
};

struct Windows365BrokerTargetEntry {
  profile::ProviderId Provider;
  Windows365InventoryItem Item;
  BrokerTarget Target;
  bool operator==(const Windows365BrokerTargetEntry&) const = default;
  static const json::LenientMembers<Windows365BrokerTargetEntry>& Members();
};

// One discovered target, by "provider".
struct BrokerTargetEntry {
  Ref<ProxmoxBrokerTargetEntry> Proxmox;
  Ref<AvdBrokerTargetEntry> AVD;
  Ref<Windows365BrokerTargetEntry> Windows365;
  bool operator==(const BrokerTargetEntry&) const = default;
  static const json::LenientUnion<BrokerTargetEntry>& Union();
};

struct ProviderFolderIdentity {
  profile::ProviderId Provider;
  profile::Id BrokerId;
  profile::Id FolderKey;
  bool operator==(const ProviderFolderIdentity&) const = default;
  static const json::LenientMembers<ProviderFolderIdentity>& Members();
};

struct ProviderFolderNode {
  ProviderFolderIdentity Identity;
  Field<profile::Id> ParentFolderKey;
  std::string DisplayName;
  profile::NonNegativeInt Sort = 0;
  std::vector<BrokerTargetEntry> Targets;
  bool operator==(const ProviderFolderNode&) const = default;
  static const json::LenientMembers<ProviderFolderNode>& Members();
};

struct ProviderFolderSnapshotFields {
  profile::SchemaVersion SchemaVersion = 0;
  profile::ProviderId Provider;
  profile::Id BrokerId;
  profile::Timestamp ObservedAt;
  std::vector<ProviderFolderNode> Folders;
  bool operator==(const ProviderFolderSnapshotFields&) const = default;
  static const json::LenientMembers<ProviderFolderSnapshotFields>& Members();
};

struct ProxmoxProviderFolderSnapshot : ProviderFolderSnapshotFields {
  bool operator==(const ProxmoxProviderFolderSnapshot&) const = default;
};

struct AVDProviderFolderSnapshot : ProviderFolderSnapshotFields {
  bool operator==(const AVDProviderFolderSnapshot&) const = default;
};

struct Windows365ProviderFolderSnapshot : ProviderFolderSnapshotFields {
  bool operator==(const Windows365ProviderFolderSnapshot&) const = default;
};

// The last discovery result of a broker, by "provider".
struct ProviderFolderSnapshot {
  Ref<ProxmoxProviderFolderSnapshot> Proxmox;
  Ref<AVDProviderFolderSnapshot> AVD;
  Ref<Windows365ProviderFolderSnapshot> Windows365;
  bool operator==(const ProviderFolderSnapshot&) const = default;
  static const json::LenientUnion<ProviderFolderSnapshot>& Union();
};

// What was discovered at a broker; local only. Its snapshot is held in the shape the library
// definitions give stored broker documents: a provider folder snapshot.
struct BrokerDiscoveryCache {
  Field<profile::Timestamp> CachedAt;
  Field<profile::Timestamp> LastSyncedAt;
  BrokerCacheSync Sync;
  Field<ProviderFolderSnapshot> Snapshot;
  bool operator==(const BrokerDiscoveryCache&) const = default;
  static const json::LenientMembers<BrokerDiscoveryCache>& Members();
};

struct ProxmoxBrokerProfile {
  profile::Id ID;
  profile::SchemaVersion SchemaVersion = 0;
  profile::ProviderId Provider;
  std::string Name;
  ProxmoxBrokerEndpoint Endpoint;
  BrokerDiscoveryCache Cache;
  profile::Timestamp UpdatedAt;
  Field<bool> Deleted;
  ProxmoxCredentials Credentials;
  bool operator==(const ProxmoxBrokerProfile&) const = default;
  static const json::LenientMembers<ProxmoxBrokerProfile>& Members();
};

struct AVDBrokerProfile {
  profile::Id ID;
  profile::SchemaVersion SchemaVersion = 0;
  profile::ProviderId Provider;
  std::string Name;
  AvdBrokerEndpoint Endpoint;
  BrokerDiscoveryCache Cache;
  profile::Timestamp UpdatedAt;
  Field<bool> Deleted;
  CloudCredentials Credentials;
  bool operator==(const AVDBrokerProfile&) const = default;
  static const json::LenientMembers<AVDBrokerProfile>& Members();
};

struct Windows365BrokerProfile {
  profile::Id ID;
  profile::SchemaVersion SchemaVersion = 0;
  profile::ProviderId Provider;
  std::string Name;
  Windows365BrokerEndpoint Endpoint;
  BrokerDiscoveryCache Cache;
  profile::Timestamp UpdatedAt;
  Field<bool> Deleted;
  CloudCredentials Credentials;
  bool operator==(const Windows365BrokerProfile&) const = default;
  static const json::LenientMembers<Windows365BrokerProfile>& Members();
};

struct SafeProxmoxBrokerProfile {
  profile::Id ID;
  profile::SchemaVersion SchemaVersion = 0;
  profile::ProviderId Provider;
  std::string Name;
  SafeProxmoxBrokerEndpoint Endpoint;
  profile::Timestamp UpdatedAt;
  Field<bool> Deleted;
  ProxmoxCredentials Credentials;
  bool operator==(const SafeProxmoxBrokerProfile&) const = default;
  static const json::LenientMembers<SafeProxmoxBrokerProfile>& Members();
};

struct SafeAVDBrokerProfile {
  profile::Id ID;
  profile::SchemaVersion SchemaVersion = 0;
  profile::ProviderId Provider;
  std::string Name;
  AvdBrokerEndpoint Endpoint;
  profile::Timestamp UpdatedAt;
  Field<bool> Deleted;
  CloudCredentials Credentials;
  bool operator==(const SafeAVDBrokerProfile&) const = default;
  static const json::LenientMembers<SafeAVDBrokerProfile>& Members();
};

struct SafeWindows365BrokerProfile {
  profile::Id ID;
  profile::SchemaVersion SchemaVersion = 0;
  profile::ProviderId Provider;
  std::string Name;
  Windows365BrokerEndpoint Endpoint;
  profile::Timestamp UpdatedAt;
  Field<bool> Deleted;
  CloudCredentials Credentials;
  bool operator==(const SafeWindows365BrokerProfile&) const = default;
  static const json::LenientMembers<SafeWindows365BrokerProfile>& Members();
};

// A broker profile without its local discovery cache.
struct SafeBrokerProfile {
  Ref<SafeProxmoxBrokerProfile> Proxmox;
  Ref<SafeAVDBrokerProfile> AVD;
  Ref<SafeWindows365BrokerProfile> Windows365;
  bool operator==(const SafeBrokerProfile&) const = default;
  static const json::LenientUnion<SafeBrokerProfile>& Union();
};

}  // namespace kiv::clients::profile
