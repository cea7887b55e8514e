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

// The value and apply steps share one member list per form: each calls f(to, from) for every
// metadata member, the value step from the branch into the record, the apply step back. They
// take any branch layout of the form (the generic members and the stream one share the names).
struct Assign {
  template <class T>
  void operator()(T& to, const T& from) const {
    to = from;
  }
};

template <class To, class From>
void EachProfileMember(To& to, const From& from) {
  Assign f;
  f(to.ID, from.ID);
  f(to.SchemaVersion, from.SchemaVersion);
  f(to.Provider, from.Provider);
  f(to.Name, from.Name);
  f(to.FolderID, from.FolderID);
  f(to.Tags, from.Tags);
  f(to.Favorite, from.Favorite);
  f(to.Color, from.Color);
  f(to.Icon, from.Icon);
  f(to.Notes, from.Notes);
  f(to.Target, from.Target);
  f(to.PromptPolicy, from.PromptPolicy);
  f(to.TemplateID, from.TemplateID);
  f(to.Session, from.Session);
  f(to.Automotive, from.Automotive);
  f(to.LastConnectedAt, from.LastConnectedAt);
  f(to.ConnectCount, from.ConnectCount);
  f(to.UpdatedAt, from.UpdatedAt);
  f(to.Deleted, from.Deleted);
}

struct FullProfile {
  template <class To, class From>
  static void Transfer(To& to, const From& from) {
    EachProfileMember(to, from);
    to.SecurityPolicy = from.SecurityPolicy;
  }
};

struct SafeProfile {
  template <class To, class From>
  static void Transfer(To& to, const From& from) {
    EachProfileMember(to, from);
  }
};

struct AnyTemplate {
  template <class To, class From>
  static void Transfer(To& to, const From& from) {
    to.ID = from.ID;
    to.SchemaVersion = from.SchemaVersion;
    to.Provider = from.Provider;
    to.Name = from.Name;
    to.UpdatedAt = from.UpdatedAt;
    to.Deleted = from.Deleted;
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
    Form::Transfer(m, branch);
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
    Form::Transfer(copied, branch);
    Result<M> fresh = cloneProfileMetadata(copied);
    if (!fresh) return Fail(fresh.error());
    Status s = edit(*fresh);
    if (!s) return s;
    Result<M> edited = cloneProfileMetadata(*fresh);
    if (!edited) return Fail(ErrProfileMetadataUnavailable());
    Form::Transfer(branch, *edited);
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
