// A pushed or repairing blob's contract check beside the exchange: the request is made and its
// connection dialled on another thread while the caller's thread checks the blob.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "clients/sync/fixture_testing.h"
#include "clients/sync/transport.h"
#include "p2p/outbound/conn.h"
#include "p2p/outbound/http.h"
#include "p2p/outbound/outbound_testing.h"

namespace kiv::clients::sync {
namespace {

namespace outbound = p2p::outbound;
using testing::TestCredential;
using testing::TestIdentity;

const std::string kAccount = "11111111-2222-3333-4444-555555555555:66666666-7777-8888-9999-000000000000";
const std::string kETag = "\"AAAAAAAAAAAAAAAAAAAAAA\"";

// The standard transport under a wrapper that notes whether a request's connection was made
// (its trace's got_conn) before handing the request on with its trace.
class ConnectionNoting final : public outbound::Transport {
 public:
  explicit ConnectionNoting(std::shared_ptr<outbound::Transport> inner) : inner_(std::move(inner)) {}
  Result<outbound::Response> RoundTrip(const Context& ctx, outbound::Request& request) override {
    auto trace = request.trace ? std::make_shared<outbound::RequestTrace>(*request.trace)
                               : std::make_shared<outbound::RequestTrace>();
    trace->got_conn = [this, before = trace->got_conn](std::shared_ptr<outbound::Socket> conn) {
      ++connections;
      if (before) before(std::move(conn));
    };
    request.trace = std::move(trace);
    return inner_->RoundTrip(ctx, request);
  }
  std::atomic<int> connections{0};

 private:
  std::shared_ptr<outbound::Transport> inner_;
};

// A mutation that carries a blob: a push on the base, or the repair of a conflict. `run` sends the
// blob under a request id; the server sees `request_line` starting its request.
struct BlobMutation {
  std::function<Result<MutationResult>(SecureTransport&, const std::string& request_id, ByteView blob)> run;
  std::string request_line;
};

// A blob's contract check runs while the connection is made when the transport reports its
// connection first, else before anything is dialled; either way a refused blob writes nothing
// on the connection, and the refusal comes before the transport's own failure.
void ExpectTheBlobCheckedBeforeAnyOfTheRequest(const BlobMutation& mutation) {
  outbound::testing::TestPKI pki;
  const outbound::testing::TestPKI::Leaf leaf = pki.Issue({}, {"127.0.0.1"});
  outbound::testing::TestServer server({.tls = &leaf});
  const uint16_t closed = outbound::testing::FreePort("127.0.0.1");
  struct Case {
    bool reports_connection_first;
    bool listening;
  };
  const Case cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  // The contract check's refusal of a blob holding one record twice.
  auto duplicate = [](const Error& err) {
    for (const Error& cause : err.Causes()) {
      if (cause.Text().find("SYNC_DUPLICATE_RECORD") != std::string::npos) return true;
    }
    return false;
  };
  std::size_t expected_requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "reports first " << c.reports_connection_first << ", listening "
                                      << c.listening);
    outbound::StdTransport::Settings settings;
    outbound::TLSSettings tls;
    tls.roots = outbound::RootSet{pki.ca_pem()};
    settings.tls = tls;
    auto noting = std::make_shared<ConnectionNoting>(std::make_shared<outbound::StdTransport>(settings));
    const std::string origin =
        "https://127.0.0.1:" + std::to_string(c.listening ? server.port() : closed) + "/";
    auto identity = std::make_shared<TestIdentity>(ActorSession{"token-1", kAccount, "3",
                                                                origin + "billing/sync/v1", testing::NewServiceID(),
                                                                1, std::make_shared<TestCredential>()});
    auto transport =
        *SecureTransport::NewSecure(origin, identity, SyncHttpClient{noting, Duration{0}, c.reports_connection_first});

    auto refused = mutation.run(*transport, testing::NewServiceID(), AsBytes(testing::Blob({1, 1})));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrInvalidResponse())) << refused.error().Text();
    EXPECT_TRUE(duplicate(refused.error())) << refused.error().Text();
    // Beside the check the connection was made (and cut); before it, none was dialled.
    EXPECT_EQ(noting->connections.load(), c.reports_connection_first && c.listening ? 1 : 0);

    const std::string id = testing::NewServiceID();
    auto sent = mutation.run(*transport, id, AsBytes(testing::Blob({1})));
    ASSERT_FALSE(sent);  // the test server's answer is no sync service's
    if (!c.listening) {
      EXPECT_TRUE(Is(sent.error(), ErrTransportUnavailable())) << sent.error().Text();
      continue;
    }
    EXPECT_FALSE(duplicate(sent.error())) << sent.error().Text();
    // The server read the passing request and nothing of the refused one, also given time.
    ++expected_requests;
    ASSERT_TRUE(server.WaitForRequests(expected_requests));
    EXPECT_FALSE(server.WaitForRequests(expected_requests + 1, 300));
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), expected_requests);
    EXPECT_EQ(requests.back().rfind(mutation.request_line, 0), 0u) << requests.back();
    EXPECT_NE(requests.back().find(id), std::string::npos) << requests.back();
  }
}

TEST(SyncTransport, PushChecksTheBlobBeforeWritingAnyOfTheRequest) {
  ExpectTheBlobCheckedBeforeAnyOfTheRequest(
      {[](SecureTransport& t, const std::string& id, ByteView blob) {
         return t.Push(Context::Background(), id, {kETag, 1}, blob);
       },
       "PUT /billing/sync/v1/library "});
}

TEST(SyncTransport, RepairChecksTheBlobBeforeWritingAnyOfTheRequest) {
  const std::string conflict = testing::NewServiceID();
  ExpectTheBlobCheckedBeforeAnyOfTheRequest(
      {[&](SecureTransport& t, const std::string& id, ByteView blob) {
         return t.RepairConflict(Context::Background(), id, conflict, {kETag, 1}, std::string(64, 'a'), blob);
       },
       "POST /billing/sync/v1/conflicts/" + conflict + "/repair "});
}

// The threads of this process.
int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The standard transport under a wrapper that, at its connection, waits a while and may cut the
// connection before the sync client hears of it (a connection lost at got_conn).
class ConnectionDisturbing final : public outbound::Transport {
 public:
  explicit ConnectionDisturbing(std::shared_ptr<outbound::Transport> inner) : inner_(std::move(inner)) {}
  Result<outbound::Response> RoundTrip(const Context& ctx, outbound::Request& request) override {
    auto trace = request.trace ? std::make_shared<outbound::RequestTrace>(*request.trace)
                               : std::make_shared<outbound::RequestTrace>();
    trace->got_conn = [this, before = trace->got_conn](std::shared_ptr<outbound::Socket> conn) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
      if (cut.load()) (void)conn->Close();
      if (before) before(std::move(conn));
    };
    request.trace = std::move(trace);
    return inner_->RoundTrip(ctx, request);
  }
  std::atomic<int> delay_ms{0};
  std::atomic<bool> cut{false};

 private:
  std::shared_ptr<outbound::Transport> inner_;
};

// Seeded orders of the check's verdict, the caller's cancellation, a connection that fails
// before or at got_conn and the transport's order: every push and repair returns well within
// its time-out with the refusal first when the blob is refused, and no thread of it is left.
TEST(SyncTransport, APushOrRepairBesideItsConnectionAlwaysReturnsAndJoins) {
  outbound::testing::TestPKI pki;
  const outbound::testing::TestPKI::Leaf leaf = pki.Issue({}, {"127.0.0.1"});
  outbound::testing::TestServer server({.tls = &leaf});
  const uint16_t closed = outbound::testing::FreePort("127.0.0.1");
  const std::string conflict = testing::NewServiceID();
  const std::string refused_blob = testing::Blob({1, 1});
  const std::string passing_blob = testing::Blob({1});
  {
    // The clock's timer thread, which a time-out starts once and which lives on, is counted.
    auto started = WithTimeout(Context::Background(), std::chrono::seconds(1));
  }
  const int threads_before = ThreadCount();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 40; ++round) {
    const bool listening = rng() % 4 != 0;
    const bool refused = rng() % 2 == 0;
    const bool repair = rng() % 2 == 0;
    const bool first = rng() % 4 != 0;
    const int cancel_after_ms = rng() % 3 == 0 ? static_cast<int>(rng() % 30) : -1;
    SCOPED_TRACE(::testing::Message() << "round " << round << ": listening " << listening << ", refused " << refused
                                      << ", repair " << repair << ", reports first " << first << ", cancel after "
                                      << cancel_after_ms);
    outbound::StdTransport::Settings settings;
    outbound::TLSSettings tls;
    tls.roots = outbound::RootSet{pki.ca_pem()};
    settings.tls = tls;
    auto disturbing = std::make_shared<ConnectionDisturbing>(std::make_shared<outbound::StdTransport>(settings));
    disturbing->delay_ms = static_cast<int>(rng() % 20);
    disturbing->cut = rng() % 3 == 0;
    const std::string origin = "https://127.0.0.1:" + std::to_string(listening ? server.port() : closed) + "/";
    auto identity = std::make_shared<TestIdentity>(ActorSession{"token-1", kAccount, "3", origin + "billing/sync/v1",
                                                                testing::NewServiceID(), 1,
                                                                std::make_shared<TestCredential>()});
    auto transport =
        *SecureTransport::NewSecure(origin, identity, SyncHttpClient{disturbing, std::chrono::seconds(1), first});
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller;
    if (cancel_after_ms >= 0) {
      canceller = std::thread([&cancel, cancel_after_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(cancel_after_ms));
        cancel();
      });
    }
    const ByteView blob = AsBytes(refused ? refused_blob : passing_blob);
    const auto start = std::chrono::steady_clock::now();
    auto r = repair ? transport->RepairConflict(ctx, testing::NewServiceID(), conflict, {kETag, 1},
                                                std::string(64, 'a'), blob)
                    : transport->Push(ctx, testing::NewServiceID(), {kETag, 1}, blob);
    const auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);  // the test server is no sync service
    if (refused) {
      EXPECT_TRUE(Is(r.error(), ErrInvalidResponse())) << r.error().Text();
    }
    EXPECT_LT(took, std::chrono::seconds(3));
  }
  // Every exchange's thread and every connection's own have ended: none is left per call.
  for (int i = 0; i < 100 && ThreadCount() > threads_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(ThreadCount(), threads_before);
}

}  // namespace
}  // namespace kiv::clients::sync
