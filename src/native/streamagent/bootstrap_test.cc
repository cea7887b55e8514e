#include "native/streamagent/bootstrap.h"

#include <functional>

#include <gtest/gtest.h>

#include "native/streamagent/agent_testing.h"

namespace kiv::native::streamagent {
namespace {

using testing::Bootstrap;
using testing::IdOf;

TEST(Bootstrap, AcceptsTheBrokersBootstrapAndRefusesAnyOtherShape) {
  AgentRecord good = Bootstrap();
  EXPECT_TRUE(AcceptBootstrap(good, IdOf(0x11)));
  EXPECT_EQ(SectionHandle(good), 0x1cu);
  EXPECT_EQ(FenceHandle(good), 0x20u);
  EXPECT_EQ(ConsoleSession(good), 1u);
  AgentRecord gdi = good;
  gdi.args[5] = 1;
  EXPECT_TRUE(AcceptBootstrap(gdi, IdOf(0x11)));
  EXPECT_TRUE(ImageCaptureOnly(gdi));
  AgentRecord last_session = good;
  last_session.args[4] = 0xfffffffe;
  EXPECT_TRUE(AcceptBootstrap(last_session, IdOf(0x11)));

  struct Case {
    const char* what;
    std::function<void(AgentRecord&)> change;
  } cases[] = {
      {"operation 3", [](AgentRecord& r) { r.operation = kOpGrant; }},
      {"flags", [](AgentRecord& r) { r.flags = 1; }},
      {"sequence", [](AgentRecord& r) { r.sequence = 1; }},
      {"kind", [](AgentRecord& r) { r.kind = 1; }},
      {"expires", [](AgentRecord& r) { r.expires = 1; }},
      {"controlEpoch", [](AgentRecord& r) { r.control_epoch = 1; }},
      {"connection", [](AgentRecord& r) { r.connection[3] = 1; }},
      {"args[5] 2", [](AgentRecord& r) { r.args[5] = 2; }},
      {"session 0", [](AgentRecord& r) { r.args[4] = 0; }},
      {"session all ones", [](AgentRecord& r) { r.args[4] = 0xffffffff; }},
      {"another nonce", [](AgentRecord& r) { r.nonce[15] = 0x12; }},
      {"does not decode", [](AgentRecord& r) { r.revision = 0; }},
      {"desktop 3", [](AgentRecord& r) { r.desktop = 3; }},
  };
  for (const auto& c : cases) {
    AgentRecord r = good;
    c.change(r);
    EXPECT_FALSE(AcceptBootstrap(r, IdOf(0x11))) << c.what;
  }
}

TEST(Bootstrap, AnswersKeepTheIdentityAndCarryTheirArgs) {
  AgentRecord b = Bootstrap(2);
  AgentRecord ready = ReadyRecord(b, 1920, 1080);
  EXPECT_EQ(ready.operation, kOpReady);
  EXPECT_EQ(ready.args, (std::array<uint32_t, 6>{1920, 1080, 0, 0, 0, 0}));
  AgentRecord refusal = RefusalRecord(b, kCheckSectionHandle, 0);
  EXPECT_EQ(refusal.operation, kOpReady);
  EXPECT_EQ(refusal.args, (std::array<uint32_t, 6>{0, 0, 5, 0, 0, 0}));
  AgentRecord refusal_os = RefusalRecord(b, 33, 1450);
  EXPECT_EQ(refusal_os.args, (std::array<uint32_t, 6>{0, 1450, 33, 0, 0, 0}));
  AgentRecord without = ReadyWithoutGeometry(b, 5);
  EXPECT_EQ(without.operation, kOpReadyWithoutGeometry);
  EXPECT_EQ(without.args, (std::array<uint32_t, 6>{5, 0, 0, 0, 0, 0}));
  AgentRecord replacement = ReplacementRecord(b);
  EXPECT_EQ(replacement.operation, kOpReplacement);
  EXPECT_EQ(replacement.args, (std::array<uint32_t, 6>{}));
  for (const AgentRecord* r : {&ready, &refusal, &without, &replacement}) {
    AgentRecord same = *r;
    same.operation = b.operation;
    same.args = b.args;
    EXPECT_EQ(same, b) << r->operation;
    EXPECT_TRUE(DecodeAgentRecord(EncodeAgentRecord(*r)).has_value());
  }
}

}  // namespace
}  // namespace kiv::native::streamagent
