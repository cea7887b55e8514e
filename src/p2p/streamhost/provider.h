// The link side's credential authority for one stream generation: the generation's one-time
// login password, and one short-lived reservation per Stream connection, keyed by session and
// attempt. Each reservation builds the credential offer, has the stream worker reserve the
// connection under a fresh id and ticket, hands out the loopback socket to the shadow server,
// records the login and ends with Retire; a connection that cannot be drained retires the whole
// generation.
//
// Lock order: an authority's scope is taken before the provider's lock (the provider never calls
// its authority with its lock held); the provider's lock is taken before the worker's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <fmt/core.h>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::streamhost {

using streamcredentialv1::Code;
using streamcredentialv1::ID16;
using streamcredentialv1::ID32;
using streamcredentialv1::Setup;

// Lock ranks of the stream target, in the order they may be taken.
inline constexpr int kRankProvider = 3100;
inline constexpr int kRankWorkerWrite = 3110;
inline constexpr int kRankWorker = 3120;

inline constexpr size_t kPasswordSize = 52;
inline constexpr size_t kMaxReservations = 64;
inline constexpr uint64_t kMaxStreamRevision = (uint64_t{1} << 53) - 1;
inline constexpr Duration kMaxReservationAhead = std::chrono::seconds(30);
inline constexpr Duration kDrainBound = std::chrono::seconds(3);
// How often the recheck after authentication looks at paused targets again.
inline constexpr Duration kPausePoll = std::chrono::milliseconds(5);

// The identity of one worker generation.
struct Generation {
  ID16 BootID{};
  ID16 WorkerID{};
  uint64_t PolicyRevision = 0;
  uint64_t DesktopEpoch = 0;
  std::string CertificateSHA256;  // 64 lower-case hexadecimal digits
  bool operator==(const Generation&) const = default;
};

using Step = std::function<Status()>;

// Runs the step only while the stream session named by the setup still holds its device
// authority; returns the step's error or a refusal.
class Authority {
 public:
  virtual ~Authority() = default;
  virtual Status WithCurrent(const Context& ctx, const Setup& setup, const Step& step) = 0;
  // True while the service's targets are held back only until the next renewal of its grant
  // (not fenced, the grant still running): a refusal then may not be the last word.
  virtual bool Paused() { return false; }
};

// Runs the step only while the service is current.
class PublicationAuthority {
 public:
  virtual ~PublicationAuthority() = default;
  virtual Status WithPublication(const Context& ctx, const Setup& setup, const Step& step) = 0;
};

class Worker {
 public:
  virtual ~Worker() = default;
  virtual Status Authenticated(const Context& ctx, const ID16& connection) = 0;
  virtual Status Check(const Context& ctx, const Setup& setup) = 0;
  virtual Status CheckGeneration(const Context& ctx, const Generation& generation) = 0;
  virtual Status Drain(const Context& ctx, const ID16& connection) = 0;
  virtual Status KillAndWait(const Context& ctx) = 0;
  virtual Status Reserve(const Context& ctx, const Setup& setup, const ID16& connection, ByteView ticket,
                         Duration ttl) = 0;
};

// A worker that also hands out the pinned loopback socket of a connection.
class PinnedSocketWorker : public Worker {
 public:
  virtual Result<durable::UniqueFd> TakeSocket(const Context& ctx, const ID16& connection) = 0;
};

// What a generation keeps on disk and open; the provider releases it when it retires.
class custody {
 public:
  virtual ~custody() = default;
  virtual Status release() = 0;
};

// A connection retirement that was not confirmed.
struct retirementError {
  std::string operation;
  ID16 connection{};
  Error cause;
  std::string Text() const { return "Stream retirement unconfirmed: " + operation; }
  // The error carrying this record as its payload, keeping the cause.
  Error AsError() const;
};
// The record of an error made by retirementError::AsError, if it is one.
const retirementError* AsRetirementError(const Error& err);

// The eight codes the provider passes through unchanged; any other error becomes
// STREAM_CREDENTIAL_DENIED.
Error Normalise(const Error& err);

// Runs two drain steps of one connection in parallel under 3 s that the caller's cancellation
// does not shorten; the errors of the steps that failed are joined (with the deadline's error
// when the bound ends first, without waiting for the step still running).
Status drainStreamConnection(const Context& ctx, std::function<Status(const Context&)> first,
                             std::function<Status(const Context&)> second);

// 52 characters of unpadded base32 over 32 random bytes.
Result<Secret> newPassword();

struct providerState;
struct reservationState;

class reservation final : public streamcredentialv1::Reservation {
 public:
  explicit reservation(std::shared_ptr<reservationState> state) : state_(std::move(state)) {}
  Status Authenticated(const Context& ctx, const Setup& setup) override;
  Status Commit(const Context& ctx, const Setup& setup) override;
  Result<streamcredentialv1::Record> Offer(const Context& ctx) override;
  Status Retire(const Context& ctx) override;

  // Never serialised.
  Result<std::string> MarshalJSON() const;
  Result<Bytes> GobEncode() const;

 private:
  friend class Provider;
  std::shared_ptr<reservationState> state_;
};

class Provider {
 public:
  Provider() = default;
  explicit Provider(std::shared_ptr<providerState> state) : state_(std::move(state)) {}

  Result<Setup> Prepare(const Context& ctx, const Setup& setup) const;
  Result<std::shared_ptr<reservation>> Reserve(const Context& ctx, const Setup& setup) const;
  // Runs publish once for the offer (ready false) and once for the ready record (ready true).
  Status Publish(const Context& ctx, const Setup& setup, const std::shared_ptr<reservation>& r, bool ready,
                 const Step& publish) const;
  Result<durable::UniqueFd> TakeSocket(const Context& ctx, const Setup& setup,
                                       const std::shared_ptr<reservation>& r) const;
  Status Retire(const Context& ctx) const;

  // The generation served (an all-zero one for a missing provider).
  Generation generation() const;
  // The worker, for the delivery's check whether it died.
  std::shared_ptr<Worker> worker() const;
  bool valid() const { return state_ != nullptr; }

  Result<std::string> MarshalJSON() const;
  Result<Bytes> GobEncode() const;

 private:
  std::shared_ptr<providerState> state_;
};

// Takes ownership of the secret and the custody. The clock runs the reservations' timers.
Result<Provider> newProvider(std::shared_ptr<Authority> authority, std::shared_ptr<Worker> worker,
                             std::shared_ptr<custody> custody, Secret secret, const Generation& generation,
                             Clock& clock);

std::ostream& operator<<(std::ostream& os, const Provider& p);
std::ostream& operator<<(std::ostream& os, const reservation& r);

}  // namespace kiv::p2p::streamhost

template <>
struct fmt::formatter<kiv::p2p::streamhost::Provider> : fmt::formatter<std::string_view> {
  auto format(const kiv::p2p::streamhost::Provider&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("[Stream provider]", ctx);
  }
};
template <>
struct fmt::formatter<kiv::p2p::streamhost::reservation> : fmt::formatter<std::string_view> {
  auto format(const kiv::p2p::streamhost::reservation&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("[Stream reservation]", ctx);
  }
};
