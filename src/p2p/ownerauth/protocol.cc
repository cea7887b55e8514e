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

// One object of plain members; every reader takes at most an event line.
template <typename R>
Result<R> Closed(std::string_view text) {
  auto tree = json::DecodeStrict(text, json::Limits(kMaxEventLine + 1, 2,
                                                    {json::DepthRule::Scalars::kDoNotCount,
                                                     json::DepthRule::Root::kLevel0}));
  if (!tree || !tree->is_object()) return Invalid();
  auto record = json::FromValue<R>(*tree);
  if (!record) return Invalid();
  return std::move(*record);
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
  auto bytes = encoding::Base64UrlDecode(text);
  return bytes && bytes->size() == n && encoding::Base64UrlEncode(*bytes) == text;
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
  if (!t || t->V != 1 || t->HostID.empty() || !canonical(t->TokenBase64, 32)) return Invalid();
  return t;
}

Result<Event> DecodeEvent(std::string_view text) { return Closed<Event>(text); }

Result<Request> decodeRequest(std::string_view line) {
  if (line.size() > kMaxRequestLine) return Invalid();
  auto r = Closed<Request>(line);
  if (!r || r->V != 1 || r->Type != "owner-action-request" || !canonical(r->RequestID, 16) || r->HostID.empty() ||
      !IsAction(r->Action) || !canonical(r->TokenBase64, 32)) {
    return Invalid();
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
  e.V = 1;
  e.RequestID = std::string(request_id);
  if (e.Type.empty()) e.Type = "owner-action-result";
  if (!(e.Outcome == "done" && (action == "off" || action == "rotate"))) e.Password.reset();
  if (!validEvent(e)) {
    Event failed;
    failed.V = 1;
    failed.Type = "owner-action-result";
    failed.RequestID = std::string(request_id);
    failed.Outcome = "failed";
    failed.Reason = "internal";
    e = std::move(failed);
  }
  std::string text = json::Encode(json::ToValue(e), json::WriteOptions{});
  if (text.size() > kMaxEventLine) return Invalid();
  text.push_back('\n');
  return text;
}

std::string EncodeRequestLine(const Request& r) {
  return json::Encode(json::ToValue(r), json::WriteOptions{}) + "\n";
}

std::string EncodeTokenRecord(const TokenRecord& t) { return json::Encode(json::ToValue(t), json::WriteOptions{}); }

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
