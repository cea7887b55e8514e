// Hostile commands and replies through both entry selections, under the operations and variants
// of a small table: no input may crash or hang a selection, and a selection that succeeds names
// the command entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clients/contract/clientconnectv3/selection.h"
#include "contract/contract.h"

namespace cc3 = kiv::clients::contract::clientconnectv3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = static_cast<bool>(kiv::contract::InitializeContracts());
  if (!ready) std::abort();
  if (size == 0) return 0;
  static constexpr std::string_view kOperations[] = {
      "ipc.client-connect-v3.session-connect", "ipc.client-connect-v3.delivery-read",
      "ipc.client-connect-v3.intent-prepare", "ipc.client-connect-v3.nothing", ""};
  static constexpr std::string_view kVariants[] = {"desktop-rdp-vnc-v3", "mobile-manager-ai-v3", "desktop-ssh-v3", "x"};
  const std::string_view op = kOperations[data[0] % std::size(kOperations)];
  const std::string_view variant = kVariants[(data[0] >> 4) % std::size(kVariants)];
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  auto selection = cc3::SelectCommandEntry(raw, op, variant);
  if (selection && selection->EntryURI() != cc3::kCommandEntry) std::abort();
  const auto policy = static_cast<cc3::ReplyPolicy>(data[0] % 6);
  const cc3::CommandEntrySelection fixed({.entry_uri = std::string(cc3::kCommandEntry),
                                          .entry_class = cc3::EntryClass::kPrepare,
                                          .reply_policy = policy,
                                          .command = "desktop.delivery.read",
                                          .method = "DesktopReadDeliveries",
                                          .request_nonce = "n",
                                          .requested_command = "sessions.connect",
                                          .variant = std::string(variant)});
  (void)cc3::SelectReplyEntry(raw, selection ? *selection : fixed);
  return 0;
}
