#include "p2p/streamhost/ingress.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "base/json/tokenizer.h"

namespace kiv::p2p::streamhost {

using streamcredentialv1::Code;
using streamcredentialv1::CodeError;

namespace {

constexpr std::string_view kKindTexts[] = {
    "InstallIngress", "RetireIngress",     "QuiesceIngress",  "IngressReady",
    "IngressAuthenticated", "IngressClosed", "IngressQuiescent",
};

constexpr size_t kMaxNameBytes = 32;
constexpr size_t kMaxMembers = 16;
constexpr size_t kMaxStringBytes = 256;
constexpr uint64_t kMaxRevision = (uint64_t{1} << 53) - 1;

constexpr std::string_view kCommon[] = {"v", "type", "connection_id"};
constexpr std::string_view kInstall[] = {
    "host_id",        "device_id",       "enrollment_id",   "sid",    "boot_id", "worker_id",
    "desktop_epoch", "policy_revision", "access_revision", "ttl_ms", "ticket",
};

tl::unexpected<Error> Protocol() { return Fail(CodeError(Code::kProtocol)); }

template <class Pred>
bool AllOf(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
}
bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool LowerHex(unsigned char c) { return Digit(c) || (c >= 'a' && c <= 'f'); }

// "^[0-9a-hjkmnp-tv-z]{32}$"
bool HostIDText(std::string_view s) {
  return s.size() == 32 && AllOf(s, [](unsigned char c) {
           return Digit(c) || (c >= 'a' && c <= 'z' && c != 'i' && c != 'l' && c != 'o' && c != 'u');
         });
}
bool HexText(std::string_view s, size_t n) { return s.size() == n && AllOf(s, LowerHex); }
// "^[A-Za-z0-9_-]{16,128}$"
bool EnrollmentIDText(std::string_view s) {
  return s.size() >= 16 && s.size() <= 128 && AllOf(s, [](unsigned char c) {
           return Digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
         });
}

bool AllZero(std::span<const std::byte> b) {
  return std::all_of(b.begin(), b.end(), [](std::byte x) { return x == std::byte{0}; });
}

// Plain decimal: 1 to 16 digits, no sign, fraction, exponent or leading zero.
std::optional<uint64_t> PlainNumber(std::string_view s) {
  if (s.empty() || s.size() > 16 || s[0] == '0' || !AllOf(s, Digit)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

enum class ValueKind : uint8_t { kString, kNumber, kOther };

struct Member {
  std::string name;
  ValueKind kind = ValueKind::kOther;
  std::string value;  // a string's decoded text, a number's text; raw JSON otherwise
};

// The member table of one message; every name and value is wiped when it goes.
struct MemberTable {
  std::vector<Member> members;
  MemberTable() { members.reserve(kMaxMembers); }
  ~MemberTable() {
    for (auto& m : members) {
      Wipe(m.value);
      Wipe(m.name);
    }
  }
  const Member* Find(std::string_view name) const {
    for (const auto& m : members) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }
};

bool ReadTable(std::string_view input, MemberTable& table) {
  json::Tokenizer tok(input);
  if (tok.Next().kind != json::TokenKind::kBeginObject) return false;
  for (;;) {
    const json::Token& name_tok = tok.Next();
    if (name_tok.kind == json::TokenKind::kEndObject && name_tok.depth == 0) break;
    if (name_tok.kind != json::TokenKind::kName) return false;
    if (table.members.size() >= kMaxMembers) return false;
    Member m;
    if (name_tok.text.size() > 6 * kMaxNameBytes) return false;  // cannot unescape to 32 bytes
    if (name_tok.escaped) {
      json::Tokenizer::AppendUnescaped(name_tok.text, m.name);
    } else {
      m.name.assign(name_tok.text);
    }
    if (m.name.size() > kMaxNameBytes || table.Find(m.name) != nullptr) return false;
    const json::Token& v = tok.Next();
    switch (v.kind) {
      case json::TokenKind::kNull:
      case json::TokenKind::kError:
      case json::TokenKind::kEnd:
        return false;
      case json::TokenKind::kString:
        m.kind = ValueKind::kString;
        if (v.escaped) {
          json::Tokenizer::AppendUnescaped(v.text, m.value);
        } else {
          m.value.assign(v.text);
        }
        break;
      case json::TokenKind::kNumber:
        m.kind = ValueKind::kNumber;
        m.value.assign(v.text);
        break;
      case json::TokenKind::kBeginObject:
      case json::TokenKind::kBeginArray: {
        const size_t begin = v.begin;
        for (;;) {
          const json::Token& t = tok.Next();
          if (t.kind == json::TokenKind::kError || t.kind == json::TokenKind::kEnd) return false;
          if ((t.kind == json::TokenKind::kEndObject || t.kind == json::TokenKind::kEndArray) && t.depth == 1) {
            m.value.assign(input.substr(begin, t.end - begin));
            break;
          }
        }
        break;
      }
      default:
        m.value.assign(v.text);
        break;
    }
    table.members.push_back(std::move(m));
  }
  return tok.Next().kind == json::TokenKind::kEnd;
}

const std::string* StringMember(const MemberTable& t, std::string_view name) {
  const Member* m = t.Find(name);
  if (m == nullptr || m->kind != ValueKind::kString || m->value.size() > kMaxStringBytes) return nullptr;
  return &m->value;
}

std::optional<uint64_t> NumberMember(const MemberTable& t, std::string_view name) {
  const Member* m = t.Find(name);
  if (m == nullptr || m->kind != ValueKind::kNumber) return std::nullopt;
  return PlainNumber(m->value);
}

bool RevisionMember(const MemberTable& t, std::string_view name, uint64_t& out) {
  auto n = NumberMember(t, name);
  if (!n || *n < 1 || *n > kMaxRevision) return false;
  out = *n;
  return true;
}

bool NonZeroID(const MemberTable& t, std::string_view name, ID16& out) {
  const std::string* s = StringMember(t, name);
  ID16 id{};
  if (s == nullptr || !decodeID(*s, id) || AllZero(id)) return false;
  out = id;
  return true;
}

bool DecodeInto(std::string_view input, ingressData& d) {
  MemberTable table;
  if (!ReadTable(input, table)) return false;
  auto v = NumberMember(table, "v");
  if (!v || *v != 1) return false;
  const std::string* type = StringMember(table, "type");
  if (type == nullptr) return false;
  auto kind = ParseIngressKind(*type);
  if (!kind) return false;
  d.kind = *kind;
  if (!NonZeroID(table, "connection_id", d.connection)) return false;
  size_t allowed = std::size(kCommon);
  if (d.kind == IngressKind::kInstallIngress) {
    allowed += std::size(kInstall);
    const std::string* host = StringMember(table, "host_id");
    const std::string* device = StringMember(table, "device_id");
    const std::string* enrollment = StringMember(table, "enrollment_id");
    const std::string* sid = StringMember(table, "sid");
    if (host == nullptr || !HostIDText(*host) || device == nullptr || !HexText(*device, 64) ||
        enrollment == nullptr || !EnrollmentIDText(*enrollment) || sid == nullptr || !HexText(*sid, 32)) {
      return false;
    }
    d.setup.HostID = *host;
    d.setup.DeviceID = *device;
    d.setup.EnrollmentID = *enrollment;
    d.setup.SID = *sid;
    if (!NonZeroID(table, "boot_id", d.setup.BootID) || !NonZeroID(table, "worker_id", d.setup.WorkerID)) return false;
    uint64_t ttl = 0;
    if (!RevisionMember(table, "desktop_epoch", d.setup.DesktopEpoch) ||
        !RevisionMember(table, "policy_revision", d.setup.PolicyRevision) ||
        !RevisionMember(table, "access_revision", d.setup.AccessRevision) ||
        !RevisionMember(table, "ttl_ms", ttl) || ttl > kMaxIngressTTLMillis) {
      return false;
    }
    d.ttl = ttl;
    const std::string* ticket = StringMember(table, "ticket");
    if (ticket == nullptr || !decodeID(*ticket, d.ticket)) return false;
  }
  // Every allowed member is present (each was found above and names are unique), so the set is
  // exact when the counts agree.
  return table.members.size() == allowed;
}

void AppendString(std::string& out, std::string_view name, std::string_view value) {
  out += ",\"";
  out += name;
  out += "\":\"";
  out += value;
  out += '"';
}

void AppendNumber(std::string& out, std::string_view name, uint64_t value) {
  out += ",\"";
  out += name;
  out += "\":";
  out += std::to_string(value);
}

}  // namespace

std::string_view IngressKindText(IngressKind kind) { return kKindTexts[static_cast<size_t>(kind)]; }

std::optional<IngressKind> ParseIngressKind(std::string_view text) {
  for (size_t i = 0; i < std::size(kKindTexts); ++i) {
    if (kKindTexts[i] == text) return static_cast<IngressKind>(i);
  }
  return std::nullopt;
}

ingressMessage::ingressMessage(const ingressData& data) : data_(data), present_(true) {}

ingressMessage::ingressMessage(ingressMessage&& other) noexcept : data_(std::move(other.data_)), present_(other.present_) {
  other.Close();
}

ingressMessage& ingressMessage::operator=(ingressMessage&& other) noexcept {
  if (this != &other) {
    Close();
    data_ = std::move(other.data_);
    present_ = other.present_;
    other.Close();
  }
  return *this;
}

void ingressMessage::Close() noexcept {
  Wipe(std::span<std::byte>(data_.ticket));
  data_ = ingressData{};
  present_ = false;
}

bool decodeID(std::string_view text, std::span<std::byte> out) {
  auto bytes = encoding::Base64UrlDecode(text);
  if (!bytes) return false;
  // The canonical form is the ticket's text again: it is wiped like the bytes.
  std::string canonical = encoding::Base64UrlEncode(*bytes);
  const bool ok = bytes->size() == out.size() && canonical == text;
  Wipe(canonical);
  if (ok) std::memcpy(out.data(), bytes->data(), out.size());
  Wipe(*bytes);
  return ok;
}

Result<ingressMessage> decodeIngress(ByteView bytes) {
  if (bytes.empty() || bytes.size() > kMaxIngressMessage) return Protocol();
  std::string_view input(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!encoding::IsValidUtf8(input)) return Protocol();
  ingressData d;
  if (!DecodeInto(input, d)) {
    Wipe(std::span<std::byte>(d.ticket));
    return Protocol();
  }
  ingressMessage m(d);
  Wipe(std::span<std::byte>(d.ticket));
  return m;
}

Result<Secret> encodeIngress(const ingressMessage* message) {
  if (message == nullptr || message->data() == nullptr) return Protocol();
  const ingressData& d = *message->data();
  const auto& s = d.setup;
  for (const std::string* text : {&s.HostID, &s.DeviceID, &s.EnrollmentID, &s.SID}) {
    if (text->size() > kMaxStringBytes) return Protocol();
  }
  std::string out;
  out.reserve(kMaxIngressMessage);  // every accepted encoding fits: no reallocation leaves a copy
  out += "{\"v\":1,\"type\":\"";
  out += IngressKindText(d.kind);
  out += "\",\"connection_id\":\"";
  out += encoding::Base64UrlEncode(d.connection);
  out += '"';
  if (d.kind == IngressKind::kInstallIngress) {
    AppendString(out, "host_id", s.HostID);
    AppendString(out, "device_id", s.DeviceID);
    AppendString(out, "enrollment_id", s.EnrollmentID);
    AppendString(out, "sid", s.SID);
    AppendString(out, "boot_id", encoding::Base64UrlEncode(s.BootID));
    AppendString(out, "worker_id", encoding::Base64UrlEncode(s.WorkerID));
    AppendNumber(out, "desktop_epoch", s.DesktopEpoch);
    AppendNumber(out, "policy_revision", s.PolicyRevision);
    AppendNumber(out, "access_revision", s.AccessRevision);
    AppendNumber(out, "ttl_ms", d.ttl);
    std::string ticket = encoding::Base64UrlEncode(d.ticket);
    out += ",\"ticket\":\"";
    out += ticket;
    out += '"';
    Wipe(ticket);
  }
  out += '}';
  ByteView view(reinterpret_cast<const std::byte*>(out.data()), out.size());
  auto check = decodeIngress(view);
  if (!check) {
    Wipe(out);
    return Protocol();
  }
  check->Close();
  Secret result(view);
  Wipe(out);
  return result;
}

Preface BuildPreface(ByteView ticket) {
  Preface p{};
  std::memcpy(p.data(), kPrefaceMagic.data(), kPrefaceMagic.size());
  if (!ticket.empty()) std::memcpy(p.data() + kPrefaceMagic.size(), ticket.data(), std::min<size_t>(ticket.size(), 32));
  return p;
}

bool ParsePreface(ByteView bytes, ID32& ticket) {
  if (bytes.size() != kPrefaceSize || std::memcmp(bytes.data(), kPrefaceMagic.data(), kPrefaceMagic.size()) != 0) {
    return false;
  }
  std::memcpy(ticket.data(), bytes.data() + kPrefaceMagic.size(), ticket.size());
  return true;
}

}  // namespace kiv::p2p::streamhost
