// The link's live connection to the stream worker service for one generation. For each remote
// stream connection it installs the one-time ticket over the ingress pipe, has the broker grant
// the connection to the stream agent, dials the worker's shadow server on 127.0.0.1:3391 with
// the ticket's preface and waits for the worker's reports; later it hands the loopback socket to
// the bridge, and drains and retires the connection. One report reader task consumes everything
// the worker writes and drives each connection's state; a protocol fault by the worker fences the
// ingress and closes the whole connection.
//
// Lock order: `write` before `mu`; `mu` is never held across a pipe write, a dial, a broker
// exchange or a wait (it may be held while the ingress client takes its own lock).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/sync/ranked_mutex.h"
#include "base/sync/signal.h"
#include "p2p/streamhost/ingress.h"
#include "p2p/streamhost/provider.h"

namespace kiv::p2p::streamhost {

inline constexpr uint16_t kShadowPort = 3391;
inline constexpr size_t kMaxWorkerConnections = 64;
inline constexpr Duration kGrantBound = std::chrono::seconds(3);

// What the access-device manager answers for local stream admission.
struct StreamAdmissionTarget {
  ID16 connection{};
  std::string target;
  std::string endpoint;
  std::string device;
  std::string enrollment;
};

// The access-device manager as the stream target uses it.
class StreamAdmission {
 public:
  virtual ~StreamAdmission() = default;
  virtual Result<StreamAdmissionTarget> StreamLocalAdmission(const Context& ctx, bool renew, const Setup& setup) = 0;
  // Runs the step only while the stream session named by the setup holds its device authority.
  virtual Status WithStreamAuthority(const Context& ctx, const Setup& setup, const Step& step) = 0;
  // Whether the serving run's targets are held back only until its lease is renewed.
  virtual bool TargetsPaused() { return false; }
};

// The broker frame of the sharing lease (the fields the stream target compares).
struct LeaseFrame {
  ID16 Epoch{};
  uint64_t Revision = 0;
  uint64_t Generation = 0;
  uint32_t Mode = 0;
};

struct StreamGrantRequest {
  ID16 Local{};
  ID16 Native{};
  std::array<std::byte, 32> Enrollment{};
};

// A broker client on the Admission pipe, its server proven to be the broker service.
class AdmissionClient {
 public:
  virtual ~AdmissionClient() = default;
  virtual LeaseFrame Hello() const = 0;
  virtual Status StreamGrantConnection(const Context& ctx, bool renew, const StreamGrantRequest& grant) = 0;
};

// The ingress client's pipe and controls, as the worker connection uses them.
class IngressChannel {
 public:
  virtual ~IngressChannel() = default;
  // One pipe message (1 to 65,536 bytes, within 2 s).
  virtual Status WriteMessage(const Context& ctx, ByteView message) = 0;
  // One message of at most `limit` bytes; waits without a time limit until one comes or the
  // channel closes.
  virtual Result<Secret> ReadMessage(size_t limit) = 0;
  // The ingress client's own health check (its committed form once reports are read).
  virtual Status Health(bool committed) = 0;
  virtual void Fence() = 0;
  virtual void Close() = 0;
  virtual Status CloseConfirmed(const Context& ctx) = 0;
};

struct ServiceWorkerDeps {
  std::shared_ptr<StreamAdmission> manager;
  LeaseFrame brokerLease;
  std::shared_ptr<IngressChannel> ingress;
  uint64_t peer_instance = 0;  // the authenticated worker process's instance (its creation time)
  uint32_t peer_pid = 0;       // and its process id
  Generation generation;
  std::function<bool()> current;
  std::function<Status(const Context&, uint32_t pid, uint64_t instance)> reap;
  std::function<Status(const Context&, const ID16& local)> inputDrained;
  std::function<Result<std::unique_ptr<AdmissionClient>>(const Context&)> open_admission;
  std::function<void()> exposure_check;
  // Reports a failed check ("stream-report-read", ...) as event 604.
  std::function<void(std::string_view check, const Error& cause)> report_failure;
  Clock* clock = nullptr;
};

class serviceWorker final : public PinnedSocketWorker, public std::enable_shared_from_this<serviceWorker> {
 public:
  explicit serviceWorker(ServiceWorkerDeps deps);
  ~serviceWorker() override;

  Status Authenticated(const Context& ctx, const ID16& connection) override;
  Status Check(const Context& ctx, const Setup& setup) override;
  Status CheckGeneration(const Context& ctx, const Generation& generation) override;
  Status Drain(const Context& ctx, const ID16& connection) override;
  Status KillAndWait(const Context& ctx) override;
  Status Reserve(const Context& ctx, const Setup& setup, const ID16& connection, ByteView ticket,
                 Duration ttl) override;
  Result<durable::UniqueFd> TakeSocket(const Context& ctx, const ID16& connection) override;

  // Starts the report reader; the bring-up calls it once the ingress is committed.
  void StartReports();
  // Asks the worker to quiesce for a device revoke and waits for its answer.
  Status Quiesce(const Context& ctx, const ID16& quiescence);
  // Sets the hook that closes the worker when its creating context ends.
  void CloseWhenDone(const Context& ctx);

  bool dead() const { return dead_.load(); }
  void close();
  void fatalClose();
  void releaseProcess();
  const sync::Signal& done() const { return done_; }

 private:
  struct serviceConnection;
  Status send(const Context& ctx, const ingressMessage& message);
  Status wait(const Context& ctx, const sync::Signal& signal);
  Status grantAgent(const Context& ctx, const Setup& setup, const ID16& connection, serviceConnection& record);
  void readReports();
  bool applyServiceReport(serviceConnection* record, IngressKind kind);
  void Report(std::string_view check, const Error& cause);
  // Drains a connection the worker reported closed, on a task of the worker's own.
  void StartOwnDrain(const ID16& id);
  // Starts no more drains of the worker's own and joins those begun (all but the calling thread's).
  void JoinOwnDrains();

  ServiceWorkerDeps deps_;
  sync::RankedMutex write_{kRankWorkerWrite, "stream worker write"};
  mutable sync::RankedMutex mu_{kRankWorker, "stream worker"};
  std::map<ID16, std::shared_ptr<serviceConnection>> entries_;
  std::set<ID16> retired_;
  std::atomic<bool> dead_{false};
  sync::Signal done_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> stop_;
  bool cleaned_ = false;
  bool reportStarted_ = false;
  ID16 quiescenceID_{};
  std::shared_ptr<sync::Signal> quiescenceACK_;
  // The id of the last request that stopped waiting before its answer came: that answer, when it
  // arrives late, was asked for and is dropped, not taken for one nobody asked.
  std::optional<ID16> late_quiescence_id_;
  std::thread reader_;
  // The drains of connections the worker reported closed: each task holds the worker only while
  // it drains (at most kDrainBound) and is joined by KillAndWait or the destructor.
  struct OwnDrain {
    std::thread task;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<OwnDrain> drains_;
  bool drains_closed_ = false;
};

}  // namespace kiv::p2p::streamhost
