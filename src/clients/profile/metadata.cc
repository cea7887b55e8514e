#include "clients/profile/metadata.h"

#include <string>

#include "base/json/lenient.h"

namespace kiv::clients::profile {

const Error& ErrProfileMetadataUnavailable() {
  static const Error e = Error::New("PROFILE_METADATA_UNAVAILABLE");
  return e;
}

namespace {

// Borrow: calls f with the one set branch of a profile or template union (every union of the
// four forms names its branches alike); anything but exactly one set branch is refused.
template <class U, class F>
Status WithOneBranch(U* u, F&& f) {
  if (u == nullptr) return Fail(ErrProfileMetadataUnavailable());
  int set = !!u->RDP + !!u->VNC + !!u->SSH + !!u->Stream + !!u->Proxmox + !!u->AVD +
            !!u->Windows365 + !!u->NativePredecessorStream;
  if (set != 1) return Fail(ErrProfileMetadataUnavailable());
  if (u->RDP) return f(*u->RDP);
  if (u->VNC) return f(*u->VNC);
  if (u->SSH) return f(*u->SSH);
  if (u->Stream) return f(*u->Stream);
  if (u->Proxmox) return f(*u->Proxmox);
  if (u->AVD) return f(*u->AVD);
  if (u->Windows365) return f(*u->Windows365);
  return f(*u->NativePredecessorStream);
}

// The value and apply steps, one member list per form. Template parameters take any branch
// layout of the form (the generic members and the stream one share the member names).
template <class B, class M>
void CopyProfile(const B& b, M& m) {
  m.ID = b.ID;
  m.SchemaVersion = b.SchemaVersion;
  m.Provider = b.Provider;
  m.Name = b.Name;
  m.FolderID = b.FolderID;
  m.Tags = b.Tags;
  m.Favorite = b.Favorite;
  m.Color = b.Color;
  m.Icon = b.Icon;
  m.Notes = b.Notes;
  m.Target = b.Target;
  m.PromptPolicy = b.PromptPolicy;
  m.TemplateID = b.TemplateID;
  m.Session = b.Session;
  m.Automotive = b.Automotive;
  m.LastConnectedAt = b.LastConnectedAt;
  m.ConnectCount = b.ConnectCount;
  m.UpdatedAt = b.UpdatedAt;
  m.Deleted = b.Deleted;
}

template <class M, class B>
void ApplyProfile(const M& m, B& b) {
  b.ID = m.ID;
  b.SchemaVersion = m.SchemaVersion;
  b.Provider = m.Provider;
  b.Name = m.Name;
  b.FolderID = m.FolderID;
  b.Tags = m.Tags;
  b.Favorite = m.Favorite;
  b.Color = m.Color;
  b.Icon = m.Icon;
  b.Notes = m.Notes;
  b.Target = m.Target;
  b.PromptPolicy = m.PromptPolicy;
  b.TemplateID = m.TemplateID;
  b.Session = m.Session;
  b.Automotive = m.Automotive;
  b.LastConnectedAt = m.LastConnectedAt;
  b.ConnectCount = m.ConnectCount;
  b.UpdatedAt = m.UpdatedAt;
  b.Deleted = m.Deleted;
}

struct FullProfile {
  template <class B>
  static void Copy(const B& b, ConnectionProfileMetadata& m) {
    CopyProfile(b, m);
    m.SecurityPolicy = b.SecurityPolicy;
  }
  template <class B>
  static void Apply(const ConnectionProfileMetadata& m, B& b) {
    ApplyProfile(m, b);
    b.SecurityPolicy = m.SecurityPolicy;
  }
};

struct SafeProfile {
  template <class B>
  static void Copy(const B& b, SafeConnectionProfileMetadata& m) {
    CopyProfile(b, m);
  }
  template <class B>
  static void Apply(const SafeConnectionProfileMetadata& m, B& b) {
    ApplyProfile(m, b);
  }
};

struct AnyTemplate {
  template <class B, class M>
  static void Copy(const B& b, M& m) {
    m.ID = b.ID;
    m.SchemaVersion = b.SchemaVersion;
    m.Provider = b.Provider;
    m.Name = b.Name;
    m.UpdatedAt = b.UpdatedAt;
    m.Deleted = b.Deleted;
  }
  template <class M, class B>
  static void Apply(const M& m, B& b) {
    b.ID = m.ID;
    b.SchemaVersion = m.SchemaVersion;
    b.Provider = m.Provider;
    b.Name = m.Name;
    b.UpdatedAt = m.UpdatedAt;
    b.Deleted = m.Deleted;
  }
};

// The clone step: the record written and read back, so that nothing of it is shared and a
// record that does not write (a target with no branch) is refused.
template <class M>
Result<M> cloneProfileMetadata(const M& m) {
  Result<std::string> bytes = json::EncodeCanonical(m);
  if (!bytes) return Fail(ErrProfileMetadataUnavailable());
  M out{};
  if (!json::DecodeLenient(*bytes, out)) return Fail(ErrProfileMetadataUnavailable());
  return out;
}

template <class Form, class M, class U>
Result<M> Read(const U* u) {
  M m{};
  Status s = WithOneBranch(u, [&](const auto& branch) -> Status {
    Form::Copy(branch, m);
    return Ok();
  });
  if (!s) return Fail(s.error());
  return cloneProfileMetadata(m);
}

template <class Form, class M, class U>
Status Edit(U* u, const MetadataEdit<M>& edit) {
  if (!edit) return Fail(ErrProfileMetadataUnavailable());
  return WithOneBranch(u, [&](auto& branch) -> Status {
    M copied{};
    Form::Copy(branch, copied);
    Result<M> fresh = cloneProfileMetadata(copied);
    if (!fresh) return Fail(fresh.error());
    Status s = edit(*fresh);
    if (!s) return s;
    Result<M> edited = cloneProfileMetadata(*fresh);
    if (!edited) return Fail(ErrProfileMetadataUnavailable());
    Form::Apply(*edited, branch);
    return Ok();
  });
}

}  // namespace

Result<ConnectionProfileMetadata> ConnectionProfileMetadataOf(const ConnectionProfile* profile) {
  return Read<FullProfile, ConnectionProfileMetadata>(profile);
}

Status EditConnectionProfileMetadata(ConnectionProfile* profile,
                                     const MetadataEdit<ConnectionProfileMetadata>& edit) {
  return Edit<FullProfile>(profile, edit);
}

Result<SafeConnectionProfileMetadata> SafeConnectionProfileMetadataOf(
    const SafeConnectionProfile* profile) {
  return Read<SafeProfile, SafeConnectionProfileMetadata>(profile);
}

Status EditSafeConnectionProfileMetadata(SyncConnectionProfile* profile,
                                         const MetadataEdit<SafeConnectionProfileMetadata>& edit) {
  return Edit<SafeProfile>(profile, edit);
}

Result<TemplateMetadata> TemplateMetadataOf(const Template* tmpl) {
  return Read<AnyTemplate, TemplateMetadata>(tmpl);
}

Result<SafeTemplateMetadata> SafeTemplateMetadataOf(const SafeTemplate* tmpl) {
  return Read<AnyTemplate, SafeTemplateMetadata>(tmpl);
}

Status EditSafeTemplateMetadata(SyncTemplate* tmpl, const MetadataEdit<SafeTemplateMetadata>& edit) {
  return Edit<AnyTemplate>(tmpl, edit);
}

}  // namespace kiv::clients::profile
