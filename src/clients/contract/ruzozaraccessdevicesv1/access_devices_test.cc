#include "clients/contract/ruzozaraccessdevicesv1/access_devices.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/json/json.h"
#include "contract/boundary/inbound_error.h"
#include "contract/boundary/rules.h"
#include "contract/contract.h"

namespace kiv::clients::contract::ruzozaraccessdevicesv1 {
namespace {

namespace boundary = kiv::contract::boundary;

const Context kCtx{{"acct", "peer", "sess", "1", "att"}};
const std::string kOp = "0b6f5c1e-8d2a-4c3b-9e4f-1a2b3c4d5e6f";
const std::string kComputer = "7c1d2e3f-4a5b-1c6d-8e7f-9a0b1c2d3e4f";

class AccessDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

template <class T>
std::string Outcome(const Result<T>& r) {
  if (r) return "ok";
  const boundary::InboundError* e = boundary::AsInbound(r.error());
  return e ? e->Text() : r.error().Text();
}

std::string Doc(const std::string& command, const std::string& target) {
  return R"({"v":3,"messageType":"command","opId":"op-1","command":"ruzozar.access-devices.)" + command +
         R"(","request":{"contextGeneration":5,"requestNonce":"n-1","operation":")" + kOp + "\"" + target + "}}";
}

TEST_F(AccessDevicesTest, Commands) {
  const std::string p = "ipc.ruzozar-access-devices.";
  const std::string computer = R"(,"computerId":")" + kComputer + "\"";
  const std::string ruri = R"(,"ruriRef":")" + kComputer + "\"";
  struct Case {
    const char* name;
    std::string raw;
    std::string operation;
    std::string want;
  };
  const Case cases[] = {
      {"list by computer", Doc("list", computer), p + "list", "ok"},
      {"refresh by reference", Doc("refresh", ruri), p + "refresh", "ok"},
      {"revoke", Doc("revokeThis", computer), p + "revokeThis", "ok"},
      {"cancel", Doc("cancel", ruri), p + "cancel", "ok"},
      {"status on page 31", Doc("status", computer + R"(,"page":31)"), p + "status", "ok"},
      {"status on page 32", Doc("status", computer + R"(,"page":32)"), p + "status", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"a page outside status", Doc("list", computer + R"(,"page":1)"), p + "list", "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"both targets", Doc("list", computer + ruri), p + "list", "schema:INVALID_SCHEMA"},
      {"neither target", Doc("list", ""), p + "list", "schema:INVALID_SCHEMA"},
      {"a computer id that is not a UUID", Doc("list", R"(,"computerId":"c-1")"), p + "list", "schema:INVALID_SCHEMA"},
      {"under another family's operation", Doc("list", computer), "ipc.ruzozar-pairing.status",
       "semantic-before-commit:BOUNDARY_OPERATION_ENTRY_MISMATCH"},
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
  auto ok = ValidateCommand(AsBytes(Doc("status", computer + R"(,"page":3)")), p + "status", kCtx, kCtx);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Request.Page, 3u);
  EXPECT_EQ(ok->Request.ComputerID, kComputer);
  const auto route = CheckCommand(Doc("list", computer), p + "refresh");
  EXPECT_EQ(route.Code, "PAIRING_ROUTE");
  EXPECT_EQ(CheckCommand("[]", p + "list").Code, "PAIRING_COMMAND");
}

TEST_F(AccessDevicesTest, SafeDocuments) {
  const std::string row = R"({"deviceId":")" + std::string(64, 'a') + R"(","enrollmentId":"e-1","fingerprint":")" +
                          std::string(64, 'b') +
                          R"(","label":"Laptop","enrolledAt":null,"state":"active","currentDevice":true,"pendingSync":false})";
  auto status = [&](const std::string& rows, const std::string& total = "1") {
    return R"({"watermark":1,"subscriptionGeneration":2,"record":{"operation":")" + kOp +
           R"(","state":"ready","hostName":"Desk","fingerprint":"","canRevoke":true,"rows":[)" + rows +
           R"(],"page":0,"total":)" + total + R"(,"pendingSync":false}})";
  };
  std::string nine = row;
  for (int i = 0; i < 8; ++i) nine += "," + row;
  std::string eight = row;
  for (int i = 0; i < 7; ++i) eight += "," + row;
  std::string upper = row;
  upper.replace(upper.find("aaaa"), 4, "AAAA");
  struct Case {
    const char* name;
    std::string raw;
    std::string_view entry;
    std::string want;
  };
  const Case cases[] = {
      {"one row", status(row), kStatusEntry, "ok"},
      {"eight rows", status(eight), kStatusEntry, "ok"},
      {"nine rows", status(nine), kStatusEntry, "schema:INVALID_SCHEMA"},
      {"a total of 257", status(row, "257"), kStatusEntry, "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"an upper-case device id", status(upper), kStatusEntry, "schema:INVALID_SCHEMA"},
      {"no record", R"({"watermark":1,"subscriptionGeneration":2,"record":null})", kStatusEntry, "ok"},
      {"an unavailable reply",
       R"({"v":3,"messageType":"reply","method":"ListRuzOzarAccessDevices","opId":"op-1","command":"ruzozar.access-devices.list","requestNonce":"n-1","contextGeneration":5,"status":"unavailable","failure":"unavailable"})",
       kReplyEntry, "ok"},
      {"a status at the reply entry", status(row), kReplyEntry, "pre-parse:NUMERIC_POLICY_VIOLATION"},
      {"a status without numbers at the reply entry", R"({"record":null})", kReplyEntry, "schema:INVALID_SCHEMA"},
      // Any other entry is checked under no operation, which the boundary does not know.
      {"a pairing snapshot at the pairing status entry", R"({"watermark":1,"subscriptionGeneration":2,"record":null})",
       "entries/ruzozar-pairing/v1/status", "semantic-before-commit:UNKNOWN_BOUNDARY_OPERATION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(ValidateSafe(AsBytes(c.raw), c.entry, kCtx, kCtx)), c.want);
  }
}

TEST(AccessDevicesRecords, RequestTextNeverShowsAMember) {
  Request r;
  r.ComputerID = kComputer;
  std::ostringstream os;
  os << r;
  EXPECT_EQ(os.str(), "RuzOzarAccessDevicesRequest{redacted}");
  EXPECT_EQ(fmt::format("{}", r), "RuzOzarAccessDevicesRequest{redacted}");
  Snapshot s;
  s.Watermark = 1;
  s.SubscriptionGeneration = 1;
  EXPECT_EQ(json::EncodeRecord(s, {}), R"({"watermark":1,"subscriptionGeneration":1,"record":null})");
}

}  // namespace
}  // namespace kiv::clients::contract::ruzozaraccessdevicesv1
