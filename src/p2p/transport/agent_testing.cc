#include "p2p/transport/agent_testing.h"

#include <condition_variable>
#include <random>

namespace kiv::p2p::transport::testing {

CandidateRelay::CandidateRelay(Agent& from, std::shared_ptr<Agent> to) : to_(to) {
  from.OnLocalCandidate([this](const sigwire::ICECandidate& c) {
    std::shared_ptr<Agent> target;
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
      if (!open_) {
        held_.push_back(c);
        return;
      }
      target = to_.lock();
      ++carried_;
    }
    if (target) (void)target->AddRemoteCandidate(c);
  });
}

void CandidateRelay::Open() {
  std::vector<sigwire::ICECandidate> held;
  std::shared_ptr<Agent> target;
  {
    std::lock_guard lock(mu_);
    open_ = true;
    held.swap(held_);
    carried_ += held.size();
    target = to_.lock();
  }
  if (!target) return;
  for (const auto& c : held) (void)target->AddRemoteCandidate(c);
}

bool CandidateRelay::WaitSeen(std::size_t n, int limit_ms) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return held_.size() + carried_ >= n; });
}

std::size_t CandidateRelay::Carried() const {
  std::lock_guard lock(mu_);
  return carried_;
}

TransportConfig LoopbackConfig(std::string sid) {
  TransportConfig cfg;
  cfg.SID = std::move(sid);
  cfg.IncludeLoopback = true;
  auto policy = outbound::Policy::New({});
  if (policy) cfg.OutboundPolicy = *policy;
  return cfg;
}

void StateLog::Add(int s) {
  std::lock_guard lock(mu);
  states.push_back(s);
  cv.notify_all();
}

bool StateLog::WaitFor(int s, int limit_ms) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::milliseconds(limit_ms),
                     [&] { return std::find(states.begin(), states.end(), s) != states.end(); });
}

std::vector<int> StateLog::States() {
  std::lock_guard lock(mu);
  return states;
}

bool WaitReady(Agent& agent, int limit_ms) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(limit_ms));
  return static_cast<bool>(agent.Ready()->Wait(ctx));
}

namespace {

Bytes Chunk(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) b[i + j] = static_cast<std::byte>(v >> (8 * j));
  }
  return b;
}

}  // namespace

Result<crypto::Sha256Digest> SendStream(stack::StackChannel& ch, std::uint64_t n, std::uint64_t seed, std::size_t chunk,
                                        std::uint64_t high) {
  std::mt19937_64 rng(seed);
  crypto::Sha256Hasher hash;
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  ch.SetBufferedAmountLowThreshold(high / 2);
  ch.OnBufferedAmountLow([state] {
    std::lock_guard lock(state->first);
    state->second.notify_all();
  });
  std::uint64_t sent = 0;
  while (sent < n) {
    {
      std::unique_lock lock(state->first);
      if (!state->second.wait_for(lock, std::chrono::seconds(20), [&] { return ch.BufferedAmount() <= high; })) {
        return Fail(Error::New("send stream: the buffer never drained"));
      }
    }
    std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, n - sent));
    Bytes b = Chunk(rng, len);
    hash.Update(b);
    auto w = ch.Write(b);
    if (!w) return Fail(w.error());
    sent += len;
  }
  ch.OnBufferedAmountLow({});
  return hash.Digest();
}

Received ReceiveStream(DetachedChannel& ch, std::uint64_t total) {
  Received out;
  crypto::Sha256Hasher hash;
  Bytes buf(1 << 18);
  while (out.bytes < total) {
    auto n = ch.Read(buf);
    if (!n) {
      out.end = n.error();
      break;
    }
    hash.Update(ByteView(buf.data(), *n));
    out.bytes += *n;
  }
  out.digest = hash.Digest();
  return out;
}

}  // namespace kiv::p2p::transport::testing
