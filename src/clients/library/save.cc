#include <utility>

#include "clients/credentials/records.h"
#include "clients/library/library.h"
#include "clients/profile/metadata.h"
#include "clients/resolver/resolver.h"

namespace kiv::clients::library {
namespace {

template <class T>
json::Field<T> Value(T v) {
  return json::Field<T>(std::move(v));
}

// The members every draft shape shares.
void FillCommon(profile::ConnectionProfileFields& p, std::string id, std::string_view provider, const std::string& name,
                const std::string& host, std::int64_t port, const std::string& credential, std::string updated_at) {
  p.ID = std::move(id);
  p.SchemaVersion = 1;
  p.Provider = std::string(provider);
  p.Name = name;
  p.FolderID = json::Field<std::string>::Null();
  p.Favorite = false;
  p.Target.Direct.emplace(profile::DirectTarget{"direct", host, port});
  p.PromptPolicy = "ifMissing";
  p.TemplateID = json::Field<std::string>::Null();
  p.Session.Reconnect = "off";
  p.Session.OnClose = "keep";
  p.ConnectCount = 0;
  p.UpdatedAt = std::move(updated_at);
  p.Credential = Value(profile::CredentialRef{credential});
}

bool ClipboardText(std::string_view c) { return c == "disabled" || c == "both" || c == "toRemote" || c == "toLocal"; }

bool PortInRange(std::int64_t port) { return port >= 1 && port <= 65535; }

enum class Provider { kSSH, kRDP, kVNC };

profile::ConnectionProfileFields* BranchOf(profile::ConnectionProfile& p, Provider provider) {
  switch (provider) {
    case Provider::kSSH:
      return p.SSH.get();
    case Provider::kRDP:
      return p.RDP.get();
    case Provider::kVNC:
      return p.VNC.get();
  }
  return nullptr;
}

Status ResolveAs(Provider provider, const profile::ConnectionProfile& p) {
  switch (provider) {
    case Provider::kSSH: {
      Result<resolver::SSH> r = resolver::Resolve(p);
      return r ? Ok() : Status(Fail(r.error()));
    }
    case Provider::kRDP: {
      Result<resolver::DirectRDP> r = resolver::ResolveDirectRDP(p);
      return r ? Ok() : Status(Fail(r.error()));
    }
    case Provider::kVNC: {
      Result<resolver::VNC> r = resolver::ResolveVNC(p);
      return r ? Ok() : Status(Fail(r.error()));
    }
  }
  return Fail(ErrInvalidLibrary());
}

}  // namespace

void OverwriteDraftMembers(std::string_view provider_text, profile::ConnectionProfileFields& stored,
                           const profile::ConnectionProfileFields& fresh) {
  const Provider provider = provider_text == "ssh" ? Provider::kSSH : provider_text == "rdp" ? Provider::kRDP : Provider::kVNC;
  stored.Name = fresh.Name;
  if (provider != Provider::kVNC || !stored.Target.Ruri) stored.Target = fresh.Target;
  stored.Credential = fresh.Credential;
  stored.UpdatedAt = fresh.UpdatedAt;
  if (provider == Provider::kSSH) {
    profile::SshSettings* ssh = stored.Settings.SSH.mutable_value();
    if (!ssh) {
      stored.Settings.SSH = Value(profile::SshSettings{});
      ssh = stored.Settings.SSH.mutable_value();
    }
    ssh->HostKeyPolicy = fresh.Settings.SSH.value().HostKeyPolicy;
    ssh->KnownHostsScope = fresh.Settings.SSH.value().KnownHostsScope;
  }
  if (provider == Provider::kVNC) {
    // The values replace the stored ones; whether each member is present stays as stored.
    if (profile::VncSettings* vnc = stored.Settings.VNC.mutable_value()) *vnc = fresh.Settings.VNC.value();
    if (profile::ClipboardBlock* clip = stored.Settings.Clipboard.mutable_value()) *clip = fresh.Settings.Clipboard.value();
  }
}

namespace {

std::string_view ProviderText(Provider provider) {
  return provider == Provider::kSSH ? "ssh" : provider == Provider::kRDP ? "rdp" : "vnc";
}

struct Shape {
  Provider provider;
  profile::ConnectionProfile fresh;
  std::function<bool(const profile::CredentialMetadata&)> credential_fits;
};

SaveResult Save(Editor* editor, std::string_view profile_id, std::uint64_t expected_revision, Shape shape,
                const std::function<Status()>& outer_checks, const std::function<profile::ConnectionProfile(std::string)>& make,
                const std::string& credential_id, const Clock& clock) {
  SaveResult out;
  if (!editor) {
    out.status = Fail(ErrInvalidLibrary());
    return out;
  }
  if (Status s = outer_checks(); !s) {
    out.status = s;
    return out;
  }
  if (expected_revision >= kMaxRevision) {
    out.status = Fail(ErrRevisionConflict());
    return out;
  }
  const bool create = profile_id.empty();
  std::string id(profile_id);
  if (create) {
    Result<std::string> made = NewID(clock);
    if (!made) {
      out.status = Fail(made.error());
      return out;
    }
    id = *made;
  }
  profile::ConnectionProfile saved;
  Status edited = editor->Edit([&](profile::LibrarySnapshot& snapshot, vault::Tx& tx) -> Status {
    std::optional<vault::RecordValue> raw = tx.Get(kRevisionRecord);
    Result<std::uint64_t> revision = Revision(raw ? std::optional<ByteView>(raw->bytes.View()) : std::nullopt);
    if (raw) raw->bytes.Wipe();
    if (!revision) return Fail(revision.error());
    if (*revision != expected_revision) return Fail(ErrRevisionConflict());
    Result<profile::CredentialMetadata> metadata = credentials::MetadataInTransaction(&tx, credential_id);
    if (!metadata) return Fail(metadata.error());
    if (!shape.credential_fits(*metadata)) return Fail(ErrInvalidCredential());
    profile::ConnectionProfile fresh = make(id);
    saved = fresh;
    if (shape.provider != Provider::kVNC) {
      if (Status s = ResolveAs(shape.provider, fresh); !s) return s;
    }
    for (profile::ConnectionProfile& stored : snapshot.Profiles) {
      Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&stored);
      if (!m) return Fail(ErrInvalidLibrary());
      if (m->ID != id) continue;
      if (create) return Fail(ErrInvalidLibrary());
      if (Status s = ResolveAs(shape.provider, stored); !s) return s;
      profile::ConnectionProfileFields* branch = BranchOf(stored, shape.provider);
      if (!branch) return Fail(ErrInvalidLibrary());
      OverwriteDraftMembers(ProviderText(shape.provider), *branch, *BranchOf(fresh, shape.provider));
      saved = stored;
      if (shape.provider != Provider::kSSH) {
        if (Status s = ResolveAs(shape.provider, stored); !s) return s;
      }
      return Ok();
    }
    if (!create) return Fail(ErrInvalidLibrary());
    if (shape.provider == Provider::kVNC) {
      if (Status s = ResolveAs(shape.provider, fresh); !s) return s;
    }
    snapshot.Profiles.push_back(std::move(fresh));
    return Ok();
  });
  if (!edited) {
    out.status = edited;
    return out;
  }
  out.profile = std::move(saved);
  out.revision = expected_revision + 1;
  return out;
}

bool SSHCredentialFits(const profile::CredentialMetadata& m, const Clock& clock) {
  if (!m.Username.has_value() || !Plain(m.Username.value())) return false;
  if (m.Domain.has_value() && !m.Domain.value().empty()) return false;
  return CredentialNotExpired(m, clock);
}

bool VNCCredentialFits(const profile::CredentialMetadata& m, const Clock& clock) {
  return m.Kind == credentials::kKindPassword && !m.Username.present() && !m.Domain.present() && CredentialNotExpired(m, clock);
}

}  // namespace

profile::ConnectionProfile NewSSHProfile(std::string id, const SSHProfileDraft& d, std::string updated_at) {
  profile::ConnectionProfile out;
  profile::SSHConnectionProfile& p = out.SSH.emplace();
  FillCommon(p, std::move(id), "ssh", d.Name, d.Host, d.Port, d.CredentialID, std::move(updated_at));
  profile::SshSettings ssh;
  ssh.HostKeyPolicy = Value(d.HostKeyPolicy);
  ssh.KnownHostsScope = Value(d.KnownHostsScope);
  ssh.Keepalive = Value(profile::KeepaliveSettings{Value<profile::Integer>(30), Value<profile::Integer>(3)});
  ssh.Agent = Value(profile::SSHAgentSettings{Value(false), Value(false)});
  ssh.SFTP = Value(profile::SFTPSettings{false, ""});
  p.Settings.SSH = Value(std::move(ssh));
  return out;
}

profile::ConnectionProfile NewRDPProfile(std::string id, const RDPProfileDraft& d, std::string updated_at) {
  profile::ConnectionProfile out;
  FillCommon(out.RDP.emplace(), std::move(id), "rdp", d.Name, d.Host, d.Port, d.CredentialID, std::move(updated_at));
  return out;
}

profile::ConnectionProfile NewVNCProfile(std::string id, const VNCProfileDraft& d, std::string updated_at) {
  profile::ConnectionProfile out;
  profile::VNCConnectionProfile& p = out.VNC.emplace();
  FillCommon(p, std::move(id), "vnc", d.Name, d.Host, d.Port, d.CredentialID, std::move(updated_at));
  profile::VncSettings vnc;
  vnc.Encryption = Value(std::string("require"));
  vnc.AuthMethods = Value(std::string("vncauth"));
  vnc.PreferredEncodings = Value(std::vector<std::string>{"zrle", "copyrect", "raw"});
  vnc.ViewOnly = Value(d.ViewOnly);
  vnc.Shared = Value(d.Shared);
  p.Settings.VNC = Value(std::move(vnc));
  profile::ClipboardBlock clipboard;
  clipboard.Enabled = Value(d.Clipboard != "disabled");
  if (d.Clipboard != "disabled") clipboard.Direction = Value(d.Clipboard);
  clipboard.Files = Value(false);
  p.Settings.Clipboard = Value(std::move(clipboard));
  return out;
}

SaveResult SaveSSHWith(Editor* editor, std::string_view profile_id, std::uint64_t expected_revision,
                       const SSHProfileDraft& draft, const Clock& clock) {
  return Save(
      editor, profile_id, expected_revision, Shape{Provider::kSSH, {}, [&](const profile::CredentialMetadata& m) { return SSHCredentialFits(m, clock); }},
      [&]() -> Status {
        if (!Plain(draft.Name) || !resolver::ValidHost(draft.Host) || !PortInRange(draft.Port)) {
          return Fail(ErrInvalidLibrary());
        }
        return Ok();
      },
      [&](std::string id) { return NewSSHProfile(std::move(id), draft, Timestamp(clock)); }, draft.CredentialID,
      clock);
}

SaveResult SaveRDPWith(Editor* editor, std::string_view profile_id, std::uint64_t expected_revision,
                       const RDPProfileDraft& draft, const Clock& clock) {
  return Save(
      editor, profile_id, expected_revision,
      Shape{Provider::kRDP, {}, [&](const profile::CredentialMetadata& m) { return credentials::UsableRDP(clock.Now(), m); }},
      [&]() -> Status {
        if (!Plain(draft.Name) || !resolver::ValidHost(draft.Host) || !PortInRange(draft.Port)) {
          return Fail(ErrInvalidLibrary());
        }
        return Ok();
      },
      [&](std::string id) { return NewRDPProfile(std::move(id), draft, Timestamp(clock)); }, draft.CredentialID,
      clock);
}

SaveResult SaveVNCWith(Editor* editor, std::string_view profile_id, std::uint64_t expected_revision,
                       const VNCProfileDraft& draft, const Clock& clock) {
  return Save(
      editor, profile_id, expected_revision, Shape{Provider::kVNC, {}, [&](const profile::CredentialMetadata& m) { return VNCCredentialFits(m, clock); }},
      [&]() -> Status {
        if (!Plain(draft.Name) || !ClipboardText(draft.Clipboard)) return Fail(ErrInvalidLibrary());
        return Ok();
      },
      [&](std::string id) { return NewVNCProfile(std::move(id), draft, Timestamp(clock)); }, draft.CredentialID,
      clock);
}

}  // namespace kiv::clients::library
