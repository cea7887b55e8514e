// The staged payload held still while an update uses it: every file and folder pinned against
// the signed inventory, so that what the feed verifies is what is copied.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "host/custody/custody.h"
#include "host/custody/updatestate.h"
#include "platform/pinned/pinned.h"

namespace kiv::host::maintenance {

// Calls file with the path ("/"-separated, relative to the folder open at `folder`) of every file
// under it in lexical order, folders entered and not listed; a link or any other kind of entry is
// ErrAuthorityRefused. The first error ends the walk.
Status WalkPayloadFiles(int folder, const std::function<Status(const std::string& path)>& file);

// One pinned payload file: its name relative to the payload folder ("/"-separated), its size and
// the index in PinnedPayload::held of the handle that reads it.
struct PayloadFile {
  std::string name;
  int64_t size = 0;
  size_t reader = 0;
};

struct PinnedPayload {
  std::vector<PayloadFile> files;
  // Every folder and file pinned, in walk order; the caller closes them when the update ends.
  std::vector<platform::PinnedHandle> held;
  const platform::PinnedHandle& Reader(const PayloadFile& file) const { return held[file.reader]; }
};

// Walks the payload folder in lexical order and pins each file and every folder down to it as
// immutable (owner SYSTEM or Administrators, a protected access list no other account may
// write through). Each file must be an inventory entry of its size, and every entry must be
// there; a link is refused. Every refusal is ErrAuthorityRefused; on any failure nothing stays
// held.
Result<PinnedPayload> PinUpdatePayload(const custody::Environment& env, const std::string& payload,
                                       const std::vector<custody::InventoryEntry>& inventory);

}  // namespace kiv::host::maintenance
