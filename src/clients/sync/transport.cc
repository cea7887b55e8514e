#include "clients/sync/transport.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <optional>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/crypto/crypto.h"
#include "base/encoding/casefold.h"
#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "contract/boundary/inbound.h"
#include "contract/contractset/files.h"
#include "p2p/outbound/conn.h"

namespace kiv::clients::sync {
namespace outbound = p2p::outbound;

namespace {

KIV_DEFINE_SENTINEL(ErrServiceFailureText, "sync service failure")

constexpr std::string_view kBasePath = "/billing/sync/v1";
const int kPolicyKey = 0;  // its address keys the request's policy mark

bool HasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string HexSha256(ByteView data) { return encoding::HexEncode(crypto::Sha256(data)); }

std::vector<std::string> Values(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (encoding::EqualAsciiFold(n, name)) out.push_back(v);
  }
  return out;
}

bool Policy(const Context& ctx) {
  auto v = ctx.Value(&kPolicyKey);
  return v && *static_cast<const std::string*>(v.get()) == kSyncPolicy;
}

struct FailureRow {
  std::string_view code;
  unsigned status;
  const Error& (*category)();
};
constexpr FailureRow kFailures[] = {
    {"AUTH_REQUIRED", 401, ErrAuthenticationRequired},
    {"PROOF_INVALID", 401, ErrAuthenticationRequired},
    {"STALE_ATTEMPT", 401, ErrAuthenticationRequired},
    {"ACTOR_REVOKED", 403, ErrWriteDenied},
    {"SYNC_DISABLED", 403, ErrWriteDenied},
    {"ACCOUNT_DELETED", 410, ErrWriteDenied},
    {"BASE_STALE", 412, ErrRevisionConflict},
    {"MERGE_CONFLICT", 409, ErrRevisionConflict},
    {"ACTOR_ID_REUSE", 409, ErrRevisionConflict},
    {"RESTORE_INVALID", 409, ErrRevisionConflict},
    {"CAPACITY_BLOCKED", 409, ErrRevisionConflict},
    {"REQUEST_ID_REUSE", 409, ErrRevisionConflict},
    {"TOMBSTONED_ID_REUSE", 409, ErrRevisionConflict},
    {"RATE_LIMITED", 429, ErrTransportUnavailable},
    {"AUTHORITY_UNAVAILABLE", 503, ErrTransportUnavailable},
    {"NOT_FOUND", 404, ErrInvalidResponse},
    {"RECEIPT_UNKNOWN", 404, ErrInvalidResponse},
    {"INVALID_REQUEST", 400, ErrInvalidResponse},
    {"INVALID_DOCUMENT", 400, ErrInvalidResponse},
    {"ACTOR_MISMATCH", 400, ErrInvalidResponse},
    {"REVISION_FUTURE_TIME", 400, ErrInvalidResponse},
    {"DUPLICATE_REVISION_DIVERGENCE", 400, ErrInvalidResponse},
    {"BODY_TOO_LARGE", 413, ErrInvalidResponse},
    {"CONTRACT_UPDATE_REQUIRED", 426, ErrInvalidResponse},
    {"PRECONDITION_REQUIRED", 428, ErrInvalidResponse},
};

bool AccountIDShape(std::string_view id) {
  // Two lower-case UUIDs joined by ':'.
  auto uuid = [](std::string_view u) {
    if (u.size() != 36) return false;
    for (std::size_t i = 0; i < u.size(); ++i) {
      const char c = u[i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (c != '-') return false;
      } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        return false;
      }
    }
    return true;
  };
  return id.size() == 73 && id[36] == ':' && uuid(id.substr(0, 36)) && uuid(id.substr(37));
}

responseAuthority AuthorityOf(const ActorSession& s) {
  return {s.AccountID, s.LoginEpoch, s.ActorID, s.CredentialEpoch};
}

Result<std::string> randomID() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return Fail(ErrTransportUnavailable());
  return encoding::Base64UrlEncode(ByteView(reinterpret_cast<const std::byte*>(raw.data()), raw.size()));
}

// The content headers of a JSON reply.
bool JSONContent(const Headers& headers) {
  auto enc = Values(headers, "Content-Encoding");
  if (!enc.empty() && !(enc.size() == 1 && enc[0] == "identity")) return false;
  auto type = Values(headers, "Content-Type");
  if (type.size() != 1) return false;
  std::string_view media(type[0]);
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return encoding::EqualAsciiFold(media, "application/json");
}

bool IdentityEncoding(const Headers& headers) {
  auto enc = Values(headers, "Content-Encoding");
  return enc.empty() || (enc.size() == 1 && enc[0] == "identity");
}

}  // namespace

namespace {

// A record's "v" member as every reply of the service carries it: the number 1.
bool VersionOne(const json::Value& value) {
  auto v = value.ToInt64();
  return value.is_number() && v && *v == 1;
}

}  // namespace

// ---- Formats ----------------------------------------------------------------------------------

bool canonicalServiceID(std::string_view text) {
  if (text.size() != 22 || HasCRLF(text)) return false;
  auto raw = encoding::Base64UrlDecode(text);
  if (!raw || raw->size() != 16) return false;
  return encoding::Base64UrlEncode(*raw) == text;
}

bool canonicalHeadETag(std::string_view text) {
  return text.size() == 24 && text.front() == '"' && text.back() == '"' && canonicalServiceID(text.substr(1, 22));
}

std::string FormatTimestamp(Time t) {
  const int64_t ms = t.UnixMillis();
  const Time whole = Time::FromUnixMillis(ms);
  std::string s = timefmt::FormatSeconds(Time::FromUnixSeconds(whole.UnixSeconds()));
  // FormatSeconds gives "...:SSZ"; insert the three millisecond digits.
  int64_t frac = ms - whole.UnixSeconds() * 1000;
  std::string digits = std::to_string(frac);
  digits.insert(0, 3 - digits.size(), '0');
  s.insert(s.size() - 1, "." + digits);
  return s;
}

bool CanonicalTimestamp(std::string_view text) {
  if (text.size() != 24 || text[23] != 'Z' || text[19] != '.') return false;
  auto t = timefmt::Parse(text);
  if (!t) return false;
  return FormatTimestamp(*t) == text;
}

bool CanonicalDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool validConflictAbandonBody(std::string_view body) {
  if (body.empty() || body.size() > kMaxControlBytes) return false;
  auto members = decodeExactObject(body, {"v", "baseGeneration", "repairSetDigest"});
  if (!members) return false;
  for (const auto& [name, value] : *members) {
    if (name == "v") {
      if (!VersionOne(value)) return false;
    } else if (name == "baseGeneration") {
      auto g = value.ToUint64();
      if (!value.is_number() || !g || *g > kMaxSafeInteger) return false;
    } else if (!value.is_string() || !CanonicalDigest(*value.if_string())) {
      return false;
    }
  }
  return true;
}

namespace {

constexpr std::string_view kReceiptOperations[] = {"library.put",    "library.delete", "actor.enroll",
                                                   "actor.recover",  "actor.revoke",   "restore.create",
                                                   "conflict.repair", "conflict.abandon"};
constexpr std::string_view kRecordTypes[] = {"profile",  "folder", "tag",                "favorite",
                                             "template", "broker", "credentialMetadata", "providerFolderOverlay"};

template <std::size_t N>
bool OneOf(const std::string_view (&set)[N], std::string_view v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

bool OutcomeCode(std::string_view code) {
  if (code.empty() || code.size() > 40 || code[0] < 'A' || code[0] > 'Z') return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::optional<uint64_t> SafeNumber(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  auto n = v.ToUint64();
  if (!n || *n > kMaxSafeInteger) return std::nullopt;
  return *n;
}

}  // namespace

bool validLogicalID(std::string_view id) {
  return !id.empty() && id.size() <= 255 && encoding::IsValidUtf8(id) &&
         id.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool validRevision(const profile::Revision& r) {
  return CanonicalTimestamp(r.WallTime) && r.Counter >= 0 && static_cast<uint64_t>(r.Counter) <= kMaxSafeInteger &&
         canonicalServiceID(r.ActorID);
}

bool validRestoreAuthorizationBody(std::string_view body) {
  if (body.empty() || body.size() > kMaxControlBytes) return false;
  auto members = decodeExactObject(body, {"v", "type", "id", "tombstoneRevision", "baseGeneration", "newDocumentDigest"});
  if (!members) return false;
  for (const auto& [name, value] : *members) {
    if (name == "v") {
      if (!VersionOne(value)) return false;
    } else if (name == "type") {
      if (!value.is_string() || !OneOf(kRecordTypes, *value.if_string())) return false;
    } else if (name == "id") {
      if (!value.is_string() || !validLogicalID(*value.if_string())) return false;
    } else if (name == "tombstoneRevision") {
      auto rev = decodeExactObject(json::Encode(value, {}), {"wallTime", "counter", "actorId"});
      if (!rev) return false;
      profile::Revision r;
      for (const auto& [n, v] : *rev) {
        if (n == "wallTime" && v.is_string()) r.WallTime = *v.if_string();
        if (n == "actorId" && v.is_string()) r.ActorID = *v.if_string();
        if (n == "counter") {
          auto c = SafeNumber(v);
          if (!c) return false;
          r.Counter = static_cast<int64_t>(*c);
        }
      }
      if (!validRevision(r)) return false;
    } else if (name == "baseGeneration") {
      if (!SafeNumber(value)) return false;
    } else if (!value.is_string() || !CanonicalDigest(*value.if_string())) {
      return false;
    }
  }
  return true;
}

Result<Receipt> decodeReceipt(std::string_view body) {
  auto members = decodeObjectFields(body, {"v", "requestId", "operation", "digest", "outcome", "generation", "etag", "conflictId"},
                                    {"v", "requestId", "operation", "digest", "outcome", "generation"});
  if (!members) return Fail(members.error());
  Receipt r;
  for (const auto& [name, value] : *members) {
    const std::string* text = value.if_string();
    if (name == "v") {
      if (!VersionOne(value)) return Fail(ErrInvalidResponse());
    } else if (name == "requestId") {
      if (!text || !canonicalServiceID(*text)) return Fail(ErrInvalidResponse());
      r.RequestID = *text;
    } else if (name == "operation") {
      if (!text || !OneOf(kReceiptOperations, *text)) return Fail(ErrInvalidResponse());
      r.Operation = *text;
    } else if (name == "digest") {
      if (!text || !CanonicalDigest(*text)) return Fail(ErrInvalidResponse());
      r.Digest = *text;
    } else if (name == "generation") {
      auto g = SafeNumber(value);
      if (!g) return Fail(ErrInvalidResponse());
      r.Generation = *g;
    } else if (name == "etag") {
      if (!text || !canonicalHeadETag(*text)) return Fail(ErrInvalidResponse());
      r.ETag = *text;
    } else if (name == "conflictId") {
      if (!text || !canonicalServiceID(*text)) return Fail(ErrInvalidResponse());
      r.ConflictID = *text;
    } else {
      auto outcome = decodeObjectFields(json::Encode(value, {}), {"status", "code"}, {"status"});
      if (!outcome) return Fail(ErrInvalidResponse());
      for (const auto& [n, v] : *outcome) {
        if (n == "status") {
          auto st = v.ToInt64();
          if (!v.is_number() || !st || *st < 200 || *st > 599) return Fail(ErrInvalidResponse());
          r.OutcomeStatus = static_cast<int>(*st);
        } else {
          if (!v.is_string() || !OutcomeCode(*v.if_string())) return Fail(ErrInvalidResponse());
          r.OutcomeCode = *v.if_string();
        }
      }
    }
  }
  return r;
}

// ---- Headers ----------------------------------------------------------------------------------

bool boundedHeaders(const Headers& headers, std::size_t limit) {
  std::size_t total = 0;
  for (const auto& [name, value] : headers) {
    if (name.empty() || HasCRLF(name) || value.empty() || HasCRLF(value)) return false;
    total += name.size() + value.size() + 4;
    if (total > limit) return false;
  }
  return true;
}

std::optional<std::string> exactHeader(const Headers& headers, std::string_view name) {
  auto v = Values(headers, name);
  if (v.size() != 1 || v[0].empty()) return std::nullopt;
  return v[0];
}

std::optional<std::string> optionalExactHeader(const Headers& headers, std::string_view name) {
  auto v = Values(headers, name);
  if (v.empty()) return std::string();
  if (v.size() != 1 || v[0].empty()) return std::nullopt;
  return v[0];
}

std::optional<uint64_t> parseExactSafeHeader(const Headers& headers, std::string_view name) {
  auto v = exactHeader(headers, name);
  if (!v) return std::nullopt;
  const std::string& s = *v;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  if (s.size() > 16) return std::nullopt;  // 2^53 has 16 digits
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > kMaxSafeInteger) return std::nullopt;
  return n;
}

// ---- Strict JSON ------------------------------------------------------------------------------

Result<MemberMap> decodeObjectFields(std::string_view text, const std::vector<std::string_view>& allowed,
                                     const std::vector<std::string_view>& required) {
  static const json::Limits limits(kMaxBlobBytes, 64,
                                   json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  // The strict reader refuses repeated names, trailing content and bad grammar.
  auto doc = json::DecodeStrict(text, limits);
  if (!doc || !doc->is_object()) return Fail(ErrInvalidResponse());
  MemberMap out;
  for (json::Member& m : *doc->if_object()) {
    if (std::find(allowed.begin(), allowed.end(), m.name) == allowed.end()) return Fail(ErrInvalidResponse());
    out.emplace_back(m.name, std::move(m.value));
  }
  for (std::string_view r : required) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == r; });
    if (it == out.end()) return Fail(ErrInvalidResponse());
  }
  return out;
}

Result<MemberMap> decodeExactObject(std::string_view text, const std::vector<std::string_view>& allowed) {
  return decodeObjectFields(text, allowed, allowed);
}

// ---- Failures ---------------------------------------------------------------------------------

Error ServiceFailure::AsError() const { return ErrServiceFailureText().Because(category).WithPayload(*this); }

std::optional<ServiceFailure> ServiceFailureOf(const Error& err) {
  if (const ServiceFailure* f = As<ServiceFailure>(err)) return *f;
  return std::nullopt;
}

std::optional<std::string> ValidatedMergeConflictID(const Error& err) {
  auto f = ServiceFailureOf(err);
  if (!f || f->Code != "MERGE_CONFLICT" || !f->category.SameAs(ErrRevisionConflict()) ||
      !canonicalServiceID(f->ConflictID)) {
    return std::nullopt;
  }
  return f->ConflictID;
}

Error decodeServiceFailure(unsigned status, const Headers& headers, std::string_view body) {
  if (!JSONContent(headers) || body.empty() || body.size() > kMaxControlBytes) return ErrInvalidResponse();
  auto members = decodeObjectFields(body, {"v", "code", "conflictId"}, {"v", "code"});
  if (!members) return ErrInvalidResponse();
  ServiceFailure f;
  bool has_conflict = false;
  for (const auto& [name, value] : *members) {
    if (name == "v") {
      if (!VersionOne(value)) return ErrInvalidResponse();
    } else if (name == "code") {
      if (!value.is_string()) return ErrInvalidResponse();
      f.Code = *value.if_string();
    } else {
      if (!value.is_string()) return ErrInvalidResponse();
      f.ConflictID = *value.if_string();
      has_conflict = true;
    }
  }
  const FailureRow* row = nullptr;
  for (const FailureRow& r : kFailures) {
    if (r.code == f.Code) row = &r;
  }
  if (!row || row->status != status) return ErrInvalidResponse();
  if (f.Code == "MERGE_CONFLICT") {
    if (!has_conflict || !canonicalServiceID(f.ConflictID)) return ErrInvalidResponse();
  } else if (has_conflict) {
    return ErrInvalidResponse();
  }
  f.category = row->category();
  return f.AsError();
}

// ---- Contract check ---------------------------------------------------------------------------

Status validate(ByteView blob, std::string_view surface, const ActorSession& session, std::string_view attempt_id) {
  namespace boundary = kiv::contract::boundary;
  namespace validation = kiv::contract::validation;
  boundary::InboundOptions<bool> options;
  options.Operation = std::string(surface);
  boundary::AuthenticatedInputContext input{session.AccountID, session.ActorID, session.LoginEpoch,
                                            session.LoginEpoch, std::string(attempt_id)};
  options.Authenticated = input;
  options.ExpectedAuthenticated = input;
  options.MaxBytes = static_cast<int64_t>(kMaxBlobBytes);
  options.MaxDepth = 48;
  // The record walk reads the parse the schema checked (within the blob's byte and depth bounds).
  options.semantic_checks_parsed = [](Bytes&, const json::Value& doc) -> validation::Result {
    // Lenient: names without regard to case, other members ignored.
    if (!doc.is_object()) return validation::Invalid("SYNC_DOCUMENT", "");
    const json::Value* records = nullptr;
    for (const json::Member& m : *doc.if_object()) {
      if (encoding::EqualAsciiFold(m.name, "records")) records = &m.value;
    }
    if (!records || !records->is_array()) return validation::Invalid("SYNC_DOCUMENT", "");
    std::vector<std::string> seen;
    for (const json::Value& r : *records->if_array()) {
      if (!r.is_object()) return validation::Invalid("SYNC_DOCUMENT", "");
      const json::Value* type = nullptr;
      const json::Value* id = nullptr;
      for (const json::Member& m : *r.if_object()) {
        if (encoding::EqualAsciiFold(m.name, "type")) type = &m.value;
        if (encoding::EqualAsciiFold(m.name, "id")) id = &m.value;
      }
      if (!type || !id || !type->is_string() || !id->is_string()) return validation::Invalid("SYNC_DOCUMENT", "");
      seen.push_back(*type->if_string() + std::string(1, '\0') + *id->if_string());
    }
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) {
      return validation::Invalid("SYNC_DUPLICATE_RECORD", "");
    }
    return validation::Valid();
  };
  options.Decode = [](Bytes&) -> Result<bool> { return true; };
  auto r = boundary::ValidateInboundBeforeDecode(
      blob, kiv::contract::contractset::ContractId("/contracts/client/entries/v1/sync-blob"), options);
  if (!r) return Fail(ErrInvalidResponse().Because(r.error()));
  return Ok();
}

// ---- Construction -----------------------------------------------------------------------------

SecureTransport::SecureTransport(std::string endpoint, std::string path, std::shared_ptr<ActorIdentity> identity,
                                 SyncHttpClient client, Clock& clock)
    : endpoint_(endpoint),
      audience_(std::move(endpoint)),
      base_path_(std::move(path)),
      identity_(std::move(identity)),
      client_(std::move(client)),
      clock_(clock) {}

Result<std::shared_ptr<SecureTransport>> SecureTransport::NewSecure(std::string_view origin,
                                                                    std::shared_ptr<ActorIdentity> identity,
                                                                    std::optional<SyncHttpClient> client,
                                                                    Clock& clock) {
  auto parsed = boost::urls::parse_absolute_uri(origin);
  if (!parsed || !identity) return Fail(ErrInvalidResponse());
  boost::urls::url url(*parsed);
  if (!encoding::EqualAsciiFold(url.scheme(), "https") || url.host().empty() || url.has_userinfo() || url.has_query() ||
      url.has_fragment()) {
    return Fail(ErrInvalidResponse());
  }
  std::string path(url.encoded_path());
  if (!path.empty() && path.back() == '/') path.pop_back();
  path += kBasePath;
  url.set_encoded_path(path);

  SyncHttpClient c = client.value_or(SyncHttpClient{});
  if (c.timeout <= Duration{0} || c.timeout > kExchangeTimeout) c.timeout = kExchangeTimeout;
  // The standard transport (or none) is cloned and its TLS made safe; another kind is used as it is.
  auto* std_transport = dynamic_cast<outbound::StdTransport*>(c.transport.get());
  if (!c.transport || std_transport) {
    outbound::StdTransport::Settings settings;
    if (std_transport) {
      settings = std_transport->settings();
    } else {
      settings.dial_timeout = std::chrono::seconds(10);
      settings.tls_handshake_timeout = std::chrono::seconds(10);
      settings.response_header_timeout = std::chrono::seconds(10);
    }
    if (!settings.tls) settings.tls = outbound::TLSSettings{};
    if (settings.tls->insecure_skip_verify) return Fail(ErrInvalidResponse());
    if (settings.tls->min_version <= outbound::TLSSettings::Version::kTLS1_1) {
      settings.tls->min_version = outbound::TLSSettings::Version::kTLS1_2;
    }
    settings.max_response_header_bytes = std::max<std::size_t>(settings.max_response_header_bytes, 32'768);
    c.transport = std::make_shared<outbound::StdTransport>(std::move(settings));
    c.reports_connection_first = true;
  }
  std::string endpoint(url.buffer());
  return std::shared_ptr<SecureTransport>(
      new SecureTransport(std::move(endpoint), std::move(path), std::move(identity), std::move(c), clock));
}

// ---- Clock ------------------------------------------------------------------------------------

void SecureTransport::observe(const outbound::Response& head, MonoTime t0, MonoTime t1) {
  auto server = exactHeader(head.headers, "X-Kiv-Server-Time");
  if (!server || !CanonicalTimestamp(*server) || t1 - t0 > std::chrono::seconds(5)) return;
  auto at = timefmt::Parse(*server);
  if (!at) return;
  auto policy = optionalExactHeader(head.headers, "X-Kiv-Sync-Policy");
  std::lock_guard lock(mu_);
  anchor_.at = *at + Duration((t1 - t0).count() / 2);
  anchor_.observed = t1;
  anchor_.has_observed = true;
  ++anchor_.sequence;
  anchor_.policy = policy && *policy == kSyncPolicy;
}

Result<Time> SecureTransport::EffectiveNow() const {
  const MonoTime now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  if (!anchor_.has_observed || now - anchor_.observed > std::chrono::seconds(60)) return Fail(ErrInvalidResponse());
  return anchor_.at + (now - anchor_.observed);
}

bool SecureTransport::PolicyReady() const {
  std::lock_guard lock(mu_);
  return anchor_.policy;
}

void SecureTransport::DiscardClock() {
  std::lock_guard lock(mu_);
  anchor_ = serverClockAnchor{.sequence = anchor_.sequence + 1};
}

std::string SecureTransport::proofTime() const {
  auto now = EffectiveNow();
  return FormatTimestamp(now ? *now : clock_.Now());
}

void SecureTransport::recordVerifiedActor(const responseAuthority& authority) {
  std::lock_guard lock(mu_);
  lastVerifiedAuthority_ = authority;
}

namespace {

class deviceStagingAuthority final : public NativeDeviceStagingAuthority {
 public:
  deviceStagingAuthority(std::shared_ptr<SecureTransport> t, ActorSession s, Context c, MonoTime o, uint64_t q)
      : transport(std::move(t)), session(std::move(s)), ctx(std::move(c)), observed(o), sequence(q) {}
  std::shared_ptr<SecureTransport> transport;
  ActorSession session;
  Context ctx;
  MonoTime observed;
  uint64_t sequence;
};

}  // namespace

Result<std::shared_ptr<NativeDeviceStagingAuthority>> SecureTransport::DeviceStagingAuthority(const Context& ctx) {
  auto session = identity_->GetActorSession(ctx);
  if (!session || ctx.Done()) return Fail(ErrAuthenticationRequired());
  const MonoTime now = clock_.Monotonic();
  MonoTime observed;
  uint64_t sequence = 0;
  {
    std::lock_guard lock(mu_);
    if (!lastVerifiedAuthority_ || *lastVerifiedAuthority_ != AuthorityOf(*session) || !anchor_.policy ||
        !anchor_.has_observed || now - anchor_.observed > std::chrono::seconds(60)) {
      return Fail(ErrAuthenticationRequired());
    }
    observed = anchor_.observed;
    sequence = anchor_.sequence;
  }
  return std::shared_ptr<NativeDeviceStagingAuthority>(
      std::make_shared<deviceStagingAuthority>(shared_from_this(), std::move(*session), ctx, observed, sequence));
}

Result<StagingAuthorityFacts> InspectDeviceStagingAuthority(
    const std::shared_ptr<NativeDeviceStagingAuthority>& authority) {
  auto* a = dynamic_cast<deviceStagingAuthority*>(authority.get());
  if (!a || a->ctx.Done()) return Fail(ErrAuthenticationRequired());
  auto now_session = a->transport->identity_->GetActorSession(a->ctx);
  if (!now_session || AuthorityOf(*now_session) != AuthorityOf(a->session)) return Fail(ErrAuthenticationRequired());
  {
    std::lock_guard lock(a->transport->mu_);
    if (!a->transport->anchor_.has_observed || a->transport->anchor_.observed != a->observed ||
        a->transport->anchor_.sequence != a->sequence) {
      return Fail(ErrAuthenticationRequired());
    }
  }
  auto effective = a->transport->EffectiveNow();
  if (!effective) return Fail(ErrAuthenticationRequired());
  return StagingAuthorityFacts{a->session.AccountID, a->session.ActorID, a->session.CredentialEpoch, *effective};
}

// ---- Proof ------------------------------------------------------------------------------------

std::string SecureTransport::ProofText(std::string_view method, std::string_view path, std::string_view request_id,
                                       const ProofInput& in) {
  std::string text;
  auto line = [&](std::string_view l) {
    text += l;
    text += '\n';
  };
  line(in.policy ? "KIV-SYNC-REQUEST-POLICY-V2" : "KIV-SYNC-REQUEST-V1");
  line(in.session->Audience);
  line(method);
  line(path);
  line(HexSha256(AsBytes(in.session->Token.view())));
  line(in.actor_override.empty() ? in.session->ActorID : in.actor_override);
  line(in.actor_override.empty() ? std::to_string(in.session->CredentialEpoch) : "0");
  line(request_id);
  line(in.attempt_id);
  line(in.issued_at);
  line(in.line11);
  line(in.line12);
  line(in.body_digest ? encoding::HexEncode(*in.body_digest) : HexSha256(in.body));
  if (in.extra) line(*in.extra);
  if (in.policy) line(kSyncPolicy);
  return text;
}

// ---- Signed request ---------------------------------------------------------------------------

struct SecureTransport::Exchange {
  std::string method;
  std::string path;  // after the base
  std::string request_id;
  std::string body;
  bool has_body = false;
  std::string line11 = "-";
  std::string line12 = "-";
  std::vector<outbound::Header> extra_headers;
  std::size_t body_limit = kMaxControlBytes;
  std::optional<std::string> extra_line;
  std::optional<std::array<std::byte, 32>> body_digest;  // of `body`, when known
  // The contract check the body must pass before any of the request is written.
  BodyCheck* check = nullptr;
  // Enrolment and recovery: the session is the enrolment's, the actor "new" at epoch "0".
  EnrollmentIdentity* enrollment = nullptr;
  // Filled by SignedRequest.
  ActorSession session;
  Bytes public_key;
  std::string attempt_id;
  Context policy_ctx = Context::Background();
};

// A body's contract check, run once: by send (beside the exchange or before it), or by the
// caller when the request was never sent.
struct SecureTransport::BodyCheck {
  std::function<Status()> check;
  std::optional<Status> verdict;
  const Status& Run() {
    if (!verdict) verdict = check();
    return *verdict;
  }
};

struct SecureTransport::Sent {
  outbound::Response head;  // status and headers; body below
  std::string body;
  bool body_too_large = false;
  bool body_read_failed = false;
};

namespace {

// The session's rules and its credential's key.
std::optional<Bytes> actorSessionPublicKey(const Context& ctx, std::string_view audience, const ActorSession& s) {
  if (s.Token.empty() || s.Token.size() > 16'384 || HasCRLF(s.Token)) return std::nullopt;
  if (!AccountIDShape(s.AccountID)) return std::nullopt;
  if (s.LoginEpoch.empty() || HasCRLF(s.LoginEpoch)) return std::nullopt;
  if (s.Audience != audience || !canonicalServiceID(s.ActorID)) return std::nullopt;
  if (s.CredentialEpoch < 1 || s.CredentialEpoch > kMaxSafeInteger || !s.Credential) return std::nullopt;
  auto key = s.Credential->PublicKey(ctx);
  if (!key || key->size() != 32) return std::nullopt;
  return *key;
}

bool sameActorAuthority(const Context& ctx, const Bytes& key, const ActorSession& before, const ActorSession& after) {
  if (after.AccountID != before.AccountID || after.LoginEpoch != before.LoginEpoch ||
      after.Audience != before.Audience || after.ActorID != before.ActorID ||
      after.CredentialEpoch != before.CredentialEpoch || !after.Credential) {
    return false;
  }
  auto k = after.Credential->PublicKey(ctx);
  return k && *k == key;
}

}  // namespace

Result<SecureTransport::Sent> SecureTransport::SignedRequest(const Context& ctx, Exchange& ex) {
  // A transport that may write before it reports its connection: the body's check ends before
  // anything is built, so a refused body leaves no request (and no copy of the bearer) behind.
  if (ex.check && !client_.reports_connection_first) {
    if (const Status& s = ex.check->Run(); !s) return Fail(s.error());
  }
  if (!ex.enrollment) {
    auto session = identity_->GetActorSession(ctx);
    if (!session) return Fail(ErrAuthenticationRequired().Because(session.error()));
    auto key = actorSessionPublicKey(ctx, audience_, *session);
    if (!key) return Fail(ErrAuthenticationRequired());
    ex.session = std::move(*session);
    ex.public_key = std::move(*key);
  }
  if (ex.request_id.empty()) {
    auto id = randomID();
    if (!id) return Fail(id.error());
    ex.request_id = std::move(*id);
  }
  if (ex.attempt_id.empty()) {
    auto attempt = randomID();
    if (!attempt) return Fail(attempt.error());
    ex.attempt_id = std::move(*attempt);
  }
  ex.policy_ctx = PolicyReady() ? WithValue(ctx, &kPolicyKey, std::make_shared<std::string>(kSyncPolicy)) : ctx;
  const bool policy = Policy(ex.policy_ctx);
  const std::string issued = proofTime();

  const std::string full_path = base_path_ + ex.path;
  ProofInput in;
  in.session = &ex.session;
  in.attempt_id = ex.attempt_id;
  in.issued_at = issued;
  in.line11 = ex.line11;
  in.line12 = ex.line12;
  in.body = AsBytes(ex.body);
  in.body_digest = ex.body_digest;
  in.extra = ex.extra_line;
  in.policy = policy;
  if (ex.enrollment) in.actor_override = "new";
  const std::string text = ProofText(ex.method, full_path, ex.request_id, in);
  auto signature = ex.session.Credential->Sign(ctx, AsBytes(text));
  if (!signature || signature->size() != 64) return Fail(ErrAuthenticationRequired());

  outbound::Request request;
  request.method = ex.method;
  request.url = endpoint_ + ex.path;
  // The proof is made: the body moves into the request rather than being copied again.
  request.body = std::move(ex.body);
  // The Authorization value is written straight into the request's own field, which the HTTP
  // client wipes once the request is sent; no other copy of the bearer is made.
  request.headers.reserve(16);
  request.headers.emplace_back("Authorization", std::string());
  std::string& authorization = request.headers.back().second;
  authorization.reserve(7 + ex.session.Token.size());
  authorization.append("Bearer ").append(ex.session.Token.view());
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("Accept-Encoding", "identity");
  if (ex.has_body) request.headers.emplace_back("Content-Type", "application/json");
  for (const auto& h : ex.extra_headers) request.headers.push_back(h);
  request.headers.emplace_back("X-Kiv-Actor", ex.enrollment ? std::string("new") : ex.session.ActorID);
  request.headers.emplace_back("X-Kiv-Credential-Epoch",
                               ex.enrollment ? std::string("0") : std::to_string(ex.session.CredentialEpoch));
  request.headers.emplace_back("X-Kiv-Request-Id", ex.request_id);
  request.headers.emplace_back("X-Kiv-Attempt-Id", ex.attempt_id);
  request.headers.emplace_back("X-Kiv-Issued-At", issued);
  request.headers.emplace_back("X-Kiv-Proof", encoding::Base64UrlEncode(*signature));
  if (policy) request.headers.emplace_back("X-Kiv-Sync-Policy", std::string(kSyncPolicy));
  return send(ex.policy_ctx, std::move(request), ex.body_limit, ex.check);
}

Result<SecureTransport::Sent> SecureTransport::send(const Context& ctx, outbound::Request request,
                                                    std::size_t body_limit, BodyCheck* check) {
  // Past this point the request goes to the HTTP client, which wipes it; any other transport's
  // check has already ended in SignedRequest.
  const bool check_beside = check && client_.reports_connection_first;
  auto bounded = WithTimeout(ctx, client_.timeout);
  const Context& exchange_ctx = bounded.first;
  auto sent = std::make_shared<Sent>();
  bool got_head = false;
  const MonoTime t0 = clock_.Monotonic();
  MonoTime t1 = t0;
  request.on_header = [&, sent](const outbound::Response& head) -> Status {
    t1 = clock_.Monotonic();
    sent->head.status = head.status;
    sent->head.headers = head.headers;
    got_head = true;
    // Room for the announced body at once (never past the limit), not grown piece by piece.
    if (auto length = parseExactSafeHeader(head.headers, "Content-Length")) {
      sent->body.reserve(static_cast<std::size_t>(std::min<uint64_t>(*length, body_limit)));
    }
    return Ok();
  };
  request.body_sink = [&, sent](ByteView piece) -> Status {
    // One byte past the limit is enough to judge the body.
    if (sent->body.size() + piece.size() > body_limit) {
      sent->body_too_large = true;
      return Fail(ErrInvalidResponse());
    }
    sent->body.append(AsText(piece));
    return Ok();
  };
  outbound::HttpClient http(client_.transport);
  Result<outbound::Response> response = Fail(ErrTransportUnavailable());
  if (check_beside) {
    // The exchange runs on a thread of its own while this one checks the body: the connection is
    // made meanwhile, and the request waits at it for the verdict; a refused body cuts the
    // connection there, before any of the request is written. The wait is the check's own
    // bounded work (a body of at most kMaxBlobBytes).
    std::promise<bool> passed;
    auto trace = request.trace ? std::make_shared<outbound::RequestTrace>(*request.trace)
                               : std::make_shared<outbound::RequestTrace>();
    trace->got_conn = [before = std::move(trace->got_conn),
                       verdict = passed.get_future().share()](std::shared_ptr<outbound::Socket> conn) {
      if (before) before(conn);
      if (!verdict.get()) (void)conn->Close();
    };
    request.trace = std::move(trace);
    auto exchange = std::async(std::launch::async, [&] { return http.Do(exchange_ctx, std::move(request)); });
    // The exchange hears a verdict on every path: a check that throws refuses the body, and the
    // exchange ends (its future waits for it) before the throw goes on.
    const Status* verdict = nullptr;
    try {
      verdict = &check->Run();
    } catch (...) {
      passed.set_value(false);
      exchange.wait();
      throw;
    }
    const Status& checked = *verdict;
    passed.set_value(static_cast<bool>(checked));
    response = exchange.get();
    if (!checked) return Fail(checked.error());
  } else {
    response = http.Do(exchange_ctx, std::move(request));
  }
  if (!got_head && response) {
    // A transport that keeps the body instead of streaming it.
    t1 = clock_.Monotonic();
    sent->head.status = response->status;
    sent->head.headers = response->headers;
    got_head = true;
    if (response->body.size() > body_limit) {
      sent->body_too_large = true;
    } else {
      sent->body = std::move(response->body);
    }
  }
  if (!got_head) return Fail(ErrTransportUnavailable().Because(response.error()));
  observe(sent->head, t0, t1);
  if (!response && !sent->body_too_large) {
    // The head came, the body did not: a truncated body, a stall past the time-out.
    if (exchange_ctx.Done()) return Fail(ErrTransportUnavailable().Because(response.error()));
    sent->body_read_failed = true;
  }
  return std::move(*sent);
}

Status SecureTransport::CheckResponse(const Context& ctx, const Exchange& ex, const Sent& sent) {
  if (!boundedHeaders(sent.head.headers, kMaxHeaderBytes)) return Fail(ErrInvalidResponse());
  if (ex.enrollment) {
    // The same sign-in and the same key; the token may have been refreshed.
    auto after = ex.enrollment->GetEnrollmentSession(ctx);
    if (!after || after->AccountID != ex.session.AccountID || after->LoginEpoch != ex.session.LoginEpoch ||
        after->Audience != ex.session.Audience || !after->Credential) {
      return Fail(ErrAuthenticationRequired());
    }
    auto key = after->Credential->PublicKey(ctx);
    if (!key || *key != ex.public_key) return Fail(ErrAuthenticationRequired());
  } else {
    auto after = identity_->GetActorSession(ctx);
    if (!after || !sameActorAuthority(ctx, ex.public_key, ex.session, *after)) return Fail(ErrAuthenticationRequired());
  }
  auto rid = exactHeader(sent.head.headers, "X-Kiv-Request-Id");
  auto aid = exactHeader(sent.head.headers, "X-Kiv-Attempt-Id");
  if (!rid || *rid != ex.request_id || !aid || *aid != ex.attempt_id) return Fail(ErrAuthenticationRequired());
  return Ok();
}

namespace {

Error StatusFailure(const Headers& headers, unsigned status, std::string_view body, bool body_ok) {
  if (status < 400) return ErrTransportUnavailable();
  if (!body_ok) return ErrInvalidResponse();
  return decodeServiceFailure(status, headers, body);
}

}  // namespace

// ---- Pull and push ----------------------------------------------------------------------------

Result<SecureSnapshot> SecureTransport::Pull(const Context& ctx, std::string_view base_etag) {
  if (!base_etag.empty() && !canonicalHeadETag(base_etag)) return Fail(ErrInvalidResponse());
  Exchange ex;
  ex.method = "GET";
  ex.path = "/library";
  ex.body_limit = kMaxBlobBytes;
  if (!base_etag.empty()) ex.extra_headers.emplace_back("If-None-Match", std::string(base_etag));
  auto sent = SignedRequest(ctx, ex);
  if (!sent) return Fail(sent.error());
  if (Status s = CheckResponse(ctx, ex, *sent); !s) return Fail(s.error());
  const Headers& h = sent->head.headers;
  auto generation = parseExactSafeHeader(h, "X-Kiv-Generation");
  auto epoch = parseExactSafeHeader(h, "X-Kiv-Config-Epoch");
  auto etag = exactHeader(h, "ETag");
  if (!generation || !epoch || !etag || !canonicalHeadETag(*etag) || !IdentityEncoding(h)) {
    return Fail(ErrInvalidResponse());
  }
  SecureSnapshot snap;
  snap.ETag = *etag;
  snap.Generation = *generation;
  snap.ConfigEpoch = *epoch;
  snap.authority = AuthorityOf(ex.session);
  snap.requestBaseETag = std::string(base_etag);
  const bool body_ok = !sent->body_too_large && !sent->body_read_failed;
  switch (sent->head.status) {
    case 200: {
      if (!JSONContent(h) || !body_ok || sent->body.empty()) return Fail(ErrInvalidResponse());
      if (Status s = validate(AsBytes(sent->body), "sync.download", ex.session, ex.attempt_id); !s) return Fail(s.error());
      snap.Blob = Bytes(AsBytes(sent->body).begin(), AsBytes(sent->body).end());
      break;
    }
    case 204:
      if (!body_ok || !sent->body.empty()) return Fail(ErrInvalidResponse());
      snap.Empty = true;
      break;
    case 304:
      if (base_etag.empty() || snap.ETag != base_etag || !body_ok || !sent->body.empty()) {
        return Fail(ErrInvalidResponse());
      }
      snap.NotModified = true;
      break;
    default:
      return Fail(StatusFailure(h, sent->head.status, sent->body, body_ok));
  }
  recordVerifiedActor(snap.authority);
  return snap;
}

// A control exchange (actors, receipts, restores): the signed request and the response's checks,
// the generation and configuration epoch headers (required whatever the status; the generation
// equal to `base` when one is given, before a failure document is read), the wanted status (else
// the service's failure), and a JSON body within the control bound.
struct SecureTransport::ControlReply {
  Sent sent;
  uint64_t generation = 0;
  uint64_t epoch = 0;
};

Result<SecureTransport::ControlReply> SecureTransport::ControlExchange(const Context& ctx, Exchange& ex, unsigned status,
                                                                       std::optional<uint64_t> base) {
  auto sent = SignedRequest(ctx, ex);
  if (!sent) return Fail(sent.error());
  if (Status s = CheckResponse(ctx, ex, *sent); !s) return Fail(s.error());
  const Headers& h = sent->head.headers;
  auto generation = parseExactSafeHeader(h, "X-Kiv-Generation");
  auto epoch = parseExactSafeHeader(h, "X-Kiv-Config-Epoch");
  if (!generation || !epoch || (base && *generation != *base)) return Fail(ErrInvalidResponse());
  const bool body_ok = !sent->body_too_large && !sent->body_read_failed;
  if (sent->head.status != status) return Fail(StatusFailure(h, sent->head.status, sent->body, body_ok));
  if (!JSONContent(h) || !body_ok || sent->body.empty() || sent->body.size() > kMaxControlBytes) {
    return Fail(ErrInvalidResponse());
  }
  return ControlReply{std::move(*sent), *generation, *epoch};
}

Result<MutationResult> SecureTransport::settleMutationResponse(const Context& ctx, const Exchange& ex, const Sent& sent,
                                                               uint64_t base_generation) {
  if (Status s = CheckResponse(ctx, ex, sent); !s) return Fail(s.error());
  const Headers& h = sent.head.headers;
  auto generation = parseExactSafeHeader(h, "X-Kiv-Generation");
  auto epoch = parseExactSafeHeader(h, "X-Kiv-Config-Epoch");
  if (!generation || !epoch) return Fail(ErrInvalidResponse());
  const bool body_ok = !sent.body_too_large && !sent.body_read_failed;
  if (sent.head.status != 204) return Fail(StatusFailure(h, sent.head.status, sent.body, body_ok));
  auto etag = exactHeader(h, "ETag");
  auto receipt = exactHeader(h, "X-Kiv-Receipt-Id");
  if (!IdentityEncoding(h) || !body_ok || !sent.body.empty() || !etag || !canonicalHeadETag(*etag) || !receipt ||
      !canonicalServiceID(*receipt) || *generation < base_generation) {
    return Fail(ErrInvalidResponse());
  }
  if (*generation == base_generation && !Policy(ex.policy_ctx)) return Fail(ErrInvalidResponse());
  MutationResult r;
  r.ETag = *etag;
  r.Generation = *generation;
  r.ConfigEpoch = *epoch;
  r.RequestID = ex.request_id;
  r.ReceiptID = *receipt;
  return r;
}

Result<MutationResult> SecureTransport::Push(const Context& ctx, std::string_view request_id, const SecureBase& base,
                                             ByteView blob) {
  if (!canonicalServiceID(request_id) || !canonicalHeadETag(base.ETag) || base.Generation > kMaxSafeInteger ||
      blob.empty() || blob.size() > kMaxBlobBytes) {
    return Fail(ErrInvalidResponse());
  }
  // The session and attempt are taken first, so the contract check is bound to them.
  auto session = identity_->GetActorSession(ctx);
  if (!session) return Fail(ErrAuthenticationRequired().Because(session.error()));
  if (!actorSessionPublicKey(ctx, audience_, *session)) return Fail(ErrAuthenticationRequired());
  auto attempt = randomID();
  if (!attempt) return Fail(attempt.error());
  // The check runs while the request is sent (nothing of it is written before it passes), and
  // its refusal comes first, whatever else failed.
  BodyCheck check{[&] { return validate(blob, "sync.upload", *session, *attempt); }, std::nullopt};

  Exchange ex;
  ex.method = "PUT";
  ex.path = "/library";
  ex.request_id = std::string(request_id);
  ex.attempt_id = *attempt;
  ex.body = std::string(AsText(blob));
  ex.has_body = true;
  const auto digest = crypto::Sha256(blob);
  ex.body_digest = digest;
  ex.line11 = std::to_string(base.Generation);
  ex.line12 = base.ETag;
  ex.extra_headers = {{"If-Match", base.ETag}, {"X-Kiv-Base-Generation", std::to_string(base.Generation)}};
  ex.check = &check;
  auto sent = SignedRequest(ctx, ex);
  if (const Status& s = check.Run(); !s) return Fail(s.error());
  if (!sent) return Fail(sent.error());
  // The session the request went under must be the one the blob was checked for.
  if (AuthorityOf(ex.session) != AuthorityOf(*session)) return Fail(ErrAuthenticationRequired());
  auto r = settleMutationResponse(ctx, ex, *sent, base.Generation);
  if (!r) return Fail(r.error());
  r->authority = AuthorityOf(ex.session);
  std::copy(digest.begin(), digest.end(), r->bodyDigest.begin());
  r->baseGeneration = base.Generation;
  r->baseETag = base.ETag;
  return r;
}

// ---- Conflicts --------------------------------------------------------------------------------

Result<MutationResult> SecureTransport::AbandonConflict(const Context& ctx, std::string_view request_id,
                                                        std::string_view conflict_id, uint64_t base_generation,
                                                        std::string_view repair_set_digest) {
  if (!canonicalServiceID(request_id) || !canonicalServiceID(conflict_id) || base_generation > kMaxSafeInteger ||
      !CanonicalDigest(repair_set_digest)) {
    return Fail(ErrInvalidResponse());
  }
  std::string body = R"({"v":1,"baseGeneration":)" + std::to_string(base_generation) + R"(,"repairSetDigest":")" +
                     std::string(repair_set_digest) + "\"}";
  if (!validConflictAbandonBody(body)) return Fail(ErrInvalidResponse());
  Exchange ex;
  ex.method = "POST";
  ex.path = "/conflicts/" + std::string(conflict_id) + "/abandon";
  ex.request_id = std::string(request_id);
  ex.body = std::move(body);
  ex.has_body = true;
  ex.line11 = std::to_string(base_generation);
  auto sent = SignedRequest(ctx, ex);
  if (!sent) return Fail(sent.error());
  return settleMutationResponse(ctx, ex, *sent, base_generation);
}

Result<MutationResult> SecureTransport::RepairConflict(const Context& ctx, std::string_view request_id,
                                                       std::string_view conflict_id, const SecureBase& base,
                                                       std::string_view repair_set_digest, ByteView blob) {
  if (!canonicalServiceID(request_id) || !canonicalServiceID(conflict_id) || !canonicalHeadETag(base.ETag) ||
      base.Generation > kMaxSafeInteger || !CanonicalDigest(repair_set_digest) || blob.empty() ||
      blob.size() > kMaxBlobBytes) {
    return Fail(ErrInvalidResponse());
  }
  // As a push: the session and attempt first, then the contract check bound to them, run while
  // the request is sent (nothing of it written before it passes); its refusal comes first.
  auto session = identity_->GetActorSession(ctx);
  if (!session) return Fail(ErrAuthenticationRequired().Because(session.error()));
  if (!actorSessionPublicKey(ctx, audience_, *session)) return Fail(ErrAuthenticationRequired());
  auto attempt = randomID();
  if (!attempt) return Fail(attempt.error());
  BodyCheck check{[&] { return validate(blob, "sync.upload", *session, *attempt); }, std::nullopt};

  Exchange ex;
  ex.body = std::string(AsText(blob));  // the private copy, which moves into the request
  ex.method = "POST";
  ex.path = "/conflicts/" + std::string(conflict_id) + "/repair";
  ex.request_id = std::string(request_id);
  ex.attempt_id = *attempt;
  ex.has_body = true;
  ex.line11 = std::to_string(base.Generation);
  ex.line12 = base.ETag;
  ex.extra_line = std::string(repair_set_digest);
  ex.extra_headers = {{"If-Match", base.ETag},
                      {"X-Kiv-Base-Generation", std::to_string(base.Generation)},
                      {"X-Kiv-Repair-Set-Digest", std::string(repair_set_digest)}};
  ex.check = &check;
  auto sent = SignedRequest(ctx, ex);
  if (const Status& s = check.Run(); !s) return Fail(s.error());
  if (!sent) return Fail(sent.error());
  if (AuthorityOf(ex.session) != AuthorityOf(*session)) return Fail(ErrAuthenticationRequired());
  return settleMutationResponse(ctx, ex, *sent, base.Generation);
}

// ---- Actors -----------------------------------------------------------------------------------

namespace {

class validatedEnrollmentCompletion final : public ValidatedEnrollmentCompletion {
 public:
  std::string actorID;
  uint64_t credentialEpoch = 0, headGeneration = 0, configEpoch = 0;
  std::atomic<bool> consumed{false};
  std::string replacesActorID;
};

class retiredActorTransition final : public RetiredActorTransition {
 public:
  retiredActorTransition(std::string r, std::string n) : retired(std::move(r)), replacement(std::move(n)) {}
  const std::string& Retired() const override { return retired; }
  const std::string& Replacement() const override { return replacement; }
  bool Use() override {
    bool expected = false;
    return used.compare_exchange_strong(expected, true);
  }
  std::string retired, replacement;
  std::atomic<bool> used{false};
};

bool validEnrollmentSession(const EnrollmentSession& s, std::string_view audience) {
  return !s.Token.empty() && s.Token.size() <= 16'384 && !HasCRLF(s.Token) && AccountIDShape(s.AccountID) &&
         !s.LoginEpoch.empty() && s.LoginEpoch.size() <= 256 &&
         s.LoginEpoch.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos && s.Audience == audience &&
         s.Credential;
}

Result<profile::Revision> decodeRevision(const json::Value& v) {
  auto m = decodeExactObject(json::Encode(v, {}), {"wallTime", "counter", "actorId"});
  if (!m) return Fail(ErrInvalidResponse());
  profile::Revision r;
  for (const auto& [name, value] : *m) {
    if (name == "wallTime") {
      if (!value.is_string() || !CanonicalTimestamp(*value.if_string())) return Fail(ErrInvalidResponse());
      r.WallTime = *value.if_string();
    } else if (name == "counter") {
      auto c = SafeNumber(value);
      if (!c) return Fail(ErrInvalidResponse());
      r.Counter = static_cast<int64_t>(*c);
    } else {
      if (!value.is_string() || !canonicalServiceID(*value.if_string())) return Fail(ErrInvalidResponse());
      r.ActorID = *value.if_string();
    }
  }
  return r;
}

Result<ActorEnrollmentResult> decodeActorEnrollment(std::string_view body) {
  auto m = decodeExactObject(body, {"v", "actorId", "credentialEpoch", "headGeneration", "maxRevision"});
  if (!m) return Fail(m.error());
  ActorEnrollmentResult r;
  for (const auto& [name, value] : *m) {
    if (name == "v") {
      if (!VersionOne(value)) return Fail(ErrInvalidResponse());
    } else if (name == "actorId") {
      if (!value.is_string() || !canonicalServiceID(*value.if_string())) return Fail(ErrInvalidResponse());
      r.ActorID = *value.if_string();
    } else if (name == "credentialEpoch") {
      auto e = SafeNumber(value);
      if (!e || *e == 0) return Fail(ErrInvalidResponse());
      r.CredentialEpoch = *e;
    } else if (name == "headGeneration") {
      auto g = SafeNumber(value);
      if (!g) return Fail(ErrInvalidResponse());
      r.HeadGeneration = *g;
    } else if (!value.is_null()) {
      auto rev = decodeRevision(value);
      if (!rev) return Fail(rev.error());
      r.MaxRevision = *rev;
    }
  }
  return r;
}

}  // namespace

Result<ActorEnrollmentResult> SecureTransport::actorEnrollment(const Context& ctx,
                                                               const std::shared_ptr<EnrollmentIdentity>& identity,
                                                               std::string_view retired) {
  if (!identity) return Fail(ErrInvalidResponse());
  auto session = identity->GetEnrollmentSession(ctx);
  if (!session || !validEnrollmentSession(*session, audience_)) return Fail(ErrAuthenticationRequired());
  auto key = session->Credential->PublicKey(ctx);
  if (!key || key->size() != 32) return Fail(ErrAuthenticationRequired());
  std::string body = R"({"v":1,)";
  if (!retired.empty()) body += R"("replacesActorId":")" + std::string(retired) + "\",";
  body += R"("publicKey":")" + encoding::Base64UrlEncode(*key) + "\"}";
  if (body.size() > kMaxControlBytes) return Fail(ErrInvalidResponse());
  Exchange ex;
  ex.method = "POST";
  ex.path = retired.empty() ? "/actors/enroll" : "/actors/recover";
  ex.body = std::move(body);
  ex.has_body = true;
  ex.enrollment = identity.get();
  ex.session.Token = session->Token;
  ex.session.AccountID = session->AccountID;
  ex.session.LoginEpoch = session->LoginEpoch;
  ex.session.Audience = session->Audience;
  ex.session.Credential = session->Credential;
  ex.public_key = *key;
  auto reply = ControlExchange(ctx, ex, 201);
  if (!reply) return Fail(reply.error());
  const Sent* sent = &reply->sent;
  const std::optional<uint64_t> generation = reply->generation;
  const std::optional<uint64_t> epoch = reply->epoch;
  auto result = decodeActorEnrollment(sent->body);
  if (!result) return Fail(result.error());
  if (result->HeadGeneration != *generation) return Fail(ErrInvalidResponse());
  result->ConfigEpoch = *epoch;
  auto completion = std::make_shared<validatedEnrollmentCompletion>();
  completion->actorID = result->ActorID;
  completion->credentialEpoch = result->CredentialEpoch;
  completion->headGeneration = result->HeadGeneration;
  completion->configEpoch = result->ConfigEpoch;
  completion->replacesActorID = std::string(retired);
  result->completion = completion;
  if (auto* sink = dynamic_cast<EnrollmentCompletionSink*>(identity.get())) {
    if (Status s = sink->EnrollmentValidated(ctx, *result, completion); !s) {
      return Fail(ErrAuthenticationRequired().Because(s.error()));
    }
  }
  return result;
}

Result<ActorEnrollmentResult> SecureTransport::EnrollActor(const Context& ctx,
                                                           const std::shared_ptr<EnrollmentIdentity>& identity) {
  return actorEnrollment(ctx, identity, "");
}

Result<ActorEnrollmentResult> SecureTransport::RecoverActor(const Context& ctx,
                                                            const std::shared_ptr<EnrollmentIdentity>& identity,
                                                            std::string_view retired_actor_id) {
  if (!canonicalServiceID(retired_actor_id)) return Fail(ErrInvalidResponse());
  return actorEnrollment(ctx, identity, retired_actor_id);
}

Result<ActorRevocationResult> SecureTransport::RevokeActor(const Context& ctx, std::string_view actor_id) {
  if (!canonicalServiceID(actor_id)) return Fail(ErrInvalidResponse());
  Exchange ex;
  ex.method = "POST";
  ex.path = "/actors/revoke";
  ex.body = R"({"v":1,"actorId":")" + std::string(actor_id) + "\"}";
  ex.has_body = true;
  auto reply = ControlExchange(ctx, ex, 200);
  if (!reply) return Fail(reply.error());
  const Sent* sent = &reply->sent;
  const std::optional<uint64_t> generation = reply->generation;
  const std::optional<uint64_t> epoch = reply->epoch;
  auto m = decodeExactObject(sent->body, {"v", "actorId", "credentialEpoch", "revoked"});
  if (!m) return Fail(m.error());
  ActorRevocationResult r;
  for (const auto& [name, value] : *m) {
    if (name == "v") {
      if (!VersionOne(value)) return Fail(ErrInvalidResponse());
    } else if (name == "actorId") {
      if (!value.is_string() || *value.if_string() != actor_id) return Fail(ErrInvalidResponse());
      r.ActorID = *value.if_string();
    } else if (name == "credentialEpoch") {
      auto e = SafeNumber(value);
      if (!e || *e == 0) return Fail(ErrInvalidResponse());
      r.CredentialEpoch = *e;
    } else if (!value.is_bool() || !*value.if_bool()) {
      return Fail(ErrInvalidResponse());
    }
  }
  if (actor_id == ex.session.ActorID && ex.session.CredentialEpoch >= r.CredentialEpoch) {
    return Fail(ErrInvalidResponse());
  }
  r.Generation = *generation;
  r.ConfigEpoch = *epoch;
  return r;
}

bool ConsumeEnrollmentCompletion(const ActorEnrollmentResult& result,
                                 const std::shared_ptr<ValidatedEnrollmentCompletion>& completion) {
  auto* c = dynamic_cast<validatedEnrollmentCompletion*>(completion.get());
  if (!c || result.completion != completion || c->actorID != result.ActorID ||
      c->credentialEpoch != result.CredentialEpoch || c->headGeneration != result.HeadGeneration ||
      c->configEpoch != result.ConfigEpoch) {
    return false;
  }
  bool expected = false;
  return c->consumed.compare_exchange_strong(expected, true);
}

std::shared_ptr<RetiredActorTransition> ConsumeRecoveryEnrollment(
    const ActorEnrollmentResult& result, const std::shared_ptr<ValidatedEnrollmentCompletion>& completion,
    std::string_view retired_actor_id) {
  auto* c = dynamic_cast<validatedEnrollmentCompletion*>(completion.get());
  if (!c || retired_actor_id.empty() || retired_actor_id != c->replacesActorID) return nullptr;
  if (!ConsumeEnrollmentCompletion(result, completion)) return nullptr;
  return std::make_shared<retiredActorTransition>(std::string(retired_actor_id), result.ActorID);
}

// ---- Receipts and restores ------------------------------------------------------------------

Result<Receipt> SecureTransport::GetReceipt(const Context& ctx, std::string_view request_id,
                                            std::string_view operation, std::string_view digest) {
  if (!canonicalServiceID(request_id) || !OneOf(kReceiptOperations, operation) || !CanonicalDigest(digest)) {
    return Fail(ErrInvalidResponse());
  }
  Exchange ex;
  ex.method = "GET";
  ex.path = "/receipts/" + std::string(request_id);
  // The lookup's own request id, never the one looked up.
  do {
    auto id = randomID();
    if (!id) return Fail(id.error());
    ex.request_id = std::move(*id);
  } while (ex.request_id == request_id);
  auto reply = ControlExchange(ctx, ex, 200);
  if (!reply) return Fail(reply.error());
  const Sent* sent = &reply->sent;
  const std::optional<uint64_t> generation = reply->generation;
  const std::optional<uint64_t> epoch = reply->epoch;
  auto receipt = decodeReceipt(sent->body);
  if (!receipt) return Fail(receipt.error());
  if (receipt->RequestID != request_id || receipt->Operation != operation || receipt->Digest != digest ||
      receipt->Generation != *generation) {
    return Fail(ErrInvalidResponse());
  }
  receipt->ConfigEpoch = *epoch;
  return receipt;
}

Result<RestoreGrantResult> SecureTransport::RequestRestore(const Context& ctx, std::string_view request_id,
                                                           const RestoreAuthorizationRequest& request) {
  // The id is judged before encoding: the encoder writes invalid UTF-8 as U+FFFD, which would
  // ask for another record's grant.
  if (!canonicalServiceID(request_id) || request.BaseGeneration > kMaxSafeInteger || !validLogicalID(request.ID)) {
    return Fail(ErrInvalidResponse());
  }
  json::Value body_doc(json::Object{
      {"v", json::Value(1)},
      {"type", json::Value(request.RecordType)},
      {"id", json::Value(request.ID)},
      {"tombstoneRevision", json::Value(json::Object{{"wallTime", json::Value(request.TombstoneRevision.WallTime)},
                                                     {"counter", json::Value(request.TombstoneRevision.Counter)},
                                                     {"actorId", json::Value(request.TombstoneRevision.ActorID)}})},
      {"baseGeneration", json::Value(static_cast<int64_t>(request.BaseGeneration))},
      {"newDocumentDigest", json::Value(request.NewDocumentDigest)}});
  std::string body = json::Encode(body_doc, {});
  if (!validRestoreAuthorizationBody(body)) return Fail(ErrInvalidResponse());
  Exchange ex;
  ex.method = "POST";
  ex.path = "/restores";
  ex.request_id = std::string(request_id);
  ex.body = std::move(body);
  ex.has_body = true;
  ex.line11 = std::to_string(request.BaseGeneration);
  auto reply = ControlExchange(ctx, ex, 201, request.BaseGeneration);
  if (!reply) return Fail(reply.error());
  const Sent* sent = &reply->sent;
  const std::optional<uint64_t> generation = reply->generation;
  const std::optional<uint64_t> epoch = reply->epoch;
  auto grant = decodeExactObject(sent->body, {"v", "grantId", "expiresAt"});
  if (!grant) return Fail(grant.error());
  RestoreGrantResult out;
  for (const auto& [name, value] : *grant) {
    const std::string* text = value.if_string();
    if (name == "v") {
      if (!VersionOne(value)) return Fail(ErrInvalidResponse());
    } else if (name == "grantId") {
      if (!text || !canonicalServiceID(*text)) return Fail(ErrInvalidResponse());
      out.GrantID = *text;
    } else {
      if (!text || !CanonicalTimestamp(*text)) return Fail(ErrInvalidResponse());
      out.ExpiresAt = *text;
    }
  }
  out.Generation = *generation;
  out.ConfigEpoch = *epoch;
  out.RequestID = std::string(request_id);
  return out;
}

// ---- Verified tokens --------------------------------------------------------------------------

namespace {

class verifiedPullResponse final : public VerifiedPullResponse {
 public:
  explicit verifiedPullResponse(SecureSnapshot v) : value(std::move(v)) {}
  std::atomic<bool> consumed{false};
  SecureSnapshot value;
};

class verifiedMutationResponse final : public VerifiedMutationResponse {
 public:
  verifiedMutationResponse(MutationResult v, SecureSnapshot h) : value(std::move(v)), head(std::move(h)) {}
  std::atomic<bool> consumed{false};
  MutationResult value;
  SecureSnapshot head;
};

}  // namespace

Result<PullVerifiedResult> SecureTransport::PullVerified(const Context& ctx, std::string_view base_etag) {
  auto snap = Pull(ctx, base_etag);
  if (!snap) return Fail(snap.error());
  PullVerifiedResult out;
  out.snapshot = *snap;
  out.snapshot.authority = {};
  out.snapshot.requestBaseETag.clear();
  out.token = std::make_shared<verifiedPullResponse>(std::move(*snap));
  return out;
}

Result<std::shared_ptr<VerifiedMutationResponse>> SecureTransport::PushVerified(const Context& ctx,
                                                                                std::string_view request_id,
                                                                                const SecureBase& base, ByteView blob) {
  auto pushed = Push(ctx, request_id, base, blob);
  if (!pushed) return Fail(pushed.error());
  auto head = Pull(ctx, "");
  if (!head) return Fail(head.error());
  if (head->NotModified || head->Generation < pushed->Generation || head->authority != pushed->authority) {
    return Fail(ErrInvalidResponse());
  }
  return std::shared_ptr<VerifiedMutationResponse>(
      std::make_shared<verifiedMutationResponse>(std::move(*pushed), std::move(*head)));
}

std::optional<ConsumedPull> ConsumePullResponse(const std::shared_ptr<VerifiedPullResponse>& token) {
  auto* t = dynamic_cast<verifiedPullResponse*>(token.get());
  if (!t) return std::nullopt;
  bool expected = false;
  if (!t->consumed.compare_exchange_strong(expected, true)) return std::nullopt;
  ConsumedPull out;
  out.snapshot = t->value;  // a fresh copy of the blob
  out.AccountID = t->value.authority.accountID;
  out.LoginEpoch = t->value.authority.loginEpoch;
  out.ActorID = t->value.authority.actorID;
  out.CredentialEpoch = t->value.authority.credentialEpoch;
  out.BaseETag = t->value.requestBaseETag;
  return out;
}

std::optional<ConsumedMutation> ConsumeMutationResponse(const std::shared_ptr<VerifiedMutationResponse>& token) {
  auto* t = dynamic_cast<verifiedMutationResponse*>(token.get());
  if (!t) return std::nullopt;
  bool expected = false;
  if (!t->consumed.compare_exchange_strong(expected, true)) return std::nullopt;
  ConsumedMutation out;
  out.result = t->value;
  out.AccountID = t->value.authority.accountID;
  out.LoginEpoch = t->value.authority.loginEpoch;
  out.ActorID = t->value.authority.actorID;
  out.CredentialEpoch = t->value.authority.credentialEpoch;
  out.BodyDigest = t->value.bodyDigest;
  out.BaseGeneration = t->value.baseGeneration;
  out.BaseETag = t->value.baseETag;
  out.head = t->head;
  return out;
}

}  // namespace kiv::clients::sync
