#include <algorithm>

#include "clients/accountgraph/records.h"
#include "clients/library/library.h"
#include "clients/profile/metadata.h"

namespace kiv::clients::library {
namespace {

KIV_DEFINE_SENTINEL(ErrOwnedExisting, "owned existing Ruri computer")

bool LinkTag(std::string_view tag) { return tag == "rdp" || tag == "vnc" || tag == "stream"; }

template <class P>
void FillLinkCommon(P& p, const RuriProfileDraft& d, std::string updated_at) {
  p.ID = d.ID;
  p.SchemaVersion = 1;
  p.Provider = d.Target;
  p.Name = d.Name;
  p.FolderID = json::Field<std::string>::Null();
  p.Target.Ruri.emplace(profile::RuriTarget{"ruri", d.DeviceID, d.Target, {}, {}});
  p.PromptPolicy = "ifMissing";
  p.TemplateID = json::Field<std::string>::Null();
  p.Session.Reconnect = "off";
  p.Session.OnClose = "keep";
  p.ConnectCount = 0;
  p.UpdatedAt = std::move(updated_at);
}

profile::ConnectionProfile NewLinkProfile(const RuriProfileDraft& d, std::string updated_at) {
  profile::ConnectionProfile out;
  if (d.Target == "rdp") {
    profile::RDPConnectionProfile& p = out.RDP.emplace();
    FillLinkCommon(p, d, std::move(updated_at));
    p.Settings.RDP = json::Field<profile::RdpSettings>(profile::RdpSettings{});
  } else if (d.Target == "vnc") {
    profile::VNCConnectionProfile& p = out.VNC.emplace();
    FillLinkCommon(p, d, std::move(updated_at));
    profile::VncSettings vnc;
    vnc.Encryption = json::Field<std::string>("require");
    vnc.AuthMethods = json::Field<std::string>("vncauth");
    vnc.PreferredEncodings = json::Field<std::vector<std::string>>({"zrle", "copyrect", "raw"});
    vnc.Shared = json::Field<bool>(true);
    vnc.ViewOnly = json::Field<bool>(false);
    p.Settings.VNC = json::Field<profile::VncSettings>(std::move(vnc));
    profile::ClipboardBlock clipboard;
    clipboard.Enabled = json::Field<bool>(false);
    clipboard.Files = json::Field<bool>(false);
    p.Settings.Clipboard = json::Field<profile::ClipboardBlock>(std::move(clipboard));
  } else {
    profile::StreamConnectionProfile& p = out.Stream.emplace();
    FillLinkCommon(p, d, std::move(updated_at));
    p.SchemaVersion = 2;
    p.CredentialSource = "kiv-link-ephemeral-v1";
    p.RepairRequired = false;
  }
  return out;
}

std::string HostOf(const std::map<std::string, std::string>& hosts, const std::string& device) {
  auto it = hosts.find(device);
  return it == hosts.end() ? std::string() : it->second;
}

}  // namespace

RuriSaveResult SaveRuriGraph(accountgraph::GraphEditor* editor, std::uint64_t expected_generation,
                             const std::map<std::string, std::string>& paired_hosts, const RuriProfileDraft& draft,
                             const Clock& clock) {
  const RuriSaveResult refused;
  auto* view = dynamic_cast<accountgraph::LibraryView*>(editor);
  if (!editor || !view) return refused;
  if (expected_generation > kMaxRevision || draft.ID.empty() || draft.DeviceID.empty() || !Plain(draft.Name) ||
      !HostID(draft.HostID)) {
    return refused;
  }
  if (!LinkTag(draft.Target)) return refused;
  auto paired = paired_hosts.find(draft.DeviceID);
  if (paired == paired_hosts.end() || paired->second != draft.HostID) return refused;
  auto* resave_checker = dynamic_cast<StreamResaveChecker*>(editor);

  std::vector<RuriNavigation> existing;
  bool found_existing = false;
  accountgraph::LibraryEditResult edited =
      editor->EditLibrary(expected_generation, [&](profile::LibrarySnapshot& snapshot) -> Status {
        std::vector<RuriNavigation> navigation;
        std::vector<std::string> resave;
        for (const profile::ConnectionProfile& p : snapshot.Profiles) {
          Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&p);
          if (!m) return Fail(ErrInvalidLibrary());
          if ((m->Deleted.has_value() && m->Deleted.value()) || !m->Target.Ruri) continue;
          const profile::RuriTarget& link = *m->Target.Ruri;
          const std::string host = HostOf(paired_hosts, link.DeviceID);
          if (!paired_hosts.contains(link.DeviceID) || !HostID(host)) return Fail(ErrInvalidLibrary());
          if (!LinkTag(link.Tag) || link.Tag != m->Provider) return Fail(ErrInvalidLibrary());
          if (host != draft.HostID || link.Tag != draft.Target) continue;
          navigation.push_back(RuriNavigation{m->ID, link.Tag});
          if (draft.Target == "stream") {
            if (!p.Stream) return Fail(ErrInvalidLibrary());
            bool needs = p.Stream->RepairRequired;
            if (!needs && resave_checker) {
              Result<bool> required = resave_checker->StreamResaveRequired(m->ID);
              if (!required) return Fail(required.error());
              needs = *required;
            }
            if (needs) resave.push_back(m->ID);
          }
        }
        if (!resave.empty() && !(resave.size() == 1 && navigation.size() == 1)) return Fail(ErrInvalidLibrary());
        if (!navigation.empty() && resave.empty()) {
          std::sort(navigation.begin(), navigation.end(),
                    [](const RuriNavigation& a, const RuriNavigation& b) { return a.ProfileID < b.ProfileID; });
          existing = std::move(navigation);
          found_existing = true;
          return Fail(ErrOwnedExisting());
        }
        for (const profile::ConnectionProfile& p : snapshot.Profiles) {
          Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&p);
          if (!m || m->ID == draft.ID) return Fail(ErrInvalidLibrary());
        }
        if (!resave.empty()) {
          Result<Removal> removal = RemoveProfile(&snapshot, resave.front());
          if (!removal || !removal->removed) return Fail(ErrInvalidLibrary());
        }
        snapshot.Profiles.push_back(NewLinkProfile(draft, Timestamp(clock)));
        return Ok();
      });

  if (!edited.status) {
    const Error& err = edited.status.error();
    if (Is(err, ErrOwnedExisting()) && found_existing) {
      Result<accountgraph::LibraryRead> current = view->Library();
      if (!current) return refused;
      if (current->Generation != expected_generation) return RuriSaveResult{RuriSaveKind::RuriSaveConflict, {}, {}, 0, {}};
      return RuriSaveResult{RuriSaveKind::RuriSaveExisting, {}, {}, expected_generation, std::move(existing)};
    }
    if (Is(err, accountgraph::ErrGenerationChanged())) return RuriSaveResult{RuriSaveKind::RuriSaveConflict, {}, {}, 0, {}};
    return refused;
  }
  if (edited.generation != expected_generation + 1) return refused;
  return RuriSaveResult{RuriSaveKind::RuriSaveCreated, draft.ID, draft.Target, edited.generation, {}};
}

}  // namespace kiv::clients::library
