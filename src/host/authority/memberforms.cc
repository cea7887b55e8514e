// JSON forms of the authority's records in the broker's body and the update state files: members
// under their field names in declaration order, 16- and 32-byte values as arrays of numbers,
// times as RFC 3339 text with the fraction they have, names matched as the body's other records
// match them.
#include "base/timefmt/timefmt.h"
#include "host/authority/authority.h"
#include "host/authority/deps.h"
#include "host/authority/memberforms.h"
#include "host/authority/update.h"

namespace kiv::host::authority {

using machineservice::ConsoleIdentity;
using machineservice::Instance;

namespace {

using json::FieldSpec;
using json::Optional;
using json::Path;
using json::Value;

template <class R>
json::Table<R> Strict(std::vector<FieldSpec<R>> fields) {
  return json::Table<R>{std::move(fields), json::UnknownMembers::kRefuse, json::NameMatch::kAsciiCaseInsensitive};
}

struct InstanceJSON {
  uint32_t PID = 0;
  uint64_t Start = 0;
  static const json::Table<InstanceJSON>& JsonTable() {
    static const json::Table<InstanceJSON> t =
        Strict<InstanceJSON>({Optional("PID", &InstanceJSON::PID), Optional("Start", &InstanceJSON::Start)});
    return t;
  }
};

struct IdentityJSON {
  std::string SID;
  std::string LogonSID;
  uint32_t Session = 0;
  uint64_t Logon = 0;
  static const json::Table<IdentityJSON>& JsonTable() {
    static const json::Table<IdentityJSON> t = Strict<IdentityJSON>(
        {Optional("SID", &IdentityJSON::SID), Optional("LogonSID", &IdentityJSON::LogonSID),
         Optional("Session", &IdentityJSON::Session), Optional("Logon", &IdentityJSON::Logon)});
    return t;
  }
};

template <class R>
FieldSpec<R> InstanceMember(std::string name, Instance R::*member) {
  FieldSpec<R> spec;
  spec.name = std::move(name);
  spec.decode = [member](const Value& in, R& out, const Path& at) -> Status {
    InstanceJSON j;
    Status st = json::DecodeWithTable(InstanceJSON::JsonTable(), in, j, at);
    if (!st) return st;
    out.*member = Instance{j.PID, j.Start};
    return Ok();
  };
  spec.encode = [member](const R& in) {
    const Instance& i = in.*member;
    return json::ToValue(InstanceJSON{i.PID, i.Start});
  };
  return spec;
}

template <class R>
FieldSpec<R> IdentityMember(std::string name, ConsoleIdentity R::*member) {
  FieldSpec<R> spec;
  spec.name = std::move(name);
  spec.decode = [member](const Value& in, R& out, const Path& at) -> Status {
    IdentityJSON j;
    Status st = json::DecodeWithTable(IdentityJSON::JsonTable(), in, j, at);
    if (!st) return st;
    out.*member = ConsoleIdentity{j.SID, j.LogonSID, j.Session, j.Logon};
    return Ok();
  };
  spec.encode = [member](const R& in) {
    const ConsoleIdentity& c = in.*member;
    return json::ToValue(IdentityJSON{c.SID, c.LogonSID, c.Session, c.Logon});
  };
  return spec;
}

}  // namespace

const json::Table<UpdateSettings>& UpdateSettings::JsonTable() {
  static const json::Table<UpdateSettings> t = Strict<UpdateSettings>({
      Optional("Version", &UpdateSettings::Version),
      Optional("InstallationID", &UpdateSettings::InstallationID),
      Optional("Revision", &UpdateSettings::Revision),
      Optional("Channel", &UpdateSettings::Channel),
      Optional("AutoCheck", &UpdateSettings::AutoCheck),
      Optional("AutoDownload", &UpdateSettings::AutoDownload),
      Optional("Install", &UpdateSettings::Install),
      Optional("Principal", &UpdateSettings::Principal),
      Optional("BetaConsentVersion", &UpdateSettings::BetaConsentVersion),
  });
  return t;
}

const json::Table<UpdateRequest>& UpdateRequest::JsonTable() {
  static const json::Table<UpdateRequest> t = [] {
    FieldSpec<UpdateRequest> settings;
    settings.name = "Settings";
    settings.omit_empty = true;
    settings.decode = [](const Value& in, UpdateRequest& out, const Path& at) -> Status {
      UpdateSettings s;
      Status st = json::DecodeWithTable(UpdateSettings::JsonTable(), in, s, at);
      if (!st) return st;
      out.Settings = s;
      return Ok();
    };
    settings.encode = [](const UpdateRequest& in) {
      return in.Settings ? json::ToValue(*in.Settings) : Value();
    };
    settings.is_empty = [](const UpdateRequest& in) { return !in.Settings.has_value(); };
    return Strict<UpdateRequest>({Optional("Action", &UpdateRequest::Action),
                                  Optional("CandidateID", &UpdateRequest::CandidateID), settings});
  }();
  return t;
}

const json::Table<UpdateApproval>& UpdateApproval::JsonTable() {
  static const json::Table<UpdateApproval> t = Strict<UpdateApproval>({
      Optional("InstallationID", &UpdateApproval::InstallationID),
      Optional("CandidateID", &UpdateApproval::CandidateID),
      Optional("PolicyRevision", &UpdateApproval::PolicyRevision),
      TimeMember("ExpiresAt", &UpdateApproval::ExpiresAt),
      Optional("Interrupt", &UpdateApproval::Interrupt),
  });
  return t;
}

const json::Table<UpdateStatus>& UpdateStatus::JsonTable() {
  static const json::Table<UpdateStatus> t = Strict<UpdateStatus>({
      Optional("Version", &UpdateStatus::Version),
      Optional("InstallationID", &UpdateStatus::InstallationID),
      Optional("Settings", &UpdateStatus::Settings),
      Optional("InstalledVersion", &UpdateStatus::InstalledVersion),
      Optional("CandidateID", &UpdateStatus::CandidateID),
      Optional("CandidateVersion", &UpdateStatus::CandidateVersion),
      Optional("Phase", &UpdateStatus::Phase),
      Optional("Reason", &UpdateStatus::Reason),
      Optional("LiveSessions", &UpdateStatus::LiveSessions),
      Optional("Suspended", &UpdateStatus::Suspended),
      Optional("Verified", &UpdateStatus::Verified),
      Optional("DownloadedBytes", &UpdateStatus::DownloadedBytes),
      Optional("TotalBytes", &UpdateStatus::TotalBytes),
      TimeMember("NoticeUntil", &UpdateStatus::NoticeUntil),
      TimeMember("LastCheck", &UpdateStatus::LastCheck),
      Optional("Release", &UpdateStatus::Release),
  });
  return t;
}

const json::Table<MigrationTicket>& MigrationTicket::JsonTable() {
  static const json::Table<MigrationTicket> t = Strict<MigrationTicket>({
      Optional("Version", &MigrationTicket::Version),
      Optional("Action", &MigrationTicket::Action),
      Optional("Mode", &MigrationTicket::Mode),
      Optional("ID", &MigrationTicket::ID),
      Optional("Installation", &MigrationTicket::Installation),
      Optional("Epoch", &MigrationTicket::Epoch),
      IdentityMember("Source", &MigrationTicket::Source),
      InstanceMember("SourceProcess", &MigrationTicket::SourceProcess),
      Optional("PolicyRevision", &MigrationTicket::PolicyRevision),
      Optional("Generation", &MigrationTicket::Generation),
      TimeMember("Deadline", &MigrationTicket::Deadline),
      Optional("Digests", &MigrationTicket::Digests),
  });
  return t;
}

const json::Table<PairAuthorization>& PairAuthorization::JsonTable() {
  static const json::Table<PairAuthorization> t = Strict<PairAuthorization>({
      Optional("stream_id", &PairAuthorization::StreamID),
      Optional("approval_id", &PairAuthorization::ApprovalID),
      Optional("request_digest", &PairAuthorization::RequestDigest),
  });
  return t;
}

const json::Table<DeviceCommand>& DeviceCommand::JsonTable() {
  static const json::Table<DeviceCommand> t = Strict<DeviceCommand>({
      Optional("generation", &DeviceCommand::Generation),
      Optional("requestId", &DeviceCommand::RequestId),
      Optional("action", &DeviceCommand::Action),
      Optional("principal", &DeviceCommand::Principal, json::kOmitEmpty),
      Optional("deviceId", &DeviceCommand::DeviceId, json::kOmitEmpty),
      Optional("enrollmentId", &DeviceCommand::EnrollmentId, json::kOmitEmpty),
      Optional("confirmFingerprint", &DeviceCommand::ConfirmFingerprint, json::kOmitEmpty),
      Optional("cursor", &DeviceCommand::Cursor, json::kOmitEmpty),
  });
  return t;
}

// The device result travels as the link runtime wrote it, under its own member names.
const json::Table<AccessDeviceView>& AccessDeviceView::JsonTable() {
  using V = AccessDeviceView;
  static const json::Table<V> t = Strict<V>({
      Optional("principal", &V::principal),
      Optional("deviceId", &V::device_id),
      Optional("fingerprint", &V::fingerprint),
      Optional("enrollmentId", &V::enrollment_id),
      Optional("label", &V::label),
      Optional("enrolledAt", &V::enrolled_at),
      Optional("currentDevice", &V::current),
      Optional("state", &V::state),
      Optional("pendingSync", &V::pending_sync),
      Optional("canRemove", &V::can_remove),
  });
  return t;
}

const json::Table<DeviceResult>& DeviceResult::JsonTable() {
  using R = DeviceResult;
  static const json::Table<R> t = Strict<R>({
      Optional("localCompleted", &R::LocalCompleted, json::kOmitEmpty),
      Optional("pendingFleetSync", &R::PendingFleetSync, json::kOmitEmpty),
      Optional("requestId", &R::RequestId),
      Optional("devices", &R::Devices),
      Optional("cursor", &R::Cursor),
      Optional("more", &R::More),
      Optional("error", &R::Error),
  });
  return t;
}

const json::Table<DeviceRevokeTicket>& DeviceRevokeTicket::JsonTable() {
  static const json::Table<DeviceRevokeTicket> t = Strict<DeviceRevokeTicket>({
      Optional("ID", &DeviceRevokeTicket::ID),
      Optional("Installation", &DeviceRevokeTicket::Installation),
      Optional("Epoch", &DeviceRevokeTicket::Epoch),
      InstanceMember("Caller", &DeviceRevokeTicket::Caller),
      IdentityMember("Console", &DeviceRevokeTicket::Console),
      Optional("Revision", &DeviceRevokeTicket::Revision),
      Optional("Generation", &DeviceRevokeTicket::Generation),
      TimeMember("Deadline", &DeviceRevokeTicket::Deadline),
      Optional("Command", &DeviceRevokeTicket::Command),
      Optional("Phase", &DeviceRevokeTicket::Phase),
  });
  return t;
}

const json::Table<StreamConsentInfo>& StreamConsentInfo::JsonTable() {
  static const json::Table<StreamConsentInfo> t = Strict<StreamConsentInfo>({
      Optional("Allowed", &StreamConsentInfo::Allowed),
      Optional("Version", &StreamConsentInfo::Version),
      Optional("Revision", &StreamConsentInfo::Revision),
  });
  return t;
}

const json::Table<StreamSASInfo>& StreamSASInfo::JsonTable() {
  static const json::Table<StreamSASInfo> t = Strict<StreamSASInfo>({
      Optional("Support", &StreamSASInfo::Support),
      Optional("Eligible", &StreamSASInfo::Eligible),
      Optional("ControlEpoch", &StreamSASInfo::ControlEpoch),
      Optional("LeaseRemainingMS", &StreamSASInfo::LeaseRemainingMS),
  });
  return t;
}

const json::Table<StreamDesktopSignal>& StreamDesktopSignal::JsonTable() {
  static const json::Table<StreamDesktopSignal> t = Strict<StreamDesktopSignal>({
      Optional("Epoch", &StreamDesktopSignal::Epoch),
      Optional("ValidForMS", &StreamDesktopSignal::ValidForMS),
      Optional("Consent", &StreamDesktopSignal::Consent),
      Optional("SAS", &StreamDesktopSignal::SAS),
      Optional("state", &StreamDesktopSignal::State),
      Optional("attendance", &StreamDesktopSignal::Attendance),
      Optional("generation", &StreamDesktopSignal::Generation),
  });
  return t;
}

}  // namespace kiv::host::authority
