// The signalling token sent in Hello and the TURN credential received in connect-ok leave no
// copy in freed memory, on any layer of the connection: encoding and decoding, the messages, the
// WebSocket's write copy and read buffers, TLS's own buffers, the record and the ICE servers
// made from it. This binary runs on the scanning allocator of freed_scan_testing, which searches
// each freed block for the secret, and gives OpenSSL allocation functions that search its blocks
// the same way; the signalling service runs in a child process, whose copies do not count.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "base/encoding/encoding.h"
#include "base/secret/freed_scan_testing.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/sigwire/wire.h"

namespace kiv::p2p::sigwire {
namespace {

using ::kiv::testing::FreedMemoryScan;
using ::kiv::testing::ForkedPeer;

// OpenSSL's blocks, searched as they are freed. A block that grows moves, so that the one it
// leaves is searched too.
void* OpenSSLMalloc(std::size_t n, const char*, int) { return std::malloc(n); }
void OpenSSLFree(void* p, const char*, int) {
  if (p == nullptr) return;
  FreedMemoryScan::ScanBlock(p, ::malloc_usable_size(p));
  std::free(p);
}
void* OpenSSLRealloc(void* p, std::size_t n, const char* file, int line) {
  if (p == nullptr) return std::malloc(n);
  void* moved = nullptr;
  if (n != 0) {
    moved = std::malloc(n);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, p, std::min(n, ::malloc_usable_size(p)));
  }
  OpenSSLFree(p, file, line);
  return moved;
}
// Before OpenSSL allocates anything.
const bool kOpenSSLScanned = CRYPTO_set_mem_functions(OpenSSLMalloc, OpenSSLRealloc, OpenSSLFree) == 1;

// n characters of a token alphabet, the same on every run for the same seed.
std::string Text(std::size_t n, std::uint32_t seed) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~+/-";
  std::string t;
  t.reserve(n);
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    t.push_back(kAlphabet[x % kAlphabet.size()]);
  }
  return t;
}
std::string Token(std::size_t n) { return Text(n, 2463534242u); }
// The service's TURN credential for a hello whose token has n characters.
std::string Credential(std::size_t n) { return Text(n, 88675123u); }

// The service: for every connection, once the hello is read, a connect-ok whose TURN block
// carries the credential for the token's length; then it waits for the end.
void Serve(int out) {
  signal::fixture::Service service;
  ForkedPeer::WriteLine(out, service.URL());
  ForkedPeer::WriteLine(out, encoding::Base64Encode(AsBytes(service.RootPEM())));
  for (;;) {
    auto session = service.NextSession(std::chrono::hours(1));
    if (!session) continue;
    auto token = session->Token();
    if (!token) continue;
    session->Send(R"({"v":1,"type":"connect-ok","sid":"s","gen":1,"lease":{"sid":"s","jws":"x"},)"
                  R"("turn":{"urls":["turns:relay.test:443?transport=tcp"],"username":"u","credential":")" +
                  Credential(token->size()) + R"(","ttlSec":600}})");
    session->WaitClosed(std::chrono::minutes(1));
  }
}

struct Peer {
  std::unique_ptr<ForkedPeer> process;
  std::string url;
  std::string root_pem;
};
Peer* g_peer = nullptr;

class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(kOpenSSLScanned);
    g_peer = new Peer;
    g_peer->process = std::make_unique<ForkedPeer>(Serve);
    g_peer->url = g_peer->process->ReadLine();
    auto pem = encoding::Base64Decode(g_peer->process->ReadLine());
    ASSERT_FALSE(g_peer->url.empty());
    ASSERT_TRUE(pem);
    g_peer->root_pem.assign(reinterpret_cast<const char*>(pem->data()), pem->size());
  }
  void TearDown() override {
    delete g_peer;
    g_peer = nullptr;
  }
};
const auto* const kService = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

outbound::Policy Trusting() {
  outbound::PolicyOptions o;
  o.TrustRoots = outbound::RootSet{g_peer->root_pem};
  auto policy = outbound::Policy::New(o);
  EXPECT_TRUE(policy);
  return *policy;
}

Msg Take(Wire& w) {
  auto m = w.Incoming().Receive(Context::Background());
  EXPECT_TRUE(m);
  return m ? std::move(*m) : Msg{};
}

// Dials with tokens of three lengths, each answered once the service has read the hello, and
// finds no freed block holding the token in `form`.
void ExpectNoFreedBlockHoldsTheHelloToken(FreedMemoryScan::Form form) {
  ASSERT_NE(g_peer, nullptr);
  for (std::size_t length : {std::size_t{12}, std::size_t{300}, std::size_t{5000}}) {
    SCOPED_TRACE("a token of " + std::to_string(length));
    const std::string token = Token(length);
    const outbound::Policy policy = Trusting();
    FreedMemoryScan scan(AsBytes(token), form);
    {
      auto dialed = Dial(Context::Background(), g_peer->url, token, policy);
      ASSERT_TRUE(dialed) << dialed.error().Text();
      // The service answers once it has read the hello.
      Msg ok = Take(*dialed->wire);
      EXPECT_EQ(ok.Env.Type, "connect-ok");
      dialed->wire->CloseAndWait();
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

TEST(WireFreedMemoryTest, NoFreedBlockHoldsTheTokenSentInHello) {
  ExpectNoFreedBlockHoldsTheHelloToken(FreedMemoryScan::Form::kPlain);
}

// A client masks what it sends with a four-byte key, so the hello's frame holds the token
// masked, not as it is: the WebSocket layer's own write buffer, where the frame is masked, is a
// copy of the token too (the key sits in the frame's header beside it).
TEST(WireFreedMemoryTest, NoFreedBlockHoldsTheTokenMaskedInTheWebSocketWriteBuffer) {
  ExpectNoFreedBlockHoldsTheHelloToken(FreedMemoryScan::Form::kMasked);
}

TEST(WireFreedMemoryTest, NoFreedBlockHoldsTheTurnCredentialReceivedInConnectOK) {
  ASSERT_NE(g_peer, nullptr);
  for (std::size_t length : {std::size_t{12}, std::size_t{300}, std::size_t{5000}}) {
    SCOPED_TRACE("a credential of " + std::to_string(length));
    const std::string token = Token(length);
    const std::string credential = Credential(length);
    const outbound::Policy policy = Trusting();
    FreedMemoryScan scan(AsBytes(credential));
    {
      auto dialed = Dial(Context::Background(), g_peer->url, token, policy);
      ASSERT_TRUE(dialed) << dialed.error().Text();
      Msg m = Take(*dialed->wire);
      ASSERT_EQ(m.Env.Type, "connect-ok");
      auto ok = UnmarshalOr<signal::ConnectOK>(m.Data);
      ASSERT_TRUE(ok.Turn);
      EXPECT_TRUE(ok.Turn->Credential == credential);
      auto servers = ICEServers({"stun:stun.test:3478"}, ok.Turn.get(), "tls");
      ASSERT_EQ(servers.size(), 2u);
      EXPECT_TRUE(servers[1].Credential == credential);
      dialed->wire->CloseAndWait();
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}


// The host's v3 channel hands the wire its frames, which may carry a bearer token: the wire
// wipes a frame it delivers, and so one it drops for its routing envelope.
TEST(WireFreedMemoryTest, NoFreedBlockHoldsTheTokenOfAnExternalFrameDroppedForItsRouting) {
  const std::string token = Token(300);
  const std::string frame = R"({"token":")" + token + R"("})";
  FreedMemoryScan scan(AsBytes(token));
  {
    std::atomic<int> next{0};
    auto wire = NewExternalV3Wire(
        [&](const Context&) -> std::optional<ExternalV3Inbound> {
          if (next.fetch_add(1) == 0) return ExternalV3Inbound{frame, {}};
          return std::nullopt;
        },
        [](const Context&, std::string_view) { return Ok(); }, [] {});
    Msg last = Take(*wire);
    ASSERT_TRUE(last.Err);  // the source's end: the frame before it was dropped
    ASSERT_TRUE(wire->ExternalV3Done().Wait(Context::Background()));
    wire->Close();
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::p2p::sigwire
