#include "clients/contract/ruzozarpairingv1/link_check.h"

#include "contract/contractset/files.h"

namespace kiv::clients::contract::ruzozarpairingv1 {

std::string LinkEntry(std::string_view path) {
  if (path.starts_with("https://")) return std::string(path);
  return kiv::contract::contractset::ContractId("/contracts/client/" + std::string(path));
}

Result<Bytes> ValidateSafeAt(ByteView raw, std::string_view entry, std::string_view reply_entry,
                             std::string_view reply_operation, std::string_view status_entry,
                             std::string_view status_operation, const Context& authenticated, const Context& expected) {
  const std::string id = LinkEntry(entry);
  std::string_view operation;
  if (id == LinkEntry(reply_entry)) operation = reply_operation;
  if (id == LinkEntry(status_entry)) operation = status_operation;
  return RunLinkCheck<Bytes>(
      raw, id, operation, kSafeDepth, {}, authenticated, expected,
      [](std::string_view) { return kiv::contract::validation::Valid(); },
      [](std::string_view bytes) -> Result<Bytes> {
        ByteView b = AsBytes(bytes);
        return Bytes(b.begin(), b.end());
      });
}

bool RoutedIn(const std::vector<Method>& methods, std::string_view command, std::string_view operation) {
  for (const Method& m : methods) {
    if (m.Command == command && m.Operation == operation) return true;
  }
  return false;
}

}  // namespace kiv::clients::contract::ruzozarpairingv1
