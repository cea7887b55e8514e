#include "clients/localattach/broker.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <vector>

#include <boost/url/parse.hpp>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/tokenizer.h"
#include "base/secret/secret.h"

namespace kiv::clients::localattach {
namespace {

constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kSecretText = 43;
constexpr std::size_t kVNCIDBytes = 16;
constexpr std::size_t kVNCIDText = 22;
constexpr std::string_view kProfileLabel = "kiv-native-vnc-attachment-contract-v1";

bool IsZero(const Digest& d) {
  return std::all_of(d.begin(), d.end(), [](std::byte b) { return b == std::byte{0}; });
}

Digest Sha(ByteView b) { return crypto::Sha256(b); }

// A strict, canonical encoding of exactly n bytes; the decoded bytes are wiped before return.
std::optional<Digest> StrictDigest(std::string_view text, std::size_t text_size, std::size_t n) {
  if (text.size() != text_size) return std::nullopt;
  Result<Bytes> raw = encoding::Base64UrlDecode(text);
  if (!raw) return std::nullopt;
  std::optional<Digest> out;
  if (raw->size() == n) {
    // The encoding again is the secret's text too: wiped like the bytes.
    std::string again = encoding::Base64UrlEncode(*raw);
    if (again == text) out = Sha(*raw);
    Wipe(again);
  }
  Wipe(*raw);
  return out;
}

std::optional<Digest> secretDigest(std::string_view text) { return StrictDigest(text, kSecretText, kSecretBytes); }

bool LoopbackIP(std::string_view ip) {
  const std::string text(ip);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), buf) != 1) return false;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(buf, buf + 16, kLoopback6)) return true;
  return std::equal(buf, buf + 12, kMapped) && buf[12] == 127;
}

// An IP literal and a decimal port of 1 to 65535; the IP a loopback address.
bool LoopbackHostPort(std::string_view host) {
  std::string_view ip, port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') return false;
    ip = host.substr(1, close - 1);
    port = host.substr(close + 2);
    if (ip.find(':') == std::string_view::npos) return false;
  } else {
    const std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos) return false;
    ip = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (ip.find(':') != std::string_view::npos) return false;  // IPv6 needs its brackets
  }
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  return value >= 1 && value <= 65535 && LoopbackIP(ip);
}

// scheme "://" host[:port] with nothing else, the scheme one of three, and the text exactly the
// URL's canonical form.
bool ValidOrigin(std::string_view origin) {
  auto u = boost::urls::parse_uri(origin);
  if (!u) return false;
  const std::string_view scheme = u->scheme();
  if (scheme != "dravo" && scheme != "https" && scheme != "http") return false;
  if (!u->has_authority() || u->has_userinfo() || u->encoded_host().empty() || !u->encoded_path().empty() ||
      u->has_query() || u->has_fragment()) {
    return false;
  }
  std::string canonical = std::string(scheme) + "://" + std::string(u->encoded_host_and_port());
  return canonical == origin;
}

bool SystemRandom(std::span<std::byte> out) {
  Bytes r = crypto::RandomBytes(out.size());
  const bool ok = r.size() == out.size();
  if (ok) std::copy(r.begin(), r.end(), out.begin());
  Wipe(r);
  return ok;
}

}  // namespace

const Error& ErrUnavailable() {
  static const Error e = Error::New("TERMINAL_ATTACHMENT_UNAVAILABLE");
  return e;
}

bool Owner::valid() const {
  return !Document.empty() && !Session.empty() && Epoch != 0 && Generation != 0 && Current && Current() &&
         Lifetime.has_value() && !Lifetime->Done();
}

std::string Descriptor::ToJSON() const {
  const json::WriteOptions opts;
  // Room for everything at once, so that no grown-out buffer is freed holding the token.
  std::string out;
  out.reserve(WSURL.size() + Token.size() + HostCapability.size() + 96);
  out = "{\"wsUrl\":";
  json::AppendString(out, WSURL, opts);
  out += ",\"token\":";
  json::AppendString(out, Token, opts);
  if (!HostCapability.empty()) {
    out += ",\"hostCapability\":";
    json::AppendString(out, HostCapability, opts);
  }
  out += ",\"generation\":" + std::to_string(Generation) + "}";
  return out;
}

bool HostProfile::Valid() const {
  const auto no_zero = [](std::string_view s) { return s.find('\0') == std::string_view::npos; };
  return !Identity.empty() && Identity.size() <= 128 && (Origin == "null" || Origin == "dravo://localhost") &&
         Attribute1.size() <= 512 && Attribute2.size() <= 512 && DocumentURL == "dravo://localhost/" &&
         Attribute3.size() <= 512 && no_zero(Identity) && no_zero(Attribute1) && no_zero(Attribute2) &&
         no_zero(Attribute3);
}

Digest HostProfile::digest() const {
  crypto::Sha256Hasher h;
  const std::byte zero{0};
  h.Update(AsBytes(kProfileLabel)).Update(ByteView(&zero, 1));
  h.Update(AsBytes(Identity)).Update(ByteView(&zero, 1));
  h.Update(AsBytes(Origin)).Update(ByteView(&zero, 1));
  h.Update(AsBytes(DocumentURL));
  return h.Digest();
}

struct Broker::Shared {
  std::mutex mu;
  std::map<key, std::shared_ptr<Canceler>> active;
};

Broker::Broker(std::string host, std::string origin, AdmissionPolicy policy, Digest profile, Clock& clock,
               RandomSource random)
    : host_(std::move(host)),
      origin_(std::move(origin)),
      policy_(policy),
      profile_(profile),
      now_(clock),
      random_(random ? std::move(random) : RandomSource(SystemRandom)),
      shared_(std::make_shared<Shared>()) {}

Broker::~Broker() { Close(); }

Broker::key Broker::KeyOf(const Owner& o) { return key{o.Document, o.Session, o.Epoch, o.Generation}; }

Result<std::unique_ptr<Broker>> NewWithPolicy(std::string_view host, std::string_view origin, AdmissionPolicy policy,
                                              Clock& clock, RandomSource random) {
  // Only the origin policy can be built without a host profile.
  if (policy != AdmissionPolicy::AdmissionOrigin || !LoopbackHostPort(host) || !ValidOrigin(origin)) {
    return Fail(ErrUnavailable());
  }
  return std::unique_ptr<Broker>(
      new Broker(std::string(host), std::string(origin), policy, Digest{}, clock, std::move(random)));
}

Result<std::unique_ptr<Broker>> New(std::string_view host, std::string_view origin, Clock& clock,
                                    RandomSource random) {
  return NewWithPolicy(host, origin, AdmissionPolicy::AdmissionOrigin, clock, std::move(random));
}

Result<std::unique_ptr<Broker>> NewHostAttestedVNC(std::string_view host, const HostProfile& profile, Clock& clock,
                                                   RandomSource random) {
  if (!profile.Valid() || !LoopbackHostPort(host)) return Fail(ErrUnavailable());
  const Digest d = profile.digest();
  if (IsZero(d)) return Fail(ErrUnavailable());
  return std::unique_ptr<Broker>(new Broker(std::string(host), profile.Origin,
                                            AdmissionPolicy::AdmissionHostAttestedVNC, d, clock, std::move(random)));
}

bool Broker::Allowed(std::string_view host, std::string_view origin) const {
  return policy_ == AdmissionPolicy::AdmissionOrigin && host == host_ && origin == origin_;
}

bool Broker::HostAttestedOriginAllowed(std::string_view origin) const {
  return policy_ == AdmissionPolicy::AdmissionHostAttestedVNC && origin == origin_;
}

void Broker::deletePendingLocked(const Digest& token_digest) {
  auto it = pending_.find(token_digest);
  if (it == pending_.end()) return;
  if (!IsZero(it->second.capability)) capabilities_.erase(it->second.capability);
  if (!IsZero(it->second.receipt)) receipts_.erase(it->second.receipt);
  pending_.erase(it);
}

Result<Descriptor> Broker::Mint(const Owner& owner) {
  std::lock_guard lock(shared_->mu);
  return MintLocked(kTerminalPath, owner);
}

Result<Descriptor> Broker::MintVNC(const Owner& owner) {
  std::array<std::byte, kVNCIDBytes> id{};
  if (!random_(id)) return Fail(ErrUnavailable());
  const std::string path = std::string(kVNCPathPrefix) + encoding::Base64UrlEncode(id);
  std::lock_guard lock(shared_->mu);
  return MintLocked(path, owner);
}

Result<Descriptor> Broker::MintLocked(std::string_view path, const Owner& owner) {
  if (closed_ || !owner.valid()) return Fail(ErrUnavailable());
  const key k = KeyOf(owner);
  if (shared_->active.contains(k)) return Fail(ErrUnavailable());

  const Time now = now_.Now();
  std::vector<Digest> sweep;
  for (const auto& [digest, p] : pending_) {
    if (!(now < p.expires) || !p.owner.valid() || KeyOf(p.owner) == k) sweep.push_back(digest);
  }
  for (const Digest& d : sweep) deletePendingLocked(d);
  if (pending_.size() >= kMaxPending) return Fail(ErrUnavailable());

  std::array<std::byte, kSecretBytes> token{};
  std::array<std::byte, kSecretBytes> capability{};
  struct WipeBoth {
    std::array<std::byte, kSecretBytes>& a;
    std::array<std::byte, kSecretBytes>& b;
    ~WipeBoth() {
      Wipe(a);
      Wipe(b);
    }
  } wipe{token, capability};

  if (!random_(token)) return Fail(ErrUnavailable());
  const Digest token_digest = Sha(token);
  if (pending_.contains(token_digest)) return Fail(ErrUnavailable());

  pending record{std::string(path), owner, now + kTicketLifetime, Digest{}, Digest{}, profile_};
  Descriptor d;
  d.WSURL = "ws://" + host_ + std::string(path);
  d.Token = encoding::Base64UrlEncode(token);
  d.Generation = owner.Generation;

  if (policy_ == AdmissionPolicy::AdmissionHostAttestedVNC) {
    if (!random_(capability)) return Fail(ErrUnavailable());
    record.capability = Sha(capability);
    if (capabilities_.contains(record.capability)) return Fail(ErrUnavailable());
    capabilities_.emplace(record.capability, token_digest);
    d.HostCapability = encoding::Base64UrlEncode(capability);
  }
  pending_.emplace(token_digest, std::move(record));
  return d;
}

Result<Attachment> Broker::activateLocked(const Owner& owner) {
  const key k = KeyOf(owner);
  if (shared_->active.contains(k)) return Fail(ErrUnavailable());
  auto [child, cancel] = WithCancel(*owner.Lifetime);
  auto canceler = std::make_shared<Canceler>(std::move(cancel));
  shared_->active.emplace(k, canceler);
  Attachment a{owner, nullptr};
  a.owner.Lifetime = std::move(child);
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Shared> shared = shared_;
  a.release = [once, canceler, shared, k] {
    if (once->exchange(true)) return;
    (*canceler)();
    if (auto s = shared.lock()) {
      std::lock_guard lock(s->mu);
      auto it = s->active.find(k);
      if (it != s->active.end() && it->second == canceler) s->active.erase(it);
    }
  };
  return a;
}

Result<Attachment> Broker::Consume(std::string_view token, std::string_view host, std::string_view origin) {
  return ConsumePath(token, host, origin, kTerminalPath);
}

Result<Attachment> Broker::ConsumePath(std::string_view token, std::string_view host, std::string_view origin,
                                       std::string_view path) {
  if (!Allowed(host, origin)) return Fail(ErrUnavailable());
  const std::optional<Digest> digest = secretDigest(token);
  if (!digest) return Fail(ErrUnavailable());
  std::lock_guard lock(shared_->mu);
  if (closed_) return Fail(ErrUnavailable());
  auto it = pending_.find(*digest);
  if (it == pending_.end() || it->second.path != path) return Fail(ErrUnavailable());
  pending record = std::move(it->second);
  deletePendingLocked(*digest);
  if (!(now_.Now() < record.expires) || !record.owner.valid()) return Fail(ErrUnavailable());
  return activateLocked(record.owner);
}

bool Broker::HasPendingTicket(std::string_view path) const {
  std::lock_guard lock(shared_->mu);
  if (closed_) return false;
  const Time now = now_.Now();
  for (const auto& [digest, p] : pending_) {
    if (p.path == path && now < p.expires && p.owner.valid()) return true;
  }
  return false;
}

Result<VNCAdmissionReceipt> Broker::ReserveHostAttestedVNC(std::string_view capability, std::string_view host,
                                                           std::string_view origin, std::string_view path) {
  if (!HostAttestedOriginAllowed(origin)) return Fail(ErrUnavailable());
  if (host != host_ || !ValidVNCPath(path)) return Fail(ErrUnavailable());
  const std::optional<Digest> cap = secretDigest(capability);
  if (!cap) return Fail(ErrUnavailable());
  std::lock_guard lock(shared_->mu);
  if (closed_) return Fail(ErrUnavailable());
  auto c = capabilities_.find(*cap);
  if (c == capabilities_.end()) return Fail(ErrUnavailable());
  const Digest token_digest = c->second;
  auto it = pending_.find(token_digest);
  if (it == pending_.end()) return Fail(ErrUnavailable());
  pending& p = it->second;
  if (p.path != path || p.profile != profile_ || !(now_.Now() < p.expires) || !p.owner.valid() ||
      !IsZero(p.receipt)) {
    return Fail(ErrUnavailable());
  }
  capabilities_.erase(c);
  p.capability = Digest{};
  Digest id{};
  do {
    if (!random_(id)) {
      deletePendingLocked(token_digest);
      return Fail(ErrUnavailable());
    }
  } while (IsZero(id) || receipts_.contains(id));
  p.receipt = id;
  receipts_.emplace(id, token_digest);
  return VNCAdmissionReceipt{this, id};
}

bool Broker::HostAttestedVNCReservationCurrent(const VNCAdmissionReceipt& receipt) {
  std::lock_guard lock(shared_->mu);
  if (closed_ || receipt.broker != this || IsZero(receipt.id)) return false;
  auto r = receipts_.find(receipt.id);
  if (r == receipts_.end()) return false;
  auto it = pending_.find(r->second);
  return it != pending_.end() && now_.Now() < it->second.expires && it->second.owner.valid();
}

Result<Attachment> Broker::ConsumeHostAttestedVNC(std::string_view token, std::string_view path,
                                                  const VNCAdmissionReceipt& receipt) {
  if (policy_ != AdmissionPolicy::AdmissionHostAttestedVNC || receipt.broker != this || !ValidVNCPath(path)) {
    return Fail(ErrUnavailable());
  }
  const std::optional<Digest> digest = secretDigest(token);
  if (!digest) return Fail(ErrUnavailable());
  std::lock_guard lock(shared_->mu);
  if (closed_) return Fail(ErrUnavailable());
  auto r = receipts_.find(receipt.id);
  if (r == receipts_.end()) return Fail(ErrUnavailable());
  const Digest stored = r->second;
  auto it = pending_.find(stored);
  if (it == pending_.end() || stored != *digest || it->second.receipt != receipt.id || it->second.path != path) {
    return Fail(ErrUnavailable());
  }
  pending record = std::move(it->second);
  deletePendingLocked(stored);
  if (!(now_.Now() < record.expires) || !record.owner.valid()) return Fail(ErrUnavailable());
  return activateLocked(record.owner);
}

void Broker::AbandonHostAttestedVNC(const VNCAdmissionReceipt& receipt) {
  if (receipt.broker != this) return;
  std::lock_guard lock(shared_->mu);
  auto r = receipts_.find(receipt.id);
  if (r == receipts_.end()) return;
  const Digest token_digest = r->second;
  if (pending_.contains(token_digest)) {
    deletePendingLocked(token_digest);
  } else {
    receipts_.erase(r);
  }
}

void Broker::Revoke(std::string_view document, std::uint64_t epoch) {
  std::lock_guard lock(shared_->mu);
  std::vector<Digest> revoked;
  for (const auto& [digest, p] : pending_) {
    if (p.owner.Document == document && p.owner.Epoch == epoch) revoked.push_back(digest);
  }
  for (const Digest& d : revoked) deletePendingLocked(d);
  for (const auto& [k, cancel] : shared_->active) {
    if (std::get<0>(k) == document && std::get<2>(k) == epoch) (*cancel)();
  }
}

void Broker::Close() {
  std::lock_guard lock(shared_->mu);
  closed_ = true;
  pending_.clear();
  capabilities_.clear();
  receipts_.clear();
  for (const auto& [k, cancel] : shared_->active) (*cancel)();
}

bool ValidVNCPath(std::string_view path) {
  if (path.size() != kVNCPathPrefix.size() + kVNCIDText || !path.starts_with(kVNCPathPrefix)) return false;
  const std::string_view id = path.substr(kVNCPathPrefix.size());
  Result<Bytes> raw = encoding::Base64UrlDecode(id);
  return raw && raw->size() == kVNCIDBytes && encoding::Base64UrlEncode(*raw) == id;
}

bool ValidSecret(std::string_view text) { return secretDigest(text).has_value(); }

Result<std::string> ParseAuthentication(ByteView message, std::size_t limit) {
  const auto refused = [] { return Fail(ErrUnavailable()); };
  if (limit < 1 || limit > kMaxAuthenticationBytes || message.empty() || message.size() > limit) return refused();
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  json::Tokenizer tokens(text);
  if (tokens.Next().kind != json::TokenKind::kBeginObject) return refused();
  bool have_v = false, have_type = false, have_token = false;
  std::string token;
  for (int members = 0;; ++members) {
    const json::Token& name_token = tokens.Next();
    if (name_token.kind == json::TokenKind::kEndObject) break;
    if (name_token.kind != json::TokenKind::kName || members == 3) return refused();
    std::string name;
    if (name_token.escaped) json::Tokenizer::AppendUnescaped(name_token.text, name);
    else name = std::string(name_token.text);
    const json::Token& value = tokens.Next();
    if (name == "v") {
      if (have_v || value.kind != json::TokenKind::kNumber || value.text != "1") return refused();
      have_v = true;
    } else if (name == "type") {
      if (have_type || value.kind != json::TokenKind::kString) return refused();
      std::string type;
      if (value.escaped) json::Tokenizer::AppendUnescaped(value.text, type);
      else type = std::string(value.text);
      if (type != "auth") return refused();
      have_type = true;
    } else if (name == "token") {
      if (have_token || value.kind != json::TokenKind::kString) return refused();
      token.reserve(value.text.size());  // unescaping never lengthens; no regrowth
      if (value.escaped) json::Tokenizer::AppendUnescaped(value.text, token);
      else token = std::string(value.text);
      have_token = true;
    } else {
      return refused();
    }
  }
  const bool complete = have_v && have_type && have_token && tokens.Next().kind == json::TokenKind::kEnd;
  if (!complete || !secretDigest(token)) {
    Wipe(token);
    return refused();
  }
  return token;
}

}  // namespace kiv::clients::localattach
