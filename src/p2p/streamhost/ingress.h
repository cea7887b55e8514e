// The control messages the link and the stream worker exchange over the stream ingress pipe, and
// the 40-byte preface that opens every loopback connection to the worker's RDP listener. Both
// programs use these same functions, so what one writes the other reads by the same rules.
//
// A message is one compact JSON object of at most 4,096 bytes. The decoder is strict: exact
// member sets per kind, canonical unpadded base64url, plain decimal numbers, no null, no
// duplicate (also escaped) names. Every refusal is STREAM_CREDENTIAL_PROTOCOL, with no detail.
// Tickets and encoded messages are secret: their buffers are wiped on every path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::streamhost {

using streamcredentialv1::ID16;
using streamcredentialv1::ID32;

inline constexpr size_t kMaxIngressMessage = 4096;
inline constexpr uint64_t kMaxIngressTTLMillis = 30'000;

enum class IngressKind : uint8_t {
  kInstallIngress,
  kRetireIngress,
  kQuiesceIngress,
  kIngressReady,
  kIngressAuthenticated,
  kIngressClosed,
  kIngressQuiescent,
};
// "InstallIngress", "RetireIngress", ...
std::string_view IngressKindText(IngressKind kind);
std::optional<IngressKind> ParseIngressKind(std::string_view text);

// The content of one message. Only HostID, DeviceID, EnrollmentID, SID, BootID, WorkerID,
// DesktopEpoch, PolicyRevision and AccessRevision of the setup travel (InstallIngress only).
struct ingressData {
  IngressKind kind = IngressKind::kIngressReady;
  ID16 connection{};
  streamcredentialv1::Setup setup;
  ID32 ticket{};
  uint64_t ttl = 0;  // milliseconds
};

// One message behind an accessor. Close (and destruction) zeroes the ticket and drops the data.
class ingressMessage {
 public:
  ingressMessage() = default;
  explicit ingressMessage(const ingressData& data);
  ingressMessage(ingressMessage&& other) noexcept;
  ingressMessage& operator=(ingressMessage&& other) noexcept;
  ingressMessage(const ingressMessage&) = delete;
  ingressMessage& operator=(const ingressMessage&) = delete;
  ~ingressMessage() { Close(); }

  // Null once closed (or for a default message).
  const ingressData* data() const { return present_ ? &data_ : nullptr; }
  ingressData* mutable_data() { return present_ ? &data_ : nullptr; }
  void Close() noexcept;

 private:
  ingressData data_;
  bool present_ = false;
};

// The message's JSON bytes; STREAM_CREDENTIAL_PROTOCOL for a missing message, or one whose
// encoding the decoder would refuse (then no bytes are produced).
Result<Secret> encodeIngress(const ingressMessage* message);
// A new message, or STREAM_CREDENTIAL_PROTOCOL.
Result<ingressMessage> decodeIngress(ByteView bytes);
// True when text is the canonical unpadded base64url form of exactly out.size() bytes; then the
// bytes are copied into out. Otherwise false, and out is untouched.
bool decodeID(std::string_view text, std::span<std::byte> out);

// ---- The ingress preface ----
inline constexpr std::string_view kPrefaceMagic = "KIVSI001";
inline constexpr size_t kPrefaceSize = 40;
using Preface = std::array<std::byte, kPrefaceSize>;

// "KIVSI001" followed by the first 32 bytes of the ticket, zero-filled if it is shorter. The
// caller wipes the result once written.
Preface BuildPreface(ByteView ticket);
// The ticket of a preface: exactly 40 bytes beginning with the magic; false otherwise.
bool ParsePreface(ByteView bytes, ID32& ticket);

}  // namespace kiv::p2p::streamhost
