#include "host/hostmanager/checkerror.h"

#include <gtest/gtest.h>

namespace kiv::host::hostmanager {
namespace {

TEST(CheckError, TextCodeAndChain) {
  const Error cause = Error::New("pipe broke");
  struct Case {
    const char* name;
    Error err;
    std::string text, code;
    bool cleanup;
  };
  const Case cases[] = {
      {"no cause", NewCheckError("event-invalid"), "event-invalid: <nil>", "event-invalid", false},
      {"with a cause", NewCheckError("state-unsafe", cause), "state-unsafe: pipe broke", "state-unsafe", false},
      {"outermost code wins", NewCheckError("state-unsafe", NewCheckError("port-occupied")),
       "state-unsafe: port-occupied: <nil>", "state-unsafe", false},
      {"cleanup without cause", NewCheckError("cleanup-failed"), "cleanup-failed: <nil>", "cleanup-failed", true},
      {"cleanup deep in a chain", Error::Wrap("stop: ", NewCheckError("rdp-service", NewCheckError("cleanup-failed", cause))),
       "stop: rdp-service: cleanup-failed: pipe broke", "rdp-service", true},
      {"plain error", Error::Wrap("x: ", cause), "x: pipe broke", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text) << c.name;
    EXPECT_EQ(CheckCode(c.err), c.code) << c.name;
    EXPECT_EQ(Is(c.err, ErrCleanupFailed()), c.cleanup) << c.name;
  }
  // The cause stays reachable, and another code never matches the cleanup sentinel.
  EXPECT_TRUE(Is(NewCheckError("state-unsafe", cause), cause));
  EXPECT_TRUE(Is(NewCheckError("cleanup-failed", cause), cause));
  const Error coded = NewCheckError("state-unsafe", cause);
  const CheckError* found = FindCheckError(coded);
  ASSERT_NE(found, nullptr);
  ASSERT_TRUE(found->Cause.has_value());
  EXPECT_TRUE(found->Cause->SameAs(cause));
}

}  // namespace
}  // namespace kiv::host::hostmanager
