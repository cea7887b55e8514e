// A push's or repair's bearer leaves no copy in freed memory, whether its blob passed the contract
// check or was refused, and whether the check ran beside the connection or before the request
// was handed over. This binary runs on the scanning allocator of freed_scan_testing, which
// searches each freed block for the token; the service runs in a child process, so only this
// process's copies count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/secret/freed_scan_testing.h"
#include "clients/sync/fixture_testing.h"
#include "clients/sync/transport.h"
#include "p2p/outbound/http.h"
#include "p2p/outbound/outbound_testing.h"

namespace kiv::clients::sync {
namespace {

namespace outbound = p2p::outbound;
using ::kiv::testing::ForkedPeer;
using ::kiv::testing::FreedMemoryScan;
using testing::TestCredential;
using testing::TestIdentity;

const std::string kAccount = "11111111-2222-3333-4444-555555555555:66666666-7777-8888-9999-000000000000";
const std::string kETag = "\"AAAAAAAAAAAAAAAAAAAAAA\"";
const std::string kToken = "Zq7Vt3Nw9Kd2Hx6Pm4Rb8Lc5Jy1Fs0Ga";

outbound::testing::TestPKI* g_pki = nullptr;
ForkedPeer* g_service = nullptr;
std::string g_port;

// The service is forked before the test starts any thread.
class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_pki = new outbound::testing::TestPKI;
    const outbound::testing::TestPKI::Leaf leaf = g_pki->Issue({}, {"127.0.0.1"});
    g_service = new ForkedPeer([&leaf](int out) {
      outbound::testing::TestServer server({.tls = &leaf});
      ForkedPeer::WriteLine(out, std::to_string(server.port()));
      for (;;) ::pause();
    });
    g_port = g_service->ReadLine();
    ASSERT_FALSE(g_port.empty());
  }
  void TearDown() override {
    delete g_service;
    g_service = nullptr;
    delete g_pki;
    g_pki = nullptr;
  }
};
const auto* const kService = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// The standard transport under a wrapper, so the sync client uses it as it is and takes the
// order the test gives (the standard transport alone is cloned and always reports first).
class PassingOn final : public outbound::Transport {
 public:
  explicit PassingOn(std::shared_ptr<outbound::Transport> inner) : inner_(std::move(inner)) {}
  Result<outbound::Response> RoundTrip(const Context& ctx, outbound::Request& request) override {
    return inner_->RoundTrip(ctx, request);
  }

 private:
  std::shared_ptr<outbound::Transport> inner_;
};

using Mutation = std::function<Result<MutationResult>(SecureTransport&, ByteView blob)>;

TEST(SyncTransportFreedMemory, NoFreedBlockHoldsTheBearerOfAPushOrRepair) {
  ASSERT_FALSE(g_port.empty());
  const std::string conflict = testing::NewServiceID();
  struct Kind {
    const char* name;
    Mutation run;
  };
  const Kind kinds[] = {
      {"push",
       [](SecureTransport& t, ByteView blob) {
         return t.Push(Context::Background(), testing::NewServiceID(), {kETag, 1}, blob);
       }},
      {"repair",
       [&](SecureTransport& t, ByteView blob) {
         return t.RepairConflict(Context::Background(), testing::NewServiceID(), conflict, {kETag, 1},
                                 std::string(64, 'a'), blob);
       }},
  };
  const std::string refused = testing::Blob({1, 1});  // one record twice
  const std::string passing = testing::Blob({1});
  for (const Kind& kind : kinds) {
    for (bool reports_connection_first : {true, false}) {
      for (const std::string* blob : {&refused, &passing}) {
        SCOPED_TRACE(::testing::Message() << kind.name << ", reports first " << reports_connection_first << ", "
                                          << (blob == &refused ? "refused" : "passing"));
        FreedMemoryScan scan(AsBytes(kToken));
        {
          outbound::StdTransport::Settings settings;
          outbound::TLSSettings tls;
          tls.roots = outbound::RootSet{g_pki->ca_pem()};
          settings.tls = tls;
          const std::string origin = "https://127.0.0.1:" + g_port + "/";
          auto identity = std::make_shared<TestIdentity>(ActorSession{SecretText(kToken), kAccount, "3",
                                                                      origin + "billing/sync/v1",
                                                                      testing::NewServiceID(), 1,
                                                                      std::make_shared<TestCredential>()});
          auto passing_on = std::make_shared<PassingOn>(std::make_shared<outbound::StdTransport>(settings));
          auto transport = SecureTransport::NewSecure(
              origin, identity, SyncHttpClient{passing_on, Duration{0}, reports_connection_first});
          ASSERT_TRUE(transport) << transport.error().Text();
          // Either way the call fails: the refusal, or the test server's answer (no sync service's).
          auto r = kind.run(**transport, AsBytes(*blob));
          ASSERT_FALSE(r);
        }
        EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
      }
    }
  }
}

}  // namespace
}  // namespace kiv::clients::sync
