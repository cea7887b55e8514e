// Hostile commands and replies through both desktop-connect v3 entry selections, with and
// without the AI flag, under a few operations: no input may crash or hang a selection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clients/contract/desktopconnectv3/selection.h"
#include "contract/contract.h"

namespace v3 = kiv::clients::contract::desktopconnectv3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = static_cast<bool>(kiv::contract::InitializeContracts());
  if (!ready) std::abort();
  if (size == 0) return 0;
  static constexpr std::string_view kOperations[] = {"ipc.desktop-connect-v3.library-read",
                                                     "ipc.desktop-connect-v3.delivery-read",
                                                     "ipc.desktop-connect-ai-v3.tasks-read", "ipc.unknown"};
  static const bool kFlags[] = {true, true};
  const std::string_view op = kOperations[data[0] % std::size(kOperations)];
  const std::span<const bool> ai(kFlags, (data[0] >> 2) % 3);
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  auto selection = v3::SelectCommandEntry(raw, op, ai);
  const v3::CommandEntrySelection fixed({v3::ReplyEntryID(), v3::CommandEntryID(), v3::EntryClass::kPrepare,
                                         static_cast<v3::ReplyPolicy>((data[0] >> 4) % 6), "desktop.delivery.read",
                                         "DesktopReadDeliveries", "n", "sessions.connect"});
  (void)v3::SelectReplyEntry(raw, selection ? *selection : fixed);
  return 0;
}
