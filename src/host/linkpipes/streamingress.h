// The link's client end of one stream generation's two broker pipes: the endpoint control pipe
// and the generation's ingress pipe.
//
// Opening authenticates the broker behind both pipes and the stream worker the broker names,
// runs the bootstrap exchange that binds this link instance to one worker instance, takes a
// lease of at most 5 s and renews it every second; the ingress pipe then carries the ingress
// messages once the caller commits. The ingress closes when its owner's context ends, a refresh
// fails, or the lease lapses (checked every 50 ms); `Lost` fires then.
//
// Every refusal is "machine sharing authority refused"; the open tags it with the failing stage
// (an IPC failure whose check is one of the "stream-ingress-" stage names).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/peer.h"
#include "platform/pipe/pipe.h"

namespace kiv::host::linkpipes {

inline constexpr std::string_view kStreamEndpointPipe = "\\\\.\\pipe\\KIVHost.Service.Stream.Endpoint.v1";
inline constexpr std::string_view kStreamIngressPipePrefix = "\\\\.\\pipe\\KIVHost.Service.Stream.Ingress.v1.";
inline constexpr std::string_view kBrokerServiceName = "KIVHostBroker";
inline constexpr std::string_view kStreamWorkerServiceName = "KIVHostStreamWorker";

inline constexpr Duration kIngressRefreshEvery = std::chrono::seconds(1);
inline constexpr Duration kIngressExpiryEvery = std::chrono::milliseconds(50);
inline constexpr Duration kIngressFrameWrite = std::chrono::seconds(2);
inline constexpr Duration kIngressBindingWait = std::chrono::seconds(5);

// The bootstrap state of one generation's exchange.
struct streamBootstrap {
  host::machineservice::Frame request;
  host::machineservice::Frame binding;
  host::machineservice::Nonce instance{};
  MonoTime started;
  MonoTime deadline;
  uint32_t next = 0;  // the Flags of the next frame; 0 once committed
  bool failed = false;

  // Accepts the broker's binding and the worker instance; next becomes 5.
  Status bind(MonoTime now, const host::machineservice::Frame& binding, const host::machineservice::Nonce& instance);
  // Checks one frame of the exchange (5 bound ack, 1 primed, 2 commit, 3 committed) and moves on.
  Status step(uint32_t flags, MonoTime now, const host::machineservice::Frame& frame);
};

// A request of operation 1, mode 2 with non-zero epoch, request id, revision and generation and
// nothing else, and a set start time; next is 4.
Result<streamBootstrap> newStreamBootstrap(MonoTime start, const host::machineservice::Frame& request);

// A proven server process, with the process handle the proof opened.
struct StreamServerProcess {
  host::machineservice::Peer peer;
  // Whether the process still runs (the broker's exit code still STILL_ACTIVE, a zero wait on the
  // worker timing out); false when that cannot be told.
  std::function<bool()> running;
  // Closes the process handle.
  std::function<Status()> close;
};

// What the ingress client needs of the installed package and the system.
class StreamIngressPackage {
 public:
  virtual ~StreamIngressPackage() = default;
  virtual Clock& clock() = 0;
  // The process runs under the RUZOzar service's own token.
  virtual Status VerifyServiceToken() = 0;
  // Opens a pipe as a client; the pipe's owner must be SYSTEM.
  virtual Result<std::unique_ptr<platform::PipeHandle>> OpenClient(const Context& ctx, std::string_view name) = 0;
  // The pipe's owner is SYSTEM and its access list grants exactly the RUZOzar service SID.
  virtual Status VerifyPipeSecurity(std::string_view name) = 0;
  // The service manager's proof that the process with that id is the named service's.
  virtual Result<StreamServerProcess> ServicePeer(std::string_view service, uint32_t pid) = 0;
  // 16 bytes of the cryptographic random source.
  virtual Result<host::machineservice::Nonce> Random() = 0;
};

class StreamIngress {
 public:
  ~StreamIngress();
  StreamIngress(const StreamIngress&) = delete;
  StreamIngress& operator=(const StreamIngress&) = delete;

  // Commits the bootstrap: sends the commit, reads the worker's committed frame.
  Status Commit(const Context& ctx);
  // The committed and bootstrap forms of the health check.
  Status Check() { return check(true); }
  Status CheckBootstrap() { return check(false); }
  Status check(bool committed);
  // Fires when the ingress closes for any reason.
  const sync::Signal& Lost() const { return lost_; }
  std::shared_ptr<sync::Signal> LostSignal() const { return lost_ptr_; }
  // Tells the broker to fence the generation, then closes.
  void Fence();
  void Close();
  // Closes, waits for the renewal task and confirms every handle closed.
  Status CloseConfirmed(const Context& ctx);

  // The ingress pipe; null once closed.
  platform::PipeHandle* Pipe() { return Pipe_.get(); }
  const host::machineservice::Peer& worker() const { return worker_.peer; }
  const host::machineservice::Peer& broker() const { return broker_.peer; }
  const streamBootstrap& bootstrap() const { return bootstrap_; }
  std::optional<MonoTime> leaseExpires() const;

 private:
  friend Result<std::unique_ptr<StreamIngress>> OpenStreamIngressClient(const Context& ctx,
                                                                         std::shared_ptr<StreamIngressPackage> pkg,
                                                                         const host::machineservice::Frame& request);
  explicit StreamIngress(std::shared_ptr<StreamIngressPackage> pkg);
  Status refresh();
  void monitor();
  void expire();
  bool lapsed(MonoTime now) const;

  std::mutex rpcMu_;
  std::mutex mu_;
  std::unique_ptr<platform::PipeHandle> Pipe_;
  std::unique_ptr<platform::PipeHandle> control_;
  StreamServerProcess broker_;
  StreamServerProcess worker_;
  std::shared_ptr<StreamIngressPackage> pkg_;
  streamBootstrap bootstrap_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<std::stop_callback<std::function<void()>>> cancel_;
  std::atomic<int64_t> leaseExpires_{0};  // monotonic nanoseconds; 0 until the first lease
  std::shared_ptr<sync::Signal> done_;
  std::shared_ptr<sync::Signal> lost_ptr_ = std::make_shared<sync::Signal>();
  sync::Signal& lost_ = *lost_ptr_;
  std::optional<Error> cleanupErr_;
  std::once_flag close_once_;
  // Ends the two tasks' sleeps at close.
  Context tasks_;
  std::optional<Canceler> stop_tasks_;
  std::thread monitor_;
  std::thread expire_;
};

// Opens and binds the ingress of one generation (see above). The context is the owner's.
Result<std::unique_ptr<StreamIngress>> OpenStreamIngressClient(const Context& ctx,
                                                               std::shared_ptr<StreamIngressPackage> pkg,
                                                               const host::machineservice::Frame& request);

// The ingress pipe's name for a worker instance: the prefix and 32 lower-case hex digits.
std::string StreamIngressPipeName(const host::machineservice::Nonce& instance);

}  // namespace kiv::host::linkpipes
