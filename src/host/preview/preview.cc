#include "host/preview/preview.h"

#include <array>
#include <set>
#include <vector>

#include "base/json/json.h"
#include "base/json/tokenizer.h"
#include "host/authority/offcause.h"
#include "p2p/registry/ledger.h"

namespace kiv::host::preview {

KIV_DEFINE_SENTINEL(ErrEndOfStream, "EOF")
KIV_DEFINE_SENTINEL(ErrObjectRequired, "preview object required")
KIV_DEFINE_SENTINEL(ErrDuplicateField, "duplicate preview field")
KIV_DEFINE_SENTINEL(ErrTrailingRecord, "trailing preview record")
KIV_DEFINE_SENTINEL(ErrStaleRecord, "stale preview record")
KIV_DEFINE_SENTINEL(ErrLineTooLong, "preview line too long")

namespace {

using json::kOmitEmpty;
using json::Optional;

bool Clean(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

constexpr std::array<std::string_view, 5> kErrorWords = {"cohort-denied", "relay-offline", "pairing-failed",
                                                          "pair-save-failed", "pair-recovery-required"};
constexpr std::array<std::string_view, 9> kTypes = {"registered",   "registration-lost", "client-open",
                                                    "client-closed", "access-devices",   "pair-window",
                                                    "pair-approval", "pair-saved",       "error"};

Status Rule(const char* text) { return Fail(Error::New(text)); }

// The sharing authority's tables match names without regard to case (the broker's pipes); the
// wire's copies match them exactly, the device list's entries included.
const json::Table<AccessDeviceView>& ExactViewTable() {
  static const json::Table<AccessDeviceView> table = [] {
    json::Table<AccessDeviceView> t = AccessDeviceView::JsonTable();
    t.names = json::NameMatch::kExact;
    t.unknown = json::UnknownMembers::kRefuse;
    return t;
  }();
  return table;
}

const json::Table<DeviceResult>& ExactResultTable() {
  static const json::Table<DeviceResult> table = [] {
    json::Table<DeviceResult> t = DeviceResult::JsonTable();
    t.names = json::NameMatch::kExact;
    t.unknown = json::UnknownMembers::kRefuse;
    for (json::FieldSpec<DeviceResult>& f : t.fields) {
      if (f.name != "devices") continue;
      f.decode = [](const json::Value& in, DeviceResult& out, const json::Path& at) -> Status {
        const json::Array* a = in.if_array();
        if (a == nullptr) return Fail(json::ErrorAtPath(json::ErrWrongType(), at));
        std::vector<AccessDeviceView> list(a->size());
        for (size_t i = 0; i < a->size(); ++i) {
          if (Status s = json::DecodeWithTable(ExactViewTable(), (*a)[i], list[i], json::Path(at, i)); !s) return s;
        }
        out.Devices = std::move(list);
        return Ok();
      };
    }
    return t;
  }();
  return table;
}

json::FieldSpec<Record> DevicesMember() {
  json::FieldSpec<Record> spec;
  spec.name = "devices";
  spec.omit_empty = true;
  spec.decode = [](const json::Value& in, Record& out, const json::Path& at) -> Status {
    DeviceResult result;
    if (Status s = json::DecodeWithTable(ExactResultTable(), in, result, at); !s) return s;
    out.Devices.Set(std::move(result));
    return Ok();
  };
  spec.encode = [](const Record& in) {
    return in.Devices.has_value() ? json::EncodeWithTable(DeviceResult::JsonTable(), in.Devices.value())
                                  : json::Value();
  };
  spec.is_empty = [](const Record& in) { return !in.Devices.has_value(); };
  return spec;
}

bool ErrorCode(std::string_view code) {
  for (std::string_view w : kErrorWords) {
    if (w == code) return true;
  }
  return authority::ValidPairUICode(code);
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Folds ASCII letters to lower case: the repeat check's key.
std::string Folded(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace

bool LowerHex(std::string_view text, size_t n) {
  if (text.size() != 2 * n) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const json::Table<EnrollmentApproval>& EnrollmentApproval::JsonTable() {
  using A = EnrollmentApproval;
  static const json::Table<A> table{{
      Optional("approvalId", &A::ApprovalId, kOmitEmpty),
      Optional("requestDigest", &A::RequestDigest, kOmitEmpty),
      Optional("hostId", &A::HostId, kOmitEmpty),
      Optional("transactionId", &A::TransactionId),
      Optional("principal", &A::Principal),
      Optional("label", &A::Label),
      Optional("fingerprint", &A::Fingerprint),
      Optional("expiresAt", &A::ExpiresAt),
  }};
  return table;
}

const json::Table<EnrollmentAnswer>& EnrollmentAnswer::JsonTable() {
  using A = EnrollmentAnswer;
  static const json::Table<A> table{{
      Optional("approvalId", &A::ApprovalId, kOmitEmpty),
      Optional("requestDigest", &A::RequestDigest, kOmitEmpty),
      Optional("hostId", &A::HostId, kOmitEmpty),
      Optional("transactionId", &A::TransactionId),
      Optional("fingerprint", &A::Fingerprint),
      Optional("approve", &A::Approve),
  }};
  return table;
}

const json::Table<Record>& Record::JsonTable() {
  static const json::Table<Record> table{{
      Optional("v", &Record::V),
      Optional("generation", &Record::Generation),
      Optional("sequence", &Record::Sequence),
      Optional("type", &Record::Type),
      Optional("approval", &Record::Approval, kOmitEmpty),
      DevicesMember(),
      Optional("code", &Record::Code, kOmitEmpty),
      Optional("expiry", &Record::Expiry, kOmitEmpty),
      Optional("hostId", &Record::HostId, kOmitEmpty),
      Optional("error", &Record::Error, kOmitEmpty),
      Optional("route", &Record::Route, kOmitEmpty),
  }};
  return table;
}

bool KnownRecordType(std::string_view type) {
  for (std::string_view t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

Status Validate(const EnrollmentApproval& a) {
  if (!a.ApprovalId.empty() || !a.RequestDigest.empty()) {
    if (!LowerHex(a.ApprovalId, 16) || !LowerHex(a.RequestDigest, 32) || a.HostId.empty()) {
      return Rule("enrollment correlation");
    }
  }
  const bool metadata = a.TransactionId.size() >= 16 && a.TransactionId.size() <= 128 && !a.Principal.empty() &&
                        a.Principal.size() <= 128 && Clean(a.TransactionId) && Clean(a.Principal) &&
                        p2p::registry::ValidAccessLabel(a.Label) && LowerHex(a.Fingerprint, 32) && a.ExpiresAt > 0;
  if (!metadata) return Rule("enrollment approval metadata");
  return Ok();
}

Status Validate(const DeviceCommand& command) { return authority::ValidateDeviceCommand(command); }

Status Validate(const DeviceResult& result) { return authority::ValidateDeviceResult(result); }

Status Validate(const Record& r) {
  if (r.V != 1 || r.Generation == 0 || r.Sequence == 0) return Rule("preview record header");
  if (r.Devices.present() && r.Type != "access-devices") return Rule("unexpected device result");
  if (r.Approval.present() && r.Type != "pair-approval") return Rule("unexpected enrollment approval");
  if (r.Type == "error") {
    if (!ErrorCode(r.Error)) return Rule("preview error");
  } else if (r.Type == "registered" || r.Type == "registration-lost" || r.Type == "client-open" ||
             r.Type == "client-closed" || r.Type == "pair-saved") {
  } else if (r.Type == "pair-window") {
    if (r.Code.size() < 8 || r.Code.size() > 128 || !Clean(r.Code) || r.Expiry <= 0) return Rule("preview pair window");
  } else if (r.Type == "pair-approval") {
    if (!r.Approval.has_value() || !Validate(r.Approval.value())) return Rule("enrollment approval");
  } else if (r.Type == "access-devices") {
    if (!r.Devices.has_value() || !Validate(r.Devices.value())) return Rule("device result");
  } else {
    return Rule("preview record type");
  }
  if (r.Type != "pair-window" && (!r.Code.empty() || r.Expiry != 0)) return Rule("unexpected secret");
  if (r.HostId.size() > 128 || !Clean(r.HostId)) return Rule("preview host id");
  if (!r.Route.empty() && r.Route != "relay" && r.Route != "direct-host" && r.Route != "direct-srflx") {
    return Rule("preview route");
  }
  return Ok();
}

Result<Record> ParseEventLine(std::string_view line) {
  json::Tokenizer tokens(line);
  if (tokens.Next().kind != json::TokenKind::kBeginObject) return Fail(ErrObjectRequired());
  // The top-level members: each name once, also after case folding; values are skipped.
  std::set<std::string> names;
  size_t end = 0;
  for (;;) {
    const json::Token& t = tokens.Next();
    if (t.kind == json::TokenKind::kError) {
      // The object is whole and something else follows it.
      if (tokens.failure().error == json::TokenError::kTrailingData) break;
      return Fail(Error::Wrap("", json::ErrSyntax(),
                              std::string(": ") + std::string(json::TokenErrorName(tokens.failure().error)) +
                                  " at offset " + std::to_string(tokens.failure().offset)));
    }
    if (t.kind == json::TokenKind::kEnd) break;
    if (t.kind == json::TokenKind::kName && t.depth == 1) {
      std::string name;
      json::Tokenizer::AppendUnescaped(t.text, name);
      if (!names.insert(Folded(std::move(name))).second) return Fail(ErrDuplicateField());
    }
    if (t.kind == json::TokenKind::kEndObject && t.depth == 0) end = t.end;
  }
  json::Limits limits(kMaxEventLine, 16, json::DepthRule{json::DepthRule::Scalars::kDoNotCount,
                                                          json::DepthRule::Root::kLevel0});
  Result<json::Value> value = json::DecodeStrict(line.substr(0, end), limits);
  if (!value) return Fail(value.error());
  Record record;
  if (Status s = json::DecodeWithTable(Record::JsonTable(), *value, record, json::Path()); !s) return Fail(s.error());
  for (char c : line.substr(end)) {
    if (!Space(c)) return Fail(ErrTrailingRecord());
  }
  if (Status s = Validate(record); !s) return Fail(s.error());
  return record;
}

Status Read(const ByteSource& stream, uint64_t generation, const std::function<Status(const Record&)>& callback) {
  // The line buffer is fixed: a line that does not fit, line feed included, fails the read.
  std::vector<char> buffer(kMaxEventLine + 1);
  size_t held = 0;
  uint64_t last = 0;
  auto take = [&](std::string_view line) -> Status {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Result<Record> record = ParseEventLine(line);
    if (!record) return Fail(record.error());
    if (record->Generation != generation || record->Sequence != last + 1) return Fail(ErrStaleRecord());
    last = record->Sequence;
    return callback(*record);
  };
  for (;;) {
    if (held == buffer.size()) return Fail(ErrLineTooLong());
    Result<size_t> got = stream(std::span<char>(buffer.data() + held, buffer.size() - held));
    if (!got) return Fail(got.error());
    if (*got == 0) {
      if (held > 0) {
        if (Status s = take(std::string_view(buffer.data(), held)); !s) return s;
      }
      return Fail(ErrEndOfStream());
    }
    held += *got;
    size_t start = 0;
    for (size_t i = held - *got; i < held; ++i) {
      if (buffer[i] != '\n') continue;
      if (Status s = take(std::string_view(buffer.data() + start, i - start)); !s) return s;
      start = i + 1;
    }
    if (start > 0) {
      std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(start), buffer.begin() + static_cast<std::ptrdiff_t>(held),
                buffer.begin());
      held -= start;
    }
  }
}

}  // namespace kiv::host::preview
