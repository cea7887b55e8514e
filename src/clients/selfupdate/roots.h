// The updater's file layer and the pinned roots of one installation.
//
// Every folder on the way to the install root and to the client data root is held open while
// the roots are in use, each one checked as a safe ancestor (platform/installroots): owned by the
// user or root, and no one else able to rename, delete or re-permission what it holds. Files the
// updater makes are new private files; finished files reach their names by moves that never
// replace.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/durable/durable.h"
#include "base/error/error.h"
#include "platform/pinned/pinned.h"

namespace kiv::clients::selfupdate {

// The file layer the bundle reader works through.
class Disk {
 public:
  virtual ~Disk() = default;
  // A new private file open for writing; an existing name is an error.
  virtual Result<durable::UniqueFd> Create(const std::string& path) = 0;
  // The same of a private program file (the owner's grant rwx), which the system can execute.
  virtual Result<durable::UniqueFd> CreateProgram(const std::string& path) = 0;
  // A private folder, made with its missing parents, or an existing one checked.
  virtual Status Directory(const std::string& path) = 0;
  virtual Result<platform::PinnedHandle> PinDirectory(const std::string& path) = 0;
  // A private regular file of one link, open for reading.
  virtual Result<platform::PinnedHandle> PinFile(const std::string& path) = 0;
  // The same of a private program file: the launcher, and a version's KivConnect.exe, which the
  // launcher executes.
  virtual Result<platform::PinnedHandle> PinProgram(const std::string& path) = 0;
  // Moves a finished file into place; a target that exists fails it and the source stays.
  virtual Status Publish(const std::string& source, const std::string& target) = 0;
};

class VaultDisk final : public Disk {
 public:
  Result<durable::UniqueFd> Create(const std::string& path) override;
  Result<durable::UniqueFd> CreateProgram(const std::string& path) override;
  Status Directory(const std::string& path) override;
  // Directory, then the pin; a folder that is not found under its own name, or whose pin is
  // refused, is ErrMetadataAuthentication.
  Result<platform::PinnedHandle> PinDirectory(const std::string& path) override;
  Result<platform::PinnedHandle> PinFile(const std::string& path) override;
  // A private program file of one link (the owner's grant rwx, platform/privatestorage), open for
  // reading.
  Result<platform::PinnedHandle> PinProgram(const std::string& path) override;
  Status Publish(const std::string& source, const std::string& target) override;
};

// The pin of an existing folder: ErrMetadataAuthentication unless it is a real folder under its
// own cleaned name; errors of the open itself unchanged.
Result<platform::PinnedHandle> PinExistingDirectory(const std::string& path);

class Roots {
 public:
  Roots() = default;
  Roots(Roots&&) noexcept = default;
  Roots& operator=(Roots&&) noexcept = default;
  ~Roots() { Close(); }

  std::string Install;
  std::string Data;
  // Closes the held folders, last first; a second Close does nothing.
  void Close();
  const std::vector<platform::PinnedHandle>& held() const { return held_; }

 private:
  friend Result<Roots> OpenRoots(const std::string& install_root, const std::string& data_root, bool prepare);
  std::vector<platform::PinnedHandle> held_;
};

// An absolute path that is not a network path ("//" first).
bool LocalPath(const std::string& path);
// The cleaned paths are equal, or one lies below the other (compared exactly).
bool Overlaps(const std::string& a, const std::string& b);

// Pins every existing folder from "/" down to each root and checks each as a safe ancestor
// (ErrMetadataAuthentication); roots that are not local or overlap are ErrPackageMismatch. With
// `prepare` the install root is then made a private folder. On failure nothing stays open.
Result<Roots> OpenRoots(const std::string& install_root, const std::string& data_root, bool prepare);

}  // namespace kiv::clients::selfupdate
