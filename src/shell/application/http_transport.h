// The default runtime-call transport: page calls arrive as requests for "/dravo/runtime" on the
// shell's asset server, a call too large for one request in numbered chunks that are put back
// together here, and each call's answer is the request's reply. It keeps no state per window:
// each request names its window in headers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock/clock.h"
#include "shell/application/app.h"
#include "shell/application/diagnostics.h"
#include "shell/application/runtime_call.h"
#include "shell/webview/request.h"

namespace kiv::shell::application {

// An asset-server handler that serves some requests and passes the rest to `next`.
using AssetMiddleware = std::function<void(webview::Request& request)>;

// A transport that answers page requests on the asset server.
class TransportHTTPHandler {
 public:
  virtual ~TransportHTTPHandler() = default;
  virtual AssetMiddleware Handler(AssetMiddleware next) = 0;
};

inline constexpr std::string_view kRuntimePath = "/dravo/runtime";
inline constexpr int64_t kMaxRuntimeBody = int64_t{64} << 20;   // an unchunked or assembled call
inline constexpr int64_t kMaxChunkBody = int64_t{1} << 20;      // one chunk
inline constexpr int64_t kMaxChunkTotal = 1024;
inline constexpr Duration kChunkSetLifetime = std::chrono::seconds(30);
inline constexpr Duration kChunkCleanupInterval = std::chrono::seconds(10);
// Ids of sets that expired are remembered this many at most (the oldest go first), each for
// kChunkSetLifetime, so that a late chunk is refused instead of starting a set that never ends.
inline constexpr size_t kMaxExpiredChunkIds = 1024;
// Chunk sets being assembled at once, and the bytes they hold together: a chunk past either is
// refused ("chunk capacity reached") and may be sent again once a set completes or expires.
inline constexpr size_t kMaxChunkSets = 256;
inline constexpr int64_t kMaxChunkBytes = int64_t{256} << 20;
// Read buffers start at this capacity and go back to the pool only up to the second.
inline constexpr size_t kReadBufferStart = 4096;
inline constexpr size_t kReadBufferKeep = 512 * 1024;

// Whether the URL's path is the runtime path (whatever its query).
bool IsRuntimePath(const std::string& url);
// What a whole (unchunked) call on the runtime path names, read as the transport reads it: from
// the body, or from the URL's query when the body is empty. The call id is the arguments'
// "call-id" as the processor reads it (empty when there is none).
struct RuntimeCallHead {
  int64_t object = 0;
  std::string call_id;
};
// None when the call names no object and method.
std::optional<RuntimeCallHead> RuntimeCallOf(const std::string& url, std::string_view body);

class HTTPTransport;
using HTTPTransportOption = std::function<void(HTTPTransport&)>;
// Where reply failures are logged; the default: the console logger.
HTTPTransportOption HTTPTransportWithLogger(LogSink logger);

class HTTPTransport final : public Transport, public TransportHTTPHandler, public std::enable_shared_from_this<HTTPTransport> {
 public:
  // The cleanup of unfinished chunk sets runs on `clock`. Made shared (NewHTTPTransport): the
  // cleanup's timer reaches the transport only while it lives.
  explicit HTTPTransport(Clock& clock = SystemClock());
  ~HTTPTransport() override;

  std::string JSClient() const override { return std::string(); }
  Status Start(const Context& ctx, MessageProcessor& processor) override;
  Status Stop() override;
  AssetMiddleware Handler(AssetMiddleware next) override;

  // Answers one request for the runtime path.
  void ServeRuntime(webview::Request& request);

  // Chunk sets being assembled and ids remembered as expired.
  size_t PendingChunkSets() const;
  size_t ExpiredChunkIds() const;

 private:
  friend HTTPTransportOption HTTPTransportWithLogger(LogSink logger);
  struct pendingChunks {
    std::mutex mu;
    std::map<int64_t, std::string> chunks;  // guarded by mu
    int64_t total = 0;
    int64_t size = 0;                       // guarded by mu
    MonoTime createdAt;
    bool claimed = false;                   // guarded by mu: the request that completed it took it
    int64_t held = 0;                       // guarded by the transport's chunks_mu_: counted in chunk_bytes_
  };
  struct FoundSet {
    std::shared_ptr<pendingChunks> set;  // none: refused
    bool full = false;                   // refused for capacity, not as expired
  };
  struct Outcome;

  Outcome HandleChunk(webview::Request& request, const webview::HeaderMap& headers, std::string_view chunk_id);
  Outcome ProcessBody(webview::Request& request, const webview::HeaderMap& headers, std::string_view body);
  void reply(webview::ResponseWriter& w, const Outcome& outcome);
  void log(int level, const std::string& line);
  // The set under the id, made if there is none, with `bytes` more counted as held; none when
  // the id is remembered as expired or the chunk would pass the bounds on sets and bytes.
  FoundSet FindOrCreate(const std::string& id, int64_t total, int64_t bytes);
  void RemoveSet(const std::string& id, const std::shared_ptr<pendingChunks>& set);
  void ArmCleanupLocked();
  void CleanupTick();

  Clock& clock_;
  LogSink logger_;
  std::mutex processor_mu_;
  MessageProcessor* messageProcessor = nullptr;  // guarded by processor_mu_

  mutable std::mutex chunks_mu_;
  std::unordered_map<std::string, std::shared_ptr<pendingChunks>> chunkStore;  // guarded by chunks_mu_
  // Expired ids, oldest first, each with the time it is forgotten.
  std::deque<std::pair<std::string, MonoTime>> expired_order_;                 // guarded by chunks_mu_
  std::unordered_map<std::string, MonoTime> expired_;                          // guarded by chunks_mu_
  int64_t chunk_bytes_ = 0;                                                     // guarded by chunks_mu_: held by chunkStore's sets

  // The cleanup runs as a timer armed while there is anything to clean.
  std::mutex cleanupMu;
  std::condition_variable cleanup_cv_;
  bool running_ = false;                  // guarded by cleanupMu: between Start and Stop
  std::shared_ptr<Timer> cleanup_timer_;  // guarded by cleanupMu
  int ticks_in_flight_ = 0;               // guarded by cleanupMu

  std::mutex pool_mu_;
  std::vector<std::string> pool_;  // guarded by pool_mu_
  std::string TakeBuffer();
  void GiveBuffer(std::string buffer);
};

// Makes the transport and applies the options in order.
std::shared_ptr<HTTPTransport> NewHTTPTransport(const std::vector<HTTPTransportOption>& options, Clock& clock = SystemClock());

}  // namespace kiv::shell::application
