// The secret of a native interaction (the vault passphrase; a new credential's password, VNC
// password, private key and key passphrase) leaves no copy in freed memory once the interaction
// has used it. This binary runs on the scanning allocator of
// freed_scan_testing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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
    if (key) r.PrivateKey = Bytes(AsBytes(*key).begin(), AsBytes(*key).end());
    return r;
  }
  const std::string* secret = nullptr;
  const std::string* key = nullptr;
};

// An OpenSSH private key protected by `passphrase`, made by ssh-keygen in `dir`.
std::string NewKey(const std::string& dir, const std::string& passphrase) {
  const std::string path = dir + "/freed_key";
  const std::string command = "ssh-keygen -q -t ed25519 -N '" + passphrase + "' -C freed -f '" + path + "' </dev/null";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  std::remove((path + ".pub").c_str());
  return key;
}

class NativeInteractionFreedTest : public vault::testing::VaultFolderTest {};

TEST_F(NativeInteractionFreedTest, TheSecretsLeaveNoCopyInFreedMemory) {
  const std::string passphrase = "a vault passphrase of the freed scan";
  // Secrets that share no eight-byte run with the kinds, member names or messages around them.
  const std::string password = "Rk4-vQ9t-Zx2m-Hb7w";
  const std::string vnc_password = "u8Jq#3Lp";  // VNC passwords hold at most 8 bytes
  const std::string key_passphrase = "Wn5-cY1e-Pf8s-Dj3k";  // no quote: it goes to a shell
  const std::string key = NewKey(dir_, key_passphrase);
  ASSERT_FALSE(key.empty()) << "ssh-keygen made no key";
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
    const std::string* key;
    const std::string* scanned;
    bool locked;  // the vault is locked first
  } cases[] = {
      {"vault.create", &passphrase, nullptr, &passphrase, true},
      {"vault.unlock", &passphrase, nullptr, &passphrase, true},
      {"credential.password.create", &password, nullptr, &password, false},
      {"credential.vncPassword.create", &vnc_password, nullptr, &vnc_password, false},
      {"credential.sshKey.create", &key_passphrase, &key, &key, false},
      {"credential.sshKey.create", &key_passphrase, &key, &key_passphrase, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.scanned == &key ? " (the key)" : ""));
    dialog.secret = c.secret;
    dialog.key = c.key;
    if (c.locked && runtime->Vault->State().Unlocked) {
      ASSERT_TRUE(runtime->Vault->Lock());
    }
    ::kiv::testing::FreedMemoryScan scan(AsBytes(*c.scanned));
    {
      auto done = control.NativeInteraction(Context::Background(), doc, c.kind, "Name", "user");
      ASSERT_TRUE(done) << done.error().Text();
      EXPECT_FALSE(done->Cancelled);
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  runtime->Close();
}

}  // namespace
}  // namespace kiv::clients::desktop
