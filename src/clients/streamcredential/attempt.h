// One Stream connect's credential, from the stream prelude to an established desktop session or
// to retirement. The attempt owns the credential slot, runs the exchange on the stream's control
// channel, ties every slot step to the session, the verified link stream and the stream-secret
// custody policy, and retires everything unless the session is established before the lease
// ends.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "clients/streamcredential/bootstrap.h"
#include "clients/streamcredential/slot.h"
#include "clients/streamsecretpolicy/policy.h"
#include "p2p/ruriclient/prelude.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::clients::streamcredential {

// Above the custody policy's lock, below the slot's.
inline constexpr int kRankAttempt = 450;

// The session's commit: runs the step only while the session is current.
using OuterCommit = std::function<Status(const Context& ctx, const std::function<Status()>& step)>;
// Stops the native session; it must not call back into the attempt.
using NativeStop = std::function<Status()>;

// The prelude's outcome when the custody policy refuses this process: it reads as
// "STREAM_CREDENTIAL_CUSTODY" and carries the policy's reason.
class LocalCustodyRefusal {
 public:
  explicit LocalCustodyRefusal(streamsecretpolicy::Reason reason) : reason_(std::move(reason)) {}
  static std::string_view Text() { return sc::CodeText(sc::Code::kCustody); }
  static const Error& Unwrap() { return sc::CodeError(sc::Code::kCustody); }
  // One of the policy's reasons; anything else reads "unreadable".
  streamsecretpolicy::Reason Reason() const { return streamsecretpolicy::BoundedReason(reason_.Scalar()); }
  // The refusal as an error: the custody code's text, the code in its chain, this as its payload.
  Error AsError() const;

 private:
  streamsecretpolicy::Reason reason_;
};

// The refusal an outcome carries, or null.
const LocalCustodyRefusal* FindLocalCustodyRefusal(const Error& err);

struct ReadyLease {
  std::shared_ptr<sc::CredentialLease> Lease;
  sc::Setup Setup;
};

class ClientAttempt final : public std::enable_shared_from_this<ClientAttempt> {
 public:
  // Refused ("STREAM_CREDENTIAL_CUSTODY") for a missing or ended context, or a missing commit or
  // policy; "STREAM_CREDENTIAL_UNSUPPORTED" when the peer does not support stream credentials.
  // The policy must outlive the attempt.
  static Result<std::shared_ptr<ClientAttempt>> New(const Context* ctx, OuterCommit outer,
                                                    streamsecretpolicy::Policy* custody, bool supported,
                                                    CertificatePolicy policy);
  ~ClientAttempt();
  ClientAttempt(const ClientAttempt&) = delete;
  ClientAttempt& operator=(const ClientAttempt&) = delete;

  // Runs once, on the link client's task; every failure records its outcome and retires the
  // attempt, and the failing step's error is returned unchanged.
  Status Prelude(const Context& ctx, Stream& stream, const p2p::ruriclient::VerifiedClientStream& verified);
  // The recorded outcome once the prelude has finished; none before, and after a success.
  std::optional<Error> PreludeFailure() const;
  std::optional<Error> CertificateFailure() const;
  // Waits for the prelude's outcome, the attempt's end or the caller's.
  Result<ReadyLease> Ready(const Context* ctx);
  Status AdoptNativeStop(NativeStop stop);
  // NLA has taken the password exactly once: the session outlives the lease from now on.
  Status Established();
  void Retire();
  // Retires, then takes back the registrations with the link stream and the custody policy.
  void Close();

 private:
  ClientAttempt(Context ctx, Canceler cancel, OuterCommit outer, streamsecretpolicy::Policy* custody,
                CertificatePolicy policy);
  void Finish(std::optional<Error> outcome);
  Status NativeEffect(const std::function<Status()>& effect);
  Fence SlotFence(const p2p::ruriclient::VerifiedClientStream& verified) const;
  void LeaseEnded();

  mutable sync::RankedMutex mu_{kRankAttempt, "stream credential attempt"};
  Context ctx_;
  Canceler cancel_;
  const OuterCommit outer_;
  const CertificatePolicy policy_;
  streamsecretpolicy::Policy* const custody_;
  bool peer_supports_ = false;
  bool started_ = false;
  bool retired_ = false;
  bool established_ = false;
  bool recorded_ = false;
  std::optional<Error> result_;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<sc::CredentialLease> lease_;
  sc::Setup setup_;
  p2p::ruriclient::VerifiedClientStream verified_;
  std::function<void()> un_ruri_, un_policy_;
  std::shared_ptr<Timer> timer_;
  NativeStop stop_;

  // The completion signal, closed once after the outcome is stored.
  mutable std::mutex complete_mu_;
  std::condition_variable_any complete_cv_;
  bool complete_ = false;
};

// The attempt's prelude as the link client runs it. The link client hands over the stream's data
// channel as a byte stream that stays its own (it closes the channel itself when the prelude
// fails); the exchange reads and writes it through a stream whose Close fails the read or write
// waiting in it (by ending the context that call runs under) and every later one. The attempt is
// held weakly: once it is gone the prelude is refused ("STREAM_CREDENTIAL_CUSTODY") and records
// nothing.
p2p::ruriclient::ClientStreamPrelude PreludeOf(const std::shared_ptr<ClientAttempt>& attempt);

}  // namespace kiv::clients::streamcredential
