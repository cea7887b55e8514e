// Two of the project's own agents joined on loopback, for tests: the offerer's and the
// answerer's candidates are carried by the test itself (held and released at chosen points, so
// either trickle order can be exercised), and streams of bytes are sent through the channel
// with backpressure and checked by SHA-256.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/crypto.h"
#include "p2p/transport/agent.h"

#include <gtest/gtest.h>

namespace kiv::p2p::transport::testing {

// Candidates of one agent on their way to the other.
class CandidateRelay {
 public:
  // Hooks `from`'s local candidates; they reach `to` at once while open, else wait for Open.
  CandidateRelay(Agent& from, std::shared_ptr<Agent> to);
  void Open();
  std::size_t Carried() const;
  // Waits (real time, bounded) until n candidates are held or carried.
  bool WaitSeen(std::size_t n, int limit_ms = 10'000);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::weak_ptr<Agent> to_;
  bool open_ = false;
  std::vector<sigwire::ICECandidate> held_;
  std::size_t carried_ = 0;
};

// A configuration for loopback tests: loopback candidates on, nothing else configured.
TransportConfig LoopbackConfig(std::string sid);

// Records every state an agent reports.
struct StateLog {
  void Add(PeerState s);
  // Waits (real time, bounded) until state s was seen.
  bool WaitFor(PeerState s, int limit_ms = 20'000);
  // Waits (real time, bounded) until state s was seen n times.
  bool WaitCount(PeerState s, std::size_t n, int limit_ms = 20'000);
  std::vector<PeerState> States();
  // When state s was first reported (real time); none before.
  std::optional<std::chrono::steady_clock::time_point> At(PeerState s);
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerState> states;
  std::vector<std::chrono::steady_clock::time_point> times;  // when each of states came
};

// Waits (real time, bounded) for the agent's data channel; false on time-out.
bool WaitReady(Agent& agent, int limit_ms = 20'000);

// A deterministic byte stream of n bytes from seed, written as messages of up to chunk bytes,
// keeping the channel's send buffer under high bytes; returns the SHA-256 of what it wrote.
Result<crypto::Sha256Digest> SendStream(stack::StackChannel& ch, std::uint64_t n, std::uint64_t seed,
                                        std::size_t chunk = 16384, std::uint64_t high = 1 << 20);
// Reads messages until total bytes arrived or the channel ends; returns the digest and count.
struct Received {
  crypto::Sha256Digest digest{};
  std::uint64_t bytes = 0;
  std::optional<Error> end;  // what stopped the reading early
};
Received ReceiveStream(DetachedChannel& ch, std::uint64_t total);

// When each side's candidates are let through.
enum class Trickle {
  kAtOnce,        // as they are gathered
  kBeforeAnswer,  // the answerer's reach the offerer before the answer does
  kAfterAnswer,   // both sides' only after the answer was applied
};

// An offerer and an answerer, their states and their candidates' way to each other.
struct Pair {
  explicit Pair(TransportConfig a = LoopbackConfig("sid-1"), TransportConfig b = LoopbackConfig("sid-1"));
  ~Pair();
  // Offer, answer and trickle in the given order (gtest assertions on failure).
  void Negotiate(Trickle order, const std::string& label = "kiv");

  StateLog offer_states, answer_states;
  std::shared_ptr<Agent> offerer, answerer;
  std::unique_ptr<CandidateRelay> to_answerer, to_offerer;
};

// A UDP relay of the test between two agents: what reaches port_for_a() goes to B, what reaches
// port_for_b() goes to A. It drops a share of the datagrams (all of them while the drop share is
// 1: a stalled path) and holds some back until the next one has gone (reordering).
class LossyRelay {
 public:
  LossyRelay(double drop, double reorder, std::uint64_t seed);
  ~LossyRelay();
  std::uint16_t port_for_a() const { return ports_[0]; }  // A sends here; it reaches B
  std::uint16_t port_for_b() const { return ports_[1]; }  // B sends here; it reaches A
  void Start(std::uint16_t a_port, std::uint16_t b_port);
  int dropped() const { return dropped_; }
  void SetDrop(double drop) { drop_ = drop; }
  int reordered() const { return reordered_; }
  // Drops the connectivity checks (STUN binding requests) of one side, A (0) or B (1), until the
  // other side's first DTLS datagram has gone through; the other side's checks and the answers to
  // them pass. The other side's handshake then starts while this side's own checks have not yet
  // succeeded, as a peer that starts its handshake early makes it.
  void HoldChecksOf(int side) { hold_checks_of_ = side; }
  // When the first DTLS datagram from A (0) or B (1) went through.
  std::optional<std::chrono::steady_clock::time_point> FirstDTLS(int from);

 private:
  void Run();
  void Flush(int i, std::vector<char>& held);
  void Send(int i, const char* data, std::size_t len);
  std::atomic<double> drop_;
  double reorder_;
  std::mt19937_64 rng_;
  int fds_[2] = {-1, -1};
  std::uint16_t ports_[2] = {0, 0};
  std::uint16_t targets_[2] = {0, 0};
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0}, reordered_{0};
  std::atomic<int> hold_checks_of_{-1};
  std::mutex times_mu_;
  std::optional<std::chrono::steady_clock::time_point> first_dtls_[2];  // guarded by times_mu_
  std::thread thread_;
};

// The UDP host candidate on 127.0.0.1 of a candidate stream, rewritten to the relay's port.
struct Rewriter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::uint16_t> real_port;
  std::optional<sigwire::ICECandidate> rewritten;
  void Take(const sigwire::ICECandidate& c, std::uint16_t relay_port);
  bool Wait();
};

// Two agents whose candidates name only the relay's ports, so their only path is the relay.
struct ThroughRelay {
  ThroughRelay(LossyRelay& relay, TransportConfig ca, TransportConfig cb, StateCallback sa = nullptr,
               StateCallback sb = nullptr);
  ~ThroughRelay();
  // Offer, answer, the rewritten candidates, the relay started; waits for both channels (gtest).
  // edit_offer may change the offer's SDP before B takes it.
  void Connect(LossyRelay& relay, const std::function<std::string(std::string)>& edit_offer = nullptr);
  std::shared_ptr<Agent> a, b;
  std::shared_ptr<Rewriter> from_a = std::make_shared<Rewriter>(), from_b = std::make_shared<Rewriter>();
};

// Sends bytes from each side to the other at once and checks both arrive intact (gtest).
void ExpectExchange(Agent& a, Agent& b, std::uint64_t bytes);

}  // namespace kiv::p2p::transport::testing
