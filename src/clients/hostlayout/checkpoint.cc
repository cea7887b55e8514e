#include "clients/hostlayout/checkpoint.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/encoding/utf8.h"
#include "base/json/json.h"
#include "base/secret/secret.h"

namespace kiv::clients::hostlayout {
namespace {

constexpr std::size_t kMaxTextBytes = 1024;
constexpr double kMaxSafeInteger = 9007199254740991.0;

constexpr std::array<std::string_view, 3> kDestinations{"computers", "tasks", "you"};
constexpr std::array<std::string_view, 4> kArrangements{"tabs", "2x1", "1x2", "2x2"};
constexpr std::array<std::string_view, 23> kDraftKeys{"computers.search",
                                                      "computers.folder",
                                                      "computers.tag",
                                                      "computers.section",
                                                      "editor.protocol",
                                                      "editor.contextMode",
                                                      "editor.profileId",
                                                      "editor.expectedLibraryRevision",
                                                      "editor.name",
                                                      "editor.host",
                                                      "editor.port",
                                                      "editor.credentialId",
                                                      "editor.credentialName",
                                                      "editor.credentialUsername",
                                                      "editor.policy",
                                                      "delete.profileId",
                                                      "delete.expectedLibraryRevision",
                                                      "editor.transport",
                                                      "editor.clearCertificatePin",
                                                      "editor.knownHostsScope",
                                                      "editor.shared",
                                                      "editor.viewOnly",
                                                      "editor.clipboard"};
// The record's members in their encoded order; the first seven are required.
constexpr std::array<std::string_view, 12> kMembers{
    "version",       "sessionVisible",      "destination",        "route",
    "selectedIds",   "masterScrollAnchors", "detailScrollAnchor", "focusRestorationKey",
    "openOverlayId", "focusedSessionId",    "desiredArrangement", "draft"};
constexpr std::size_t kRequiredMembers = 7;

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

Error Rejected() { return ErrCheckpointRejected(); }

bool BoundedText(const std::string& s) { return s.size() <= kMaxTextBytes; }
bool NonEmptyBounded(const std::string& s) { return !s.empty() && s.size() <= kMaxTextBytes; }
bool Anchor(double d) { return std::isfinite(d) && d >= 0; }

Status ValidateDraftValue(std::string_view key, const json::Value& v) {
  if (v.is_object() || v.is_array()) return Fail(Rejected());
  if (v.is_number()) {
    auto d = v.ToDouble();
    if (!d || !std::isfinite(*d)) return Fail(Rejected());
  }
  if (key == "delete.profileId") {
    const std::string* s = v.if_string();
    if (!s || !NonEmptyBounded(*s)) return Fail(Rejected());
  }
  if (key == "delete.expectedLibraryRevision") {
    auto d = v.is_number() ? v.ToDouble() : Result<double>(Fail(Rejected()));
    if (!d || *d < 0 || *d > kMaxSafeInteger || std::floor(*d) != *d) return Fail(Rejected());
  }
  return Ok();
}

// The encoded text of a checkpoint whose anchors are already complete; no rule is checked.
Result<std::string> EncodeText(const Checkpoint& c) {
  json::Object o;
  o.push_back({"version", json::Value(c.Version)});
  o.push_back({"sessionVisible", json::Value(c.SessionVisible)});
  o.push_back({"destination", json::Value(std::string(c.Destination))});
  json::Object route{{"kind", json::Value(std::string(c.Route.Kind))}};
  if (!c.Route.EntityID.empty()) route.push_back({"entityId", json::Value(std::string(c.Route.EntityID))});
  o.push_back({"route", json::Value(std::move(route))});
  json::Object selected;
  for (const auto& [k, v] : c.SelectedIDs) selected.push_back({k, json::Value(std::string(v))});
  o.push_back({"selectedIds", json::Value(std::move(selected))});
  json::Object anchors;
  for (const auto& [k, v] : c.MasterScrollAnchors) {
    auto n = json::Value::FromDouble(v);
    if (!n) return Fail(Rejected());
    anchors.push_back({k, std::move(*n)});
  }
  o.push_back({"masterScrollAnchors", json::Value(std::move(anchors))});
  auto detail = json::Value::FromDouble(c.DetailScrollAnchor);
  if (!detail) return Fail(Rejected());
  o.push_back({"detailScrollAnchor", std::move(*detail)});
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string*>{"focusRestorationKey", &c.FocusRestorationKey},
        {"openOverlayId", &c.OpenOverlayID},
        {"focusedSessionId", &c.FocusedSessionID},
        {"desiredArrangement", &c.DesiredArrangement}}) {
    if (!value->empty()) o.push_back({name, json::Value(std::string(*value))});
  }
  if (!c.Draft.empty()) {
    json::Object draft;
    for (const auto& [k, v] : c.Draft) draft.push_back({k, v});
    o.push_back({"draft", json::Value(std::move(draft))});
  }
  return json::Encode(json::Value(std::move(o)), {});
}

Checkpoint WithAllAnchors(const Checkpoint& c) {
  Checkpoint out = c;
  out.MasterScrollAnchors.clear();
  for (std::string_view d : kDestinations) out.MasterScrollAnchors[std::string(d)] = 0;
  for (const auto& [k, v] : c.MasterScrollAnchors) out.MasterScrollAnchors[k] = v;
  return out;
}

// A required text member, or an optional one that must not be empty when present.
Status TakeText(const json::Value& v, std::string& out) {
  const std::string* s = v.if_string();
  if (!s) return Fail(Rejected());
  out = *s;
  return Ok();
}

Status TakeNumber(const json::Value& v, double& out) {
  if (!v.is_number()) return Fail(Rejected());
  auto d = v.ToDouble();
  if (!d) return Fail(Rejected());
  out = *d;
  return Ok();
}

Status DecodeMember(std::string_view name, const json::Value& v, Checkpoint& c) {
  if (name == "version") {
    auto n = v.is_number() ? v.ToInt64() : Result<std::int64_t>(Fail(Rejected()));
    if (!n) return Fail(Rejected());
    c.Version = *n;
  } else if (name == "sessionVisible") {
    if (!v.if_bool()) return Fail(Rejected());
    c.SessionVisible = *v.if_bool();
  } else if (name == "destination") {
    return TakeText(v, c.Destination);
  } else if (name == "route") {
    const json::Object* route = v.if_object();
    if (!route) return Fail(Rejected());
    bool kind = false;
    for (const json::Member& m : *route) {
      if (m.name == "kind") {
        if (Status s = TakeText(m.value, c.Route.Kind); !s) return s;
        kind = true;
      } else if (m.name == "entityId") {
        if (Status s = TakeText(m.value, c.Route.EntityID); !s) return s;
        if (c.Route.EntityID.empty()) return Fail(Rejected());
      } else {
        return Fail(Rejected());
      }
    }
    if (!kind) return Fail(Rejected());
  } else if (name == "selectedIds") {
    const json::Object* ids = v.if_object();
    if (!ids) return Fail(Rejected());
    for (const json::Member& m : *ids) {
      if (Status s = TakeText(m.value, c.SelectedIDs[m.name]); !s) return s;
    }
  } else if (name == "masterScrollAnchors") {
    const json::Object* anchors = v.if_object();
    if (!anchors) return Fail(Rejected());
    for (std::string_view d : kDestinations) {
      const json::Value* a = v.Find(d);
      if (!a || a->is_null()) return Fail(Rejected());
    }
    for (const json::Member& m : *anchors) {
      if (Status s = TakeNumber(m.value, c.MasterScrollAnchors[m.name]); !s) return s;
    }
  } else if (name == "detailScrollAnchor") {
    return TakeNumber(v, c.DetailScrollAnchor);
  } else if (name == "draft") {
    const json::Object* draft = v.if_object();
    if (!draft) return Fail(Rejected());
    for (const json::Member& m : *draft) c.Draft[m.name] = m.value;
  } else {
    std::string* text = name == "focusRestorationKey" ? &c.FocusRestorationKey
                        : name == "openOverlayId"     ? &c.OpenOverlayID
                        : name == "focusedSessionId"  ? &c.FocusedSessionID
                                                      : &c.DesiredArrangement;
    if (Status s = TakeText(v, *text); !s) return s;
    if (text->empty()) return Fail(Rejected());
  }
  return Ok();
}

}  // namespace

const Error& ErrCheckpointRejected() {
  static const Error err = Error::New("layout checkpoint rejected");
  return err;
}
const Error& ErrGenerationRejected() {
  static const Error err = Error::New("layout document generation rejected");
  return err;
}
const Error& ErrCoreResyncRequired() {
  static const Error err = Error::New("layout core resync required");
  return err;
}
const Error& ErrCheckpointConsumed() {
  static const Error err = Error::New("layout checkpoint already consumed");
  return err;
}
const Error& ErrCheckpointUnavailable() {
  static const Error err = Error::New("layout checkpoint unavailable");
  return err;
}

Status Validate(const Checkpoint& c) {
  if (c.Version != 1) return Fail(Rejected());
  if (!OneOf(kDestinations, c.Destination)) return Fail(Rejected());
  if (c.Route.Kind == "master") {
    if (!c.Route.EntityID.empty()) return Fail(Rejected());
  } else if (c.Route.Kind == "detail") {
    if (c.Route.EntityID.empty()) return Fail(Rejected());
  } else {
    return Fail(Rejected());
  }
  if (!Anchor(c.DetailScrollAnchor)) return Fail(Rejected());
  for (const std::string* s : {&c.Route.EntityID, &c.FocusRestorationKey, &c.OpenOverlayID, &c.FocusedSessionID}) {
    if (!BoundedText(*s)) return Fail(Rejected());
  }
  for (const auto& [k, v] : c.SelectedIDs) {
    if (!OneOf(kDestinations, k) || !NonEmptyBounded(v)) return Fail(Rejected());
  }
  for (const auto& [k, v] : c.MasterScrollAnchors) {
    if (!OneOf(kDestinations, k) || !Anchor(v)) return Fail(Rejected());
  }
  if (!c.DesiredArrangement.empty() && !OneOf(kArrangements, c.DesiredArrangement)) return Fail(Rejected());
  for (const auto& [k, v] : c.Draft) {
    if (!OneOf(kDraftKeys, k)) return Fail(Rejected());
    if (Status s = ValidateDraftValue(k, v); !s) return s;
  }
  auto text = EncodeText(c);
  if (!text || text->size() > kMaxCheckpointBytes) return Fail(Rejected());
  return Ok();
}

Result<Bytes> Encode(const Checkpoint& checkpoint) {
  const Checkpoint complete = WithAllAnchors(checkpoint);
  if (Status s = Validate(complete); !s) return Fail(s.error());
  auto text = EncodeText(complete);
  if (!text) return Fail(text.error());
  return ToBytes(*text);
}

Result<Checkpoint> Decode(ByteView bytes) {
  const std::string_view text = AsText(bytes);
  if (text.empty() || text.size() > kMaxCheckpointBytes || !encoding::IsValidUtf8(text)) return Fail(Rejected());
  // Depth: the record, its maps and the route; a draft value is a scalar.
  static const json::Limits limits(
      kMaxCheckpointBytes, 3, json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  auto value = json::DecodeStrict(text, limits);
  if (!value || !value->is_object()) return Fail(Rejected());
  const json::Object& object = *value->if_object();
  std::array<bool, kMembers.size()> seen{};
  for (const json::Member& m : object) {
    const auto it = std::find(kMembers.begin(), kMembers.end(), m.name);
    if (it == kMembers.end() || m.value.is_null()) return Fail(Rejected());
    seen[static_cast<std::size_t>(it - kMembers.begin())] = true;
  }
  for (std::size_t i = 0; i < kRequiredMembers; ++i) {
    if (!seen[i]) return Fail(Rejected());
  }
  Checkpoint c;
  for (const json::Member& m : object) {
    if (Status s = DecodeMember(m.name, m.value, c); !s) return Fail(Rejected());
  }
  if (Status s = Validate(c); !s) return Fail(Rejected());
  return c;
}

bool Owner::CurrentLocked(const Document& d) const {
  const auto it = slots_.find(d.WindowID);
  return it != slots_.end() && !it->second.retired && it->second.generation == d.Generation;
}

Status Owner::Register(const Document& d) {
  std::lock_guard lock(mu_);
  if (d.WindowID == 0 || d.Generation == 0) return Fail(ErrGenerationRejected());
  auto it = slots_.find(d.WindowID);
  if (it != slots_.end() && it->second.generation >= d.Generation) return Fail(ErrGenerationRejected());
  Slot& slot = slots_[d.WindowID];
  slot.generation = d.Generation;
  slot.consumed = false;
  slot.retired = false;
  return Ok();
}

Status Owner::Save(const Document& d, const Checkpoint& checkpoint) {
  auto bytes = Encode(checkpoint);
  if (!bytes) return Fail(bytes.error());
  std::lock_guard lock(mu_);
  if (!CurrentLocked(d)) return Fail(ErrGenerationRejected());
  Slot& slot = slots_[d.WindowID];
  if (slot.saved_generation != 0 && slot.saved_generation != d.Generation && !slot.consumed) {
    return Fail(ErrCoreResyncRequired());
  }
  Wipe(slot.checkpoint);
  slot.checkpoint = std::move(*bytes);
  slot.saved_generation = d.Generation;
  return Ok();
}

Result<Checkpoint> Owner::Restore(const Document& d, bool core_ready) {
  std::lock_guard lock(mu_);
  if (!CurrentLocked(d)) return Fail(ErrGenerationRejected());
  Slot& slot = slots_[d.WindowID];
  if (slot.consumed) return Fail(ErrCheckpointConsumed());
  if (slot.saved_generation == d.Generation) return Fail(ErrGenerationRejected());
  if (!core_ready) return Fail(ErrCoreResyncRequired());
  slot.consumed = true;
  if (slot.saved_generation == 0) return Fail(ErrCheckpointUnavailable());
  return Decode(slot.checkpoint);
}

void Owner::Retire(const Document& d) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(d.WindowID);
  if (it != slots_.end() && it->second.generation == d.Generation) it->second.retired = true;
}

void Owner::Forget(std::uint64_t window_id) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(window_id);
  if (it == slots_.end()) return;
  Wipe(it->second.checkpoint);
  slots_.erase(it);
}

void Owner::DropAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, slot] : slots_) {
    Wipe(slot.checkpoint);
    slot.checkpoint.clear();
    slot.saved_generation = 0;
    slot.retired = true;
  }
}

bool Owner::Current(const Document& d) {
  std::lock_guard lock(mu_);
  return CurrentLocked(d);
}

}  // namespace kiv::clients::hostlayout
