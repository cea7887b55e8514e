#include "clients/resolver/resolver.h"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/json/lenient.h"
#include "base/json/value.h"

namespace kiv::clients::resolver {

KIV_DEFINE_SENTINEL(ErrTargetUnavailable, "TARGET_UNAVAILABLE")
KIV_DEFINE_SENTINEL(ErrInvalidSSHProfile, "INVALID_SSH_PROFILE")
KIV_DEFINE_SENTINEL(ErrUnsupportedSSHSetting, "UNSUPPORTED_SSH_SETTING")
KIV_DEFINE_SENTINEL(ErrInvalidVNCProfile, "INVALID_VNC_PROFILE")
KIV_DEFINE_SENTINEL(ErrUnsupportedVNCSetting, "UNSUPPORTED_VNC_SETTING")
KIV_DEFINE_SENTINEL(ErrStreamConfigurationUnavailable, "STREAM_CONFIGURATION_UNAVAILABLE")

const Error& ErrRDPConfigurationUnavailable() {
  static const Error e = Error::Wrap("RDP_CONFIGURATION_UNAVAILABLE: ", ErrUnsupportedSSHSetting());
  return e;
}

const Error& ErrInvalidRDPProfile() {
  static const Error e = Error::Wrap("INVALID_RDP_PROFILE: ", ErrInvalidSSHProfile());
  return e;
}

namespace {

using json::Value;

// ---- Common envelope

template <class P>
bool PromptIfMissing(const P& p) {  // E1
  return p.PromptPolicy == "ifMissing";
}

template <class P>
bool NoInheritance(const P& p) {  // E2
  return !p.FolderID.has_value() && !p.TemplateID.has_value() && !p.SecurityPolicy.has_value();
}

template <class P>
bool NoAutomotive(const P& p) {  // E3
  return !p.Automotive.Exposed && p.Automotive.AllowedActions.empty();
}

bool StrictSession(const profile::SessionBlock& s) {  // S1
  return s.Reconnect == "off" && s.OnClose == "keep" && !s.ReconnectAttempts.present() &&
         !s.ReconnectBackoffMS.present() && !s.KeepAwake.present() && !s.AutoConnectOnStart.present() &&
         !s.IdleDisconnectMin.present() && !s.OpenIn.present();
}

template <class P>
bool Envelope(const P& p) {
  return PromptIfMissing(p) && NoInheritance(p) && NoAutomotive(p);
}

template <class P>
bool DeletedLoose(const P& p) {
  return p.Deleted.has_value() && p.Deleted.value();
}

template <class P>
bool DeletedStrict(const P& p) {
  return p.Deleted.is_null() || DeletedLoose(p);
}

bool RuriForm(const profile::Target& t, std::string_view tag) {
  if (!t.Ruri || t.Direct || t.Broker) return false;
  const profile::RuriTarget& r = *t.Ruri;
  return r.KindValue == "ruri" && r.Tag == tag && !r.DeviceID.empty() && !r.Identity.present() &&
         (!r.LanFirst.present() || (r.LanFirst.has_value() && !r.LanFirst.value()));
}

bool HasCredential(const profile::ConnectionProfileFields& p) {
  return p.Credential.has_value() && !p.Credential.value().CredentialID.empty();
}

bool PortInRange(std::int64_t port) { return port >= 1 && port <= 65535; }

// ---- Settings as JSON

// The record in its stored form, read back as a generic value.
template <class T>
std::optional<Value> AsJSON(const T& record) {
  Result<std::string> text = json::EncodeCanonical(record);
  if (!text) return std::nullopt;
  Result<Value> value = json::DecodeStrict(
      *text, json::Limits(text->size(), json::kMaxDepth, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

bool DeepEqual(const Value& a, const Value& b);

bool ObjectsEqual(const json::Object& a, const json::Object& b) {
  if (a.size() != b.size()) return false;
  for (const json::Member& m : a) {
    const json::Member* found = nullptr;
    for (const json::Member& n : b) {
      if (n.name == m.name) found = &n;
    }
    if (!found || !DeepEqual(m.value, found->value)) return false;
  }
  return true;
}

bool DeepEqual(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::kNull:
      return true;
    case json::Kind::kBool:
      return *a.if_bool() == *b.if_bool();
    case json::Kind::kString:
      return *a.if_string() == *b.if_string();
    case json::Kind::kNumber: {
      Result<double> x = a.ToDouble();
      Result<double> y = b.ToDouble();
      return x && y && *x == *y;
    }
    case json::Kind::kArray: {
      const json::Array& x = *a.if_array();
      const json::Array& y = *b.if_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!DeepEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case json::Kind::kObject:
      return ObjectsEqual(*a.if_object(), *b.if_object());
  }
  return false;
}

// Whether a is a default subset of b: null always is (its member name must still exist in b), a
// non-object must equal b, an object's every member must exist in b as a default subset.
bool DefaultSubset(const Value& a, const Value& b) {
  if (a.is_null()) return true;
  if (!a.is_object()) return DeepEqual(a, b);
  if (!b.is_object()) return false;
  for (const json::Member& m : *a.if_object()) {
    const Value* in_b = b.Find(m.name);
    if (!in_b || !DefaultSubset(m.value, *in_b)) return false;
  }
  return true;
}

bool NullOrEmptyObject(const Value& v) {
  return v.is_null() || (v.is_object() && v.if_object()->empty());
}

bool IsFalse(const Value* v) { return v && v->is_bool() && !*v->if_bool(); }

json::Object Members(std::initializer_list<std::pair<const char*, Value>> members) {
  json::Object out;
  for (const auto& [name, value] : members) out.push_back(json::Member{name, value});
  return out;
}

Value Strings(std::initializer_list<const char*> texts) {
  json::Array out;
  for (const char* t : texts) out.emplace_back(t);
  return Value(std::move(out));
}

Value MakeSSHDefaults(const std::string& policy, const std::string& scope) {
  return Value(Members({
      {"hostKeyPolicy", Value(policy)},
      {"knownHostsScope", Value(scope)},
      {"agent", Value(Members({{"use", Value(false)}, {"forward", Value(false)}}))},
      {"sftp", Value(Members({{"enabled", Value(false)}, {"startDir", Value("")}}))},
      {"keepalive", Value(Members({{"intervalS", Value(30)}, {"maxMissed", Value(3)}}))},
      {"jumpHosts", Value(json::Array{})},
      {"proxyCommand", Value("")},
      {"compression", Value(false)},
      {"certificates", Value(json::Array{})},
      {"authOrder", Strings({"publickey", "keyboard-interactive", "password"})},
      {"term", Value("xterm-256color")},
      {"cols", Value("auto")},
      {"rows", Value("auto")},
      {"scrollback", Value(10000)},
      {"bell", Value("off")},
      {"cursorStyle", Value("block")},
      {"copyOnSelect", Value(false)},
      {"pasteConfirmMultiline", Value(true)},
      {"startupCommand", Value("")},
      {"shell", Value("default")},
      {"localeEnv", Value(json::Object{})},
      {"local", Value(json::Array{})},
      {"remote", Value(json::Array{})},
      {"dynamic", Value(json::Array{})},
      {"x11", Value("off")},
  }));
}

// The defaults of each accepted host key policy and known-hosts scope, made once: a policy or
// scope outside these is refused before the defaults are asked for.
const Value& SSHDefaults(const std::string& policy, const std::string& scope) {
  static const Value kDefaults[3][2] = {
      {MakeSSHDefaults("prompt", "app"), MakeSSHDefaults("prompt", "openssh")},
      {MakeSSHDefaults("strict", "app"), MakeSSHDefaults("strict", "openssh")},
      {MakeSSHDefaults("acceptNew", "app"), MakeSSHDefaults("acceptNew", "openssh")},
  };
  const int row = policy == "prompt" ? 0 : policy == "strict" ? 1 : 2;
  return kDefaults[row][scope == "app" ? 0 : 1];
}

Value MakeSessionDefaults() {
  return Value(Members({
      {"reconnect", Value("off")},
      {"onClose", Value("keep")},
      {"reconnectAttempts", Value(5)},
      {"reconnectBackoffMs", Value(0)},
      {"keepAwake", Value(false)},
      {"autoConnectOnStart", Value(false)},
      {"idleDisconnectMin", Value(0)},
      {"openIn", Value("tab")},
  }));
}

const Value& SessionDefaults() {
  static const Value kDefaults = MakeSessionDefaults();
  return kDefaults;
}

Value FixedVNC(bool shared, bool view_only) {
  return Value(Members({
      {"encryption", Value("require")},
      {"authMethods", Value("vncauth")},
      {"preferredEncodings", Strings({"zrle", "copyrect", "raw"})},
      {"shared", Value(shared)},
      {"viewOnly", Value(view_only)},
  }));
}

Value LinkVNCDefault() {
  return Value(Members({
      {"vnc", FixedVNC(true, false)},
      {"clipboard", Value(Members({{"enabled", Value(false)}, {"files", Value(false)}}))},
  }));
}

bool NoSettingsBlock(const profile::SettingsDoc& s) {
  return !s.Display.present() && !s.Input.present() && !s.Clipboard.present() && !s.Audio.present() &&
         !s.Telemetry.present() && !s.Gateway.present() && !s.Redirect.present() && !s.RDP.present() &&
         !s.VNC.present() && !s.SSH.present() && !s.Kiv.present() && !s.Proxmox.present() && !s.Voice.present();
}

bool NoStreamSettingsBlock(const profile::StreamEphemeralSettings& s) {
  return !s.Display.present() && !s.Input.present() && !s.Clipboard.present() && !s.Audio.present() &&
         !s.Telemetry.present() && !s.Redirect.present() && !s.Kiv.present() && !s.Voice.present();
}

bool OnlyMember(const profile::ConnectionProfile& p, const void* member) {
  const void* present[] = {p.RDP.get(),     p.VNC.get(), p.SSH.get(),        p.Stream.get(),
                           p.Proxmox.get(), p.AVD.get(), p.Windows365.get(), p.NativePredecessorStream.get()};
  for (const void* m : present) {
    if (m && m != member) return false;
  }
  return member != nullptr;
}

// The link check of an RDP-shaped profile (ErrStreamConfigurationUnavailable on any failure).
Result<RuriRDP> ResolveRDPWireRuri(const profile::ConnectionProfileFields& p, std::string_view tag) {
  const Error& err = ErrStreamConfigurationUnavailable();
  if (p.Provider != tag || p.ID.empty() || p.SchemaVersion != 1 || DeletedStrict(p) || !RuriForm(p.Target, tag) ||
      !HasCredential(p)) {
    return Fail(err);
  }
  std::optional<Value> settings = AsJSON(p.Settings);
  if (!settings) return Fail(err);
  for (const json::Member& m : *settings->if_object()) {
    const bool may_be_empty = m.name == "rdp" || m.name == "kiv";
    if (!may_be_empty || !m.value.is_object() || !m.value.if_object()->empty()) return Fail(err);
  }
  if (!Envelope(p) || !StrictSession(p.Session)) return Fail(err);
  return RuriRDP{p.Target.Ruri->DeviceID, p.Credential.value().CredentialID};
}

}  // namespace

bool ValidHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(host.data());
  const auto length = static_cast<int32_t>(host.size());
  bool colon = false, percent = false;
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
    switch (c) {
      case '/': case '\\': case '[': case ']': case '@': case '?': case '#':
        return false;
      default:
        break;
    }
    if (c < 0x80) {
      // ASCII: the controls, DEL and the white space (TAB to CR and the blank).
      if (c <= 0x20 || c == 0x7f) return false;
    } else if (c <= 0x9f || u_isUWhiteSpace(c)) {
      return false;
    }
    colon = colon || c == ':';
    percent = percent || c == '%';
  }
  if (colon) {
    const std::string text(host);
    unsigned char addr[16];
    return inet_pton(AF_INET6, text.c_str(), addr) == 1;
  }
  return !percent;
}

namespace {

// The checks of an SSH profile that come before its settings and session blocks.
Status SSHHead(const profile::ConnectionProfile& profile) {
  if (!profile.SSH) return Fail(ErrTargetUnavailable());
  const profile::SSHConnectionProfile& p = *profile.SSH;
  if (!p.Target.Direct || p.Target.Ruri || p.Target.Broker) return Fail(ErrTargetUnavailable());
  const profile::DirectTarget& direct = *p.Target.Direct;
  if (p.Provider != "ssh" || p.ID.empty() || DeletedLoose(p) || !ValidHost(direct.Host) || !PortInRange(direct.Port) ||
      !HasCredential(p)) {
    return Fail(ErrInvalidSSHProfile());
  }
  if (!Envelope(p)) return Fail(ErrUnsupportedSSHSetting());
  return Ok();
}

// The verdict on an SSH profile's settings and session blocks, which depends on nothing else:
// the host-key policy and known-hosts scope, or the refusal.
Status SSHBlocks(const profile::SettingsDoc& blocks, const profile::SessionBlock& session_block, std::string& policy,
                 std::string& scope) {
  std::optional<Value> settings = AsJSON(blocks);
  if (!settings) return Fail(ErrInvalidSSHProfile());
  for (const json::Member& m : *settings->if_object()) {
    if (m.name != "ssh" && !NullOrEmptyObject(m.value)) return Fail(ErrUnsupportedSSHSetting());
  }
  const Value* ssh = settings->Find("ssh");
  if (!ssh || !ssh->is_object()) return Fail(ErrUnsupportedSSHSetting());
  const Value* agent = ssh->Find("agent");
  if (!agent || !agent->is_object() || !IsFalse(agent->Find("use"))) return Fail(ErrUnsupportedSSHSetting());
  const Value* sftp = ssh->Find("sftp");
  if (!sftp || !sftp->is_object() || !IsFalse(sftp->Find("enabled"))) return Fail(ErrUnsupportedSSHSetting());
  const Value* policy_value = ssh->Find("hostKeyPolicy");
  const Value* scope_value = ssh->Find("knownHostsScope");
  policy = policy_value && policy_value->is_string() ? *policy_value->if_string() : "prompt";
  scope = scope_value && scope_value->is_string() ? *scope_value->if_string() : "app";
  if ((policy != "prompt" && policy != "strict" && policy != "acceptNew") || (scope != "app" && scope != "openssh")) {
    return Fail(ErrInvalidSSHProfile());
  }
  if (!DefaultSubset(*ssh, SSHDefaults(policy, scope))) return Fail(ErrUnsupportedSSHSetting());
  std::optional<Value> session = AsJSON(session_block);
  if (!session) return Fail(ErrInvalidSSHProfile());
  if (session_block.Reconnect != "off" || session_block.OnClose != "keep" ||
      !DefaultSubset(*session, SessionDefaults())) {
    return Fail(ErrUnsupportedSSHSetting());
  }
  return Ok();
}

SSH Resolved(const profile::SSHConnectionProfile& p, std::string policy, std::string scope) {
  return SSH{p.ID,          p.Target.Direct->Host, p.Target.Direct->Port, p.Credential.value().CredentialID,
             std::move(policy), std::move(scope),  "xterm-256color"};
}

}  // namespace

Result<SSH> Resolve(const profile::ConnectionProfile& profile) {
  if (Status head = SSHHead(profile); !head) return Fail(head.error());
  const profile::SSHConnectionProfile& p = *profile.SSH;
  std::string policy, scope;
  if (Status blocks = SSHBlocks(p.Settings, p.Session, policy, scope); !blocks) return Fail(blocks.error());
  return Resolved(p, std::move(policy), std::move(scope));
}

Status SSHResolver::Check(const profile::ConnectionProfile& profile) {
  if (Status head = SSHHead(profile); !head) return head;
  const profile::SSHConnectionProfile& p = *profile.SSH;
  if (!settings_ || !(*settings_ == p.Settings) || !(*session_ == p.Session)) {
    verdict_ = Verdict{};
    if (Status blocks = SSHBlocks(p.Settings, p.Session, verdict_.policy, verdict_.scope); !blocks) {
      verdict_.err = blocks.error();
    }
    settings_ = &p.Settings;
    session_ = &p.Session;
  }
  if (verdict_.err) return Fail(*verdict_.err);
  return Ok();
}

Result<SSH> SSHResolver::Resolve(const profile::ConnectionProfile& profile) {
  if (Status checked = Check(profile); !checked) return Fail(checked.error());
  return Resolved(*profile.SSH, verdict_.policy, verdict_.scope);
}

Result<VNC> ResolveVNC(const profile::ConnectionProfile& profile) {
  if (!OnlyMember(profile, profile.VNC.get())) return Fail(ErrTargetUnavailable());
  const profile::VNCConnectionProfile& p = *profile.VNC;
  const profile::Target& t = p.Target;
  if (t.Broker || bool(t.Direct) == bool(t.Ruri)) return Fail(ErrTargetUnavailable());
  if (p.Provider != "vnc" || p.ID.empty() || DeletedStrict(p) || !HasCredential(p)) return Fail(ErrInvalidVNCProfile());
  VNC out;
  if (t.Ruri) {
    if (p.SchemaVersion != 1 || !RuriForm(t, "vnc")) return Fail(ErrUnsupportedVNCSetting());
    out.RuriRef = t.Ruri->DeviceID;
  } else {
    if (t.Direct->KindValue != "direct" || !ValidHost(t.Direct->Host) || !PortInRange(t.Direct->Port)) {
      return Fail(ErrInvalidVNCProfile());
    }
    out.Host = t.Direct->Host;
    out.Port = t.Direct->Port;
  }
  if (!Envelope(p)) return Fail(ErrUnsupportedVNCSetting());
  std::optional<Value> settings = AsJSON(p.Settings);
  if (!settings) return Fail(ErrInvalidVNCProfile());
  if (t.Ruri && settings->if_object()->size() == 1) {
    const Value* vnc = settings->Find("vnc");
    if (vnc && vnc->is_object() && vnc->if_object()->empty()) *settings = LinkVNCDefault();
  }
  const Value* vnc = settings->Find("vnc");
  if (!vnc || !vnc->is_object()) return Fail(ErrUnsupportedVNCSetting());
  const Value* shared = vnc->Find("shared");
  const Value* view_only = vnc->Find("viewOnly");
  if (!shared || !shared->is_bool() || !view_only || !view_only->is_bool()) return Fail(ErrUnsupportedVNCSetting());
  out.Shared = *shared->if_bool();
  out.ViewOnly = *view_only->if_bool();
  if (!DeepEqual(*vnc, FixedVNC(out.Shared, out.ViewOnly))) return Fail(ErrUnsupportedVNCSetting());
  const Value* clipboard = settings->Find("clipboard");
  if (!clipboard || !clipboard->is_object()) return Fail(ErrUnsupportedVNCSetting());
  const Value* enabled = clipboard->Find("enabled");
  if (!enabled || !enabled->is_bool()) return Fail(ErrUnsupportedVNCSetting());
  if (*enabled->if_bool()) {
    const Value* direction = clipboard->Find("direction");
    if (!direction || !direction->is_string()) return Fail(ErrUnsupportedVNCSetting());
    const std::string& d = *direction->if_string();
    if (d != "both" && d != "toRemote" && d != "toLocal") return Fail(ErrUnsupportedVNCSetting());
    const Value expected(Members({{"enabled", Value(true)}, {"files", Value(false)}, {"direction", Value(d)}}));
    if (!DeepEqual(*clipboard, expected)) return Fail(ErrUnsupportedVNCSetting());
    out.Clipboard = d;
  } else {
    const Value expected(Members({{"enabled", Value(false)}, {"files", Value(false)}}));
    if (!DeepEqual(*clipboard, expected)) return Fail(ErrUnsupportedVNCSetting());
    out.Clipboard = "disabled";
  }
  for (const json::Member& m : *settings->if_object()) {
    if (m.name != "vnc" && m.name != "clipboard" && !NullOrEmptyObject(m.value)) return Fail(ErrUnsupportedVNCSetting());
  }
  std::optional<Value> session = AsJSON(p.Session);
  if (!session) return Fail(ErrInvalidVNCProfile());
  if (!DeepEqual(*session, Value(Members({{"reconnect", Value("off")}, {"onClose", Value("keep")}})))) {
    return Fail(ErrUnsupportedVNCSetting());
  }
  out.ProfileID = p.ID;
  out.CredentialID = p.Credential.value().CredentialID;
  return out;
}

Result<DirectRDP> ResolveDirectRDP(const profile::ConnectionProfile& profile) {
  if (!profile.RDP) return Fail(ErrTargetUnavailable());
  const profile::RDPConnectionProfile& p = *profile.RDP;
  const profile::Target& t = p.Target;
  if (p.Provider != "rdp" || p.ID.empty() || DeletedLoose(p) || !t.Direct || t.Ruri || t.Broker ||
      t.Direct->KindValue != "direct" || !ValidHost(t.Direct->Host) || !PortInRange(t.Direct->Port) ||
      !HasCredential(p)) {
    return Fail(ErrInvalidRDPProfile());
  }
  if (!NoSettingsBlock(p.Settings) || !Envelope(p) || !StrictSession(p.Session)) {
    return Fail(ErrRDPConfigurationUnavailable());
  }
  return DirectRDP{t.Direct->Host, static_cast<std::uint16_t>(t.Direct->Port), p.Credential.value().CredentialID};
}

Result<RuriRDP> ResolveRDPOverRuri(const profile::ConnectionProfile& profile) {
  if (!OnlyMember(profile, profile.RDP.get())) return Fail(ErrRDPConfigurationUnavailable());
  const profile::RDPConnectionProfile copy = *profile.RDP;
  Result<RuriRDP> out = ResolveRDPWireRuri(copy, "rdp");
  if (!out) return Fail(ErrRDPConfigurationUnavailable());
  return out;
}

Result<std::string> ResolveStreamOverRuri(const profile::ConnectionProfile& profile) {
  const Error& err = ErrStreamConfigurationUnavailable();
  if (!OnlyMember(profile, profile.Stream.get())) return Fail(err);
  const profile::StreamConnectionProfile& p = *profile.Stream;
  if (p.RepairRequired || p.SchemaVersion != 2 || p.CredentialSource != "kiv-link-ephemeral-v1" || p.ID.empty() ||
      p.Provider != "stream" || DeletedStrict(p) || !RuriForm(p.Target, "stream") ||
      !NoStreamSettingsBlock(p.Settings) || !Envelope(p) || !StrictSession(p.Session)) {
    return Fail(err);
  }
  return p.Target.Ruri->DeviceID;
}

}  // namespace kiv::clients::resolver
