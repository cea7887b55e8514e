// Size and depth limits of each inbound operation and trusted entry.
#pragma once

#include <cstdint>
#include <string_view>

namespace kiv::contract::boundary {

// Byte and depth limits; 0 means none.
struct RawLimits {
  int64_t bytes = 0;
  int64_t depth = 0;
};

// The caps of an operation (0 where it has none).
RawLimits OperationRawLimit(std::string_view operation);

// Per dimension: a request below 1 takes the operation's cap; a positive request at or above a
// cap takes the cap; otherwise (also where the operation has no cap) the request stands.
RawLimits BoundedRawLimits(std::string_view operation, int64_t requested_bytes,
                           int64_t requested_depth);

// BoundedRawLimits with the byte limit of the desktop-connect-ai v3 entries put in place of the
// operation's, then lowered to the requested bytes where those are positive and smaller.
RawLimits EntryRawLimits(std::string_view entry_id, std::string_view operation,
                         int64_t requested_bytes, int64_t requested_depth);

}  // namespace kiv::contract::boundary
