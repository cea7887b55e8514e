// Handles named inside records.
//
// Some records name a kernel object by the handle the receiving process holds it under: the
// stream agent's bootstrap arguments (its frame section and fence), the stream worker's
// bootstrap (its pixel section and ingress pipe). Here a handle is a descriptor, and a record's
// handle field is a descriptor number in the receiver, reached in one of two ways and no other:
//
//  - Placed at launch. The launcher duplicates the descriptor into the child at a number of its
//    choosing before exec (kept open across exec there, closed on exec everywhere else) and
//    names that number (PlacedHandle). The receiver takes the number as it is
//    (DescriptorOfPlacedHandle): a value outside 3..INT_MAX names nothing it was given.
//  - Attached to a pipe message. The record travels as one message whose attachments
//    (WriteWithDescriptors) are the descriptors, and each handle field names its attachment by
//    position, counted from 1 so that 0 stays "no handle" (AttachedHandle). The receiver maps the
//    field onto the descriptor the kernel gave it for that attachment
//    (DescriptorOfAttachedHandle); a position with no attachment names nothing.
//
// Either way the number in the record means something only in the receiver, so a record read
// by any other process names nothing it holds.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/durable/durable.h"
#include "base/error/error.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {

inline constexpr int kFirstPlacedDescriptor = 3;  // 0, 1 and 2 are the standard streams

inline uint64_t PlacedHandle(int fd_in_child) { return static_cast<uint64_t>(fd_in_child); }

inline Result<int> DescriptorOfPlacedHandle(uint64_t value) {
  if (value < uint64_t(kFirstPlacedDescriptor) || value > uint64_t(INT_MAX)) {
    return Fail(WinError("handle", kErrorInvalidHandle));
  }
  return static_cast<int>(value);
}

inline uint64_t AttachedHandle(size_t position) { return static_cast<uint64_t>(position) + 1; }

// The descriptor (still owned by `attached`) a handle field names.
inline Result<int> DescriptorOfAttachedHandle(uint64_t value, const std::vector<durable::UniqueFd>& attached) {
  if (value == 0 || value > attached.size() || !attached[value - 1].valid()) {
    return Fail(WinError("handle", kErrorInvalidHandle));
  }
  return attached[value - 1].get();
}

}  // namespace kiv::platform
