// The vault passphrase of a native interaction leaves no copy in freed memory once the
// interaction has used it. This binary runs on the scanning allocator of
// freed_scan_testing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/secret/freed_scan_testing.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktop/session_runtime.h"
#include "clients/focus/arbiter.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store_testing.h"
#include "platform/secureinput/secureinput.h"

namespace kiv::clients::desktop {
namespace {

namespace si = platform::secureinput;

struct Dialog final : si::SecureControls {
  Result<si::SecureResult> Request(const Context&, const si::SecureRequest&) override {
    si::SecureResult r;
    r.Confirmed = true;
    r.Secret = Bytes(AsBytes(*secret).begin(), AsBytes(*secret).end());
    return r;
  }
  const std::string* secret = nullptr;
};

class NativeInteractionFreedTest : public vault::testing::VaultFolderTest {};

TEST_F(NativeInteractionFreedTest, TheSecretsLeaveNoCopyInFreedMemory) {
  const std::string passphrase = "a vault passphrase of the freed scan";
  Dialog dialog;
  auto runtime = std::make_unique<Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
  runtime->Vault = std::make_unique<vault::Service>(path_, vault::testing::kCheap);
  runtime->Focus = std::make_unique<focus::FocusArbiter>();
  runtime->controls = &dialog;
  SessionControl control(*runtime);
  auto doc = desktopstate::NewDocument("doc-1", 1, nullptr);
  ASSERT_TRUE(runtime->admit(doc));
  struct Case {
    const char* kind;
    const std::string* secret;
  } cases[] = {{"vault.create", &passphrase}, {"vault.unlock", &passphrase}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    dialog.secret = c.secret;
    if (runtime->Vault->State().Unlocked) {
      ASSERT_TRUE(runtime->Vault->Lock());
    }
    ::kiv::testing::FreedMemoryScan scan(AsBytes(*c.secret));
    {
      auto done = control.NativeInteraction(Context::Background(), doc, c.kind, "Name", "user");
      ASSERT_TRUE(done) << done.error().Text();
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  runtime->Close();
}

}  // namespace
}  // namespace kiv::clients::desktop
