// The host channel: one registered WebSocket that carries every session of the host. It reads
// and routes the service's frames, holds each new session back until its admission releases it,
// forwards released sessions' frames to the serving loop through Inbound, and writes the frames
// of the serving loop and of the admission. It refuses with "hostadapter: server agreement
// required" and is strict: an unknown kind, an undecodable frame or a full queue ends it; it never
// stalls its reader.
//
// A failed open may be refused to the service with one "session-cancel-v3" ("local-unavailable"),
// at most once per open, within 1 s, and never once the session has moved on (released,
// captured, dropped, replaced, the channel closed or the binding replaced): the open's token and
// the refusal request below decide it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "p2p/hostadapter/config.h"
#include "p2p/hostchannel/admission.h"
#include "p2p/hostchannel/served.h"
#include "p2p/outbound/websocket.h"
#include "p2p/ruzozarwirev3/correlation.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/records.h"
#include "p2p/sigwire/wire.h"

namespace kiv::p2p::hostchannel {

inline constexpr std::size_t kChannelReadLimit = 32768;
inline constexpr std::size_t kQueueCapacity = 64;
// One more than a pending session can buffer, so that a full buffer can still be released.
inline constexpr std::size_t kInboundCapacity = 65;
inline constexpr std::size_t kMaxPendingSessions = 64;
inline constexpr std::size_t kMaxBufferedFrames = 64;
inline constexpr Duration kSetupTime = std::chrono::seconds(60);
inline constexpr Duration kRefusalWindow = std::chrono::seconds(1);

struct PendingSession;

// A pending session's lifetime: its setup (until released and its deadline passes), captured by
// a lease continuation, or dropped.
enum class Lifetime : uint8_t { kDropped = 0, kSetup = 1, kCaptured = 2 };
enum class LifetimeEvent : uint8_t {
  kCapture,      // a continuation commits: only from the setup
  kRetireSetup,  // a setup timer fires: only while still in the setup
  kDrop,         // a failed open, an accepted terminal, the continuation's end, the close
};
// The lifetime after the event, or none when the event does not apply.
std::optional<Lifetime> NextLifetime(Lifetime from, LifetimeEvent event);

// A queued refusal frame's state; a claimed refusal is always written and finished, a dropped
// one never.
enum class RefusalState : uint8_t { kQueued = 0, kClaimed = 1, kDropped = 2, kFinished = 3 };
enum class RefusalEvent : uint8_t { kClaim, kDrop, kFinish };
// The state after the event; an event that does not apply leaves the state as it is.
RefusalState NextRefusal(RefusalState from, RefusalEvent event);

// Ties one open of the admission to the channel's pending session of the same sid. "External"
// means the session was ended by something other than the open's own failure; both marks, once
// set, stay set.
class OpenToken {
 public:
  // A bare token, made by an admission without the channel's capture hook: it never refuses.
  OpenToken(Context original, std::string sid) : original_(std::move(original)), sid_(std::move(sid)) {}
  void MarkExternal();
  bool IsExternal() const;
  const std::string& Sid() const { return sid_; }
  const Context& OriginalContext() const { return original_; }
  // Set by the admission when it registers the open: whether the binding that registered it is
  // still alive and the source's current one. Must not take the channel's lock. Unset: never.
  void SetBinding(std::function<bool()> current);
  // Whether the channel made it for a pending session (a bare token never refuses).
  bool Captured() const;

 private:
  friend class Channel;
  mutable std::mutex mu_;
  bool external_ = false;
  bool claimed_ = false;
  bool captured_ = false;
  std::weak_ptr<PendingSession> pending_;
  std::function<bool()> binding_current_;
  Context original_;
  std::string sid_;
};

// One queued refusal frame.
struct RefusalRequest {
  std::mutex mu;
  RefusalState state = RefusalState::kQueued;
  MonoTime expires_at;
  std::shared_ptr<OpenToken> token;
  void Drop();
  void Finish();
};

// Where routing sends one frame of the service, read from its bytes alone.
enum class Routing : uint8_t {
  kAdmission,     // factor, device proof, terminal and preflight frames: the admission worker
  kOpen,          // "session-open-v3": a new pending session, then the admission worker
  kSession,       // "offer-v3" and "candidate-v3": the session's buffer or the serving loop
  kRenewal,       // "lease-renew-ok-v3": the admission's renewal delivery
  kInvalidation,  // "host-channel-invalidated-v3": verified, then the channel closes
};
struct RoutedFrame {
  Routing to = Routing::kAdmission;
  std::string sid;  // the session named, for kOpen and kSession
  ruzozarwirev3::Message message;
};
// The frame decoded and sorted by kind: a decode failure unchanged, any other kind the channel's
// refusal.
Result<RoutedFrame> RouteOf(std::string_view frame);

// The route a refusal names the session by: the authorization digest of the open's lease claims
// when their sid and host are the open's and this host's (no signature is checked); else empty.
std::string RefusalRoute(const ruzozarwirev3::SessionOpenV3& open, const std::string& host_id);

class Channel : public ServedChannelV3, public std::enable_shared_from_this<Channel> {
 public:
  // Takes the registered socket and starts the channel under a child of ctx. Cannot fail.
  static std::shared_ptr<Channel> New(const Context& ctx, std::unique_ptr<outbound::WebSocket> ws,
                                      hostadapter::SupervisorConfig c, ruzozarwirev3::HostChannelSnapshot host);
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Frames of released sessions, each an own copy; closed when the channel closes.
  sync::BoundedQueue<sigwire::ExternalV3Inbound>& Inbound() override { return in_; }
  // Sends "answer-v3", "candidate-v3" or "session-cancel-v3" of the serving loop.
  Status SendSessionV3(const Context& ctx, std::string_view frame) override;
  // The immediate close, then a wait until the channel has fully stopped.
  void Close() override;
  bool Done() const override;
  void WaitDone() const;

  // Writes any frame and waits for the writer's result.
  Status send(const Context& ctx, std::string_view frame);
  // Lets a lease continuation take over a released session's lifetime.
  Result<ChannelAdmission::Lifetime> captureLifetime(const std::string& sid);
  // The immediate close (runs once); also the admission's fatal hook.
  void closeNow();
  std::shared_ptr<OpenToken> captureRefusal941(const Context& ctx, const std::string& sid);
  void sendRefusal941(const std::shared_ptr<OpenToken>& token, const std::string& route);

  std::size_t PendingSessions() const;

 private:
  struct WriteRequest {
    Context ctx;
    std::string raw;
    std::shared_ptr<sync::BoundedQueue<Status>> done;
    std::shared_ptr<RefusalRequest> refusal;
  };
  // The channel's tasks, counted apart from the channel: a task leaves only once it has let go
  // of the channel and all it holds, so whoever saw the channel done (Close) may tear down at
  // once what it refers to.
  struct Group {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    bool ended = false;  // a Wait has returned
    void Add(int n = 1);
    void Leave();
    void Wait();
    // Adds one unless a Wait has already returned.
    bool TryAdd();
  };

  Channel(const Context& ctx, std::unique_ptr<outbound::WebSocket> ws, hostadapter::SupervisorConfig c,
          ruzozarwirev3::HostChannelSnapshot host);
  Channel(std::pair<Context, Canceler> child, std::unique_ptr<outbound::WebSocket> ws,
          hostadapter::SupervisorConfig c, ruzozarwirev3::HostChannelSnapshot host);
  void Start();
  void ReaderTask();
  void WriterTask();
  void AdmissionTask();
  void WaiterTask();
  Status Route(std::string_view frame);
  Status EnqueueAdmission(std::string_view frame);
  Status Release(const std::string& sid, const std::shared_ptr<PendingSession>& s, std::string_view bytes);
  bool PutInLocked(std::string_view raw);
  void AbandonLocked(std::map<std::string, std::shared_ptr<PendingSession>>::iterator it);
  void Drop(const std::string& sid, const std::shared_ptr<PendingSession>& expected, LifetimeEvent event);
  // Tells the admission that the session is gone; never under the channel's lock.
  void Retired(const std::string& sid, const std::shared_ptr<PendingSession>& s);
  std::shared_ptr<Timer> RetireTimerLocked(const std::string& sid, const std::shared_ptr<PendingSession>& s,
                                           Duration after);
  bool RefusalAllowedLocked(const OpenToken& token) const;
  bool refusalWritable941(RefusalRequest& r, bool claim);

  hostadapter::SupervisorConfig c_;
  std::unique_ptr<outbound::WebSocket> ws_;
  ruzozarwirev3::HostChannelSnapshot host_;
  Context ctx_;
  Canceler cancel_;
  std::shared_ptr<hostadapter::Admission> admission_;
  ChannelAdmission* optional_ = nullptr;  // the admission's optional operations, when offered

  std::once_flag once_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<PendingSession>> sessions_;
  sync::BoundedQueue<sigwire::ExternalV3Inbound> in_{kInboundCapacity};
  sync::BoundedQueue<WriteRequest> out_{kQueueCapacity};
  sync::BoundedQueue<std::string> admission_frames_{kQueueCapacity};
  std::atomic<int> preflight_slots_{0};

  const std::shared_ptr<Group> workers_ = std::make_shared<Group>();
  const std::shared_ptr<Group> preflight_workers_ = std::make_shared<Group>();
  const std::shared_ptr<Group> session_workers_ = std::make_shared<Group>();
  // Done: set by the waiter task once every task has ended and it has let go of the channel.
  struct DoneState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };
  const std::shared_ptr<DoneState> done_ = std::make_shared<DoneState>();
};

}  // namespace kiv::p2p::hostchannel
