#include "clients/contract/desktopconnectv2/reply.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "contract/boundary/inbound_error.h"
#include "contract/contract.h"

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

const kiv::contract::boundary::AuthenticatedInputContext kCtx{"acct", "peer", "sess", "1", "attempt"};

class DesktopV2ReplyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

// "ok", or the boundary error as "stage:code[:pointer]".
std::string Outcome(const std::string& document, DesktopConnectReply* out = nullptr) {
  DesktopConnectReply reply;
  Status s = ValidateReply(AsBytes(document), kCtx, kCtx, reply);
  if (out != nullptr) *out = std::move(reply);
  if (s) return "ok";
  const auto* inbound = kiv::contract::boundary::AsInbound(s.error());
  return inbound ? inbound->Text() : "not a boundary error: " + s.error().Text();
}

const std::string kSession =
    R"({"revision":5,"session":{"sessionId":"s-2","generation":1,"profileId":"p-2","profileName":"Desk",)"
    R"("provider":"rdp","surface":"canvas","status":"failed","supportedActions":["retry"],)"
    R"("failure":{"class":"transport","code":"RDP_LOST","retryable":true}}})";

std::string Reply(const std::string& command, const std::string& method, bool ok, const std::string& result,
                  const std::string& reply = "", const std::string& nonce = "n-1") {
  return R"({"v":2,"messageType":"reply","reply":")" + (reply.empty() ? command + ".reply" : reply) +
         R"(","command":")" + command + R"(","method":")" + method + R"(","requestNonce":")" + nonce +
         R"(","ok":)" + (ok ? "true" : "false") + R"(,"result":)" + result + "}";
}

// One reply delivery carrying `payload`, read under `read_nonce`.
std::string Delivery(const std::string& read_nonce, const std::string& payload = "{}",
                     const std::string& request_nonce = "") {
  const std::string digest = encoding::HexEncode(crypto::Sha256(AsBytes(payload)));
  const std::string signature = encoding::Base64Encode(Bytes(64, std::byte{7}));
  return R"({"direction":"host-to-web-reply","contextId":"ctx","processGeneration":1,"contextGeneration":2,)"
         R"("subscriptionGeneration":3,"endpoint":"reply","topic":"","topicSequence":0,"deliveryId":"d-1",)"
         R"("command":"sessions.get","method":"GetSession","requestNonce":")" +
         (request_nonce.empty() ? read_nonce : request_nonce) + R"(","readNonce":")" + read_nonce +
         R"(","payloadLength":)" + std::to_string(payload.size()) + R"(,"payloadSha256":")" + digest +
         R"(","payloadBase64":")" + encoding::Base64Encode(AsBytes(payload)) + R"(","signatureBase64":")" +
         signature + R"("})";
}

std::string Read(const std::string& deliveries) {
  return Reply("desktop.delivery.read", "DesktopReadDeliveries", true,
               R"({"deliveries":[)" + deliveries + R"(],"resyncRequired":false})");
}

// The smallest snapshot: no profiles, credentials, sessions or prompts.
const std::string kSnapshot =
    R"({"capabilities":{"revision":1,"remoteSessionProviders":["ssh"],"nativeInteractions":[],"terminalAttach":true},"library":{"revision":4,"snapshotId":"l-1","profiles":[],"nextCursor":null},"credentials":{"revision":2,"vault":{"revision":3,"state":"unlocked","interactionInProgress":false},"credential)"
    R"(s":[],"nextCursor":null},"vault":{"revision":3,"state":"unlocked","interactionInProgress":false},"sessions":{"revision":5,"sessions":[]},"prompts":[],"topicWatermarks":{"desktop.capabilities":1,"desktop.library":4,"desktop.credentials":2,"desktop.vault":3,"desktop.sessions":5,"desktop.prompts":0}})";

const std::string kFailure = R"({"class":"transport","code":"STREAM_SAS_REFUSED","retryable":false})";

TEST_F(DesktopV2ReplyTest, RepliesThroughTheRegistry) {
  const std::string get = Reply("sessions.get", "GetSession", true, kSession);
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string document;
    std::string want;
  };
  const std::string semantic = "semantic-before-commit:";
  const std::vector<Case> cases{
      {"session detail", get, "ok"},
      {"an empty snapshot", Reply("desktop.snapshot", "DesktopSnapshot", true, kSnapshot), "ok"},
      {"a snapshot without its prompts",
       Reply("desktop.snapshot", "DesktopSnapshot", true, replace(kSnapshot, R"("prompts":[],)", "")),
       "schema:INVALID_SCHEMA"},
      {"secure attention success", Reply("sessions.secureAttention", "RequestStreamSAS", true, kSession), "ok"},
      {"secure attention failure", Reply("sessions.secureAttention", "RequestStreamSAS", false, kFailure), "ok"},
      {"failure shaped as success", Reply("sessions.secureAttention", "RequestStreamSAS", true, kFailure),
       "schema:INVALID_SCHEMA"},
      {"success shaped as failure", Reply("sessions.get", "GetSession", false, kSession),
       "pre-parse:NUMERIC_POLICY_VIOLATION"},
      // The boundary's route of the numbers ties "reply" to "command" already; the semantic
      // check refuses it as well (DesktopV2ReplySemanticsTest).
      {"reply of another command", replace(get, "sessions.get.reply", "sessions.list.reply"),
       "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"method of another command", Reply("sessions.get", "ListSessions", true, kSession),
       semantic + "DESKTOP_REPLY_ROUTE_MISMATCH"},
      {"method of the v3 catalogue", Read(""), "ok"},
      {"delivery method of v3", Reply("desktop.delivery.read", "ReadDeliveries", true,
                                      R"({"deliveries":[],"resyncRequired":false})"),
       semantic + "DESKTOP_REPLY_ROUTE_MISMATCH"},
      {"a read's delivery", Read(Delivery("n-1")), "ok"},
      {"a delivery read under another nonce", Read(Delivery("n-2")), semantic + "DESKTOP_DELIVERY_INVALID"},
      {"a delivery whose digest differs",
       Read(replace(Delivery("n-1"), R"("payloadBase64":"e30=")", R"("payloadBase64":"e3190w==")")),
       semantic + "DESKTOP_DELIVERY_INVALID"},
      {"a second delivery read under another nonce", Read(Delivery("n-1") + "," + Delivery("n-2")),
       semantic + "DESKTOP_DELIVERY_INVALID"},
      {"a delivery read failure", Reply("desktop.delivery.read", "DesktopReadDeliveries", false, kFailure), "ok"},
      {"a command the entry lacks", Reply("sessions.key", "SendSessionKey", true, kSession),
       "pre-parse:NUMERIC_POLICY_VIOLATION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopConnectReply reply;
    EXPECT_EQ(Outcome(c.document, &reply), c.want);
    if (c.want != "ok") {
      EXPECT_TRUE(reply.Command.empty());
    }
  }
}

TEST_F(DesktopV2ReplyTest, ResultsDecodeByCommandAndOkAndReencode) {
  DesktopConnectReply reply;
  const std::string sas = Reply("sessions.secureAttention", "RequestStreamSAS", true, kSession);
  ASSERT_EQ(Outcome(sas, &reply), "ok");
  ASSERT_TRUE(reply.Result.SessionDetail);
  EXPECT_EQ(reply.Result.SessionDetail->Find("revision")->ToInt64().value(), 5);
  EXPECT_FALSE(reply.Result.Failure);
  auto encoded = EncodeDesktopConnectReply(reply);
  ASSERT_TRUE(encoded) << encoded.error().Text();
  EXPECT_EQ(json::Encode(*encoded, {}), sas);

  const std::string failed = Reply("sessions.secureAttention", "RequestStreamSAS", false, kFailure);
  ASSERT_EQ(Outcome(failed, &reply), "ok");
  ASSERT_TRUE(reply.Result.Failure);
  EXPECT_FALSE(reply.Result.SessionDetail);
  EXPECT_EQ(reply.Result.Failure->Class, "transport");
  EXPECT_EQ(reply.Result.Failure->Code, "STREAM_SAS_REFUSED");
  EXPECT_FALSE(reply.OK);
  encoded = EncodeDesktopConnectReply(reply);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(json::Encode(*encoded, {}), failed);

  const std::string read = Read(Delivery("n-1"));
  ASSERT_EQ(Outcome(read, &reply), "ok");
  ASSERT_TRUE(reply.Result.DeliveryRead);
  ASSERT_EQ(reply.Result.DeliveryRead->deliveries.size(), 1u);
  EXPECT_EQ(reply.Result.DeliveryRead->deliveries[0].ReadNonce, "n-1");
  EXPECT_EQ(reply.Result.DeliveryRead->deliveries[0].PayloadLength, 2);
  encoded = EncodeDesktopConnectReply(reply);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(json::Encode(*encoded, {}), read);

  // A saved RDP profile carrying a stream summary decodes as that summary.
  const std::string stream =
      Reply("library.rdpProfile.save", "SaveRdpProfile", true,
            R"({"revision":3,"profile":{"credential_source":"kiv-link-ephemeral-v1","provider":"stream","id":"p-3",)"
            R"("name":"Home","hostName":"Home PC","transport":"ruri","available":true}})");
  ASSERT_EQ(Outcome(stream, &reply), "ok");
  ASSERT_TRUE(reply.Result.SavedRdpProfile);
  ASSERT_TRUE(reply.Result.SavedRdpProfile->Stream);
  EXPECT_EQ(reply.Result.SavedRdpProfile->Stream->HostName, "Home PC");
}

TEST(DesktopV2ReplySemanticsTest, RouteAndDeliveries) {
  auto check = [](const std::string& text) {
    auto reply = DecodeDesktopConnectReply(text);
    EXPECT_TRUE(reply) << reply.error().Text();
    if (!reply) return std::string("decode");
    kiv::contract::validation::Result r = CheckReplySemantics(*reply);
    return r.OK ? std::string("ok") : r.Code;
  };
  const std::string get = Reply("sessions.get", "GetSession", true, kSession);
  EXPECT_EQ(check(get), "ok");
  for (const char* wrong : {"sessions.list.reply", "sessions.get", "sessions.get.Reply", "sessions.get.reply "}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(check(Reply("sessions.get", "GetSession", true, kSession, wrong)), "DESKTOP_REPLY_ROUTE_MISMATCH");
  }
  EXPECT_EQ(check(Reply("sessions.get", "GetSession", true, kSession, "", "")), "DESKTOP_REPLY_ROUTE_MISMATCH");
  // Decoded through the shared record, but not a command of the RDP and VNC domain catalogue.
  EXPECT_EQ(check(Reply("sessions.key", "SendSessionKey", true, kSession)), "DESKTOP_REPLY_ROUTE_MISMATCH");
  // A success read without its record.
  auto reply = DecodeDesktopConnectReply(Read(""));
  ASSERT_TRUE(reply);
  reply->Result.DeliveryRead.reset();
  EXPECT_EQ(CheckReplySemantics(*reply).Code, "DESKTOP_DELIVERY_RESULT_MISSING");
  // A delivery whose own nonces differ fails the carrier's route check.
  EXPECT_EQ(check(Read(Delivery("n-1", "{}", "n-3"))), "DESKTOP_DELIVERY_INVALID");
}

TEST(DesktopV2ReplyRecordsTest, DecodingAndEncodingErrors) {
  EXPECT_EQ(DecodeDesktopConnectReply(Reply("foo.bar", "Foo", true, "{}")).error().Text(),
            "unknown desktop reply command");
  // A failure reply decodes its result as a domain failure whatever the command.
  auto failed = DecodeDesktopConnectReply(Reply("foo.bar", "Foo", false, kFailure));
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->Result.Failure);
  EXPECT_FALSE(DecodeDesktopConnectReply(Reply("sessions.get", "GetSession", false, kSession)));
  EXPECT_FALSE(DecodeDesktopConnectReply(Reply("sessions.get", "GetSession", true, "[]")));

  DesktopConnectReply reply;
  EXPECT_EQ(EncodeDesktopConnectReply(reply).error().Text(), "missing union branch");
  reply.Result.SessionDetail = json::Value(json::Object{});
  reply.Result.Failure = DesktopDomainFailure{"internal", "X", false};
  EXPECT_EQ(EncodeDesktopConnectReply(reply).error().Text(), "multiple union branches");
  // A branch whose encoding is null counts as not set.
  reply.Result.Failure.reset();
  reply.Result.Snapshot = json::Value();
  EXPECT_TRUE(EncodeDesktopConnectReply(reply));
}

// A result handed over encodes as the same result read in place: the same branch, the same null
// branch skipped, the same union errors.
TEST(DesktopV2ReplyRecordsTest, AResultHandedOverEncodesAsTheSameResultInPlace) {
  auto list = json::DecodeStrict(
      R"({"revision":3,"sessions":[{"sessionId":"s-1"}]})",
      json::Limits(1024, 8, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
  ASSERT_TRUE(list);
  struct Case {
    const char* name;
    DesktopReplyResult result;
  };
  std::vector<Case> cases(5);
  cases[0].name = "a session list";
  cases[0].result.SessionList = *list;
  cases[1].name = "a domain failure";
  cases[1].result.Failure = DesktopDomainFailure{"transport", "RDP_LOST", true};
  cases[2].name = "a null branch beside a set one";
  cases[2].result.Snapshot = json::Value();
  cases[2].result.CanvasRect = *list;
  cases[3].name = "two branches";
  cases[3].result.Bootstrap = *list;
  cases[3].result.HostKeyResponse = json::Value(json::Object{});
  cases[4].name = "no branch";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in_place = EncodeDesktopReplyResult(c.result);
    DesktopReplyResult handed = c.result;
    auto moved = EncodeDesktopReplyResult(std::move(handed));
    ASSERT_EQ(bool(in_place), bool(moved));
    if (in_place) {
      EXPECT_EQ(json::Encode(*moved, {}), json::Encode(*in_place, {}));
    } else {
      EXPECT_EQ(moved.error().Text(), in_place.error().Text());
    }
  }
}

}  // namespace
}  // namespace kiv::clients::contract::desktopconnectv2
