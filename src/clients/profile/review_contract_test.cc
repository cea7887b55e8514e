// Review demonstrations against the contract set: does the registry refuse the case-variant
// discriminators that the lenient reader lets change a record's branch?
#include <string>

#include <gtest/gtest.h>

#include "clients/contract/contractset/contractset.h"
#include "clients/contract/validation/registry.h"
#include "clients/profile/records_testing.h"

namespace kiv::clients::profile {
namespace {

using contract::contractset::ContractId;
using contract::validation::DecodeJSONValue;
using contract::validation::DefaultRegistry;

bool Passes(const std::string& entry, const std::string& text) {
  auto reg = DefaultRegistry();
  EXPECT_TRUE(reg);
  auto doc = DecodeJSONValue(text);
  EXPECT_TRUE(doc) << text;
  if (!reg || !doc) return false;
  return (*reg)->Validate(ContractId(entry), *doc).OK;
}

TEST(ReviewContractTest, CaseVariantDiscriminatorsAreRefused) {
  std::string rdp = Fixture("profile-rdp.json");
  ASSERT_TRUE(Passes("/contracts/client/entries/v1/connection-profile", rdp));
  EXPECT_FALSE(Passes("/contracts/client/entries/v1/connection-profile",
                      rdp.substr(0, rdp.size() - 1) + ",\"PROVIDER\":\"vnc\"}"));
  std::string blob =
      R"({"v":1,"generatedAt":"2026-03-01T09:15:00.250Z","deviceId":"d1","libraryVersion":1,"records":[)"
      R"({"type":"tag","id":"t1","revision":{"wallTime":"2026-03-01T09:15:00.250Z","counter":1,)"
      R"("actorId":"a"},"deleted":false,"doc":{"name":"t1","updatedAt":"2026-03-01T09:15:00.250Z"}%s}]})";
  auto with = [&](const std::string& extra) {
    std::string b = blob;
    return b.replace(b.find("%s"), 2, extra);
  };
  ASSERT_TRUE(Passes("/contracts/client/entries/v1/sync-blob", with("")));
  EXPECT_FALSE(Passes("/contracts/client/entries/v1/sync-blob", with(",\"TYPE\":\"profile\"")));
}

}  // namespace
}  // namespace kiv::clients::profile
