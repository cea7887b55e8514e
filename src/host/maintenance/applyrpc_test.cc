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
    std::optional<Frame> seen_frame;
    std::optional<Bytes> seen_body;
    std::thread t([&] {
      if (!server->Accept()) return;
      Frame hello = HelloFrame();
      if (!server->WriteFrame(hello, std::chrono::seconds(2))) return;
      auto req = server->ReadFrame(std::chrono::seconds(10));
      if (!req) return;
      seen_frame = *req;
      auto body = server->ReadMessage(kMaxMessage, std::chrono::seconds(10));
      if (!body) return;
      seen_body = *body;
      Frame reply = ReplyTo(*req, hello, 0xC5);
      if (refuse) reply.Flags |= kFlagRefused;
      if (!server->WriteFrame(reply, std::chrono::seconds(2))) return;
      PublicDetail answer;
      answer.Connections = 3;
      (void)server->WriteMessage(AsBytes(EncodePublicDetail(answer)));
      (void)server->ReadFrame(std::chrono::seconds(10));  // until the client leaves
    });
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
    t.join();
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(got.has_value(), !refuse);
    if (got) {
      EXPECT_EQ(got->Connections, 3u);
    } else {
      EXPECT_TRUE(Is(got.error(), ErrAuthorityRefused())) << got.error().Text();
    }
    ASSERT_TRUE(seen_frame.has_value());
    EXPECT_EQ(seen_frame->Operation, kOpUpdateSuspend);
    EXPECT_EQ(seen_frame->Mode, kModeNone);
    ASSERT_TRUE(seen_body.has_value());
    Result<PublicDetail> body = DecodePublicDetail(*seen_body);
    ASSERT_TRUE(body.has_value());
    EXPECT_TRUE(*body == PublicDetail{});
  }
}

}  // namespace
}  // namespace kiv::host::maintenance
