// What the link client reaches the signed-in account, the session that owns a step and a device
// key through: the session authority, the signalling token source and its leases, and a device
// key lease. The desktop composition and the device key custody implement them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/sync/signal.h"

namespace kiv::clients::ruri {

// Guards every link step. Commit runs the step only while the authority is current and returns
// its result; otherwise it returns an error of its own (the composition's is
// ErrAuthorityRetired) without running it. OnRetired registers a callback run once when the
// authority retires (at once, before it returns, when it already has) and returns the step that
// cancels the registration (possibly empty). Such callbacks only signal.
class Authority {
 public:
  virtual ~Authority() = default;
  virtual Status Commit(const Context& ctx, const std::function<Status()>& step) = 0;
  virtual std::function<void()> OnRetired(std::function<void()> callback) = 0;
};

// A leased signalling bearer token of the signed-in principal. Every holder closes every lease
// it was given, exactly once. A lease without a Retired signal is invalid.
class TokenLease {
 public:
  virtual ~TokenLease() = default;
  virtual std::string Bearer() = 0;
  virtual void Close() = 0;
  virtual Time ExpiresAt() = 0;
  virtual std::string Principal() = 0;
  virtual std::shared_ptr<const sync::Signal> Retired() = 0;
};

// Leases fresh signalling tokens. A lease may be absent without an error: it is then refused.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<std::shared_ptr<TokenLease>> LeaseSignalToken(const Context& ctx) = 0;
};

// A held device key. PrivateKey is the 64-byte Ed25519 key (seed, then public key), empty once
// the lease can no longer give it; Public a copy of the 32-byte public key, or empty. Close ends
// the lease and wipes the key.
class DeviceKeyLease {
 public:
  virtual ~DeviceKeyLease() = default;
  virtual void Close() = 0;
  virtual Secret PrivateKey() = 0;
  virtual Bytes Public() = 0;
};

}  // namespace kiv::clients::ruri
