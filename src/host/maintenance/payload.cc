#include "host/maintenance/payload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/durable/durable.h"
#include "host/machineservice/refusal.h"
#include "platform/files/files.h"
#include "platform/identity/identity.h"

namespace kiv::host::maintenance {

using machineservice::ErrAuthorityRefused;

namespace {

Status WalkFrom(int folder, const std::string& rel, const std::function<Status(const std::string& path)>& file) {
  Result<platform::FolderReader> reader = platform::FolderReader::OpenAt(folder, rel.empty() ? "payload" : rel);
  if (!reader) return Fail(reader.error());
  std::vector<std::string> names;
  while (std::optional<std::string> name = reader->Next()) names.push_back(*name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    Result<platform::EntryInfo> entry = platform::EntryAt(folder, name, path);
    if (!entry) return Fail(entry.error());
    if (entry->kind == platform::EntryKind::kFolder) {
      Result<durable::UniqueFd> sub = platform::OpenFolderAt(folder, name, path);
      if (!sub) return Fail(sub.error());
      if (Status s = WalkFrom(sub->get(), path, file); !s) return s;
      continue;
    }
    if (entry->kind != platform::EntryKind::kFile) return Fail(ErrAuthorityRefused());
    if (Status s = file(path); !s) return s;
  }
  return Ok();
}

struct PayloadWalk {
  const custody::Environment& env;
  const std::string& payload;
  const std::map<std::string, int64_t>& sizes;
  PinnedPayload pinned;

  Status File(const std::string& rel) {
    auto listed = sizes.find(rel);
    if (listed == sizes.end()) return Fail(ErrAuthorityRefused());
    Result<std::vector<platform::PinnedHandle>> chain =
        custody::PinnedNamespace(env, payload, payload + "/" + rel, true, platform::kSystemSID);
    if (!chain || chain->empty()) return Fail(ErrAuthorityRefused());
    struct stat st {};
    if (::fstat(chain->back().fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != listed->second) {
      return Fail(ErrAuthorityRefused());
    }
    for (platform::PinnedHandle& h : *chain) pinned.held.push_back(std::move(h));
    pinned.files.push_back({rel, listed->second, pinned.held.size() - 1});
    return Ok();
  }
};

}  // namespace

Status WalkPayloadFiles(int folder, const std::function<Status(const std::string& path)>& file) {
  return WalkFrom(folder, "", file);
}

Result<PinnedPayload> PinUpdatePayload(const custody::Environment& env, const std::string& payload,
                                       const std::vector<custody::InventoryEntry>& inventory) {
  std::map<std::string, int64_t> sizes;
  for (const custody::InventoryEntry& entry : inventory) sizes[entry.name] = entry.size;
  Result<durable::UniqueFd> root = durable::OpenNoFollow(AT_FDCWD, payload, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!root) return Fail(root.error());
  PayloadWalk walk{env, payload, sizes, {}};
  if (Status s = WalkPayloadFiles(root->get(), [&walk](const std::string& rel) { return walk.File(rel); }); !s) {
    return Fail(s.error());
  }
  if (walk.pinned.files.size() != sizes.size() || sizes.size() != inventory.size()) {
    return Fail(ErrAuthorityRefused());
  }
  return std::move(walk.pinned);
}

}  // namespace kiv::host::maintenance
