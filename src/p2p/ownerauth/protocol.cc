#include "p2p/ownerauth/protocol.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/secret/secret.h"

namespace kiv::p2p::ownerauth {
namespace {

tl::unexpected<Error> Invalid() { return Fail(ErrInvalidClosedMessage()); }

// The messages carry the owner's token and new passwords: every text of a tree read from or made
// for one is wiped before the tree is freed, and so is every secret member of a record dropped on
// the way.
void WipeStrings(json::Value& v) {
  if (std::string* s = v.if_string()) Wipe(*s);
  if (json::Array* a = v.if_array()) {
    for (json::Value& e : *a) WipeStrings(e);
  }
  if (json::Object* o = v.if_object()) {
    for (json::Member& m : *o) WipeStrings(m.value);
  }
}

class WipeTree {
 public:
  explicit WipeTree(json::Value& v) : v_(v) {}
  WipeTree(const WipeTree&) = delete;
  WipeTree& operator=(const WipeTree&) = delete;
  ~WipeTree() { WipeStrings(v_); }

 private:
  json::Value& v_;
};

void WipeSecrets(TokenRecord& t) { Wipe(t.TokenBase64); }
void WipeSecrets(Request& r) { Wipe(r.TokenBase64); }
void WipeSecrets(Event& e) {
  if (e.Password) Wipe(*e.Password);
}

// The most bytes the compact writer can give for the tree (each string byte as a six-byte
// escape), so that the text is written into room made once and never outgrown.
std::size_t EncodedBound(const json::Value& v) {
  if (const std::string* s = v.if_string()) return 6 * s->size() + 2;
  if (json::NumberView n = v.if_number()) return n->size();
  std::size_t size = 2;
  if (const json::Array* a = v.if_array()) {
    for (const json::Value& e : *a) size += EncodedBound(e) + 1;
    return size;
  }
  if (const json::Object* o = v.if_object()) {
    for (const json::Member& m : *o) size += 6 * m.name.size() + 3 + EncodedBound(m.value) + 1;
    return size;
  }
  return 5;  // null, true, false
}

// The record's compact text followed by `tail`, leaving no copy of its texts in freed memory.
template <typename R>
std::string EncodeWiped(const R& record, std::string_view tail) {
  json::Value tree = json::ToValue(record);
  const WipeTree wipe_tree(tree);
  std::string text;
  text.reserve(EncodedBound(tree) + tail.size());
  json::EncodeAppend(text, tree, json::WriteOptions{});
  text.append(tail);
  return text;
}

// One object of plain members; every reader takes at most an event line.
template <typename R>
Result<R> Closed(std::string_view text) {
  auto tree = json::DecodeStrict(text, json::Limits(kMaxEventLine + 1, 2,
                                                    {json::DepthRule::Scalars::kDoNotCount,
                                                     json::DepthRule::Root::kLevel0}));
  if (!tree) return Invalid();
  const WipeTree wipe_tree(*tree);
  if (!tree->is_object()) return Invalid();
  R record{};
  if (!json::DecodeWithTable(R::JsonTable(), *tree, record, json::Path())) {
    WipeSecrets(record);
    return Invalid();
  }
  return record;
}

// A record read but refused by its rules is wiped before it goes.
template <typename R>
Result<R> Refuse(Result<R>& r) {
  if (r) WipeSecrets(*r);
  return Invalid();
}

bool IsAction(std::string_view a) { return a == "status" || a == "off" || a == "rotate" || a == "require"; }

bool IsOutcome(std::string_view o) { return o == "done" || o == "done-local" || o == "refused" || o == "failed"; }

}  // namespace

const Error& ErrInvalidClosedMessage() {
  static const Error e = Error::New("ownerauth: invalid closed message");
  return e;
}

const json::Table<TokenRecord>& TokenRecord::JsonTable() {
  static const json::Table<TokenRecord> table{{
      json::Optional("v", &TokenRecord::V),
      json::Optional("hostId", &TokenRecord::HostID),
      json::Optional("tokenBase64", &TokenRecord::TokenBase64),
  }};
  return table;
}

const json::Table<Request>& Request::JsonTable() {
  static const json::Table<Request> table{{
      json::Optional("v", &Request::V),
      json::Optional("type", &Request::Type),
      json::Optional("requestId", &Request::RequestID),
      json::Optional("hostId", &Request::HostID),
      json::Optional("action", &Request::Action),
      json::Optional("tokenBase64", &Request::TokenBase64),
  }};
  return table;
}

const json::Table<Event>& Event::JsonTable() {
  static const json::Table<Event> table{{
      json::Optional("v", &Event::V),
      json::Optional("type", &Event::Type),
      json::Optional("requestId", &Event::RequestID),
      json::Optional("stage", &Event::Stage),
      json::Optional("authorizationUrl", &Event::AuthorizationURL),
      json::Optional("expiresAt", &Event::ExpiresAt),
      json::Optional("outcome", &Event::Outcome),
      json::Optional("reason", &Event::Reason),
      json::Optional("policyState", &Event::PolicyState),
      json::Optional("password", &Event::Password),
  }};
  return table;
}

bool canonical(std::string_view text, std::size_t n) {
  if (text.find('=') != std::string_view::npos) return false;
  // The text may be the owner's token: both its decoded bytes and their encoding are wiped.
  auto bytes = encoding::Base64UrlDecode(text);
  if (!bytes) return false;
  std::string again = encoding::Base64UrlEncode(*bytes);
  const bool same = bytes->size() == n && again == text;
  Wipe(*bytes);
  Wipe(again);
  return same;
}

bool ValidReason(std::string_view reason) {
  static constexpr std::array<std::string_view, 19> kReasons = {
      "",
      "bad-request",
      "bad-token",
      "wrong-host",
      "busy",
      "offline",
      "not-required",
      "not-off",
      "secret-unavailable",
      "generation-behind-server",
      "server-conflict",
      "server-expired",
      "server-unavailable",
      "verification-failed",
      "reauth-timeout",
      "disconnected",
      "profile-refused",
      "policy-recovery-required",
      "internal",
  };
  return std::find(kReasons.begin(), kReasons.end(), reason) != kReasons.end();
}

Result<TokenRecord> DecodeTokenRecord(std::string_view text) {
  if (text.size() >= kMaxTokenFile + 1) return Invalid();
  auto t = Closed<TokenRecord>(text);
  if (!t || t->V != 1 || t->HostID.empty() || !canonical(t->TokenBase64, 32)) return Refuse(t);
  return t;
}

Result<Event> DecodeEvent(std::string_view text) { return Closed<Event>(text); }

Result<Request> decodeRequest(std::string_view line) {
  if (line.size() > kMaxRequestLine) return Invalid();
  auto r = Closed<Request>(line);
  if (!r || r->V != 1 || r->Type != "owner-action-request" || !canonical(r->RequestID, 16) || r->HostID.empty() ||
      !IsAction(r->Action) || !canonical(r->TokenBase64, 32)) {
    return Refuse(r);
  }
  return r;
}

bool validEvent(const Event& e) {
  if (e.V != 1 || !canonical(e.RequestID, 16)) return false;
  if (e.Type == "owner-action-progress") {
    return e.Stage == "reauth" && e.AuthorizationURL && e.ExpiresAt && !e.Outcome && !e.Reason && !e.PolicyState &&
           !e.Password;
  }
  if (e.Type == "owner-action-result") {
    return !e.Stage && !e.AuthorizationURL && !e.ExpiresAt && e.Outcome && IsOutcome(*e.Outcome) && e.Reason &&
           ValidReason(*e.Reason);
  }
  return false;
}

Result<std::string> EncodeEventLine(Event e, std::string_view request_id, std::string_view action) {
  // This copy of the event may carry the new password: wiped on every way out.
  struct WipeEvent {
    Event& e;
    ~WipeEvent() { WipeSecrets(e); }
  } wipe_event{e};
  e.V = 1;
  e.RequestID = std::string(request_id);
  if (e.Type.empty()) e.Type = "owner-action-result";
  if (!(e.Outcome == "done" && (action == "off" || action == "rotate")) && e.Password) {
    Wipe(*e.Password);
    e.Password.reset();
  }
  if (!validEvent(e)) {
    WipeSecrets(e);
    Event failed;
    failed.V = 1;
    failed.Type = "owner-action-result";
    failed.RequestID = std::string(request_id);
    failed.Outcome = "failed";
    failed.Reason = "internal";
    e = std::move(failed);
  }
  std::string text = EncodeWiped(e, "\n");
  if (text.size() > kMaxEventLine + 1) {
    Wipe(text);
    return Invalid();
  }
  return text;
}

std::string EncodeRequestLine(const Request& r) { return EncodeWiped(r, "\n"); }

std::string EncodeTokenRecord(const TokenRecord& t) { return EncodeWiped(t, ""); }

Result<std::string> readLine(const ReadSome& read, std::size_t limit) {
  std::vector<char> buf;
  return readLine(read, limit, buf);
}

Result<std::string> readLine(const ReadSome& read, std::size_t limit, std::vector<char>& buf) {
  buf.assign(std::max<std::size_t>(16, limit + 2), '\0');
  // The line may carry the owner token or password: whatever was read is wiped on every way out.
  struct WipeBuffer {
    std::vector<char>& b;
    ~WipeBuffer() { Wipe(std::as_writable_bytes(std::span<char>(b))); }
  } wipe{buf};
  std::size_t have = 0;
  while (true) {
    const auto newline = std::find(buf.begin(), buf.begin() + static_cast<long>(have), '\n');
    if (newline != buf.begin() + static_cast<long>(have)) {
      const auto line_end = static_cast<std::size_t>(newline - buf.begin());
      if (line_end + 1 > limit + 1 || line_end + 1 != have) return Invalid();
      return std::string(buf.data(), line_end);
    }
    if (have == buf.size()) return Invalid();
    const long n = read(buf.data() + have, buf.size() - have);
    if (n <= 0) return Invalid();
    have += static_cast<std::size_t>(n);
  }
}

}  // namespace kiv::p2p::ownerauth
