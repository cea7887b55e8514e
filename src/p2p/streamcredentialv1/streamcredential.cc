#include "p2p/streamcredentialv1/streamcredential.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "platform/io/io.h"

namespace kiv::p2p::streamcredentialv1 {

struct Record::Data {
  std::string kind;
  std::vector<std::pair<std::string, std::string>> fields;  // name, raw JSON text of the value
  bool sendable = false;

  const std::string* Get(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return &v;
    }
    return nullptr;
  }
  void Wipe() {
    for (auto& [n, v] : fields) {
      kiv::Wipe(v);
      kiv::Wipe(n);
    }
    fields.clear();
    kind.clear();
    sendable = false;
  }
  ~Data() { Wipe(); }
};

struct RecordAccess {
  static Record Make(std::shared_ptr<Record::Data> d) { return Record(std::move(d)); }
  static const std::shared_ptr<Record::Data>& DataOf(const Record& r) { return r.data_; }
};

namespace {

constexpr std::string_view kCodes[] = {
    "STREAM_CREDENTIAL_UNSUPPORTED", "STREAM_CREDENTIAL_DENIED", "STREAM_DEVICE_REVOKED",
    "STREAM_NOT_READY",              "STREAM_GENERATION_CHANGED", "STREAM_CREDENTIAL_EXPIRED",
    "STREAM_CREDENTIAL_PROTOCOL",    "STREAM_CERT_MISMATCH",      "STREAM_CREDENTIAL_CUSTODY",
    "STREAM_NLA_FAILED",
};

tl::unexpected<Error> FailCode(Code c) { return Fail(CodeError(c)); }

constexpr size_t kMaxMembers = 16;

// ---- member rules ----

enum class RuleKind { kInteger, kString };
enum class Check { kNone, kBinding, kGenerationID, kPassword, kCert, kCode };

struct Rule {
  std::string_view name;
  RuleKind kind;
  std::string_view constant;  // for "type" the record's kind, filled in at check time
  Check check = Check::kNone;
  uint64_t minimum = 0, maximum = 0;
};

constexpr Rule kV{"v", RuleKind::kInteger, "1"};
constexpr Rule kType{"type", RuleKind::kString, ""};
constexpr Rule kBindingRule{"binding", RuleKind::kString, "", Check::kBinding};
constexpr Rule kRequestID{"request_id", RuleKind::kString, "", Check::kBinding};
constexpr Rule kTarget{"target", RuleKind::kString, "stream"};
constexpr Rule kBootID{"boot_id", RuleKind::kString, "", Check::kGenerationID};
constexpr Rule kWorkerID{"worker_id", RuleKind::kString, "", Check::kGenerationID};
constexpr Rule kOfferID{"offer_id", RuleKind::kString, "", Check::kGenerationID};
constexpr Rule kTTL{"ttl_ms", RuleKind::kInteger, "", Check::kNone, 1, 30000};
constexpr Rule kUsername{"username", RuleKind::kString, "kivshadow"};
constexpr Rule kDomain{"domain", RuleKind::kString, ""};
constexpr Rule kPassword{"password", RuleKind::kString, "", Check::kPassword};
constexpr Rule kCert{"cert_sha256", RuleKind::kString, "", Check::kCert};
constexpr Rule kCodeRule{"code", RuleKind::kString, "", Check::kCode};

const std::vector<Rule>* Schema(std::string_view kind) {
  static const std::vector<Rule> request{kV, kType, kBindingRule, kRequestID, kTarget};
  static const std::vector<Rule> offer{kV, kType, kBindingRule, kRequestID, kBootID, kWorkerID,
                                       kOfferID, kTTL, kUsername, kDomain, kPassword, kCert};
  static const std::vector<Rule> echo{kV, kType, kBindingRule, kRequestID, kBootID, kWorkerID, kOfferID};
  static const std::vector<Rule> error{kV, kType, kBindingRule, kRequestID, kCodeRule};
  if (kind == kKindRequest) return &request;
  if (kind == kKindOffer) return &offer;
  if (kind == kKindAccept || kind == kKindReady) return &echo;
  if (kind == kKindError) return &error;
  return nullptr;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The restricted JSON string: printable ASCII, simple escapes, \u escapes up to 0x7F. The decoded
// text is never longer than the raw text between its quotes, so `out` is sized once and never
// leaves an outgrown copy of a password behind.
bool StringBytes(std::string_view raw, std::string* out) {
  kiv::Wipe(*out);
  if (raw.size() >= 2) out->reserve(raw.size() - 2);
  auto fail = [&] {
    kiv::Wipe(*out);
    out->clear();
    return false;
  };
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return fail();
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      if (c < 0x20 || c > 0x7e || c == '"') return fail();
      out->push_back(c);
      continue;
    }
    if (i + 1 >= raw.size() - 1) return fail();
    char e = raw[++i];
    switch (e) {
      case '"': case '/': case '\\': out->push_back(e); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        if (i + 4 > raw.size() - 2) return fail();
        int v = 0;
        for (int k = 1; k <= 4; ++k) {
          if (!IsHexDigit(raw[i + k])) return fail();
          v = v * 16 + HexVal(raw[i + k]);
        }
        if (v > 0x7f) return fail();
        out->push_back(static_cast<char>(v));
        i += 4;
        break;
      }
      default:
        return fail();
    }
  }
  return true;
}

bool AllIn(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool B64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool CanonicalB64(std::string_view s, size_t n) {
  auto r = encoding::Base64UrlDecode(s);
  bool ok = r && r->size() == n && encoding::Base64UrlEncode(*r) == s;
  if (r) kiv::Wipe(*r);
  return ok;
}

bool CheckString(const Rule& rule, std::string_view kind, const std::string& s) {
  if (rule.name == "type") return s == kind;
  if (!rule.constant.empty() || rule.name == "domain") return s == rule.constant;
  switch (rule.check) {
    case Check::kBinding:
      return s.size() == 43 && AllIn(std::string_view(s).substr(0, 42), B64UrlChar) &&
             std::string_view("AEIMQUYcgkosw048").find(s[42]) != std::string_view::npos && CanonicalB64(s, 32);
    case Check::kGenerationID:
      return s.size() == 22 && AllIn(std::string_view(s).substr(0, 21), B64UrlChar) &&
             std::string_view("AQgw").find(s[21]) != std::string_view::npos && CanonicalB64(s, 16);
    case Check::kPassword:
      return s.size() == 52 && AllIn(s, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
    case Check::kCert:
      return s.size() == 64 && AllIn(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    case Check::kCode:
      for (auto code : kCodes) {
        if (s == code) return true;
      }
      return false;
    case Check::kNone:
      return true;
  }
  return false;
}

bool ParseInteger(std::string_view raw, uint64_t* v) {
  if (raw.empty() || raw.size() > 16) return false;
  uint64_t x = 0;
  for (char c : raw) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
  }
  if (x > 9007199254740991ULL) return false;
  *v = x;
  return true;
}

bool CheckRule(const Rule& rule, std::string_view kind, const std::string& raw) {
  if (rule.kind == RuleKind::kInteger) {
    uint64_t v;
    if (!ParseInteger(raw, &v)) return false;
    if (!rule.constant.empty() && raw != rule.constant) return false;
    if (rule.maximum != 0 && (v < rule.minimum || v > rule.maximum)) return false;
    return true;
  }
  std::string s;
  bool ok = StringBytes(raw, &s) && s.size() <= 256 && CheckString(rule, kind, s);
  kiv::Wipe(s);
  return ok;
}

// ---- tokenizer of one record object ----

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  void SkipWS() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool Consume(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // The raw text of a string token (quotes included), with JSON string grammar.
  bool RawString(std::string_view* raw) {
    size_t start = pos_;
    if (!Consume('"')) return false;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') {
        *raw = s_.substr(start, pos_ - start);
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (pos_ >= s_.size()) return false;
        ++pos_;
      }
    }
    return false;
  }
  // A scalar value's raw text: string, number or literal. Containers are refused.
  bool RawValue(std::string_view* raw) {
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '"') return RawString(raw);
    size_t start = pos_;
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(pos_, lit.size()) == lit) {
        pos_ += lit.size();
        *raw = s_.substr(start, pos_ - start);
        return true;
      }
    }
    while (pos_ < s_.size()) {
      char d = s_[pos_];
      if ((d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E') {
        ++pos_;
      } else {
        break;
      }
    }
    if (pos_ == start) return false;
    *raw = s_.substr(start, pos_ - start);
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::shared_ptr<Record::Data> NewData(std::string_view kind, const Setup& setup) {
  auto d = std::make_shared<Record::Data>();
  d->fields.reserve(Schema(kind)->size());
  d->kind = std::string(kind);
  d->sendable = true;
  d->fields.emplace_back("v", "1");
  d->fields.emplace_back("type", Quote(kind));
  d->fields.emplace_back("binding", Quote(encoding::Base64UrlEncode(setup.Binding)));
  d->fields.emplace_back("request_id", Quote(encoding::Base64UrlEncode(setup.RequestID)));
  return d;
}

void AddGeneration(Record::Data& d, const Setup& setup) {
  d.fields.emplace_back("boot_id", Quote(encoding::Base64UrlEncode(setup.BootID)));
  d.fields.emplace_back("worker_id", Quote(encoding::Base64UrlEncode(setup.WorkerID)));
  d.fields.emplace_back("offer_id", Quote(encoding::Base64UrlEncode(setup.OfferID)));
}

std::string Decoded(const Record::Data& d, std::string_view name) {
  const std::string* raw = d.Get(name);
  std::string s;
  if (raw == nullptr || !StringBytes(*raw, &s)) return {};
  return s;
}

}  // namespace

std::string_view CodeText(Code c) { return kCodes[static_cast<int>(c)]; }

const Error& CodeError(Code c) {
  // Never destroyed: a drain step left running past its bound may still name a code while the
  // process exits.
  static const std::array<Error, 10>& errors = *[] {
    auto* e = new std::array<Error, 10>{Error::New(""), Error::New(""), Error::New(""), Error::New(""), Error::New(""),
                                        Error::New(""), Error::New(""), Error::New(""), Error::New(""), Error::New("")};
    for (size_t i = 0; i < e->size(); ++i) (*e)[i] = Error::New(std::string(kCodes[i]));
    return e;
  }();
  return errors[static_cast<int>(c)];
}

Record NewRequest(const Setup& setup) {
  auto d = NewData(kKindRequest, setup);
  d->fields.emplace_back("target", "\"stream\"");
  return RecordAccess::Make(std::move(d));
}

Result<Record> NewEcho(std::string_view kind, const Setup& setup) {
  if (kind != kKindAccept && kind != kKindReady) return FailCode(Code::kProtocol);
  auto d = NewData(kind, setup);
  AddGeneration(*d, setup);
  return RecordAccess::Make(std::move(d));
}

Result<Record> NewOffer(const Setup& setup, std::string_view cert_sha256, const Secret& password, uint64_t ttl_ms) {
  if (ttl_ms < 1 || ttl_ms > kMaxOfferTTLMillis) return FailCode(Code::kProtocol);
  const ByteView pw_bytes = password.View();
  if (pw_bytes.size() != kOfferPasswordSize) return FailCode(Code::kProtocol);
  for (std::byte b : pw_bytes) {
    const auto c = static_cast<unsigned char>(b);
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return FailCode(Code::kProtocol);
  }
  if (cert_sha256.size() != 64) return FailCode(Code::kProtocol);
  for (char c : cert_sha256) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return FailCode(Code::kProtocol);
  }
  auto d = NewData(kKindOffer, setup);
  AddGeneration(*d, setup);
  d->fields.emplace_back("ttl_ms", std::to_string(ttl_ms));
  d->fields.emplace_back("username", "\"kivshadow\"");
  d->fields.emplace_back("domain", "\"\"");
  // Sized once: a growing string would free outgrown copies of the password unwiped.
  std::string pw;
  pw.reserve(password.size() + 2);
  pw.push_back('"');
  pw.append(AsText(password.View()));
  pw.push_back('"');
  d->fields.emplace_back("password", std::move(pw));
  d->fields.emplace_back("cert_sha256", Quote(cert_sha256));
  return RecordAccess::Make(std::move(d));
}

Result<Record> NewError(const Setup& setup, Code code) {
  auto d = NewData(kKindError, setup);
  d->fields.emplace_back("code", Quote(CodeText(code)));
  return RecordAccess::Make(std::move(d));
}

Result<Record> Decode(ByteView bytes) {
  if (bytes.empty() || bytes.size() > kMaxRecordBytes) return FailCode(Code::kProtocol);
  std::string_view text = AsText(bytes);
  if (!encoding::IsValidUtf8(text)) return FailCode(Code::kProtocol);
  auto d = std::make_shared<Record::Data>();  // wiped on every failure by its destructor
  d->fields.reserve(kMaxMembers);
  Reader r(text);
  r.SkipWS();
  if (!r.Consume('{')) return FailCode(Code::kProtocol);
  r.SkipWS();
  if (!r.Consume('}')) {
    while (true) {
      r.SkipWS();
      std::string_view raw_name;
      std::string name;
      if (!r.RawString(&raw_name) || !StringBytes(raw_name, &name) || name.size() > 256) {
        return FailCode(Code::kProtocol);
      }
      if (d->Get(name) != nullptr || d->fields.size() >= kMaxMembers) return FailCode(Code::kProtocol);
      r.SkipWS();
      if (!r.Consume(':')) return FailCode(Code::kProtocol);
      r.SkipWS();
      std::string_view raw;
      if (!r.RawValue(&raw)) return FailCode(Code::kProtocol);
      d->fields.emplace_back(std::move(name), std::string(raw));
      r.SkipWS();
      if (r.Consume('}')) break;
      if (!r.Consume(',')) return FailCode(Code::kProtocol);
    }
  }
  r.SkipWS();
  if (!r.AtEnd()) return FailCode(Code::kProtocol);
  std::string kind = Decoded(*d, "type");
  const std::vector<Rule>* rules = Schema(kind);
  if (rules == nullptr || rules->size() != d->fields.size()) return FailCode(Code::kProtocol);
  for (const Rule& rule : *rules) {
    const std::string* raw = d->Get(rule.name);
    if (raw == nullptr || !CheckRule(rule, kind, *raw)) return FailCode(Code::kProtocol);
  }
  d->kind = std::move(kind);
  d->sendable = false;
  return RecordAccess::Make(std::move(d));
}

std::string Record::Kind() const { return data_ ? data_->kind : std::string(); }

Info Record::Info() const {
  ::kiv::p2p::streamcredentialv1::Info info;
  if (!data_ || data_->kind.empty()) return info;
  info.Kind = data_->kind;
  info.Binding = Decoded(*data_, "binding");
  info.RequestID = Decoded(*data_, "request_id");
  info.Offer.BootID = Decoded(*data_, "boot_id");
  info.Offer.WorkerID = Decoded(*data_, "worker_id");
  info.Offer.OfferID = Decoded(*data_, "offer_id");
  info.Offer.CertificateSHA256 = Decoded(*data_, "cert_sha256");
  if (const std::string* ttl = data_->Get("ttl_ms")) ParseInteger(*ttl, &info.Offer.TTLMillis);
  info.Code = Decoded(*data_, "code");
  return info;
}

void Record::Close() const {
  if (data_) data_->Wipe();
}

Result<std::string> Record::MarshalJSON() const { return FailCode(Code::kCustody); }

std::ostream& operator<<(std::ostream& os, const Record&) { return os << kRecordText; }

Result<std::shared_ptr<CredentialLease>> Record::SealOffer(OfferSlot* slot, const Setup& setup) const {
  if (!data_ || data_->kind != kKindOffer || slot == nullptr) return FailCode(Code::kCustody);
  if (Decoded(*data_, "binding") != encoding::Base64UrlEncode(setup.Binding) ||
      Decoded(*data_, "request_id") != encoding::Base64UrlEncode(setup.RequestID)) {
    return FailCode(Code::kProtocol);
  }
  std::string password;
  uint64_t ttl = 0;
  const std::string* raw_pw = data_->Get("password");
  const std::string* raw_ttl = data_->Get("ttl_ms");
  if (raw_pw == nullptr || raw_ttl == nullptr || !StringBytes(*raw_pw, &password) || !ParseInteger(*raw_ttl, &ttl)) {
    kiv::Wipe(password);
    return FailCode(Code::kProtocol);
  }
  OfferMetadata meta{Decoded(*data_, "boot_id"), Decoded(*data_, "worker_id"), Decoded(*data_, "offer_id"),
                     Decoded(*data_, "cert_sha256"), ttl};
  auto lease = slot->ReserveSealed(setup, meta, AsBytes(password));
  kiv::Wipe(password);
  if (!lease) return FailCode(Code::kCustody);
  if (!*lease) return FailCode(Code::kCustody);
  return std::move(*lease);
}

Result<Record> ReadRecord(const Context& ctx, ByteStream& stream) {
  std::array<std::byte, 4> header{};
  if (auto s = stream.ReadFull(ctx, header); !s) return Fail(AtBoundary(s.error(), CodeError(Code::kNotReady)));
  uint32_t n = (std::to_integer<uint32_t>(header[0]) << 24) | (std::to_integer<uint32_t>(header[1]) << 16) |
               (std::to_integer<uint32_t>(header[2]) << 8) | std::to_integer<uint32_t>(header[3]);
  if (n == 0 || n > kMaxRecordBytes) return FailCode(Code::kProtocol);
  Bytes buf(n);
  if (auto s = stream.ReadFull(ctx, buf); !s) {
    kiv::Wipe(buf);
    return Fail(AtBoundary(s.error(), CodeError(Code::kNotReady)));
  }
  auto rec = Decode(buf);
  kiv::Wipe(buf);
  return rec;
}

Status WriteRecord(const Context& ctx, ByteStream& stream, const Record& record) {
  const auto& d = RecordAccess::DataOf(record);
  if (!d || d->kind.empty()) return FailCode(Code::kCustody);
  const std::vector<Rule>* rules = Schema(d->kind);
  if (!d->sendable || rules == nullptr) return FailCode(Code::kProtocol);
  // The size first: a record too large for the buffer is refused before any byte of it is copied,
  // so the buffer never grows and never frees a copy of the password.
  size_t size = 2 + rules->size() - 1;  // the braces and the commas
  for (const Rule& rule : *rules) {
    const std::string* raw = d->Get(rule.name);
    if (raw == nullptr) return FailCode(Code::kProtocol);
    size += rule.name.size() + 3 + raw->size();  // quoted name and colon
  }
  if (size > kMaxRecordBytes) return FailCode(Code::kProtocol);
  std::string buf;
  buf.reserve(kMaxRecordBytes);
  buf.push_back('{');
  for (const Rule& rule : *rules) {
    if (buf.size() > 1) buf.push_back(',');
    buf.push_back('"');
    buf.append(rule.name);
    buf.append("\":");
    buf.append(*d->Get(rule.name));
  }
  buf.push_back('}');
  auto check = Decode(AsBytes(buf));
  if (!check) {
    kiv::Wipe(buf);
    return FailCode(Code::kProtocol);
  }
  check->Close();
  uint32_t n = static_cast<uint32_t>(buf.size());
  std::array<std::byte, 4> header{std::byte(n >> 24), std::byte((n >> 16) & 0xff), std::byte((n >> 8) & 0xff),
                                  std::byte(n & 0xff)};
  Status written = stream.WriteAll(ctx, header);
  if (written) written = stream.WriteAll(ctx, AsBytes(buf));
  kiv::Wipe(buf);
  if (!written) return Fail(AtBoundary(written.error(), CodeError(Code::kNotReady)));
  return Ok();
}

namespace {
// The stream binding elements: u32 big-endian length, then the bytes.
class StreamBindingBytes {
 public:
  void Element(std::string_view s) {
    uint32_t n = static_cast<uint32_t>(s.size());
    for (int i = 3; i >= 0; --i) out_.push_back(static_cast<std::byte>((n >> (8 * i)) & 0xff));
    auto b = AsBytes(s);
    out_.insert(out_.end(), b.begin(), b.end());
  }
  const Bytes& bytes() const { return out_; }

 private:
  Bytes out_;
};

bool Matches(std::string_view s, size_t lo, size_t hi, bool (*pred)(char)) {
  return s.size() >= lo && s.size() <= hi && AllIn(s, pred);
}
bool LowerHexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool HostIDChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z' && c != 'i' && c != 'l' && c != 'o' && c != 'u');
}
}  // namespace

Result<ID32> Binding(const VerifiedBindingInput& in) {
  bool ok = true;
  if (in.Family == "m1c") {
    ok = in.AttemptID.empty();
  } else if (in.Family == "v3") {
    ok = !in.AttemptID.empty() && CanonicalB64(in.AttemptID, 16);
  } else {
    ok = false;
  }
  ok = ok && Matches(in.HostID, 32, 32, HostIDChar) && Matches(in.SID, 32, 32, LowerHexChar) &&
       Matches(in.DeviceID, 64, 64, LowerHexChar) && Matches(in.EnrollmentID, 16, 128, B64UrlChar) &&
       Matches(in.HostDTLSSHA256, 64, 64, LowerHexChar) && Matches(in.ClientDTLSSHA256, 64, 64, LowerHexChar);
  if (!ok) return FailCode(Code::kProtocol);
  StreamBindingBytes b;
  for (std::string_view e : {std::string_view("kiv-stream-credential/1"), std::string_view(in.Family),
                             std::string_view(in.HostID), std::string_view(in.SID), std::string_view(in.DeviceID),
                             std::string_view(in.EnrollmentID), std::string_view("stream"),
                             std::string_view(in.AttemptID), std::string_view(in.HostDTLSSHA256),
                             std::string_view(in.ClientDTLSSHA256)}) {
    b.Element(e);
  }
  crypto::Sha256Digest d = crypto::Sha256(b.bytes());
  ID32 out;
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

Status RequireCapability(bool capability, bool custody) {
  if (!capability) return FailCode(Code::kUnsupported);
  if (!custody) return FailCode(Code::kCustody);
  return Ok();
}

// ---- descriptor streams ----

namespace {
Status WaitFd(const Context& ctx, int fd, short events) {
  StopFd stop(ctx);
  if (!stop.ok()) return Fail(Error::New("stream: cannot wait"));
  while (true) {
    if (auto err = ctx.Err()) return Fail(*err);
    pollfd fds[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::New("stream: poll failed"));
    }
    if (fds[1].revents) {
      if (auto err = ctx.Err()) return Fail(*err);
    }
    if (fds[0].revents) return Ok();
  }
}

}  // namespace

Status FdByteStream::ReadFull(const Context& ctx, std::span<std::byte> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (auto s = WaitFd(ctx, fd_, POLLIN); !s) return s;
    ssize_t n = ::read(fd_, out.data() + got, out.size() - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Fail(Error::New("stream: closed"));
    got += static_cast<size_t>(n);
  }
  return Ok();
}

Status FdByteStream::WriteAll(const Context& ctx, ByteView data) {
  size_t put = 0;
  while (put < data.size()) {
    if (auto s = WaitFd(ctx, fd_, POLLOUT); !s) return s;
    // A peer that closed its end gives EPIPE, never a SIGPIPE that would end this process.
    ssize_t n = platform::WriteWithoutSigpipe(fd_, data.data() + put, data.size() - put);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Fail(Error::New("stream: write failed"));
    put += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace kiv::p2p::streamcredentialv1
