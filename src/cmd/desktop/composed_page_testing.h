// The composed desktop client with its page open, as the tests over a real data folder drive it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "clients/desktop/target.h"
#include "clients/desktop/configure.h"
#include "clients/desktopstate/runtime.h"
#include "clients/uiprocessor/processor.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store_testing.h"
#include "cmd/desktop/composition.h"
#include "cmd/desktop/composition_testing.h"

namespace kiv::cmd::desktop::testing {

// Composes the client of `target` over `system` into `composed`, keeping the processor and the
// Runtime its configuration hook is handed (the hook replaces the target's), gives the Runtime
// the vault of the data root `data` with a cheap key derivation, so that unlocking takes no time
// under the sanitizers, and opens `page` on the client's document.
inline void ComposeWithPage(clients::desktop::desktopConnectTarget target, DesktopSystem system,
                            const std::string& data, std::optional<DesktopComposed>& composed,
                            std::shared_ptr<clients::uiprocessor::Processor>& processor,
                            clients::desktopstate::Runtime*& runtime, Page& page) {
  const std::string url = target.DocumentURL;
  target.Configure = [&processor, &runtime](clients::desktop::DesktopConfigureArgs& parts) -> Status {
    processor = parts.processor;
    runtime = &parts.runtime;
    return Ok();
  };
  auto c = desktopConnectOptions(std::move(target), std::move(system));
  ASSERT_TRUE(c) << c.error().Text();
  composed.emplace(std::move(*c));
  ASSERT_TRUE(processor && runtime);
  runtime->Vault =
      std::make_unique<clients::vault::Service>(data + "/credentials.vault", clients::vault::testing::kCheap);
  Status opened = page.Open(processor, url);
  ASSERT_TRUE(opened) << opened.error().Text();
}

}  // namespace kiv::cmd::desktop::testing
