// The stream control connection of one Stream session generation: the latest desktop state the
// host reported, which of those reports are still current, their projection into the session's
// stream block, and the user's secure attention request (SAS) to the host.
//
// Lock order: the Runtime's source lock, then the connection's mutex, then the default
// authority's port lock, then whatever the port takes itself. receive asks the authority whether
// a frame is current before it takes the connection's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "clients/contract/desktopconnectv2/records.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/engine/engine.h"
#include "clients/streamsessions/stream_engine.h"
#include "clients/streamsessions/stream_runtime.h"
#include "p2p/ruri/streamcontrol.h"

namespace kiv::clients::streamsessions {

namespace v2 = contract::desktopconnectv2;
using p2p::ruri::StreamControlFrame;

// How often the default authority asks the host for a fresh status while it announced its
// stream capabilities.
inline constexpr Duration kStreamStatusPoll = std::chrono::milliseconds(100);

// The link client's stream status operations.
class StreamStatusPort {
 public:
  virtual ~StreamStatusPort() = default;
  // The current status frame and whether there is one.
  virtual std::pair<StreamControlFrame, bool> CurrentStreamStatus() = 0;
  virtual std::pair<StreamControlFrame, Status> RequestStreamStatus(const Context& ctx) = 0;
  // Whether a SAS may be requested now.
  virtual bool StreamSASEligible() = 0;
  // The time until which the status is valid, the time until which the SAS lease runs, and
  // whether the frame is the current status.
  virtual std::tuple<Time, Time, bool> StreamStatusDeadlines(const StreamControlFrame& f) = 0;
};

// The authority used when the link session dependencies supply none: current only for the
// status the port holds now, and SAS only while the port says it is eligible.
class streamControlV2Authority final : public StreamControlAuthority {
 public:
  explicit streamControlV2Authority(Context ctx) : ctx_(std::move(ctx)) {}

  Status CommitSAS(const Context& ctx, const std::function<Status()>& commit) override;
  // This authority never retires on its own: the detach function does nothing.
  std::function<void()> OnRetired(std::function<void()> callback) override;
  bool StateCurrent(const StreamControlFrame& frame) override;
  bool TransitionsSupported() override { return supported_.load(); }

  std::shared_ptr<StreamStatusPort> statusPort() const;
  void set_port(std::shared_ptr<StreamStatusPort> port);
  void set_supported() { supported_.store(true); }
  bool supported() const { return supported_.load(); }

 private:
  const Context ctx_;
  std::atomic<bool> supported_{false};
  mutable std::shared_mutex mu_;
  std::shared_ptr<StreamStatusPort> port_;  // guarded by mu_
};

// Sends one SAS request; `authorize` receives the send and must return its result.
using StreamSASRequest = std::function<std::pair<StreamControlFrame, Status>(
    const Context& ctx, const p2p::ruri::StreamAuthorizer& authorize)>;

class streamConnection final : public StreamConnectionFlags, public std::enable_shared_from_this<streamConnection> {
 public:
  // A connection of `generation`, a child of `ctx`. Without an authority the default one is
  // made. An authority that has already retired gives a connection retired from the start.
  static std::shared_ptr<streamConnection> newStreamConnection(const Context& ctx, std::uint64_t generation,
                                                               std::shared_ptr<StreamControlAuthority> authority);
  ~streamConnection();
  streamConnection(const streamConnection&) = delete;
  streamConnection& operator=(const streamConnection&) = delete;

  // Frame callback of the link endpoint or of the v3 admission.
  void receive(const StreamControlFrame& frame);
  // The link transport under the stream was lost.
  void lost();
  // The default authority takes the port and polls the host's status every 100 ms while the
  // host announced its capabilities, until the connection retires.
  void bindStatusPort(std::shared_ptr<StreamStatusPort> port);
  void bindNetworkTransport(std::function<std::string()> transport);
  // The link's current network transport and an empty outcome; empty text once retired.
  std::pair<std::string, engine::Outcome> networkStatus();
  // The session's stream block for a snapshot of `generation` that is (or is not) connected.
  v2::DesktopStreamHost projection(std::uint64_t generation, bool connected);

  // Any number of times: retired, nothing pending, context ended.
  void retire();
  // Retires and detaches the authority's retirement hook.
  void close();

  // Set by the opener.
  void set_request(StreamSASRequest request);
  void set_done(std::shared_ptr<const sync::Signal> done);
  std::shared_ptr<const sync::Signal> done() const;

  std::uint64_t generation() const { return generation_; }
  const Context& context() const { return ctx_; }
  bool retired() const { return retired_.load(); }
  bool sas_pending() const { return pending_.load(); }
  // SAS request tasks started and not yet finished.
  int sas_tasks() const { return sas_tasks_->load(); }
  std::atomic<bool> proofRetired{false};
  std::atomic<bool> consentDisabled{false};
  // Poked on every change the watch must look at; pokes coalesce.
  sync::BoundedQueue<bool>& wake() { return wake_; }

  const std::shared_ptr<StreamControlAuthority>& authority() const { return proof_; }
  // The stored desktop state while the authority still accepts the stored frame.
  std::optional<std::string> CurrentDesktopState();
  v2::DesktopStreamSAS sas() const;

 private:
  friend Status RequestStreamSAS(desktopstate::Runtime& runtime, const Context& ctx,
                                 const std::shared_ptr<desktopstate::Document>& document, const std::string& session_id,
                                 std::uint64_t generation);
  friend void runStreamSAS(desktopstate::Runtime& runtime, const std::shared_ptr<desktopstate::sessionMeta>& record,
                           const std::shared_ptr<streamConnection>& connection, std::uint64_t generation);

  streamConnection(Context ctx, Canceler cancel, std::uint64_t generation,
                   std::shared_ptr<StreamControlAuthority> proof);
  void poke() { wake_.TrySend(true); }
  // With mu_ held: the stored frame is a state report the authority still accepts.
  bool StateCurrentLocked() const;

  mutable std::mutex mu_;
  std::function<std::string()> networkTransport_;  // guarded by mu_
  Context ctx_;
  Canceler cancel_;
  const std::uint64_t generation_;
  std::atomic<bool> retired_{false};
  StreamControlFrame state_;  // guarded by mu_
  v2::DesktopStreamSAS sas_;  // guarded by mu_
  std::atomic<bool> pending_{false};
  const std::shared_ptr<std::atomic<int>> sas_tasks_ = std::make_shared<std::atomic<int>>(0);
  const std::shared_ptr<StreamControlAuthority> proof_;
  streamControlV2Authority* const default_;   // proof_ when it is the default one
  StreamSASRequest request_;                  // guarded by mu_
  std::shared_ptr<const sync::Signal> done_;  // guarded by mu_
  std::function<void()> un_;                  // guarded by mu_
  sync::BoundedQueue<bool> wake_{1};
  std::mutex poller_mu_;
  std::thread poller_;  // guarded by poller_mu_; joined when the connection ends
};

// The desktop states in which a SAS may be requested: "default", "locked", "login", "secure".
bool SASDesktopState(std::string_view state);

// The UI's secure attention request for a Stream session of the document: checks the session,
// its generation and the connection's current state, marks the request pending and sends it on
// a task of its own. A request already pending succeeds without sending another.
Status RequestStreamSAS(desktopstate::Runtime& runtime, const Context& ctx,
                        const std::shared_ptr<desktopstate::Document>& document, const std::string& session_id,
                        std::uint64_t generation);
// The request's task: sends it while the session and connection are still current, then
// records the host's answer.
void runStreamSAS(desktopstate::Runtime& runtime, const std::shared_ptr<desktopstate::sessionMeta>& record,
                  const std::shared_ptr<streamConnection>& connection, std::uint64_t generation);

// Installs a new connection as the record's stream under the source lock: the previous one is
// retired; a record marked stream-stopped gets the new one locally stopped and retired at once.
void InstallStreamConnection(desktopstate::Runtime& runtime, desktopstate::sessionMeta& record,
                             const std::shared_ptr<streamConnection>& connection);

// The record's stream control connection, under the caller's source lock.
std::shared_ptr<streamConnection> StreamOf(const desktopstate::sessionMeta& record);

}  // namespace kiv::clients::streamsessions
