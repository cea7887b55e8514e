// The desktop Runtime the session tests start over a vault file of their own, unlocked.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/desktop/runtime_start.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store_testing.h"
#include "platform/secureinput/secureinput.h"

namespace kiv::clients::desktop::testing {

// Starts the desktop Runtime with `options`, the vault at `vault_path`, the attach origin
// "https://app.kiv.test", `controls` and the Linux router, over `custody`; then gives it the vault
// service of that file with a cheap key derivation (unlocking takes no time under the
// sanitizers), created and unlocked with `passphrase`.
inline Result<std::unique_ptr<Runtime>> NewUnlockedRuntime(RuntimeOptions options,
                                                           desktopstate::CustodyServices& custody,
                                                           const std::string& vault_path,
                                                           platform::secureinput::SecureControls* controls,
                                                           std::string_view passphrase) {
  options.VaultPath = vault_path;
  options.AttachOrigin = "https://app.kiv.test";
  options.Controls = controls;
  options.Router.Platform = "linux";
  Result<std::unique_ptr<Runtime>> made = newRuntime(true, std::move(options), custody);
  if (!made) return made;
  (*made)->Vault = std::make_unique<vault::Service>(vault_path, vault::testing::kCheap);
  if (Status unlocked = (*made)->Vault->Unlock(Context::Background(), true, AsBytes(passphrase)); !unlocked) {
    (*made)->Close();
    return Fail(unlocked.error());
  }
  return made;
}

}  // namespace kiv::clients::desktop::testing
