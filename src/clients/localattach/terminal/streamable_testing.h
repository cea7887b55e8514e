// Test support: a terminal session's streams driven by the test.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "clients/engine/engine.h"

namespace kiv::clients::localattach::testing {

// A byte source fed by the test; endless output when asked.
class FedReader final : public engine::ByteReader {
 public:
  Result<size_t> Read(const Context& ctx, std::span<std::byte> buf) override {
    if (endless_.load()) {
      if (closed_.Fired()) return Fail(Error::New("closed"));
      std::fill(buf.begin(), buf.end(), std::byte{'x'});
      return buf.size();
    }
    auto chunk = chunks_.Receive(ctx);
    if (!chunk) return std::size_t{0};
    const size_t n = std::min(buf.size(), chunk->size());
    std::copy_n(chunk->begin(), n, buf.begin());
    return n;
  }
  void Feed(std::string_view s) { (void)chunks_.TrySend(Bytes(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size())); }
  void End() { chunks_.Close(); }
  void Endless() { endless_.store(true); }
  void Closed() {
    closed_.Fire();
    chunks_.Close();
  }

 private:
  sync::BoundedQueue<Bytes> chunks_{64};
  std::atomic<bool> endless_{false};
  sync::Signal closed_;
};

class RecordedInput final : public engine::ByteWriteCloser {
 public:
  Status Write(const Context& ctx, std::span<const std::byte> data) override {
    if (block_.load()) {
      (void)unblock_.Wait(ctx);
      return Fail(Error::New("input closed"));
    }
    std::lock_guard lock(mu_);
    got_.insert(got_.end(), data.begin(), data.end());
    writes_.push_back(data.size());
    return Ok();
  }
  Status Close() override {
    unblock_.Fire();
    return Ok();
  }
  Bytes got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<size_t> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void Block() { block_.store(true); }

 private:
  std::mutex mu_;
  Bytes got_;
  std::vector<size_t> writes_;
  std::atomic<bool> block_{false};
  sync::Signal unblock_;
};

class FakeTerminal final : public engine::Streamable {
 public:
  engine::Capabilities Capabilities() override { return {true, false, true, true, false}; }
  Status Close() override {
    closes.fetch_add(1);
    out.Closed();
    err.Closed();
    (void)in.Close();
    closed.Fire();
    return Ok();
  }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return done_; }
  engine::Surface Surface() override { return std::string(engine::kSurfaceTerminal); }
  Status Resize(int c, int r) override {
    std::lock_guard lock(mu);
    sizes.emplace_back(c, r);
    return Ok();
  }
  engine::ByteReader& Stderr() override { return err; }
  engine::ByteWriteCloser& Stdin() override { return in; }
  engine::ByteReader& Stdout() override { return out; }

  std::vector<std::pair<int, int>> Sizes() {
    std::lock_guard lock(mu);
    return sizes;
  }

  FedReader out, err;
  RecordedInput in;
  std::atomic<int> closes{0};
  sync::Signal closed;
  std::mutex mu;
  std::vector<std::pair<int, int>> sizes;

 private:
  std::shared_ptr<engine::OutcomeQueue> done_ = std::make_shared<engine::OutcomeQueue>(1);
};

}  // namespace kiv::clients::localattach::testing
