#include "clients/nativeconnect/manager_diagnostic.h"

#include <gtest/gtest.h>

#include <vector>

namespace kiv::clients::nativeconnect {
namespace {

struct Captured {
  FakeClock clock;
  std::vector<std::string> lines;
  ManagerDiagnostics diagnostics{clock, 4242, [this](std::string format, std::vector<engine::DiagnosticValue> values) {
                                   lines.push_back(engine::FormatDiagnostic(format, values));
                                 }};
  void Line(std::string_view stage, std::uint64_t sequence, bool a = false, bool b = false, bool c = false,
            std::string_view reason = "none", std::string_view operation = "state",
            const std::optional<ManagerDOMDiagnostic>& dom = std::nullopt) {
    diagnostics.ManagerOperationDiagnostic(stage, reason, operation, sequence, a, b, c, dom);
  }
};

TEST(ManagerDiagnostic, TheLine) {
  Captured c;
  c.clock.Advance(std::chrono::milliseconds(1500));
  ManagerDOMDiagnostic dom{true, true, false, true, false, "teleport", 7};
  c.Line("visible-check", 3, true, false, true, "geometry", "visible", dom);
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0],
            "KIV_MANAGER pid=4242 elapsed-ms=1500 stage=visible-check reason=geometry operation=visible dom-sampled=true "
            "sequence=3 fact-a=true fact-b=false fact-c=true mounted=true manager-present=true hidden=false inert=true "
            "protected=false route=unknown opportunities=2\n");
  c.Line("snapshot", 1, false, false, false, "none", "teleport");
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_NE(c.lines[1].find("operation=unknown dom-sampled=false"), std::string::npos) << c.lines[1];
  EXPECT_NE(c.lines[1].find("route=unknown opportunities=0"), std::string::npos) << c.lines[1];
}

TEST(ManagerDiagnostic, VocabularyAndRepeats) {
  Captured c;
  c.Line("snapshot", 1);
  c.Line("snapshot", 1);
  EXPECT_EQ(c.lines.size(), 1u);
  c.Line("snapshot", 1, true);  // another fact: another line
  EXPECT_EQ(c.lines.size(), 2u);
  c.Line("snapshot", 1, false, false, false, "no-such-reason");
  c.Line("no-such-stage", 1);
  EXPECT_EQ(c.lines.size(), 2u);
}

TEST(ManagerDiagnostic, Budgets) {
  Captured c;
  // 96 distinct start-up lines: sequences 0 to 4 and the facts, over stages of no other budget.
  int written = 0;
  for (std::string_view stage : {"snapshot", "visible-check", "receipt-received"}) {
    for (std::uint64_t seq = 0; seq < 5; ++seq) {
      for (int f = 0; f < 8 && written < 96; ++f, ++written) c.Line(stage, seq, f & 1, f & 2, f & 4);
    }
  }
  ASSERT_EQ(c.lines.size(), 96u);
  c.Line("ingress-refused", 4);  // a new start-up line: over budget
  EXPECT_EQ(c.lines.size(), 96u);
  c.Line("ingress-refused", 5);  // sequence 5 counts against renewal
  EXPECT_EQ(c.lines.size(), 97u);
  c.Line("prepare-busy", 0);  // a prepare stage counts against renewal
  c.Line("manager-usable", 0);
  EXPECT_EQ(c.lines.size(), 99u);
  for (std::uint64_t seq = 0; seq < 100; ++seq) c.Line("dom-input", seq);  // input, whatever the sequence
  EXPECT_EQ(c.lines.size(), 99u + kInputBudget);
}

TEST(ManagerDiagnostic, Labels) {
  EXPECT_TRUE(managerDiagnosticLabel("a|b|c", "b"));
  EXPECT_TRUE(managerDiagnosticLabel("a|b|c", "c"));
  EXPECT_FALSE(managerDiagnosticLabel("a|b|c", "d"));
  EXPECT_FALSE(managerDiagnosticLabel("a||c", ""));
  EXPECT_FALSE(managerDiagnosticLabel("ab|c", "a"));
}

TEST(ManagerDiagnostic, StartupDeadline) {
  EXPECT_EQ(OverlayStartupDeadlineFrom("1500"), Time::FromUnixMillis(1500));
  for (const char* none : {"-5", "0", "abc", "", "12x", " 12", "+12"}) {
    EXPECT_EQ(OverlayStartupDeadlineFrom(none), std::nullopt) << none;
  }
  EXPECT_EQ(OverlayStartupDeadlineFrom(nullptr), std::nullopt);
  EXPECT_EQ(OverlayStartupDeadlineFrom("9223372036854775807"), Time::Max());
  EXPECT_EQ(OverlayStartupDeadlineFrom("9223372036854775808"), std::nullopt);
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
