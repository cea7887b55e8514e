#include "cmd/common/assembly.h"

#include <string>

#include <gtest/gtest.h>

namespace kiv::cmd {
namespace {

struct AssemblyCase {
  const char* name;
  AssemblyInputs in;
  std::string base;     // empty: fails
  std::string variant;
  bool tasks;
  std::string error;
};

TEST(ProductAssembly, PicksTheVariantForFamilyAndProtocols) {
  auto in = [](int family, bool rdp, bool vnc, bool ssh, bool stream, bool tasks) {
    AssemblyInputs a;
    a.family = family;
    a.rdp = rdp;
    a.vnc = vnc;
    a.ssh = ssh;
    a.stream = stream;
    a.tasks = tasks;
    a.automation = {"mcp"};
    return a;
  };
  const AssemblyCase cases[] = {
      {"desktop rdp vnc tasks", in(1, true, true, false, false, true), "desktop-rdp-vnc-v3", "desktop-rdp-vnc-ai-v3", true, ""},
      {"desktop rdp", in(1, true, false, true, false, false), "desktop-rdp-v3", "desktop-rdp-v3", false, ""},
      {"desktop vnc", in(1, false, true, false, false, false), "desktop-vnc-v3", "desktop-vnc-v3", false, ""},
      {"desktop nothing", in(1, false, false, false, false, false), "desktop-ssh-v3", "desktop-ssh-v3", false, ""},
      {"desktop ssh tasks", in(1, false, false, true, false, true), "desktop-ssh-v3", "desktop-ssh-ai-v3", true, ""},
      {"desktop stream rdp", in(1, true, false, false, true, false), "desktop-rdp-v3", "desktop-rdp-v3", false, ""},
      {"desktop stream no rdp", in(1, false, true, true, true, true), "", "", false, "desktop Stream requires RDP and configured Ruri"},
      {"mobile stream", in(2, false, false, false, true, false), "mobile-rdp-v3", "mobile-rdp-v3", false, ""},
      {"mobile stream vnc tasks", in(2, false, true, false, true, true), "mobile-rdp-vnc-v3", "mobile-rdp-vnc-ai-v3", true, ""},
      {"mobile vnc", in(2, false, true, false, false, false), "mobile-vnc-v3", "mobile-vnc-v3", false, ""},
      {"mobile nothing", in(2, false, false, false, false, true), "mobile-manager-v3", "mobile-manager-ai-v3", true, ""},
      {"mobile ssh", in(2, true, true, true, true, false), "", "", false, "mobile SSH assembly unavailable"},
      {"family 0", in(0, true, false, false, false, false), "", "", false, "unknown assembly family"},
      {"family 3", in(3, true, false, false, false, false), "", "", false, "unknown assembly family"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Resolve(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      ASSERT_FALSE(Candidate(c.in));
      EXPECT_EQ(Candidate(c.in).error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Base, c.base);
    EXPECT_EQ(got->Variant, c.variant);
    EXPECT_EQ(got->Tasks, c.tasks);
    EXPECT_EQ(got->Stream, c.in.stream);
    auto candidate = Candidate(c.in);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->base, c.base);
    EXPECT_TRUE(candidate->has_ai_form);
  }
}

}  // namespace
}  // namespace kiv::cmd
