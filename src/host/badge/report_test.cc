#include "host/badge/report.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kiv::host::badge {
namespace {

TEST(ProofDebug, OnlyExactlyOne) {
  EXPECT_TRUE(ProofDebugOn("1"));
  for (const char* v : {"0", "", "true", " 1", "1 ", "11"}) EXPECT_FALSE(ProofDebugOn(v)) << v;
  EXPECT_FALSE(ProofDebugOn(nullptr));
}

struct Written {
  bool information;
  authority::OFFCause cause;
};

TEST(RenewalReporter, SuccessesOnlyWithProofDebugAndOneReportInFlight) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    std::vector<Written> written;
    std::vector<std::function<void()>> tasks;  // started, not yet run
    RenewalReporter reporter(
        debug, [&](bool information, const authority::OFFCause& c) { written.push_back({information, c}); },
        [&](std::function<void()> task) { tasks.push_back(std::move(task)); });
    authority::ProofObservation seen;
    seen.Sequence = 7;
    seen.Generation = 3;
    authority::RenewalTrace trace(seen);
    const Time now = Time::FromUnixMillis(1'700'000'123'456);

    reporter.Report(trace, now, std::nullopt);
    ASSERT_EQ(tasks.size(), debug ? 1u : 0u);
    if (debug) {
      // While it is being written, the failure's report is dropped.
      reporter.Report(trace, now, Error::New("cloaked"));
      EXPECT_EQ(tasks.size(), 1u);
      tasks[0]();
      ASSERT_EQ(written.size(), 1u);
      EXPECT_TRUE(written[0].information);
      EXPECT_FALSE(written[0].cause.Err.has_value());
      written.clear();
    }
    reporter.Report(trace, now, Error::New("cloaked"));
    ASSERT_EQ(tasks.size(), debug ? 2u : 1u);
    tasks.back()();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_FALSE(written[0].information);
    EXPECT_EQ(written[0].cause.Path, "proof-renewal");
    ASSERT_TRUE(written[0].cause.Err.has_value());
    EXPECT_EQ(written[0].cause.Err->Text(), "cloaked");
    ASSERT_TRUE(written[0].cause.Proof.has_value());
    EXPECT_EQ(written[0].cause.Proof->Sequence, 7u);
    EXPECT_EQ(written[0].cause.Proof->AtMS, 1'700'000'123'456);
  }
}

}  // namespace
}  // namespace kiv::host::badge
