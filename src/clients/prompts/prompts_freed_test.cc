// A link factor passes from the UI to its waiter as one buffer: refused, dropped or delivered, no
// copy of it stays in freed memory. This binary runs on the scanning allocator of
// freed_scan_testing.
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/bytes/bytes.h"
#include "base/secret/freed_scan_testing.h"
#include "base/secret/secret.h"
#include "clients/prompts/prompts.h"

namespace kiv::clients::prompts {
namespace {

using ::kiv::testing::FreedMemoryScan;

Owner MakeOwner(std::string session) {
  Owner o;
  o.Document = "doc";
  o.Session = std::move(session);
  o.Epoch = 1;
  o.Generation = 1;
  o.Current = [] { return true; };
  return o;
}

TEST(PromptsFreed, FactorBuffersAreWipedWhereverTheyGo) {
  const std::string text = "QX7Z-PW3K-M9TR-VB2H";
  const Bytes plain(AsBytes(text).begin(), AsBytes(text).end());
  FreedMemoryScan scan(plain);
  {
    FakeClock clock;
    std::unique_ptr<Broker> broker = Broker::New(nullptr, nullptr, clock);
    const Context base = Context::Background(clock);
    FactorLifetime l;
    l.IssuedAt = clock.Now();
    l.ExpiresAt = l.IssuedAt + std::chrono::seconds(60);
    l.SetupExpiresAt = l.IssuedAt + std::chrono::minutes(5);
    l.Now = [&clock]() -> Result<Time> { return clock.Now(); };
    FactorRequest r;
    r.Mode = kFactorUnattendedPassword;
    r.TargetDisplay = "Office PC";
    r.AttemptID = "attempt-1";
    for (const char* session : {"delivered", "dropped"}) {
      const Owner owner = MakeOwner(session);
      auto waiter = std::async(std::launch::async, [&] { return broker->WaitFactor(&base, owner, r, l); });
      std::string id;
      for (int i = 0; i < 2000 && id.empty(); ++i) {
        Result<FactorSnapshot> s = broker->SnapshotFactor("doc", 1);
        if (s && !s->Prompts.empty()) id = s->Prompts[0].ID;
        if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_FALSE(id.empty());
      // Refused for its attempt: the buffer is wiped.
      Secret wrong(plain);
      ASSERT_FALSE(broker->SubmitFactor(id, "attempt-2", kFactorUnattendedPassword, &wrong, owner));
      if (std::string(session) == "delivered") {
        Secret entry(plain);
        ASSERT_TRUE(broker->SubmitFactor(id, "attempt-1", kFactorUnattendedPassword, &entry, owner));
        Result<Secret> got = waiter.get();
        ASSERT_TRUE(got);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), got->View().begin(), got->View().end()));
      } else {
        broker->Disconnect(owner);
        EXPECT_FALSE(waiter.get());
      }
    }
    broker->Close();
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::clients::prompts
