#include "host/hostmanager/phones.h"

#include "host/hostpackage/privatestore.h"
#include "p2p/ruri/paired.h"

namespace kiv::host::hostmanager {

Result<std::vector<PreviewPhone>> PreviewPhones(const hostpackage::Setting& setting, uint8_t mode,
                                                const std::string& principal, const std::string& fingerprint,
                                                bool remove) {
  Result<hostpackage::PreviewPaths> paths = hostpackage::installedPreviewPaths(setting, mode);
  if (!paths) return Fail(paths.error());
  hostpackage::storage record;
  record.self = hostpackage::userSID();
  record.mode = mode;
  record.root = paths->root;
  record.state = paths->state;
  struct Closer {
    hostpackage::storage& r;
    ~Closer() { (void)r.close(); }
  } closer{record};

  if (Status locked = record.takeLock(); !locked) return Fail(locked.error());
  Result<hostpackage::PinnedHandle> folder = hostpackage::openObject(record.state, record.self, true, true, false);
  if (!folder) {
    if (!remove && hostpackage::IsNotFound(folder.error())) return std::vector<PreviewPhone>{};
    return Fail(folder.error());
  }
  record.held.push_back(std::move(*folder));
  if (Status valid = record.revalidate(false); !valid) return Fail(valid.error());
  const std::string store_path = record.state + "/paired.json";
  {
    Result<hostpackage::PinnedHandle> file = hostpackage::openObject(store_path, record.self, false, false, false);
    if (!file) {
      if (!remove && hostpackage::IsNotFound(file.error())) return std::vector<PreviewPhone>{};
      return Fail(file.error());
    }
  }
  Result<p2p::ruri::PairedStore> store = p2p::ruri::LoadPairedStore(store_path);
  if (!store) return Fail(store.error());
  if (remove) {
    if (principal.empty() || fingerprint.size() != 64) return Fail(Error::New("phone selection invalid"));
    store = p2p::ruri::RemovePairedEntry(store_path, principal, fingerprint);
    if (!store) return Fail(store.error());
  }
  if (store->access) return Fail(p2p::ruri::ErrStorageDisabled());
  std::vector<PreviewPhone> phones;
  for (const p2p::ruri::PairedEntry& entry : store->entries) {
    phones.push_back(PreviewPhone{entry.Principal, p2p::ruri::PairedEntryFingerprint(entry), entry.Label});
  }
  return phones;
}

}  // namespace kiv::host::hostmanager
