// The owned protocol endpoint a gate opens for one session: a link client listening on an
// ephemeral port of 127.0.0.1 for its one consumer, guarded by the session authority, the host
// fence and the stored pin, and ended by an explicit close, its owner's retirement, a terminal
// link event or a token lapse. Whatever it ends by, its finaliser closes it and releases the
// client, the key, every token lease and its host registration.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/ranked_mutex.h"
#include "base/sync/signal.h"
#include "clients/engine/diagnostic.h"
#include "clients/engine/engine.h"
#include "clients/ruri/collaborators.h"
#include "clients/ruri/endpoint.h"
#include "clients/ruri/gate.h"
#include "clients/ruri/outcome.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/ruriclient/admissionv3.h"
#include "p2p/ruriclient/client.h"
#include "p2p/ruriclient/prelude.h"

namespace kiv::clients::ruri {

using ClientStarter =
    std::function<Result<std::shared_ptr<ruriclient::Client>>(const Context& ctx, ruriclient::ClientConfig config)>;
// The link client the endpoints of the desktop client start.
ClientStarter DefaultClientStarter();

// How long before its expiry a signalling token is renewed.
inline constexpr Duration kTokenRefreshMargin = std::chrono::minutes(5);

class OwnedEndpoint;

// What a stream prelude builder gives a stream endpoint: the prelude the link client runs on the
// verified stream connection before bytes flow, the step run when the endpoint dies, the step run
// at its finalisation, and its error.
struct StreamPreludeParts {
  ruriclient::ClientStreamPrelude prelude;
  std::function<void()> retire;
  std::function<void()> cleanup;
  std::optional<Error> error;
};
using StreamPreludeBuilder = std::function<StreamPreludeParts(const std::shared_ptr<OwnedEndpoint>& endpoint)>;

// The stream status operations of a stream endpoint's link client.
struct StreamStatusFunctions {
  std::function<std::pair<p2p::ruri::StreamControlFrame, bool>()> CurrentStreamStatus;
  std::function<std::pair<p2p::ruri::StreamControlFrame, Status>(const Context& ctx)> RequestStreamStatus;
  std::function<bool()> StreamSASEligible;
  std::function<std::tuple<Time, Time, bool>(const p2p::ruri::StreamControlFrame& frame)> StreamStatusDeadlines;
};

// The link component's own diagnostic writer, one per process: endpoint diagnostics reach the
// environment's callback on its task, never on the reporter's.
engine::DiagnosticWriter& EndpointDiagnosticWriter();

class AdmissionDevice;

class OwnedEndpoint final : public OwnedProtocolEndpoint, public std::enable_shared_from_this<OwnedEndpoint> {
 public:
  // Opens an endpoint for the peer. Takes the lease: every failure closes it, the endpoint
  // closes it at finalisation.
  static Result<std::shared_ptr<OwnedEndpoint>> Open(const Context& ctx, std::shared_ptr<const Gate> gate,
                                                     std::shared_ptr<Authority> authority, ResolvedRuriPeer peer,
                                                     std::shared_ptr<TokenLease> lease,
                                                     ClientStarter start = DefaultClientStarter());
  // Opens a stream endpoint: the peer must be eligible for stream credentials and a builder
  // given ("STREAM_CREDENTIAL_UNSUPPORTED" otherwise, the lease closed). Exactly one
  // stream-control callback is handed to the link client; none or several leave it without one.
  static Result<std::shared_ptr<OwnedEndpoint>> OpenStream(
      const Context& ctx, std::shared_ptr<const Gate> gate, std::shared_ptr<Authority> authority,
      ResolvedRuriPeer peer, std::shared_ptr<TokenLease> lease, StreamPreludeBuilder builder,
      std::vector<p2p::ruri::StreamControlObserver> controls, ClientStarter start = DefaultClientStarter());
  ~OwnedEndpoint() override;

  Status Commit(const Context& ctx, const std::function<Status()>& step) override;
  p2p::outbound::TCPAddress DialAddress() override;
  std::shared_ptr<const sync::Signal> Done() override { return done_; }
  std::string Protocol() override { return peer_.tag; }

  // Runs the step under the endpoint lock while it lives and its active token is valid.
  Status Admit(const std::function<Status()>& step);
  // Kills with "explicit-close" and finalises; always Ok.
  Status Close();
  ruriclient::ClientStats FinalStats();
  std::optional<Error> NetworkError() { return network_.NetworkError(); }
  struct NetworkState {
    std::string transport;
    engine::Outcome outcome;
  };
  NetworkState NetworkStatus();
  // Asks the host for a secure attention sequence: the link client hands its send step to
  // `authorize`, which runs under this endpoint's Commit. A dead, unstarted or non-stream
  // endpoint, or no callback, answers "denied" with "ruri authority retired".
  std::pair<p2p::ruri::StreamControlFrame, Status> RequestStreamSASAuthorized(
      const Context& ctx, const p2p::ruri::StreamAuthorizer& authorize);
  // The link client's stream status operations; none for a non-stream or dead endpoint.
  std::optional<StreamStatusFunctions> StreamStatusPort();
  // Registers a callback run once when the endpoint dies (at once, failing, when it has); the
  // returned step unregisters it.
  Result<std::function<void()>> OnRetired(std::function<void()> callback);

  std::string String() const { return "OwnedProtocolEndpoint{redacted}"; }
  Result<std::string> MarshalJSON() const { return Fail(ErrUnavailable()); }

  // The endpoints' tasks (token tasks, finalisers, transport shutdowns) still running in this
  // process.
  static int RunningTasks();

  // Ends the endpoint for `reason`; only the first call does anything.
  void kill(std::string_view reason);

 private:
  friend class AdmissionDevice;
  OwnedEndpoint(const Context& parent, std::shared_ptr<const Gate> gate, std::shared_ptr<Authority> authority,
                ResolvedRuriPeer peer, std::shared_ptr<TokenLease> lease);
  static Result<std::shared_ptr<OwnedEndpoint>> open(const Context& ctx, std::shared_ptr<const Gate> gate,
                                                     std::shared_ptr<Authority> authority, ResolvedRuriPeer peer,
                                                     std::shared_ptr<TokenLease> lease,
                                                     const StreamPreludeBuilder* builder,
                                                     std::vector<p2p::ruri::StreamControlObserver> controls,
                                                     ClientStarter start);
  Status Start(const ClientStarter& start);
  // Queues an endpoint diagnostic for the environment's callback, when it has one.
  void observe(EndpointDiagnostic d);
  void watch(std::shared_ptr<TokenLease> lease);
  void Finalize();
  void WorkDone();
  ruriclient::Events EventsFor();
  void Terminal() { terminal_.TrySend(true); }

  const engine::SessionDiagnostic diagnostic_;
  std::uint64_t retireNext_ = 0;
  std::map<std::uint64_t, std::function<void()>> retirees_;
  std::function<void()> streamRetire_;
  std::function<void()> streamCleanup_;
  ruriclient::ClientStreamPrelude stream_prelude_;
  p2p::ruri::StreamControlObserver streamControl_;
  const std::shared_ptr<const Gate> gate_;
  const std::shared_ptr<Authority> authority_;
  const ResolvedRuriPeer peer_;
  sync::RankedMutex mu_;
  bool dead_ = false;
  std::pair<Context, Canceler> scope_;
  std::shared_ptr<ruriclient::Client> client_;
  p2p::outbound::TCPAddress addr_;
  std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
  sync::BoundedQueue<bool> terminal_{1};
  std::mutex work_mu_;
  std::condition_variable work_cv_;
  int work_ = 0;
  std::shared_ptr<DeviceKeyLease> key_;
  std::vector<std::shared_ptr<TokenLease>> tokens_;
  std::shared_ptr<TokenLease> activeToken_;
  std::function<void()> unA_;
  std::function<void()> remove_;
  std::once_flag finalize_;
  ruriclient::ClientStats stats_;
  networkStatus network_;
};

// One stream connect's proof that this device is a granted access device of the host: the
// host's grant, the newest checkpoint the pin saw and a signer over the pin's device key, held
// as a live registration of the host. It dies with the host, the caller's authority, the token
// lease or Close, and its death runs the caller's retirement step once.
class AdmissionDevice {
 public:
  // Every refusal is "STREAM_CREDENTIAL_DENIED"; the lease is the capture's from the call on.
  static Result<std::shared_ptr<AdmissionDevice>> CaptureAdmissionDevice(
      const Context* ctx, std::shared_ptr<const Gate> gate, std::shared_ptr<Authority> authority,
      std::shared_ptr<TokenLease> lease, std::function<void()> retire, ResolvedRuriPeer peer);

  // The largest message the signer signs.
  static constexpr std::size_t kMaxSignedMessage = 16384;

  ruriclient::ClientDeviceAdmissionV3 Device() const { return device_; }
  Status Commit(const Context& ctx, const std::function<Status()>& step) { return endpoint_->Commit(ctx, step); }
  // Runs the step when the capture dies (at once, under the endpoint lock, when it has); the
  // result cancels the registration. None for an absent step.
  std::function<void()> OnRetired(std::function<void()> step);
  void Close() { endpoint_->Close(); }
  const std::shared_ptr<OwnedEndpoint>& endpoint() const { return endpoint_; }

 private:
  std::shared_ptr<OwnedEndpoint> endpoint_;
  ruriclient::ClientDeviceAdmissionV3 device_;
};

}  // namespace kiv::clients::ruri
