#include "p2p/bridge/bridge_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"

namespace kiv::p2p::bridge::testing {

namespace {

// What runs when the current thread ends (its thread-local objects are destroyed).
struct AtThreadEnd {
  std::vector<std::function<void()>> run;
  ~AtThreadEnd() {
    for (auto& f : run) f();
  }
};

void OnThreadEnd(std::function<void()> f) {
  thread_local AtThreadEnd at_end;
  at_end.run.push_back(std::move(f));
}

}  // namespace

FakeConn::FakeConn(std::function<void()> interleave) : interleave_(std::move(interleave)) {}

Status FakeConn::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrNetClosed());
  closed_ = true;
  changed_.notify_all();
  return Ok();
}

Status FakeConn::CloseWrite() {
  std::lock_guard lock(mu_);
  if (!close_write_called_) {
    OnThreadEnd([signal = close_write_thread_] {
      std::lock_guard l(signal->mu);
      signal->ended = true;
      signal->ended_cv.notify_all();
    });
  }
  close_write_called_ = true;
  changed_.notify_all();
  if (closed_) return Fail(ErrNetClosed());
  if (fail_close_write_) return Fail(*fail_close_write_);
  write_closed_ = true;
  changed_.notify_all();
  return Ok();
}

IOResult FakeConn::Read(std::span<std::byte> buf) {
  if (interleave_) interleave_();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !chunks_.empty() || end_.has_value(); });
  if (closed_) return {0, ErrNetClosed()};
  if (chunks_.empty()) return {0, *end_};
  Bytes& front = chunks_.front();
  const std::size_t n = std::min(buf.size(), front.size());
  if (n > 0) std::memcpy(buf.data(), front.data(), n);
  front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
  if (front.empty()) chunks_.pop_front();
  return {n, std::nullopt};
}

IOResult FakeConn::Write(ByteView data) {
  if (interleave_) interleave_();
  std::lock_guard lock(mu_);
  if (closed_) return {0, ErrNetClosed()};
  if (write_closed_) return {0, ErrnoError("write", EPIPE)};
  if (fail_write_) {
    Error e = *fail_write_;
    fail_write_.reset();
    return {0, e};
  }
  std::size_t n = data.size();
  if (short_write_) {
    short_write_ = false;
    n /= 2;
  }
  received_.insert(received_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  changed_.notify_all();
  return {n, std::nullopt};
}

void FakeConn::Feed(ByteView chunk) {
  std::lock_guard lock(mu_);
  chunks_.emplace_back(chunk.begin(), chunk.end());
  changed_.notify_all();
}

void FakeConn::End(Error err) {
  std::lock_guard lock(mu_);
  end_ = std::move(err);
  changed_.notify_all();
}

void FakeConn::FailNextWrite(Error err) {
  std::lock_guard lock(mu_);
  fail_write_ = std::move(err);
}

void FakeConn::ShortNextWrite() {
  std::lock_guard lock(mu_);
  short_write_ = true;
}

void FakeConn::FailCloseWrite(Error err) {
  std::lock_guard lock(mu_);
  fail_close_write_ = std::move(err);
}

Bytes FakeConn::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool FakeConn::WriteClosed() const {
  std::lock_guard lock(mu_);
  return write_closed_;
}

bool FakeConn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool FakeConn::WaitReceived(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return received_.size() >= n; });
}

bool FakeConn::WaitCloseWriteCalled(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return close_write_called_; });
}

bool FakeConn::WaitCloseWriteThreadEnded(std::chrono::milliseconds limit) const {
  std::unique_lock lock(close_write_thread_->mu);
  return close_write_thread_->ended_cv.wait_for(lock, limit, [&] { return close_write_thread_->ended; });
}

std::pair<int, int> LoopbackPair() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(listener, 0) << std::strerror(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(listener, 1), 0) << std::strerror(errno);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int dialled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(dialled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0) << std::strerror(errno);
  ::close(listener);
  return {accepted, dialled};
}

std::string ColonUpper(std::string_view fp) {
  std::string out;
  for (std::size_t i = 0; i < fp.size(); i += 2) {
    if (i > 0) out.push_back(':');
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(fp[i]))));
    if (i + 1 < fp.size()) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(fp[i + 1]))));
  }
  return out;
}

namespace {
std::string Sha256Hex(std::string_view text) {
  auto d = crypto::Sha256(AsBytes(text));
  return encoding::HexEncode(ByteView(d.data(), d.size()));
}

// The verified lease of the tests' session, issued at `now` for five minutes.
VerifiedLeaseContext TestLease(Time now) {
  VerifiedLeaseContext l;
  l.ok = true;
  l.sid = kSid;
  l.hostID = kHost;
  l.principal = kPrincipal;
  l.epoch = 1;
  l.iat = now;
  l.exp = now + std::chrono::seconds(300);
  return l;
}
}  // namespace

GateWorld::GateWorld() : host_fp(Sha256Hex("host certificate")), client_fp(Sha256Hex("client certificate")) {
  host_agent.SetLocalFingerprint(host_fp);
  host_agent.SetRemoteFingerprint(client_fp);
}

session::Transcript GateWorld::ClientTranscript(Time now) const {
  session::TranscriptClaims c{1,          kSid,       host_agent.CurrentGeneration().gen,
                              "client",   client_fp,  kPrincipal,
                              kHost,      "rdp",      now.UnixSeconds(),
                              now.UnixSeconds() + 60};
  auto t = session::SignTranscript(client_key.secret_key, c);
  EXPECT_TRUE(t) << (t ? "" : t.error().Text());
  return t ? *t : session::Transcript{};
}

std::string GateWorld::ClientSDP() const {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "a=fingerprint:sha-256 " +
         ColonUpper(client_fp) + "\r\na=setup:actpass\r\n";
}

session::ExpectedContext GateWorld::HostExpects() const {
  return {kSid, std::string(session::kRoleClient), kPrincipal, kHost, "rdp"};
}

VerifiedLeaseContext GateWorld::Lease(Time now) const { return TestLease(now); }

Result<BridgeAuthorization> GateWorld::AuthorizeHost(Time now) {
  auto in = BuildVerifyTranscriptInput(host_agent, ClientTranscript(now), Bytes(client_key.public_key.begin(),
                                       client_key.public_key.end()),
                                       ClientSDP(), &replay, HostExpects(), now);
  if (!in) return Fail(in.error());
  return AuthorizeBridge(host_agent, *in, Lease(now));
}

Result<SessionAuthorizations> AuthorizeSession(const transport::AgentSession& client, std::string_view offer_sdp,
                                               const transport::AgentSession& host, std::string_view answer_sdp,
                                               Time now) {
  const crypto::Ed25519KeyPair host_key = crypto::Ed25519Generate();
  const crypto::Ed25519KeyPair client_key = crypto::Ed25519Generate();
  session::ReplayGuard host_replay, client_replay;
  const VerifiedLeaseContext lease = TestLease(now);
  const std::string client_role(session::kRoleClient), host_role(session::kRoleConnector);
  auto ct = SignSessionTranscript(client, client_key.secret_key, now, std::chrono::seconds(60),
                                  {client_role, kPrincipal, kHost, "rdp"});
  if (!ct) return Fail(ct.error());
  auto ht = SignSessionTranscript(host, host_key.secret_key, now, std::chrono::seconds(60),
                                  {host_role, kHost, kPrincipal, "rdp"});
  if (!ht) return Fail(ht.error());
  auto host_in = BuildVerifyTranscriptInput(host, *ct, Bytes(client_key.public_key.begin(), client_key.public_key.end()),
                                            offer_sdp, &host_replay, {kSid, client_role, kPrincipal, kHost, "rdp"}, now);
  if (!host_in) return Fail(host_in.error());
  auto client_in = BuildVerifyTranscriptInput(client, *ht, Bytes(host_key.public_key.begin(), host_key.public_key.end()),
                                              answer_sdp, &client_replay, {kSid, host_role, kHost, kPrincipal, "rdp"},
                                              now);
  if (!client_in) return Fail(client_in.error());
  auto ha = AuthorizeBridge(host, *host_in, lease);
  if (!ha) return Fail(ha.error());
  auto ca = AuthorizeBridge(client, *client_in, lease);
  if (!ca) return Fail(ca.error());
  return SessionAuthorizations{*ca, *ha};
}

}  // namespace kiv::p2p::bridge::testing
