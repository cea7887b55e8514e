// What a connecting device proves to a host once the host has accepted its connect request: the
// answer to the host's access-device challenge, signed with this device's key, and the client
// side of the connect-factor ceremony (the host code, or the unattended password), run once.
//
// Neither holds a connection: the proof is handed back for the caller to send, and the factor's
// messages go through the caller's Peer. Every refusal is one fixed error, so nothing about which
// check failed reaches the caller.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "p2p/pairing/factor.h"
#include "p2p/registry/ledgerrecords.h"
#include "p2p/ruzozarwirev3/records.h"
#include "p2p/session/lease_v3.h"

namespace kiv::p2p::clientadmission {

// "device proof refused"
const Error& ErrDeviceProofRefused();
// "KIV_RURI_FACTOR_UNAVAILABLE"
const Error& ErrFactorUnavailable();

inline constexpr std::size_t kMaxFactorSecret = 64;

// A time source that may fail.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Result<Time> Now() = 0;
};

// Carries the factor messages to the host and back. Each exchange ends when its context ends.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual Result<ruzozarwirev3::ConnectFactorPakeB> ExchangeA(const Context& ctx,
                                                             const ruzozarwirev3::ConnectFactorPakeA& a) = 0;
  // The host's confirm-b comes back in the record form of confirm-a.
  virtual Result<ruzozarwirev3::ConnectFactorConfirmA> ExchangeConfirmA(
      const Context& ctx, const ruzozarwirev3::ConnectFactorConfirmA& confirm_a) = 0;
};

// What the admission expects the ceremony to be bound to.
struct Expected {
  session::AuthorizationExpectation Authorization;  // TwoFactorRequired picks the factor kind
  pairing::ConnectFactorBinding Factor;
  std::array<std::byte, 32> OwnTransportKey{};
  std::array<std::byte, 32> ConnectorKey{};
  std::array<std::byte, 32> AuthorizationDigest{};
};

// The admission's liveness: an error once the admission is no longer current.
using CurrentFn = std::function<Status()>;
// This device's signature of the bytes.
using SignerFn = std::function<Result<Bytes>(const Context&, ByteView)>;
using NowFn = std::function<Result<Time>()>;

// Answers the host's "access-device-challenge-v3" with an "access-device-proof-v3" under this
// device's grant: the challenge must be the host's (under `connector_key`) and live, for a grant
// no newer than it, and the finished proof must verify under the grant's device key. Any failure,
// a signer's included, is ErrDeviceProofRefused.
Result<ruzozarwirev3::AccessDeviceAdmission> SignDeviceProof(const Context& ctx, ByteView connector_key,
                                                             const SignerFn& signer, const CurrentFn& current,
                                                             const NowFn& now,
                                                             const ruzozarwirev3::AccessDeviceAdmission& challenge,
                                                             const registry::HostDeviceGrant& grant);

// One connect-factor ceremony, owned by the admission that made it. Created (its check passed
// once), then started by the one Execute that may run, then retired by Cancel, which Execute
// also runs when it returns: a factor runs at most once.
class Factor {
 public:
  // Refuses (ErrFactorUnavailable) without a clock or a liveness check, or when the first check
  // fails. The challenge is copied, its factor context with it.
  static Result<std::unique_ptr<Factor>> New(const Context& ctx, std::shared_ptr<Clock> clock, CurrentFn current,
                                             const session::VerifiedLeaseContextV3& lease, const Expected& expected,
                                             const ruzozarwirev3::ConnectFactorChallenge& challenge);
  ~Factor();
  Factor(const Factor&) = delete;
  Factor& operator=(const Factor&) = delete;

  // Runs the ceremony with the typed host code or the unattended password (1 to 64 bytes). The
  // secret's bytes are zeroed before it returns, on every path. Succeeds only when the host's
  // confirmation verified; every failure is ErrFactorUnavailable.
  Status Execute(std::span<std::byte> secret, Peer* peer);

  // Retires the factor: ends a peer exchange in progress and wipes the driver's keys. Safe from
  // any task and more than once.
  void Cancel();

  // The time every step is checked at, or ErrFactorUnavailable when the factor, its lease, its
  // binding or the clock no longer hold.
  Result<Time> check();

 private:
  Factor(std::pair<Context, Canceler> child, std::shared_ptr<Clock> clock, CurrentFn current,
         const session::VerifiedLeaseContextV3& lease, const Expected& expected,
         const ruzozarwirev3::ConnectFactorChallenge& challenge);
  Status Run(std::span<std::byte> secret, Peer& peer);

  const Expected expected_;
  const ruzozarwirev3::ConnectFactorChallenge challenge_;
  const session::VerifiedLeaseContextV3 lease_;
  const std::shared_ptr<Clock> clock_;
  const CurrentFn current_;
  Context ctx_;
  Canceler cancel_;
  std::atomic<bool> started_ = false;
  std::atomic<bool> retired_ = false;
  std::mutex mu_;
  std::unique_ptr<pairing::ConnectFactorClient> driver_;  // guarded by mu_
};

// Cancel on a factor that may be absent.
inline void Cancel(Factor* factor) {
  if (factor != nullptr) factor->Cancel();
}

// The client's legs of the exchange, `check` before each and once more at the end.
Status executeFactorLegs(const Context& ctx, pairing::ConnectFactorClient& driver, Peer& peer,
                         const std::function<Result<Time>()>& check);

}  // namespace kiv::p2p::clientadmission
