#include "clients/contract/desktopconnectaiv3/validate.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "clients/contract/desktopconnectv3/command_fixtures_testing.h"
#include "clients/contract/desktopconnectv3/selection.h"
#include "contract/boundary/inbound_error.h"
#include "contract/contract.h"
#include "contract/validation/registry.h"

namespace kiv::clients::contract::desktopconnectaiv3 {
namespace {

namespace boundary = kiv::contract::boundary;

const std::optional<boundary::AuthenticatedInputContext> kCtx{{"acct", "peer", "sess", "1", "att"}};
namespace v3testing = desktopconnectv3::testing;

class DesktopAIValidateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

std::string Outcome(const Status& s, const TransportMessage& m) {
  if (s) return "ok:" + m.Command;
  const boundary::InboundError* e = boundary::AsInbound(s.error());
  return e ? e->Text() : s.error().Text();
}

std::string Doc(const std::string& command, const std::string& request) {
  return R"({"v":3,"messageType":"command","opId":"o","command":")" + command + R"(","request":)" + request + "}";
}

// n copies of a two-byte character.
std::string Wide(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\xc3\xa9";
  return out;
}

std::string Save(const std::string& name, const std::string& instruction) {
  return Doc("tasks.save", R"({"contextGeneration":1,"requestNonce":"n","intentId":"i","expectedRevision":0,"name":")" +
                               name + R"(","instruction":")" + instruction + R"(","targetOS":"windows"})");
}

TEST_F(DesktopAIValidateTest, EveryCommandOfTheFamilyPasses) {
  auto fixtures = v3testing::V3Fixtures();
  const auto tasks = v3testing::TaskFixtures();
  fixtures.insert(fixtures.end(), tasks.begin(), tasks.end());
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.command + " " + f.request);
    // The boundary admits the credential-write operation at the v3 entry alone.
    if (f.command == "credentials.delete") continue;
    TransportMessage m;
    const std::string doc = v3testing::V3Document(f);
    EXPECT_EQ(Outcome(validate(AsBytes(doc), desktopconnectv3::AICommandEntryID(), f.operation, kCtx, kCtx, m),
                      m),
              "ok:" + f.command);
  }
}

// Through the registry: the schema counts characters, this family bytes.
TEST_F(DesktopAIValidateTest, TextBoundsCountBytes) {
  const std::string write = "ipc.desktop-connect-ai-v3.tasks-write";
  struct Case {
    const char* name;
    std::string raw;
    std::string operation;
    std::string want;
  };
  const Case cases[] = {
      {"a 128-byte name", Save(std::string(128, 'n'), "i"), write, "ok:tasks.save"},
      {"a 128-byte name of two-byte characters", Save(Wide(64), "i"), write, "ok:tasks.save"},
      {"100 two-byte characters", Save(Wide(100), "i"), write, "semantic-before-commit:AI_TEXT_REJECTED"},
      {"129 characters", Save(std::string(129, 'n'), "i"), write, "schema:INVALID_SCHEMA"},
      {"an 8,192-byte instruction", Save("n", std::string(8192, 'i')), write, "ok:tasks.save"},
      {"an 8,193-byte instruction of 4,097 characters", Save("n", Wide(4096) + "i"), write,
       "semantic-before-commit:AI_TEXT_REJECTED"},
      {"a 200-character name in a native-interaction intent",
       Doc("desktop.intent.prepare",
           R"({"contextGeneration":1,"requestedCommand":"native.interaction.request","action":{"kind":"credential.vncPassword.create","name":")" +
               std::string(200, 'n') + R"("},"requestNonce":"n"})"),
       "ipc.desktop-connect-v3.intent-prepare", "semantic-before-commit:AI_TEXT_REJECTED"},
      // Only the request's own members are task texts: the action's name is not.
      {"the same name in the command itself",
       Doc("native.interaction.request", desktopconnectv2::testing::Intent(
                                            R"({"kind":"credential.vncPassword.create","name":")" + std::string(200, 'n') + "\"}")),
       "ipc.desktop-connect-v3.native-interaction", "ok:native.interaction.request"},
      {"a 200-character answer in a prepared response of 4,097 bytes",
       Doc("desktop.intent.prepare",
           R"({"contextGeneration":1,"requestedCommand":"tasks.respond","action":{"runId":")" + v3testing::kRunID +
               R"(","promptId":")" + v3testing::kTaskID + R"(","ackToken":"a","decision":"answer","text":")" +
               Wide(2048) + R"(x"},"requestNonce":"n"})"),
       "ipc.desktop-connect-v3.intent-prepare", "semantic-before-commit:AI_TEXT_REJECTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportMessage m;
    EXPECT_EQ(Outcome(validate(AsBytes(c.raw), desktopconnectv3::AICommandEntryID(), c.operation, kCtx, kCtx, m),
                      m),
              c.want);
  }
}

// The semantic check alone, on documents the schema would have to admit first.
TEST_F(DesktopAIValidateTest, SemanticCheck) {
  const std::string read = "ipc.desktop-connect-ai-v3.tasks-read";
  auto reply = [](const std::string& command, const std::string& method, const std::string& result) {
    return R"({"v":3,"messageType":"reply","command":")" + command + R"(","method":")" + method + R"(","reply":")" +
           command + R"(.reply","requestNonce":"n","ok":true,"result":)" + result + "}";
  };
  const std::string task = R"({"id":"t","revision":1,"name":"n","instruction":"i","targetOS":"linux"})";
  const std::string long_task =
      R"({"id":"t","revision":1,"name":")" + std::string(129, 'n') + R"(","instruction":"i","targetOS":"linux"})";
  struct Case {
    const char* name;
    std::string raw;
    std::string operation;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"tasks.list where it belongs", Doc("tasks.list", R"({"contextGeneration":1,"requestNonce":"n"})"), read, ""},
      {"tasks.list under the write operation", Doc("tasks.list", R"({"contextGeneration":1,"requestNonce":"n"})"),
       "ipc.desktop-connect-ai-v3.tasks-write", "AI_ROUTE_REJECTED"},
      {"a command outside the catalogue", Doc("sessions.dock", "{}"), read, "AI_ROUTE_REJECTED"},
      {"bootstrap with members the task request lacks",
       Doc("desktop.bootstrap", R"({"catalogDigest":"ab","requestNonce":"n"})"), "ipc.desktop-connect-v3.bootstrap", ""},
      {"a task member of another type", Doc("tasks.list", R"({"contextGeneration":1,"requestNonce":"n","name":5})"), read,
       "AI_REQUEST_REJECTED"},
      {"a negative generation", Doc("tasks.list", R"({"contextGeneration":-1,"requestNonce":"n"})"), read,
       "AI_REQUEST_REJECTED"},
      {"a prepare action that is not an object",
       Doc("desktop.intent.prepare", R"({"contextGeneration":1,"requestedCommand":"tasks.list","action":"x","requestNonce":"n"})"),
       "ipc.desktop-connect-v3.intent-prepare", "AI_ACTION_REJECTED"},
      {"version 2", R"({"v":2,"messageType":"event"})", read, "AI_MESSAGE_REJECTED"},
      {"not a message", R"({"v":"3"})", read, "AI_MESSAGE_REJECTED"},
      {"an event", R"({"v":3,"messageType":"event","topic":"tasks","event":"tasks.changed"})", read, ""},
      {"a list reply", reply("tasks.list", "TasksList", R"({"revision":1,"tasks":[)" + task + "]}"), read, ""},
      {"a save reply whose task has a 129-byte name", reply("tasks.save", "TasksSave", R"({"task":)" + long_task + "}"),
       read, "AI_TEXT_REJECTED"},
      {"a list reply with a long name second",
       reply("tasks.list", "TasksList", R"({"revision":1,"tasks":[)" + task + "," + long_task + "]}"), read,
       "AI_TEXT_REJECTED"},
      {"a list that is not a list", reply("tasks.list", "TasksList", R"({"revision":1,"tasks":{}})"), read,
       "AI_TASK_REPLY_REJECTED"},
      {"a delete reply is not read for tasks", reply("tasks.delete", "TasksDelete", R"({"tasks":7})"), read, ""},
      {"a reply under another method", reply("tasks.list", "TasksSave", "{}"), read, "AI_ROUTE_REJECTED"},
      {"a reply name with a space",
       R"({"v":3,"messageType":"reply","command":"tasks.list","method":"TasksList","reply":"tasks.list.reply ","result":{}})",
       read, "AI_ROUTE_REJECTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = CheckSemantics(c.raw, c.operation);
    EXPECT_EQ(r.OK ? "" : r.Code, c.want);
  }
}

// The prepare reply of a task command through the family's reply check: an execute preparation
// names its start record, and the result stays closed to any other member. The desktop family's
// prepare result has no start record.
TEST_F(DesktopAIValidateTest, PrepareReplyNamesTheStartOfAnExecuteIntent) {
  const std::string operation = "ipc.desktop-connect-ai-v3.reply";
  auto prepared = [](const std::string& requested, const std::string& extra) {
    return R"({"v":3,"messageType":"reply","command":"desktop.intent.prepare","reply":"desktop.intent.prepare.reply",)"
           R"("method":"DesktopPrepareIntent","requestNonce":"n","ok":true,"result":{"intentRef":"intent-)" +
           std::string(32, 'a') + R"(","requestedCommand":")" + requested +
           R"(","expiresAt":"2027-01-01T00:00:30.000Z")" + extra + "}}";
  };
  const std::string start = R"(,"startRef":"start-)" + std::string(32, 'b') + "\"";
  struct Case {
    const char* name;
    std::string raw;
    bool ai;    // the AI family's check; else the desktop family's entry
    bool want;  // admitted
  };
  const Case cases[] = {
      {"an execute preparation with its start", prepared("tasks.execute", start), true, true},
      {"a save preparation without one", prepared("tasks.save", ""), true, true},
      {"a member the result does not have", prepared("tasks.execute", start + R"(,"runRef":"r")"), true, false},
      {"an empty start reference", prepared("tasks.execute", R"(,"startRef":"")"), true, false},
      {"a start reference that is not text", prepared("tasks.execute", R"(,"startRef":7)"), true, false},
      {"the desktop family's result with a start", prepared("sessions.connect", start), false, false},
      {"the desktop family's result without one", prepared("sessions.connect", ""), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ai) {
      TransportMessage m;
      const Status s = validate(AsBytes(c.raw), desktopconnectv3::AIReplyEntryID(), operation, kCtx, kCtx, m);
      EXPECT_EQ(static_cast<bool>(s), c.want) << Outcome(s, m);
    } else {
      auto doc = json::DecodeStrict(c.raw, json::Limits(c.raw.size() + 1, 16, {}));
      ASSERT_TRUE(doc);
      auto registry = kiv::contract::validation::DefaultRegistry();
      ASSERT_TRUE(registry) << registry.error().Text();
      EXPECT_EQ((*registry)->Validate(desktopconnectv3::ReplyEntryID(), *doc).OK, c.want);
    }
  }
}

TEST(DesktopAIBounded, Bytes) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool want;
  } cases[] = {
      {"", 0, true},
      {std::string(128, 'a'), 128, true},
      {std::string(129, 'a'), 128, false},
      {std::string(127, 'a') + "\xc3", 128, false},  // ends in a broken sequence
      {std::string(126, 'a') + "\xc3\xa9", 128, true},
      {"\xed\xa0\x80", 8, false},  // an encoded surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(bounded(c.text, c.limit), c.want) << c.text.size();
}

}  // namespace
}  // namespace kiv::clients::contract::desktopconnectaiv3
