#include "p2p/pairing/payload.h"

#include "base/json/json.h"
#include "p2p/pairing/authorization.h"

namespace kiv::p2p::pairing {

namespace {

struct HostPayloadWire {
  std::int64_t V = 0;
  std::string HostID, ConnectorVersion, HostOS, HostName;
  std::vector<std::string> Targets;
  static const json::LenientMembers<HostPayloadWire>& Members() {
    using H = HostPayloadWire;
    static const json::LenientMembers<H> t{json::Plain<&H::V>("v"),
                                           json::Plain<&H::HostID>("hostId"),
                                           json::Plain<&H::ConnectorVersion>("connectorVersion"),
                                           json::Plain<&H::HostOS>("hostOs"),
                                           json::Plain<&H::HostName>("hostName"),
                                           json::Plain<&H::Targets>("targets")};
    return t;
  }
};

constexpr std::string_view kHostPayloadNames[] = {"v", "hostId", "connectorVersion", "hostOs", "hostName",
                                                  "targets"};

}  // namespace

Result<std::string> WriteHostPayload(const HostInfo& canonical) {
  HostPayloadWire wire;
  wire.V = 2;
  wire.HostID = canonical.HostID;
  wire.ConnectorVersion = canonical.ConnectorVersion;
  wire.HostOS = canonical.HostOS;
  wire.HostName = canonical.HostName;
  wire.Targets = canonical.Targets;
  auto text = json::EncodeCanonical(wire);
  if (!text) return Fail(ErrPairingFailed());
  return std::move(*text);
}

Result<HostInfo> DecodeHostPayloadV2(std::string_view plaintext) {
  if (plaintext.empty() || plaintext.size() > kMaxHostPayloadBytes) return Fail(ErrPairingFailed());
  // Well-formed UTF-8 and escapes (no lone surrogate), containers only at the top level and one
  // below it, unique names, nothing after the value.
  const json::Limits limits(kMaxHostPayloadBytes, 1,
                            json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0});
  auto doc = json::DecodeStrict(plaintext, limits);
  if (!doc) return Fail(ErrPairingFailed());
  const json::Object* object = doc->if_object();
  if (object == nullptr || object->size() != std::size(kHostPayloadNames)) return Fail(ErrPairingFailed());
  for (std::string_view name : kHostPayloadNames) {
    if (doc->Find(name) == nullptr) return Fail(ErrPairingFailed());
  }
  // "v" must be written as the one character 2: not 2.0, 02, 2e0 or "2".
  auto v = doc->Find("v")->if_number();
  if (!v || *v != "2") return Fail(ErrPairingFailed());
  HostInfo info;
  for (auto [name, field] : {std::pair<std::string_view, std::string*>{"hostId", &info.HostID},
                             {"connectorVersion", &info.ConnectorVersion},
                             {"hostOs", &info.HostOS},
                             {"hostName", &info.HostName}}) {
    const std::string* s = doc->Find(name)->if_string();
    if (s == nullptr) return Fail(ErrPairingFailed());
    *field = *s;
  }
  const json::Array* targets = doc->Find("targets")->if_array();
  if (targets == nullptr) return Fail(ErrPairingFailed());
  for (const json::Value& t : *targets) {
    const std::string* s = t.if_string();
    if (s == nullptr) return Fail(ErrPairingFailed());
    info.Targets.push_back(*s);
  }
  auto canonical = CanonicalHostInfoV2(info);
  if (!canonical) return Fail(ErrPairingFailed());
  return std::move(*canonical);
}

}  // namespace kiv::p2p::pairing
