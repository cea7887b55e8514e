// The peer connection of libnice (ICE), OpenSSL (DTLS 1.2) and usrsctp (SCTP): every packet
// path runs on the connection's own GLib main loop thread, except SCTP's own timers, which
// send through the DTLS endpoint under its lock.
#include "p2p/transport/stack.h"

#include <agent.h>
#include <interfaces.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/enumtext/enumtext.h"
#include "p2p/relayplan/relayplan.h"
#include "p2p/transport/dtls.h"
#include "p2p/transport/sctp.h"
#include "p2p/transport/turns_shim.h"

namespace kiv::p2p::transport::stack {

namespace {

constexpr auto kStatsTypes = enumtext::MakeTable<StatsType>({
    {StatsType::kLocalCandidate, "local-candidate"},
    {StatsType::kRemoteCandidate, "remote-candidate"},
    {StatsType::kCandidatePair, "candidate-pair"},
});
static_assert(static_cast<size_t>(StatsType::kCandidatePair) + 1 == kStatsTypes.size());

constexpr auto kPairStates = enumtext::MakeTable<PairState>({
    {PairState::kFrozen, "frozen"},
    {PairState::kWaiting, "waiting"},
    {PairState::kInProgress, "in-progress"},
    {PairState::kFailed, "failed"},
    {PairState::kSucceeded, "succeeded"},
});
static_assert(static_cast<size_t>(PairState::kSucceeded) + 1 == kPairStates.size());

}  // namespace

std::string_view StatsTypeText(StatsType type) { return kStatsTypes.TextOf(type); }
std::optional<StatsType> StatsTypeOf(std::string_view text) { return kStatsTypes.ParseOf(text); }
std::string_view PairStateText(PairState state) { return kPairStates.TextOf(state); }
std::optional<PairState> PairStateOf(std::string_view text) { return kPairStates.ParseOf(text); }

const Error& ErrTooManyCandidates() {
  static const Error e = Error::New("transport: too many remote candidates");
  return e;
}

CandidateType CandidateTypeFromText(std::string_view type) {
  if (type == "host") return CandidateType::kHost;
  if (type == "srflx") return CandidateType::kSrflx;
  if (type == "prflx") return CandidateType::kPrflx;
  if (type == "relay") return CandidateType::kRelay;
  return CandidateType::kUnknown;
}

namespace {

const Error& ErrState() {
  static const Error e = Error::New("transport: invalid state");
  return e;
}
const Error& ErrClosedPC() {
  static const Error e = Error::New("transport: peer connection closed");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = Error::New("transport: connection timed out");
  return e;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<PeerState> PeerTransition(PeerState current, PeerState proposed) {
  if (current == proposed || current == PeerState::kClosed) return std::nullopt;
  if (current == PeerState::kFailed && proposed != PeerState::kClosed) return std::nullopt;
  return proposed;
}

namespace {

// What the handshake holds back while it waits for a path: a flight is a few datagrams.
constexpr std::size_t kMaxUnsentDatagrams = 32;
constexpr std::size_t kMaxUnsentBytes = 64 * 1024;
// The send and receive buffers asked for on the selected pair's socket (the system may grant less).
constexpr int kSelectedSocketBufferBytes = 4 << 20;

// A segmented send: at most this many datagrams (the kernel's own limit) and bytes (within one
// IP packet's length before segmentation).
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 60000;
// The loop thread's batch goes out as soon as it holds one full segmented send of the link's
// datagrams (50 of 1200 bytes).
constexpr std::size_t kBatchFlushDatagrams = kMaxSegmentedBytes / sctp::kDatagramBytes;

std::optional<std::string> ResolveIP(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  const void* a = res->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr)
                                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr);
  ::inet_ntop(res->ai_family, a, buf, sizeof(buf));
  ::freeaddrinfo(res);
  return std::string(buf);
}

std::string RandomIceString(std::size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (std::byte b : crypto::RandomBytes(n)) s += kChars[static_cast<unsigned>(b) % 64];
  return s;
}

CandidateType TypeOf(const NiceCandidate* c) {
  switch (c->type) {
    case NICE_CANDIDATE_TYPE_HOST: return CandidateType::kHost;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return CandidateType::kSrflx;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return CandidateType::kPrflx;
    case NICE_CANDIDATE_TYPE_RELAYED: return CandidateType::kRelay;
  }
  return CandidateType::kUnknown;
}

Candidate ToCandidate(const NiceCandidate* c, std::string_view prefix) {
  Candidate out;
  char buf[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&c->addr, buf);
  out.address = buf;
  out.port = static_cast<std::uint16_t>(nice_address_get_port(&c->addr));
  out.type = TypeOf(c);
  out.protocol = c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  out.id = fmt::format("{}-{}-{}-{}-{}", prefix, out.protocol, out.address, out.port, c->foundation);
  return out;
}

class NicePeerConnection final : public PeerConnection, public std::enable_shared_from_this<NicePeerConnection> {
 public:
  explicit NicePeerConnection(Settings s) : settings_(std::move(s)) {}
  ~NicePeerConnection() override;

  Status Init();

  Result<std::shared_ptr<StackChannel>> CreateDataChannel(const std::string& label, bool ordered) override;
  Result<SessionDescription> CreateOffer() override;
  Result<SessionDescription> CreateAnswer() override;
  Status SetLocalDescription(const SessionDescription& d) override;
  Status SetRemoteDescription(const SessionDescription& d) override;
  std::optional<SessionDescription> LocalDescription() const override;
  Status AddICECandidate(const sigwire::ICECandidate& c) override;
  void OnICECandidate(std::function<void(const sigwire::ICECandidate&)> fn) override {
    std::lock_guard lock(mu_);
    on_candidate_ = std::move(fn);
  }
  void OnConnectionStateChange(std::function<void(PeerState)> fn) override {
    std::lock_guard lock(mu_);
    on_state_ = std::move(fn);
  }
  void OnDataChannel(std::function<void(std::shared_ptr<StackChannel>)> fn) override {
    std::lock_guard lock(mu_);
    on_channel_ = std::move(fn);
  }
  void OnSelectedPairChange(std::function<void(const CandidatePair&)> fn) override {
    std::lock_guard lock(mu_);
    on_pair_ = std::move(fn);
  }
  std::vector<Fingerprint> LocalFingerprints() const override {
    return {Fingerprint{"sha-256", FingerprintSDPForm(cert_->fingerprint())}};
  }
  std::optional<Bytes> RemoteCertificate() const override {
    std::lock_guard lock(mu_);
    return remote_der_;
  }
  bool ICEStarted() const override {
    std::lock_guard lock(mu_);
    return gathering_;
  }
  std::optional<CandidatePair> SelectedPair() const override {
    std::lock_guard lock(mu_);
    return selected_;
  }
  StatsReport GetStats() const override;
  Status Close() override;
  void AwaitStopped() override {
    if (std::this_thread::get_id() == loop_id_) return;
    std::thread finished;
    {
      std::unique_lock lock(stop_->mu);
      stop_->cv.wait(lock, [&] { return stop_->done; });
      finished = std::move(stop_->thread);
    }
    // Joined, so the thread's own state (OpenSSL's per-thread data among it) is gone as well.
    if (finished.joinable()) finished.join();
  }

 private:
  // Runs fn on the loop thread later (never inside the calling function).
  void Post(std::function<void()> fn);
  void Drain();  // loop thread
  // Once the loop has ended: lets go of the ICE agent (its sockets), the relay shims and the
  // loop's context, while what the connection recorded stays readable.
  void ReleaseLoop();
  void Log(LogLevel level, std::string_view text) {
    if (settings_.log) settings_.log(level, text);
  }
  Status PrepareStream(bool controlling);
  Status ApplyRemoteLocked();
  void SetState(PeerState s);
  void FailConnection(const Error& why);

  // Loop-thread handlers.
  void OnRecv(ByteView data);
  void OnComponentState(guint state);
  void OnNewCandidate(const NiceCandidate* c);
  void OnSelectedPair(const CandidatePair& pair);
  void WidenSelectedBuffers();  // loop thread
  void OnGatheringDone();
  void StartDTLS();
  void ArmDTLSTimer();
  void SendDatagrams(std::vector<Bytes> out);
  bool SendLocked(guint stream, ByteView d);  // under send_mu_
  // out[from...] in as few calls to the ICE library as it takes; how many it took. Under send_mu_.
  std::size_t SendManyLocked(guint stream, const std::vector<Bytes>& out, std::size_t from);
  // The loop thread's datagrams of one event (a round of posted work) go out together at its end:
  // in one system call on a plain UDP pair.
  void BeginBatch() { ++batch_depth_; }
  void EndBatch();
  void FlushBatch();  // sends what the batch holds now
  void SendBatch(std::vector<Bytes>& out);
  // Those of one iteration of the loop (every datagram received on one wakeup, the posted work
  // with them) go out together just before the loop waits again, in the flush source's prepare.
  void JoinIterationBatch() {
    if (iteration_batch_) return;
    iteration_batch_ = true;
    BeginBatch();
  }
  void EndIterationBatch() {
    if (!iteration_batch_) return;
    iteration_batch_ = false;
    EndBatch();
  }
  void AttachFlushSource();
  void SendAllLocked(guint stream, std::vector<Bytes>& out, bool together);  // under send_mu_
  // Hands the datagrams to the kernel in one call when the selected pair is plain UDP; how many it
  // took care of (none otherwise). Loop thread, under send_mu_.
  std::size_t SendTogetherLocked(guint stream, const std::vector<Bytes>& out);
  void PathUsable();
  void SendSCTP(ByteView packet);
  void Monitor();
  void ArmMonitor();

  Clock& clock() const { return settings_.clock ? *settings_.clock : SystemClock(); }

  const Settings settings_;
  std::shared_ptr<const dtls::Certificate> cert_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  NiceAgent* agent_ = nullptr;                 // guarded by mu_ and send_mu_ once set up
  std::mutex send_mu_;                         // the packet path's hold on agent_
  // Datagrams of the handshake made before ICE had a pair to send them on (the peer's first
  // flight may arrive before this end's own checks succeeded); sent once it has one.
  std::vector<Bytes> unsent_;                  // guarded by send_mu_
  std::size_t unsent_bytes_ = 0;               // guarded by send_mu_
  bool path_usable_ = false;                   // guarded by send_mu_
  // The kernel segments one send into datagrams of a given size (UDP GSO); cleared for good once
  // it refuses to, on a kernel or device without it.
  bool segmenting_ = true;                     // guarded by send_mu_
  int batch_depth_ = 0;                        // loop thread
  bool iteration_batch_ = false;               // loop thread
  std::vector<Bytes> batch_;                   // loop thread
  std::vector<Bytes> sending_;                 // loop thread: the batch FlushBatch is sending
  bool flushing_batch_ = false;                // loop thread
  GSource* flush_source_ = nullptr;            // loop thread, once attached
  std::mutex post_mu_;                         // guards ctx_ (for Post), posted_, drain_scheduled_
  std::deque<std::function<void()>> posted_;
  bool drain_scheduled_ = false;
  std::atomic<std::thread::id> loop_id_{};   // the loop thread
  // Set by the loop thread once its loop has ended and it holds the connection no longer.
  struct StopState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread thread;  // the loop thread, until AwaitStopped joins it
    ~StopState() {
      if (thread.joinable()) thread.detach();  // nobody awaited it; it ends by itself
    }
  };
  std::shared_ptr<StopState> stop_ = std::make_shared<StopState>();
  std::vector<std::unique_ptr<TurnsShim>> shims_;

  mutable std::mutex mu_;
  guint stream_ = 0;                           // guarded by mu_
  bool controlling_ = false;                   // guarded by mu_
  bool gathering_ = false;                     // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
  std::string local_ufrag_, local_pwd_;        // guarded by mu_
  std::optional<SessionDescription> local_;    // guarded by mu_
  std::optional<MediaSection> remote_;         // guarded by mu_
  std::string local_setup_;                    // guarded by mu_
  std::vector<std::string> pending_remote_;    // candidate lines before the remote description
  std::size_t remote_candidates_ = 0;          // taken so far, waiting or applied; guarded by mu_
  std::vector<std::shared_ptr<sctp::Channel>> pending_channels_;  // before the association
  std::shared_ptr<sctp::Association> assoc_;   // guarded by mu_
  std::optional<Bytes> remote_der_;            // guarded by mu_
  std::optional<CandidatePair> selected_;      // guarded by mu_
  PeerState state_ = PeerState::kNew;          // guarded by mu_
  std::function<void(const sigwire::ICECandidate&)> on_candidate_;
  std::function<void(PeerState)> on_state_;
  std::function<void(const CandidatePair&)> on_pair_;
  std::function<void(std::shared_ptr<StackChannel>)> on_channel_;
  std::vector<NiceCandidate*> local_cands_;    // copies, for statistics; guarded by mu_
  std::atomic<std::uint64_t> bytes_sent_{0}, bytes_received_{0};
  std::atomic<std::uint64_t> packets_sent_{0}, packets_received_{0}, send_calls_{0};
  std::atomic<guint> send_stream_{0};          // stream_, for the packet path that takes no lock
  bool dtls_client_ = false;                   // guarded by mu_
  bool dtls_started_ = false;                  // loop thread
  MonoTime last_recv_{};                       // guarded by mu_
  MonoTime connecting_since_{};                // guarded by mu_
  bool ice_ready_ = false;                     // guarded by mu_
  int relays_configured_ = 0;                  // guarded by mu_
  std::shared_ptr<Timer> monitor_;             // guarded by mu_
  std::uint64_t session_id_ = 0;

  // The DTLS endpoint, used from the loop thread and from SCTP's timer threads.
  std::recursive_mutex dtls_mu_;
  std::unique_ptr<dtls::Endpoint> dtls_;        // guarded by dtls_mu_
  std::vector<Bytes> dtls_out_;                 // guarded by dtls_mu_
  GSource* dtls_timer_ = nullptr;               // loop thread
  dtls::Endpoint::Input feed_;                  // loop thread: OnRecv's, kept for its buffers
};

// Posted work waits in the connection's own queue, under its own lock, so the order and the
// hand-over between threads do not depend on GLib's (uninstrumented) locking; one idle source
// at a time drains the queue on the loop thread.
void NicePeerConnection::Post(std::function<void()> fn) {
  std::lock_guard lock(post_mu_);
  if (ctx_ == nullptr) return;
  posted_.push_back(std::move(fn));
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src,
      +[](gpointer p) -> gboolean {
        static_cast<NicePeerConnection*>(p)->Drain();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(src, ctx_);
  g_source_unref(src);
}

void NicePeerConnection::Drain() {
  JoinIterationBatch();
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard lock(post_mu_);
      if (posted_.empty()) {
        drain_scheduled_ = false;
        break;
      }
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
}

// A source that never dispatches: its prepare, the first of the iteration (it has the highest
// priority, and GLib prepares no source below one already ready), flushes the iteration's batch.
void NicePeerConnection::AttachFlushSource() {
  struct FlushSource {
    GSource source;
    NicePeerConnection* pc;
  };
  static GSourceFuncs funcs = {
      .prepare = +[](GSource* source, gint* timeout) -> gboolean {
        *timeout = -1;
        reinterpret_cast<FlushSource*>(source)->pc->EndIterationBatch();
        return FALSE;
      },
      .check = +[](GSource*) -> gboolean { return FALSE; },
      .dispatch = +[](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
      .finalize = nullptr,
      .closure_callback = nullptr,
      .closure_marshal = nullptr,
  };
  GSource* source = g_source_new(&funcs, sizeof(FlushSource));
  reinterpret_cast<FlushSource*>(source)->pc = this;
  g_source_set_priority(source, G_MININT);
  g_source_attach(source, ctx_);
  flush_source_ = source;
}

Status NicePeerConnection::Init() {
  auto cert = dtls::Certificate::Generate();
  if (!cert) return Fail(cert.error());
  cert_ = *cert;
  session_id_ = std::random_device{}() * 65536ull + std::random_device{}();
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  agent_ = nice_agent_new_full(ctx_, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
  if (agent_ == nullptr) return Fail(Error::New("transport: ice agent"));
  g_object_set(agent_, "upnp", FALSE, "ice-tcp", TRUE, "ice-udp", TRUE, "force-relay",
               settings_.relay_only ? TRUE : FALSE, "keepalive-conncheck", TRUE, NULL);

  // STUN: the first usable "stun" URL; libnice takes one server.
  for (const auto& server : settings_.ice_servers) {
    for (const auto& url : server.urls) {
      auto u = relayplan::ParseICEURL(url);
      if (!u) return Fail(u.error());
    }
  }
  bool stun_set = false;
  for (const auto& server : settings_.ice_servers) {
    for (const auto& url : server.urls) {
      auto u = relayplan::ParseICEURL(url);
      if (u->scheme != "stun" || stun_set) continue;
      if (auto ip = ResolveIP(u->host)) {
        g_object_set(agent_, "stun-server", ip->c_str(), "stun-server-port", static_cast<guint>(u->port), NULL);
        stun_set = true;
      }
    }
  }

  auto weak = weak_from_this();
  // libnice may emit its signals on the thread of the call that caused them, while that call
  // holds this connection's lock: the handlers only queue work for the loop thread.
  g_signal_connect(agent_, "component-state-changed",
                   G_CALLBACK((+[](NiceAgent*, guint, guint, guint state, gpointer self) {
                     auto* pc = static_cast<NicePeerConnection*>(self);
                     pc->Post([pc, state] { pc->OnComponentState(state); });
                   })),
                   this);
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK((+[](NiceAgent*, NiceCandidate* c, gpointer self) {
                     auto* pc = static_cast<NicePeerConnection*>(self);
                     std::shared_ptr<NiceCandidate> copy(nice_candidate_copy(c), nice_candidate_free);
                     pc->Post([pc, copy] { pc->OnNewCandidate(copy.get()); });
                   })),
                   this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK((+[](NiceAgent*, guint, gpointer self) {
                     auto* pc = static_cast<NicePeerConnection*>(self);
                     pc->Post([pc] { pc->OnGatheringDone(); });
                   })),
                   this);
  g_signal_connect(agent_, "new-selected-pair-full",
                   G_CALLBACK((+[](NiceAgent*, guint, guint, NiceCandidate* l, NiceCandidate* r, gpointer self) {
                     auto* pc = static_cast<NicePeerConnection*>(self);
                     auto pair = CandidatePair{ToCandidate(l, "local"), ToCandidate(r, "remote")};
                     pc->Post([pc, pair] { pc->OnSelectedPair(pair); });
                   })),
                   this);
  std::thread loop_thread([self = shared_from_this(), stop = stop_]() mutable {
    g_main_context_push_thread_default(self->ctx_);
    self->AttachFlushSource();
    g_main_loop_run(self->loop_);
    self->EndIterationBatch();  // what the last iteration made
    g_main_context_pop_thread_default(self->ctx_);
    self->ReleaseLoop();
    self.reset();  // the last reference frees the connection here
    std::lock_guard lock(stop->mu);
    stop->done = true;
    stop->cv.notify_all();
  });
  loop_id_ = loop_thread.get_id();
  {
    std::lock_guard lock(stop_->mu);
    stop_->thread = std::move(loop_thread);
  }
  return Ok();
}

Status NicePeerConnection::PrepareStream(bool controlling) {
  // Under mu_.
  if (stream_ != 0) return Ok();
  controlling_ = controlling;
  g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, NULL);
  if (settings_.include_loopback) {
    GList* ips = nice_interfaces_get_local_ips(TRUE);
    for (GList* i = ips; i; i = i->next) {
      std::string ip = static_cast<const char*>(i->data);
      if (Lower(ip).rfind("fe80", 0) == 0) continue;
      NiceAddress addr;
      if (nice_address_set_from_string(&addr, ip.c_str())) nice_agent_add_local_address(agent_, &addr);
    }
    g_list_free_full(ips, g_free);
  }
  stream_ = nice_agent_add_stream(agent_, 1);
  if (stream_ == 0) return Fail(Error::New("transport: ice stream"));
  send_stream_ = stream_;
  nice_agent_set_stream_name(agent_, stream_, "application");
  if (settings_.port_min != 0 || settings_.port_max != 0) {
    nice_agent_set_port_range(agent_, stream_, 1, settings_.port_min, settings_.port_max);
  }
  local_ufrag_ = RandomIceString(16);
  local_pwd_ = RandomIceString(24);
  nice_agent_set_local_credentials(agent_, stream_, local_ufrag_.c_str(), local_pwd_.c_str());
  for (const auto& server : settings_.ice_servers) {
    for (const auto& url : server.urls) {
      auto u = relayplan::ParseICEURL(url);
      if (!u || (u->scheme != "turn" && u->scheme != "turns")) continue;
      std::string ip;
      guint port = u->port;
      NiceRelayType type = u->transport == "udp" ? NICE_RELAY_TYPE_TURN_UDP : NICE_RELAY_TYPE_TURN_TCP;
      if (u->scheme == "turns") {
        // TURN over TLS: the stream dialer makes the TLS connection; the agent sees TURN over TCP.
        if (!settings_.stream_dialer || u->transport != "tcp") continue;
        auto shim = TurnsShim::Start(settings_.stream_dialer, relayplan::Endpoint(*u), settings_.log);
        if (!shim) return Fail(shim.error());
        ip = "127.0.0.1";
        port = (*shim)->port();
        shims_.push_back(std::move(*shim));
      } else {
        auto resolved = ResolveIP(u->host);
        if (!resolved) continue;
        ip = *resolved;
      }
      if (nice_agent_set_relay_info(agent_, stream_, 1, ip.c_str(), port, server.username.c_str(),
                                    server.credential.data(), type)) {
        ++relays_configured_;
      }
    }
  }
  nice_agent_attach_recv(agent_, stream_, 1, ctx_,
                         +[](NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
                           auto* pc = static_cast<NicePeerConnection*>(self);
                           pc->JoinIterationBatch();
                           pc->OnRecv(ByteView(reinterpret_cast<const std::byte*>(buf), len));
                         },
                         this);
  return Ok();
}

Result<std::shared_ptr<StackChannel>> NicePeerConnection::CreateDataChannel(const std::string& label, bool ordered) {
  std::shared_ptr<sctp::Association> assoc;
  auto ch = std::make_shared<sctp::Channel>(label, ordered);
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrClosedPC());
    assoc = assoc_;
    if (!assoc) pending_channels_.push_back(ch);
  }
  if (assoc) {
    if (Status st = assoc->Adopt(ch); !st) return Fail(st.error());
  }
  return std::shared_ptr<StackChannel>(ch);
}

Result<SessionDescription> NicePeerConnection::CreateOffer() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrClosedPC());
  if (remote_) return Fail(ErrState());
  if (Status st = PrepareStream(true); !st) return Fail(st.error());
  MediaSection m;
  m.ufrag = local_ufrag_;
  m.pwd = local_pwd_;
  m.fingerprint = cert_->fingerprint();
  m.setup = "actpass";
  m.max_message_size = sctp::kMaxMessageBytes;
  return SessionDescription{"offer", WriteSDP(m, session_id_)};
}

Result<SessionDescription> NicePeerConnection::CreateAnswer() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrClosedPC());
  if (!remote_ || controlling_) return Fail(ErrState());
  MediaSection m;
  m.ufrag = local_ufrag_;
  m.pwd = local_pwd_;
  m.fingerprint = cert_->fingerprint();
  // The answerer takes the DTLS client role unless the offer insists on being the client.
  m.setup = remote_->setup == "active" ? "passive" : "active";
  m.mid = remote_->mid;
  m.max_message_size = sctp::kMaxMessageBytes;
  return SessionDescription{"answer", WriteSDP(m, session_id_)};
}

Status NicePeerConnection::SetLocalDescription(const SessionDescription& d) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrClosedPC());
  auto m = ParseSDP(d.sdp);
  if (!m) return Fail(m.error());
  if (stream_ == 0 || m->ufrag != local_ufrag_ || m->pwd != local_pwd_) return Fail(ErrState());
  if ((d.type == "offer") != controlling_ || (d.type != "offer" && d.type != "answer")) return Fail(ErrState());
  local_ = d;
  local_setup_ = m->setup;
  if (d.type == "answer") dtls_client_ = m->setup == "active";
  if (!gathering_) {
    gathering_ = true;
    connecting_since_ = clock().Monotonic();
    if (!nice_agent_gather_candidates(agent_, stream_)) return Fail(Error::New("transport: gather candidates"));
  }
  return ApplyRemoteLocked();
}

Status NicePeerConnection::SetRemoteDescription(const SessionDescription& d) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrClosedPC());
  if (d.type != "offer" && d.type != "answer") return Fail(ErrBadSDP());
  auto m = ParseSDP(d.sdp);
  if (!m) return Fail(m.error());
  if (remote_) return Fail(ErrState());  // renegotiation is not supported: a new generation is a new connection
  if (m->candidates.size() > kMaxRemoteCandidates - std::min(remote_candidates_, kMaxRemoteCandidates)) {
    return Fail(ErrTooManyCandidates());
  }
  if (d.type == "offer") {
    if (stream_ != 0) return Fail(ErrState());
    if (Status st = PrepareStream(false); !st) return Fail(st.error());
  } else {
    if (!controlling_ || !local_) return Fail(ErrState());
    if (m->setup == "actpass") return Fail(ErrBadSDP().Because(Error::New("answer with setup actpass")));
    dtls_client_ = m->setup == "passive";
  }
  remote_ = std::move(*m);
  remote_candidates_ += remote_->candidates.size();
  for (const auto& c : remote_->candidates) pending_remote_.push_back(c);
  return ApplyRemoteLocked();
}

Status NicePeerConnection::ApplyRemoteLocked() {
  // Under mu_: runs once both descriptions are there.
  if (!remote_ || !local_) return Ok();
  if (!assoc_) {
    std::weak_ptr<NicePeerConnection> weak = weak_from_this();
    sctp::Association::Hooks hooks;
    hooks.send = [weak](ByteView packet) {
      if (auto self = weak.lock()) self->SendSCTP(packet);
    };
    hooks.post = [weak](std::function<void()> fn) {
      if (auto self = weak.lock()) self->Post(std::move(fn));
    };
    hooks.on_channel = [weak](std::shared_ptr<sctp::Channel> ch) {
      auto self = weak.lock();
      if (!self) return;
      std::function<void(std::shared_ptr<StackChannel>)> fn;
      {
        std::lock_guard lock(self->mu_);
        fn = self->on_channel_;
      }
      if (fn) fn(ch);
    };
    hooks.on_established = [] {};
    hooks.on_fail = [weak](const Error& why) {
      if (auto self = weak.lock()) self->FailConnection(why);
    };
    auto keep = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.keep_alive_interval);
    auto assoc = sctp::Association::New(dtls_client_, 5000, remote_->sctp_port, remote_->max_message_size, keep, hooks);
    if (!assoc) return Fail(assoc.error());
    assoc_ = *assoc;
    for (auto& ch : pending_channels_) (void)assoc_->Adopt(ch);
    pending_channels_.clear();
    auto self = shared_from_this();
    bool client = dtls_client_;
    Bytes expected = remote_->fingerprint;
    {
      std::lock_guard dlock(dtls_mu_);
      dtls_ = std::make_unique<dtls::Endpoint>(cert_, client, expected, [this](Bytes d) {
        dtls_out_.push_back(std::move(d));
      });
    }
    // Only now may ICE answer the peer's checks, so what the peer sends once they succeed meets
    // the endpoint.
    nice_agent_set_remote_credentials(agent_, stream_, remote_->ufrag.c_str(), remote_->pwd.c_str());
    ArmMonitor();
  }
  std::vector<std::string> lines = std::move(pending_remote_);
  pending_remote_.clear();
  GSList* list = nullptr;
  for (const auto& line : lines) {
    std::string sdp_line = "a=" + line;
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, sdp_line.c_str());
    if (c != nullptr) list = g_slist_append(list, c);
  }
  if (list != nullptr) {
    nice_agent_set_remote_candidates(agent_, stream_, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }
  if (state_ == PeerState::kNew) {
    Post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->SetState(PeerState::kConnecting);
    });
  }
  return Ok();
}

std::optional<SessionDescription> NicePeerConnection::LocalDescription() const {
  std::lock_guard lock(mu_);
  return local_;
}

Status NicePeerConnection::AddICECandidate(const sigwire::ICECandidate& c) {
  if (c.Candidate.empty()) return Ok();  // end of candidates
  auto line = ParseCandidateLine(c.Candidate);
  if (!line) return Fail(line.error());
  if (IsMDNSAddress(line->address)) return Ok();
  if (line->component != 1) return Ok();
  std::string text = c.Candidate.substr(0, 2) == "a=" ? c.Candidate.substr(2) : c.Candidate;
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrClosedPC());
  if (c.UsernameFragment.has_value() && remote_ && c.UsernameFragment.value() != remote_->ufrag) return Ok();
  // A real peer has a few candidates per connection; one that sends without end would make the
  // wait for the description, and then the ICE agent's list, grow as long as it sends.
  if (remote_candidates_ >= kMaxRemoteCandidates) return Fail(ErrTooManyCandidates());
  ++remote_candidates_;
  pending_remote_.push_back(text);
  return ApplyRemoteLocked();
}

void NicePeerConnection::SetState(PeerState s) {
  std::function<void(PeerState)> fn;
  {
    std::lock_guard lock(mu_);
    std::optional<PeerState> next = PeerTransition(state_, s);
    if (!next) return;
    state_ = *next;
    fn = on_state_;
  }
  if (fn) fn(s);
}

void NicePeerConnection::FailConnection(const Error& why) {
  Log(LogLevel::kWarn, why.Text());
  std::shared_ptr<sctp::Association> assoc;
  {
    std::lock_guard lock(mu_);
    assoc = assoc_;
  }
  if (assoc) assoc->Close();
  SetState(PeerState::kFailed);
}

void NicePeerConnection::OnComponentState(guint state) {
  if (state == NICE_COMPONENT_STATE_READY || state == NICE_COMPONENT_STATE_CONNECTED) {
    {
      std::lock_guard lock(mu_);
      ice_ready_ = true;
      last_recv_ = clock().Monotonic();
    }
    PathUsable();
    StartDTLS();
  } else if (state == NICE_COMPONENT_STATE_FAILED) {
    // With trickle, libnice may give up before a late candidate arrives; the monitor's deadline
    // decides instead.
    Log(LogLevel::kDebug, "ice component failed");
  }
}

void NicePeerConnection::StartDTLS() {
  if (dtls_started_) return;
  std::vector<Bytes> out;
  Status st = Ok();
  {
    std::lock_guard dlock(dtls_mu_);
    if (!dtls_) return;
    dtls_started_ = true;
    st = dtls_->Start();
    out = std::move(dtls_out_);
    dtls_out_.clear();
  }
  SendDatagrams(std::move(out));
  if (!st) {
    FailConnection(st.error());
    return;
  }
  ArmDTLSTimer();
}

void NicePeerConnection::ArmDTLSTimer() {
  if (dtls_timer_ != nullptr) {
    g_source_destroy(dtls_timer_);
    g_source_unref(dtls_timer_);
    dtls_timer_ = nullptr;
  }
  std::optional<std::chrono::milliseconds> due;
  {
    std::lock_guard dlock(dtls_mu_);
    if (dtls_) due = dtls_->NextTimeout();
  }
  if (!due) return;
  dtls_timer_ = g_timeout_source_new(static_cast<guint>(std::max<long>(due->count(), 1)));
  g_source_set_callback(
      dtls_timer_,
      +[](gpointer p) -> gboolean {
        auto* self = static_cast<NicePeerConnection*>(p);
        std::vector<Bytes> out;
        Status st = Ok();
        {
          std::lock_guard dlock(self->dtls_mu_);
          if (self->dtls_) st = self->dtls_->HandleTimeout();
          out = std::move(self->dtls_out_);
          self->dtls_out_.clear();
        }
        self->SendDatagrams(std::move(out));
        g_source_unref(self->dtls_timer_);
        self->dtls_timer_ = nullptr;
        if (!st) {
          self->FailConnection(st.error());
          return G_SOURCE_REMOVE;
        }
        self->ArmDTLSTimer();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(dtls_timer_, ctx_);
}

// Takes no lock of the connection's: SCTP's timer threads come here holding SCTP's own locks.
// Until ICE has had a usable pair, a datagram it cannot send yet is kept (a handshake flight is a
// few) and goes out with the pair, instead of waiting for the handshake's retransmission a second
// later.
void NicePeerConnection::SendDatagrams(std::vector<Bytes> out) {
  if (std::this_thread::get_id() == loop_id_.load() && batch_depth_ > 0) {
    for (auto& d : out) batch_.push_back(std::move(d));
    // A batch that fills a segmented send goes out at once: held to the wakeup's end, the
    // acknowledgements of a long wakeup reach the peer late and in one burst, and the peer's
    // window stalls meanwhile.
    if (batch_.size() >= kBatchFlushDatagrams) FlushBatch();
    return;
  }
  guint stream = send_stream_.load();
  if (stream == 0) return;
  std::lock_guard lock(send_mu_);
  if (agent_ == nullptr) return;
  SendAllLocked(stream, out, false);
}

void NicePeerConnection::EndBatch() {
  if (--batch_depth_ > 0 || batch_.empty()) return;
  FlushBatch();
}

// The batch's datagrams go back to the DTLS endpoint once sent, so its next records are written
// into their buffers; the batch keeps its room.
void NicePeerConnection::FlushBatch() {
  if (flushing_batch_) {
    std::vector<Bytes> out = std::move(batch_);
    batch_.clear();
    SendBatch(out);
    return;
  }
  flushing_batch_ = true;
  sending_.swap(batch_);
  SendBatch(sending_);
  {
    std::lock_guard dlock(dtls_mu_);
    if (dtls_) dtls_->Recycle(sending_);
  }
  sending_.clear();
  flushing_batch_ = false;
}

void NicePeerConnection::SendBatch(std::vector<Bytes>& out) {
  guint stream = send_stream_.load();
  if (stream == 0) return;
  std::lock_guard lock(send_mu_);
  if (agent_ == nullptr) return;
  SendAllLocked(stream, out, true);
}

std::size_t NicePeerConnection::SendTogetherLocked(guint stream, const std::vector<Bytes>& out) {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent_, stream, 1, &local, &remote) || local == nullptr || remote == nullptr ||
      local->transport != NICE_CANDIDATE_TRANSPORT_UDP || local->type == NICE_CANDIDATE_TYPE_RELAYED) {
    return 0;
  }
  GSocket* socket = nice_agent_get_selected_socket(agent_, stream, 1);
  if (socket == nullptr) return 0;
  std::size_t done = 0;
  if (g_socket_get_socket_type(socket) == G_SOCKET_TYPE_DATAGRAM) {
    sockaddr_storage to{};
    nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&to));
    const socklen_t to_len = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const int fd = g_socket_get_fd(socket);
    done = SendUDP(fd, to, to_len, out, 0, out.size(), segmenting_, bytes_sent_, &send_calls_);
    packets_sent_ += done;
  }
  g_object_unref(socket);
  return done;
}

void NicePeerConnection::SendAllLocked(guint stream, std::vector<Bytes>& out, bool together) {
  std::size_t first = 0;
  if (together && path_usable_ && out.size() > 1) first = SendTogetherLocked(stream, out);
  // What the socket did not take at once (a relayed or TCP pair): to the ICE library in one call,
  // which frames each datagram for its pair; what it refuses goes one by one below.
  if (together && path_usable_ && out.size() - first > 1) first += SendManyLocked(stream, out, first);
  for (std::size_t i = first; i < out.size(); ++i) {
    Bytes& d = out[i];
    if (path_usable_) {
      (void)SendLocked(stream, d);
    } else if (!unsent_.empty() || !SendLocked(stream, d)) {
      if (unsent_.size() < kMaxUnsentDatagrams && unsent_bytes_ + d.size() <= kMaxUnsentBytes) {
        unsent_bytes_ += d.size();
        unsent_.push_back(std::move(d));
      }
    }
  }
}

std::size_t NicePeerConnection::SendManyLocked(guint stream, const std::vector<Bytes>& out, std::size_t from) {
  constexpr std::size_t kPerCall = 64;
  GOutputVector vectors[kPerCall];
  NiceOutputMessage messages[kPerCall];
  std::size_t done = from;
  while (done < out.size()) {
    const std::size_t n = std::min(kPerCall, out.size() - done);
    for (std::size_t i = 0; i < n; ++i) {
      const Bytes& d = out[done + i];
      vectors[i] = GOutputVector{d.data(), d.size()};
      messages[i] = NiceOutputMessage{&vectors[i], 1};
    }
    const gint r = nice_agent_send_messages_nonblocking(agent_, stream, 1, messages, static_cast<guint>(n), nullptr,
                                                        nullptr);
    ++send_calls_;
    if (r <= 0) break;
    for (gint i = 0; i < r; ++i) bytes_sent_ += out[done + static_cast<std::size_t>(i)].size();
    packets_sent_ += static_cast<std::uint64_t>(r);
    done += static_cast<std::size_t>(r);
    if (static_cast<std::size_t>(r) < n) break;
  }
  return done - from;
}

bool NicePeerConnection::SendLocked(guint stream, ByteView d) {
  if (nice_agent_send(agent_, stream, 1, static_cast<guint>(d.size()), reinterpret_cast<const gchar*>(d.data())) < 0) {
    return false;
  }
  bytes_sent_ += d.size();
  ++packets_sent_;
  ++send_calls_;
  return true;
}

// ICE has a pair: what could not be sent yet goes out on it, in order.
void NicePeerConnection::PathUsable() {
  guint stream = send_stream_.load();
  if (stream == 0) return;
  std::lock_guard lock(send_mu_);
  if (agent_ == nullptr || path_usable_) return;
  std::size_t sent = 0;
  while (sent < unsent_.size() && SendLocked(stream, unsent_[sent])) ++sent;
  // Still refused: the rest waits for the next sign of a pair.
  for (std::size_t i = 0; i < sent; ++i) unsent_bytes_ -= unsent_[i].size();
  unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<std::ptrdiff_t>(sent));
  path_usable_ = unsent_.empty();
}

void NicePeerConnection::SendSCTP(ByteView packet) {
  // The loop thread's packet joins its batch straight from the endpoint's output, with no
  // vector of its own on the way.
  if (std::this_thread::get_id() == loop_id_.load() && batch_depth_ > 0) {
    {
      std::lock_guard dlock(dtls_mu_);
      if (!dtls_ || !dtls_->connected()) return;
      (void)dtls_->Write(packet);
      for (auto& d : dtls_out_) batch_.push_back(std::move(d));
      dtls_out_.clear();
    }
    if (batch_.size() >= kBatchFlushDatagrams) FlushBatch();
    return;
  }
  std::vector<Bytes> out;
  {
    std::lock_guard dlock(dtls_mu_);
    if (!dtls_ || !dtls_->connected()) return;
    (void)dtls_->Write(packet);
    out = std::move(dtls_out_);
    dtls_out_.clear();
  }
  SendDatagrams(std::move(out));
}

// Once per datagram, so each lock is taken once: the connection's for the time heard, the state
// and the association, the endpoint's for the records and whether it is connected.
void NicePeerConnection::OnRecv(ByteView data) {
  bytes_received_ += data.size();
  ++packets_received_;
  std::shared_ptr<sctp::Association> assoc;
  bool reported_connected;
  {
    std::lock_guard lock(mu_);
    last_recv_ = clock().Monotonic();
    // Heard again: connecting, unreported, until SetState below reports connected again.
    if (state_ == PeerState::kDisconnected) state_ = PeerTransition(state_, PeerState::kConnecting).value_or(state_);
    reported_connected = state_ == PeerState::kConnected;
    assoc = assoc_;
  }
  if (!dtls_started_) StartDTLS();  // the peer's ClientHello may come before our READY
  // The loop thread's one Input, its record buffers reused from datagram to datagram: taken
  // for this datagram and given back at the end, so nothing this call sets off can overwrite it.
  struct Borrowed {
    dtls::Endpoint::Input& home;
    dtls::Endpoint::Input in;
    ~Borrowed() { home = std::move(in); }
  } borrowed{feed_, std::move(feed_)};
  dtls::Endpoint::Input* in = &borrowed.in;
  Status fed = Ok();
  std::vector<Bytes> out;
  std::optional<Bytes> peer_der;
  bool connected;
  {
    std::lock_guard dlock(dtls_mu_);
    if (!dtls_) return;
    fed = dtls_->Feed(data, *in);
    if (!dtls_out_.empty()) {
      out = std::move(dtls_out_);
      dtls_out_.clear();
    }
    // Only a certificate that matched the announced fingerprint counts as the peer's.
    if (fed && in->connected) peer_der = dtls_->peer_der();
    connected = dtls_->connected();
  }
  if (!out.empty()) SendDatagrams(std::move(out));
  if (peer_der) {
    std::lock_guard lock(mu_);
    if (!remote_der_) remote_der_ = peer_der;
  }
  if (!fed) {
    FailConnection(fed.error());
    return;
  }
  if (!assoc) {
    // The association is made before the endpoint; one made while this datagram was read is used.
    std::lock_guard lock(mu_);
    assoc = assoc_;
  }
  if (in->connected) {
    ArmDTLSTimer();
    if (assoc) {
      if (Status st = assoc->Connect(); !st) {
        FailConnection(st.error());
        return;
      }
    }
    SetState(PeerState::kConnected);
  } else if (!connected && !dtls_timer_) {
    ArmDTLSTimer();  // the handshake goes on: its retransmission timer (none once connected)
  }
  if (connected && !reported_connected) SetState(PeerState::kConnected);
  if (assoc) {
    for (std::size_t i = 0; i < in->records; ++i) assoc->Input(in->app[i]);
  }
  if (in->closed) FailConnection(Error::New("transport: dtls closed by the peer"));
}

void NicePeerConnection::OnNewCandidate(const NiceCandidate* c) {
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent_, const_cast<NiceCandidate*>(c));
  std::string line = sdp != nullptr ? sdp : "";
  g_free(sdp);
  std::string ufrag;
  std::function<void(const sigwire::ICECandidate&)> fn;
  {
    std::lock_guard lock(mu_);
    local_cands_.push_back(nice_candidate_copy(c));
    if (closed_ || line.empty()) return;
    ufrag = local_ufrag_;
    fn = on_candidate_;
  }
  if (fn) fn(CandidateInit(line, ufrag));
}

// libnice reports no allocation error of its own: gathering that ends without a relay candidate
// while relays were configured is the stack's relay-allocation failure.
void NicePeerConnection::OnGatheringDone() {
  bool relayed = false;
  int relays;
  {
    std::lock_guard lock(mu_);
    relays = relays_configured_;
    for (const NiceCandidate* c : local_cands_) relayed = relayed || c->type == NICE_CANDIDATE_TYPE_RELAYED;
  }
  if (relays > 0 && !relayed) Log(LogLevel::kWarn, "turn: failed to allocate a relay candidate");
}

void NicePeerConnection::OnSelectedPair(const CandidatePair& pair) {
  std::function<void(const CandidatePair&)> fn;
  {
    std::lock_guard lock(mu_);
    selected_ = pair;
    fn = on_pair_;
  }
  WidenSelectedBuffers();
  PathUsable();
  if (fn) fn(pair);
}

// Every datagram of the session now goes through the selected pair's socket. The system's default
// buffers hold about a hundred of them (each costs a page-sized buffer in the kernel): when the
// loop thread is kept from reading for a few milliseconds a window's worth overflows the receive
// buffer, and a full send buffer drops what the loop hands it; each loss halves SCTP's
// congestion window.
void NicePeerConnection::WidenSelectedBuffers() {
  const guint stream = send_stream_.load();
  if (stream == 0) return;
  std::lock_guard lock(send_mu_);
  if (agent_ == nullptr) return;
  GSocket* socket = nice_agent_get_selected_socket(agent_, stream, 1);
  if (socket == nullptr) return;
  if (g_socket_get_socket_type(socket) == G_SOCKET_TYPE_DATAGRAM) {
    const int fd = g_socket_get_fd(socket);
    const int size = kSelectedSocketBufferBytes;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  g_object_unref(socket);
}

void NicePeerConnection::ArmMonitor() {
  // Under mu_.
  auto step = std::min(settings_.disconnected_timeout, settings_.keep_alive_interval) / 2;
  if (step <= Duration(0)) step = std::chrono::milliseconds(250);
  std::weak_ptr<NicePeerConnection> weak = weak_from_this();
  monitor_ = clock().AfterFunc(step, [weak] {
    if (auto self = weak.lock()) {
      self->Post([weak] {
        if (auto s = weak.lock()) s->Monitor();
      });
    }
  });
}

// A connected path that stays silent (SCTP heartbeats keep a live one busy at the keep-alive
// interval) is disconnected after the disconnected time-out and failed after the failed time-out
// more. A connection that never connects fails once both time-outs have passed since ICE began,
// so a peer that stalls the handshake cannot hold the connection open. Each round also runs the
// association's stall watch.
void NicePeerConnection::Monitor() {
  std::optional<PeerState> next;
  std::optional<Error> fail;
  {
    std::lock_guard lock(mu_);
    if (closed_ || state_ == PeerState::kFailed) return;
    MonoTime now = clock().Monotonic();
    Duration limit = settings_.disconnected_timeout + settings_.failed_timeout;
    if (state_ == PeerState::kConnected || state_ == PeerState::kDisconnected) {
      Duration silent = now - last_recv_;
      if (silent >= limit) {
        fail = ErrTimeout();
      } else if (silent >= settings_.disconnected_timeout && state_ == PeerState::kConnected) {
        next = PeerState::kDisconnected;
      }
    } else if (now - connecting_since_ >= limit) {
      fail = ErrTimeout();
    }
    if (!fail) ArmMonitor();
  }
  if (fail) {
    FailConnection(*fail);
    return;
  }
  if (next) SetState(*next);
  // The association's own watch for data SCTP stopped retransmitting, once per round.
  std::shared_ptr<sctp::Association> assoc;
  {
    std::lock_guard lock(mu_);
    assoc = assoc_;
  }
  if (assoc) assoc->WatchProgress();
}

StatsReport NicePeerConnection::GetStats() const {
  StatsReport report;
  std::lock_guard lock(mu_);
  for (const NiceCandidate* c : local_cands_) {
    Candidate cand = ToCandidate(c, "local");
    report[cand.id] = StatsEntry{.type = std::string(StatsTypeText(StatsType::kLocalCandidate)), .id = cand.id,
                                 .candidate_type = cand.type};
  }
  if (stream_ != 0 && agent_ != nullptr) {
    GSList* remotes = nice_agent_get_remote_candidates(agent_, stream_, 1);
    for (GSList* i = remotes; i; i = i->next) {
      Candidate cand = ToCandidate(static_cast<NiceCandidate*>(i->data), "remote");
      report[cand.id] = StatsEntry{.type = std::string(StatsTypeText(StatsType::kRemoteCandidate)), .id = cand.id,
                                   .candidate_type = cand.type};
    }
    g_slist_free_full(remotes, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }
  if (selected_) {
    for (const Candidate* c : {&selected_->local, &selected_->remote}) {
      bool local = c == &selected_->local;
      if (report.count(c->id) == 0) {
        const StatsType type = local ? StatsType::kLocalCandidate : StatsType::kRemoteCandidate;
        report[c->id] = StatsEntry{.type = std::string(StatsTypeText(type)), .id = c->id,
                                   .candidate_type = c->type};
      }
    }
    // The data path's round-trip time as SCTP measures it stands for the pair's.
    double rtt = assoc_ ? assoc_->SmoothedRTTMs() / 1000.0 : 0;
    std::string id = "pair-" + selected_->local.id + "-" + selected_->remote.id;
    const PairState pair = state_ == PeerState::kFailed ? PairState::kFailed : PairState::kSucceeded;
    report[id] = StatsEntry{.type = std::string(StatsTypeText(StatsType::kCandidatePair)), .id = id,
                            .state = std::string(PairStateText(pair)),
                            .nominated = true, .local_candidate_id = selected_->local.id,
                            .remote_candidate_id = selected_->remote.id, .current_round_trip_time = rtt,
                            .bytes_sent = bytes_sent_.load(), .bytes_received = bytes_received_.load(),
                            .packets_sent = packets_sent_.load(), .packets_received = packets_received_.load(),
                            .send_calls = send_calls_.load()};
  }
  return report;
}

// How long the release of a relay allocation waits for the relay at close: over UDP 100 ms, then
// twice as long for each of two resends (700 ms in all); over TCP or TLS 700 ms.
constexpr guint kReleaseFirstWaitMs = 100;
constexpr guint kReleaseRetransmissions = 2;
constexpr guint kReleaseReliableWaitMs = 700;

// Close never waits for the loop thread: a handler may be blocked on its owner's lock while the
// owner closes under that lock. The loop ends after the work already queued, and the last
// reference (the loop thread holds one while it runs) frees the rest.
Status NicePeerConnection::Close() {
  std::shared_ptr<sctp::Association> assoc;
  std::vector<std::shared_ptr<sctp::Channel>> pending;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    assoc = assoc_;
    pending.swap(pending_channels_);
    if (monitor_) monitor_->Stop();
  }
  if (assoc) assoc->Close();
  for (auto& ch : pending) (void)ch->Close();
  std::vector<Bytes> out;
  {
    std::lock_guard dlock(dtls_mu_);
    if (dtls_) dtls_->Shutdown();
    out = std::move(dtls_out_);
    dtls_out_.clear();
  }
  SendDatagrams(std::move(out));
  for (auto& shim : shims_) shim->Stop();
  std::weak_ptr<NicePeerConnection> weak = weak_from_this();
  GMainLoop* loop = loop_;
  NiceAgent* agent = agent_;
  // Quit from inside the loop (a quit before the thread entered g_main_loop_run would be lost),
  // once the ICE agent has released its relay allocations, or after two seconds at most.
  //
  // The release of an allocation waits for the relay's answer, and while it waits the agent (and
  // every socket of it) stays alive: a loop that ended before it gave up would never let the
  // agent go. A relay that is gone, stopped or unreachable never answers, so the release gives
  // up well within the limit; a live relay answers in a round trip.
  Post([weak, loop, agent] {
    if (auto self = weak.lock()) self->SetState(PeerState::kClosed);
    g_object_set(agent, "stun-initial-timeout", kReleaseFirstWaitMs, "stun-max-retransmissions",
                 kReleaseRetransmissions, "stun-reliable-timeout", kReleaseReliableWaitMs, NULL);
    nice_agent_close_async(
        agent, +[](GObject*, GAsyncResult*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }, loop);
    GSource* limit = g_timeout_source_new_seconds(2);
    g_source_set_callback(
        limit,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    g_source_attach(limit, g_main_loop_get_context(loop));
    g_source_unref(limit);
  });
  return Ok();
}

// Every caller that could still reach the agent off the loop thread checks closed_ under mu_
// first, except the packet path, which holds send_mu_; the loop's context goes with Post's lock.
void NicePeerConnection::ReleaseLoop() {
  if (flush_source_ != nullptr) {
    g_source_destroy(flush_source_);
    g_source_unref(flush_source_);
    flush_source_ = nullptr;
  }
  if (dtls_timer_ != nullptr) {
    g_source_destroy(dtls_timer_);
    g_source_unref(dtls_timer_);
    dtls_timer_ = nullptr;
  }
  for (auto& shim : shims_) shim->Stop();
  shims_.clear();
  NiceAgent* agent;
  {
    std::lock_guard lock(mu_);
    std::lock_guard send_lock(send_mu_);
    agent = agent_;
    agent_ = nullptr;
  }
  if (agent != nullptr) {
    g_signal_handlers_disconnect_by_data(agent, this);
    if (stream_ != 0) nice_agent_attach_recv(agent, stream_, 1, ctx_, nullptr, nullptr);
    g_object_unref(agent);
  }
  GMainContext* ctx;
  std::deque<std::function<void()>> unrun;  // dropped outside the lock
  {
    std::lock_guard lock(post_mu_);
    ctx = ctx_;
    ctx_ = nullptr;
    unrun.swap(posted_);
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  loop_ = nullptr;
  if (ctx != nullptr) g_main_context_unref(ctx);
}

NicePeerConnection::~NicePeerConnection() {
  // The loop has ended and released what it ran on (its thread held a reference until then), or
  // it never ran.
  ReleaseLoop();
  for (NiceCandidate* c : local_cands_) nice_candidate_free(c);
}

}  // namespace

Result<std::shared_ptr<PeerConnection>> PeerConnection::New(Settings settings) {
  if (settings.port_max != 0 && settings.port_max < settings.port_min) return Fail(Error::New("invalid port"));
  auto pc = std::make_shared<NicePeerConnection>(std::move(settings));
  if (Status st = pc->Init(); !st) return Fail(st.error());
  return std::shared_ptr<PeerConnection>(pc);
}

namespace {

// The end of the run of datagrams from `from` that one segmented send can carry: all of the first
// one's size, but the last, which may be shorter.
std::size_t SegmentRunEnd(const std::vector<Bytes>& out, std::size_t from, std::size_t to_end) {
  const std::size_t size = out[from].size();
  std::size_t end = from + 1, total = size;
  while (end < to_end && end - from < kMaxSegments && out[end].size() <= size &&
         total + out[end].size() <= kMaxSegmentedBytes) {
    total += out[end].size();
    if (out[end++].size() < size) break;
  }
  return end;
}

}  // namespace

std::size_t SendUDP(int fd, const sockaddr_storage& to, socklen_t to_len, const std::vector<Bytes>& out,
                    std::size_t from, std::size_t to_end, bool& segmenting, std::atomic<std::uint64_t>& sent,
                    std::atomic<std::uint64_t>* calls) {
  constexpr std::size_t kPerCall = 64;
  iovec iov[kPerCall];
  mmsghdr msgs[kPerCall];
  std::size_t done = from;
  while (done < to_end) {
    const std::size_t run_end = segmenting && out[done].size() > 0 ? SegmentRunEnd(out, done, to_end) : done + 1;
    if (run_end - done > 1) {
      const std::size_t n = run_end - done;
      std::size_t bytes = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const Bytes& d = out[done + i];
        iov[i] = iovec{const_cast<std::byte*>(d.data()), d.size()};
        bytes += d.size();
      }
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
      msghdr msg{};
      msg.msg_name = const_cast<sockaddr_storage*>(&to);
      msg.msg_namelen = to_len;
      msg.msg_iov = iov;
      msg.msg_iovlen = n;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(out[done].size());
      std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
      ssize_t r;
      do {
        r = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (calls != nullptr) ++*calls;
      } while (r < 0 && errno == EINTR);
      if (r >= 0) {
        sent += bytes;
        done = run_end;
        continue;
      }
      // A full buffer: the run goes datagram by datagram below, losing no more than a single send
      // would. Any other refusal: this kernel or device does not segment.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) segmenting = false;
    }
    // One message per datagram: to the end of the run, or of all when the kernel does not segment.
    const std::size_t n = std::min(kPerCall, (segmenting ? run_end : to_end) - done);
    for (std::size_t i = 0; i < n; ++i) {
      const Bytes& d = out[done + i];
      iov[i] = iovec{const_cast<std::byte*>(d.data()), d.size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to);
      msgs[i].msg_hdr.msg_namelen = to_len;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
    if (calls != nullptr) ++*calls;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) break;  // the rest one by one
    // A full send buffer drops the datagram, as a single send would: SCTP resends it.
    const std::size_t taken = r < 0 ? 1 : static_cast<std::size_t>(r);
    for (std::size_t i = 0; i < taken && r >= 0; ++i) sent += out[done + i].size();
    done += taken;
  }
  return done - from;
}

}  // namespace kiv::p2p::transport::stack
