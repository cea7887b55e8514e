#include "clients/selfupdate/store.h"

#include <dirent.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/timefmt/timefmt.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::json {

using p2p::updatefeed::Compatibility;
using p2p::updatefeed::DataCompatibility;
using p2p::updatefeed::Floors;
using p2p::updatefeed::MetadataRecord;
using p2p::updatefeed::Release;

// The update feed's records in the installation file, with the feed's own member names.
template <>
struct Lenient<Compatibility> {
  static const LenientMembers<Compatibility>& Members() {
    static const LenientMembers<Compatibility> table{
        RefuseUnknownMembers{},
        {Plain<&Compatibility::host_protocol_min>("host_protocol_min"),
         Plain<&Compatibility::host_protocol_max>("host_protocol_max")}};
    return table;
  }
  static Status Read(const LenientValue& in, Compatibility& out, const Path& at) { return Members().Read(in, out, at); }
  static Status Write(std::string& out, const Compatibility& in) { return Members().Write(out, in); }
};

template <>
struct Lenient<DataCompatibility> {
  static const LenientMembers<DataCompatibility>& Members() {
    static const LenientMembers<DataCompatibility> table{
        RefuseUnknownMembers{},
        {Plain<&DataCompatibility::previous_release_sequence>("previous_release_sequence"),
         Plain<&DataCompatibility::previous_inventory_sha256>("previous_inventory_sha256"),
         Plain<&DataCompatibility::formats>("formats")}};
    return table;
  }
  static Status Read(const LenientValue& in, DataCompatibility& out, const Path& at) {
    return Members().Read(in, out, at);
  }
  static Status Write(std::string& out, const DataCompatibility& in) { return Members().Write(out, in); }
};

template <>
struct Lenient<Release> {
  static const LenientMembers<Release>& Members() {
    static const LenientMembers<Release> table{
        RefuseUnknownMembers{},
        {Plain<&Release::product>("product"), Plain<&Release::channel>("channel"), Plain<&Release::os>("os"),
         Plain<&Release::arch>("arch"), Plain<&Release::version>("version"),
         Plain<&Release::release_sequence>("release_sequence"), Plain<&Release::security_epoch>("security_epoch"),
         Plain<&Release::state_schema>("state_schema"), Plain<&Release::min_updater>("min_updater"),
         Plain<&Release::package_id>("package_id"), Plain<&Release::apply_kind>("apply_kind"),
         Plain<&Release::publisher_id>("publisher_id"), Plain<&Release::compatibility>("compatibility"),
         ThreeState<&Release::data_compatibility>("data_compatibility")}};
    return table;
  }
  static Status Read(const LenientValue& in, Release& out, const Path& at) { return Members().Read(in, out, at); }
  static Status Write(std::string& out, const Release& in) { return Members().Write(out, in); }
};

template <>
struct Lenient<Floors> {
  static const LenientMembers<Floors>& Members() {
    static const LenientMembers<Floors> table{
        RefuseUnknownMembers{},
        {Plain<&Floors::release_sequence>("release_sequence"), Plain<&Floors::security_epoch>("security_epoch"),
         Plain<&Floors::state_schema>("state_schema"), Plain<&Floors::package_id>("package_id"),
         Plain<&Floors::artifact_sha256>("artifact_sha256"), Plain<&Floors::inventory_sha256>("inventory_sha256")}};
    return table;
  }
  static Status Read(const LenientValue& in, Floors& out, const Path& at) { return Members().Read(in, out, at); }
  static Status Write(std::string& out, const Floors& in) { return Members().Write(out, in); }
};

template <>
struct Lenient<MetadataRecord> {
  static const LenientMembers<MetadataRecord>& Members() {
    static const LenientMembers<MetadataRecord> table{
        RefuseUnknownMembers{},
        {Plain<&MetadataRecord::sequence>("sequence"), Plain<&MetadataRecord::digest>("digest")}};
    return table;
  }
  static Status Read(const LenientValue& in, MetadataRecord& out, const Path& at) {
    return Members().Read(in, out, at);
  }
  static Status Write(std::string& out, const MetadataRecord& in) { return Members().Write(out, in); }
};

template <>
struct Lenient<p2p::updatefeed::State> {
  using S = p2p::updatefeed::State;
  static const LenientMembers<S>& Members() {
    static const LenientMembers<S> table{
        RefuseUnknownMembers{},
        {Plain<&S::initialized>("initialized"), Plain<&S::floors>("floors"), Plain<&S::beta>("beta"),
         Plain<&S::stable>("stable")}};
    return table;
  }
  static Status Read(const LenientValue& in, S& out, const Path& at) { return Members().Read(in, out, at); }
  static Status Write(std::string& out, const S& in) { return Members().Write(out, in); }
};

template <>
struct Lenient<p2p::updatefeed::Artifact> {
  using A = p2p::updatefeed::Artifact;
  static const LenientMembers<A>& Members() {
    static const LenientMembers<A> table{
        RefuseUnknownMembers{}, {Plain<&A::path>("path"), Plain<&A::size>("size"), Plain<&A::sha256>("sha256")}};
    return table;
  }
  static Status Read(const LenientValue& in, A& out, const Path& at) { return Members().Read(in, out, at); }
  static Status Write(std::string& out, const A& in) { return Members().Write(out, in); }
};

// Times as RFC 3339 texts; written in UTC with the fraction they have.
template <>
struct Lenient<Time> {
  static Status Read(const LenientValue& in, Time& out, const Path& at) {
    if (in.is_null()) return Ok();
    if (in.kind() != Kind::kString) return Fail(WrongKind(in, at));
    Result<Time> t = timefmt::Parse(in.Text());
    if (!t) return Fail(LenientErrorAt(t.error(), at));
    out = *t;
    return Ok();
  }
  static Status Write(std::string& out, Time in) {
    AppendCanonicalString(out, timefmt::Format(in));
    return Ok();
  }
};


// The installation file's own records; their member tables follow below.
#define KIV_SELFUPDATE_RECORD(Type)                                                          \
  template <>                                                                                \
  struct Lenient<clients::selfupdate::Type> {                                                \
    static Status Read(const LenientValue& in, clients::selfupdate::Type& out, const Path& at); \
    static Status Write(std::string& out, const clients::selfupdate::Type& in);                \
  };
KIV_SELFUPDATE_RECORD(Selection)
KIV_SELFUPDATE_RECORD(ProcessRef)
KIV_SELFUPDATE_RECORD(RestartConsent)
KIV_SELFUPDATE_RECORD(Pending)
KIV_SELFUPDATE_RECORD(Installation)
#undef KIV_SELFUPDATE_RECORD

}  // namespace kiv::json

namespace kiv::clients::selfupdate {

namespace pf = vault::privatefile;
namespace uf = p2p::updatefeed;

namespace {

using json::LenientMembers;
using json::OmitEmpty;
using json::Plain;
using json::RefuseUnknownMembers;

const LenientMembers<Selection>& SelectionMembers() {
  static const LenientMembers<Selection> table{
      RefuseUnknownMembers{},
      {Plain<&Selection::Release>("release"), Plain<&Selection::Artifact>("artifact"),
       Plain<&Selection::Inventory>("inventory")}};
  return table;
}

const LenientMembers<ProcessRef>& ProcessRefMembers() {
  static const LenientMembers<ProcessRef> table{
      RefuseUnknownMembers{}, {Plain<&ProcessRef::PID>("PID"), Plain<&ProcessRef::Created>("Created")}};
  return table;
}

const LenientMembers<RestartConsent>& ConsentMembers() {
  static const LenientMembers<RestartConsent> table{
      RefuseUnknownMembers{},
      {Plain<&RestartConsent::Parent>("Parent"), Plain<&RestartConsent::Helper>("Helper"),
       Plain<&RestartConsent::SID>("SID"), Plain<&RestartConsent::LogonSID>("LogonSID"),
       Plain<&RestartConsent::Session>("Session"), Plain<&RestartConsent::Logon>("Logon"),
       Plain<&RestartConsent::Tick>("Tick"), Plain<&RestartConsent::ShutdownClean>("ShutdownClean")}};
  return table;
}

const LenientMembers<Pending>& PendingMembers() {
  static const LenientMembers<Pending> table{
      RefuseUnknownMembers{},
      {Plain<&Pending::ID>("id"), Plain<&Pending::Old>("Old"), Plain<&Pending::New>("New"),
       Plain<&Pending::Before>("Before"), Plain<&Pending::Phase>("Phase"), Plain<&Pending::Created>("Created"),
       OmitEmpty<&Pending::Native>("native")}};
  return table;
}

const LenientMembers<Installation>& InstallationMembers() {
  static const LenientMembers<Installation> table{
      RefuseUnknownMembers{},
      {Plain<&Installation::Schema>("schema"), Plain<&Installation::DataRoot>("data_root"),
       Plain<&Installation::State>("state"), Plain<&Installation::Active>("active"),
       OmitEmpty<&Installation::Previous>("previous"), OmitEmpty<&Installation::Pending>("pending"),
       OmitEmpty<&Installation::Notice>("notice")}};
  return table;
}

}  // namespace
}  // namespace kiv::clients::selfupdate

namespace kiv::json {

#define KIV_SELFUPDATE_RECORD(Type, Table)                                                                 \
  Status Lenient<clients::selfupdate::Type>::Read(const LenientValue& in, clients::selfupdate::Type& out,  \
                                                  const Path& at) {                                        \
    return clients::selfupdate::Table().Read(in, out, at);                                                 \
  }                                                                                                        \
  Status Lenient<clients::selfupdate::Type>::Write(std::string& out, const clients::selfupdate::Type& in) { \
    return clients::selfupdate::Table().Write(out, in);                                                    \
  }
KIV_SELFUPDATE_RECORD(Selection, SelectionMembers)
KIV_SELFUPDATE_RECORD(ProcessRef, ProcessRefMembers)
KIV_SELFUPDATE_RECORD(RestartConsent, ConsentMembers)
KIV_SELFUPDATE_RECORD(Pending, PendingMembers)
KIV_SELFUPDATE_RECORD(Installation, InstallationMembers)
#undef KIV_SELFUPDATE_RECORD

}  // namespace kiv::json

namespace kiv::clients::selfupdate {

namespace {

Error Corrupt() { return uf::ErrStateCorrupt(); }
Error CorruptWith(const Error& cause) { return Error::Join({uf::ErrStateCorrupt(), cause}); }

bool Absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool SameFloors(const uf::Floors& a, const uf::Floors& b) { return a == b; }

// Whether `path` exists, looked up without following a link: true, false, or the lookup's
// failure when it cannot tell.
Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::New("inspect " + path + ": " + std::string(std::strerror(errno))));
}

}  // namespace

uf::Floors Selection::Floors() const {
  return uf::Floors{Release.release_sequence, Release.security_epoch, Release.state_schema,
                    Release.package_id,       Artifact.sha256,        Inventory};
}

bool Selection::valid(std::string_view publisher_id) const {
  Result<std::string> release = json::EncodeCanonical(Release);
  if (!release) return false;
  if (!uf::ParseRelease(AsBytes(*release), publisher_id)) return false;
  if (Release.product != uf::kProductClient || Release.os != "windows" || Release.arch != "amd64") return false;
  if (Release.min_updater > 1) return false;
  if (!uf::IsDigest(Artifact.sha256) || !uf::IsDigest(Inventory)) return false;
  return Artifact.size >= 1 && Artifact.size <= kMaxArtifactBytes;
}

bool HexID(std::string_view text) {
  if (text.size() != 32) return false;
  Result<Bytes> raw = encoding::HexDecode(text);
  return raw && raw->size() == 16 && encoding::HexEncode(*raw) == text;
}

Result<std::string> Encode(const Installation& record) { return json::EncodeCanonical(record); }

Result<Installation> Decode(std::string_view bytes) {
  Installation record;
  // One value, nothing after it: the lenient reader refuses trailing data.
  if (Status s = json::DecodeLenient(bytes, record); !s) return Fail(s.error());
  Result<std::string> again = Encode(record);
  if (!again || *again != bytes) return Fail(Corrupt());
  return record;
}

Status Validate(const Installation& r, std::string_view publisher_id) {
  if (r.Schema != 1 || !Absolute(r.DataRoot)) return Fail(Corrupt());
  if (!uf::ValidateState(r.State)) return Fail(Corrupt());
  if (!r.Active.valid(publisher_id)) return Fail(Corrupt());
  if (r.Previous && !r.Previous->valid(publisher_id)) return Fail(Corrupt());
  if (!r.Pending) {
    if (!SameFloors(r.State.floors, r.Active.Floors())) return Fail(Corrupt());
    return Ok();
  }
  const Pending& p = *r.Pending;
  if (!HexID(p.ID) || !p.Old.valid(publisher_id) || !p.New.valid(publisher_id)) return Fail(Corrupt());
  if (!SameFloors(p.Before, p.Old.Floors())) return Fail(Corrupt());
  if (p.Old.Release.release_sequence >= p.New.Release.release_sequence) return Fail(Corrupt());
  if (p.Created == Time{}) return Fail(Corrupt());
  if (p.Phase != kPhasePrepared && p.Phase != kPhaseSelected) return Fail(Corrupt());
  if (!SameFloors(r.State.floors, p.Before) && !SameFloors(r.State.floors, p.New.Floors())) return Fail(Corrupt());
  const Selection& expected = p.Phase == kPhasePrepared ? p.Old : p.New;
  if (!(r.Active == expected)) return Fail(Corrupt());
  return Ok();
}

Result<Selection> SelectionOf(const uf::Candidate& candidate, std::string_view publisher_id) {
  Result<std::string> inventory = uf::InventoryDigest(candidate.Inventory());
  if (!inventory) return Fail(inventory.error());
  Selection s{candidate.Release(), candidate.Artifact(), *inventory};
  if (!s.valid(publisher_id)) return Fail(uf::ErrPackageMismatch());
  return s;
}

std::string Store::InstallationPath() const { return Root + "/" + std::string(kInstallationFile); }

std::string Store::TransactionFolder(std::string_view id) const {
  return Root + "/" + std::string(kTransactionsFolder) + "/" + std::string(id);
}

Store::ReadResult Store::Read() const {
  ReadResult out;
  const std::string path = InstallationPath();
  Result<bool> backup = Exists(path + ".previous");
  if (!backup || *backup) {
    out.status = Fail(Corrupt());
    return out;
  }
  if (Status s = pf::CheckPrivateFileRecovery(path); !s) {
    out.status = Fail(CorruptWith(s.error()));
    return out;
  }
  Result<Secret> bytes = pf::ReadPrivateFile(path, kMaxInstallationBytes);
  if (!bytes) {
    out.status = Fail(CorruptWith(bytes.error()));
    return out;
  }
  const ByteView view = bytes->View();
  Result<Installation> record = Decode(std::string_view(reinterpret_cast<const char*>(view.data()), view.size()));
  if (!record) {
    out.status = Fail(Corrupt());
    return out;
  }
  out.record = std::move(*record);
  out.status = Validate(out.record, publisher_id_);
  return out;
}

Result<Installation> Store::ReadValid() const {
  ReadResult r = Read();
  if (!r.status) return Fail(r.status.error());
  return std::move(r.record);
}

Status Store::Write(const Installation& record) const {
  if (Status s = Validate(record, publisher_id_); !s) return s;
  Result<std::string> bytes = Encode(record);
  if (!bytes) return Fail(Corrupt());
  if (Status s = pf::WritePrivateFile(InstallationPath(), AsBytes(*bytes)); !s) return Fail(CorruptWith(s.error()));
  ReadResult again = Read();
  if (!again.status || !(again.record == record)) return Fail(Corrupt());
  return Ok();
}

Status Store::Edit(const Context& ctx, const Change& change) {
  if (Status s = ctx.Check(); !s) return s;
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(InstallationPath());
  if (!lease) return Fail(lease.error());
  Status result = [&]() -> Status {
    ReadResult current = Read();
    if (!current.status) return current.status;
    if (Status s = change(current.record); !s) return s;
    return Write(current.record);
  }();
  (void)lease->Close();
  return result;
}

Status Store::Update(const Context& ctx, const std::string& key, const uf::StateEdit& edit) {
  if (key != kClientStateKey || !edit) return Fail(Corrupt());
  return Edit(ctx, [&](Installation& r) -> Status {
    Result<uf::State> next = edit(r.State);
    if (!next) return Fail(next.error());
    if (Status s = uf::ValidateStateTransition(r.State, *next); !s) return s;
    if (!SameFloors(next->floors, r.State.floors)) {
      if (!r.Pending || r.Pending->Phase != kPhaseSelected || !SameFloors(next->floors, r.Pending->New.Floors())) {
        return Fail(Corrupt());
      }
      r.Previous.emplace(r.Pending->Old);
      r.Active = r.Pending->New;
      r.Pending.reset();
      r.Notice = std::string(kNoticeUpdated);
    }
    r.State = std::move(*next);
    return Ok();
  });
}

Status Store::Bootstrap(const Context& ctx, const std::string& data_root, const uf::AuthenticatedInstallation* installed,
                        const std::string& artifact_path, int64_t artifact_size, const std::string& artifact_sha256) {
  if (installed == nullptr || installed->primary != kPrimaryProgram ||
      artifact_sha256 != installed->floors.artifact_sha256) {
    return Fail(uf::ErrPackageMismatch());
  }
  const std::string path = InstallationPath();
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(path);
  if (!lease) return Fail(lease.error());
  Status result = [&]() -> Status {
    if (Status s = ctx.Check(); !s) return s;
    Result<bool> exists = Exists(path);
    if (!exists || *exists) return Fail(Corrupt());
    if (Status s = pf::CheckPrivateFileRecovery(path); !s) return s;
    Installation r;
    r.Schema = 1;
    r.DataRoot = data_root;
    r.State.initialized = true;
    r.State.floors = installed->floors;
    r.Active.Release = installed->release;
    r.Active.Artifact = uf::Artifact{artifact_path, artifact_size, artifact_sha256};
    r.Active.Inventory = installed->floors.inventory_sha256;
    return Write(r);
  }();
  (void)lease->Close();
  return result;
}

Result<std::string> Store::Prepare(const Context& ctx, const uf::Candidate* candidate, Time now) {
  if (candidate == nullptr) return Fail(uf::ErrPackageMismatch());
  Result<Selection> next = SelectionOf(*candidate, publisher_id_);
  if (!next) return Fail(next.error());
  Bytes random = crypto::RandomBytes(16);
  std::string id = encoding::HexEncode(random);
  Status s = Edit(ctx, [&](Installation& r) -> Status {
    if (r.Pending || r.State.floors.release_sequence >= next->Release.release_sequence) return Fail(Corrupt());
    Pending p;
    p.ID = id;
    p.Old = r.Active;
    p.New = *next;
    p.Before = r.State.floors;
    p.Phase = std::string(kPhasePrepared);
    p.Created = now;
    r.Pending.emplace(std::move(p));
    return Ok();
  });
  if (!s) return Fail(s.error());
  return id;
}

Status Store::BindRestartChange(Installation& r, const std::string& id, const RestartConsent& consent) {
  if (!r.Pending || r.Pending->ID != id || r.Pending->Phase != kPhasePrepared || r.Pending->Native) {
    return Fail(Corrupt());
  }
  if (consent.Parent.PID == 0 || consent.Parent.Created == 0 || consent.SID.empty() || consent.LogonSID.empty() ||
      consent.Logon == 0 || consent.ShutdownClean) {
    return Fail(Corrupt());
  }
  r.Pending->Native.emplace(consent);
  return Ok();
}

Status Store::BindRestart(const Context& ctx, const std::string& id, const RestartConsent& consent) {
  return Edit(ctx, [&](Installation& r) { return BindRestartChange(r, id, consent); });
}

Status Store::BindHelper(const Context& ctx, const std::string& id, uint32_t pid, uint64_t created) {
  return Edit(ctx, [&](Installation& r) -> Status {
    if (!r.Pending || r.Pending->ID != id || r.Pending->Phase != kPhasePrepared || !r.Pending->Native ||
        r.Pending->Native->Helper.PID != 0 || pid == 0 || created == 0) {
      return Fail(Corrupt());
    }
    r.Pending->Native->Helper = ProcessRef{pid, created};
    return Ok();
  });
}

Status Store::ShutdownComplete(const Context& ctx, const std::string& id, uint32_t pid, uint64_t created) {
  return Edit(ctx, [&](Installation& r) -> Status {
    if (!r.Pending || r.Pending->ID != id || r.Pending->Phase != kPhasePrepared || !r.Pending->Native ||
        !(r.Pending->Native->Parent == ProcessRef{pid, created}) || r.Pending->Native->Helper.PID == 0) {
      return Fail(Corrupt());
    }
    r.Pending->Native->ShutdownClean = true;
    return Ok();
  });
}

Status Store::CancelPreparedChange(Installation& r, const std::string& id) {
  if (!r.Pending) return Ok();
  if (r.Pending->ID != id || r.Pending->Phase != kPhasePrepared || !SameFloors(r.State.floors, r.Pending->Before)) {
    return Fail(Corrupt());
  }
  r.Active = r.Pending->Old;
  r.Pending.reset();
  r.Notice = std::string(kNoticeRestartCancelled);
  return Ok();
}

Status Store::CancelPrepared(const Context& ctx, const std::string& id) {
  bool ended = false;
  Status s = Edit(ctx, [&](Installation& r) -> Status {
    ended = static_cast<bool>(r.Pending);
    return CancelPreparedChange(r, id);
  });
  if (s && ended) RemoveCredential(id);
  return s;
}

void Store::RemoveCredential(std::string_view id) const {
  if (!HexID(id)) return;
  (void)pf::RemovePrivateFile(TransactionFolder(id) + "/" + std::string(kCredentialFile));
}

Status Store::Activate(const Context& ctx, const std::string& id, const uf::Verifier* verifier,
                       const uf::UnverifiedOffer* offer, const HealthCheck& health,
                       const std::vector<SwitchStep>& switch_steps) {
  if (verifier == nullptr || offer == nullptr || !health) return Fail(Corrupt());
  Result<Installation> read = ReadValid();
  if (!read) return Fail(read.error());
  auto within_window = [&](const Pending& p) {
    Duration since = clock_->Now() - p.Created;
    return since >= Duration::zero() && since < kActivateWindow;
  };
  if (!read->Pending || read->Pending->ID != id || read->Pending->Phase != kPhasePrepared ||
      !within_window(*read->Pending)) {
    return Fail(Corrupt());
  }
  const uf::Floors before = read->State.floors;
  Result<std::unique_ptr<uf::Candidate>> downloaded = verifier->Download(ctx, offer);
  if (!downloaded) return Fail(downloaded.error());
  std::unique_ptr<uf::Candidate> candidate = std::move(*downloaded);
  Status result = [&]() -> Status {
    if (candidate == nullptr) return Fail(uf::ErrPackageMismatch());
    Result<Selection> selection = SelectionOf(*candidate, publisher_id_);
    if (!selection || !(*selection == read->Pending->New)) return Fail(uf::ErrPackageMismatch());
    if (switch_steps.size() != 1 || !switch_steps.front()) return Fail(Corrupt());
    if (Status s = switch_steps.front()(); !s) return s;
    Selection selected;
    Status s = Edit(ctx, [&](Installation& r) -> Status {
      if (!r.Pending || r.Pending->ID != id || r.Pending->Phase != kPhasePrepared ||
          !SameFloors(r.State.floors, before) || !r.Pending->Native || !r.Pending->Native->ShutdownClean ||
          r.Pending->Native->Helper.PID == 0 || !within_window(*r.Pending)) {
        return Fail(Corrupt());
      }
      r.Pending->Phase = std::string(kPhaseSelected);
      r.Active = r.Pending->New;
      selected = r.Pending->New;
      return Ok();
    });
    if (!s) return s;
    if (Status h = health(ctx, id, selected); !h) return h;
    if (Status c = verifier->CommitAfterHealth(ctx, candidate.get()); !c) return c;
    // The transaction is complete: its copy of the feed credential has no further use.
    RemoveCredential(id);
    return Ok();
  }();
  if (candidate) (void)candidate->Close();
  return result;
}

void Store::RemoveStaleCredentials(std::string_view pending_id) const {
  DIR* dir = ::opendir((Root + "/" + std::string(kTransactionsFolder)).c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(dir)) {
    if (HexID(e->d_name) && e->d_name != pending_id) stale.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const std::string& id : stale) RemoveCredential(id);
}

Status Store::Recover(const Context& ctx, const RestoreFunc& restore) {
  if (!restore) return Fail(Corrupt());
  Result<Installation> read = ReadValid();
  if (!read) return Fail(read.error());
  // A process that ended between a transaction's last change and the removal of its credential
  // copy left the copy behind; no transaction but the pending one has a use for its copy.
  RemoveStaleCredentials(read->Pending ? std::string_view(read->Pending->ID) : std::string_view());
  if (!read->Pending) return Ok();
  const Pending& p = *read->Pending;
  Selection target;
  if (SameFloors(read->State.floors, p.New.Floors())) {
    target = p.New;
  } else if (SameFloors(read->State.floors, p.Before)) {
    target = p.Old;
  } else {
    return Fail(Corrupt());
  }
  if (Status s = restore(ctx, target); !s) return s;
  const std::string id = p.ID;
  Status s = Edit(ctx, [&](Installation& r) -> Status {
    if (!r.Pending || r.Pending->ID != id || !SameFloors(r.State.floors, target.Floors())) return Fail(Corrupt());
    r.Active = target;
    r.Pending.reset();
    r.Notice = std::string(kNoticeRecovered);
    return Ok();
  });
  if (!s) return s;
  RemoveCredential(id);
  return Ok();
}

std::set<std::string> NamedVersions(const Installation& record) {
  std::set<std::string> out = {record.Active.Artifact.sha256};
  if (record.Previous) out.insert(record.Previous->Artifact.sha256);
  if (record.Pending) {
    out.insert(record.Pending->Old.Artifact.sha256);
    out.insert(record.Pending->New.Artifact.sha256);
  }
  return out;
}

}  // namespace kiv::clients::selfupdate
