#include "p2p/ruri/hostbridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/bytes/bytes.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "p2p/ruri/admission.h"
#include "p2p/ruri/negotiation.h"
#include "p2p/ruri/paired.h"
#include "p2p/ruri/sessionchannels.h"
#include "p2p/ruri/streamauthority.h"
#include "p2p/ruri/streambootstrap.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::ruri {

namespace sc = streamcredentialv1;

Duration ContinuationInterval(const HostConfig& c) {
  return c.RenewEvery > Duration::zero() ? c.RenewEvery : std::chrono::seconds(60);
}

namespace {

Status BridgeStartCheck(hSession& hs, const HostConfig& c) {
  std::lock_guard lock(hs.mu);
  const Time now = c.now();
  if (hs.v3Terminal || hs.bridgeStarted || !ValidHostContinuationTimeV3(now) || now < hs.v3LastTime ||
      !(now < hs.deadline)) {
    return Fail(ErrAdmissionRefused());
  }
  hs.bridgeStarted = true;
  hs.v3LastTime = now;
  return Ok();
}

Status AttachContinuation(const std::shared_ptr<hSession>& hs, const HostConfig& c) {
  const Error& denied = sc::CodeError(sc::Code::kDenied);
  auto check = [&hs, &c]() { return BridgeStartCheck(*hs, c); };
  const std::shared_ptr<SessionAuthorizationAdmissionSource> source = c.SessionAuthorizationSource;
  if (!source || !source->OffersHostContinuations()) {
    if (!hs->with_live_continuation || !hs->with_live_continuation(check)) return Fail(denied);
    return Ok();
  }
  std::weak_ptr<hSession> weak = hs;
  HostContinuationAttachmentV3 attachment;
  attachment.Every = ContinuationInterval(c);
  attachment.Snapshot = [weak] {
    std::shared_ptr<hSession> s = weak.lock();
    return s ? s->continuationSnapshot() : HostContinuationLiveV3{{}, {}, {}, false, true};
  };
  std::function<Time()> clock = [now = c.Now] { return now ? now() : SystemClock().Now(); };
  attachment.Install = [weak, clock](const HostLeaseV3& previous, const HostLeaseV3& next,
                                     const bridge::VerifiedLeaseContext& transport, Time sent_at,
                                     Time checked_at) -> Status {
    std::shared_ptr<hSession> s = weak.lock();
    if (!s) return Fail(ErrAdmissionRefused());
    return s->installContinuation(previous, next, transport, sent_at, checked_at, clock);
  };
  Result<std::shared_ptr<HostSessionContinuationV3>> attached =
      source->AttachHostContinuationV3(hs->prepared, std::move(attachment));
  if (!attached || !*attached) return Fail(denied);
  const std::shared_ptr<HostSessionContinuationV3> continuation = *attached;
  bool terminal = false;
  {
    std::lock_guard lock(hs->mu);
    terminal = hs->v3Terminal;
    if (!terminal) hs->continuation = continuation;
  }
  if (terminal) {
    continuation->Close();
    return Fail(denied);
  }
  if (!continuation->GuardBridgeStart(check) || !continuation->Start()) return Fail(denied);
  return Ok();
}

}  // namespace

Status activateHostBridge(const std::shared_ptr<hSession>& hs, const HostConfig& c) {
  if (!hs) return Fail(sc::CodeError(sc::Code::kDenied));
  if (hs->family == kFamilyV3) {
    if (Status attached = AttachContinuation(hs, c); !attached) return attached;
  }
  auto mark = [&hs]() -> Status {
    std::lock_guard lock(hs->mu);
    if (hs->accessRetired || hs->v3Terminal) return Fail(sc::CodeError(sc::Code::kDeviceRevoked));
    hs->bridgeStarted = true;
    return Ok();
  };
  return c.AccessDevices ? c.AccessDevices->WithSessionAuthority(*hs, mark) : mark();
}

namespace {

// The data channel read and written as the prelude's byte stream: each write is one message,
// reads take messages whole and keep what was not asked for yet (zeroed once handed on, as it may
// be a credential). Close closes the channel, which ends a pending read.
class ChannelStream final : public StreamDataChannel {
 public:
  explicit ChannelStream(std::shared_ptr<transport::DetachedChannel> ch) : ch_(std::move(ch)) {}
  ~ChannelStream() override { Wipe(); }
  Status ReadFull(const Context& ctx, std::span<std::byte> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      if (ctx.Done()) return Fail(*ctx.Err());
      if (used_ == buf_.size()) {
        Wipe();
        buf_.resize(65'536);
        Result<std::size_t> n = ch_->Read(buf_);
        if (!n) {
          Wipe();
          return Fail(n.error());
        }
        buf_.resize(*n);
        used_ = 0;
        continue;
      }
      const std::size_t take = std::min(out.size() - done, buf_.size() - used_);
      std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(used_), take,
                  out.begin() + static_cast<std::ptrdiff_t>(done));
      used_ += take;
      done += take;
    }
    return Ok();
  }
  Status WriteAll(const Context& ctx, ByteView data) override {
    if (ctx.Done()) return Fail(*ctx.Err());
    Result<std::size_t> n = ch_->Write(data);
    if (!n) return Fail(n.error());
    return Ok();
  }
  void Close() override { (void)ch_->Close(); }

 private:
  void Wipe() {
    std::fill(buf_.begin(), buf_.end(), std::byte{0});
    buf_.clear();
    used_ = 0;
  }
  const std::shared_ptr<transport::DetachedChannel> ch_;
  Bytes buf_;
  std::size_t used_ = 0;
};

}  // namespace

std::unique_ptr<StreamDataChannel> NewChannelStream(std::shared_ptr<transport::DetachedChannel> ch) {
  return std::make_unique<ChannelStream>(std::move(ch));
}

namespace {

// The stream server's socket as other tasks may end it: a shut-down of a duplicate of its
// descriptor, so that a descriptor number the prelude or the bridge closed and the process reused
// is never touched.
class SocketShutdown {
 public:
  ~SocketShutdown() { Forget(); }
  void Set(int fd) {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }
  void Shutdown() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  // The socket's owner is done with it: the duplicate goes, later shut-downs do nothing.
  void Forget() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_ = -1;
};

// The socket the prelude took, as the byte bridge's half-closable connection; it owns the
// descriptor.
class OwnedSocket final : public bridge::HalfClosableConn {
 public:
  OwnedSocket(durable::UniqueFd fd, std::shared_ptr<SocketShutdown> shutdown)
      : conn_(fd.Release()), shutdown_(std::move(shutdown)) {}
  ~OwnedSocket() override { shutdown_->Forget(); }
  Status Close() override {
    shutdown_->Forget();
    return conn_.Close();
  }
  Status CloseWrite() override { return conn_.CloseWrite(); }
  bridge::IOResult Read(std::span<std::byte> buf) override { return conn_.Read(buf); }
  bridge::IOResult Write(ByteView data) override { return conn_.Write(data); }

 private:
  bridge::TCPConn conn_;
  std::shared_ptr<SocketShutdown> shutdown_;
};

HostStreamBridgeResult Coded(sc::Code code) { return {std::nullopt, Fail(sc::CodeError(code))}; }

constexpr std::string_view kControlLabel = "ruzozar-stream-control/2";
constexpr std::uint64_t kMaxStatusSequence = (std::uint64_t{1} << 53) - 1;
constexpr std::size_t kMaxAnsweredSAS = 64;

// The status publisher of one control channel: the status the channel opened with and the
// number of the last status sent, with the secure attention ids already answered. Its frames are
// taken on the pump that reads from the controller.
class hostStreamStatusPublisher {
 public:
  hostStreamStatusPublisher(Context ctx, StreamControlFn control, LocalAdmissionTarget target,
                            StreamControlFrame initial)
      : ctx_(std::move(ctx)), control_(std::move(control)), target_(std::move(target)), initial_(std::move(initial)) {}

  // The capabilities frame the channel opens with.
  StreamControlFrame Capabilities() const {
    StreamControlFrame f;
    f.V = 2;
    f.Kind = "stream-capabilities";
    f.Epoch = initial_.Epoch;
    f.Generation = initial_.Generation;
    f.Capabilities = StreamCapabilities{2, true, true, true, 1};
    return f;
  }

  // One inbound control frame; an error closes the channel, which ends the bridge.
  Status Receive(streamControlChannel& ch, const StreamControlFrame& f) {
    if (f.V != 2) return Fail(ErrAdmissionRefused());
    if (f.Kind == "status-request") return AnswerStatus(ch, f.Request);
    if (f.Kind == "sas-request") return AnswerSAS(ch, f.Request);
    return Fail(ErrAdmissionRefused());
  }

 private:
  Status AnswerStatus(streamControlChannel& ch, const std::string& request) {
    StreamControlReply got = control_(ctx_, target_, false);
    // An unavailable status leaves the request unanswered.
    if (got.err) return Ok();
    StreamControlFrame answer = std::move(got.frame);
    {
      std::lock_guard lock(mu_);
      if (answer.Epoch != initial_.Epoch || answer.Generation != initial_.Generation ||
          sequence_ >= kMaxStatusSequence) {
        return Fail(ErrAdmissionRefused());
      }
      answer.Sequence = ++sequence_;
    }
    answer.V = 2;
    answer.Kind = "stream-status";
    answer.Request = request;
    return ch.send(answer);
  }

  Status AnswerSAS(streamControlChannel& ch, const std::string& request) {
    bool ask = false;
    {
      std::lock_guard lock(mu_);
      ask = answered_.size() < kMaxAnsweredSAS && answered_.insert(request).second;
    }
    StreamControlFrame reply;
    bool answered = false;
    if (ask) {
      StreamControlReply got = control_(ctx_, target_, true);
      if (!got.err) {
        reply = std::move(got.frame);
        answered = true;
      }
    }
    if (!answered) reply.Outcome = "denied";
    reply.V = 2;
    reply.Kind = "sas-result";
    reply.Request = request;
    return ch.send(reply);
  }

  const Context ctx_;
  const StreamControlFn control_;
  const LocalAdmissionTarget target_;
  const StreamControlFrame initial_;
  std::mutex mu_;
  std::uint64_t sequence_ = 0;  // guarded by mu_
  std::set<std::string> answered_;  // guarded by mu_
};

}  // namespace

Result<std::string> AgentStreamPeer::LocalCertFingerprint() { return agent_.LocalCertFingerprint(); }
Result<std::string> AgentStreamPeer::RemoteCertFingerprint() { return agent_.RemoteCertFingerprint(); }
std::uint64_t AgentStreamPeer::Generation() {
  const std::int64_t gen = agent_.Gen();
  return gen < 0 ? 0 : static_cast<std::uint64_t>(gen);
}
Result<std::shared_ptr<transport::DetachedChannel>> AgentStreamPeer::Channel() {
  Result<transport::ChannelFaces> faces = agent_.Channel();
  if (!faces) return Fail(faces.error());
  faces_ = *faces;
  return faces_.rwc;
}
std::string AgentStreamPeer::ChannelLabel() { return faces_.dc ? faces_.dc->label() : std::string(); }
std::string AgentStreamPeer::PathClass() { return agent_.Stats().Outcome; }
std::uint64_t AgentStreamPeer::BufferedAmount() { return faces_.dc ? faces_.dc->BufferedAmount() : 0; }
Result<bridge::BridgeStats> AgentStreamPeer::Bridge(const bridge::BridgeAuthorization& auth,
                                                    transport::DetachedChannel* channel,
                                                    bridge::HalfClosableConn* socket) {
  if (!faces_.dc) return Fail(sc::CodeError(sc::Code::kNotReady));
  return bridge::Bridge(agent_, auth, faces_.dc.get(), channel, socket, {}, clock_);
}

HostStreamBridgeResult bridgeHostStream(const Context& life, const HostConfig& given, const std::shared_ptr<hSession>& hs,
                                        const std::string& host_id, const bridge::BridgeAuthorization& auth,
                                        HostStreamPeer& peer) {
  auto observe = [&given](std::string_view stage) {
    if (given.PreviewObservation) given.PreviewObservation("stream-stage", stage);
  };
  observe("composition");
  if (!hs) return Coded(sc::Code::kDenied);
  // A serving run's access-device set-up installs the delivery and its secret policy in the
  // manager once the run is up; a configuration that names its own keeps them.
  HostConfig c = given;
  if (AccessDeviceManager* manager = c.AccessDevices ? c.AccessDevices->manager() : nullptr) {
    if (!c.StreamCredentials) c.StreamCredentials = manager->StreamCredentials();
    if (!c.StreamSecretPolicyReady) c.StreamSecretPolicyReady = manager->StreamSecretPolicyReady();
  }
  if (!c.StreamCredentials) return Coded(sc::Code::kUnsupported);
  if (!c.StreamSecretPolicyReady || !c.StreamSecretPolicyReady(life)) return Coded(sc::Code::kCustody);
  if (!c.AccessDevices || !c.EnabledTargets || hs->deviceID.empty() || hs->enrollmentID.empty()) {
    return Coded(sc::Code::kDenied);
  }
  if (!c.LocalAdmission) return Coded(sc::Code::kCustody);

  observe("local-admission");
  Result<std::shared_ptr<LocalAdmissionLease>> admitted = acquireLocalAdmission(life, hs, c);
  if (!admitted || !*admitted) return Coded(sc::Code::kDenied);
  struct LeaseRelease {
    std::shared_ptr<LocalAdmissionLease> lease;
    ~LeaseRelease() { Release(lease); }
  } lease_release{*admitted};

  observe("transport-binding");
  std::pair<Context, Canceler> bridge_ctx = WithCancel(life);
  const Context bctx = bridge_ctx.first;
  auto canceler = std::make_shared<Canceler>(std::move(bridge_ctx.second));
  const std::function<void()> bcancel = [canceler] { (*canceler)(); };
  struct CancelOnExit {
    const std::function<void()>& cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{bcancel};
  Time deadline;
  bool offset_known = false;
  {
    std::lock_guard lock(hs->mu);
    if (hs->accessRetired || hs->v3Terminal || hs->streamCancel) return Coded(sc::Code::kDenied);
    hs->streamCancel = bcancel;
    deadline = hs->deadline;
    offset_known = hs->offsetKnown;
  }
  const Time now = c.now();
  if (!offset_known || deadline.IsZero() || !(now < deadline)) return Coded(sc::Code::kExpired);
  Result<std::string> local_fp = peer.LocalCertFingerprint();
  Result<std::string> remote_fp = peer.RemoteCertFingerprint();
  if (!local_fp || !remote_fp) return Coded(sc::Code::kDenied);

  sc::Setup setup;
  setup.HostID = host_id;
  setup.SID = hs->sid;
  setup.DeviceID = hs->deviceID;
  setup.EnrollmentID = hs->enrollmentID;
  setup.CancellationEpoch = peer.Generation();
  // The setup's deadline is on the session context's clock (the system clock when serving), as
  // the prelude reads it.
  setup.Deadline = life.clock().Now() + (deadline - now);
  const bool v3 = hs->family == kFamilyV3;
  std::string attempt_id;
  if (v3) {
    if (!hs->prepared) return Coded(sc::Code::kDenied);
    attempt_id = hs->prepared->Verified().Claims().Authorization.AttemptIdBase64;
  }

  observe("device-authority");
  AccessDeviceManager* manager = c.AccessDevices->manager();
  const std::string store_path = manager ? manager->Store().Path : c.PairedPath;
  Status bound = c.AccessDevices->WithSessionAuthority(*hs, [&]() -> Status {
    Result<PairedStore> store = LoadPairedStore(store_path);
    if (!store) return Fail(sc::CodeError(sc::Code::kDenied));
    std::optional<UserHostBinding> binding = store->LookupBinding(hs->principal, host_id);
    if (!binding || binding->Access.Revision == 0) return Fail(sc::CodeError(sc::Code::kDenied));
    setup.AccessRevision = binding->Access.Revision;
    return Ok();
  });
  if (!bound) return Coded(sc::Code::kDenied);
  SessionAdmissionAttempt* attempt = hs->admission.get();
  if (attempt && !attempt->BeginDial(c.now())) return Coded(sc::Code::kDenied);
  Result<std::shared_ptr<transport::DetachedChannel>> channel = peer.Channel();
  if (!channel || !*channel) return Coded(sc::Code::kNotReady);

  observe("credential-prelude");
  ChannelStream stream(*channel);
  const sc::VerifiedBindingInput binding{v3 ? "v3" : "m1c", host_id,    hs->sid,   hs->deviceID,
                                         hs->enrollmentID,  attempt_id, *local_fp, *remote_fp};
  auto shutdown = std::make_shared<SocketShutdown>();
  StreamPublish publish = [&](bool committed, const std::function<Status()>& effect, const sc::Setup& s) {
    return hostStreamPublication(bctx, c, *hs, committed, effect, s);
  };
  StreamOnReservation on_reservation = [&](const std::shared_ptr<sc::Reservation>& reservation) -> Status {
    return c.AccessDevices->WithSessionAuthority(*hs, [&]() -> Status {
      std::lock_guard lock(hs->mu);
      if (hs->accessRetired || hs->v3Terminal || bctx.Done() || hs->streamRetire) {
        return Fail(sc::CodeError(sc::Code::kDeviceRevoked));
      }
      hs->streamRetire = [reservation] { return reservation->Retire(Context::Background()); };
      return Ok();
    });
  };
  StreamOnSocket on_socket = [&](int fd) -> Status {
    shutdown->Set(fd);
    Status registered = c.AccessDevices->WithSessionAuthority(*hs, [&]() -> Status {
      std::lock_guard lock(hs->mu);
      if (hs->accessRetired || hs->v3Terminal || bctx.Done()) return Fail(sc::CodeError(sc::Code::kDeviceRevoked));
      hs->accessSocketClose = [shutdown] { shutdown->Shutdown(); };
      return Ok();
    });
    if (!registered) return Fail(sc::CodeError(sc::Code::kDeviceRevoked));
    if (attempt) {
      attempt->SetSocketClose([shutdown] { shutdown->Shutdown(); });
      if (!attempt->SocketReady(c.now())) return Fail(sc::CodeError(sc::Code::kDenied));
      Result<SessionAdmissionAttempt::ActivationGate> gate = attempt->Commit(c.now());
      if (!gate || !*gate || !(*gate)([&c] { return c.now(); })) return Fail(sc::CodeError(sc::Code::kDenied));
    }
    return activateHostBridge(hs, c);
  };
  Result<HostStreamPreludeResult> prelude = hostStreamPrelude(bctx, &stream, c.StreamCredentials.get(), publish,
                                                              on_reservation, on_socket, binding, setup);
  if (!prelude) {
    shutdown->Forget();
    return {std::nullopt, Fail(StreamCodeOf(prelude.error()))};
  }
  setup = prelude->setup;
  const std::shared_ptr<sc::Reservation> reservation = prelude->reservation;
  OwnedSocket socket(std::move(prelude->socket), shutdown);

  // The stream control channel, when the controller asked for one.
  std::shared_ptr<streamControlChannel> control;
  std::shared_ptr<hostStreamStatusPublisher> publisher;
  struct CloseControl {
    std::shared_ptr<streamControlChannel>& control;
    ~CloseControl() {
      if (control) (void)control->Close();
    }
  } close_control{control};
  if (c.StreamControl && peer.ChannelLabel() == kControlLabel) {
    const LocalAdmissionTarget& target = lease_release.lease->target;
    StreamControlReply initial = c.StreamControl(bctx, target, false);
    if (initial.err || initial.frame.Epoch.empty() || initial.frame.Generation == 0) {
      return {std::nullopt, Fail(sc::CodeError(sc::Code::kDenied))};
    }
    publisher = std::make_shared<hostStreamStatusPublisher>(bctx, c.StreamControl, target, std::move(initial.frame));
    control = std::make_shared<streamControlChannel>(bctx, *channel, 2);
    std::weak_ptr<streamControlChannel> weak = control;
    // The data channel queues every write without waiting: a controller that asks on while it
    // leaves the answers unread ends the bridge before the answers pile up on the host.
    std::function<std::uint64_t()> buffered = [&peer] { return peer.BufferedAmount(); };
    control->InstallReceive([publisher, weak, buffered](const StreamControlFrame& f) -> Status {
      std::shared_ptr<streamControlChannel> ch = weak.lock();
      if (!ch || buffered() > kMaxControlSendBuffer) return Fail(ErrAdmissionRefused());
      return publisher->Receive(*ch, f);
    });
    if (!control->send(publisher->Capabilities())) return {std::nullopt, Fail(sc::CodeError(sc::Code::kDenied))};
  }

  // The watcher: the stream server's report of the connection's authentication; a failure ends
  // the bridge.
  std::promise<Status> watched;
  std::future<Status> watcher_result = watched.get_future();
  std::thread watcher([&, done = std::move(watched)]() mutable {
    Status s = reservation ? reservation->Authenticated(bctx, setup) : Status(Fail(sc::CodeError(sc::Code::kNotReady)));
    if (!s) {
      bcancel();
      stream.Close();
      shutdown->Shutdown();
      done.set_value(Fail(StreamCodeOf(s.error())));
      return;
    }
    done.set_value(Ok());
  });
  // The end of the bridge context closes the channel and the socket, until disarmed.
  sync::Signal disarm;
  std::thread close_on_end([&] {
    sync::Case cases[] = {sync::Case(disarm)};
    if (!sync::Select(bctx, cases)) {
      stream.Close();
      shutdown->Shutdown();
    }
  });

  if (c.PreviewObservation) c.PreviewObservation("client-open", peer.PathClass());
  struct ClientClosed {
    const HostConfig& c;
    ~ClientClosed() {
      if (c.PreviewObservation) c.PreviewObservation("client-closed", "");
    }
  } client_closed{c};

  std::shared_ptr<transport::DetachedChannel> carried = control ? control : *channel;
  if (v3) carried = std::make_shared<continuationTargetChannel>(carried, [hs] { hs->stop(); });
  Result<bridge::BridgeStats> stats = peer.Bridge(auth, carried.get(), &socket);

  bcancel();
  disarm.Fire();
  close_on_end.join();
  watcher.join();
  const Status watched_status = watcher_result.get();
  Status retired = reservation ? reservation->Retire(Context::Background()) : Ok();
  HostStreamBridgeResult out;
  if (stats) out.stats = *stats;
  if (!retired) {
    out.status = Fail(sc::CodeError(sc::Code::kCustody));
  } else if (!watched_status) {
    out.status = watched_status;
  } else if (!stats) {
    out.status = Fail(StreamCodeOf(stats.error()));
  } else {
    out.status = Ok();
  }
  // On return, in this order: the "client-closed" observation, the control channel's close, the
  // socket's close, the bridge context's cancel and the local admission's release.
  return out;
}

}  // namespace kiv::p2p::ruri
