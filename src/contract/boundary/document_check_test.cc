#include "contract/boundary/document_check.h"

#include <gtest/gtest.h>

#include <string>

#include "contract/contract.h"

namespace kiv::contract::boundary {
namespace {

constexpr std::string_view kLeaseEntry = "/contracts/client/entries/v1/ruzozar-lease";
constexpr std::string_view kOperation = "ruzozar.lease-v3-verify";

// Each refusal names the stage that made it; the raw stage's code comes with it.
TEST(LinkDocumentCheck, NamesTheStageThatRefused) {
  ASSERT_TRUE(InitializeContracts());
  struct Case {
    const char* name;
    std::string document;
    DocumentCheckStage stage;
    std::string code;
  } cases[] = {
      {"not JSON", "{\"a\":", DocumentCheckStage::kRaw, "INVALID_RAW_JSON"},
      {"trailing value", "{} {}", DocumentCheckStage::kRaw, "INVALID_RAW_JSON"},
      {"larger than the caps", "{\"a\":\"" + std::string(2 << 20, 'x') + "\"}", DocumentCheckStage::kRaw,
       "DOCUMENT_TOO_LARGE"},
      {"well formed, not a lease", R"({"unexpected":true})", DocumentCheckStage::kSchema, ""},
  };
  for (const Case& c : cases) {
    const DocumentCheck check = CheckLinkDocument(c.document, kLeaseEntry, kOperation);
    EXPECT_EQ(check.stage, c.stage) << c.name;
    EXPECT_EQ(check.code, c.code) << c.name;
    EXPECT_FALSE(check.Passed()) << c.name;
  }
}

}  // namespace
}  // namespace kiv::contract::boundary
