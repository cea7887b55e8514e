#include "clients/desktop/cleanup.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/application/embedded_chrome.h"

namespace kiv::clients::desktop {
namespace {

struct Recorder {
  std::vector<std::string> ran;
  std::vector<std::string> crumbs;
  CleanupObserver Observer() {
    return CleanupObserver{
        [this](std::string_view step, std::string_view reason, std::uint32_t code) {
          crumbs.push_back(std::string(step) + "/" + std::string(reason) + "/" + std::to_string(code));
        },
        nullptr};
  }
};

TEST(DesktopCleanupTest, ATransportTimeoutPausesAtItsStepUntilTheNextRun) {
  struct Row {
    const char* name;
    Error wait_error;
  } rows[] = {
      {"deadline", DeadlineExceeded()},
      {"wrapped cancellation", Error::Wrap("transport stop: ", Canceled())},
      {"embedded composition unresolved", shell::application::ErrEmbeddedCompositionUnresolved()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Recorder rec;
    desktopConnectCleanup cleanup(rec.Observer());
    int transport_calls = 0;
    cleanup.addAwait("manager-renewal", [&] {
      rec.ran.push_back("manager-renewal");
      return Ok();
    });
    cleanup.addAwait("transport", [&]() -> Status {
      rec.ran.push_back("transport");
      if (++transport_calls == 1) return Fail(row.wait_error);
      return Ok();
    });
    cleanup.add("runtime", [&] {
      rec.ran.push_back("runtime");
      return Ok();
    });
    cleanup.addNamed("bindings", [&] { rec.ran.push_back("bindings"); });

    cleanup.run();
    EXPECT_EQ(rec.ran, (std::vector<std::string>{"manager-renewal", "transport"}));
    Status pending = cleanup.Error();
    ASSERT_FALSE(pending);
    EXPECT_TRUE(Is(pending.error(), ErrProductShutdownSettlementPending()));
    EXPECT_EQ(pending.error().Text(), "product shutdown settlement pending\n" + row.wait_error.Text());

    // settle runs again: the transport step is retried, then the rest finish.
    EXPECT_TRUE(cleanup.settle());
    EXPECT_EQ(rec.ran, (std::vector<std::string>{"manager-renewal", "transport", "transport", "runtime", "bindings"}));
    EXPECT_TRUE(cleanup.Error()) << "the retried step cleared the pending error";
    EXPECT_EQ(rec.crumbs, (std::vector<std::string>{"cleanup-begin/composition-cleanup/0",
                                                    "cleanup-pending/original-prerequisite/1",
                                                    "cleanup-end/cleanup-complete/0"}));
    cleanup.run();
    EXPECT_EQ(rec.ran.size(), 5u) << "nothing runs after the end";
  }
}

TEST(DesktopCleanupTest, StepErrorsAreJoinedInStepOrderAndNeverStopTheRun) {
  Recorder rec;
  desktopConnectCleanup cleanup(rec.Observer());
  cleanup.addAwait("login", [] { return Fail(Error::New("login close failed")); });
  cleanup.add("runtime", [] { return Fail(Error::New("runtime close failed")); });
  cleanup.addNamed("registered", [&] { rec.ran.push_back("registered"); });
  EXPECT_TRUE(cleanup.settle());
  EXPECT_EQ(rec.ran, std::vector<std::string>{"registered"});
  Status joined = cleanup.Error();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().Text(), "login close failed\nruntime close failed");
  EXPECT_FALSE(Is(joined.error(), ErrProductShutdownSettlementPending()))
      << "an ordinary error of an awaited step is not a pending settlement";
  EXPECT_EQ(rec.crumbs.back(), "cleanup-end/cleanup-failed/1");
}

TEST(DesktopCleanupTest, ARunInsideARunReturnsAtOnce) {
  desktopConnectCleanup cleanup;
  int inner_steps = 0;
  cleanup.addNamed("first", [&] {
    cleanup.run();  // a second run while this one is running
    ++inner_steps;
  });
  cleanup.addNamed("second", [&] { ++inner_steps; });
  cleanup.run();
  EXPECT_EQ(inner_steps, 2);
  EXPECT_TRUE(cleanup.settle());
}

}  // namespace
}  // namespace kiv::clients::desktop
