// Stream sessions and connections: a page instance's stream traffic. The session queues frames
// toward the page, which collects them with long polls, and holds the page's connections; each
// connection is served by the handler registered for its stream name, in a task of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/lenient.h"
#include "shell/application/event_payload.h"

namespace kiv::shell::application {

class streamManager;
class streamChunkStore;
class resourceRequest;
class StreamConn;
class WebviewWindow;

// Per-session and per-connection queue limits.
inline constexpr int64_t kSessionQueueFrames = 256;
inline constexpr int64_t kSessionQueueBytes = int64_t{8} << 20;
inline constexpr int64_t kConnectionInFrames = 256;
inline constexpr int64_t kConnectionInBytes = int64_t{8} << 20;
inline constexpr int64_t kMaxStreamFrame = int64_t{64} << 20;
// The largest encoded poll batch a queue walk may build.
inline constexpr int64_t kMaxPollEncoding = int64_t{256} << 20;

// One frame toward the page; its bytes are moved in, never copied.
struct outFrame {
  uint32_t connID = 0;
  uint8_t kind = 0;
  std::string data;
};

// What a connection sends through.
class streamSink {
 public:
  virtual ~streamSink() = default;
  virtual Status enqueue(StreamConn* c, uint32_t id, uint8_t kind, std::string data, bool wait) = 0;
  virtual void removeConn(uint32_t id) = 0;
  virtual void wake() = 0;
  virtual void wakeProducers() = 0;
};

using StreamHandler = std::function<void(const std::shared_ptr<StreamConn>&)>;

class StreamConn : public std::enable_shared_from_this<StreamConn> {
 public:
  StreamConn(uint32_t id, std::string name, uint64_t windowID, std::weak_ptr<streamSink> sink, streamManager& mgr,
             std::weak_ptr<WebviewWindow> originalWindow);
  ~StreamConn();

  const std::string& Name() const { return name_; }
  uint32_t ID() const { return id_; }
  uint64_t WindowID() const { return windowID_; }
  // Ends when the connection closes in any way.
  const Context& Ctx() const { return ctx_; }
  // The window of the session's origin while the connection lives and the window's resource
  // acquisition is open; none otherwise, and always none for a session without an origin.
  std::shared_ptr<WebviewWindow> Window() const;
  // Queues a data frame, waiting for room; the bytes are moved in.
  Status Send(std::string bytes);
  // The same without waiting: ErrStreamSendBufferFull when there is no room.
  Status TrySend(std::string bytes);
  template <class T>
  Status SendJSON(const T& value) {
    std::string bytes;
    if (Status written = json::Lenient<T>::Write(bytes, value); !written) return written;
    return Send(std::move(bytes));
  }
  // The next frame from the page; ErrStreamConnectionClosed once closed with nothing queued.
  Result<std::string> Receive();
  template <class T>
  Status ReceiveJSON(T& target) {
    Result<std::string> frame = Receive();
    if (!frame) return Fail(frame.error());
    return json::DecodeLenient(*frame, target);
  }
  // Closes once (a close frame to the page); later calls give the same result.
  Status Close();

  // The transport's side.
  void closedByPeer();
  void shutdown();
  void handlerExit();
  Status deliverWithBackpressure(std::string_view data, bool wait);
  size_t InFrames() const;
  bool LifecycleEnded() const;

 private:
  friend class streamSession;
  StreamConn(uint32_t id, std::string name, uint64_t windowID, std::weak_ptr<streamSink> sink, streamManager& mgr,
             std::weak_ptr<WebviewWindow> originalWindow, std::pair<Context, Canceler> ctx);
  Status SendFrame(std::string bytes, bool wait);
  void tryEndLifecycle();

  const uint32_t id_;
  const std::string name_;
  const uint64_t windowID_;
  std::weak_ptr<streamSink> sink_;
  streamManager& mgr_;
  std::weak_ptr<WebviewWindow> originalWindow_;
  Context ctx_;
  Canceler cancel_;

  mutable std::mutex inMu;
  std::condition_variable_any inCond;
  std::deque<std::string> in_;  // guarded by inMu
  int64_t inBytes_ = 0;         // guarded by inMu

  std::once_flag closeOnce_, shutdownOnce_, lifecycleOnce_;
  Status closeErr_ = Ok();  // written once, in closeOnce_
  bool lifecycle_ = true;

  mutable std::mutex lifeMu;
  bool handlerPending_ = true;   // guarded by lifeMu
  bool handlerExited_ = false;   // guarded by lifeMu
  bool localClean_ = false;      // guarded by lifeMu
  bool lifecycle_ended_ = false;  // guarded by lifeMu
};

// The result of one poll's wait.
struct PollFrames {
  std::vector<outFrame> frames;
  bool more = false;
  bool live = true;
};

class streamSession final : public streamSink, public std::enable_shared_from_this<streamSession> {
 public:
  streamSession(std::string id, uint64_t windowID, streamManager& mgr);
  ~streamSession() override;

  Status enqueue(StreamConn* c, uint32_t id, uint8_t kind, std::string data, bool wait) override;
  void removeConn(uint32_t id) override;
  void wake() override;
  void wakeProducers() override;

  void touch();
  MonoTime lastSeenAt() const;
  // Waits up to `wait` for frames; takes a batch of at most `limit` encoded bytes (the first
  // frame whatever its size) into `request`. A later poll of the session ends this one; the
  // poll's timer is armed only once it has taken its turn.
  PollFrames awaitFrames(const Context& ctx, Duration wait, int64_t limit, const std::shared_ptr<resourceRequest>& request);
  // An open frame from the page.
  Status open(uint32_t id, const std::string& name);
  size_t connCount() const;
  std::shared_ptr<StreamConn> conn(uint32_t id) const;
  void removeOriginalConn(StreamConn* c);
  void close();
  // The session's chunk store, made on first use; none once the session is closed.
  std::shared_ptr<streamChunkStore> chunks();

  // Queue counters, for tests and the drain.
  struct QueueCounts {
    int64_t frames, bytes, data, controls, closes;
  };
  QueueCounts queued() const;
  bool closed() const;

  const std::string id;
  std::string key;
  PayloadOrigin origin;
  bool retiring = false;  // guarded by the manager's mu
  int64_t requests = 0;   // guarded by the manager's mu
  std::atomic<bool> acquireClosed{false};
  std::atomic<bool> localTerminal{false};
  const uint64_t windowID;
  uint64_t generation = 0;

 private:
  friend class streamManager;
  bool RoomLocked(uint8_t kind, int64_t size) const;
  void CountLocked(uint8_t kind, int64_t size, int sign);

  streamManager& mgr_;
  mutable std::mutex mu;
  std::condition_variable_any space;
  std::condition_variable_any notify_;
  std::deque<outFrame> out_;                            // guarded by mu
  int64_t outBytes_ = 0;                                // guarded by mu
  int64_t outDataFrames_ = 0, outControls_ = 0, outCloses_ = 0;  // guarded by mu
  std::map<uint32_t, std::shared_ptr<StreamConn>> conns_;  // guarded by mu
  bool closed_ = false;                                 // guarded by mu
  bool localCleanupDone_ = false;                       // guarded by mu
  uint64_t pollGen_ = 0;                                // guarded by mu
  uint64_t wakes_ = 0;                                  // guarded by mu: sends on the one-slot signal
  MonoTime lastSeen_;                                   // guarded by mu
  std::shared_ptr<streamChunkStore> chunkStore_;        // guarded by mu
};

}  // namespace kiv::shell::application
