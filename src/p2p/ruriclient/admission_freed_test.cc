// The factor secret a v3 admission runs leaves no copy in freed memory, through a completed
// factor and the admission's clean-up, for either second factor. This binary runs on the
// scanning allocator of freed_scan_testing.
#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/secret/freed_scan_testing.h"
#include "p2p/ruriclient/admissionv3.h"
#include "p2p/ruriclient/admissionv3_testing.h"

namespace kiv::p2p::ruriclient {
namespace {

using ::kiv::testing::FreedMemoryScan;

TEST(AdmissionFreed, TheFactorSecretIsZeroedAndNeverCopied) {
  for (bool unattended : {false, true}) {
    SCOPED_TRACE(unattended ? "unattended password" : "host code");
    testing::AdmissionService svc(unattended);
    // A password of its own: the usual test password is the code alphabet's prefix, which other
    // tables of the program hold.
    if (unattended) svc.SetUnattendedPassword("ZYXWVTSRQPNMKJHGFEDCBA9876");
    const std::string text = svc.FactorSecret();
    const Bytes plain(AsBytes(text).begin(), AsBytes(text).end());
    Bytes secret = plain;
    {
      FreedMemoryScan scan(plain);
      {
        auto serving = svc.Serve({});
        auto c = StartClientAdmissionV3(Context::Background(svc.Clock()), svc.Config());
        ASSERT_TRUE(c) << c.error().Text();
        ASSERT_TRUE((*c)->RunFactor(Context::Background(), secret, [] { return Ok(); }, (*c)->Capture()));
        (*c)->Retire();
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
        EXPECT_TRUE((*c)->Done().Wait(ctx));
        EXPECT_EQ(serving.get().error, "");
      }
      EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
    }
    EXPECT_TRUE(std::all_of(secret.begin(), secret.end(), [](std::byte b) { return b == std::byte{0}; }));
  }
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
