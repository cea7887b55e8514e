#include "p2p/transport/agent_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <random>
#include <thread>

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

void StateLog::Add(PeerState s) {
  std::lock_guard lock(mu);
  states.push_back(s);
  times.push_back(std::chrono::steady_clock::now());
  cv.notify_all();
}

bool StateLog::WaitFor(PeerState s, int limit_ms) { return WaitCount(s, 1, limit_ms); }

bool StateLog::WaitCount(PeerState s, std::size_t n, int limit_ms) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] {
    return static_cast<std::size_t>(std::count(states.begin(), states.end(), s)) >= n;
  });
}

std::vector<PeerState> StateLog::States() {
  std::lock_guard lock(mu);
  return states;
}

std::optional<std::chrono::steady_clock::time_point> StateLog::At(PeerState s) {
  std::lock_guard lock(mu);
  auto it = std::find(states.begin(), states.end(), s);
  if (it == states.end()) return std::nullopt;
  return times[static_cast<std::size_t>(it - states.begin())];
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
      // Wide, as the readers' own bounds are: a fully loaded machine has held a relayed stream's
      // buffer for over 20 s, while a peer that stopped reading still fails the send.
      if (!state->second.wait_for(lock, std::chrono::seconds(120), [&] { return ch.BufferedAmount() <= high; })) {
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


Pair::Pair(TransportConfig a, TransportConfig b) {
  auto o = NewAgent([this](PeerState s) { offer_states.Add(s); }, std::move(a));
  auto r = NewAgent([this](PeerState s) { answer_states.Add(s); }, std::move(b));
  if (!o || !r) {
    ADD_FAILURE() << "agents: " << (o ? std::string() : o.error().Text()) << " " << (r ? std::string() : r.error().Text());
    return;
  }
  offerer = *o;
  answerer = *r;
  to_answerer = std::make_unique<CandidateRelay>(*offerer, answerer);
  to_offerer = std::make_unique<CandidateRelay>(*answerer, offerer);
}

Pair::~Pair() {
  // Closing awaits the stacks' threads: no state or candidate reaches this object afterwards.
  if (offerer) (void)offerer->Close();
  if (answerer) (void)answerer->Close();
}

void Pair::Negotiate(Trickle order, const std::string& label) {
  ASSERT_TRUE(offerer && answerer);
  auto offer = offerer->OfferInit(label);
  ASSERT_TRUE(offer) << offer.error().Text();
  if (order == Trickle::kAtOnce) {
    to_answerer->Open();
    to_offerer->Open();
  }
  auto answer = answerer->AcceptOffer(*offer);
  ASSERT_TRUE(answer) << answer.error().Text();
  if (order == Trickle::kBeforeAnswer) {
    ASSERT_TRUE(to_offerer->WaitSeen(1));
    to_offerer->Open();
    to_answerer->Open();
  }
  ASSERT_TRUE(offerer->HandleAnswer(*answer));
  if (order == Trickle::kAfterAnswer) {
    to_answerer->Open();
    to_offerer->Open();
  }
}

void ExpectExchange(Agent& a, Agent& b, std::uint64_t bytes) {
  auto ca = a.Channel();
  auto cb = b.Channel();
  ASSERT_TRUE(ca) << ca.error().Text();
  ASSERT_TRUE(cb) << cb.error().Text();
  Result<crypto::Sha256Digest> sent_ab = Fail(Error::New("not run")), sent_ba = Fail(Error::New("not run"));
  testing::Received got_ab, got_ba;
  std::thread w1([&] { sent_ab = SendStream(*ca->dc, bytes, 1); });
  std::thread w2([&] { sent_ba = SendStream(*cb->dc, bytes, 2); });
  std::thread r1([&] { got_ab = ReceiveStream(*cb->rwc, bytes); });
  std::thread r2([&] { got_ba = ReceiveStream(*ca->rwc, bytes); });
  w1.join();
  w2.join();
  r1.join();
  r2.join();
  ASSERT_TRUE(sent_ab) << sent_ab.error().Text();
  ASSERT_TRUE(sent_ba) << sent_ba.error().Text();
  EXPECT_FALSE(got_ab.end) << got_ab.end->Text();
  EXPECT_FALSE(got_ba.end) << got_ba.end->Text();
  EXPECT_EQ(got_ab.bytes, bytes);
  EXPECT_EQ(got_ba.bytes, bytes);
  EXPECT_EQ(got_ab.digest, *sent_ab);
  EXPECT_EQ(got_ba.digest, *sent_ba);
}

namespace {

int BoundUDP(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace

LossyRelay::LossyRelay(double drop, double reorder, std::uint64_t seed) : drop_(drop), reorder_(reorder), rng_(seed) {
  fds_[0] = BoundUDP(&ports_[0]);
  fds_[1] = BoundUDP(&ports_[1]);
  EXPECT_TRUE(fds_[0] >= 0 && fds_[1] >= 0);
}

LossyRelay::~LossyRelay() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void LossyRelay::Start(std::uint16_t a_port, std::uint16_t b_port) {
  targets_[0] = b_port;
  targets_[1] = a_port;
  thread_ = std::thread([this] { Run(); });
}

void LossyRelay::Run() {
  std::vector<char> held[2];
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<char> buf(65536);
  while (!stop_) {
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    int n = ::poll(p, 2, 20);
    if (n == 0) {
      for (int i = 0; i < 2; ++i) Flush(i, held[i]);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      ssize_t len = ::recv(fds_[i], buf.data(), buf.size(), 0);
      if (len <= 0) continue;
      const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
      const bool dtls = b[0] >= 20 && b[0] <= 63;
      const bool check = len >= 20 && b[0] == 0x00 && b[1] == 0x01 && b[4] == 0x21 && b[5] == 0x12 &&
                         b[6] == 0xa4 && b[7] == 0x42;
      if (check && hold_checks_of_ == i) continue;
      double r = u(rng_);
      if (r < drop_.load()) {
        ++dropped_;
        continue;
      }
      if (dtls) {
        std::lock_guard lock(times_mu_);
        if (!first_dtls_[i]) first_dtls_[i] = std::chrono::steady_clock::now();
        if (hold_checks_of_ == 1 - i) hold_checks_of_ = -1;
      }
      if (held[i].empty() && r < drop_.load() + reorder_) {
        held[i].assign(buf.data(), buf.data() + len);
        ++reordered_;
        continue;
      }
      Send(i, buf.data(), static_cast<std::size_t>(len));
      Flush(i, held[i]);
    }
  }
}

std::optional<std::chrono::steady_clock::time_point> LossyRelay::FirstDTLS(int from) {
  std::lock_guard lock(times_mu_);
  return first_dtls_[from];
}

void LossyRelay::Flush(int i, std::vector<char>& held) {
  if (held.empty()) return;
  Send(i, held.data(), held.size());
  held.clear();
}

void LossyRelay::Send(int i, const char* data, std::size_t len) {
  sockaddr_in to = Loopback(targets_[i]);
  // Out of the other socket, so the receiver sees the address it was given for its peer.
  (void)::sendto(fds_[1 - i], data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

void Rewriter::Take(const sigwire::ICECandidate& c, std::uint16_t relay_port) {
  auto line = ParseCandidateLine(c.Candidate);
  if (!line || line->transport != "udp" || line->type != "host" || line->address != "127.0.0.1") return;
  std::lock_guard lock(mu);
  if (real_port) return;
  // (No std::regex: its locale cache races when two stack threads rewrite at once.)
  const std::string from = " 127.0.0.1 " + std::to_string(line->port) + " typ";
  sigwire::ICECandidate out = c;
  const auto at = out.Candidate.find(from);
  if (at == std::string::npos) return;
  out.Candidate.replace(at, from.size(), " 127.0.0.1 " + std::to_string(relay_port) + " typ");
  real_port = line->port;
  rewritten = out;
  cv.notify_all();
}

bool Rewriter::Wait() {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(10), [&] { return rewritten.has_value(); });
}

ThroughRelay::ThroughRelay(LossyRelay& relay, TransportConfig ca, TransportConfig cb, StateCallback sa,
                           StateCallback sb) {
  auto x = NewAgent(std::move(sa), std::move(ca));
  auto y = NewAgent(std::move(sb), std::move(cb));
  if (!x || !y) {
    ADD_FAILURE() << "agents";
    return;
  }
  a = *x;
  b = *y;
  // B knows A by the relay port that forwards to A, and A knows B likewise.
  a->OnLocalCandidate([f = from_a, port = relay.port_for_b()](const sigwire::ICECandidate& c) { f->Take(c, port); });
  b->OnLocalCandidate([f = from_b, port = relay.port_for_a()](const sigwire::ICECandidate& c) { f->Take(c, port); });
}

ThroughRelay::~ThroughRelay() {
  if (a) (void)a->Close();
  if (b) (void)b->Close();
}

void ThroughRelay::Connect(LossyRelay& relay, const std::function<std::string(std::string)>& edit_offer) {
  ASSERT_TRUE(a && b);
  auto offer = a->OfferInit("kiv");
  ASSERT_TRUE(offer);
  if (edit_offer) offer->sdp = edit_offer(offer->sdp);
  auto answer = b->AcceptOffer(*offer);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(a->HandleAnswer(*answer));
  ASSERT_TRUE(from_a->Wait());
  ASSERT_TRUE(from_b->Wait());
  relay.Start(*from_a->real_port, *from_b->real_port);
  ASSERT_TRUE(b->AddRemoteCandidate(*from_a->rewritten));
  ASSERT_TRUE(a->AddRemoteCandidate(*from_b->rewritten));
  ASSERT_TRUE(WaitReady(*a, 30'000));
  ASSERT_TRUE(WaitReady(*b, 30'000));
}

}  // namespace kiv::p2p::transport::testing
