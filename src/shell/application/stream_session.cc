#include "shell/application/stream_session.h"

#include <utility>

#include "shell/application/app.h"
#include "shell/application/stream_chunks.h"
#include "shell/application/stream_manager.h"
#include "shell/application/window.h"

namespace kiv::shell::application {

// ---- StreamConn ----

StreamConn::StreamConn(uint32_t id, std::string name, uint64_t windowID, std::weak_ptr<streamSink> sink, streamManager& mgr,
                       std::weak_ptr<WebviewWindow> originalWindow)
    : StreamConn(id, std::move(name), windowID, std::move(sink), mgr, std::move(originalWindow), WithCancel(Context::Background(mgr.clock()))) {}

StreamConn::StreamConn(uint32_t id, std::string name, uint64_t windowID, std::weak_ptr<streamSink> sink, streamManager& mgr,
                       std::weak_ptr<WebviewWindow> originalWindow, std::pair<Context, Canceler> ctx)
    : id_(id),
      name_(std::move(name)),
      windowID_(windowID),
      sink_(std::move(sink)),
      mgr_(mgr),
      originalWindow_(std::move(originalWindow)),
      ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)) {}

StreamConn::~StreamConn() { cancel_(); }

std::shared_ptr<WebviewWindow> StreamConn::Window() const {
  if (ctx_.Done()) return nullptr;
  std::shared_ptr<WebviewWindow> w = originalWindow_.lock();
  if (!w) return nullptr;
  {
    std::unique_lock resources = w->LockResourceState();
    if (w->ResourceStateClosedLocked()) return nullptr;
  }
  return w;
}

Status StreamConn::SendFrame(std::string bytes, bool wait) {
  if (static_cast<int64_t>(bytes.size()) > kMaxStreamFrame) return Fail(ErrStreamFrameTooLarge());
  std::shared_ptr<streamSink> sink = sink_.lock();
  if (!sink) return Fail(ErrStreamConnectionClosed());
  return sink->enqueue(this, id_, kFrameData, std::move(bytes), wait);
}

Status StreamConn::Send(std::string bytes) { return SendFrame(std::move(bytes), true); }
Status StreamConn::TrySend(std::string bytes) { return SendFrame(std::move(bytes), false); }

Result<std::string> StreamConn::Receive() {
  std::string frame;
  {
    std::unique_lock lock(inMu);
    while (in_.empty()) {
      if (ctx_.Done()) return Fail(ErrStreamConnectionClosed());
      (void)ctx_.Wait(lock, inCond, [&] { return !in_.empty(); });
    }
    ChangeScope change(mgr_.BeginChange());
    frame = std::move(in_.front());
    in_.pop_front();
    inBytes_ -= static_cast<int64_t>(frame.size());
    inCond.notify_all();
  }
  mgr_.releaseInbound(static_cast<int64_t>(frame.size()), 1);
  return frame;
}

Status StreamConn::Close() {
  std::call_once(closeOnce_, [&] {
    cancel_();
    std::shared_ptr<streamSink> sink = sink_.lock();
    closeErr_ = sink ? sink->enqueue(nullptr, id_, kFrameClose, std::string(), false) : Fail(ErrStreamConnectionClosed());
    shutdown();
  });
  return closeErr_;
}

void StreamConn::closedByPeer() {
  std::call_once(closeOnce_, [] {});
  shutdown();
}

void StreamConn::shutdown() {
  std::call_once(shutdownOnce_, [&] {
    cancel_();
    int64_t bytes = 0, frames = 0;
    {
      std::lock_guard lock(inMu);
      ChangeScope change(mgr_.BeginChange());
      bytes = inBytes_;
      frames = static_cast<int64_t>(in_.size());
      in_.clear();
      inBytes_ = 0;
      inCond.notify_all();
    }
    if (frames > 0) mgr_.releaseInbound(bytes, frames);
    mgr_.signalBudget();
    if (std::shared_ptr<streamSink> sink = sink_.lock()) {
      sink->wakeProducers();
      sink->wake();
    }
    {
      std::lock_guard lock(lifeMu);
      localClean_ = true;
    }
    tryEndLifecycle();
  });
}

void StreamConn::handlerExit() {
  {
    std::lock_guard lock(lifeMu);
    handlerExited_ = true;
  }
  tryEndLifecycle();
}

void StreamConn::tryEndLifecycle() {
  {
    std::lock_guard lock(lifeMu);
    if (!localClean_ || (handlerPending_ && !handlerExited_)) return;
  }
  std::call_once(lifecycleOnce_, [&] {
    {
      std::lock_guard lock(lifeMu);
      lifecycle_ended_ = true;
    }
    if (lifecycle_) mgr_.releaseLifecycle();
    std::shared_ptr<streamSink> sink = sink_.lock();
    if (!sink) return;
    if (auto* session = dynamic_cast<streamSession*>(sink.get())) {
      session->removeOriginalConn(this);
    } else {
      sink->removeConn(id_);
    }
  });
}

bool StreamConn::LifecycleEnded() const {
  std::lock_guard lock(lifeMu);
  return lifecycle_ended_;
}

size_t StreamConn::InFrames() const {
  std::lock_guard lock(inMu);
  return in_.size();
}

Status StreamConn::deliverWithBackpressure(std::string_view data, bool wait) {
  const auto size = static_cast<int64_t>(data.size());
  auto room = [&] { return static_cast<int64_t>(in_.size()) < kConnectionInFrames && (in_.empty() || inBytes_ + size <= kConnectionInBytes); };
  for (;;) {
    {
      std::unique_lock lock(inMu);
      for (;;) {
        if (ctx_.Done()) return Fail(ErrStreamConnectionClosed());
        if (room()) break;
        if (!wait) return Fail(ErrStreamSendBufferFull());
        (void)ctx_.Wait(lock, inCond, room);
      }
    }
    if (Status reserved = mgr_.reserveInbound(size, wait, &ctx_); !reserved) return reserved;
    {
      std::lock_guard lock(inMu);
      if (!ctx_.Done() && room()) {
        ChangeScope change(mgr_.BeginChange());
        in_.emplace_back(data);
        inBytes_ += size;
        inCond.notify_all();
        return Ok();
      }
    }
    mgr_.releaseInbound(size, 1);
    if (!wait) {
      std::lock_guard lock(inMu);
      if (ctx_.Done()) return Fail(ErrStreamConnectionClosed());
      return Fail(ErrStreamSendBufferFull());
    }
  }
}

// ---- streamSession ----

streamSession::streamSession(std::string sessionID, uint64_t window, streamManager& mgr)
    : id(std::move(sessionID)), key(id), windowID(window), mgr_(mgr), lastSeen_(mgr.clock().Monotonic()) {}

streamSession::~streamSession() = default;

bool streamSession::RoomLocked(uint8_t kind, int64_t size) const {
  if (kind == kFrameData) return outDataFrames_ < kSessionQueueFrames && (outDataFrames_ == 0 || outBytes_ + size <= kSessionQueueBytes);
  if (kind == kFrameClose) return outCloses_ < kSessionQueueFrames;
  return outControls_ < kSessionQueueFrames;
}

void streamSession::CountLocked(uint8_t kind, int64_t size, int sign) {
  outBytes_ += sign * size;
  if (kind == kFrameData) {
    outDataFrames_ += sign;
  } else if (kind == kFrameClose) {
    outCloses_ += sign;
  } else {
    outControls_ += sign;
  }
}

Status streamSession::enqueue(StreamConn* c, uint32_t connID, uint8_t kind, std::string data, bool wait) {
  const auto size = static_cast<int64_t>(data.size());
  const Context* cctx = kind == kFrameData && c != nullptr ? &c->Ctx() : nullptr;
  auto gone = [&] { return closed_ || (kind == kFrameData && c != nullptr && c->Ctx().Done()); };
  for (;;) {
    {
      std::unique_lock lock(mu);
      for (;;) {
        if (gone()) return Fail(ErrStreamConnectionClosed());
        if (RoomLocked(kind, size)) break;
        if (!wait) return Fail(ErrStreamSendBufferFull());
        if (cctx != nullptr) {
          (void)cctx->Wait(lock, space, [&] { return gone() || RoomLocked(kind, size); });
        } else {
          space.wait(lock);
        }
      }
    }
    if (Status reserved = mgr_.reserveOutbound(kind, size, wait, cctx); !reserved) return reserved;
    {
      std::unique_lock lock(mu);
      if (gone()) {
        lock.unlock();
        mgr_.releaseOutbound(kind, size);
        return Fail(ErrStreamConnectionClosed());
      }
      if (RoomLocked(kind, size)) {
        ChangeScope change(mgr_.BeginChange());
        out_.push_back(outFrame{connID, kind, std::move(data)});
        CountLocked(kind, size, +1);
        ++wakes_;
        notify_.notify_all();
        return Ok();
      }
    }
    mgr_.releaseOutbound(kind, size);
    if (!wait) return Fail(ErrStreamSendBufferFull());
  }
}

void streamSession::wake() {
  std::lock_guard lock(mu);
  ++wakes_;
  notify_.notify_all();
}

void streamSession::wakeProducers() {
  std::lock_guard lock(mu);
  space.notify_all();
}

void streamSession::touch() {
  std::lock_guard lock(mu);
  lastSeen_ = mgr_.clock().Monotonic();
}

MonoTime streamSession::lastSeenAt() const {
  std::lock_guard lock(mu);
  return lastSeen_;
}

PollFrames streamSession::awaitFrames(const Context& ctx, Duration wait, int64_t limit, const std::shared_ptr<resourceRequest>& request) {
  PollFrames result;
  // The poll takes its turn first and only then arms its timer: once the timer is pending, any
  // poll that comes after this one supersedes it.
  uint64_t mine = 0;
  {
    std::unique_lock lock(mu);
    if (pollGen_ == UINT64_MAX) {
      lock.unlock();
      acquireClosed.store(true);
      mgr_.SetUnknown();
      mgr_.removeOriginalSession(shared_from_this());
      result.live = false;
      return result;
    }
    ChangeScope change(mgr_.BeginChange());
    mine = ++pollGen_;
    lastSeen_ = mgr_.clock().Monotonic();
    ++wakes_;
    notify_.notify_all();
  }
  // The poll's own timer: fires into the session's wake-up.
  struct Fired {
    std::mutex mu;
    bool fired = false;
  };
  auto fired = std::make_shared<Fired>();
  std::weak_ptr<streamSession> weak = weak_from_this();
  std::shared_ptr<Timer> timer = mgr_.clock().AfterFunc(wait, [fired, weak] {
    {
      std::lock_guard lock(fired->mu);
      fired->fired = true;
    }
    if (auto s = weak.lock()) s->wake();
  });
  auto timer_fired = [&] {
    std::lock_guard lock(fired->mu);
    return fired->fired;
  };
  std::unique_lock lock(mu);
  for (;;) {
    if (closed_) {
      result.live = false;
      break;
    }
    if (pollGen_ != mine) break;
    if (!out_.empty()) {
      ChangeScope change(mgr_.BeginChange());
      // The batch layout: 9 header bytes, then 9 and the payload per frame.
      int64_t encoded = 9;
      size_t take = 0;
      bool refused = false;
      for (const outFrame& f : out_) {
        const int64_t next = encoded + 9 + static_cast<int64_t>(f.data.size());
        if (next > kMaxPollEncoding) {
          refused = true;
          break;
        }
        if (take > 0 && next > limit) break;
        encoded = next;
        ++take;
      }
      if (!refused && request && !request->reserveEncoding(encoded)) refused = true;
      if (refused) {
        if (request) request->markCapacity();
        result.more = !out_.empty();
        break;
      }
      for (size_t i = 0; i < take; ++i) {
        outFrame& f = out_.front();
        CountLocked(f.kind, static_cast<int64_t>(f.data.size()), -1);
        result.frames.push_back(std::move(f));
        out_.pop_front();
      }
      space.notify_all();
      result.more = !out_.empty();
      break;
    }
    // The timer may have fired before this poll first looked: its wake-up is then already
    // spent. Checked under mu, a later firing still wakes the wait below.
    if (timer_fired()) break;
    const uint64_t seen = wakes_;
    Status waited = ctx.Wait(lock, notify_, [&] { return wakes_ != seen; });
    if (!waited || timer_fired()) {
      // The context or the timer ended the wait: one last look is taken only for a close.
      if (closed_) result.live = false;
      break;
    }
  }
  lock.unlock();
  timer->Stop();
  if (!result.frames.empty()) {
    // The reply holds the frames' budget until it completes; without one it goes back now.
    if (request) {
      request->HoldFrames(result.frames);
    } else {
      for (const outFrame& f : result.frames) mgr_.releaseOutbound(f.kind, static_cast<int64_t>(f.data.size()));
    }
  }
  return result;
}

Status streamSession::open(uint32_t connID, const std::string& name) {
  std::optional<StreamHandler> handler = mgr_.handler(name);
  if (!handler) return enqueue(nullptr, connID, kFrameError, "no handler registered for stream " + name, false);
  if (!mgr_.reserveOpen()) return Fail(ErrStreamSendBufferFull());
  std::weak_ptr<WebviewWindow> window = origin.window;
  auto conn = std::make_shared<StreamConn>(connID, name, windowID, weak_from_this(), mgr_, window);
  {
    std::unique_lock lock(mu);
    Error failure = ErrStreamConnectionClosed();
    bool refused = false;
    if (closed_ || acquireClosed.load()) {
      refused = true;
    } else if (conns_.count(connID) != 0) {
      refused = true;
      failure = ErrDuplicateStreamConnection();
    } else if (static_cast<int64_t>(conns_.size()) + outCloses_ >= kSessionQueueFrames || outControls_ >= kSessionQueueFrames) {
      refused = true;
      failure = ErrStreamSendBufferFull();
    }
    if (refused) {
      lock.unlock();
      conn->cancel_();
      mgr_.releaseOpenReservation();
      return Fail(failure);
    }
    ChangeScope change(mgr_.BeginChange());
    conns_[connID] = conn;
    out_.push_back(outFrame{connID, static_cast<uint8_t>(kFrameOpen), std::string()});
    ++outControls_;
    ++wakes_;
    notify_.notify_all();
  }
  App* app = mgr_.app();
  mgr_.StartTask([conn, handler = std::move(*handler), app] {
    std::exception_ptr panic;
    try {
      handler(conn);
    } catch (...) {
      panic = std::current_exception();
    }
    (void)conn->Close();
    if (panic && app != nullptr) app->handlePanic(panic);
    conn->handlerExit();
  });
  return Ok();
}

size_t streamSession::connCount() const {
  std::lock_guard lock(mu);
  return conns_.size();
}

std::shared_ptr<StreamConn> streamSession::conn(uint32_t connID) const {
  std::lock_guard lock(mu);
  auto it = conns_.find(connID);
  return it == conns_.end() ? nullptr : it->second;
}

void streamSession::removeOriginalConn(StreamConn* c) {
  {
    std::lock_guard lock(mu);
    ChangeScope change(mgr_.BeginChange());
    auto it = conns_.find(c->ID());
    if (it != conns_.end() && it->second.get() == c) conns_.erase(it);
    if (closed_ && localCleanupDone_ && conns_.empty()) localTerminal.store(true);
  }
  mgr_.tryRemoveSession(shared_from_this());
}

void streamSession::removeConn(uint32_t connID) {
  if (std::shared_ptr<StreamConn> c = conn(connID)) removeOriginalConn(c.get());
}

void streamSession::close() {
  std::vector<std::shared_ptr<StreamConn>> snapshot;
  std::shared_ptr<streamChunkStore> store;
  {
    std::lock_guard lock(mu);
    if (closed_) return;
    ChangeScope change(mgr_.BeginChange());
    closed_ = true;
    acquireClosed.store(true);
    for (auto& [connID, c] : conns_) snapshot.push_back(c);
    for (const outFrame& f : out_) mgr_.releaseOutbound(f.kind, static_cast<int64_t>(f.data.size()));
    out_.clear();
    outBytes_ = outDataFrames_ = outControls_ = outCloses_ = 0;
    store = std::move(chunkStore_);
    chunkStore_.reset();
    space.notify_all();
  }
  if (store) store->close();
  wake();
  for (const auto& c : snapshot) c->shutdown();
  {
    std::lock_guard lock(mu);
    ChangeScope change(mgr_.BeginChange());
    localCleanupDone_ = true;
    if (conns_.empty()) localTerminal.store(true);
  }
  mgr_.tryRemoveSession(shared_from_this());
}

std::shared_ptr<streamChunkStore> streamSession::chunks() {
  std::lock_guard lock(mu);
  if (closed_) return nullptr;
  if (!chunkStore_) chunkStore_ = std::make_shared<streamChunkStore>(mgr_, mgr_.clock());
  return chunkStore_;
}

streamSession::QueueCounts streamSession::queued() const {
  std::lock_guard lock(mu);
  return QueueCounts{static_cast<int64_t>(out_.size()), outBytes_, outDataFrames_, outControls_, outCloses_};
}

bool streamSession::closed() const {
  std::lock_guard lock(mu);
  return closed_;
}

}  // namespace kiv::shell::application
