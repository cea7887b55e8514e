// The public request with a JSON body (Client::Public) against a scripted broker, and the reply
// budget.
#include "host/machineservice/pipe_testing.h"

#include "base/clock/clock.h"

namespace kiv::host::machineservice {
namespace {

using namespace pipetest;  // NOLINT

constexpr std::string_view kAdmin = "\\\\.\\pipe\\KIVHost.Service.Admin.v1";

struct Served {
  std::optional<Frame> request;
  std::optional<Bytes> body;
};

// Serves one hello, then answers each request (frame and body) with `edit` applied to a bound
// reply and `reply_body` as the reply's message, until the client leaves.
std::thread ServePublic(ServerPipe* server, std::vector<Served>& seen, std::function<void(Frame&)> edit,
                        std::string reply_body) {
  return std::thread([server, &seen, edit = std::move(edit), reply_body = std::move(reply_body)] {
    if (!server->Accept()) return;
    Frame status = HelloFrame();
    if (!server->WriteFrame(status, std::chrono::seconds(2))) return;
    uint8_t challenge = 0xC2;
    for (;;) {
      Served s;
      auto req = server->ReadFrame(std::chrono::seconds(3));
      if (!req) {
        seen.push_back(s);
        return;
      }
      s.request = *req;
      auto body = server->ReadMessage(kMaxMessage, std::chrono::seconds(2));
      if (body) s.body = *body;
      seen.push_back(s);
      if (!body) return;
      Frame reply = ReplyTo(*req, status, challenge++);
      reply.Revision = 8 + challenge;
      reply.Generation = 40 + challenge;
      edit(reply);
      if (!server->WriteFrame(reply, std::chrono::seconds(2))) return;
      if (!server->WriteMessage(AsBytes(reply_body))) return;
    }
  });
}

PublicDetail RequestBody() {
  PublicDetail d;
  d.UpdateGeneration = 17;
  return d;
}

std::string ReplyBody() {
  PublicDetail d;
  d.NoticeTotal = 5;
  return EncodePublicDetail(d);
}

// The pipe fixture is defined once per file (it lives in its header's anonymous namespace), and
// this file's tests share an executable with the other users of that header: a suite of its own
// keeps one fixture class per suite name.
class PublicPipeTest : public BrokerPipeTest {};

TEST_F(PublicPipeTest, PublicAcceptsOnlyABoundReply) {
  const struct {
    const char* name;
    std::function<void(Frame&)> edit;
    std::string body;
    bool ok;          // no error
    bool open;        // the pipe stays usable
    bool filled;      // the exchange holds the reply frame
  } rows[] = {
      {"accepted", [](Frame&) {}, ReplyBody(), true, true, true},
      {"refused flag", [](Frame& r) { r.Flags |= kFlagRefused; }, ReplyBody(), false, true, true},
      {"challenge echoed", [](Frame& r) { r.Challenge.fill(0xC1); }, ReplyBody(), false, false, false},
      {"challenge zero", [](Frame& r) { r.Challenge.fill(0); }, ReplyBody(), false, false, false},
      {"other operation", [](Frame& r) { r.Operation = 50; }, ReplyBody(), false, false, false},
      {"other request id", [](Frame& r) { r.RequestID[5] ^= 1; }, ReplyBody(), false, false, false},
      {"other epoch", [](Frame& r) { r.Epoch[0] ^= 1; }, ReplyBody(), false, false, false},
      {"body not strict JSON", [](Frame&) {}, "{not json", false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto server = Server(kAdmin);
    ASSERT_TRUE(server);
    std::vector<Served> seen;
    std::thread t = ServePublic(server.get(), seen, row.edit, row.body);
    auto client = Client::NewClientContext(Context::Background(), env_, kAdmin, SelfAuth());
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    const Frame hello = (*client)->hello();
    PublicExchange ex{RequestBody(), {}, {}};
    Status s = (*client)->Public(kOpUpdateSettings, 0, ex);
    EXPECT_EQ(s.has_value(), row.ok) << (s ? "" : s.error().Text());
    if (!s) {
      EXPECT_TRUE(s.error().SameAs(ErrAuthorityRefused())) << s.error().Text();
    }
    // The next request: refused at once on a closed pipe; on an open one it carries the last
    // accepted reply's epoch, challenge, revision and generation.
    PublicExchange next{RequestBody(), {}, {}};
    Status again = (*client)->Public(kOpUpdateSettings, 0, next);
    (*client)->Close();
    t.join();

    ASSERT_FALSE(seen.empty());
    ASSERT_TRUE(seen[0].request.has_value());
    const Frame& req = *seen[0].request;
    EXPECT_EQ(req.Operation, kOpUpdateSettings);
    EXPECT_EQ(req.Epoch, hello.Epoch);
    EXPECT_EQ(req.Challenge, hello.Challenge);
    EXPECT_EQ(req.Revision, hello.Revision);
    EXPECT_EQ(req.Generation, hello.Generation);
    EXPECT_FALSE(IsZero(req.RequestID));
    EXPECT_EQ(req.Sequence + req.Value + req.Window + req.Flags, 0u);
    ASSERT_TRUE(seen[0].body.has_value());
    auto sent = DecodePublicDetail(*seen[0].body);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->UpdateGeneration, 17u);
    EXPECT_EQ(ex.reply.RequestID == req.RequestID, row.filled);
    EXPECT_EQ(ex.reply_body.NoticeTotal, row.open ? 5u : 0u);
    ASSERT_EQ(seen.size(), row.open ? 3u : 2u);
    if (row.open) {
      ASSERT_TRUE(seen[1].request.has_value());
      EXPECT_EQ(seen[1].request->Epoch, ex.reply.Epoch);
      EXPECT_EQ(seen[1].request->Challenge, ex.reply.Challenge);
      EXPECT_EQ(seen[1].request->Revision, ex.reply.Revision);
      EXPECT_EQ(seen[1].request->Generation, ex.reply.Generation);
      EXPECT_NE(seen[1].request->Challenge, hello.Challenge);
      EXPECT_NE(seen[1].request->RequestID, req.RequestID);
    } else {
      // Nothing more reached the broker after the closing failure.
      ASSERT_FALSE(again.has_value());
      EXPECT_TRUE(again.error().SameAs(ErrAuthorityRefused()));
      EXPECT_FALSE(seen[1].request.has_value());
    }
  }
}

TEST_F(PublicPipeTest, PublicRefusesAnOperationWithoutABodyBeforeWriting) {
  auto server = Server(kAdmin);
  ASSERT_TRUE(server);
  std::vector<Served> seen;
  std::thread t = ServePublic(server.get(), seen, [](Frame&) {}, ReplyBody());
  auto client = Client::NewClientContext(Context::Background(), env_, kAdmin, SelfAuth());
  ASSERT_TRUE(client.has_value());
  PublicExchange ex{RequestBody(), {}, {}};
  Status s = (*client)->Public(kOpStatusQuery, 0, ex);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().SameAs(ErrAuthorityRefused()));
  // The pipe was closed without a frame: the broker reads the end of the connection.
  t.join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].request.has_value());
  EXPECT_FALSE((*client)->Public(kOpUpdateSettings, 0, ex).has_value());
}

TEST_F(PublicPipeTest, PublicEndsWithItsClientContext) {
  auto server = Server(kAdmin);
  ASSERT_TRUE(server);
  std::vector<Served> seen;
  std::thread t = ServePublic(server.get(), seen, [](Frame&) {}, ReplyBody());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto client = Client::NewClientContext(ctx, env_, kAdmin, SelfAuth());
  ASSERT_TRUE(client.has_value());
  cancel();
  PublicExchange ex{RequestBody(), {}, {}};
  Status s = (*client)->Public(kOpUpdateSettings, 0, ex);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), Canceled())) << s.error().Text();
  t.join();
  EXPECT_FALSE(seen.at(0).request.has_value());
}

TEST(ManagementReplyBudget, BaseBudgetCappedByTheContext) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  FakeClock clock;
  auto background = Context::Background(clock);
  auto [ten, c1] = WithTimeout(background, seconds(10));
  auto [thirty, c2] = WithTimeout(background, seconds(30));
  auto [tiny, c3] = WithTimeout(background, std::chrono::microseconds(10));
  auto [done, c4] = WithCancel(background);
  c4();
  const struct {
    Operation op;
    const Context* ctx;
    Duration want;
  } rows[] = {
      {38, nullptr, seconds(35)}, {39, nullptr, seconds(35)}, {44, nullptr, seconds(35)},
      {45, nullptr, seconds(35)}, {49, nullptr, seconds(2)},  {40, nullptr, seconds(2)},
      {44, &background, seconds(35)}, {44, &ten, seconds(10)}, {49, &thirty, seconds(2)},
      {45, &thirty, seconds(30)}, {44, &tiny, milliseconds(1)}, {49, &done, milliseconds(1)},
      {44, &done, milliseconds(1)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(managementReplyBudget(row.op, row.ctx), row.want) << row.op;
  }
  clock.Advance(seconds(11));
  EXPECT_EQ(managementReplyBudget(44, &ten), milliseconds(1));
}

}  // namespace
}  // namespace kiv::host::machineservice
