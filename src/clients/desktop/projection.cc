#include "clients/desktop/projection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/json/record.h"
#include "base/timefmt/timefmt.h"
#include "clients/accountcomposition/link_runtime.h"
#include "clients/accountcomposition/vault_auto.h"
#include "clients/credentials/records.h"
#include "clients/desktop/display.h"
#include "clients/desktop/domain_failure.h"
#include "clients/desktop/profile_summaries.h"
#include "clients/desktop/session_list.h"
#include "clients/devicelibrary/editor.h"
#include "clients/resolver/resolver.h"
#include "clients/streamsecretpolicy/policy.h"
#include "clients/vault/store/store.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kiv::clients::desktop {

namespace v2 = contract::desktopconnectv2;

const Error& ErrSnapshotCursorExpired() {
  static const Error err = Error::New("SNAPSHOT_CURSOR_EXPIRED");
  return err;
}

namespace {

template <class T>
json::Value AsJSON(const T& v) {
  return json::ToValue(v);
}

template <class T>
bool SameJSON(const T& a, const T& b) {
  return AsJSON(a) == AsJSON(b);
}

template <class T>
bool SameList(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!SameJSON(a[i], b[i])) return false;
  }
  return true;
}

const std::string& SummaryID(const v2::DesktopProfileSummary& s) {
  static const std::string empty;
  if (s.Ssh) return s.Ssh->ID;
  if (s.Vnc) return s.Vnc->ID;
  if (s.Rdp) return s.Rdp->ID;
  if (s.Stream) return s.Stream->ID;
  return empty;
}

// The vault file's state while the vault is closed, examined without following a final link.
std::string ClosedVaultState(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return "locked";
  return errno == ENOENT ? "missing" : "unavailable";
}

// What the SSH summaries need of each vault credential, worked out once a snapshot: the
// credential, whether the credential page lists it, whether it can serve an SSH session now and
// its user name bounded for display.
struct CredentialFacts {
  const profile::CredentialMetadata* metadata = nullptr;
  bool listed = false;
  bool usable = false;
  std::optional<std::string> username;
};
using CredentialIndex = std::unordered_map<std::string_view, CredentialFacts>;

CredentialIndex IndexCredentials(const std::vector<profile::CredentialMetadata>& all,
                                 const std::vector<v2::DesktopCredentialSummary>& listed, Time now) {
  CredentialIndex out;
  out.reserve(all.size());
  for (const profile::CredentialMetadata& m : all) {
    if (m.ID.empty()) continue;  // an empty credential id names none
    CredentialFacts& facts = out[m.ID];  // of two with one id the later stands
    facts.metadata = &m;
    facts.usable = usableCredential(now, m);
    facts.username.reset();
    if (m.Username.has_value()) facts.username = boundedDisplay(m.Username.value(), "", kNameBound);
  }
  for (const v2::DesktopCredentialSummary& c : listed) {
    if (auto found = out.find(c.ID); found != out.end()) found->second.listed = true;
  }
  return out;
}

// The summary of an SSH profile with a direct target, written into `s`.
void SSHSummary(const profile::ConnectionProfile& p, const CredentialIndex& credentials, resolver::SSHResolver& resolve,
                v2::DesktopSshProfileSummary& s) {
  const profile::SSHConnectionProfile& ssh = *p.SSH;
  s.ID = ssh.ID;
  s.Name = boundedDisplay(ssh.Name, kUnnamedProfile, kNameBound);
  s.Host = ssh.Target.Direct->Host;
  s.Port = ssh.Target.Direct->Port;
  if (ssh.Credential.has_value()) s.CredentialID = ssh.Credential.value().CredentialID;
  const CredentialFacts* credential = nullptr;
  if (!s.CredentialID.empty()) {
    if (auto found = credentials.find(s.CredentialID); found != credentials.end()) credential = &found->second;
  }
  if (credential && credential->username) s.Username = *credential->username;
  s.HostKeyPolicy = "prompt";
  s.KnownHostsScope = "app";
  if (ssh.Settings.SSH.has_value()) {
    const auto& settings = ssh.Settings.SSH.value();
    if (settings.HostKeyPolicy.has_value()) s.HostKeyPolicy = settings.HostKeyPolicy.value();
    if (settings.KnownHostsScope.has_value()) s.KnownHostsScope = settings.KnownHostsScope.value();
  }
  s.Available = true;
  if (Status resolved = resolve.Check(p); !resolved) {
    s.Available = false;
    s.UnavailableCode = domainFailure(resolved.error()).Code;
  }
  if (!credential || !credential->listed || !credential->usable) {
    s.Available = false;
    s.UnavailableCode = "CREDENTIAL_UNAVAILABLE";
  }
  if (!s.Available) s.Host = boundedDisplay(s.Host, kInvalidTarget, kHostBound);
  s.MigrationReview = false;
}

}  // namespace

bool projectableCredentialUsername(std::string_view text) {
  if (text.empty()) return false;
  std::size_t runes = 0;
  std::int32_t i = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
    if (++runes > kNameBound) return false;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    const auto category = u_charType(c);
    if (category == U_FORMAT_CHAR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR) return false;
  }
  return true;
}

bool usableCredential(Time now, const profile::CredentialMetadata& m) {
  const std::string& kind = m.Kind;
  if (kind != credentials::kKindPassword && kind != credentials::kKindSSHKey) return false;
  if (kind == credentials::kKindPassword) {
    if (!m.Username.has_value() || !projectableCredentialUsername(m.Username.value())) return false;
  } else if (m.Username.has_value() && !m.Username.value().empty() &&
             !projectableCredentialUsername(m.Username.value())) {
    return false;
  }
  if (m.Domain.has_value() && !m.Domain.value().empty()) return false;
  if (m.ExpiresAt.has_value()) {
    Result<Time> expires = timefmt::Parse(m.ExpiresAt.value());
    if (!expires || !(*expires > now)) return false;
  }
  return true;
}

v2::DesktopCredentialSummary credentialSummary(Time now, const profile::CredentialMetadata& m) {
  v2::DesktopCredentialSummary s;
  if (usableCredential(now, m)) s.EligibleProviders.push_back("ssh");
  const bool vnc = credentials::UsableVNC(now, m);
  if (vnc) s.EligibleProviders.push_back("vnc");
  if (credentials::UsableRDP(now, m)) s.EligibleProviders.push_back("rdp");
  s.ID = m.ID;
  s.Name = boundedDisplay(m.Name, kUnnamedCredential, kNameBound);
  s.UpdatedAt = m.UpdatedAt;
  if (vnc) {
    s.Kind = "password";
    s.Usage = "vnc";
    return s;
  }
  s.Kind = m.Kind;
  s.Username = boundedDisplay(m.Username.has_value() ? m.Username.value() : std::string(), "", kNameBound);
  return s;
}

std::string timestamp(Time t) {
  const Time floored = Time::FromUnixMillis(t.UnixMillis());
  std::string seconds = timefmt::FormatSeconds(floored);  // "2006-01-02T15:04:05Z"
  const std::int64_t ms = floored.UnixMillis() - floored.UnixSeconds() * 1000;
  char fraction[32];  // ".123Z", with room for any value of the type
  std::snprintf(fraction, sizeof(fraction), ".%03lldZ", static_cast<long long>(ms));
  seconds.pop_back();
  return seconds + fraction;
}

Projection::Projection(DomainHost& host, LibraryReader library, Clock& clock)
    : host_(host),
      library_(std::move(library)),
      clock_(clock),
      snapshot_ids_([&clock] { return devicelibrary::NewID(clock.Now()); }) {}

Projection::projectionState& Projection::StateLocked(const std::shared_ptr<Document>& document) {
  return states[document];
}

v2::DesktopCapabilities Projection::capabilities() {
  Runtime& rt = host_.runtime();
  v2::DesktopCapabilities c;
  c.Revision = 1;
  const bool configured = rt.providers.Configured();
  const bool ssh = configured && rt.providers.Allows("ssh");
  const bool vnc = configured && rt.providers.Allows("vnc") && rt.VNC != nullptr;
  const Runtime::RDPStateResult rdp = rt.RDPState();
  const bool rdp_offered = configured && rt.providers.Allows("rdp") && rdp.usable && rdp.canvas != nullptr;
  if (ssh) c.RemoteSessionProviders.push_back("ssh");
  if (vnc) c.RemoteSessionProviders.push_back("vnc");
  if (rdp_offered) c.RemoteSessionProviders.push_back("rdp");
  c.NativeInteractions = {"vault.create", "vault.unlock", "credential.password.create", "credential.sshKey.create",
                          "credential.vncPassword.create"};
  if (rt.vaultAuto) {
    c.NativeInteractions.push_back("vault.automatic");
    c.NativeInteractions.push_back("vault.manual");
  }
  c.TerminalAttach = ssh && rt.Terminal != nullptr;
  if (vnc) c.VncAttach = true;
  if (rdp_offered) c.RdpCanvas = true;
  return c;
}

v2::DesktopVaultStatus Projection::VaultStatus(std::uint64_t epoch, bool open, bool transition) {
  Runtime& rt = host_.runtime();
  v2::DesktopVaultStatus s;
  s.AccessDeviceProtection = accountcomposition::accessDeviceProtectionStatus(rt);
  if (rt.streamSecretPolicy && !streamsecretpolicy::Policy::SnapshotOf(rt.streamSecretPolicy.get()).Warnings.empty()) {
    s.StreamProtectionWarning = "crash-dumps";
  }
  s.Epoch = static_cast<std::int64_t>(epoch);
  s.State = open ? "unlocked" : ClosedVaultState(rt.vaultPath);
  s.InteractionInProgress = rt.interacting.load() || transition;
  if (std::optional<accountcomposition::DesktopVaultAutoStatus> automatic = accountcomposition::vaultAutoStatus(rt)) {
    s.AutoUnlock = v2::DesktopVaultAutoStatus{automatic->State, automatic->Mechanism, automatic->Reason};
  }
  return s;
}

Result<std::int64_t> Projection::ListCredentials(std::uint64_t epoch, Time now, DeviceResult& out,
                                                 std::uint64_t& began, std::uint64_t& ended) {
  Runtime& rt = host_.runtime();
  began = listing_tickets_.fetch_add(1) + 1;
  Result<credentials::VersionedCredentials> listed = credentials::ListVersioned(rt.Vault.get(), epoch);
  ended = listing_tickets_.fetch_add(1) + 1;
  if (!listed) return Fail(listed.error());
  out.all = std::move(listed->Credentials);
  for (const auto& m : out.all) {
    if (m.Kind == credentials::kKindPassword || m.Kind == credentials::kKindSSHKey) {
      out.page.Credentials.push_back(credentialSummary(now, m));
    }
  }
  std::sort(out.page.Credentials.begin(), out.page.Credentials.end(),
            [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return static_cast<std::int64_t>(listed->Revision);
}

Result<Projection::DeviceResult> Projection::deviceProjectionLocked(const std::shared_ptr<Document>& document,
                                                                   Prebuilt* pre) {
  Runtime& rt = host_.runtime();
  if (Status admitted = rt.admit(document); !admitted) return Fail(admitted.error());
  projectionState& state = StateLocked(document);
  const vault::ServiceState before = rt.Vault ? rt.Vault->State() : vault::ServiceState{};
  v2::DesktopVaultStatus status = VaultStatus(before.Epoch, before.Unlocked, before.Busy);
  {
    v2::DesktopVaultStatus previous = state.device.Vault;
    const std::int64_t previous_revision = previous.Revision;
    previous.Revision = 0;
    const bool changed = !SameJSON(previous, status) || before.Epoch != state.deviceEpoch;
    status.Revision = changed ? previous_revision + 1 : previous_revision;
  }
  DeviceResult out;
  std::optional<std::int64_t> device_revision = state.device.DeviceRevision;
  std::uint64_t listing_ended = state.listing_ended_ticket;
  const Time now = clock_.Now();
  // A listing that began before the page's current one had been read may be the older of the
  // two: it is listed again here, where no listing can be older than one already taken.
  if (before.Unlocked && pre && pre->listed && pre->epoch == before.Epoch && pre->began > state.listing_ended_ticket) {
    out = std::move(pre->device);
    device_revision = pre->device_revision;
    listing_ended = pre->ended;
    pre->taken = true;
  } else if (before.Unlocked) {
    std::uint64_t began = 0;
    Result<std::int64_t> listed = ListCredentials(before.Epoch, now, out, began, listing_ended);
    if (!listed) return Fail(listed.error());
    device_revision = *listed;
  }
  if (Status admitted = rt.admit(document); !admitted) return Fail(admitted.error());
  const vault::ServiceState after = rt.Vault ? rt.Vault->State() : vault::ServiceState{};
  if (after.Epoch != before.Epoch || after.Unlocked != before.Unlocked) return Fail(vault::ErrLocked());
  out.page.DeviceRevision = device_revision;
  out.page.Revision = state.device.Revision;
  if (device_revision != state.device.DeviceRevision || out.page.Credentials != state.device.Credentials ||
      before.Epoch != state.deviceEpoch || status.Revision != state.device.Vault.Revision) {
    ++out.page.Revision;
  }
  out.page.Vault = status;
  state.device = out.page;
  state.deviceEpoch = before.Epoch;
  state.listing_ended_ticket = listing_ended;
  state.credentials = out.page.Credentials;
  return out;
}

Result<v2::DesktopCredentialPage> Projection::DeviceProjection(const std::shared_ptr<Document>& document) {
  auto lock = host_.LockProjection();
  Result<DeviceResult> device = deviceProjectionLocked(document);
  if (!device) return Fail(device.error());
  return std::move(device->page);
}

std::vector<v2::DesktopHostKeyPrompt> Projection::prompts(const std::shared_ptr<Document>& document) {
  std::vector<v2::DesktopHostKeyPrompt> out;
  Runtime& rt = host_.runtime();
  if (!rt.Prompts) return out;
  for (const prompts::Prompt& p : rt.Prompts->Snapshot(document->ID, document->Epoch)) {
    if (p.Certificate) continue;
    v2::DesktopHostKeyPrompt h;
    h.PromptId = p.ID;
    h.SessionId = p.owner.Session;
    h.Generation = static_cast<std::int64_t>(p.owner.Generation);
    h.Host = p.Request.Host;
    h.Port = p.Request.Port;
    h.Algorithm = p.Request.Algorithm;
    h.Sha256Fingerprint = p.Request.SHA256Fingerprint;
    if (!p.Request.PreviousFingerprint.empty()) {
      h.Change = "changed";
      h.PreviousFingerprint = p.Request.PreviousFingerprint;
    } else {
      h.Change = "unknown";
    }
    h.CreatedAt = timestamp(p.CreatedAt);
    h.ExpiresAt = timestamp(p.ExpiresAt);
    out.push_back(std::move(h));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.PromptId < b.PromptId; });
  return out;
}

Result<v2::DesktopSnapshot> Projection::snapshot(const std::shared_ptr<Document>& document, bool full) {
  Runtime& rt = host_.runtime();
  if (Status admitted = rt.admit(document); !admitted) return Fail(admitted.error());
  if (reload_offers_) reload_offers_(document);
  const std::uint64_t vaultEpoch = rt.Vault ? rt.Vault->State().Epoch : 0;
  LibraryRead read = library_ ? library_(document) : LibraryRead{{}, 0, Error::New("library unavailable")};
  Prebuilt pre = Prebuild(document, read);
  if (after_prebuild_) after_prebuild_();
  auto lock = host_.LockProjection();
  return snapshotLocked(document, vaultEpoch, read, full, &pre);
}

Projection::Prebuilt Projection::Prebuild(const std::shared_ptr<Document>& document, const LibraryRead& read) {
  Runtime& rt = host_.runtime();
  Prebuilt pre;
  const vault::ServiceState state = rt.Vault ? rt.Vault->State() : vault::ServiceState{};
  if (!state.Unlocked) return pre;
  const Time now = clock_.Now();
  Result<std::int64_t> listed = ListCredentials(state.Epoch, now, pre.device, pre.began, pre.ended);
  if (!listed) return pre;  // the snapshot lists again under the lock and answers its own error
  pre.listed = true;
  pre.epoch = state.Epoch;
  pre.device_revision = *listed;
  if (read.Err) return pre;
  const Runtime::RDPStateResult rdp = rt.RDPState();
  pre.rdp_usable = rdp.usable;
  pre.rdp_canvas = rdp.canvas != nullptr;
  Summarise(document, read, pre.device, rdp, now, pre.profiles);
  pre.summarised = true;
  return pre;
}

void Projection::Summarise(const std::shared_ptr<Document>& document, const LibraryRead& read,
                           const DeviceResult& device, const Runtime::RDPStateResult& rdp, Time now,
                           std::vector<v2::DesktopProfileSummary>& out) {
  Runtime& rt = host_.runtime();
  CredentialsByID by_id;
  for (const profile::CredentialMetadata& m : device.all) by_id[m.ID] = m;
  // No native engine and no link sessions here: RDP summaries are unavailable, and a VNC
  // summary is available only for a direct target while the VNC attach server runs.
  const bool rdp_usable = rdp.usable && rdp.canvas && rt.router.Check(providers::kRDP);
  const bool vnc_usable = rt.VNC && rt.router.Check(providers::kVNC);
  out.reserve(read.Value.Profiles.size());
  resolver::SSHResolver resolve;
  const CredentialIndex ssh_credentials = IndexCredentials(device.all, device.page.Credentials, now);
  // Each summary is written in place at the end of the list; a profile that is not listed
  // takes its entry back.
  for (const profile::ConnectionProfile& p : read.Value.Profiles) {
    v2::DesktopProfileSummary& summary = out.emplace_back();
    if (p.Stream || p.NativePredecessorStream) {
      // Without an account library render every stream profile needs resaving.
      summary.Stream = projectStreamProfile(p, false, static_cast<bool>(p.Stream));
      summary.Stream->MigrationReview = false;
      summary.Stream->HostOfflineLastTime = false;
      summary.Stream->RuriRecovery = profileRuriRecovery(rt, document, summary.Stream->ID);
    } else if (p.RDP && (p.RDP->Target.Direct || p.RDP->Target.Ruri)) {
      summary.Rdp = projectRDPProfile(p, by_id, rdp_usable && !p.RDP->Target.Ruri, now);
      summary.Rdp->MigrationReview = false;
      if (p.RDP->Target.Ruri) {
        summary.Rdp->HostOfflineLastTime = false;
        summary.Rdp->RuriRecovery = profileRuriRecovery(rt, document, summary.Rdp->ID);
      }
    } else if (p.VNC && (p.VNC->Target.Direct || p.VNC->Target.Ruri)) {
      summary.Vnc = projectVNCProfile(p, by_id, vnc_usable && !p.VNC->Target.Ruri, now);
      summary.Vnc->MigrationReview = false;
      summary.Vnc->HostOfflineLastTime = false;
      if (p.VNC->Target.Ruri) summary.Vnc->RuriRecovery = profileRuriRecovery(rt, document, summary.Vnc->ID);
    } else if (p.SSH && !p.RDP && !p.VNC && p.SSH->Target.Direct) {
      SSHSummary(p, ssh_credentials, resolve, summary.Ssh.emplace());
    } else {
      out.pop_back();
    }
  }
  // A library kept in id order (the usual case) needs no moves.
  const auto id_order = [](const auto& a, const auto& b) { return SummaryID(a) < SummaryID(b); };
  if (!std::is_sorted(out.begin(), out.end(), id_order)) std::sort(out.begin(), out.end(), id_order);
}

Result<v2::DesktopSnapshot> Projection::snapshotLocked(const std::shared_ptr<Document>& document,
                                                       std::uint64_t vaultEpoch, const LibraryRead& read, bool full,
                                                       Prebuilt* pre) {
  Runtime& rt = host_.runtime();
  if (Status admitted = rt.admit(document); !admitted) return Fail(admitted.error());
  const Runtime::RDPStateResult rdp = rt.RDPState();
  projectionState& state = StateLocked(document);
  ++state.diagnosticSequence;
  // This Document's own state stays even when it no longer reads as current since its admission
  // (`state` refers to it, and a currentness that reads false once may read true at the next
  // admission); a later snapshot's sweep removes it.
  for (auto it = states.begin(); it != states.end();) {
    it = it->first == document || it->first->Current() ? std::next(it) : states.erase(it);
  }

  v2::DesktopSnapshot snap;
  snap.Capabilities = capabilities();
  Result<DeviceResult> device = deviceProjectionLocked(document, pre);
  if (!device) return Fail(device.error());
  snap.Credentials = device->page;
  snap.Vault = device->page.Vault;

  const v2::DesktopSnapshot& previous = state.snapshot;
  snap.Library.Status = "unavailable";
  snap.Library.Revision = previous.Library.Revision;
  const bool unlocked = snap.Vault.State == "unlocked";
  if (!read.Err || unlocked) {
    std::optional<Error> err = read.Err;
    const bool selector = [&] {
      rt.mu.Lock();
      const bool installed = rt.libraryScopes != nullptr;
      rt.mu.Unlock();
      return installed;
    }();
    if (!err && !selector && snap.Vault.Epoch && vaultEpoch != static_cast<std::uint64_t>(*snap.Vault.Epoch)) {
      err = vault::ErrLocked();
    }
    if (err) {
      snap.Library.UnavailableCode = "LIBRARY_UNAVAILABLE";
    } else {
      snap.Library.Status = "available";
      snap.Library.Revision = static_cast<std::int64_t>(read.Revision);
      if (pre && pre->taken && pre->summarised && pre->rdp_usable == rdp.usable &&
          pre->rdp_canvas == (rdp.canvas != nullptr)) {
        snap.Library.Profiles = std::move(pre->profiles);
      } else {
        Summarise(document, read, *device, rdp, clock_.Now(), snap.Library.Profiles);
      }
    }
  }

  if (!previous.Library.SnapshotId.empty() && snap.Library.Revision == previous.Library.Revision &&
      snap.Library.Status == previous.Library.Status && snap.Library.Profiles == state.profiles) {
    snap.Library.SnapshotId = previous.Library.SnapshotId;
  } else {
    Result<std::string> id = snapshot_ids_();
    if (!id) return Fail(id.error());
    snap.Library.SnapshotId = *id;
  }
  snap.Prompts = prompts(document);
  snap.Sessions.Revision = previous.Sessions.Revision;
  SessionListView view;
  view.canvas_host = rdp.canvas != nullptr;
  view.audioControl = host_.audioControl.load();
  view.diagnosticSequence = state.diagnosticSequence;
  snap.Sessions.Sessions = ProjectSessions(rt, document, snap.Prompts, view);
  if (!SameList(snap.Sessions.Sessions, previous.Sessions.Sessions)) ++snap.Sessions.Revision;

  // The state keeps the complete lists; the paged snapshot keeps the first page of each, and a
  // cursor the rest, copied only when a new cursor is stored.
  std::optional<v2::DesktopSnapshot> full_form;
  if (full) full_form = snap;
  std::vector<v2::DesktopProfileSummary> first_profiles;
  if (snap.Library.Profiles.size() > kPageSize) {
    first_profiles.assign(snap.Library.Profiles.begin(), snap.Library.Profiles.begin() + kPageSize);
  }
  state.profiles = std::move(snap.Library.Profiles);
  state.credentials = snap.Credentials.Credentials;

  if (state.profiles.size() > kPageSize) {
    snap.Library.Profiles = std::move(first_profiles);
    pageCursor record;
    record.revision = static_cast<std::uint64_t>(snap.Library.Revision);
    record.snapshotID = snap.Library.SnapshotId;
    record.kind = "library";
    const std::vector<v2::DesktopProfileSummary>& all = state.profiles;
    snap.Library.NextCursor =
        host_.cursorLocked(document, previous.Library.NextCursor, std::move(record), [&all](pageCursor& r) {
          r.profiles.assign(all.begin() + kPageSize, all.end());
        });
    if (!snap.Library.NextCursor) return Fail(ErrSnapshotCursorExpired());
  } else {
    snap.Library.Profiles = state.profiles;
  }
  if (snap.Credentials.Credentials.size() > kPageSize) {
    pageCursor record;
    record.revision = static_cast<std::uint64_t>(snap.Credentials.Revision);
    record.kind = "credentials";
    record.deviceEpoch = state.deviceEpoch;
    const std::vector<v2::DesktopCredentialSummary>& all = state.credentials;
    snap.Credentials.Credentials.resize(kPageSize);
    snap.Credentials.NextCursor =
        host_.cursorLocked(document, previous.Credentials.NextCursor, std::move(record), [&all](pageCursor& r) {
          r.credentials.assign(all.begin() + kPageSize, all.end());
        });
    if (!snap.Credentials.NextCursor) return Fail(ErrSnapshotCursorExpired());
  }
  state.snapshot = snap;
  if (full_form) return std::move(*full_form);
  return snap;
}

Result<v2::DesktopReplyResult> Projection::page(const std::shared_ptr<Document>& document, const std::string& command,
                                                const std::optional<std::string>& cursor, std::int64_t limit) {
  if (limit < 1 || limit > kMaxPageLimit) return Fail(resolver::ErrInvalidSSHProfile());
  const bool credentials_kind = command == "credentials.list";
  v2::DesktopCredentialPage device_page;
  v2::DesktopLibraryPage library_page;
  std::vector<v2::DesktopProfileSummary> profiles;
  if (credentials_kind) {
    Result<v2::DesktopCredentialPage> p = DeviceProjection(document);
    if (!p) return Fail(p.error());
    device_page = std::move(*p);
  } else {
    Result<v2::DesktopSnapshot> s = snapshot(document, true);
    if (!s) return Fail(s.error());
    library_page = std::move(s->Library);
    device_page = std::move(s->Credentials);
  }
  auto lock = host_.LockProjection();
  auto found = states.find(document);
  if (found == states.end() || !document->Current()) return Fail(ErrSnapshotCursorExpired());
  const projectionState& state = found->second;
  pageCursor work;
  work.document = document;
  work.profiles = library_page.Profiles;
  work.credentials = device_page.Credentials;
  work.revision = static_cast<std::uint64_t>(credentials_kind ? device_page.Revision : library_page.Revision);
  work.snapshotID = library_page.SnapshotId;
  work.kind = credentials_kind ? "credentials" : "library";
  work.deviceEpoch = state.deviceEpoch;
  if (cursor) {
    if (device_page.Vault.State != "unlocked") {
      host_.EraseCursorLocked(*cursor);
      return Fail(ErrSnapshotCursorExpired());
    }
    const pageCursor* held = host_.FindCursorLocked(*cursor);
    bool refused = !held || held->document != document || held->kind != work.kind;
    if (!refused && !credentials_kind) {
      refused = held->snapshotID != library_page.SnapshotId ||
                held->revision != static_cast<std::uint64_t>(library_page.Revision) || library_page.Status == "unavailable";
    }
    if (!refused && credentials_kind) {
      refused = held->deviceEpoch != state.deviceEpoch ||
                held->revision != static_cast<std::uint64_t>(state.device.Revision);
    }
    if (!refused && !(host_.Now() < held->expires)) refused = true;
    if (refused) return Fail(ErrSnapshotCursorExpired());
    work.profiles = held->profiles;
    work.credentials = held->credentials;
    work.revision = held->revision;
    work.snapshotID = held->snapshotID;
    host_.EraseCursorLocked(*cursor);
  }
  const auto size = static_cast<std::size_t>(limit);
  std::optional<std::string> next;
  pageCursor rest = work;
  const std::size_t remaining = credentials_kind ? work.credentials.size() : work.profiles.size();
  if (remaining > size) {
    if (credentials_kind) {
      rest.credentials.erase(rest.credentials.begin(), rest.credentials.begin() + static_cast<std::ptrdiff_t>(size));
      work.credentials.resize(size);
    } else {
      rest.profiles.erase(rest.profiles.begin(), rest.profiles.begin() + static_cast<std::ptrdiff_t>(size));
      work.profiles.resize(size);
    }
    next = host_.cursorLocked(document, std::nullopt, std::move(rest));
    if (!next) return Fail(ErrSnapshotCursorExpired());
  }
  v2::DesktopReplyResult reply;
  if (credentials_kind) {
    v2::DesktopCredentialPage out;
    out.DeviceRevision = device_page.DeviceRevision;
    out.Revision = static_cast<std::int64_t>(work.revision);
    out.Vault = device_page.Vault;
    out.Credentials = std::move(work.credentials);
    out.NextCursor = next;
    reply.Credentials = json::ToValue(out);
  } else {
    v2::DesktopLibraryPage out;
    out.Status = library_page.Status;
    out.UnavailableCode = library_page.UnavailableCode;
    out.Revision = static_cast<std::int64_t>(work.revision);
    out.SnapshotId = work.snapshotID;
    out.Profiles = std::move(work.profiles);
    out.NextCursor = next;
    Result<json::Value> encoded = v2::EncodeDesktopLibraryPage(out);
    if (!encoded) return Fail(encoded.error());
    reply.Library = std::move(*encoded);
  }
  return reply;
}

Result<ProjectionSnapshot> Projection::Parts(const std::shared_ptr<Document>& document) {
  Result<v2::DesktopSnapshot> s = Snapshot(document);
  if (!s) return Fail(s.error());
  ProjectionSnapshot out;
  out.Capabilities = json::ToValue(s->Capabilities);
  Result<json::Value> library = v2::EncodeDesktopLibraryPage(s->Library);
  if (!library) return Fail(library.error());
  out.Library = std::move(*library);
  out.Credentials = json::ToValue(s->Credentials);
  out.Vault = json::ToValue(s->Vault);
  out.Sessions = json::ToValue(s->Sessions);
  out.Prompts = std::move(s->Prompts);
  return out;
}

}  // namespace kiv::clients::desktop
