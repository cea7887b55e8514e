#include "clients/aitasks/taskwire.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>

#include "base/encoding/casefold.h"
#include "base/encoding/utf8.h"
#include "base/json/json.h"
#include "base/secret/secret.h"
#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::aitasks::taskwire {

KIV_DEFINE_SENTINEL(ErrInvalidWireData, "invalid task wire data")

namespace {

// The limits the reader's own pass does not count: list lengths and string sizes. The depth is
// already bounded by the reader, so this walk is too.
bool WithinBounds(const json::Value& v) {
  if (const auto* s = v.if_string()) return s->size() <= kMaxStringBytes;
  if (const auto* a = v.if_array()) {
    if (a->size() > kMaxListElements) return false;
    for (const auto& e : *a) {
      if (!WithinBounds(e)) return false;
    }
    return true;
  }
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      if (!WithinBounds(m.value)) return false;
    }
  }
  return true;
}

}  // namespace

Result<json::Value> Decode(std::string_view body) {
  if (!encoding::IsValidUtf8(body)) return tl::unexpected(ErrInvalidWireData());
  json::Limits limits(std::numeric_limits<size_t>::max(), kMaxDepth,
                      json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0});
  auto value = json::DecodeStrict(body, limits);
  if (!value || !value->is_object() || !WithinBounds(*value)) return tl::unexpected(ErrInvalidWireData());
  return value;
}

std::pair<std::string, bool> String(const json::Value& value, size_t min, size_t max) {
  const auto* s = value.if_string();
  if (!s) return {std::string(), false};
  bool ok = s->size() >= min && s->size() <= max && encoding::IsValidUtf8(*s);
  return {*s, ok};
}

std::pair<int64_t, bool> Integer(const json::Value& value, int64_t min, int64_t max) {
  auto text = value.if_number();
  if (!text) return {0, false};
  auto n = json::ParseInt64(*text);
  if (!n || *n < min || *n > max) return {0, false};
  return {*n, true};
}

}  // namespace kiv::clients::aitasks::taskwire

// The authenticated POST.
namespace kiv::clients::aitasks::taskwire {

KIV_DEFINE_SENTINEL(ErrRequestTimeout, "task request timed out")

namespace {

namespace outbound = p2p::outbound;
using taskdiagnostics::Fields;

constexpr taskdiagnostics::Code kValidationEvent = 32;

// Codes of the trace record.
enum : uint64_t { kPrepared = 3, kReading = 4 };
enum : uint64_t { kJSON = 1, kOtherType = 2 };
enum : uint64_t { kIdentity = 1, kGzip = 2, kOtherCoding = 3, kManyCodings = 4 };
enum : uint64_t { kRead = 1, kReadError = 2, kOverLimit = 3, kEnded = 4, kBadGzipHeader = 5 };

engine::DiagnosticWriter& ProcessLog() {
  static auto* writer = new engine::DiagnosticWriter(nullptr);  // lives for the whole process
  return *writer;
}

void LogHTTP(int64_t route, int64_t status) {
  (void)ProcessLog().Emit("aitask.http route=%d status=%d", {engine::DiagnosticValue{route}, engine::DiagnosticValue{status}});
}

std::optional<int64_t> RouteNumber(std::string_view path) {
  if (path == kComputePath) return 3;
  if (path == kJudgePath) return 4;
  return std::nullopt;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// The media type of a Content-Type value: "application/json" with any well-formed parameters,
// compared without regard to case; kOtherType for any other or unparsable value.
uint64_t MediaType(std::string_view value) {
  size_t semi = value.find(';');
  std::string_view type = Trim(value.substr(0, semi));
  size_t slash = type.find('/');
  if (slash == std::string_view::npos || !IsToken(type.substr(0, slash)) || !IsToken(type.substr(slash + 1))) return kOtherType;
  while (semi != std::string_view::npos) {
    std::string_view rest = value.substr(semi + 1);
    size_t next = rest.find(';');
    std::string_view param = Trim(rest.substr(0, next));
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || !IsToken(Trim(param.substr(0, eq)))) return kOtherType;
    std::string_view v = Trim(param.substr(eq + 1));
    if (!IsToken(v) && !(v.size() >= 2 && v.front() == '"' && v.back() == '"')) return kOtherType;
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return encoding::EqualAsciiFold(type, "application/json") ? kJSON : kOtherType;
}

// The decoding of one reply body as it arrives: raw bytes counted, gzip inflated, and at most
// limit + 1 decoded bytes kept.
class BodyReader {
 public:
  BodyReader(bool gzip, size_t limit) : gzip_(gzip), limit_(limit) {
    if (gzip_) {
      std::memset(&z_, 0, sizeof z_);
      inited_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    }
  }
  ~BodyReader() {
    if (inited_) inflateEnd(&z_);
    Wipe(out_);
  }
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  Status Take(ByteView piece) {
    raw_ += piece.size();
    if (!gzip_) return Keep(AsText(piece));
    if (!inited_ || ended_) return Refuse(!inited_);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(piece.data()));
    z_.avail_in = static_cast<uInt>(piece.size());
    std::array<char, 16384> chunk;
    while (z_.avail_in > 0 && !ended_) {
      z_.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z_.avail_out = chunk.size();
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t made = chunk.size() - z_.avail_out;
      if (rc == Z_STREAM_END) ended_ = true;
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && made > 0)) {
        std::memset(chunk.data(), 0, chunk.size());
        return Refuse(z_.total_out == 0 && z_.total_in < 10);
      }
      Status kept = Keep(std::string_view(chunk.data(), made));
      std::memset(chunk.data(), 0, made);
      if (!kept) return kept;
    }
    return Ok();
  }
  // At the end of the body: a gzip stream must be complete.
  Status Finish() {
    if (gzip_ && !ended_) return Refuse(z_.total_out == 0);
    return Ok();
  }

  uint64_t raw() const { return raw_; }
  bool over() const { return out_.size() > limit_; }
  bool bad_header() const { return bad_header_; }
  std::string& body() { return out_; }

 private:
  Status Keep(std::string_view decoded) {
    size_t room = limit_ + 1 - out_.size();
    out_.append(decoded.substr(0, std::min(room, decoded.size())));
    if (over()) return Fail(ErrInvalidWireData());
    return Ok();
  }
  Status Refuse(bool header) {
    bad_header_ = bad_header_ || header;
    failed_ = true;
    return Fail(ErrInvalidWireData());
  }

  bool gzip_;
  size_t limit_;
  z_stream z_;
  bool inited_ = false;
  bool ended_ = false;
  bool failed_ = false;
  bool bad_header_ = false;
  uint64_t raw_ = 0;
  std::string out_;
};

}  // namespace

std::shared_ptr<const Client> NewClient(std::string origin, std::shared_ptr<outbound::Transport> transport) {
  auto client = std::make_shared<Client>();
  client->origin = std::move(origin);
  if (!transport) {
    outbound::StdTransport::Settings settings;
    settings.tls = outbound::TLSSettings{};
    settings.tls->min_version = outbound::TLSSettings::Version::kTLS1_2;
    transport = std::make_shared<outbound::StdTransport>(std::move(settings));
  }
  client->http = outbound::HttpClient(std::move(transport));  // no redirect rule: a 3xx is the reply
  return client;
}

PostResult Post(const Context* ctx, const Client* client, std::string_view path, std::string_view token,
                std::string_view body, Duration timeout, size_t limit) {
  Fields record;
  record.Stage = kPrepared;
  PostResult out;
  auto route = RouteNumber(path);
  if (!ctx || !client || token.empty() || token.find_first_of("\r\n") != std::string_view::npos || !route) {
    out.error = ErrInvalidWireData();
    return out;
  }
  auto bounded = WithTimeout(*ctx, timeout);
  const Context& call = bounded.first;

  outbound::Request request;
  request.method = "POST";
  request.url = client->origin + std::string(path);
  // The bearer is written straight into the request's own field, which the HTTP client wipes
  // once the request is sent: no other copy of it is made.
  request.headers.reserve(4);
  request.headers.emplace_back("Authorization", std::string());
  std::string& authorization = request.headers.back().second;
  authorization.reserve(7 + token.size());
  authorization.append("Bearer ").append(token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("Accept-Encoding", "gzip, identity");
  request.body = std::string(body);

  unsigned status = 0;
  std::unique_ptr<BodyReader> reader;
  request.on_header = [&](const outbound::Response& head) -> Status {
    status = head.status;
    LogHTTP(*route, status);
    std::vector<std::string_view> types, codings;
    for (const auto& [name, value] : head.headers) {
      if (encoding::EqualAsciiFold(name, "Content-Type")) types.push_back(value);
      if (encoding::EqualAsciiFold(name, "Content-Encoding")) codings.push_back(value);
    }
    record.ContentTypeCount = types.size();
    if (types.size() == 1) record.ContentType = MediaType(types[0]);
    if (record.ContentType != kJSON) {
      return Fail(ErrInvalidWireData());
    }
    if (codings.size() > 1) {
      record.Encoding = kManyCodings;
    } else if (codings.empty() || codings[0].empty() || codings[0] == "identity") {
      record.Encoding = kIdentity;
    } else if (codings[0] == "gzip") {
      record.Encoding = kGzip;
    } else {
      record.Encoding = kOtherCoding;
    }
    if (record.Encoding != kIdentity && record.Encoding != kGzip) {
      return Fail(ErrInvalidWireData());
    }
    record.Stage = kReading;
    reader = std::make_unique<BodyReader>(record.Encoding == kGzip, limit);
    return Ok();
  };
  request.body_sink = [&](ByteView piece) -> Status { return reader->Take(piece); };

  LogHTTP(*route, 0);
  auto reply = client->http.Do(call, std::move(request));
  bool read_ok = false;
  if (reader) {
    read_ok = reply.has_value();
    if (read_ok) read_ok = reader->Finish().has_value();
    record.Outcome = kRead;
    if (!read_ok) record.Outcome = kReadError;
    if (reader->over()) record.Outcome = kOverLimit;
    if (call.Done()) record.Outcome = kEnded;
    if (reader->bad_header()) record.Outcome = kBadGzipHeader;
    record.DecodedBytes = std::min<uint64_t>(reader->body().size(), limit + 1);
    record.CompressedBytes = reader->raw();
  }
  out.status = status;
  bool accepted = reader && read_ok && !reader->over() && !call.Done();
  if (accepted) {
    out.body = std::move(reader->body());
  } else {
    out.error = ErrInvalidWireData();
  }
  auto context_fields = taskdiagnostics::ContextFields(call);
  record.Cancelled = context_fields.Cancelled;
  record.Deadline = context_fields.Deadline;
  record.Status = status;
  if (out.error) {
    record.Rule = 3;
    if (!ctx->Done() && record.Deadline) out.error = ErrRequestTimeout();
  }
  taskdiagnostics::Record(call, kValidationEvent, record);
  return out;
}

void SetTaskWireLogger(engine::DiagnosticLogger logger) { ProcessLog().SetLogger(std::move(logger)); }
bool FlushTaskWireLog(Duration limit) { return ProcessLog().Flush(limit); }

}  // namespace kiv::clients::aitasks::taskwire
