// Kept walkers shared by threads: each document, whichever thread checks it and whichever walker
// it is handed, gets its own outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "contract/boundary/raw_check.h"
#include "contract/boundary/rules.h"
#include "contract/boundary/security.h"
#include "contract/contractset/files.h"
#include "contract/validation/registry.h"

namespace kiv::contract::boundary {
namespace {

using contractset::ContractId;

TEST(WalkPoolConcurrencyTest, ThreadsSharingKeptWalkersGetEachDocumentsOwnOutcome) {
  const std::string entry = ContractId("/contracts/client/entries/client-connect/v3/command");
  auto policy = NumericPolicy::Decode(
      R"({"schemaVersion":1,"rawLexemeRequired":true,"exactDecimalMath":true,"arrayWildcard":"*","rows":[)"
      R"({"entryUri":")" + entry + R"(","instancePointerPattern":"/canvases/*/index","numericKind":"integer",)"
      R"("minimum":0,"unionSelector":{"instancePointer":"/canvases/*/kind","const":"pane"}}]})");
  ASSERT_TRUE(policy) << policy.error().Text();
  const std::string op = "sync.upload";
  const AuthenticatedInputContext ctx{"acct", "peer", "sess", "7", "attempt"};
  const std::string shape_entry = rules::OperationEntries(op)->front();
  SecuritySchemas schemas;
  schemas.emplace(shape_entry, *validation::DecodeJSONValue(
                                   R"({"type":"object","additionalProperties":false,"properties":{)"
                                   R"("name":{"type":"string"},"secret":{"type":"string","x-kiv-sensitive":true}}})"));
  struct Number {
    std::string raw, code;
  } const numbers[] = {{R"({"canvases":[{"kind":"chrome"},{"kind":"pane","index":3}]})", ""},
                       {R"({"canvases":[{"kind":"pane"},{"kind":"chrome","index":3}]})", "NUMERIC_POLICY_MISSING"},
                       {R"({"canvases":[{"kind":"pane","index":-1}]})", "RAW_NUMBER_POLICY"}};
  struct Shape {
    std::string doc, code;
  } const shapes[] = {{R"({"name":"a"})", ""}, {R"({"name":"a","secret":"s"})", "FORBIDDEN_SECURITY_NODE"}};
  std::vector<json::Value> shape_docs;
  for (const Shape& s : shapes) shape_docs.push_back(*validation::DecodeJSONValue(s.doc));

  NumberWalkPool number_walks;
  ShapeWalkPool shape_walks;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        const Number& n = numbers[(i + t) % 3];
        RawOutcome out = ValidateRawWithPolicy(n.raw, entry, "ipc.client-connect-v3.canvas-layout", 0, 0, *policy,
                                               &number_walks);
        if (out.result.Code != n.code) {
          if (wrong++ == 0) ADD_FAILURE() << n.raw << ": " << out.result.Code;
        }
        const size_t k = static_cast<size_t>(i + t) % 2;
        validation::Result r = ValidateInboundSecurityWith(schemas, shape_docs[k], shape_entry, op, nullptr, &ctx, &ctx,
                                                           &shape_walks);
        if (r.Code != shapes[k].code) {
          if (wrong++ == 0) ADD_FAILURE() << "shape " << k << ": " << r.Code;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kiv::contract::boundary
