#include "p2p/linkconfig/linkconfig.h"

#include <cctype>
#include <chrono>

#include <boost/url/parse.hpp>

#include "base/durable/durable.h"
#include "base/encoding/casefold.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/raw.h"
#include "base/json/tokenizer.h"
#include "p2p/quote.h"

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

const json::Table<fileV3>& fileV3::JsonTable() {
  static const json::Table<fileV3> table{{
      json::Optional("frameKid", &fileV3::FrameKid),
      json::Optional("framePubBase64", &fileV3::FramePubBase64),
      json::Optional("activationKid", &fileV3::ActivationKid),
      json::Optional("activationPubBase64", &fileV3::ActivationPubBase64),
      json::Optional("policyKid", &fileV3::PolicyKid),
      json::Optional("policyPubBase64", &fileV3::PolicyPubBase64),
      json::Optional("reauthAuthorizationUrls", &fileV3::ReauthAuthorizationUrls),
  }};
  return table;
}

namespace {

constexpr std::string_view kV3Names[] = {"frameKid",  "framePubBase64",  "activationKid",          "activationPubBase64",
                                         "policyKid", "policyPubBase64", "reauthAuthorizationUrls"};

// The offset just past the object the text begins with (after white space), or none when the
// text does not begin with one well-formed object. What follows it is not read.
std::optional<std::size_t> ObjectEnd(std::string_view text) {
  json::Tokenizer tokens(text);
  const json::Token& first = tokens.Next();
  if (first.kind != json::TokenKind::kBeginObject) return std::nullopt;
  for (;;) {
    const json::Token& t = tokens.Next();
    if (t.kind == json::TokenKind::kError || t.kind == json::TokenKind::kEnd) {
      // kTrailingData is reported only after the root closed, which the loop returns on first.
      return std::nullopt;
    }
    if (t.kind == json::TokenKind::kEndObject && t.depth == 0) return t.end;
  }
}

// The members of the object the text begins with, each value well-formed.
std::optional<std::vector<json::RawMember>> LeadingMembers(std::string_view text, std::size_t* end_out = nullptr) {
  std::optional<std::size_t> end = ObjectEnd(text);
  if (!end) return std::nullopt;
  Result<std::vector<json::RawMember>> members = json::RawMembers(text.substr(0, *end));
  if (!members) return std::nullopt;
  if (end_out) *end_out = *end;
  return std::move(*members);
}

std::string Port(int64_t port) { return "127.0.0.1:" + std::to_string(port); }

bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error V3Incomplete() {
  return Error::New(
      "ruri: serving baseline refused: v3-composition-incomplete (verified dev V3 dependencies are required until "
      "G-SV3)");
}

}  // namespace

Result<ServingBaseline> decodeServingBaselineRequest(std::string_view bytes) {
  const auto invalid = [] { return Fail(Error::New("baseline-config-invalid")); };
  std::optional<std::vector<json::RawMember>> members = LeadingMembers(bytes);
  if (!members) return invalid();
  std::optional<std::string_view> value;
  for (const json::RawMember& m : *members) {
    if (!encoding::EqualAsciiFold(m.name, "servingBaseline")) continue;
    if (value || m.name != "servingBaseline") return invalid();
    value = m.value;
  }
  if (!value) return ServingBaseline::kAbsent;
  json::Limits limits(kConfigLimit, kConfigDepth,
                      json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0});
  Result<json::Value> v = json::DecodeStrict(*value, limits);
  const std::string* text = v ? v->if_string() : nullptr;
  if (text && *text == "v3") return ServingBaseline::kV3;
  if (text && *text == "legacy-m1c") return ServingBaseline::kLegacyM1C;
  return invalid();
}

Status validateV3ConfigMembers(std::string_view bytes) {
  const auto invalid = [] { return Fail(Error::New("kiv-link: v3-composition-incomplete: invalid v3 config")); };
  std::optional<std::vector<json::RawMember>> members = LeadingMembers(bytes);
  if (!members) return invalid();
  std::optional<std::string_view> value;
  for (const json::RawMember& m : *members) {
    if (!encoding::EqualAsciiFold(m.name, "v3")) continue;
    if (value || m.name != "v3") return invalid();
    value = m.value;
  }
  if (!value) return Ok();
  std::optional<std::vector<json::RawMember>> inner = LeadingMembers(*value);
  if (!inner) return invalid();  // null, or not an object
  for (std::size_t i = 0; i < inner->size(); ++i) {
    const std::string& name = (*inner)[i].name;
    bool known = false;
    for (std::string_view v3 : kV3Names) known = known || name == v3;
    if (!known) return invalid();
    for (std::size_t j = 0; j < i; ++j) {
      if (encoding::EqualAsciiFold((*inner)[j].name, name)) return invalid();
    }
  }
  return Ok();
}

Result<std::map<std::string, std::string>> resolveTargets(const std::optional<TargetPorts>& targets) {
  std::map<std::string, std::string> out = {
      {"rdp", Port(3389)}, {"vnc", Port(5900)}, {"shadow", Port(3390)}, {"stream", Port(3390)}};
  if (!targets) return out;
  for (const auto& [tag, port] : targets->ports) {
    if (!out.contains(tag)) {
      return Fail(Error::New("targets: unknown tag " + QuoteText(tag) + " (must be one of rdp|vnc|shadow|stream)"));
    }
    if (port < 1 || port > 65535) {
      return Fail(Error::New("targets: invalid port " + std::to_string(port) + " for tag " + QuoteText(tag)));
    }
    out[tag] = Port(port);
  }
  return out;
}

bool CanonicalKey(std::string_view text) {
  Result<Bytes> key = encoding::Base64Decode(text);
  if (!key || key->size() != 32 || encoding::Base64Encode(*key) != text) return false;
  for (std::byte b : *key) {
    if (b != std::byte{0}) return true;
  }
  return false;
}

bool AuthorizationBase(std::string_view text) {
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri(text);
  if (!u) return false;
  return u->scheme() == "https" && u->has_authority() && !u->encoded_host().empty() && !u->has_userinfo() &&
         !u->has_query() && !u->has_fragment();
}

Result<resolvedConfig> loadConfig(const std::string& path, bool legacy_dev, const EditionFilter& edition) {
  Result<Bytes> bytes = durable::ReadFileBounded(path, std::size_t{64} << 20);
  if (!bytes) return Fail(Error::Wrap("kiv-link: read config " + path + ": ", bytes.error()));
  return loadConfigData(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), path, legacy_dev, edition);
}

Result<resolvedConfig> loadConfigData(std::string_view bytes, std::string_view name, bool legacy_dev,
                                      const EditionFilter& edition) {
  const std::string prefix = "kiv-link: config " + std::string(name) + ": ";
  auto refuse = [&](std::string_view why) { return Fail(Error::New(prefix + std::string(why))); };

  Result<ServingBaseline> request = decodeServingBaselineRequest(bytes);
  if (!request) return refuse("baseline-config-invalid: servingBaseline selector is invalid");
  if (Status s = validateV3ConfigMembers(bytes); !s) return Fail(s.error());

  std::size_t end = 0;
  if (!LeadingMembers(bytes, &end)) return refuse("baseline-config-invalid: servingBaseline selector is invalid");
  json::Limits limits(kConfigLimit, kConfigDepth, json::DepthRule{json::DepthRule::Scalars::kCount,
                                                                  json::DepthRule::Root::kLevel0});
  limits.duplicates = json::Limits::Duplicates::kAsciiCaseFolded;
  Result<fileConfig> cfg = json::DecodeRecord<fileConfig>(bytes.substr(0, end), limits);
  if (!cfg) return Fail(Error::Wrap("kiv-link: parse config " + std::string(name) + ": ", cfg.error()));
  for (char c : bytes.substr(end)) {
    if (!JsonSpace(c)) return Fail(Error::New("kiv-link: parse config " + std::string(name) + ": trailing bytes after object"));
  }

  resolvedConfig out;
  out.Baseline = *request;
  if (cfg->V3) {
    Result<fileV3> decoded = json::FromValue<fileV3>(*cfg->V3);
    if (!decoded) return Fail(Error::Wrap("kiv-link: parse config " + std::string(name) + ": ", decoded.error()));
    fileV3 v3 = std::move(*decoded);
    if (v3.PolicyKid.empty() != v3.PolicyPubBase64.empty()) return Fail(V3Incomplete());
    if (!v3.PolicyPubBase64.empty() && !CanonicalKey(v3.PolicyPubBase64)) return Fail(V3Incomplete());
    for (const std::string& url : v3.ReauthAuthorizationUrls) {
      if (!AuthorizationBase(url)) return Fail(V3Incomplete());
    }
    out.V3 = std::move(v3);
  }

  out.Environment = cfg->Environment.empty() ? "prod" : cfg->Environment;
  if (out.Environment != "prod" && out.Environment != "dev") {
    return refuse("environment must be \"prod\" or \"dev\", got " + QuoteText(cfg->Environment));
  }
  if (legacy_dev && out.Environment != "dev") return refuse("--legacy-dev requires environment=dev");
  if (cfg->SignalURL.empty()) return refuse("signalUrl is required");
  if (cfg->StateDir.empty()) return refuse("stateDir is required");

  const LeaseConfig lease = cfg->Lease.value_or(LeaseConfig{});
  if (lease.Issuer.empty()) return refuse("lease.issuer is required");
  if (lease.Kid.empty()) return refuse("lease.kid is required");
  if (lease.pub_base64.empty()) return refuse("lease.pubBase64 is required");
  const auto key = [&](const std::string& text, const char* member) -> Result<Bytes> {
    Result<Bytes> decoded = encoding::Base64Decode(text);
    if (!decoded) {
      return Fail(Error::Wrap(prefix + "lease." + member + " is not valid base64: ", decoded.error()));
    }
    if (decoded->size() != 32) {
      return Fail(Error::New(prefix + "lease." + member + " decodes to " + std::to_string(decoded->size()) +
                             " bytes, want 32"));
    }
    return decoded;
  };
  Result<Bytes> pub = key(lease.pub_base64, "pubBase64");
  if (!pub) return Fail(pub.error());
  if (lease.previous_kid.empty() != lease.previous_pub_base64.empty()) {
    return refuse("lease.previousKid and lease.previousPubBase64 must be given together");
  }
  out.Lease.Issuer = lease.Issuer;
  out.Lease.KID = lease.Kid;
  out.Lease.Pub = std::move(*pub);
  if (!lease.previous_kid.empty()) {
    if (lease.previous_kid == lease.Kid) return refuse("lease.previousKid must differ from lease.kid (duplicate kid)");
    Result<Bytes> previous = key(lease.previous_pub_base64, "previousPubBase64");
    if (!previous) return Fail(previous.error());
    out.Lease.Previous = LeaseTrust::PreviousKey{lease.previous_kid, std::move(*previous)};
  }

  out.ApprovalPolicy = cfg->ApprovalPolicy.empty() ? "off" : cfg->ApprovalPolicy;
  if (out.ApprovalPolicy != "on" && out.ApprovalPolicy != "off" && out.ApprovalPolicy != "other-device") {
    return refuse("approvalPolicy must be \"off\", \"on\", or \"other-device\", got " + QuoteText(cfg->ApprovalPolicy));
  }

  Result<std::map<std::string, std::string>> endpoints = resolveTargets(cfg->Targets);
  if (!endpoints) return Fail(Error::Wrap(prefix, endpoints.error()));
  const std::map<std::string, std::string> offered = edition ? edition(*endpoints) : *endpoints;
  std::vector<std::string> enabled;
  for (const std::string& target : cfg->EnabledTargets.value_or(std::vector<std::string>{})) {
    if (target != "rdp" && target != "vnc" && target != "stream") {
      return Fail(Error::Wrap(prefix, Error::New("enabledTargets: unknown target " + QuoteText(target) +
                                                 " (must be rdp|vnc|stream)")));
    }
    for (const std::string& seen : enabled) {
      if (seen == target) return Fail(Error::Wrap(prefix, Error::New("enabledTargets: duplicate target " + QuoteText(target))));
    }
    enabled.push_back(target);
  }
  out.EnabledTargets.Epoch = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  for (const char* target : {"rdp", "vnc", "stream"}) {
    bool on = false;
    for (const std::string& e : enabled) on = on || e == target;
    auto at = offered.find(target);
    if (!on || at == offered.end()) continue;
    out.EnabledTargets.Names.push_back(target);
    out.Targets[target] = at->second;
  }
  out.SignalURL = cfg->SignalURL;
  out.StunURLs = cfg->StunURLs.value_or(std::vector<std::string>{});
  out.StateDir = cfg->StateDir;
  if (!legacy_dev) return out;

  if (cfg->Principal.empty()) return refuse("principal is required in --legacy-dev mode");
  if (cfg->auth_secret_file.empty()) return refuse("authSecretFile is required in --legacy-dev mode");
  Result<Bytes> secret = durable::ReadFileBounded(cfg->auth_secret_file, std::size_t{1} << 20);
  if (!secret) return Fail(Error::Wrap(prefix + "authSecretFile " + cfg->auth_secret_file + ": ", secret.error()));
  std::size_t from = 0;
  std::size_t to = secret->size();
  const auto space = [](std::byte b) { return std::isspace(std::to_integer<unsigned char>(b)) != 0; };
  while (from < to && space((*secret)[from])) ++from;
  while (to > from && space((*secret)[to - 1])) --to;
  if (from == to) {
    Wipe(*secret);
    return refuse("authSecretFile " + cfg->auth_secret_file + " is empty");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string head = "dev-v1:";
  const std::string tail = ":" + cfg->Principal;
  Secret token = Secret::Zeroed(head.size() + 2 * (to - from) + tail.size());
  std::span<std::byte> w = token.Mutable();
  std::size_t at = 0;
  for (char c : head) w[at++] = std::byte(c);
  for (std::size_t i = from; i < to; ++i) {
    const unsigned v = std::to_integer<unsigned>((*secret)[i]);
    w[at++] = std::byte(kHex[v >> 4]);
    w[at++] = std::byte(kHex[v & 0xF]);
  }
  for (char c : tail) w[at++] = std::byte(c);
  Wipe(*secret);
  out.LegacyDevMode = true;
  out.Token = std::move(token);
  return out;
}

}  // namespace kiv::p2p::linkconfig
