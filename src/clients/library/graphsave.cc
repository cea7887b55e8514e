#include <utility>

#include "base/json/lenient.h"
#include "clients/accountgraph/records.h"
#include "clients/credentials/records.h"
#include "clients/library/library.h"
#include "clients/profile/metadata.h"
#include "clients/resolver/resolver.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::clients::library {
namespace {

bool ClipboardText(std::string_view c) { return c == "disabled" || c == "both" || c == "toRemote" || c == "toLocal"; }
bool PortInRange(std::int64_t port) { return port >= 1 && port <= 65535; }

profile::ConnectionProfileFields* BranchFor(profile::ConnectionProfile& p, std::string_view provider) {
  if (provider == "ssh") return p.SSH.get();
  if (provider == "rdp") return p.RDP.get();
  if (provider == "vnc") return p.VNC.get();
  return nullptr;
}

// A draft without a credential stores a null credential member.
void CredentialMember(profile::ConnectionProfile& p, std::string_view provider, const std::string& credential_id) {
  if (credential_id.empty()) BranchFor(p, provider)->Credential = json::Field<profile::CredentialRef>::Null();
}

GraphSaveResult Refuse(const Error& err) {
  GraphSaveResult out;
  out.status = Fail(err);
  return out;
}

// What an edit of the library gives back: its generation, and the profile it saved when it
// committed.
GraphSaveResult Saved(const accountgraph::LibraryEditResult& edited, profile::ConnectionProfile saved) {
  GraphSaveResult out;
  out.generation = edited.generation;
  if (!edited.status) {
    out.status = edited.status;
    return out;
  }
  out.profile = std::move(saved);
  return out;
}

bool SSHFits(const profile::CredentialMetadata& m, const Clock& clock) {
  return m.Username.has_value() && Plain(m.Username.value()) && !(m.Domain.has_value() && !m.Domain.value().empty()) &&
         CredentialNotExpired(m, clock);
}

bool VNCFits(const profile::CredentialMetadata& m, const Clock& clock) {
  return m.Kind == credentials::kKindPassword && !m.Username.present() && !m.Domain.present() &&
         CredentialNotExpired(m, clock);
}

GraphSaveResult SaveGraph(accountgraph::GraphEditor* editor, std::string_view profile_id, std::uint64_t expected,
                          const profile::CredentialMetadata& credential, std::string_view provider,
                          const std::string& credential_id, const Clock& clock,
                          const std::function<profile::ConnectionProfile(std::string)>& make) {
  const bool create = profile_id.empty();
  std::string id(profile_id);
  if (create) {
    Result<std::string> made = NewID(clock);
    if (!made) return Refuse(made.error());
    id = *made;
  }
  std::vector<profile::CredentialMetadata> listed;
  if (!credential.ID.empty()) listed.push_back(credential);
  profile::ConnectionProfile saved;
  accountgraph::LibraryEditResult edited =
      editor->EditLibraryWithCredentials(expected, listed, [&](profile::LibrarySnapshot& snapshot) -> Status {
        profile::ConnectionProfile fresh = make(id);
        CredentialMember(fresh, provider, credential_id);
        saved = fresh;
        if (provider != "vnc") {
          if (Status r = ResolveAuthorable(fresh, provider); !r) return r;
        }
        for (profile::ConnectionProfile& stored : snapshot.Profiles) {
          Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&stored);
          if (!m) return Fail(ErrInvalidLibrary());
          if (m->ID != id) continue;
          if (create) return Fail(ErrInvalidLibrary());
          if (Status r = ResolveAuthorable(stored, provider); !r) return r;
          profile::ConnectionProfileFields* branch = BranchFor(stored, provider);
          if (!branch) return Fail(ErrInvalidLibrary());
          OverwriteDraftMembers(provider, *branch, *BranchFor(fresh, provider));
          saved = stored;
          if (provider != "ssh") {
            if (Status r = ResolveAuthorable(stored, provider); !r) return r;
          }
          return Ok();
        }
        if (!create) return Fail(ErrInvalidLibrary());
        if (provider == "vnc") {
          if (Status r = ResolveAuthorable(fresh, provider); !r) return r;
        }
        snapshot.Profiles.push_back(std::move(fresh));
        return Ok();
      });
  return Saved(edited, std::move(saved));
}

}  // namespace

Status ResolveAuthorable(const profile::ConnectionProfile& p, std::string_view provider) {
  Result<std::string> text = json::EncodeCanonical(p);
  if (!text) return Fail(ErrInvalidLibrary());
  Result<profile::ConnectionProfile> copy = json::DecodeLenient<profile::ConnectionProfile>(*text);
  if (!copy || !profile::ConnectionProfileMetadataOf(&*copy)) return Fail(ErrInvalidLibrary());
  profile::ConnectionProfileFields* branch = BranchFor(*copy, provider);
  if (!branch) return Fail(ErrInvalidLibrary());
  if (!branch->Credential.has_value()) {
    branch->Credential = json::Field<profile::CredentialRef>(profile::CredentialRef{std::string(kAuthoringCredential)});
  }
  if (provider == "rdp") {
    Result<resolver::DirectRDP> r = resolver::ResolveDirectRDP(*copy);
    return r ? Ok() : Status(Fail(r.error()));
  }
  if (provider == "vnc") {
    Result<resolver::VNC> r = resolver::ResolveVNC(*copy);
    return r ? Ok() : Status(Fail(r.error()));
  }
  Result<resolver::SSH> r = resolver::Resolve(*copy);
  return r ? Ok() : Status(Fail(r.error()));
}

GraphSaveResult SaveSSHGraph(accountgraph::GraphEditor* editor, std::string_view profile_id, std::uint64_t expected,
                             const profile::CredentialMetadata& credential, const SSHProfileDraft& draft,
                             const Clock& clock) {
  if (!editor || draft.CredentialID != credential.ID) return Refuse(ErrInvalidCredential());
  if (!draft.CredentialID.empty() && !SSHFits(credential, clock)) return Refuse(ErrInvalidCredential());
  if (!Plain(draft.Name) || !resolver::ValidHost(draft.Host) || !PortInRange(draft.Port)) {
    return Refuse(ErrInvalidCredential());
  }
  if (expected > kMaxRevision) return Refuse(ErrRevisionConflict());
  return SaveGraph(editor, profile_id, expected, credential, "ssh", draft.CredentialID, clock,
                   [&](std::string id) { return NewSSHProfile(std::move(id), draft, Timestamp(clock)); });
}

GraphSaveResult SaveRDPGraph(accountgraph::GraphEditor* editor, std::string_view profile_id, std::uint64_t expected,
                             const profile::CredentialMetadata& credential, const RDPProfileDraft& draft,
                             const Clock& clock) {
  if (!editor || draft.CredentialID != credential.ID) return Refuse(ErrInvalidCredential());
  if (!draft.CredentialID.empty() && !credentials::UsableRDP(clock.Now(), credential)) {
    return Refuse(ErrInvalidCredential());
  }
  if (!Plain(draft.Name) || !resolver::ValidHost(draft.Host) || !PortInRange(draft.Port)) {
    return Refuse(ErrInvalidLibrary());
  }
  if (expected > kMaxRevision) return Refuse(ErrInvalidLibrary());
  return SaveGraph(editor, profile_id, expected, credential, "rdp", draft.CredentialID, clock,
                   [&](std::string id) { return NewRDPProfile(std::move(id), draft, Timestamp(clock)); });
}

GraphSaveResult SaveVNCGraph(accountgraph::GraphEditor* editor, std::string_view profile_id, std::uint64_t expected,
                             const profile::CredentialMetadata& credential, const VNCProfileDraft& draft,
                             const Clock& clock) {
  if (!editor || draft.CredentialID != credential.ID) return Refuse(ErrInvalidCredential());
  if (!draft.CredentialID.empty() && !VNCFits(credential, clock)) return Refuse(ErrInvalidCredential());
  if (!Plain(draft.Name) || !ClipboardText(draft.Clipboard)) return Refuse(ErrInvalidLibrary());
  if (expected > kMaxRevision) return Refuse(ErrInvalidLibrary());
  return SaveGraph(editor, profile_id, expected, credential, "vnc", draft.CredentialID, clock,
                   [&](std::string id) { return NewVNCProfile(std::move(id), draft, Timestamp(clock)); });
}

GraphSaveResult SetPasswordCredential(accountgraph::GraphEditor* editor, std::string_view profile_id,
                                      std::uint64_t expected, std::string_view credential_id,
                                      std::string_view provider, const Clock& clock) {
  auto* reader = dynamic_cast<accountgraph::CredentialMetadataReader*>(editor);
  if (!editor || !reader || profile_id.empty() || credential_id.empty() || expected >= kMaxRevision ||
      (provider != "rdp" && provider != "vnc")) {
    return Refuse(ErrInvalidLibrary());
  }
  Result<profile::CredentialMetadata> metadata = reader->CredentialMetadata(credential_id);
  if (!metadata || metadata->ID != credential_id) return Refuse(ErrInvalidCredential());
  const bool usable = provider == "rdp" ? credentials::UsableRDP(clock.Now(), *metadata)
                                        : credentials::UsableVNC(clock.Now(), *metadata);
  if (!usable) return Refuse(ErrInvalidCredential());
  profile::ConnectionProfile saved;
  accountgraph::LibraryEditResult edited =
      editor->EditLibraryWithCredentials(expected, {*metadata}, [&](profile::LibrarySnapshot& snapshot) -> Status {
        for (profile::ConnectionProfile& p : snapshot.Profiles) {
          Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&p);
          if (!m) return Fail(ErrInvalidLibrary());
          if (m->ID != profile_id) continue;
          profile::ConnectionProfileFields* branch = BranchFor(p, provider);
          if (m->Provider != provider || !branch) return Fail(ErrInvalidLibrary());
          if (branch->Deleted.present() && (branch->Deleted.is_null() || branch->Deleted.value())) {
            return Fail(ErrInvalidLibrary());
          }
          branch->Credential = json::Field<profile::CredentialRef>(profile::CredentialRef{std::string(credential_id)});
          branch->UpdatedAt = Timestamp(clock);
          saved = p;
          return Ok();
        }
        return Fail(ErrInvalidLibrary());
      });
  return Saved(edited, std::move(saved));
}

GraphSaveResult SaveStreamMetadata(accountgraph::GraphEditor* editor, std::string_view profile_id,
                                   std::uint64_t expected, std::string_view name, const Clock& clock) {
  if (!editor || profile_id.empty() || expected >= kMaxRevision || !Plain(name)) return Refuse(ErrInvalidLibrary());
  const Error& unsupported = p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kUnsupported);
  if (auto* checker = dynamic_cast<StreamResaveChecker*>(editor)) {
    Result<bool> required = checker->StreamResaveRequired(profile_id);
    if (!required || *required) {
      GraphSaveResult out = Refuse(unsupported);
      out.generation = expected;
      return out;
    }
  }
  profile::ConnectionProfile saved;
  accountgraph::LibraryEditResult edited = editor->EditLibrary(expected, [&](profile::LibrarySnapshot& snapshot) -> Status {
    for (profile::ConnectionProfile& p : snapshot.Profiles) {
      Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&p);
      if (!m) return Fail(ErrInvalidLibrary());
      if (m->ID != profile_id) continue;
      if (!resolver::ResolveStreamOverRuri(p)) return Fail(unsupported);
      Status changed = profile::EditConnectionProfileMetadata(&p, [&](profile::ConnectionProfileMetadata& meta) {
        meta.Name = std::string(name);
        meta.UpdatedAt = Timestamp(clock);
        return Ok();
      });
      if (!changed) return Fail(ErrInvalidLibrary());
      saved = p;
      return Ok();
    }
    return Fail(ErrInvalidLibrary());
  });
  return Saved(edited, std::move(saved));
}

}  // namespace kiv::clients::library
