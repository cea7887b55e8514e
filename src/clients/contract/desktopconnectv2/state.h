// The desktop-connect v2 state records whose JSON form is not their plain member list: the
// profile summary (a union told apart by which members are present), the saved RDP profile (an
// RDP or a stream summary under one "profile" member) and the credential summary (whose
// "username" an SSH-shaped summary always carries), with the summary records they hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace kiv::clients::contract::desktopconnectv2 {

const Error& ErrUnknownProfileSummary();       // "unknown desktop profile summary"
const Error& ErrInvalidSavedRdpWireProfile();  // "invalid saved RDP-wire profile"

struct DesktopRuriPairing {
  std::string PairedAt;
  std::string HostSuffix;
  bool Older = false;
  static const json::Table<DesktopRuriPairing>& JsonTable();
  bool operator==(const DesktopRuriPairing&) const = default;
};

struct DesktopRuriRecovery {
  std::string Origin;  // left out when empty
  std::string State;
  std::string Reason;
  static const json::Table<DesktopRuriRecovery>& JsonTable();
  bool operator==(const DesktopRuriRecovery&) const = default;
};

// The members every summary has.
struct DesktopSummaryCommon {
  std::optional<bool> MigrationReview;
  std::string ID;
  std::string Name;
  bool Available = false;
  std::string UnavailableCode;
  bool operator==(const DesktopSummaryCommon&) const = default;
};

// The link pairing state of the summaries a link host can serve.
struct DesktopSummaryLinkState {
  std::optional<DesktopRuriPairing> RuriPairing;
  std::optional<bool> HostOfflineLastTime;
  std::optional<DesktopRuriRecovery> RuriRecovery;
  bool operator==(const DesktopSummaryLinkState&) const = default;
};

struct DesktopSshProfileSummary : DesktopSummaryCommon {
  std::string Host;
  std::int64_t Port = 0;
  std::string CredentialID;
  std::string Username;
  std::string HostKeyPolicy;
  std::string KnownHostsScope;
  static const json::Table<DesktopSshProfileSummary>& JsonTable();
  bool operator==(const DesktopSshProfileSummary&) const = default;
};

struct DesktopVncProfileSummary : DesktopSummaryCommon, DesktopSummaryLinkState {
  std::string Transport;
  std::string Host;
  std::int64_t Port = 0;
  std::string CredentialID;
  std::string Encryption;
  std::string Authentication;
  std::string CertificateVerification;
  bool Shared = false;
  bool ViewOnly = false;
  std::string Clipboard;
  static const json::Table<DesktopVncProfileSummary>& JsonTable();
  bool operator==(const DesktopVncProfileSummary&) const = default;
};

struct DesktopRdpProfileSummary : DesktopSummaryCommon, DesktopSummaryLinkState {
  std::string Transport;
  std::string Provider;
  std::string Host;
  std::int64_t Port = 0;
  std::string CredentialID;
  std::string Username;
  static const json::Table<DesktopRdpProfileSummary>& JsonTable();
  bool operator==(const DesktopRdpProfileSummary&) const = default;
};

struct DesktopStreamProfileSummary : DesktopSummaryCommon, DesktopSummaryLinkState {
  std::string CredentialSource;  // "credential_source"
  std::string Provider;
  std::string HostName;
  std::string Transport;
  static const json::Table<DesktopStreamProfileSummary>& JsonTable();
  bool operator==(const DesktopStreamProfileSummary&) const = default;
};

// One summary of the four; exactly one branch is set. The summary records compare member by
// member: each member is written, or left out only when it holds its one empty value, so two
// records encode alike exactly when they compare equal (text members being valid UTF-8).
struct DesktopProfileSummary {
  std::optional<DesktopSshProfileSummary> Ssh;
  std::optional<DesktopVncProfileSummary> Vnc;
  std::optional<DesktopRdpProfileSummary> Rdp;
  std::optional<DesktopStreamProfileSummary> Stream;
  bool operator==(const DesktopProfileSummary&) const = default;
};

// Decoding picks the branch: "hostKeyPolicy" present, SSH; else "authentication", VNC; else a
// "provider" whose raw JSON is exactly "stream" in plain quotes, stream; else any "provider", RDP;
// else ErrUnknownProfileSummary.
Result<DesktopProfileSummary> DecodeDesktopProfileSummary(std::string_view json_text);
// The one set branch as the whole object (ErrMissingUnionBranch, ErrMultipleUnionBranches).
Result<json::Value> EncodeDesktopProfileSummary(const DesktopProfileSummary& summary);

// "revision" and the profile: a stream summary when one is set, otherwise the RDP summary.
struct DesktopSavedRdpProfile {
  std::int64_t Revision = 0;
  std::optional<DesktopStreamProfileSummary> Stream;
  DesktopRdpProfileSummary Rdp;
};

Result<DesktopSavedRdpProfile> DecodeDesktopSavedRdpProfile(std::string_view json_text);
json::Value EncodeDesktopSavedRdpProfile(const DesktopSavedRdpProfile& saved);

struct DesktopCredentialSummary {
  std::vector<std::string> EligibleProviders;  // left out when empty
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string Username;
  std::string Usage;  // left out when empty
  std::string UpdatedAt;
  static const json::Table<DesktopCredentialSummary>& JsonTable();
  bool operator==(const DesktopCredentialSummary&) const = default;
};

// With usage "vnc" "username" is left out when empty; with any other usage it is always written.
json::Value EncodeDesktopCredentialSummary(const DesktopCredentialSummary& summary);

}  // namespace kiv::clients::contract::desktopconnectv2
