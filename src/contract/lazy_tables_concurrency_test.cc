// The embedded tables built on first use, first used by many threads at once: each build happens
// once and every thread reads what it built (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "contract/boundary/numeric_policy.h"
#include "contract/boundary/pointer.h"
#include "contract/boundary/security.h"
#include "contract/boundary/state.h"
#include "contract/contract.h"
#include "contract/contractset/contractset.h"
#include "contract/embedded_policy.h"

namespace kiv::contract {
namespace {

using boundary::NumericPolicy;
using boundary::NumericPolicyRow;

// For each row, the rows matching its own pattern from its entry reaches: pattern and kind of
// each, in order.
std::vector<std::vector<std::string>> MatchedByPattern(const NumericPolicy& policy,
                                                       const std::vector<NumericPolicyRow>& rows) {
  std::vector<std::vector<std::string>> out;
  NumericPolicy::MatchState state, next;
  std::vector<const NumericPolicyRow*> matched;
  for (const NumericPolicyRow& r : rows) {
    policy.BeginMatch(r.EntryURI, state);
    for (std::string_view seg : boundary::SplitPointer(r.Pattern)) {
      NumericPolicy::StepMatch(state, seg, next);
      state.swap(next);
    }
    policy.MatchedRows(state, matched);
    std::vector<std::string>& texts = out.emplace_back();
    for (const NumericPolicyRow* m : matched) {
      texts.push_back(m->EntryURI + " " + m->Pattern + " " + m->Kind + " " + std::to_string(m->Allowed.size()) +
                      " " + std::to_string(m->RequiredSelectors.size()));
    }
  }
  return out;
}

// Threads that meet the entries of a fresh table policy at the same time share each entry's one
// build (each walks the first row of every entry).
TEST(LazyTablesConcurrency, EntriesFirstMatchedByManyThreadsAtOnce) {
  std::optional<std::string_view> file = contractset::Find("schemas/tooling/numeric-policy.json");
  ASSERT_TRUE(file);
  kiv::Result<NumericPolicy> decoded = NumericPolicy::Decode(*file);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  std::vector<NumericPolicyRow> firsts;
  for (const NumericPolicyRow& r : decoded->Rows()) {
    if (firsts.empty() || firsts.back().EntryURI != r.EntryURI) firsts.push_back(r);
  }
  ASSERT_GT(firsts.size(), 1u);
  const auto want = MatchedByPattern(*decoded, firsts);
  const NumericPolicy table = NumericPolicy::FromTable(internal::kEmbeddedPolicyTable);
  constexpr int kThreads = 4;
  std::vector<std::vector<std::vector<std::string>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { got[t] = MatchedByPattern(table, firsts); });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(got[t] == want) << "thread " << t;
}

// Threads that first ask for the process's security schemas at the same time all get the one
// decoded set, and the shape walks over it.
TEST(LazyTablesConcurrency, SchemasFirstAskedByManyThreadsAtOnce) {
  ASSERT_TRUE(InitializeContracts());
  constexpr int kThreads = 4;
  std::vector<const boundary::SecuritySchemas*> got(kThreads);
  std::vector<boundary::ShapeWalkPool*> walks(kThreads);
  std::vector<size_t> sizes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      walks[t] = boundary::ProcessShapeWalks();
      got[t] = &boundary::ProcessSecuritySchemas();
      sizes[t] = got[t]->size();
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(got[t], got[0]);
    EXPECT_EQ(sizes[t], 167u);
    EXPECT_NE(walks[t], nullptr);
  }
}

}  // namespace
}  // namespace kiv::contract
