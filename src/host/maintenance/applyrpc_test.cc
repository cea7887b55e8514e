// One update request on the Admin pipe: the operation with mode 0 and an empty body, the reply's
// body returned, a refused reply an error.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "host/machineservice/pipe_testing.h"
#include "host/machineservice/publicdetail.h"
#include "host/machineservice/refusal.h"
#include "host/maintenance/apply.h"
#include "host/maintenance/updateadmin.h"

namespace kiv::host::maintenance {
namespace {

class UpdateRPCTest : public machineservice::pipetest::BrokerPipeTest {};

TEST_F(UpdateRPCTest, SendsTheOperationWithAnEmptyBodyAndReturnsTheReplyBody) {
  using namespace machineservice;           // NOLINT
  using namespace machineservice::pipetest;  // NOLINT
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    auto server = Server(kAdminPipeName);
    ASSERT_NE(server, nullptr);
    OneCallServer call{server.get(), refuse};
    call.answer.Connections = 3;
    call.Start();
    auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(30));
    custody::Package package;
    int connects = 0;
    Result<PublicDetail> got = updateRPC(
        ctx.first,
        [&](const Context& c, const custody::Package& p) -> Result<std::unique_ptr<Client>> {
          ++connects;
          EXPECT_EQ(&p, &package);
          return Client::NewClientContext(c, env_, kAdminPipeName, SelfAuth());
        },
        package, kOpUpdateSuspend);
    call.Join();
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(got.has_value(), !refuse);
    if (got) {
      EXPECT_EQ(got->Connections, 3u);
    } else {
      EXPECT_TRUE(Is(got.error(), ErrAuthorityRefused())) << got.error().Text();
    }
    ASSERT_TRUE(call.seen_frame.has_value());
    EXPECT_EQ(call.seen_frame->Operation, kOpUpdateSuspend);
    EXPECT_EQ(call.seen_frame->Mode, kModeNone);
    ASSERT_TRUE(call.seen_body.has_value());
    Result<PublicDetail> body = DecodePublicDetail(*call.seen_body);
    ASSERT_TRUE(body.has_value());
    EXPECT_TRUE(*body == PublicDetail{});
  }
}

}  // namespace
}  // namespace kiv::host::maintenance
