#include "p2p/transport/channel_testing.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>

namespace kiv::p2p::transport::testing {

const Error& ErrSendBufferFull() {
  static const Error e = Error::New("transport: fake send buffer full");
  return e;
}

namespace {

struct Message {
  Bytes bytes;
  MonoTime due;
};

// What one end wrote and the other has not read yet, with that writer's send-buffer facts.
struct Direction {
  std::deque<Message> queue;
  std::uint64_t buffered = 0;
  std::uint64_t high = 0;
  std::uint64_t threshold = 0;
  std::uint64_t low_events = 0;
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  std::uint64_t calls = 0;  // Write calls, failed ones too
  std::function<void()> low_handler;
  std::vector<Bytes> log;
  std::optional<MonoTime> wake_armed;  // the due time a delivery timer is armed for
};

struct EndState {
  bool closed = false;
  bool held = false;
  std::optional<Error> fail_read;
  std::optional<Error> fail_write;
};

}  // namespace

struct FakeChannelEnd::Shared {
  explicit Shared(FakeChannelOptions o) : options(std::move(o)) {}
  const FakeChannelOptions options;
  std::mutex mu;
  std::condition_variable changed;
  Direction out[2];  // out[i]: written by end i
  EndState end[2];
};

FakeChannelEnd::FakeChannelEnd(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}
FakeChannelEnd::~FakeChannelEnd() = default;

Result<std::size_t> FakeChannelEnd::Read(std::span<std::byte> buf) {
  Shared& s = *shared_;
  if (s.options.interleave) s.options.interleave();
  std::unique_lock lock(s.mu);
  EndState& me = s.end[side_];
  Direction& in = s.out[1 - side_];
  for (;;) {
    if (me.closed) return Fail(ErrChannelClosed());
    if (me.fail_read) {
      Error e = *me.fail_read;
      me.fail_read.reset();
      return Fail(e);
    }
    const bool has = !in.queue.empty();
    if (has && !me.held) {
      const MonoTime now = s.options.clock != nullptr ? s.options.clock->Monotonic() : MonoTime();
      if (s.options.clock == nullptr || in.queue.front().due <= now) {
        Bytes msg = std::move(in.queue.front().bytes);
        in.queue.pop_front();
        const std::uint64_t before = in.buffered;
        in.buffered -= msg.size();
        std::function<void()> handler;
        if (before > in.threshold && in.buffered <= in.threshold) {
          ++in.low_events;
          handler = in.low_handler;
        }
        lock.unlock();
        if (handler) handler();
        if (msg.size() > buf.size()) return Fail(ErrShortBuffer());
        if (!msg.empty()) std::memcpy(buf.data(), msg.data(), msg.size());
        return msg.size();
      }
      const MonoTime due = in.queue.front().due;
      if (!in.wake_armed || *in.wake_armed != due) {
        in.wake_armed = due;
        std::weak_ptr<Shared> weak = shared_;
        s.options.clock->AfterFunc(due - now, [weak] {
          if (auto sp = weak.lock()) {
            std::lock_guard g(sp->mu);
            sp->changed.notify_all();
          }
        });
      }
    }
    if (!has && s.end[1 - side_].closed) return Fail(ErrEndOfStream());
    s.changed.wait(lock);
  }
}

Result<std::size_t> FakeChannelEnd::Write(ByteView message) {
  Shared& s = *shared_;
  if (s.options.interleave) s.options.interleave();
  std::lock_guard lock(s.mu);
  EndState& me = s.end[side_];
  Direction& out = s.out[side_];
  ++out.calls;
  s.changed.notify_all();
  if (me.closed || s.end[1 - side_].closed) return Fail(ErrChannelClosed());
  if (me.fail_write) {
    Error e = *me.fail_write;
    me.fail_write.reset();
    return Fail(e);
  }
  if (s.options.capacity != 0 && out.buffered + message.size() > s.options.capacity) {
    return Fail(ErrSendBufferFull());
  }
  const MonoTime now = s.options.clock != nullptr ? s.options.clock->Monotonic() : MonoTime();
  out.queue.push_back(Message{Bytes(message.begin(), message.end()), now + s.options.latency});
  out.buffered += message.size();
  out.high = std::max(out.high, out.buffered);
  ++out.written;
  if (s.options.keep_log) out.log.emplace_back(message.begin(), message.end());
  s.changed.notify_all();
  return message.size();
}

Status FakeChannelEnd::Close() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  EndState& me = s.end[side_];
  if (me.closed) return Ok();
  me.closed = true;
  Direction& out = s.out[side_];
  out.dropped += out.queue.size();
  out.queue.clear();
  out.buffered = 0;
  // Nobody reads what the other end still had on its way here: its send buffer empties, and
  // its low event fires as it would when the stack gives the buffer up.
  Direction& in = s.out[1 - side_];
  const std::uint64_t before = in.buffered;
  in.dropped += in.queue.size();
  in.queue.clear();
  in.buffered = 0;
  std::function<void()> handler;
  if (before > in.threshold) {
    ++in.low_events;
    handler = in.low_handler;
  }
  s.changed.notify_all();
  lock.unlock();
  if (handler) handler();
  return Ok();
}

std::uint64_t FakeChannelEnd::BufferedAmount() const {
  std::lock_guard lock(shared_->mu);
  return shared_->out[side_].buffered;
}

void FakeChannelEnd::SetBufferedAmountLowThreshold(std::uint64_t threshold) {
  std::lock_guard lock(shared_->mu);
  shared_->out[side_].threshold = threshold;
}

void FakeChannelEnd::OnBufferedAmountLow(std::function<void()> handler) {
  std::lock_guard lock(shared_->mu);
  shared_->out[side_].low_handler = std::move(handler);
}

void FakeChannelEnd::HoldReads() {
  std::lock_guard lock(shared_->mu);
  shared_->end[side_].held = true;
}

void FakeChannelEnd::ReleaseReads() {
  std::lock_guard lock(shared_->mu);
  shared_->end[side_].held = false;
  shared_->changed.notify_all();
}

void FakeChannelEnd::FailNextRead(Error err) {
  std::lock_guard lock(shared_->mu);
  shared_->end[side_].fail_read = std::move(err);
  shared_->changed.notify_all();
}

void FakeChannelEnd::FailNextWrite(Error err) {
  std::lock_guard lock(shared_->mu);
  shared_->end[side_].fail_write = std::move(err);
}

bool FakeChannelEnd::Closed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->end[side_].closed;
}

std::uint64_t FakeChannelEnd::HighWater() const {
  std::lock_guard lock(shared_->mu);
  return shared_->out[side_].high;
}

std::uint64_t FakeChannelEnd::Threshold() const {
  std::lock_guard lock(shared_->mu);
  return shared_->out[side_].threshold;
}

std::uint64_t FakeChannelEnd::LowEvents() const {
  std::lock_guard lock(shared_->mu);
  return shared_->out[side_].low_events;
}

bool FakeChannelEnd::HasLowHandler() const {
  std::lock_guard lock(shared_->mu);
  return static_cast<bool>(shared_->out[side_].low_handler);
}

std::uint64_t FakeChannelEnd::MessagesWritten() const {
  std::lock_guard lock(shared_->mu);
  return shared_->out[side_].written;
}

std::uint64_t FakeChannelEnd::MessagesDropped() const {
  std::lock_guard lock(shared_->mu);
  return shared_->out[side_].dropped;
}

bool FakeChannelEnd::WaitWriteCalls(std::uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mu);
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->out[side_].calls >= n; });
}

std::vector<Bytes> FakeChannelEnd::Log() const {
  std::lock_guard lock(shared_->mu);
  return shared_->out[side_].log;
}

bool FakeChannelEnd::WaitWritten(std::uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mu);
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->out[side_].written >= n; });
}

std::pair<std::shared_ptr<FakeChannelEnd>, std::shared_ptr<FakeChannelEnd>> NewFakeChannelPair(
    FakeChannelOptions options) {
  auto shared = std::make_shared<FakeChannelEnd::Shared>(std::move(options));
  return {std::make_shared<FakeChannelEnd>(shared, 0), std::make_shared<FakeChannelEnd>(shared, 1)};
}

FakeAgentSession::FakeAgentSession(std::string sid, std::int64_t gen)
    : current_{std::move(sid), gen},
      local_(Fail(Error::New("fake agent: no local fingerprint"))),
      remote_(Fail(Error::New("fake agent: no remote fingerprint"))) {}

SessionGeneration FakeAgentSession::CurrentGeneration() const {
  std::lock_guard lock(mu_);
  ++reads_;
  return current_;
}

Result<std::string> FakeAgentSession::LocalCertFingerprint() const {
  std::lock_guard lock(mu_);
  return local_;
}

Result<std::string> FakeAgentSession::RemoteCertFingerprint() const {
  std::lock_guard lock(mu_);
  return remote_;
}

void FakeAgentSession::Recreate() {
  std::lock_guard lock(mu_);
  ++current_.gen;
}

void FakeAgentSession::SetLocalFingerprint(Result<std::string> fp) {
  std::lock_guard lock(mu_);
  local_ = std::move(fp);
}

void FakeAgentSession::SetRemoteFingerprint(Result<std::string> fp) {
  std::lock_guard lock(mu_);
  remote_ = std::move(fp);
}

std::uint64_t FakeAgentSession::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace kiv::p2p::transport::testing
