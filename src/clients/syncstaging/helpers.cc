#include <array>
#include <cstdio>

#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "base/json/value.h"
#include "base/secret/secret.h"
#include "clients/devicelibrary/records.h"
#include "clients/syncstaging/staging.h"
#include "clients/syncstaging/staging_internal.h"

namespace kiv::clients::syncstaging {

namespace dl = devicelibrary;

const Error& ErrClockNeedsCorrection() {
  static const Error e = Error::New(std::string(kHoldClock));
  return e;
}
const Error& ErrCapacityReached() {
  static const Error e = Error::New(std::string(kHoldCapacity));
  return e;
}
const Error& ErrSyncAuthentication() {
  static const Error e = Error::New("sync authentication required");
  return e;
}
const Error& ErrNewerLocalEdit() {
  static const Error e = Error::New("A newer local edit exists; keep local to keep it");
  return e;
}
const Error& ErrNoEligibleClockRecovery() {
  static const Error e = Error::New("no eligible clock recovery");
  return e;
}

std::string FormatDeviceTime(DeviceTime t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{ms - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return buf;
}

Result<DeviceStagingInspection> InspectDeviceStagingAuthority(const NativeDeviceStagingAuthority& authority) {
  return authority.Inspect();
}

bool RevisionLess(const Revision& a, const Revision& b) {
  if (a.WallTime != b.WallTime) return a.WallTime < b.WallTime;
  if (a.Counter != b.Counter) return a.Counter < b.Counter;
  return a.ActorID < b.ActorID;
}

bool ZeroRevision(const Revision& r) { return r.WallTime.empty() && r.Counter == 0 && r.ActorID.empty(); }

profile::SyncRecordFields* MutableFields(SyncRecord& r) {
  if (r.Profile) return r.Profile.get();
  if (r.Folder) return r.Folder.get();
  if (r.Tag) return r.Tag.get();
  if (r.Favorite) return r.Favorite.get();
  if (r.Template) return r.Template.get();
  if (r.Broker) return r.Broker.get();
  if (r.CredentialMetadata) return r.CredentialMetadata.get();
  if (r.ProviderFolderOverlay) return r.ProviderFolderOverlay.get();
  return nullptr;
}

Revision RecordRevision(const SyncRecord& record) {
  std::optional<profile::SyncRecordFields> f = dl::deviceFields(record);
  return f ? f->Revision : Revision{};
}

void SetRecordRevision(SyncRecord& record, const Revision& revision) {
  if (profile::SyncRecordFields* f = MutableFields(record)) f->Revision = revision;
}

std::string RecordKey(const SyncRecord& record) {
  std::optional<profile::SyncRecordFields> f = dl::deviceFields(record);
  return f ? dl::IdentityKey(f->Type, f->ID) : std::string();
}

bool RecordDeleted(const SyncRecord& record) {
  std::optional<profile::SyncRecordFields> f = dl::deviceFields(record);
  return f && f->Deleted;
}

std::string RecordType(const SyncRecord& record) {
  std::optional<profile::SyncRecordFields> f = dl::deviceFields(record);
  return f ? f->Type : std::string();
}

SyncRecord normalizedDeviceRecord(const SyncRecord& record) {
  SyncRecord copy;
  Result<std::string> text = dl::EncodeDeviceRecord(record);
  if (text) {
    Result<SyncRecord> back = dl::DecodeDeviceRecord(*text);
    Wipe(*text);
    copy = back ? std::move(*back) : record;
  } else {
    copy = record;
  }
  SetRecordRevision(copy, Revision{});
  return copy;
}

namespace {

json::Limits RecordLimits() {
  return json::Limits(dl::kSnapshotJSONLimit, 128,
                      json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
}

json::Value* MemberOf(json::Value& object, std::string_view name) {
  json::Object* o = object.if_object();
  if (!o) return nullptr;
  json::Value* found = nullptr;
  for (json::Member& m : *o) {
    if (m.name == name) found = &m.value;
  }
  return found;
}

}  // namespace

Result<SyncRecord> setDeviceUpdatedAt(const SyncRecord& record, std::string_view time) {
  if (RecordDeleted(record)) return record;
  Result<std::string> text = dl::EncodeDeviceRecord(record);
  if (!text) return Fail(text.error());
  Result<json::Value> tree = json::DecodeStrict(*text, RecordLimits());
  Wipe(*text);
  if (!tree) return Fail(dl::ErrInvalidState());
  Result<SyncRecord> out = [&]() -> Result<SyncRecord> {
    json::Value* doc = MemberOf(*tree, "doc");
    if (!doc || !doc->if_object()) return Fail(dl::ErrInvalidState());
    if (json::Value* at = MemberOf(*doc, "updatedAt")) {
      *at = json::Value(std::string(time));
    } else {
      doc->if_object()->push_back(json::Member{"updatedAt", json::Value(std::string(time))});
    }
    std::string written = json::Encode(*tree, json::WriteOptions{});
    Result<SyncRecord> back = dl::DecodeDeviceRecord(written);
    Wipe(written);
    if (!back) return Fail(dl::ErrInvalidState());
    return back;
  }();
  json::WipeTexts(*tree);
  return out;
}

bool deviceContentEqual(const SyncRecord& a, const SyncRecord& b) {
  SyncRecord na = normalizedDeviceRecord(a);
  SyncRecord nb = normalizedDeviceRecord(b);
  if (Result<SyncRecord> s = setDeviceUpdatedAt(na, ""); s) na = std::move(*s);
  if (Result<SyncRecord> s = setDeviceUpdatedAt(nb, ""); s) nb = std::move(*s);
  return na == nb;
}

std::string deviceEditTime(const SyncRecord& record) {
  Result<std::string> text = dl::EncodeDeviceRecord(record);
  if (!text) return {};
  Result<json::Value> tree = json::DecodeStrict(*text, RecordLimits());
  Wipe(*text);
  if (!tree) return {};
  std::string out;
  json::Value* doc = MemberOf(*tree, "doc");
  json::Value* updated = doc ? MemberOf(*doc, "updatedAt") : nullptr;
  if (updated && updated->if_string() && dl::canonicalDeviceTime(*updated->if_string())) {
    out = *updated->if_string();
  } else if (json::Value* revision = MemberOf(*tree, "revision")) {
    if (json::Value* wall = MemberOf(*revision, "wallTime"); wall && wall->if_string()) out = *wall->if_string();
  }
  json::WipeTexts(*tree);
  return out;
}

std::map<std::string, SyncRecord> HeadRecords(const DeviceCompartment& c, bool* ok) {
  if (ok) *ok = false;
  if (!c.Graph.has_value()) return {};
  Result<std::map<std::string, SyncRecord>> records = dl::deviceRecords(c.Graph.value());
  if (!records) return {};
  if (ok) *ok = true;
  return std::move(*records);
}

template <class T>
const T* Find(const dl::Map<T>& map, const std::string& key) {
  if (!map.has_value()) return nullptr;
  auto it = map.value().find(key);
  return it == map.value().end() ? nullptr : &it->second;
}

const DeviceCandidate* FindCandidate(const DeviceCompartment& c, const std::string& key) {
  return Find(c.Candidates, key);
}
const DeviceStage* FindStage(const DeviceCompartment& c, const std::string& key) { return Find(c.Stages, key); }
const DeviceCandidate* FindRecovery(const DeviceCompartment& c, const std::string& key) {
  return Find(c.Recovery, key);
}

bool HasConflict(const DeviceCompartment& c, const std::string& key) {
  if (!c.Conflicts.has_value()) return false;
  for (const DeviceConflict& x : c.Conflicts.value()) {
    if (x.Identity.Key() == key) return true;
  }
  return false;
}

std::optional<Revision> deviceCandidateBase(const std::string& key, const DeviceCompartment& c) {
  Revision base;
  if (const DeviceCandidate* n = FindCandidate(c, key)) {
    if (n->BaseRevision.has_value()) base = n->BaseRevision.value();
  } else if (c.Graph.has_value()) {
    bool ok = false;
    std::map<std::string, SyncRecord> head = HeadRecords(c, &ok);
    if (auto it = head.find(key); ok && it != head.end()) base = RecordRevision(it->second);
  }
  if (const DeviceStage* s = FindStage(c, key)) {
    Revision staged = RecordRevision(s->Record);
    if (RevisionLess(base, staged)) base = staged;
  }
  if (ZeroRevision(base)) return std::nullopt;
  return base;
}

bool deviceRestamped(const std::string& key, const DeviceCompartment& c) {
  const DeviceCandidate* n = FindCandidate(c, key);
  const DeviceCandidate* p = FindRecovery(c, key);
  if (!n || !p) return false;
  if (p->Sequence != n->Sequence || p->EditedAt == n->EditedAt) return false;
  DeviceCandidate moved = *p;
  moved.EditedAt = n->EditedAt;
  return moved == *n;
}

bool deviceHeadIsBase(const std::string& key, const DeviceCompartment& c, const DeviceCandidate& n) {
  bool ok = false;
  std::map<std::string, SyncRecord> head = HeadRecords(c, &ok);
  if (!ok) return false;
  auto it = head.find(key);
  if (n.BaseRevision.has_value()) return it != head.end() && RecordRevision(it->second) == n.BaseRevision.value();
  return it == head.end();
}

bool deviceRestampHeadAllowed(const std::string& key, const DeviceCompartment& c, const DeviceCandidate& n) {
  if (deviceHeadIsBase(key, c, n)) return true;
  bool ok = false;
  std::map<std::string, SyncRecord> head = HeadRecords(c, &ok);
  if (!ok) return false;
  auto it = head.find(key);
  if (it == head.end()) return false;
  const DeviceStage* s = FindStage(c, key);
  return s && s->Sequence == n.Sequence && RecordRevision(it->second) == RecordRevision(s->Record);
}

bool DeviceRestampBlocked(const std::string& key, const DeviceCompartment& c) {
  if (!deviceRestamped(key, c)) return false;
  const DeviceCandidate* n = FindCandidate(c, key);
  return !deviceRestampHeadAllowed(key, c, *n);
}

Result<std::string> NewID() {
  static constexpr char kDigits[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::uint64_t ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
  Bytes random = crypto::RandomBytes(10);
  if (random.size() != 10) return Fail(Error::New("random source failure"));
  // 128 bits: 48 of time, 80 of randomness, most significant first.
  std::array<std::uint8_t, 16> n{};
  for (int i = 0; i < 6; ++i) n[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  for (int i = 0; i < 10; ++i) n[6 + i] = static_cast<std::uint8_t>(random[i]);
  Wipe(random);
  std::string out(26, '0');
  // 26 digits of 5 bits are 130 bits: the first digit carries the top 3 bits.
  for (int d = 25, bit = 0; d >= 0; --d, bit += 5) {
    unsigned v = 0;
    for (int b = 0; b < 5; ++b) {
      int at = bit + b;
      if (at >= 128) break;
      unsigned byte = n[15 - at / 8];
      v |= ((byte >> (at % 8)) & 1u) << b;
    }
    out[d] = kDigits[v];
  }
  return out;
}

}  // namespace kiv::clients::syncstaging
