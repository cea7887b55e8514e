#include "contract/boundary/raw_limits.h"

#include <string>

#include "contract/contractset/files.h"

namespace kiv::contract::boundary {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

int64_t Bound(int64_t requested, int64_t cap) {
  if (requested < 1) return cap;
  if (cap > 0 && requested >= cap) return cap;
  return requested;
}

}  // namespace

RawLimits OperationRawLimit(std::string_view op) {
  struct Row {
    std::string_view operation;
    RawLimits limits;
  };
  static constexpr Row kExact[] = {
      {"ipc.desktop-connect-v2.event", {65536, 24}},
      {"ipc.desktop-connect-v2.prompt", {65536, 24}},
      {"ipc.desktop-connect-v2.reply", {262144, 24}},
      {"ipc.desktop-connect-v2.delivery-frame", {524288, 24}},
  };
  for (const Row& r : kExact) {
    if (op == r.operation) return r.limits;
  }
  if (StartsWith(op, "ipc.")) return {16384, 24};
  static constexpr Row kLink[] = {
      {"ruzozar.factor-validate", {4096, 3}},
      {"ruzozar.host-payload-validate", {4096, 3}},
      {"ruzozar.device-authority-validate", {1048576, 4}},
      {"ruzozar.account-computers-validate", {262144, 6}},
      {"ruzozar.unattended-metadata-validate", {8192, 5}},
  };
  for (const Row& r : kLink) {
    if (op == r.operation) return r.limits;
  }
  if (StartsWith(op, "ruzozar.")) return {16384, 6};
  return {0, 0};
}

RawLimits BoundedRawLimits(std::string_view operation, int64_t requested_bytes,
                           int64_t requested_depth) {
  const RawLimits cap = OperationRawLimit(operation);
  return {Bound(requested_bytes, cap.bytes), Bound(requested_depth, cap.depth)};
}

RawLimits EntryRawLimits(std::string_view entry_id, std::string_view operation,
                         int64_t requested_bytes, int64_t requested_depth) {
  RawLimits limits = BoundedRawLimits(operation, requested_bytes, requested_depth);
  const std::string prefix =
      contractset::ContractId("/contracts/client/entries/desktop-connect-ai/v3/");
  if (!StartsWith(entry_id, prefix)) return limits;
  const std::string_view leaf = entry_id.substr(prefix.size());
  struct Row {
    std::string_view leaf;
    int64_t bytes;
  };
  static constexpr Row kEntries[] = {{"event", 65536},   {"reply", 786432},
                                     {"prompt", 65536},  {"command", 32768},
                                     {"delivery-frame", 524288}};
  for (const Row& r : kEntries) {
    if (leaf != r.leaf) continue;
    limits.bytes = r.bytes;
    if (requested_bytes > 0 && requested_bytes < limits.bytes) limits.bytes = requested_bytes;
  }
  return limits;
}

}  // namespace kiv::contract::boundary
