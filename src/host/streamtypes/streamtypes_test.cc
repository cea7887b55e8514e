#include "host/streamtypes/streamtypes.h"

#include <gtest/gtest.h>

#include "host/machineservice/refusal.h"

using namespace std::chrono_literals;

namespace kiv::host::streamtypes {

using machineservice::Instance;

namespace {

TEST(StreamConsoleFacts, ConsolePresent) {
  struct Case {
    uint32_t session;
    StreamConsoleState state;
    bool present;
  };
  const Case cases[] = {
      {1, kConsoleStateSignIn, true},       {1, kConsoleStateLocked, true},
      {7, kConsoleStateUnlocked, true},     {0, kConsoleStateUnlocked, false},
      {kNoConsoleSession, kConsoleStateUnlocked, false}, {1, kConsoleStateNone, false},
      {1, kConsoleStateNoSession, false},   {1, 5, false},
  };
  for (const Case& c : cases) {
    StreamConsoleFacts f;
    f.session = c.session;
    f.state = c.state;
    EXPECT_EQ(f.ConsolePresent(), c.present) << c.session << "/" << int(c.state);
  }
  EXPECT_FALSE(AbsentConsoleFacts().ConsolePresent());
  EXPECT_EQ(AbsentConsoleFacts().state, kConsoleStateNoSession);
}

TEST(SecureNoticeEvidence, CurrentWithin) {
  const Time t0 = Time::FromUnixSeconds(1'800'000'000);
  SecureNoticeBinding binding;
  binding.Boot[0] = 1;
  binding.Generation = 4;
  binding.Console.generation = 9;
  binding.Count = 2;
  const Instance notice{55, 777};
  SecureNoticeEvidence ev{binding, notice, t0};

  EXPECT_TRUE(ev.currentWithin(notice, t0, 10s, binding));
  EXPECT_TRUE(ev.currentWithin(notice, t0 + 9999ms, 10s, binding));
  EXPECT_FALSE(ev.currentWithin(notice, t0 + 10s, 10s, binding));  // the window is exclusive
  EXPECT_FALSE(ev.currentWithin(notice, t0 - 1ms, 10s, binding));  // evidence from the future
  EXPECT_FALSE(ev.currentWithin(Instance{55, 778}, t0, 10s, binding));

  SecureNoticeBinding other = binding;
  other.Count = 3;
  EXPECT_FALSE(ev.currentWithin(notice, t0, 10s, other));
  other = binding;
  other.Console.sensor.PID = 1;
  EXPECT_FALSE(ev.currentWithin(notice, t0, 10s, other));

  SecureNoticeEvidence zero_helper{binding, Instance{0, 777}, t0};
  EXPECT_FALSE(zero_helper.currentWithin(Instance{0, 777}, t0, 10s, binding));
  SecureNoticeEvidence no_time{binding, notice, Time()};
  EXPECT_FALSE(no_time.currentWithin(notice, Time(), 10s, binding));
}

}  // namespace
}  // namespace kiv::host::streamtypes

namespace kiv::host::streamtypes {
namespace {

machineservice::ServiceTokenDescription ServiceToken(const char* account) {
  platform::IdentityConfig config;
  config.machine = {7, 8, 9};
  config.service_accounts = {{991, account}};
  platform::ProcessFacts f;
  f.pid = 1;
  f.start = 1;
  f.euid = f.ruid = f.suid = 991;
  f.egid = f.rgid = f.sgid = 991;
  f.groups = {991};
  f.cgroup = "/";
  auto token = platform::TokenFromFacts(config, f);
  EXPECT_TRUE(token);
  auto d = machineservice::describeRuntimeToken(*token);
  EXPECT_TRUE(d) << d.error().Text();
  return *d;
}

TEST(StreamWorkerToken, OnlyTheWorkersVirtualAccountPasses) {
  EXPECT_TRUE(ValidateStreamWorkerToken(ServiceToken("KIVHostStreamWorker")).has_value());
  Status other = ValidateStreamWorkerToken(ServiceToken("RUZOzar"));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(Is(other.error(), machineservice::ErrStreamSecurityBoundary()));
  EXPECT_NE(As<machineservice::ServiceTokenRefusal>(other.error()), nullptr);
  EXPECT_EQ(other.error().Text().rfind("Stream security boundary violation", 0), 0u) << "the boundary comes first";
}

}  // namespace
}  // namespace kiv::host::streamtypes
