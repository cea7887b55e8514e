// The factor a v3 admission client runs leaves no copy in freed memory: neither its own copy of
// the caller's secret nor anything of the admission's, through the factor and Close. This binary
// runs on the scanning allocator of freed_scan_testing.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/secret/freed_scan_testing.h"
#include "base/secret/secret.h"
#include "clients/ruzozaradmission/clientv3.h"
#include "p2p/ruriclient/admissionv3_testing.h"

namespace kiv::clients::ruzozaradmission {
namespace {

using ::kiv::testing::FreedMemoryScan;

TEST(ClientV3Freed, TheFactorsCopyIsWipedOnEveryExit) {
  p2p::ruriclient::testing::AdmissionService svc(/*unattended=*/true);
  // A password of its own: the usual test password is the code alphabet's prefix, which other
  // tables of the program hold.
  svc.SetUnattendedPassword("ZYXWVTSRQPNMKJHGFEDCBA9876");
  const std::string text = svc.FactorSecret();
  const Bytes plain(AsBytes(text).begin(), AsBytes(text).end());
  FreedMemoryScan scan(plain);
  {
    auto cfg = svc.Config();
    Binding b;
    b.Principal = cfg.Authorization.Principal;
    b.HostID = cfg.Authorization.HostID;
    b.Target = cfg.Authorization.Target;
    b.PolicyRevision = cfg.Authorization.PolicyRevision;
    b.Association = cfg.Authorization.AssociationGeneration;
    b.Mode = Mode::kUnattendedPassword;
    b.PasswordGeneration = cfg.Authorization.PasswordGeneration;
    std::copy_n(cfg.ConnectorKey.begin(), b.ConnectorKey.size(), b.ConnectorKey.begin());
    b.SetupDeadline = cfg.SetupDeadline;
    b.LeaseDeadline = cfg.OwnerDeadline;
    auto serving = svc.Serve({});
    auto c = OpenClientV3(Context::Background(svc.Clock()), std::move(cfg), b);
    ASSERT_TRUE(c) << c.error().Text();
    const Secret factor(plain);
    // Refused at the gate, then run: both leave the caller's secret alone and no copy behind.
    ASSERT_FALSE((*c)->Run(Context::Background(), b, factor, [] { return Ok(); }));
    ASSERT_TRUE((*c)->Run(Context::Background(), (*c)->Binding(), factor, [] { return Ok(); }));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), factor.View().begin(), factor.View().end()));
    (*c)->Close();
    EXPECT_EQ(serving.get().error, "");
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::clients::ruzozaradmission
