#include "p2p/linkconfig/linkconfig.h"

#include "base/encoding/encoding.h"
#include "base/json/json.h"

namespace kiv::json {

Status Codec<p2p::linkconfig::TargetPorts>::Decode(const Value& in, p2p::linkconfig::TargetPorts& out,
                                                  const Path& at, const CodecOptions& options) {
  const Object* o = in.if_object();
  if (!o) return Fail(ErrorAtPath(ErrWrongType(), at));
  p2p::linkconfig::TargetPorts decoded;
  for (const Member& m : *o) {
    int64_t port = 0;
    if (Status s = Codec<int64_t>::Decode(m.value, port, Path(at, m.name), options); !s) return s;
    if (!decoded.ports.emplace(m.name, port).second) return Fail(ErrorAtPath(ErrDuplicateMember(), at));
  }
  out = std::move(decoded);
  return Ok();
}

Value Codec<p2p::linkconfig::TargetPorts>::Encode(const p2p::linkconfig::TargetPorts& in, const CodecOptions& options) {
  Object o;
  for (const auto& [name, port] : in.ports) o.push_back(Member{name, Codec<int64_t>::Encode(port, options)});
  return Value(std::move(o));
}

}  // namespace kiv::json

namespace kiv::p2p::linkconfig {

const json::Table<LeaseConfig>& LeaseConfig::JsonTable() {
  static const json::Table<LeaseConfig> table{{
                                                  json::Optional("issuer", &LeaseConfig::Issuer),
                                                  json::Optional("kid", &LeaseConfig::Kid),
                                                  json::Optional("pubBase64", &LeaseConfig::pub_base64),
                                                  json::Optional("previousKid", &LeaseConfig::previous_kid, json::kOmitEmpty),
                                                  json::Optional("previousPubBase64", &LeaseConfig::previous_pub_base64,
                                                                 json::kOmitEmpty),
                                              },
                                              json::UnknownMembers::kRefuse,
                                              json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

const json::Table<fileConfig>& fileConfig::JsonTable() {
  static const json::Table<fileConfig> table{{
                                                 json::Optional("v3", &fileConfig::V3, json::kOmitEmpty),
                                                 json::Optional("servingBaseline", &fileConfig::ServingBaseline),
                                                 json::Optional("signalUrl", &fileConfig::SignalURL),
                                                 json::Optional("stunUrls", &fileConfig::StunURLs),
                                                 json::Optional("stateDir", &fileConfig::StateDir),
                                                 json::Optional("environment", &fileConfig::Environment),
                                                 json::Optional("targets", &fileConfig::Targets),
                                                 json::Optional("enabledTargets", &fileConfig::EnabledTargets),
                                                 json::Optional("lease", &fileConfig::Lease),
                                                 json::Optional("approvalPolicy", &fileConfig::ApprovalPolicy),
                                                 json::Optional("principal", &fileConfig::Principal),
                                                 json::Optional("authSecretFile", &fileConfig::auth_secret_file),
                                             },
                                             json::UnknownMembers::kRefuse,
                                             json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

namespace {

bool PublicKey(const std::string& text) {
  Result<Bytes> key = encoding::Base64Decode(text);
  return key && key->size() == 32;
}

}  // namespace

Result<resolvedConfig> loadConfigData(std::string_view bytes, std::string_view name, bool console) {
  const std::string prefix = "kiv-link: config " + std::string(name) + ": ";
  auto refuse = [&](std::string_view why) { return Fail(Error::New(prefix + std::string(why))); };
  json::Limits limits(kConfigLimit, kConfigDepth, json::DepthRule{json::DepthRule::Scalars::kCount,
                                                                  json::DepthRule::Root::kLevel0});
  limits.duplicates = json::Limits::Duplicates::kAsciiCaseFolded;
  Result<fileConfig> cfg = json::DecodeRecord<fileConfig>(bytes, limits);
  if (!cfg) return Fail(Error::Wrap(prefix + "decode: ", cfg.error()));

  resolvedConfig out;
  if (cfg->ServingBaseline.empty()) {
    out.Baseline = ServingBaseline::kAbsent;
  } else if (cfg->ServingBaseline == "legacy-m1c") {
    out.Baseline = ServingBaseline::kLegacyM1C;
  } else if (cfg->ServingBaseline == "v3") {
    out.Baseline = ServingBaseline::kV3;
  } else {
    return refuse("servingBaseline must be \"legacy-m1c\" or \"v3\"");
  }
  if (cfg->V3 && !cfg->V3->is_object()) return refuse("v3 must be an object");
  if (out.Baseline == ServingBaseline::kV3 && !cfg->V3) return refuse("servingBaseline \"v3\" needs v3");

  out.Environment = cfg->Environment.empty() ? "prod" : cfg->Environment;
  if (out.Environment != "prod" && out.Environment != "dev") return refuse("environment must be \"prod\" or \"dev\"");
  if (cfg->SignalURL.empty()) return refuse("signalUrl is required");
  if (cfg->StateDir.empty()) return refuse("stateDir is required");

  if (!cfg->Lease) return refuse("lease is required");
  const LeaseConfig& lease = *cfg->Lease;
  if (lease.Issuer.empty()) return refuse("lease.issuer is required");
  if (lease.Kid.empty()) return refuse("lease.kid is required");
  if (!PublicKey(lease.pub_base64)) return refuse("lease.pubBase64 must be a base64 32-byte key");
  if (lease.previous_kid.empty() != lease.previous_pub_base64.empty()) {
    return refuse("lease.previousKid and lease.previousPubBase64 go together");
  }
  if (!lease.previous_pub_base64.empty() && !PublicKey(lease.previous_pub_base64)) {
    return refuse("lease.previousPubBase64 must be a base64 32-byte key");
  }

  out.ApprovalPolicy = cfg->ApprovalPolicy.empty() ? "off" : cfg->ApprovalPolicy;
  if (out.ApprovalPolicy != "on" && out.ApprovalPolicy != "off" && out.ApprovalPolicy != "other-device") {
    return refuse("approvalPolicy must be \"on\", \"off\" or \"other-device\"");
  }

  if (cfg->Targets) {
    for (const auto& [target, port] : cfg->Targets->ports) {
      if (target.empty()) return refuse("targets: empty target name");
      if (port < 1 || port > 65535) return refuse("targets: port of " + target + " out of range");
    }
  }
  if (cfg->EnabledTargets) {
    for (const std::string& target : *cfg->EnabledTargets) {
      if (!cfg->Targets || !cfg->Targets->ports.contains(target)) {
        return refuse("enabledTargets: unknown target " + target);
      }
    }
  }
  if (console && (cfg->Principal.empty() || cfg->auth_secret_file.empty())) {
    return refuse("a console configuration needs principal and authSecretFile");
  }
  out.StateDir = cfg->StateDir;
  out.Serving = std::move(*cfg);
  return out;
}

}  // namespace kiv::p2p::linkconfig
