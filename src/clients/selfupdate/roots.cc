#include "clients/selfupdate/roots.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "clients/vault/privatefile/privatefile.h"
#include "p2p/updatefeed/feed.h"
#include "platform/installroots/installroots.h"
#include "platform/privatestorage/privatestorage.h"

namespace kiv::clients::selfupdate {

namespace pf = vault::privatefile;
namespace uf = p2p::updatefeed;

Result<durable::UniqueFd> VaultDisk::Create(const std::string& path) { return platform::CreatePrivateNew(path); }

Result<durable::UniqueFd> VaultDisk::CreateProgram(const std::string& path) {
  return platform::CreatePrivateNew(path, platform::PrivateKind::kProgram);
}

Status VaultDisk::Directory(const std::string& path) { return pf::PreparePrivateDirectory(path); }

Result<platform::PinnedHandle> PinExistingDirectory(const std::string& path) {
  Result<platform::PinnedHandle> pinned = platform::PinDirectory(path);
  if (!pinned && Is(pinned.error(), platform::ErrPinnedFolderRefused())) {
    return Fail(uf::ErrMetadataAuthentication());
  }
  return pinned;
}

Result<platform::PinnedHandle> VaultDisk::PinDirectory(const std::string& path) {
  if (Status s = Directory(path); !s) return Fail(s.error());
  return PinExistingDirectory(path);
}

Result<platform::PinnedHandle> VaultDisk::PinFile(const std::string& path) {
  Result<pf::PrivateFileInfoResult> info = pf::PrivateFileInfo(path);
  if (!info) return Fail(info.error());
  Result<platform::PinnedHandle> file = platform::PinnedHandle::Open(path, /*directory=*/false);
  if (!file) return Fail(file.error());
  Result<platform::PinnedInfo> now = file->Info();
  if (!now || !now->regular || now->links != 1) return Fail(uf::ErrMetadataAuthentication());
  Result<std::string> final_path = file->FinalPath();
  if (!final_path || *final_path != platform::CleanPath(path)) return Fail(uf::ErrMetadataAuthentication());
  if (Status s = platform::CheckPrivateObject(file->fd(), platform::PrivateKind::kFile); !s) return Fail(s.error());
  return file;
}

Result<platform::PinnedHandle> VaultDisk::PinProgram(const std::string& path) {
  Result<platform::PinnedHandle> file = platform::PinnedHandle::Open(path, /*directory=*/false);
  if (!file) return Fail(file.error());
  Result<platform::PinnedInfo> now = file->Info();
  if (!now || !now->regular || now->links != 1) return Fail(uf::ErrMetadataAuthentication());
  Result<std::string> final_path = file->FinalPath();
  if (!final_path || *final_path != platform::CleanPath(path)) return Fail(uf::ErrMetadataAuthentication());
  if (Status s = platform::CheckPrivateObject(file->fd(), platform::PrivateKind::kProgram); !s) return Fail(s.error());
  return file;
}

Status VaultDisk::Publish(const std::string& source, const std::string& target) {
  return platform::PublishNoReplace(source, target);
}

void Roots::Close() {
  while (!held_.empty()) {
    held_.back().Close();
    held_.pop_back();
  }
}

bool LocalPath(const std::string& path) { return !path.empty() && path[0] == '/' && path.rfind("//", 0) != 0; }

bool Overlaps(const std::string& a, const std::string& b) {
  const std::string x = platform::CleanPath(a), y = platform::CleanPath(b);
  auto below = [](const std::string& inner, const std::string& outer) {
    if (outer == "/") return true;
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
  };
  return x == y || below(x, y) || below(y, x);
}

Result<Roots> OpenRoots(const std::string& install_root, const std::string& data_root, bool prepare) {
  if (!LocalPath(install_root) || !LocalPath(data_root)) return Fail(uf::ErrPackageMismatch());
  Roots roots;
  roots.Install = platform::CleanPath(install_root);
  roots.Data = platform::CleanPath(data_root);
  if (Overlaps(roots.Install, roots.Data)) return Fail(uf::ErrPackageMismatch());
  for (const std::string* root : {&roots.Install, &roots.Data}) {
    std::string step = "/";
    size_t at = 1;
    while (true) {
      struct stat st {};
      if (::lstat(step.c_str(), &st) != 0) {
        if (errno == ENOENT) break;  // nothing deeper exists either
        return Fail(Error::New("inspect " + step + ": " + std::strerror(errno)));
      }
      Result<platform::PinnedHandle> pinned = PinExistingDirectory(step);
      if (!pinned) return Fail(pinned.error());
      roots.held_.push_back(std::move(*pinned));
      if (Status s = platform::SafeAncestor(roots.held_.back().fd()); !s) {
        if (Is(s.error(), platform::ErrUnsafeAncestor())) return Fail(uf::ErrMetadataAuthentication());
        return Fail(s.error());
      }
      if (at >= root->size()) break;
      size_t next = root->find('/', at);
      if (next == std::string::npos) next = root->size();
      step = root->substr(0, next);
      at = next + 1;
    }
  }
  if (prepare) {
    if (Status s = VaultDisk().Directory(roots.Install); !s) return Fail(s.error());
  }
  return roots;
}

}  // namespace kiv::clients::selfupdate
