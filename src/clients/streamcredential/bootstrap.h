// The client's half of the stream credential exchange, run on a stream's control channel before
// any desktop traffic: a request bound to the verified link stream, the host's offer sealed into
// the slot, the accept, and the host's ready record confirming the slot. The exchange never runs
// longer than 30 seconds after its request, nor past the offer's lifetime.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/streamcredential/slot.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::clients::streamcredential {

inline constexpr Duration kRequestCap = std::chrono::seconds(30);

// A record stream that can also be closed. Close may come from another thread while a read or
// write waits, which must then fail; it is idempotent.
class Stream : public sc::ByteStream {
 public:
  virtual void Close() = 0;
};

// Fills the bytes from a cryptographic random source, or fails.
using RandomSource = std::function<Status(std::span<std::byte>)>;
// The system's cryptographic random source.
RandomSource SystemRandom();

struct Bootstrapped {
  std::shared_ptr<sc::CredentialLease> Lease;  // the slot, sealed and confirmed; none on failure
  sc::Setup Setup;                             // as far as it was filled in
  Status Result;                               // a stream credential code on failure
};

// Runs the exchange. A missing context, stream or slot is refused ("STREAM_CREDENTIAL_CUSTODY")
// leaving both untouched; every other failure retires the slot and closes the stream. On success
// the stream stays open for the caller and the setup carries the shortened deadline.
Bootstrapped Bootstrap(const Context* ctx, Stream* stream, Slot* slot, bool supported, bool custody_ready,
                       const sc::VerifiedBindingInput& input, sc::Setup setup, const RandomSource& random = SystemRandom());

}  // namespace kiv::clients::streamcredential
