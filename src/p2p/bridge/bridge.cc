#include "p2p/bridge/bridge.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "p2p/quote.h"

namespace kiv::p2p::bridge {

const Error& ErrBridgeStopped() {
  static const Error e = Error::New("transport: bridge stopped");
  return e;
}
const Error& ErrZeroAuthorization() {
  static const Error e = Error::New("transport: bridge refused: invalid (zero) authorization");
  return e;
}
const Error& ErrStaleAuthorization() {
  static const Error e = Error::New("transport: bridge refused: stale authorization");
  return e;
}
const Error& ErrBridgeMissingParts() {
  static const Error e = Error::New("transport: bridge requires non-nil dc, rwc, and conn");
  return e;
}

const json::Table<BridgeClose>& BridgeClose::JsonTable() {
  static const json::Table<BridgeClose> table{{
      json::Required("firstSide", &BridgeClose::FirstSide),
      json::Required("firstOperation", &BridgeClose::FirstOperation),
      json::Required("firstReason", &BridgeClose::FirstReason),
      json::Required("firstAfterMs", &BridgeClose::FirstAfterMs),
      json::Required("durationMs", &BridgeClose::DurationMs),
      json::Required("localReason", &BridgeClose::LocalReason),
      json::Required("ruriReason", &BridgeClose::RuriReason),
      json::Required("eofs", &BridgeClose::EOFs),
      json::Required("timeouts", &BridgeClose::Timeouts),
      json::Required("errors", &BridgeClose::Errors),
  }};
  return table;
}

std::string MarshalJSON(const BridgeClose& close) { return json::EncodeRecord(close, json::WriteOptions{}); }

std::string_view bridgeErrorClass(const Error& err) {
  if (Is(err, transport::ErrEndOfStream())) return "eof";
  const Errno* no = As<Errno>(err);
  if (Is(err, DeadlineExceeded()) || (no != nullptr && (no->value == ETIMEDOUT || no->value == EAGAIN))) {
    return "timeout";
  }
  if (Is(err, ErrNetClosed()) || Is(err, transport::ErrChannelClosed()) || Is(err, ErrBridgeStopped())) {
    return "closed";
  }
  if (no != nullptr && (no->value == ECONNRESET || no->value == EPIPE)) return "reset";
  return "io-error";
}

namespace {

constexpr std::string_view kRuriPeer = "ruri-peer";
constexpr std::string_view kLocalSocket = "local-socket";

// What the pumps, the channel's low handler and the wait timers share. The handler and the
// timers may still run after the bridge has returned, so they hold it by shared pointer.
struct Shared {
  std::mutex mu;
  std::condition_variable changed;
  bool stopped = false;
  bool low_pending = false;   // the low event's one slot
  std::uint64_t wait_seq = 0;   // the timer of the latest wait
  std::uint64_t fired_seq = 0;  // the latest wait whose timer fired
  bool first_seen = false;
  BridgeClose closure;
};

enum class Woke { kLow, kTimer, kStopped };

class Run {
 public:
  Run(transport::DataChannel* dc, transport::DetachedChannel* rwc, HalfClosableConn* conn, std::uint64_t cap,
      Duration close_timeout, Clock& clock)
      : dc_(dc),
        rwc_(rwc),
        conn_(conn),
        cap_(cap),
        close_timeout_(close_timeout),
        clock_(clock),
        started_(clock.Monotonic()),
        shared_(std::make_shared<Shared>()) {}

  void InstallLowHandler() {
    dc_->SetBufferedAmountLowThreshold(cap_);
    std::weak_ptr<Shared> weak = shared_;
    dc_->OnBufferedAmountLow([weak] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->low_pending = true;
        s->changed.notify_all();
      }
    });
  }

  // Local to link.
  void PumpConnToChan() {
    // The read lands after the frame's kind byte, so each read is sent as it lies.
    std::vector<std::byte> frame(kMaxFramePayload + 1);
    const std::span<std::byte> buf = std::span<std::byte>(frame).subspan(1);
    for (;;) {
      if (Stopped()) return;
      IOResult r = conn_->Read(buf);
      if (r.n > 0) {
        if (Status s = WriteData(std::span<std::byte>(frame).first(r.n + 1)); !s) {
          Observe(kRuriPeer, "write", bridgeErrorClass(s.error()));
          Stop();
          return;
        }
      }
      if (!r.err) continue;
      Observe(kLocalSocket, "read", bridgeErrorClass(*r.err));
      if (!Is(*r.err, transport::ErrEndOfStream())) {
        Stop();
        return;
      }
      if (Status s = WriteFrame(kFrameFIN, {}); !s) {
        Observe(kRuriPeer, "write-fin", bridgeErrorClass(s.error()));
      } else {
        fin_sent_.store(true);
      }
      return;  // the other direction goes on
    }
  }

  // Link to local.
  void PumpChanToConn() {
    std::vector<std::byte> buf(kMaxFramePayload + 1);
    for (;;) {
      Result<std::size_t> r = rwc_->Read(buf);
      if (!r) {
        Observe(kRuriPeer, "read", bridgeErrorClass(r.error()));
        Stop();
        return;
      }
      if (*r == 0) continue;
      switch (static_cast<std::uint8_t>(buf[0])) {
        case kFrameData: {
          ByteView payload(buf.data() + 1, *r - 1);
          if (payload.empty()) break;
          IOResult w = conn_->Write(payload);
          chan_to_conn_.fetch_add(w.n);
          std::optional<Error> err = w.err;
          if (!err && w.n < payload.size()) err = transport::ErrShortWrite();
          if (err) {
            Observe(kLocalSocket, "write", bridgeErrorClass(*err));
            Stop();
            return;
          }
          break;
        }
        case kFrameFIN:
          Observe(kRuriPeer, "fin", "eof");
          if (Status s = conn_->CloseWrite(); !s) Observe(kLocalSocket, "close-write", bridgeErrorClass(s.error()));
          return;  // the other direction goes on
        case kFrameRST:
          Observe(kRuriPeer, "rst", "reset");
          Stop();
          return;
        default:
          Observe(kRuriPeer, "frame", "invalid-frame");
          (void)WriteFrame(kFrameRST, {});
          Stop();
          return;
      }
    }
  }

  // After a clean end: the FIN and the data before it are still in the send buffer, and closing
  // the channel now may drop them. Waits until the buffer is empty; gives up when a whole
  // close timeout passes without it shrinking.
  void DrainIfClean() {
    if (Stopped() || !fin_sent_.load()) return;
    dc_->SetBufferedAmountLowThreshold(0);
    std::uint64_t mark = dc_->BufferedAmount();
    while (mark > 0) {
      const Woke woke = WaitLowOrTimer();
      if (woke == Woke::kStopped) return;
      const std::uint64_t now = dc_->BufferedAmount();
      if (now == 0) return;
      if (woke == Woke::kTimer) {
        if (now >= mark) return;
        mark = now;
      }
    }
  }

  void Stop() {
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->stopped) return;
      shared_->stopped = true;
      shared_->changed.notify_all();
    }
    (void)rwc_->Close();
    (void)conn_->Close();
    (void)dc_->Close();
  }

  BridgeStats Stats() {
    dc_->OnBufferedAmountLow({});
    BridgeStats stats;
    stats.ConnToChanBytes = conn_to_chan_.load();
    stats.ChanToConnBytes = chan_to_conn_.load();
    stats.HighWaterBufferedAmount = high_water_.load();
    std::lock_guard lock(shared_->mu);
    stats.Close = shared_->closure;
    stats.Close.DurationMs = SinceStartMs();
    if (!shared_->first_seen) {
      stats.Close.FirstSide = "unknown";
      stats.Close.FirstOperation = "unknown";
      stats.Close.FirstReason = "closed";
    }
    if (stats.Close.LocalReason.empty()) stats.Close.LocalReason = "not-observed";
    if (stats.Close.RuriReason.empty()) stats.Close.RuriReason = "not-observed";
    return stats;
  }

 private:
  bool Stopped() {
    std::lock_guard lock(shared_->mu);
    return shared_->stopped;
  }

  std::int64_t SinceStartMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - started_).count();
  }

  // An observation made while the bridge is stopping (a read failing because stop closed the
  // connection, say) is dropped, so each side reports what ended it, not the stop's echo.
  void Observe(std::string_view side, std::string_view operation, std::string_view reason) {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopped) return;
    BridgeClose& c = shared_->closure;
    if (!shared_->first_seen) {
      shared_->first_seen = true;
      c.FirstSide = side;
      c.FirstOperation = operation;
      c.FirstReason = reason;
      c.FirstAfterMs = SinceStartMs();
    }
    std::string& slot = side == kLocalSocket ? c.LocalReason : c.RuriReason;
    if (!slot.empty()) return;
    slot = reason;
    if (reason == "timeout") {
      ++c.Timeouts;
    } else if (reason == "eof") {
      ++c.EOFs;
    } else {
      ++c.Errors;
    }
  }

  // frame: one kind byte to fill, then at most kMaxFramePayload bytes of data.
  Status WriteData(std::span<std::byte> frame) {
    if (Status s = ApplyBackpressure(); !s) return s;
    frame[0] = static_cast<std::byte>(kFrameData);
    return SendFrame(frame);
  }

  // The local connection is not read while the send buffer is above the cap. Each wait ends
  // with the low event, the bridge's stop or a close timeout, after which the buffer is looked
  // at again: time alone never fails it.
  Status ApplyBackpressure() {
    for (;;) {
      const std::uint64_t amount = dc_->BufferedAmount();
      std::uint64_t seen = high_water_.load();
      while (amount > seen && !high_water_.compare_exchange_weak(seen, amount)) {
      }
      if (amount <= cap_) return Ok();
      if (WaitLowOrTimer() == Woke::kStopped) return Fail(ErrBridgeStopped());
    }
  }

  Woke WaitLowOrTimer() {
    std::unique_lock lock(shared_->mu);
    if (shared_->stopped) return Woke::kStopped;
    if (shared_->low_pending) {
      shared_->low_pending = false;
      return Woke::kLow;
    }
    const std::uint64_t seq = ++shared_->wait_seq;
    std::weak_ptr<Shared> weak = shared_;
    std::shared_ptr<Timer> timer = clock_.AfterFunc(close_timeout_, [weak, seq] {
      if (auto s = weak.lock()) {
        std::lock_guard l(s->mu);
        if (s->fired_seq < seq) s->fired_seq = seq;
        s->changed.notify_all();
      }
    });
    shared_->changed.wait(lock, [&] { return shared_->stopped || shared_->low_pending || shared_->fired_seq >= seq; });
    Woke woke = Woke::kTimer;
    if (shared_->stopped) {
      woke = Woke::kStopped;
    } else if (shared_->low_pending) {
      shared_->low_pending = false;
      woke = Woke::kLow;
    }
    lock.unlock();
    timer->Stop();
    return woke;
  }

  Status WriteFrame(std::uint8_t kind, ByteView payload) {
    Bytes message(payload.size() + 1);
    message[0] = static_cast<std::byte>(kind);
    if (!payload.empty()) std::memcpy(message.data() + 1, payload.data(), payload.size());
    return SendFrame(message);
  }

  Status SendFrame(ByteView message) {
    if (Stopped()) return Fail(ErrBridgeStopped());
    Result<std::size_t> n = rwc_->Write(message);
    if (!n) return Fail(n.error());
    if (static_cast<std::uint8_t>(message[0]) == kFrameData && *n > 1) conn_to_chan_.fetch_add(*n - 1);
    if (*n < message.size()) return Fail(transport::ErrShortWrite());
    return Ok();
  }

  transport::DataChannel* const dc_;
  transport::DetachedChannel* const rwc_;
  HalfClosableConn* const conn_;
  const std::uint64_t cap_;
  const Duration close_timeout_;
  Clock& clock_;
  const MonoTime started_;
  const std::shared_ptr<Shared> shared_;
  std::atomic<std::uint64_t> conn_to_chan_{0};
  std::atomic<std::uint64_t> chan_to_conn_{0};
  std::atomic<std::uint64_t> high_water_{0};
  std::atomic<bool> fin_sent_{false};
};

}  // namespace

Result<BridgeStats> Bridge(const transport::AgentSession& agent, const BridgeAuthorization& auth,
                           transport::DataChannel* dc, transport::DetachedChannel* rwc, HalfClosableConn* conn,
                           const BridgeConfig& config, Clock& clock) {
  const transport::SessionGeneration current = agent.CurrentGeneration();
  if (!auth.ok()) return Fail(ErrZeroAuthorization());
  if (auth.sid() != current.sid || auth.gen() != current.gen) {
    return Fail(Error::WithCause(
        fmt::format("transport: bridge refused: stale authorization (auth sid/gen {}/{} != current {}/{})",
                    QuoteText(auth.sid()), auth.gen(), QuoteText(current.sid), current.gen),
        ErrStaleAuthorization()));
  }
  if (dc == nullptr || rwc == nullptr || conn == nullptr) return Fail(ErrBridgeMissingParts());

  Run run(dc, rwc, conn, config.BufferCap != 0 ? config.BufferCap : kDefaultBufferCap,
          config.CloseTimeout > Duration::zero() ? config.CloseTimeout : kDefaultCloseTimeout, clock);
  run.InstallLowHandler();
  {
    std::jthread up;
    std::jthread down;
    try {
      up = std::jthread([&run] { run.PumpConnToChan(); });
      down = std::jthread([&run] { run.PumpChanToConn(); });
    } catch (const std::system_error&) {
      // A pump that cannot start: stop, so the one that did returns, and report what was seen.
      run.Stop();
    }
  }
  run.DrainIfClean();
  run.Stop();
  return run.Stats();
}

}  // namespace kiv::p2p::bridge
