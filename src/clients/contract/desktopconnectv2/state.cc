#include "clients/contract/desktopconnectv2/state.h"

#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/json/raw.h"
#include "clients/contract/desktopconnectv2/command.h"

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

const json::Limits& ReadLimits() {
  static const json::Limits limits(262144, 64,
                                   json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  return limits;
}

template <class T>
json::Table<T> Lenient(std::vector<json::FieldSpec<T>> fields) {
  return json::Table<T>{std::move(fields), json::UnknownMembers::kIgnore, json::NameMatch::kAsciiCaseInsensitive};
}

template <class T>
Result<T> DecodeValue(const json::Value& value) {
  T out;
  if (Status s = json::DecodeWithTable(T::JsonTable(), value, out, json::Path()); !s) return Fail(s.error());
  return out;
}

// Required and Optional over a member a summary takes from one of its shared bases.
template <class M, class F, class B>
json::FieldSpec<M> Req(std::string name, F B::*member, unsigned flags = 0) {
  return json::Required<M, F>(std::move(name), static_cast<F M::*>(member), flags);
}
template <class M, class F, class B>
json::FieldSpec<M> Opt(std::string name, F B::*member, unsigned flags = json::kOmitEmpty) {
  return json::Optional<M, F>(std::move(name), static_cast<F M::*>(member), flags);
}

// The raw text of the top-level member `name` of an object.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view name) {
  auto members = json::RawMembers(text);
  if (!members) return std::nullopt;
  return json::RawMemberValue(*members, name);
}

Result<DesktopProfileSummary> DecodeSummary(std::string_view text, const json::Value& value) {
  if (!value.is_object()) return Fail(ErrUnknownProfileSummary());
  DesktopProfileSummary out;
  auto take = [&](auto& branch) -> Result<DesktopProfileSummary> {
    using T = typename std::remove_reference_t<decltype(branch)>::value_type;
    auto decoded = DecodeValue<T>(value);
    if (!decoded) return Fail(decoded.error());
    branch = std::move(*decoded);
    return std::move(out);
  };
  if (value.Find("hostKeyPolicy")) return take(out.Ssh);
  if (value.Find("authentication")) return take(out.Vnc);
  if (value.Find("provider")) {
    if (RawMember(text, "provider") == std::optional<std::string_view>("\"stream\"")) return take(out.Stream);
    return take(out.Rdp);
  }
  return Fail(ErrUnknownProfileSummary());
}

}  // namespace

const Error& ErrUnknownProfileSummary() {
  static const Error err = Error::New("unknown desktop profile summary");
  return err;
}

const Error& ErrInvalidSavedRdpWireProfile() {
  static const Error err = Error::New("invalid saved RDP-wire profile");
  return err;
}

const json::Table<DesktopRuriPairing>& DesktopRuriPairing::JsonTable() {
  using M = DesktopRuriPairing;
  static const auto table = Lenient<M>({json::Required("pairedAt", &M::PairedAt),
                                        json::Required("hostSuffix", &M::HostSuffix), json::Required("older", &M::Older)});
  return table;
}

const json::Table<DesktopRuriRecovery>& DesktopRuriRecovery::JsonTable() {
  using M = DesktopRuriRecovery;
  static const auto table = Lenient<M>({json::Optional("origin", &M::Origin, json::kOmitEmpty),
                                        json::Required("state", &M::State), json::Required("reason", &M::Reason)});
  return table;
}

const json::Table<DesktopSshProfileSummary>& DesktopSshProfileSummary::JsonTable() {
  using M = DesktopSshProfileSummary;
  static const auto table = Lenient<M>(
      {Opt<M>("migrationReview", &M::MigrationReview), Req<M>("id", &M::ID),
       Req<M>("name", &M::Name), Req<M>("host", &M::Host), Req<M>("port", &M::Port),
       Req<M>("credentialId", &M::CredentialID), Req<M>("username", &M::Username),
       Req<M>("hostKeyPolicy", &M::HostKeyPolicy), Req<M>("knownHostsScope", &M::KnownHostsScope),
       Req<M>("available", &M::Available),
       Opt<M>("unavailableCode", &M::UnavailableCode)});
  return table;
}

const json::Table<DesktopVncProfileSummary>& DesktopVncProfileSummary::JsonTable() {
  using M = DesktopVncProfileSummary;
  static const auto table = Lenient<M>(
      {Opt<M>("ruriPairing", &M::RuriPairing),
       Opt<M>("hostOfflineLastTime", &M::HostOfflineLastTime),
       Opt<M>("ruriRecovery", &M::RuriRecovery),
       Opt<M>("transport", &M::Transport),
       Opt<M>("migrationReview", &M::MigrationReview), Req<M>("id", &M::ID),
       Req<M>("name", &M::Name), Req<M>("host", &M::Host), Req<M>("port", &M::Port),
       Req<M>("credentialId", &M::CredentialID), Req<M>("encryption", &M::Encryption),
       Req<M>("authentication", &M::Authentication),
       Req<M>("certificateVerification", &M::CertificateVerification), Req<M>("shared", &M::Shared),
       Req<M>("viewOnly", &M::ViewOnly), Req<M>("clipboard", &M::Clipboard),
       Req<M>("available", &M::Available),
       Opt<M>("unavailableCode", &M::UnavailableCode)});
  return table;
}

const json::Table<DesktopRdpProfileSummary>& DesktopRdpProfileSummary::JsonTable() {
  using M = DesktopRdpProfileSummary;
  static const auto table = Lenient<M>(
      {Opt<M>("ruriPairing", &M::RuriPairing),
       Opt<M>("hostOfflineLastTime", &M::HostOfflineLastTime),
       Opt<M>("ruriRecovery", &M::RuriRecovery),
       Opt<M>("transport", &M::Transport),
       Opt<M>("migrationReview", &M::MigrationReview),
       Req<M>("provider", &M::Provider), Req<M>("id", &M::ID), Req<M>("name", &M::Name),
       Req<M>("host", &M::Host), Req<M>("port", &M::Port),
       Req<M>("credentialId", &M::CredentialID), Req<M>("username", &M::Username),
       Req<M>("available", &M::Available),
       Opt<M>("unavailableCode", &M::UnavailableCode)});
  return table;
}

const json::Table<DesktopStreamProfileSummary>& DesktopStreamProfileSummary::JsonTable() {
  using M = DesktopStreamProfileSummary;
  static const auto table = Lenient<M>(
      {Opt<M>("ruriPairing", &M::RuriPairing),
       Opt<M>("hostOfflineLastTime", &M::HostOfflineLastTime),
       Req<M>("credential_source", &M::CredentialSource),
       Opt<M>("ruriRecovery", &M::RuriRecovery),
       Opt<M>("migrationReview", &M::MigrationReview),
       Req<M>("provider", &M::Provider), Req<M>("id", &M::ID), Req<M>("name", &M::Name),
       Req<M>("hostName", &M::HostName), Req<M>("transport", &M::Transport),
       Req<M>("available", &M::Available),
       Opt<M>("unavailableCode", &M::UnavailableCode)});
  return table;
}

const json::Table<DesktopCredentialSummary>& DesktopCredentialSummary::JsonTable() {
  using M = DesktopCredentialSummary;
  static const auto table = Lenient<M>(
      {json::Optional("eligibleProviders", &M::EligibleProviders, json::kOmitEmpty), json::Required("id", &M::ID),
       json::Required("name", &M::Name), json::Required("kind", &M::Kind),
       json::Optional("username", &M::Username, json::kOmitEmpty), json::Optional("usage", &M::Usage, json::kOmitEmpty),
       json::Required("updatedAt", &M::UpdatedAt)});
  return table;
}

Result<DesktopProfileSummary> DecodeDesktopProfileSummary(std::string_view json_text) {
  auto value = json::DecodeStrict(json_text, ReadLimits());
  if (!value) return Fail(value.error());
  return DecodeSummary(json_text, *value);
}

Result<json::Value> EncodeDesktopProfileSummary(const DesktopProfileSummary& s) {
  const int set = (s.Ssh ? 1 : 0) + (s.Vnc ? 1 : 0) + (s.Rdp ? 1 : 0) + (s.Stream ? 1 : 0);
  if (set == 0) return Fail(ErrMissingUnionBranch());
  if (set > 1) return Fail(ErrMultipleUnionBranches());
  if (s.Ssh) return json::ToValue(*s.Ssh);
  if (s.Vnc) return json::ToValue(*s.Vnc);
  if (s.Rdp) return json::ToValue(*s.Rdp);
  return json::ToValue(*s.Stream);
}

Result<DesktopSavedRdpProfile> DecodeDesktopSavedRdpProfile(std::string_view json_text) {
  auto value = json::DecodeStrict(json_text, ReadLimits());
  if (!value) return Fail(value.error());
  if (!value->is_object()) return Fail(ErrInvalidSavedRdpWireProfile());
  DesktopSavedRdpProfile out;
  const json::Value* revision = value->Find("revision");
  const auto n = revision ? revision->ToInt64() : Result<std::int64_t>(Fail(ErrInvalidSavedRdpWireProfile()));
  if (!n) return Fail(ErrInvalidSavedRdpWireProfile());
  out.Revision = *n;
  const std::optional<std::string_view> raw = RawMember(json_text, "profile");
  const json::Value* profile = value->Find("profile");
  if (!raw || !profile) return Fail(ErrInvalidSavedRdpWireProfile());
  auto summary = DecodeSummary(*raw, *profile);
  if (!summary) return Fail(summary.error());
  if (summary->Stream) {
    out.Stream = std::move(summary->Stream);
  } else if (summary->Rdp) {
    out.Rdp = std::move(*summary->Rdp);
  } else {
    return Fail(ErrInvalidSavedRdpWireProfile());
  }
  return out;
}

json::Value EncodeDesktopSavedRdpProfile(const DesktopSavedRdpProfile& saved) {
  json::Object o;
  o.push_back({"revision", json::Value(saved.Revision)});
  o.push_back({"profile", saved.Stream ? json::ToValue(*saved.Stream) : json::ToValue(saved.Rdp)});
  return json::Value(std::move(o));
}

json::Value EncodeDesktopCredentialSummary(const DesktopCredentialSummary& s) {
  json::Value out = json::ToValue(s);
  if (s.Usage == "vnc" || !s.Username.empty()) return out;
  // An SSH-shaped summary always carries "username", also when empty: after "kind".
  json::Object& o = *out.if_object();
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (o[i].name == "kind") {
      o.insert(o.begin() + static_cast<long>(i) + 1, json::Member{"username", json::Value(std::string())});
      break;
    }
  }
  return out;
}

}  // namespace kiv::clients::contract::desktopconnectv2
