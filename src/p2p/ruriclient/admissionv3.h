// One v3 client admission: the signalling channel authenticated under the client's token, the
// session asked for and its lease verified, an enrolled access device proven when one is
// configured, the host's connect-factor challenge received, and the factor run once over the same
// channel. Every refusal is "ruri: admission refused"; a refusal during the opening, a failed
// factor, a failed liveness check of the watch, or the owner retires the admission, and its
// clean-up then closes the channel, cancels the factor and wipes the transport key.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/secret/secret_text.h"
#include "base/sync/signal.h"
#include "p2p/clientadmission/clientadmission.h"
#include "p2p/outbound/http.h"
#include "p2p/outbound/policy.h"
#include "p2p/pairing/factor.h"
#include "p2p/registry/ledgerrecords.h"
#include "p2p/ruriclient/channelv3.h"
#include "p2p/ruriclient/lease.h"
#include "p2p/ruriclient/prelude.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/ruzozarwirev3/records.h"
#include "p2p/ruzozarwirev3/session.h"
#include "p2p/ruzozarwirev3/signing.h"
#include "p2p/session/lease.h"
#include "p2p/session/lease_v3.h"
#include "p2p/bridge/conn.h"
#include "p2p/bridge/gate.h"
#include "p2p/sigwire/wire.h"
#include "base/sync/queue.h"
#include "p2p/transport/agent.h"

namespace kiv::p2p::ruriclient {

// Refused ("ruri: admission refused") unless the session id and attempt id are still empty (the
// admission fills them in), the principal and host id are given, the target is "rdp", "vnc" or
// "stream", the association generation and policy revision are not 0, the connector key is 32
// bytes not all zero whose host id is the expected one, and the second factor matches its policy:
// a host code per session ("host-code", no password generation, no salt) when two factors are
// required, else the unattended password ("unattended-password", a password generation and a
// salt).
Status CheckAdmissionExpectationV3(const session::AuthorizationExpectation& expect, ByteView connector_key);

// The enrolled access device an admission proves. Its private key stays behind Sign.
struct ClientDeviceAdmissionV3 {
  std::optional<registry::HostAccessEvent> Checkpoint;  // the newest ledger entry this client saw
  registry::HostDeviceGrant Grant;
  clientadmission::SignerFn Sign;
};

// Registers the admission's retirement with its owner (run when the owner retires, or at once
// when it already has) and returns the function that undoes it; none when it cannot register.
// The admission runs the undo last, once it released its channels and, when no caller holds it,
// itself.
using OnRetiredFn = std::function<std::function<void()>(std::function<void()> retire)>;

struct ClientAdmissionConfigV3 {
  std::uint32_t StreamControlVersion = 0;
  ruri::StreamControlObserver StreamControl;  // each control frame from the host
  std::function<void()> StreamTransportLost;  // the bridge of a live session ended
  ClientStreamPrelude StreamPrelude;  // required for the target "stream"
  std::optional<ClientDeviceAdmissionV3> Device;  // required for the target "stream"
  std::string SignalURL;
  SecretText Token;
  std::shared_ptr<outbound::HttpClient> HTTPClient;
  std::optional<outbound::Policy> OutboundPolicy;  // none: the environment's
  session::AuthorizationExpectation Authorization;
  Bytes ConnectorKey;  // the host's connector key, pinned at pairing
  const session::LeaseVerifier* LeaseVerifier = nullptr;
  ruzozarwirev3::ServerPins FramePins;
  std::shared_ptr<clientadmission::Clock> Clock;
  Time SetupDeadline;
  Time OwnerDeadline;
  std::function<Status()> Current;  // the owner's own liveness
  OnRetiredFn OnRetired;
  transport::TransportConfig Transport;
};

// What the caller presents back to every later step; it must equal the admission's own.
struct ClientAdmissionCaptureV3 {
  ruzozarwirev3::AccessDeviceAdmission DeviceAuthorization;  // empty when no device was proven
  session::AuthorizationExpectation Authorization;           // with the session and attempt ids
  pairing::ConnectFactorBinding Factor;
  std::array<std::byte, 16> Attempt{};
  std::array<std::byte, 32> TransportKey{};
  std::array<std::byte, 32> ConnectorKey{};
  std::array<std::byte, 32> AuthorizationDigest{};
  Time IssuedAt;
  Time FactorDeadline;
  Time SetupDeadline;
  Time LeaseDeadline;
  bool operator==(const ClientAdmissionCaptureV3&) const;
};

// The session's continuation once its connection is taken.
struct clientLiveV3 {
  std::shared_ptr<clientSess> anchor;
  session::VerifiedLeaseContextV3 lease;
  Time deadline;
  Time authDeadline;
  Time lastRenew;
  std::string socket;
  std::string channel;
  std::uint64_t generation = 0;
  bool detached = false;
  int recoveries = 0;
};

// A channel whose read task ended, with the generation it served.
struct clientChannelCompletionV3 {
  std::shared_ptr<clientChannelV3> ch;
  std::uint64_t generation = 0;
};

// What the owner sees of a session's continuation.
struct ClientContinuationSnapshotV3 {
  bool Present = false, Taken = false, Detached = false, Retired = false, Canceled = false, Pending = false;
  std::uint64_t Epoch = 0, IAT = 0, Exp = 0;
  Time Deadline, AuthDeadline, OwnerDeadline;
  std::uint64_t Generation = 0;
};

// A connected pair of TCP sockets on 127.0.0.1: the dialling end and the accepted end. Only the
// dialled socket is taken: any other local process that connects to the listener first is
// closed. `after_listen` (for tests) runs with the listener's port before the dial.
Result<std::pair<std::unique_ptr<bridge::TCPConn>, std::unique_ptr<bridge::TCPConn>>> clientTCPPairV3(
    const Context& ctx, const std::function<void(std::uint16_t port)>& after_listen = nullptr);

// The connection handed to the caller: closing it retires the admission first.
class clientOwnedConnectionV3 {
 public:
  clientOwnedConnectionV3(std::unique_ptr<bridge::TCPConn> conn, std::function<void()> retire)
      : conn_(std::move(conn)), retire_(std::move(retire)) {}
  ~clientOwnedConnectionV3() { (void)Close(); }
  bridge::IOResult Read(std::span<std::byte> buf) { return conn_->Read(buf); }
  bridge::IOResult Write(ByteView data) { return conn_->Write(data); }
  int fd() const { return conn_->fd(); }
  Status Close() {
    if (retire_) {
      auto retire = std::move(retire_);
      retire_ = nullptr;
      retire();
    }
    return conn_->Close();
  }

 private:
  std::unique_ptr<bridge::TCPConn> conn_;
  std::function<void()> retire_;
};

// What a correlation keeps of a verified lease.
ruzozarwirev3::LeaseObservation leaseObservationV3(const session::VerifiedLeaseContextV3& lease);

// The wait before resume attempt n + 1 after n attempts since the last success: none, then 1 s,
// 2 s and 4 s for every later one.
Duration ResumeBackoffV3(int attempts);
inline constexpr int kMaxResumeRecoveries = 6;

inline constexpr std::size_t kLocalCandidateQueue = 128;
inline constexpr std::size_t kChannelCompletionQueue = 8;
inline constexpr std::size_t kMaxEarlyCandidates = 128;
inline constexpr Duration kAdmissionWatchTick = std::chrono::milliseconds(10);
inline constexpr Duration kLiveDeadlineMargin = std::chrono::milliseconds(10);

class ClientAdmissionV3 : public std::enable_shared_from_this<ClientAdmissionV3> {
 public:
  ~ClientAdmissionV3();
  ClientAdmissionV3(const ClientAdmissionV3&) = delete;
  ClientAdmissionV3& operator=(const ClientAdmissionV3&) = delete;

  ClientAdmissionCaptureV3 Capture() const;
  // Ok only for a live context, the admission's own capture and a passing liveness check.
  Status Check(const Context& ctx, const ClientAdmissionCaptureV3& capture);
  // Runs the connect factor once with the host code or unattended password; the secret's bytes
  // are zeroed when it returns. A failure once the factor has started retires the admission.
  Status RunFactor(const Context& ctx, std::span<std::byte> secret, const std::function<Status()>& check,
                   const ClientAdmissionCaptureV3& capture);
  void CancelFactor();
  // Builds the peer connection to the host (offer, answer and candidates over the channel, the
  // host's transcript and the lease checked, the bridge authorized) and the loopback socket pair.
  // Every failure after its once-only guard retires the admission.
  Status Prepare(const Context& ctx, const ClientAdmissionCaptureV3& capture);
  // Releases the bridge; a refusal of a prepared admission retires it.
  Status Publish(const ClientAdmissionCaptureV3& capture);
  // Hands over the caller's end of the socket pair, once.
  Result<std::unique_ptr<clientOwnedConnectionV3>> TakeConnection();
  // "ruri-direct", "ruri-relay", "ruri-relay-forced", or empty when there is nothing to report.
  std::string NetworkTransport();
  // Retires the admission unless it was published.
  void Abort();
  void Retire() { retire(); }
  // Fired once clean-up has finished: nothing of the admission runs any more, no secret is kept.
  sync::Signal& Done() { return *done_; }
  // The accepted time, or a refusal.
  Result<Time> current();
  void retire();

  bool FactorComplete() const;
  clientLiveV3 LiveSnapshot() const;
  ClientContinuationSnapshotV3 ContinuationSnapshotV3() const;
  // Retires the admission; the answer is always "p2p/session: new connect required".
  Status RequestRecreation(const Context& ctx);

  // The stream control operations over the session's control channel, or the refusals of a
  // session without one.
  std::pair<ruri::StreamControlFrame, Status> RequestStreamSAS(const Context& ctx) {
    return streamControl_.RequestStreamSAS(ctx);
  }
  std::pair<ruri::StreamControlFrame, Status> RequestStreamSASAuthorized(const Context& ctx,
                                                                         const ruri::StreamAuthorizer& authorize) {
    return streamControl_.RequestStreamSASAuthorized(ctx, authorize);
  }
  std::pair<ruri::StreamControlFrame, Status> RequestStreamStatus(const Context& ctx) {
    return streamControl_.RequestStreamStatus(ctx);
  }
  std::pair<ruri::StreamControlFrame, bool> CurrentStreamStatus() { return streamControl_.CurrentStreamStatus(); }
  bool StreamSASEligible() { return streamControl_.StreamSASEligible(); }
  std::tuple<Time, Time, bool> StreamStatusDeadlines(const ruri::StreamControlFrame& f) {
    return streamControl_.StreamStatusDeadlines(f);
  }

 private:
  friend Result<std::shared_ptr<ClientAdmissionV3>> StartClientAdmissionV3(const Context& ctx,
                                                                           ClientAdmissionConfigV3 cfg);
  friend class clientFactorPeerV3;
  ClientAdmissionV3(const Context& parent, ClientAdmissionConfigV3 cfg);
  Status Open();
  Status OpenDevice(const Context& ctx, const session::VerifiedLeaseContextV3& lease, const std::string& sid,
                    const std::string& attempt, const std::string& transport_pub,
                    ruzozarwirev3::AccessDeviceAdmission& authorized);
  Result<Time> Now();
  void Watch();
  void BridgeTask(bridge::BridgeAuthorization auth, transport::ChannelFaces faces);
  void LiveFrames(std::shared_ptr<sync::BoundedQueue<sigwire::ICECandidate>> local);
  // The stream credential steps of a "stream" target, over the open data channel.
  Status PrepareStream(const Context& pctx, const ClientAdmissionCaptureV3& capture, transport::Agent& agent,
                       transport::DetachedChannel& channel);
  // The commit gate of the stream's fence: `step` runs under mu_ while the admission holds.
  Status CommitStream(const Context& ctx, const ClientAdmissionCaptureV3& prepared, const Action& step);
  // Under the stream fence's lock, once: the admission and its stream fence retired.
  void RetireFence();
  void observeChannelCompletionV3(const std::shared_ptr<clientChannelV3>& ch, std::uint64_t generation);
  Status channelCompletedV3(const std::shared_ptr<clientChannelV3>& ch, std::uint64_t generation);
  Status renewLiveV3();
  Status recoverLiveV3(const std::shared_ptr<clientChannelV3>& lost, std::uint64_t generation);
  Status resumeSocketV3(const Context& ctx, const std::shared_ptr<clientChannelV3>& lost, std::uint64_t generation,
                        Time limit);
  Error channelOperationErrorV3(const Context& ctx, clientChannelV3& ch);
  Status acceptRenewV3(const std::shared_ptr<clientChannelV3>& ch, const ruzozarwirev3::Message& m);
  // Ends what the admission opened once its context ended; returns the owner's undo, still to run.
  std::function<void()> Cleanup();
  bool EndedLocked() const;
  void AddWorker();
  void DoneWorker();

  ClientAdmissionConfigV3 cfg_;
  Context ctx_;
  Canceler cancel_;
  std::atomic<bool> retired_ = false;
  std::mutex retire_mu_;  // the stream fence's lock: taken after mu_
  // Held from a clock reading until it was checked against lastTime_ and stored, taken before
  // mu_: readings of different threads are judged in the order they were taken, so one overtaken
  // by another thread's later reading is not taken for a clock set back.
  std::mutex clock_mu_;
  mutable std::mutex mu_;
  std::shared_ptr<clientChannelV3> ch_;
  ClientAdmissionCaptureV3 capture_;
  bool recorded_ = false;
  session::VerifiedLeaseContextV3 lease_;
  std::shared_ptr<clientadmission::Factor> factor_;
  Secret key_;  // the transport key's 64-byte form
  std::function<void()> detach_;
  bool running_ = false, factorComplete_ = false, preparing_ = false, prepared_ = false, published_ = false,
       taken_ = false;
  Time lastTime_;
  // The admission's workers: its own tasks and the operations in progress. A task counts itself
  // out only once it has let go of the admission and what it holds, so Cleanup, and whoever waits
  // for Done after it, sees none left only when nothing of theirs can still be let go late.
  struct Workers {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;  // guarded by mu
    void Add(int n = 1);
    void Done();
    void Wait();
  };
  const std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
  std::optional<clientLiveV3> live_;
  std::shared_ptr<transport::Agent> agent_;
  std::unique_ptr<bridge::TCPConn> endpoint_;
  std::unique_ptr<bridge::TCPConn> held_;
  std::shared_ptr<sync::Signal> startBridge_ = std::make_shared<sync::Signal>();
  // The outstanding renewal.
  struct Renewal {
    std::uint64_t generation = 0;
    std::shared_ptr<clientChannelV3> ch;
    ruzozarwirev3::PendingRenew context;
    session::VerifiedLeaseContextV3 previous;
    std::string reqID;
    Time sentAt;
    std::string socket, channel;
  };
  std::optional<Renewal> pending_;
  std::shared_ptr<clientChannelV3> provisional_;
  std::shared_ptr<clientStreamFence> stream_;  // under retire_mu_
  ruri::StreamControlSlot streamControl_;
  sync::BoundedQueue<clientChannelCompletionV3> channelCompletions_{kChannelCompletionQueue};
  std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
};

// The snapshot of an admission's continuation; all zero for an absent admission.
ClientContinuationSnapshotV3 ContinuationSnapshotV3(const std::shared_ptr<ClientAdmissionV3>& c);

// Opens one admission: the configuration's checks (a stream target without a prelude is
// STREAM_CREDENTIAL_UNSUPPORTED before anything else; a proxy policy's errors come back
// unchanged), then the dial (its error joined with the refusal after redaction), the client
// authentication, the connect, the lease, the access device and the factor challenge.
Result<std::shared_ptr<ClientAdmissionV3>> StartClientAdmissionV3(const Context& ctx, ClientAdmissionConfigV3 cfg);

// The factor's legs over the admission's channel.
class clientFactorPeerV3 final : public clientadmission::Peer {
 public:
  clientFactorPeerV3(ClientAdmissionV3& c, Context ctx, std::function<Status()> current)
      : c_(c), ctx_(std::move(ctx)), current_(std::move(current)) {}
  Result<ruzozarwirev3::ConnectFactorPakeB> ExchangeA(const Context& ctx,
                                                     const ruzozarwirev3::ConnectFactorPakeA& a) override;
  Result<ruzozarwirev3::ConnectFactorConfirmA> ExchangeConfirmA(
      const Context& ctx, const ruzozarwirev3::ConnectFactorConfirmA& confirm_a) override;

 private:
  Result<ruzozarwirev3::Message> exchange(const Context& ctx, const Result<ruzozarwirev3::Message>& frame,
                                          std::string_view reply_kind);
  ClientAdmissionV3& c_;
  Context ctx_;
  std::function<Status()> current_;
};

}  // namespace kiv::p2p::ruriclient
