// An in-memory data channel pair and agent facts for tests: everything runs on the test's own
// threads under one mutex, so the thread sanitizer sees every access, and time moves only with
// the clock the test gives it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "p2p/transport/channel.h"

namespace kiv::p2p::transport::testing {

// A write that would put the writer's send buffer above its capacity.
const Error& ErrSendBufferFull();  // "transport: fake send buffer full"

struct FakeChannelOptions {
  // The clock that delays delivery; needed only with a latency.
  Clock* clock = nullptr;
  // Each message becomes readable this long after it was written.
  Duration latency{0};
  // The most bytes one end may hold unacknowledged; 0 is unbounded. A write beyond it fails
  // with ErrSendBufferFull, so a writer that ignores backpressure is caught at once.
  std::uint64_t capacity = 0;
  // Runs at the start of every Read and Write, outside the lock: lets a test vary the
  // interleaving of the two ends (for instance with seeded yields).
  std::function<void()> interleave;
  // Keep a copy of every message each end writes (see Log).
  bool keep_log = false;
};

// One end of the pair. A message counts in its writer's BufferedAmount until the other end has
// read it: a reader that does not read holds the writer's buffer full, as a stalled peer does.
// Closing an end drops the messages it wrote that were not yet read (the worst a stack may do
// when the channel goes away) and those written to it, and the other end then reads
// ErrEndOfStream and cannot write.
class FakeChannelEnd final : public DetachedChannel, public DataChannel {
 public:
  struct Shared;
  FakeChannelEnd(std::shared_ptr<Shared> shared, int side);
  ~FakeChannelEnd() override;

  Result<std::size_t> Read(std::span<std::byte> buf) override;
  Result<std::size_t> Write(ByteView message) override;
  Status Close() override;
  std::uint64_t BufferedAmount() const override;
  void SetBufferedAmountLowThreshold(std::uint64_t threshold) override;
  void OnBufferedAmountLow(std::function<void()> handler) override;

  // While held, this end's reads wait even when messages are there.
  void HoldReads();
  void ReleaseReads();
  // The next Read (or Write) of this end fails with err instead.
  void FailNextRead(Error err);
  void FailNextWrite(Error err);

  bool Closed() const;
  // The largest BufferedAmount this end ever had.
  std::uint64_t HighWater() const;
  std::uint64_t Threshold() const;
  // Times the buffered-amount-low event fired on this end.
  std::uint64_t LowEvents() const;
  bool HasLowHandler() const;
  // Messages written by this end, and messages of this end dropped by its close.
  std::uint64_t MessagesWritten() const;
  std::uint64_t MessagesDropped() const;
  // Blocks (on the real clock, bounded by `limit`) until this end has written at least n
  // messages: lets a test wait for a writer without sleeping. False on time-out.
  // Like WaitWritten, counting every call of Write, failed ones too.
  bool WaitWriteCalls(std::uint64_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) const;
  // Every message this end wrote, in order, when the pair keeps a log.
  std::vector<Bytes> Log() const;
  bool WaitWritten(std::uint64_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) const;

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

std::pair<std::shared_ptr<FakeChannelEnd>, std::shared_ptr<FakeChannelEnd>> NewFakeChannelPair(
    FakeChannelOptions options = {});

// Agent facts a test sets; Recreate moves to the next generation as the agent's Recreate does.
class FakeAgentSession final : public AgentSession {
 public:
  explicit FakeAgentSession(std::string sid, std::int64_t gen = 1);
  SessionGeneration CurrentGeneration() const override;
  Result<std::string> LocalCertFingerprint() const override;
  Result<std::string> RemoteCertFingerprint() const override;

  void Recreate();
  void SetLocalFingerprint(Result<std::string> fp);
  void SetRemoteFingerprint(Result<std::string> fp);
  // Times CurrentGeneration was read.
  std::uint64_t Reads() const;

 private:
  mutable std::mutex mu_;
  SessionGeneration current_;
  Result<std::string> local_;
  Result<std::string> remote_;
  mutable std::uint64_t reads_ = 0;
};

}  // namespace kiv::p2p::transport::testing
