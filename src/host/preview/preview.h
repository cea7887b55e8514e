// The preview wire: the line protocol between the host manager and its connector child
// (kiv-link). The child writes one `Record` per line on the event pipe; the host manager writes
// one `DeviceCommand` or one `EnrollmentAnswer` per line on the command pipe. Every line is one
// compact JSON object and a line feed. Both programs use the same checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "host/authority/deps.h"

namespace kiv::host::preview {

// The device command and result records the wire carries are the sharing authority's.
using DeviceCommand = authority::DeviceCommand;
using DeviceResult = authority::DeviceResult;
using AccessDeviceView = authority::AccessDeviceView;

// An access-device enrolment the owner is asked to approve.
struct EnrollmentApproval {
  std::string ApprovalId;
  std::string RequestDigest;
  std::string HostId;
  std::string TransactionId;
  std::string Principal;
  std::string Label;
  std::string Fingerprint;
  int64_t ExpiresAt = 0;
  bool operator==(const EnrollmentApproval&) const = default;
  static const json::Table<EnrollmentApproval>& JsonTable();
};

// The owner's decision on one approval; the three correlation members are left out when empty.
struct EnrollmentAnswer {
  std::string ApprovalId;
  std::string RequestDigest;
  std::string HostId;
  std::string TransactionId;
  std::string Fingerprint;
  bool Approve = false;
  bool operator==(const EnrollmentAnswer&) const = default;
  static const json::Table<EnrollmentAnswer>& JsonTable();
};

// One line of the event pipe; members left empty are left out when written. Member names are
// matched exactly: a name in another letter case is an unknown member, and so refused.
struct Record {
  int64_t V = 0;
  uint64_t Generation = 0;
  uint64_t Sequence = 0;
  std::string Type;
  json::Field<EnrollmentApproval> Approval;
  json::Field<DeviceResult> Devices;
  std::string Code;
  int64_t Expiry = 0;
  std::string HostId;
  std::string Error;
  std::string Route;
  bool operator==(const Record&) const = default;
  static const json::Table<Record>& JsonTable();
};

// The record types the wire knows.
bool KnownRecordType(std::string_view type);

// Each check fails with one fixed text, the first failing check in this order: "preview record
// header", "unexpected device result", "unexpected enrollment approval", then by type ("preview
// error", "preview pair window", "enrollment approval", "device result", "preview record type"),
// "unexpected secret", "preview host id", "preview route". An approval's or a device result's
// own failure text is not passed on.
Status Validate(const Record& record);
// "enrollment correlation", then "enrollment approval metadata".
Status Validate(const EnrollmentApproval& approval);
// "device command header", "device command fields", "device confirmation", "device command
// action".
Status Validate(const DeviceCommand& command);
// "device completion scope", "device result bounds", "device result error", "device result
// metadata".
Status Validate(const DeviceResult& result);

// Exactly 2n lower-case hexadecimal digits (n bytes).
bool LowerHex(std::string_view text, size_t n);

// The longest event line, line feed excluded: the reader's buffer holds 16,384 bytes.
inline constexpr size_t kMaxEventLine = 16383;

// What Read returns when the stream closed cleanly (after zero or more whole records).
const kiv::Error& ErrEndOfStream();  // "EOF"
// The reader's texts for a line it refuses before the record checks.
const kiv::Error& ErrObjectRequired();   // "preview object required"
const kiv::Error& ErrDuplicateField();   // "duplicate preview field"
const kiv::Error& ErrTrailingRecord();   // "trailing preview record"
const kiv::Error& ErrStaleRecord();      // "stale preview record"
const kiv::Error& ErrLineTooLong();      // "preview line too long"

// Reads up to out.size() bytes; 0 at the end of the stream, or the stream's error.
using ByteSource = std::function<Result<size_t>(std::span<char> out)>;

// Reads event lines until the stream ends, a line fails or the callback fails; each accepted
// record goes to the callback in order. A line: split at line feeds (a carriage return before
// one is dropped, the last line may lack it; more than kMaxEventLine bytes fails); the first
// token must open an object; its top-level member names must not repeat, also after ASCII case
// folding; it decodes into a Record with exactly the listed member names; only white space may
// follow the object; the record passes Validate; its generation is `generation` and its
// sequence is one more than the previous one's (1 for the first). Returns ErrEndOfStream at a
// clean end, the stream's error, or the first failure.
Status Read(const ByteSource& stream, uint64_t generation, const std::function<Status(const Record&)>& callback);

// One line's own checks, as Read makes them before the numbering: for tests and other readers.
Result<Record> ParseEventLine(std::string_view line);

}  // namespace kiv::host::preview
