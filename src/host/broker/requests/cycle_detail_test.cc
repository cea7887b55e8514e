// The public detail and the device revoke operations' reply body carry the authority's revoke:
// its ticket and, once the runtime completed it, its result.
#include <gtest/gtest.h>

#include "base/json/record.h"
#include "host/broker/requests/cycle_testing.h"

namespace kiv::host::broker {
namespace {

using machineservice::Endpoint;
using machineservice::PublicDetail;
using testing::RawClient;

class RevokeDetailTest : public testing::CycleFixture {};

TEST_F(RevokeDetailTest, TheDetailCarriesTheRevokeTicketAndItsResult) {
  Make(authority::testing::AttendedStreamPolicy());
  Serve(testing::kRuri, Endpoint::Ruri);
  auto c = RawClient::Connect(env, testing::kRuri);
  ASSERT_TRUE(c);
  const std::optional<machineservice::Instance> runtime = cycle->AttachedRuntime();
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(host->WaitBoots(1));
  ASSERT_EQ(host->boots.load(), 1);

  // Attended Stream sharing for the owner at the console, its lease acknowledged.
  authority::Authority& a = host->authority();
  host->console.Desktop = machineservice::DesktopClass::Default;
  const Context ctx = Context::Background(host->fake_clock);
  a.ReconcileObserved(std::nullopt, host->console);
  ASSERT_TRUE(a.StartAttendedStream(ctx, testing::kOwner).has_value());
  ASSERT_TRUE(
      a.StreamAcquired(*runtime, {300, 3000}, authority::testing::CurrentFrame(a, machineservice::kModeStream)).has_value());
  const uint64_t generation = a.GetSnapshot().Generation;
  const machineservice::Instance badge{4243, 1};
  ASSERT_TRUE(a.bindIndicator(badge, testing::kOwner, generation, false).has_value());
  ASSERT_TRUE(a.Visible(badge, generation, 1, 0x55, true, host->fake_clock.Now()).has_value());
  auto lease = a.IssueCurrent(*runtime, host->fake_clock.Now(), true, true, authority::testing::CurrentFrame(a));
  ASSERT_TRUE(lease.has_value()) << lease.error().Text();
  ASSERT_TRUE(a.Acknowledge(*runtime, generation, lease->sequence, host->fake_clock.Now()).has_value());

  authority::DeviceCommand list;
  list.Generation = 1;
  list.RequestId = std::string(32, 'f');
  list.Action = "list";
  auto ticket = a.BeginDeviceRevoke({600, 6000}, testing::kOwner, list, host->fake_clock.Now());
  ASSERT_TRUE(ticket.has_value()) << ticket.error().Text();

  PublicDetail begun = cycle->publicDetailFromConsole(host->console);
  EXPECT_FALSE(begun.DeviceRevoke.is_null());
  EXPECT_TRUE(begun.DeviceResult.is_null()) << "no result before the runtime completes";

  authority::DeviceResult result;
  result.RequestId = list.RequestId;
  result.LocalCompleted = true;
  authority::AccessDeviceView phone;
  phone.principal = "p";
  phone.device_id = std::string(64, 'd');
  phone.fingerprint = phone.device_id;
  phone.enrollment_id = "e";
  phone.label = "Phone";
  phone.state = "active";
  result.Devices.push_back(phone);
  ASSERT_TRUE(a.CompleteDeviceRevoke(*runtime, host->fake_clock.Now(), *ticket, result).has_value());
  ASSERT_TRUE(a.DeviceRevokeStatus().result.has_value());

  PublicDetail completed = cycle->publicDetailFromConsole(host->console);
  EXPECT_FALSE(completed.DeviceRevoke.is_null());
  ASSERT_FALSE(completed.DeviceResult.is_null()) << "the completed revoke's result is left out";
  auto carried = json::FromValue<authority::DeviceResult>(completed.DeviceResult);
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(*carried, result);

  // The runtime's revoke query (operation 41) is answered with the ticket and the result only.
  ASSERT_TRUE(c->Send(c->Request(26)).has_value());
  PublicDetail query;
  query.DeviceRevoke = json::ToValue(a.DeviceRevokeStatus().ticket.value());
  auto reply = c->Send(c->Request(41), query);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Flags & machineservice::kFlagRefused, 0u);
  auto body = c->ReadBody();
  ASSERT_TRUE(body.has_value());
  EXPECT_FALSE(body->DeviceRevoke.is_null());
  ASSERT_FALSE(body->DeviceResult.is_null()) << "operation 41's reply leaves the result out";
  auto answered = json::FromValue<authority::DeviceResult>(body->DeviceResult);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, result);
  body->DeviceRevoke = json::Value();
  body->DeviceResult = json::Value();
  EXPECT_TRUE(*body == PublicDetail{}) << "only the revoke's members";
}

}  // namespace
}  // namespace kiv::host::broker
