// The contract between the session manager and every remote-protocol engine, and the closed
// vocabulary of outcome codes in which a session ends.
//
// An engine is opened once per session generation and yields a Handle; the handle reports
// exactly one final Outcome on its Done queue and then closes that queue. Before an outcome is
// shown or published it is checked with Sanitized(): a code outside the vocabulary, or an
// out-of-range RDP triple, is published as "failed" with an all-zero triple.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"

namespace kiv::clients::engine {

// What a handle draws on.
using Surface = std::string;
inline constexpr std::string_view kSurfaceCanvas = "canvas";      // a pixel canvas (native RDP)
inline constexpr std::string_view kSurfaceTerminal = "terminal";  // a byte-stream terminal

// What a live handle supports.
struct Capabilities {
  bool Terminal = false;
  bool Canvas = false;
  bool Input = false;
  bool Resize = false;
  bool Automation = false;

  bool SupportsTerminal() const { return Terminal; }
  bool operator==(const Capabilities&) const = default;
};

using OutcomeCode = std::string;

// The generic codes of the vocabulary.
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kAuthenticationFailed = "authenticationFailed";
inline constexpr std::string_view kClosed = "closed";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kHandshakeExpired = "handshakeExpired";
inline constexpr std::string_view kCertificateInvalid = "certificateInvalid";

// The native RDP failure triple: the engine's error code, the connection phase reached and the
// state of the credential exchange. Phases 0-8 are named; 9 means the link refused an RDP
// redirect. Credential states 0-6 are named.
struct RDPFailureDiagnostic {
  uint32_t Error = 0;
  uint32_t Phase = 0;
  uint32_t Credential = 0;

  // Phase below 10 and Credential below 7 (Error is free).
  bool Valid() const;
  // "RDP_CONNECTION_FAILED" for phase 0 or an invalid triple, "KIV_RURI_RDP_REDIRECT_REFUSED"
  // for phase 9, else "RDP_CONNECTION_FAILED_E%08X_<phase>_<credential>". These display codes
  // are not outcome codes.
  std::string FailureCode() const;
  bool operator==(const RDPFailureDiagnostic&) const = default;
};

// The final result of one session generation.
struct Outcome {
  OutcomeCode Code;
  RDPFailureDiagnostic RDP;

  // The code is in the vocabulary and the triple's phase and credential are in range.
  bool Sanitized() const;
  // The code is a stream-credential, custody, Ruri or host failure, "failed" or
  // "authenticationFailed" (the triple is not looked at).
  bool Failed() const;
  bool operator==(const Outcome&) const = default;
};

// The payload of an error an engine returns from Open when the failure has a code worth
// showing; make one with NewOpenError and find it with kiv::As<OpenError>.
struct OpenError {
  engine::Outcome Result;

  // "session open <code>".
  std::string Error() const;
  engine::Outcome Outcome() const { return Result; }
};
// An error whose text is OpenError::Error() and whose payload is the OpenError.
kiv::Error NewOpenError(const engine::Outcome& result);

bool IsStreamCustodyOutcome(std::string_view code);
bool IsStreamCredentialOutcome(std::string_view code);
// The stream-credential outcome an error of the stream-credential path stands for: the first
// OpenError in the chain whose code is a stream-credential outcome (with its triple), else the
// first stream-credential record code in the chain (with a zero triple), else the empty Outcome
// (the error is not a stream-credential failure).
engine::Outcome StreamCredentialOutcome(const kiv::Error& err);

// ---- the engine interfaces ----

// The queue on which a handle delivers its one Outcome and which it then closes.
using OutcomeQueue = sync::BoundedQueue<engine::Outcome>;

class Handle {
 public:
  virtual ~Handle() = default;
  virtual engine::Capabilities Capabilities() = 0;
  // Closes the session; safe to call more than once and from any task.
  virtual Status Close() = 0;
  // The engine delivers exactly one Outcome here and then closes the queue.
  virtual std::shared_ptr<OutcomeQueue> Done() = 0;
  virtual engine::Surface Surface() = 0;
};

// A byte source: reads up to buf.size() bytes; 0 at the end of the stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> Read(const Context& ctx, std::span<std::byte> buf) = 0;
};

// A byte sink that can be closed.
class ByteWriteCloser {
 public:
  virtual ~ByteWriteCloser() = default;
  virtual Status Write(const Context& ctx, std::span<const std::byte> data) = 0;
  virtual Status Close() = 0;
};

// A handle with byte streams (terminals). The manager hands a session's handle out as a
// Streamable only when the handle implements this interface.
class Streamable : public Handle {
 public:
  virtual Status Resize(int columns, int rows) = 0;
  virtual ByteReader& Stderr() = 0;
  virtual ByteWriteCloser& Stdin() = 0;
  virtual ByteReader& Stdout() = 0;
};

class SessionEngine {
 public:
  virtual ~SessionEngine() = default;
  // The context bounds the opening and, for engines that keep it, the whole session.
  virtual Result<std::shared_ptr<Handle>> Open(const Context& ctx) = 0;
};

}  // namespace kiv::clients::engine
