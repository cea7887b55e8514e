// The sign-in's bearer leaves no copy in freed memory on its way to the sync service: the
// session's lease, every actor and enrolment session handed to the transport and the request's
// Authorization field are wiped when they go. This binary runs on the scanning allocator of
// freed_scan_testing, which searches each freed block for the token, so it tests nothing else.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/secret/freed_scan_testing.h"
#include "clients/accountcomposition/sync_session.h"
#include "clients/accountcomposition/sync_testing.h"
#include "clients/sync/fixture_testing.h"
#include "clients/sync/transport.h"

namespace kiv::clients::accountcomposition {
namespace {

namespace outbound = p2p::outbound;
using ::kiv::testing::FreedMemoryScan;

constexpr std::string_view kOrigin = "https://sync.example/";
constexpr std::string_view kAudience = "https://sync.example/billing/sync/v1";
constexpr std::string_view kToken = "eyJhbGciOiJSUzI1NiJ9.bearer-7Qx9Lm2Vw4Kp8Zr3.c2ln";

// Refuses every request after checking that it carried the bearer; it keeps no copy of it.
class RefusingTransport final : public outbound::Transport {
 public:
  Result<outbound::Response> RoundTrip(const Context&, outbound::Request& request) override {
    for (const auto& [name, value] : request.headers) {
      if (name == "Authorization" && value.size() == 7 + kToken.size() && value.starts_with("Bearer ") &&
          std::string_view(value).substr(7) == kToken) {
        ++authorized;
      }
    }
    outbound::Response refused;
    refused.status = 503;
    return refused;
  }
  int authorized = 0;
};

TEST(SyncBearer, NoCopyOutlivesItsHolder) {
  testing::FakeDispatcher dispatcher;
  dispatcher.bearer = std::string(kToken);  // the sign-in's own copy, alive throughout
  auto account = std::make_shared<testing::FakeAccount>();
  account->SetActor(SyncActorPort{sync::testing::NewServiceID(), 1});
  auto identity = std::make_shared<syncIdentity>(account, std::string(kAudience), nullptr);
  auto http = std::make_shared<RefusingTransport>();
  FakeClock clock(Time::FromUnixSeconds(1'750'000'000));
  auto transport = sync::SecureTransport::NewSecure(kOrigin, identity, sync::SyncHttpClient{http, Duration{0}}, clock);
  ASSERT_TRUE(transport);
  const Context ctx = Context::Background(clock);
  {
    FreedMemoryScan scan(AsBytes(kToken));
    bool actor_token = false, enrol_token = false, lease_token = false;
    Status ran = withSyncSession(&dispatcher, ctx, [&](const Context& inner) -> Status {
      std::optional<syncSessionLease> lease = syncSessionFrom(inner);
      lease_token = lease && lease->bearer == kToken;
      Result<sync::ActorSession> actor = identity->GetActorSession(inner);
      actor_token = actor && actor->Token == kToken;
      Result<sync::EnrollmentSession> enrol = identity->GetEnrollmentSession(inner);
      enrol_token = enrol && enrol->Token == kToken;
      (void)(*transport)->Pull(inner, "");
      (void)(*transport)->EnrollActor(inner, identity);
      return Ok();
    });
    EXPECT_TRUE(ran) << ran.error().Text();
    EXPECT_TRUE(lease_token && actor_token && enrol_token);
    EXPECT_EQ(http->authorized, 2) << "both requests carried the bearer";
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
