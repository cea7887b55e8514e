#include "clients/contract/ruzozarpairingv1/pairing.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/json/json.h"
#include "contract/boundary/inbound_error.h"
#include "contract/boundary/rules.h"
#include "contract/contract.h"

namespace kiv::clients::contract::ruzozarpairingv1 {
namespace {

namespace boundary = kiv::contract::boundary;

const Context kCtx{{"acct", "peer", "sess", "1", "att"}};
const std::string kOp = "0b6f5c1e-8d2a-4c3b-9e4f-1a2b3c4d5e6f";

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

template <class T>
std::string Outcome(const Result<T>& r) {
  if (r) return "ok";
  const boundary::InboundError* e = boundary::AsInbound(r.error());
  return e ? e->Text() : r.error().Text();
}

std::string Doc(const std::string& command, const std::string& request_tail) {
  return R"({"v":3,"messageType":"command","opId":"op-1","command":")" + command +
         R"(","request":{"contextGeneration":5,"requestNonce":"n-1")" + request_tail + "}}";
}

std::string Begin(const std::string& code) {
  return Doc("ruzozar.pairing.begin", R"(,"operation":")" + kOp + R"(","kind":"begin","code":")" + code + "\"");
}

std::string Wide(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\xc3\xa9";
  return out;
}

TEST_F(PairingTest, Commands) {
  const std::string p = "ipc.ruzozar-pairing.";
  struct Case {
    const char* name;
    std::string raw;
    std::string operation;
    std::string want;
  };
  const Case cases[] = {
      {"begin", Begin("123-456"), p + "begin", "ok"},
      {"cancel", Doc("ruzozar.pairing.cancel", R"(,"operation":")" + kOp + R"(","kind":"cancel")"), p + "cancel", "ok"},
      {"status", Doc("ruzozar.pairing.status", ""), p + "status", "ok"},
      {"resync", Doc("desktop.resync", ""), p + "resync", "ok"},
      {"credential",
       Doc("ruzozar.pairing.credential",
           R"(,"operation":")" + kOp + R"(","computerId":"c-1","credentialId":"k-1","expectedLibraryRevision":0)"),
       p + "credential", "ok"},
      {"a code of 4,096 characters", Begin(std::string(4096, '7')), p + "begin", "ok"},
      {"a code of 4,097 characters", Begin(std::string(4097, '7')), p + "begin", "schema:INVALID_SCHEMA"},
      {"a code of 2,049 two-byte characters", Begin(Wide(2049)), p + "begin", "semantic-before-commit:PAIRING_COMMAND"},
      {"a code of 2,048 two-byte characters", Begin(Wide(2048)), p + "begin", "ok"},
      // The boundary's arm for the status operation names its own command, before the route.
      {"resync under the status operation", Doc("desktop.resync", ""), p + "status",
       "semantic-before-commit:IPC_OPERATION_ARM_MISMATCH"},
      {"a kind that is not the command's",
       Doc("ruzozar.pairing.cancel", R"(,"operation":")" + kOp + R"(","kind":"begin")"), p + "cancel",
       "schema:INVALID_SCHEMA"},
      {"an operation that is not a UUID", Doc("ruzozar.pairing.cancel", R"(,"operation":"op","kind":"cancel")"),
       p + "cancel", "schema:INVALID_SCHEMA"},
      {"a nonce with a space", R"({"v":3,"messageType":"command","opId":"op-1","command":"desktop.resync","request":{"contextGeneration":5,"requestNonce":"n 1"}})",
       p + "resync", "schema:INVALID_SCHEMA"},
      {"too deep", Doc("desktop.resync", R"(,"x":[[[[[[[[1]]]]]]]])"), p + "resync", "pre-parse:INVALID_RAW_JSON"},
  };
  // The commands admitted under each operation, which must be exactly the values of its arm.
  std::map<std::string, std::set<std::string>> admitted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Outcome(ValidateCommand(AsBytes(c.raw), c.operation, kCtx, kCtx));
    EXPECT_EQ(got, c.want);
    if (got != "ok") continue;
    auto doc = json::DecodeStrict(c.raw, json::Limits(1 << 16, 16, {json::DepthRule::Scalars::kDoNotCount,
                                                                    json::DepthRule::Root::kLevel1}));
    ASSERT_TRUE(doc && doc->Find("command") && doc->Find("command")->if_string());
    admitted[c.operation].insert(*doc->Find("command")->if_string());
  }
  std::size_t operations = 0;
  for (const std::string& op : boundary::rules::Operations()) {
    const boundary::IpcArm* arm = op.starts_with(p) ? boundary::rules::OperationArm(op) : nullptr;
    if (arm == nullptr) continue;
    EXPECT_EQ(admitted[op], std::set<std::string>(arm->values.begin(), arm->values.end())) << op;
    ++operations;
  }
  EXPECT_EQ(operations, 5u);
  auto ok = ValidateCommand(AsBytes(Begin("123-456")), p + "begin", kCtx, kCtx);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Request.Code, "123-456");
  EXPECT_EQ(ok->Request.ContextGeneration, 5u);
}

TEST(PairingCheck, RouteAndCode) {
  struct Case {
    const char* name;
    std::string raw;
    std::string operation;
    std::string want;
  } cases[] = {
      {"routed", Doc("desktop.resync", ""), "ipc.ruzozar-pairing.resync", ""},
      {"resync under status", Doc("desktop.resync", ""), "ipc.ruzozar-pairing.status", "PAIRING_ROUTE"},
      {"an access-device command", Doc("ruzozar.access-devices.list", ""), "ipc.ruzozar-access-devices.list",
       "PAIRING_ROUTE"},
      {"a code of 4,097 bytes", Begin(std::string(4097, '7')), "ipc.ruzozar-pairing.begin", "PAIRING_COMMAND"},
      {"a number for the code", Doc("ruzozar.pairing.begin", R"(,"code":7)"), "ipc.ruzozar-pairing.begin",
       "PAIRING_COMMAND"},
      {"names in another case", R"({"V":3,"COMMAND":"desktop.resync","Request":{"ContextGeneration":1}})",
       "ipc.ruzozar-pairing.resync", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = CheckCommand(c.raw, c.operation);
    EXPECT_EQ(r.OK ? "" : r.Code, c.want);
  }
}

TEST_F(PairingTest, SafeDocuments) {
  const std::string head =
      R"({"v":3,"messageType":"reply","method":"RuzOzarPairingStatus","opId":"op-1","command":"ruzozar.pairing.status","requestNonce":"n-1","contextGeneration":5,)";
  const std::string paired =
      R"({"target":"rdp","mode":"hostAccessDevice","operation":")" + kOp +
      R"(","state":"paired","reason":"none","computerId":"c-1","hostName":"Desk"})";
  struct Case {
    const char* name;
    std::string raw;
    std::string_view entry;
    std::string want;
  };
  const Case cases[] = {
      {"a snapshot without a record", R"({"watermark":1,"subscriptionGeneration":1,"record":null})", kStatusEntry, "ok"},
      {"a paired snapshot", R"({"protectionMechanism":"windows-tpm","watermark":3,"subscriptionGeneration":1,"record":)" +
                                paired + "}",
       kStatusEntry, "ok"},
      {"a failed state with a reason of another state",
       R"({"watermark":1,"subscriptionGeneration":1,"record":{"operation":"","state":"failed","reason":"pairingTimedOut"}})",
       kStatusEntry, "schema:INVALID_SCHEMA"},
      {"pending recovery without its reference",
       R"({"watermark":1,"subscriptionGeneration":1,"record":{"operation":"","state":"pendingRecovery","reason":"enrollmentPending"}})",
       kStatusEntry, "schema:INVALID_SCHEMA"},
      {"an ok reply", head + R"("status":"ok","result":{"watermark":1,"subscriptionGeneration":1,"record":null}})",
       kReplyEntry, "ok"},
      {"an unavailable reply", head + R"("status":"unavailable","failure":"unavailable"})", kReplyEntry, "ok"},
      {"ok with a failure", head + R"("status":"ok","failure":"unavailable"})", kReplyEntry, "schema:INVALID_SCHEMA"},
      {"a method of another command",
       R"({"v":3,"messageType":"reply","method":"BeginRuzOzarPairing","opId":"op-1","command":"ruzozar.pairing.status","requestNonce":"n-1","contextGeneration":5,"status":"unavailable","failure":"unavailable"})",
       kReplyEntry, "pre-parse:NUMERIC_POLICY_VIOLATION"},
      // Any other entry is checked under no operation, which the boundary does not know.
      {"at the command entry", Doc("desktop.resync", ""), kCommandEntry, "semantic-before-commit:UNKNOWN_BOUNDARY_OPERATION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidateSafe(AsBytes(c.raw), c.entry, kCtx, kCtx);
    EXPECT_EQ(Outcome(r), c.want);
    if (r) {
      EXPECT_EQ(AsText(*r), c.raw);
    }
  }
}

TEST(PairingRecords, SnapshotWritesAnAbsentRecordAsNull) {
  Snapshot s;
  s.Watermark = 2;
  s.SubscriptionGeneration = 1;
  EXPECT_EQ(json::EncodeRecord(s, {}), R"({"watermark":2,"subscriptionGeneration":1,"record":null})");
  Reply r;
  r.V = 3;
  r.Status = "unavailable";
  r.Failure = "unavailable";
  EXPECT_EQ(json::EncodeRecord(r, {}).find("result"), std::string::npos);
}

TEST(PairingRecords, RequestTextNeverShowsAMember) {
  Request r;
  r.Code = "314-159-265";
  r.RequestNonce = "nonce-77";
  std::ostringstream os;
  os << r;
  EXPECT_EQ(os.str(), "RuzOzarPairingRequest{redacted}");
  EXPECT_EQ(fmt::format("{}", r), "RuzOzarPairingRequest{redacted}");
  EXPECT_EQ(::testing::PrintToString(r), "RuzOzarPairingRequest{redacted}");
}

}  // namespace
}  // namespace kiv::clients::contract::ruzozarpairingv1
