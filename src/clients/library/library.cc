#include "clients/library/library.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <regex>
#include <set>

#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "base/json/lenient.h"
#include "base/json/value.h"
#include "base/timefmt/timefmt.h"
#include "clients/credentials/errors.h"
#include "clients/credentials/records.h"
#include "clients/profile/metadata.h"
#include "contract/boundary/inbound.h"
#include "contract/contractset/files.h"

namespace kiv::clients::library {

KIV_DEFINE_SENTINEL(ErrInvalidLibrary, "invalid library")
KIV_DEFINE_SENTINEL(ErrRevisionConflict, "LIBRARY_REVISION_CONFLICT")

const Error& ErrInvalidCredential() { return credentials::ErrInvalidCredential(); }

namespace {

void Wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

const std::regex& HostPattern() {
  static const std::regex* p = new std::regex("^[0-9a-z]{32}$");
  return *p;
}
const std::regex& DigestPattern() {
  static const std::regex* p = new std::regex("^[0-9a-f]{64}$");
  return *p;
}
const std::regex& UUIDPairPattern() {
  static const std::regex* p = new std::regex(
      "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}:"
      "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return *p;
}

// Compiled when the program starts, shared by the package.
[[maybe_unused]] const bool kPatternsCompiled = (HostPattern(), DigestPattern(), UUIDPairPattern(), true);

bool Matches(std::string_view text, const std::regex& pattern) {
  return std::regex_match(text.begin(), text.end(), pattern);
}

// The "id" member of a template, read back from its written form ("" when missing or unreadable).
Result<std::string> TemplateID(const profile::Template& t) {
  Result<std::string> text = json::EncodeCanonical(t);
  if (!text) return Fail(ErrInvalidLibrary());
  Result<json::Value> value = json::DecodeStrict(
      *text, json::Limits(text->size(), json::kMaxDepth, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
  if (!value) return std::string();
  const json::Value* id = value->Find("id");
  return id && id->is_string() ? *id->if_string() : std::string();
}

}  // namespace

const profile::ConnectionProfileFields* FieldsOf(const profile::ConnectionProfile& p) {
  if (p.RDP) return p.RDP.get();
  if (p.VNC) return p.VNC.get();
  if (p.SSH) return p.SSH.get();
  if (p.Proxmox) return p.Proxmox.get();
  if (p.AVD) return p.AVD.get();
  if (p.Windows365) return p.Windows365.get();
  if (p.NativePredecessorStream) return p.NativePredecessorStream.get();
  return nullptr;
}

profile::LibrarySnapshot Empty() { return profile::LibrarySnapshot{}; }

std::string Timestamp(const Clock& clock) {
  const Time now = clock.Now();
  const Time floored = Time::FromUnixMillis(now.UnixMillis());
  std::string seconds = timefmt::FormatSeconds(floored);  // "2006-01-02T15:04:05Z"
  const int64_t ms = floored.UnixMillis() - floored.UnixSeconds() * 1000;
  char fraction[32];  // ".123Z": room for any value of the type, so no build warns of truncation
  std::snprintf(fraction, sizeof(fraction), ".%03lldZ", static_cast<long long>(ms));
  seconds.pop_back();
  return seconds + fraction;
}

Result<std::string> NewID(const Clock& clock) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::byte bytes[16];
  const auto ms = static_cast<std::uint64_t>(clock.Now().UnixMillis());
  for (int i = 0; i < 6; ++i) bytes[i] = std::byte((ms >> (8 * (5 - i))) & 0xff);
  crypto::RandomFill(std::span<std::byte>(bytes + 6, 10));
  unsigned __int128 value = 0;
  for (std::byte b : bytes) value = (value << 8) | std::to_integer<unsigned>(b);
  std::string out(26, '0');
  for (int i = 25; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kAlphabet[static_cast<unsigned>(value & 31)];
    value >>= 5;
  }
  return out;
}

bool Plain(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::size_t chars = 0;
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0 || c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return false;
    ++chars;
  }
  return chars >= 1 && chars <= 256;
}

bool CredentialNotExpired(const profile::CredentialMetadata& metadata, const Clock& clock) {
  if (!metadata.ExpiresAt.has_value()) return true;
  Result<Time> expiry = timefmt::Parse(metadata.ExpiresAt.value());
  if (expiry) return clock.Now() < *expiry;
  Result<int64_t> seconds = timefmt::ParseUnixSeconds(metadata.ExpiresAt.value());
  return seconds && clock.Now().UnixSeconds() < *seconds;
}

bool HostID(std::string_view text) { return Matches(text, HostPattern()); }
bool HexDigest(std::string_view text) { return Matches(text, DigestPattern()); }
bool UUIDPair(std::string_view text) { return Matches(text, UUIDPairPattern()); }

Status Check(const profile::LibrarySnapshot& s) {
  std::set<std::string> ids;
  std::set<std::string> folders;
  std::set<std::string> templates;
  std::map<std::string, const profile::Folder*> by_id;
  for (const profile::Folder& f : s.Folders) {
    if (!ids.insert(f.ID).second) return Fail(ErrInvalidLibrary());
    folders.insert(f.ID);
    by_id[f.ID] = &f;
  }
  for (const profile::Template& t : s.Templates) {
    Result<std::string> id = TemplateID(t);
    if (!id || !ids.insert(*id).second) return Fail(ErrInvalidLibrary());
    templates.insert(*id);
  }
  std::set<std::string> tags;
  for (const profile::Tag& t : s.Tags) {
    if (!tags.insert(t.Name).second) return Fail(ErrInvalidLibrary());
  }
  // Folders whose chain of parents is known to end at a root: a later walk that reaches one stops
  // there, so a deep hierarchy is walked once instead of once for every folder in it.
  std::set<std::string_view> rooted;
  for (const profile::Folder& f : s.Folders) {
    std::set<std::string_view> visited{f.ID};
    const profile::Folder* at = &f;
    while (!rooted.contains(at->ID) && at->ParentID.has_value()) {
      auto parent = by_id.find(at->ParentID.value());
      if (parent == by_id.end() || !visited.insert(parent->first).second) return Fail(ErrInvalidLibrary());
      at = parent->second;
    }
    rooted.merge(visited);
  }
  std::set<std::string> profiles;
  for (const profile::ConnectionProfile& p : s.Profiles) {
    Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&p);
    if (!m || !ids.insert(m->ID).second) return Fail(ErrInvalidLibrary());
    profiles.insert(m->ID);
    if (m->FolderID.has_value() && !folders.contains(m->FolderID.value())) return Fail(ErrInvalidLibrary());
    if (m->TemplateID.has_value() && !templates.contains(m->TemplateID.value())) return Fail(ErrInvalidLibrary());
    for (const std::string& tag : m->Tags) {
      if (!tags.contains(tag)) return Fail(ErrInvalidLibrary());
    }
  }
  std::set<std::string> favorites;
  for (const profile::Favorite& f : s.Favorites) {
    if (!profiles.contains(f.ProfileID) || !favorites.insert(f.ProfileID).second) return Fail(ErrInvalidLibrary());
  }
  return Ok();
}

Result<profile::LibrarySnapshot> Validate(ByteView raw) {
  contract::boundary::InboundOptions<profile::LibrarySnapshot> options;
  options.Operation = "library.local-write";
  options.MaxBytes = static_cast<int64_t>(kMaxSnapshotBytes);
  options.MaxDepth = kMaxSnapshotDepth;
  options.SemanticChecks = [](Bytes& bytes) -> contract::validation::Result {
    Result<profile::LibrarySnapshot> decoded = json::DecodeLenient<profile::LibrarySnapshot>(AsText(bytes));
    if (!decoded || !Check(*decoded)) return {false, "LIBRARY_REFERENCES", ""};
    return {true, "", ""};
  };
  options.Decode = [](Bytes& bytes) -> Result<profile::LibrarySnapshot> {
    return json::DecodeLenient<profile::LibrarySnapshot>(AsText(bytes));
  };
  static const std::string entry = contract::contractset::ContractId("/contracts/client/entries/v1/library-snapshot");
  return contract::boundary::ValidateInboundBeforeDecode(raw, entry, options);
}

Result<std::uint64_t> Revision(const std::optional<ByteView>& raw) {
  if (!raw) return std::uint64_t{0};
  Result<int64_t> value = json::DecodeLenient<int64_t>(AsText(*raw));
  if (!value || *value < 0 || static_cast<std::uint64_t>(*value) > kMaxRevision) return Fail(ErrInvalidLibrary());
  return static_cast<std::uint64_t>(*value);
}

namespace {

// The revision record read from a transaction; its copy is wiped.
Result<std::uint64_t> TxRevision(vault::Tx& tx) {
  std::optional<vault::RecordValue> value = tx.Get(kRevisionRecord);
  if (!value) return Revision(std::nullopt);
  Result<std::uint64_t> out = Revision(value->bytes.View());
  value->bytes.Wipe();
  return out;
}

Status BumpRevision(vault::Tx& tx) {
  Result<std::uint64_t> current = TxRevision(tx);
  if (!current) return Fail(current.error());
  if (*current >= kMaxRevision) return Fail(ErrRevisionConflict());
  return tx.Put(kRevisionRecord, AsBytes(std::to_string(*current + 1)));
}

}  // namespace

Result<VersionedLibrary> LoadVersioned(vault::Store* store) {
  if (!store) return Fail(ErrInvalidLibrary());
  VersionedLibrary out;
  const std::string keys[] = {std::string(kLibraryRecord), std::string(kRevisionRecord)};
  Status viewed = store->ViewMany(keys, [&](const vault::Records& records) -> Status {
    auto revision = records.find(std::string(kRevisionRecord));
    Result<std::uint64_t> r = Revision(revision == records.end() ? std::nullopt
                                                                 : std::optional<ByteView>(revision->second.bytes.View()));
    if (!r) return Fail(r.error());
    out.Revision = *r;
    auto library = records.find(std::string(kLibraryRecord));
    if (library == records.end()) return Ok();
    Result<profile::LibrarySnapshot> snapshot = Validate(library->second.bytes.View());
    if (!snapshot) return Fail(snapshot.error());
    out.Library = std::move(*snapshot);
    return Ok();
  });
  if (!viewed) return Fail(viewed.error());
  return out;
}

Status VaultEditor::Edit(const EditFunction& fn) {
  if (!Store || !fn) return Fail(ErrInvalidLibrary());
  return Store->Update([&](vault::Tx& tx) -> Status {
    profile::LibrarySnapshot working = Empty();
    if (std::optional<vault::RecordValue> stored = tx.Get(kLibraryRecord)) {
      Result<profile::LibrarySnapshot> read = Validate(stored->bytes.View());
      stored->bytes.Wipe();
      if (!read) return Fail(read.error());
      working = std::move(*read);
    }
    if (Status s = fn(working, tx); !s) return s;
    Result<std::string> bytes = json::EncodeCanonical(working);
    if (!bytes) return Fail(ErrInvalidLibrary());
    Result<profile::LibrarySnapshot> checked = Validate(AsBytes(*bytes));
    Status s = checked ? tx.Put(kLibraryRecord, AsBytes(*bytes)) : Status(Fail(checked.error()));
    Wipe(*bytes);
    if (!s) return s;
    return BumpRevision(tx);
  });
}

// ---- Profile deletion

std::string_view DeleteOutcomeText(DeleteOutcome outcome) {
  return outcome == DeleteOutcome::kDeleted ? "deleted" : "alreadyAbsent";
}

std::string_view CredentialDispositionText(CredentialDisposition value) {
  switch (value) {
    case CredentialDisposition::kNotPresent:
      return "notPresent";
    case CredentialDisposition::kRemoved:
      return "removed";
    case CredentialDisposition::kRetainedShared:
      return "retainedShared";
  }
  return "notPresent";
}

namespace {
KIV_DEFINE_SENTINEL(ErrDeleteNoOp, "profile delete no-op")
}  // namespace

Result<Removal> RemoveProfile(profile::LibrarySnapshot* snapshot, std::string_view profile_id) {
  if (!snapshot || profile_id.empty()) return Fail(ErrInvalidLibrary());
  std::optional<std::size_t> at;
  Removal out;
  for (std::size_t i = 0; i < snapshot->Profiles.size(); ++i) {
    Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&snapshot->Profiles[i]);
    if (!m) return Fail(ErrInvalidLibrary());
    if (m->ID != profile_id) continue;
    if (at) return Fail(ErrInvalidLibrary());
    at = i;
    const profile::ConnectionProfileFields* fields = FieldsOf(snapshot->Profiles[i]);
    if (fields && fields->Credential.has_value()) out.credential_id = fields->Credential.value().CredentialID;
  }
  if (!at) return out;
  snapshot->Profiles.erase(snapshot->Profiles.begin() + static_cast<std::ptrdiff_t>(*at));
  std::erase_if(snapshot->Favorites, [&](const profile::Favorite& f) { return f.ProfileID == profile_id; });
  out.removed = true;
  return out;
}

DeleteResult DeleteProfileWith(Editor* editor, std::string_view profile_id, std::uint64_t expected_revision,
                               bool remove_unreferenced_credential) {
  DeleteResult out;
  out.result.ProfileID = std::string(profile_id);
  out.result.Revision = expected_revision;
  const DeleteProfileResult initial = out.result;
  if (!editor || profile_id.empty() || profile_id.size() > 255 || expected_revision > kMaxRevision) {
    out.status = Fail(ErrInvalidLibrary());
    return out;
  }
  DeleteProfileResult working = initial;
  Status edited = editor->Edit([&](profile::LibrarySnapshot& snapshot, vault::Tx& tx) -> Status {
    working = initial;
    Result<std::uint64_t> revision = TxRevision(tx);
    if (!revision) return Fail(revision.error());
    if (*revision != expected_revision) return Fail(ErrRevisionConflict());
    Result<Removal> removal = RemoveProfile(&snapshot, profile_id);
    if (!removal) return Fail(removal.error());
    if (!removal->removed) return Fail(ErrDeleteNoOp());
    working.CredentialID = removal->credential_id;
    if (removal->credential_id.empty()) return Ok();
    std::optional<vault::RecordValue> record = tx.Get("credential/" + removal->credential_id);
    if (!record) return Ok();
    record->bytes.Wipe();
    Result<bool> referenced = LibraryReferencesCredential(removal->credential_id, snapshot);
    if (!referenced) return Fail(referenced.error());
    if (remove_unreferenced_credential && !*referenced) {
      // Deleting the record raises the credential-generation counter in this same transaction.
      if (Status s = credentials::DeleteInTransaction(&tx, removal->credential_id); !s) return s;
      working.CredentialDisposition = CredentialDisposition::kRemoved;
    } else {
      working.CredentialDisposition = CredentialDisposition::kRetainedShared;
    }
    return Ok();
  });
  if (!edited) {
    if (Is(edited.error(), ErrDeleteNoOp())) {
      out.result = initial;
      return out;
    }
    out.status = edited;
    return out;
  }
  out.result = working;
  out.result.Outcome = DeleteOutcome::kDeleted;
  out.result.Revision = expected_revision + 1;
  return out;
}

DeleteResult DeleteProfileGraph(accountgraph::GraphEditor* editor, std::string_view profile_id,
                                std::uint64_t expected_generation) {
  DeleteResult out;
  out.result.ProfileID = std::string(profile_id);
  out.result.Revision = expected_generation;
  if (!editor || expected_generation > kMaxRevision || profile_id.empty() || profile_id.size() > 255) {
    out.status = Fail(ErrInvalidLibrary());
    return out;
  }
  std::string credential;
  accountgraph::LibraryEditResult edited =
      editor->EditLibrary(expected_generation, [&](profile::LibrarySnapshot& snapshot) -> Status {
        Result<Removal> removal = RemoveProfile(&snapshot, profile_id);
        if (!removal) return Fail(removal.error());
        if (!removal->removed) return Fail(ErrDeleteNoOp());
        credential = removal->credential_id;
        return Ok();
      });
  if (!edited.status) {
    if (Is(edited.status.error(), ErrDeleteNoOp())) return out;
    out.status = Is(edited.status.error(), accountgraph::ErrGenerationChanged()) ? Status(Fail(ErrRevisionConflict()))
                                                                                  : edited.status;
    return out;
  }
  if (edited.generation > kMaxRevision) {
    out.status = Fail(ErrRevisionConflict());
    return out;
  }
  out.result.CredentialID = credential;
  out.result.Outcome = DeleteOutcome::kDeleted;
  out.result.Revision = edited.generation;
  out.result.CredentialDisposition = CredentialDisposition::kRetainedShared;
  return out;
}

}  // namespace kiv::clients::library
