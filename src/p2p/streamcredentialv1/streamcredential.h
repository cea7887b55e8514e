// "kiv-stream-credential/1": the length-framed records by which a host hands a client the one-time
// login credential of one stream session, and the binding that ties the exchange to one verified
// session. The password never appears in any text form of a record, and every buffer or copy
// that held it is wiped.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"

namespace kiv::p2p::streamcredentialv1 {

// The closed set of failure codes; each error's text is the code itself.
enum class Code {
  kUnsupported,      // "STREAM_CREDENTIAL_UNSUPPORTED"
  kDenied,           // "STREAM_CREDENTIAL_DENIED"
  kDeviceRevoked,    // "STREAM_DEVICE_REVOKED"
  kNotReady,         // "STREAM_NOT_READY"
  kGenerationChanged,  // "STREAM_GENERATION_CHANGED"
  kExpired,          // "STREAM_CREDENTIAL_EXPIRED"
  kProtocol,         // "STREAM_CREDENTIAL_PROTOCOL"
  kCertMismatch,     // "STREAM_CERT_MISMATCH"
  kCustody,          // "STREAM_CREDENTIAL_CUSTODY"
  kNLAFailed,        // "STREAM_NLA_FAILED"
};
std::string_view CodeText(Code c);
// The sentinel error of a code (test with kiv::Is).
const Error& CodeError(Code c);

inline constexpr std::string_view kKindRequest = "stream-credential-request";
inline constexpr std::string_view kKindOffer = "stream-credential-offer";
inline constexpr std::string_view kKindAccept = "stream-credential-accept";
inline constexpr std::string_view kKindReady = "stream-credential-ready";
inline constexpr std::string_view kKindError = "stream-credential-error";
inline constexpr std::string_view kRecordText = "kiv-stream-credential/1 [native sealed record]";
inline constexpr size_t kMaxRecordBytes = 4096;
inline constexpr uint64_t kMaxOfferTTLMillis = 30000;
inline constexpr size_t kOfferPasswordSize = 52;

using ID16 = std::array<std::byte, 16>;
using ID32 = std::array<std::byte, 32>;

// The fixed inputs of one exchange, shared by host and client.
struct Setup {
  ID32 Binding{};
  ID32 RequestID{};
  std::string HostID;
  std::string SID;
  std::string DeviceID;
  std::string EnrollmentID;
  std::string AttemptID;
  ID16 BootID{}, WorkerID{}, OfferID{};
  uint64_t PolicyRevision = 0, AccessRevision = 0, DesktopEpoch = 0, CancellationEpoch = 0;
  Time Deadline;
};

struct VerifiedBindingInput {
  std::string Family, HostID, SID, DeviceID, EnrollmentID, AttemptID, HostDTLSSHA256, ClientDTLSSHA256;
};

struct OfferMetadata {
  std::string BootID, WorkerID, OfferID, CertificateSHA256;
  uint64_t TTLMillis = 0;
  bool operator==(const OfferMetadata&) const = default;
};

// A password-free summary of a record.
struct Info {
  std::string Kind, Binding, RequestID;
  OfferMetadata Offer;
  std::string Code;
  bool operator==(const Info&) const = default;
};

class CredentialLease {
 public:
  virtual ~CredentialLease() = default;
  virtual Status AuthorizeCertificate(const Context& ctx, const Setup& setup, ByteView certificate) = 0;
  virtual Status ConfirmReady(const Context& ctx, const Setup& setup) = 0;
  // Hands user name, domain and password, in that order, to fn once.
  virtual Status ConsumeNLA(const Context& ctx, const Setup& setup,
                            const std::function<Status(ByteView, ByteView, ByteView)>& fn) = 0;
  virtual void Retire() = 0;
};

// Chain operations a lease may also offer, found by asking the lease for them.
class EndpointChainAuthorizer {
 public:
  virtual ~EndpointChainAuthorizer() = default;
  virtual Status AuthorizeEndpointChain(const Context& ctx, const Setup& setup, const std::string& host, uint16_t port,
                                        const std::vector<Bytes>& certificates) = 0;
};

class ChainAuthorizer {
 public:
  virtual ~ChainAuthorizer() = default;
  virtual Status AuthorizeChain(const Context& ctx, const Setup& setup, const std::vector<Bytes>& certificates) = 0;
};

class OfferSlot {
 public:
  virtual ~OfferSlot() = default;
  // Must copy the password: the caller wipes it when the call returns.
  virtual Result<std::shared_ptr<CredentialLease>> ReserveSealed(const Setup& setup, const OfferMetadata& meta,
                                                                 ByteView password) = 0;
};

class Reservation {
 public:
  virtual ~Reservation() = default;
  virtual Status Authenticated(const Context& ctx, const Setup& setup) = 0;
  virtual Status Commit(const Context& ctx, const Setup& setup) = 0;
  virtual Result<class Record> Offer(const Context& ctx) = 0;
  virtual Status Retire(const Context& ctx) = 0;
};

// A handle to one record; copies share the record. A default handle is a missing record.
class Record {
 public:
  Record() = default;
  // The kind text; empty for a missing or closed record.
  std::string Kind() const;
  ::kiv::p2p::streamcredentialv1::Info Info() const;
  // Client side: the offer's password goes into the slot, whose lease is returned.
  Result<std::shared_ptr<CredentialLease>> SealOffer(OfferSlot* slot, const Setup& setup) const;
  // Wipes every member; the record can no longer be written.
  void Close() const;
  // Always the fixed record text.
  std::string String() const { return std::string(kRecordText); }
  // JSON serialisation is refused: always "STREAM_CREDENTIAL_CUSTODY".
  Result<std::string> MarshalJSON() const;

  struct Data;

 private:
  friend struct RecordAccess;
  explicit Record(std::shared_ptr<Data> d) : data_(std::move(d)) {}
  std::shared_ptr<Data> data_;
};

std::ostream& operator<<(std::ostream& os, const Record& r);

// Byte streams the records travel on; every blocking call ends when its context stops.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Status ReadFull(const Context& ctx, std::span<std::byte> out) = 0;
  virtual Status WriteAll(const Context& ctx, ByteView data) = 0;
};

// A stream over a connected socket or pipe descriptor (not owned).
class FdByteStream final : public ByteStream {
 public:
  explicit FdByteStream(int fd) : fd_(fd) {}
  Status ReadFull(const Context& ctx, std::span<std::byte> out) override;
  Status WriteAll(const Context& ctx, ByteView data) override;

 private:
  int fd_;
};

Record NewRequest(const Setup& setup);
// Accept or ready only, else "STREAM_CREDENTIAL_PROTOCOL".
Result<Record> NewEcho(std::string_view kind, const Setup& setup);
// Host side: the offer of the setup's generation with the worker certificate's lower-case hex
// SHA-256, the one-time password and its lifetime in milliseconds. Refused with
// "STREAM_CREDENTIAL_PROTOCOL" unless the lifetime is 1 to 30,000, the password 52 characters of
// the base32 alphabet (A-Z, 2-7) and the digest 64 lower-case hexadecimal digits.
Result<Record> NewOffer(const Setup& setup, std::string_view cert_sha256, const Secret& password, uint64_t ttl_ms);
// An error record carrying one of the codes.
Result<Record> NewError(const Setup& setup, Code code);

Result<Record> Decode(ByteView bytes);
Result<Record> ReadRecord(const Context& ctx, ByteStream& stream);
Status WriteRecord(const Context& ctx, ByteStream& stream, const Record& record);

// SHA-256 over the u32 big-endian length-prefixed binding elements.
Result<ID32> Binding(const VerifiedBindingInput& in);
Status RequireCapability(bool capability, bool custody);

}  // namespace kiv::p2p::streamcredentialv1

template <>
struct fmt::formatter<kiv::p2p::streamcredentialv1::Record> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kiv::p2p::streamcredentialv1::Record&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kiv::p2p::streamcredentialv1::kRecordText, ctx);
  }
};
