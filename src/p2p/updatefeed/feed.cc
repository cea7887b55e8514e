#include "p2p/updatefeed/feed.h"

#include <algorithm>
#include <set>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "platform/authenticode/authenticode.h"

namespace kiv::p2p::updatefeed {

const Error& ErrMalformedMetadata() {
  static const Error e = Error::New("updatefeed: malformed metadata");
  return e;
}
// The publisher check reports the same failure; one value serves both.
const Error& ErrMetadataAuthentication() { return platform::ErrPublisherAuthentication(); }
const Error& ErrStaleMetadata() {
  static const Error e = Error::New("updatefeed: stale metadata or clock outside validity");
  return e;
}
const Error& ErrRollback() {
  static const Error e = Error::New("updatefeed: rollback or equivocation");
  return e;
}
const Error& ErrPackageMismatch() {
  static const Error e = Error::New("updatefeed: package identity or inventory mismatch");
  return e;
}
const Error& ErrIncompatibleRelease() {
  static const Error e = Error::New("updatefeed: incompatible release");
  return e;
}
const Error& ErrStateCorrupt() {
  static const Error e = Error::New("updatefeed: missing or corrupt durable state; recovery required");
  return e;
}

namespace {

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDecimal(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool ReservedDevice(std::string_view segment) {
  std::string stem(segment.substr(0, segment.find('.')));
  std::transform(stem.begin(), stem.end(), stem.begin(), Upper);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

// A decimal number without leading zeros at the front of s; its length, 0 when none.
size_t DecimalPrefix(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsDecimal(s[n])) ++n;
  if (n > 1 && s[0] == '0') return 0;
  return n;
}

}  // namespace

bool IsDigest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return IsDecimal(c) || (c >= 'a' && c <= 'f'); });
}

bool IsSafeName(std::string_view s) {
  if (s.empty() || s.size() > 240) return false;
  if (!(IsAlnum(s[0]) || s[0] == '_' || s[0] == '-')) return false;
  if (!std::all_of(s.begin(), s.end(),
                   [](char c) { return IsAlnum(c) || c == '.' || c == '_' || c == '/' || c == '-'; })) {
    return false;
  }
  size_t start = 0;
  while (true) {
    size_t end = s.find('/', start);
    std::string_view segment = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.back() == '.') return false;
    if (ReservedDevice(segment)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool IsVersion(std::string_view s) {
  if (s.size() > 64) return false;
  for (int i = 0; i < 3; ++i) {
    size_t n = DecimalPrefix(s);
    if (n == 0) return false;
    s.remove_prefix(n);
    if (i < 2) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return true;
  if (s[0] != '-') return false;
  s.remove_prefix(1);
  // Alphanumeric identifiers joined by "." or "-".
  bool need_identifier = true;
  for (char c : s) {
    if (IsAlnum(c)) {
      need_identifier = false;
    } else if ((c == '.' || c == '-') && !need_identifier) {
      need_identifier = true;
    } else {
      return false;
    }
  }
  return !need_identifier;
}

const json::Table<Compatibility>& Compatibility::JsonTable() {
  static const json::Table<Compatibility> table{{
      json::Required("host_protocol_min", &Compatibility::host_protocol_min),
      json::Required("host_protocol_max", &Compatibility::host_protocol_max),
  }};
  return table;
}

const json::Table<DataCompatibility>& DataCompatibility::JsonTable() {
  static const json::Table<DataCompatibility> table{{
      json::Required("previous_release_sequence", &DataCompatibility::previous_release_sequence),
      json::Required("previous_inventory_sha256", &DataCompatibility::previous_inventory_sha256),
      json::Required("formats", &DataCompatibility::formats),
  }};
  return table;
}

const json::Table<Release>& Release::JsonTable() {
  static const json::Table<Release> table{{
      json::Required("product", &Release::product),
      json::Required("channel", &Release::channel),
      json::Required("os", &Release::os),
      json::Required("arch", &Release::arch),
      json::Required("version", &Release::version),
      json::Required("release_sequence", &Release::release_sequence),
      json::Required("security_epoch", &Release::security_epoch),
      json::Required("state_schema", &Release::state_schema),
      json::Required("min_updater", &Release::min_updater),
      json::Required("package_id", &Release::package_id),
      json::Required("apply_kind", &Release::apply_kind),
      json::Required("publisher_id", &Release::publisher_id),
      json::Required("compatibility", &Release::compatibility),
      json::Optional("data_compatibility", &Release::data_compatibility, json::kOmitEmpty),
  }};
  return table;
}

const json::Table<InventoryEntry>& InventoryEntry::JsonTable() {
  static const json::Table<InventoryEntry> table{{
      json::Required("name", &InventoryEntry::name),
      json::Required("size", &InventoryEntry::size),
      json::Required("sha256", &InventoryEntry::sha256),
  }};
  return table;
}

const json::Table<SignedIdentity>& SignedIdentity::JsonTable() {
  static const json::Table<SignedIdentity> table{{
      json::Required("schema", &SignedIdentity::schema),
      json::Required("release", &SignedIdentity::release),
      json::Required("primary", &SignedIdentity::primary),
      json::Required("files", &SignedIdentity::files),
  }};
  return table;
}

namespace detail {

namespace {

bool HoldsNull(const json::Value& v) {
  if (v.is_null()) return true;
  if (const json::Array* a = v.if_array()) {
    return std::any_of(a->begin(), a->end(), [](const json::Value& e) { return HoldsNull(e); });
  }
  if (const json::Object* o = v.if_object()) {
    return std::any_of(o->begin(), o->end(), [](const json::Member& m) { return HoldsNull(m.value); });
  }
  return false;
}

}  // namespace

Status StrictValue(std::string_view bytes, json::Value& out) {
  // The reader refuses bad UTF-8, escaped lone surrogates, duplicate names and trailing data.
  Result<json::Value> v =
      json::DecodeStrict(bytes, json::Limits(bytes.size(), kMaxNesting,
                                             {json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0}));
  if (!v) return Fail(Error::Wrap("", ErrMalformedMetadata(), ": " + v.error().Text()));
  if (HoldsNull(*v)) return Fail(Error::Wrap("", ErrMalformedMetadata(), ": null value"));
  out = std::move(*v);
  return Ok();
}

}  // namespace detail

Status ValidateRelease(const Release& r, std::string_view publisher_id) {
  bool host = r.product == kProductHost;
  bool ok = (host || r.product == kProductClient) && (r.channel == "beta" || r.channel == "stable") &&
            r.os == "windows" && r.arch == "amd64" && IsVersion(r.version) && r.release_sequence >= 1 &&
            r.security_epoch >= 1 && r.state_schema >= 1 && r.min_updater >= 1 && IsSafeName(r.package_id) &&
            r.package_id.find('/') == std::string::npos &&
            r.apply_kind == (host ? "host-stage-msi" : "client-zip") && r.publisher_id == publisher_id &&
            publisher_id.size() == 16 && r.compatibility.host_protocol_min >= 1 &&
            r.compatibility.host_protocol_max >= r.compatibility.host_protocol_min;
  if (ok && r.data_compatibility.present()) {
    const DataCompatibility& d = r.data_compatibility.value();
    std::set<std::string_view> seen;
    ok = !host && d.previous_release_sequence >= 1 && IsDigest(d.previous_inventory_sha256) && !d.formats.empty() &&
         d.formats.size() <= 32 && std::all_of(d.formats.begin(), d.formats.end(), [&seen](const std::string& f) {
           return IsSafeName(f) && f.find('/') == std::string::npos && seen.insert(f).second;
         });
  }
  return ok ? Ok() : Fail(ErrMalformedMetadata());
}

Result<SignedIdentity> ParseIdentity(ByteView bytes, std::string_view publisher_id) {
  if (bytes.size() > kMaxDocumentBytes) return Fail(ErrPackageMismatch());
  Result<SignedIdentity> id =
      StrictJSON<SignedIdentity>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!id) return Fail(ErrPackageMismatch().Because(id.error()));
  if (id->schema != 1 || !ValidateRelease(id->release, publisher_id) || !IsSafeName(id->primary) ||
      id->files.empty() || id->files.size() > kMaxInventoryEntries - 1) {
    return Fail(ErrPackageMismatch());
  }
  if (Result<std::string> d = InventoryDigest(id->files); !d) return Fail(d.error());
  if (std::any_of(id->files.begin(), id->files.end(),
                  [&id](const InventoryEntry& e) { return e.name == id->primary; })) {
    return Fail(ErrPackageMismatch());
  }
  return id;
}

Result<Release> ParseRelease(ByteView bytes, std::string_view publisher_id) {
  if (bytes.size() > kMaxDocumentBytes) return Fail(ErrPackageMismatch());
  Result<Release> r = StrictJSON<Release>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!r) return Fail(ErrPackageMismatch().Because(r.error()));
  if (!ValidateRelease(*r, publisher_id)) return Fail(ErrPackageMismatch());
  return r;
}

std::string Sha256Text(ByteView bytes) { return encoding::HexEncode(crypto::Sha256(bytes)); }

Result<std::string> InventoryDigest(const std::vector<InventoryEntry>& inventory) {
  if (inventory.empty() || inventory.size() > kMaxInventoryEntries) return Fail(ErrPackageMismatch());
  std::vector<InventoryEntry> sorted = inventory;
  std::sort(sorted.begin(), sorted.end(),
            [](const InventoryEntry& a, const InventoryEntry& b) { return a.name < b.name; });
  std::set<std::string> seen;
  std::string text = "[";
  for (const InventoryEntry& e : sorted) {
    std::string lower = e.name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (!IsSafeName(e.name) || e.size < 1 || !IsDigest(e.sha256) || !seen.insert(lower).second) {
      return Fail(ErrPackageMismatch());
    }
    if (text.size() > 1) text += ',';
    // Safe names and digest texts need no escaping.
    text += R"({"name":")" + e.name + R"(","size":)" + std::to_string(e.size) + R"(,"sha256":")" + e.sha256 + "\"}";
  }
  text += ']';
  return Sha256Text(AsBytes(text));
}

const json::Table<Floors>& Floors::JsonTable() {
  static const json::Table<Floors> table{{
      json::Required("release_sequence", &Floors::release_sequence),
      json::Required("security_epoch", &Floors::security_epoch),
      json::Required("state_schema", &Floors::state_schema),
      json::Required("package_id", &Floors::package_id),
      json::Required("artifact_sha256", &Floors::artifact_sha256),
      json::Required("inventory_sha256", &Floors::inventory_sha256),
  }};
  return table;
}

const json::Table<MetadataRecord>& MetadataRecord::JsonTable() {
  static const json::Table<MetadataRecord> table{{
      json::Required("sequence", &MetadataRecord::sequence),
      json::Required("digest", &MetadataRecord::digest),
  }};
  return table;
}

const json::Table<State>& State::JsonTable() {
  static const json::Table<State> table{{
      json::Required("initialized", &State::initialized),
      json::Required("floors", &State::floors),
      json::Required("beta", &State::beta),
      json::Required("stable", &State::stable),
  }};
  return table;
}

namespace {

bool RecordOK(const MetadataRecord& c) {
  return (c.sequence != 0 && IsDigest(c.digest)) || (c.sequence == 0 && c.digest.empty());
}

// How far one accepted document may move a channel's sequence.
constexpr uint64_t kChannelStepLimit = 1024;

bool RecordForward(const MetadataRecord& p, const MetadataRecord& n) {
  if (n.sequence < p.sequence) return false;
  if (n.sequence == p.sequence) return n.digest == p.digest;
  return n.sequence - p.sequence <= kChannelStepLimit;
}

}  // namespace

Status ValidateState(const State& s) {
  if (!s.initialized || s.floors.release_sequence == 0 || s.floors.security_epoch == 0 || s.floors.state_schema == 0 ||
      !IsSafeName(s.floors.package_id) || s.floors.package_id.find('/') != std::string::npos ||
      !IsDigest(s.floors.artifact_sha256) || !IsDigest(s.floors.inventory_sha256) || !RecordOK(s.beta) ||
      !RecordOK(s.stable)) {
    return Fail(ErrStateCorrupt());
  }
  return Ok();
}

Status ValidateStateTransition(const State& previous, const State& next) {
  if (Status s = ValidateState(previous); !s) return s;
  if (Status s = ValidateState(next); !s) return s;
  const Floors& p = previous.floors;
  const Floors& n = next.floors;
  if (n.release_sequence < p.release_sequence || n.security_epoch < p.security_epoch ||
      n.state_schema < p.state_schema) {
    return Fail(ErrRollback());
  }
  if (n.release_sequence == p.release_sequence && !(n == p)) return Fail(ErrRollback());
  if (!RecordForward(previous.beta, next.beta) || !RecordForward(previous.stable, next.stable)) {
    return Fail(ErrRollback());
  }
  return Ok();
}

Status StateOK(const State& state, uint64_t installed_release, std::string_view installed_inventory,
               uint64_t state_schema) {
  if (Status s = ValidateState(state); !s) return s;
  if (state.floors.release_sequence != installed_release || state.floors.inventory_sha256 != installed_inventory ||
      state.floors.state_schema != state_schema) {
    return Fail(ErrStateCorrupt());
  }
  return Ok();
}

Status FloorRule(const Floors& f, const Release& r, std::string_view artifact_sha256,
                 std::string_view inventory_sha256) {
  if (r.release_sequence < f.release_sequence || r.security_epoch < f.security_epoch ||
      r.state_schema < f.state_schema) {
    return Fail(ErrRollback());
  }
  if (r.release_sequence == f.release_sequence &&
      (r.package_id != f.package_id || artifact_sha256 != f.artifact_sha256 ||
       inventory_sha256 != f.inventory_sha256 || r.security_epoch != f.security_epoch ||
       r.state_schema != f.state_schema)) {
    return Fail(ErrRollback());
  }
  return Ok();
}

MetadataRecord& ChannelRecord(State& state, std::string_view channel) {
  return channel == "stable" ? state.stable : state.beta;
}
const MetadataRecord& ChannelRecord(const State& state, std::string_view channel) {
  return channel == "stable" ? state.stable : state.beta;
}

Result<State> AcceptMetadata(const State& state, std::string_view channel, uint64_t sequence,
                             std::string_view payload_digest) {
  const MetadataRecord& r = ChannelRecord(state, channel);
  if (sequence < r.sequence) return Fail(ErrRollback());
  if (sequence == r.sequence) {
    if (payload_digest != r.digest) return Fail(ErrRollback());
    return state;
  }
  if (sequence - r.sequence > kChannelStepLimit) return Fail(ErrRollback());
  State next = state;
  ChannelRecord(next, channel) = {sequence, std::string(payload_digest)};
  return next;
}

Status OfferCurrent(const State& state, std::string_view channel, uint64_t sequence, std::string_view payload_digest) {
  const MetadataRecord& r = ChannelRecord(state, channel);
  if (r.sequence != sequence || r.digest != payload_digest) return Fail(ErrRollback());
  return Ok();
}

Result<State> CommitFloors(const State& state, const Release& release, std::string_view artifact_sha256,
                           std::string_view inventory_sha256) {
  if (Status s = FloorRule(state.floors, release, artifact_sha256, inventory_sha256); !s) return Fail(s.error());
  State next = state;
  next.floors = {release.release_sequence, release.security_epoch, release.state_schema, release.package_id,
                 std::string(artifact_sha256), std::string(inventory_sha256)};
  return next;
}

}  // namespace kiv::p2p::updatefeed
