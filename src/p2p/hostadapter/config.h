// The settings of the host's signalling supervisor, which also carry everything host activation
// needs, and the checks that make them usable: `normalize` completes and checks a copy, `unix`
// reads the clock as whole Unix seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/hostactivation/store.h"
#include "p2p/outbound/http.h"
#include "p2p/outbound/policy.h"
#include "p2p/ruri/accesspolicy.h"
#include "p2p/ruzozaractivationv1/signatures.h"
#include "p2p/ruzozarwirev3/session.h"
#include "p2p/ruzozarwirev3/signing.h"

namespace kiv::p2p::hostadapter {

// "hostadapter: server agreement required": a setting, a clock reading or a served state cannot
// be agreed with the service.
const Error& ErrServerAgreementRequired();

// What handles the host channel's session frames. `forward` releases a session's frame to the
// serving loop.
class Admission {
 public:
  virtual ~Admission() = default;
  virtual Status HandleHostFrame(const Context& ctx, std::string_view frame,
                                 const std::function<Status(std::string_view)>& forward) = 0;
};

// The admission that refuses every frame with "ruri: admission refused": what a channel uses
// when its admission could not be bound.
class RefuseAdmission final : public Admission {
 public:
  Status HandleHostFrame(const Context& ctx, std::string_view frame,
                         const std::function<Status(std::string_view)>& forward) override;
};

// The server mirror as the store validates it.
using ServerCheckpoint = hostactivation::ServerCheckpoint;

// The outcome of an activation run or status query, as reported to `OnStatus`.
struct ActivationResult;

// Key bytes held in secret memory that copy by cloning: every copy of the settings holds a
// locked copy of its own, never plain memory.
class ClonedSecret {
 public:
  ClonedSecret() = default;
  explicit ClonedSecret(ByteView bytes) : secret_(bytes) {}
  ClonedSecret(const ClonedSecret& other) : secret_(other.secret_.Clone()) {}
  ClonedSecret& operator=(const ClonedSecret& other) {
    if (this != &other) secret_ = other.secret_.Clone();
    return *this;
  }
  ClonedSecret(ClonedSecret&&) noexcept = default;
  ClonedSecret& operator=(ClonedSecret&&) noexcept = default;

  const Secret& secret() const { return secret_; }
  ByteView View() const { return secret_.View(); }
  std::size_t size() const { return secret_.size(); }
  bool empty() const { return secret_.empty(); }

 private:
  Secret secret_;
};

using NowFunc = std::function<Time()>;
using WaitFunc = std::function<Status(const Context& ctx, Duration d)>;

struct SupervisorConfig {
  // Set only in the copy a new channel gets: its registration's channel input, and whether the
  // registration claimed stream support.
  ruzozarwirev3::HostChannelInput servingInfo;
  bool servingStream = false;
  std::string SignalURL;  // "wss" or "https"
  std::string HostID;     // derived from the connector key by normalize when empty
  ClonedSecret HostPriv;  // 64 bytes: the Ed25519 seed, then the public key
  ruzozarwirev3::ServerPins FramePins;
  ruzozaractivationv1::ServerPins ActivationPins;
  std::shared_ptr<hostactivation::Store> Activation;
  std::shared_ptr<ruri::PolicyStoreView> Policy;
  std::shared_ptr<hostadapter::Admission> Admission;
  NowFunc Now;
  WaitFunc Wait;  // waitContext when absent
  std::function<void(const ActivationResult&)> OnStatus;  // optional
  std::shared_ptr<outbound::HttpClient> HTTPClient;
  std::optional<outbound::Policy> OutboundPolicy;  // from the environment when absent

  // The clock in whole Unix seconds: ErrServerAgreementRequired outside 1 to 2^53 - 1.
  Result<std::uint64_t> unix() const;
};

// The clock function of a Clock (which must outlive its users).
NowFunc NowOf(const Clock& clock);

// Waits d on the context's clock: nothing when d passes first, the context's error when the
// context ends first. The timer is stopped on return.
Status waitContext(const Context& ctx, Duration d);

// A checked copy of the settings: the outbound policy from the environment when absent (that
// lookup's error unchanged), the keys copied, the host id derived when empty, waitContext when
// no Wait is given. ErrServerAgreementRequired when the signal URL is not a "wss" or "https" URL
// with a host and no user information, a dependency or the clock is absent, the connector key is
// not a consistent 64-byte Ed25519 key, the frame pins are empty, the activation pins lack an
// issuer, environment, current kid or a non-zero 32-byte current key, or a given host id is not
// the key's.
Result<SupervisorConfig> normalize(const SupervisorConfig& input);

}  // namespace kiv::p2p::hostadapter
