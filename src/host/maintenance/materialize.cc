#include "host/maintenance/materialize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/durable/durable.h"
#include "host/custody/records.h"
#include "host/machineservice/refusal.h"
#include "host/maintenance/payload.h"
#include "host/maintenance/staging.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/identity.h"

namespace kiv::host::maintenance {

using machineservice::ErrAuthorityRefused;

namespace {

constexpr std::string_view kManifest = "manifest.json";

Status Refused() { return Fail(ErrAuthorityRefused()); }

Status CreateFolder(const custody::Environment& env, const std::string& path, std::string_view sddl, bool existing_ok) {
  Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(sddl);
  if (!sd) return Fail(sd.error());
  Status made = platform::CreateFolderWithSecurity(path, *sd, env.ids);
  if (!made && existing_ok && durable::Errno(made.error()) == EEXIST) return Ok();
  return made;
}

// The files under `folder`, "/"-separated, in lexical order.
Status Walk(int folder, std::vector<std::string>& files) {
  return WalkPayloadFiles(folder, [&files](const std::string& path) {
    files.push_back(path);
    return Ok();
  });
}

// Copies at most the limit and one byte more from `from`; refused past the limit or on any error.
Status CopyBounded(int from, int to) {
  std::array<std::byte, 65536> buffer;
  uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::pread(from, buffer.data(), buffer.size(), static_cast<off_t>(copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Refused();
    if (n == 0) return Ok();
    copied += static_cast<uint64_t>(n);
    if (copied > kPayloadFileLimit) return Refused();
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Refused();
      done += w;
    }
  }
}

}  // namespace

std::string MaintenanceFolder(const custody::Package& package) { return package.roots().Install + "/maintenance"; }

std::string UpdatePayloadFolder(const custody::Package& package, std::string_view package_id) {
  return MaintenanceFolder(package) + "/scratch/" + std::string(package_id) + "/payload";
}

Result<durable::UniqueFd> createUpdatePayloadFile(const custody::Environment& env, const std::string& path) {
  Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(kPackageFileSDDL);
  if (!sd) return Fail(sd.error());
  return platform::CreateFileWithSecurity(path, *sd, 0, env.ids);
}

namespace {

// Whether the folder holds exactly the payload's files, byte for byte.
bool SameFiles(const std::string& folder, const std::string& payload, const std::vector<std::string>& files) {
  std::vector<std::string> present;
  Result<durable::UniqueFd> root = durable::OpenNoFollow(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!root || !Walk(root->get(), present)) return false;
  std::vector<std::string> want = files;
  std::sort(want.begin(), want.end());
  std::sort(present.begin(), present.end());
  if (present != want) return false;
  for (const std::string& rel : files) {
    Result<durable::UniqueFd> a = durable::OpenNoFollow(AT_FDCWD, folder + "/" + rel, O_RDONLY | O_CLOEXEC);
    Result<durable::UniqueFd> b = durable::OpenNoFollow(AT_FDCWD, payload + "/" + rel, O_RDONLY | O_CLOEXEC);
    if (!a || !b) return false;
    std::array<char, 65536> x, y;
    for (off_t at = 0;;) {
      ssize_t n = ::pread(a->get(), x.data(), x.size(), at);
      ssize_t m = ::pread(b->get(), y.data(), y.size(), at);
      if (n < 0 || n != m) return false;
      if (n == 0) break;
      if (std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) return false;
      at += n;
    }
  }
  return true;
}

}  // namespace

Status MaterializeUpdate(const custody::Package& package, const std::string& payload, const custody::Installed& next) {
  const custody::Environment* env = package.environment();
  const custody::Installed& installed = package.installed();
  if (env == nullptr || !package.holds_lifetime() || !package.exclusive() ||
      next.InstallationID != installed.InstallationID || installed.Release >= next.Release ||
      next.StateSchema != installed.StateSchema || !custody::ValidPackageID(next.PackageID)) {
    return Refused();
  }
  const std::string bin = package.roots().Install + "/bin";
  const std::string target = bin + "/" + next.PackageID;
  // Built under a name no package id can take (ids start with a letter or digit) and linked in
  // whole, so a crash leaves either no new package folder or the complete one.
  const std::string building = bin + "/.building-" + next.PackageID;

  Result<durable::UniqueFd> root = durable::OpenNoFollow(AT_FDCWD, payload, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!root) return Fail(root.error());
  std::vector<std::string> files;
  if (Status s = Walk(root->get(), files); !s) return s;
  std::vector<std::string> order;
  for (const std::string& file : files) {
    if (!custody::ValidPackagePath(file)) return Refused();
    if (file != kManifest) order.push_back(file);
  }
  order.emplace_back(kManifest);

  Result<bool> exists = durable::EntryExists(target);
  if (!exists) return Fail(exists.error());
  if (*exists) {
    // A folder an earlier run of this update linked in is taken as it is; any other refuses.
    if (std::find(files.begin(), files.end(), std::string(kManifest)) != files.end() &&
        SameFiles(target, payload, files)) {
      return Ok();
    }
    return Refused();
  }
  std::error_code ec;
  std::filesystem::remove_all(building, ec);
  if (ec) return Fail(Error::New("remove " + building + ": " + ec.message()));
  if (Status s = CreateFolder(*env, building, kPackageFolderSDDL, false); !s) return s;

  for (const std::string& rel : order) {
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      if (Status s = CreateFolder(*env, building + "/" + rel.substr(0, slash), kPackageFolderSDDL, true); !s) {
        return s;
      }
    }
    Result<std::vector<platform::PinnedHandle>> pins =
        custody::PinnedNamespace(*env, payload, payload + "/" + rel, true, platform::kSystemSID);
    if (!pins) return Fail(pins.error());
    if (pins->empty()) return Refused();
    // A file past the limit is refused before anything of it is written.
    struct stat st {};
    if (::fstat(pins->back().fd(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kPayloadFileLimit) {
      return Refused();
    }
    Result<durable::UniqueFd> out = createUpdatePayloadFile(*env, building + "/" + rel);
    if (!out) return Fail(out.error());
    Status copied = CopyBounded(pins->back().fd(), out->get());
    if (copied && !durable::SyncClose(std::move(*out), building + "/" + rel)) copied = Refused();
    if (!copied) return copied;
    durable::MarkStep("payload-file-copied");
  }
  // Every folder of the new package reaches the disk before the package takes its name.
  std::vector<std::string> folders = {building};
  for (const std::string& rel : order) {
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      folders.push_back(building + "/" + rel.substr(0, slash));
    }
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (Status s = durable::SyncFolder(*it); !s) return s;
  }
  if (Status s = durable::RenameNoReplace(building, target); !s) return s;
  durable::MarkStep("package-folder-linked");
  return durable::SyncFolder(bin);
}

Status PublishUpdatePending(const custody::Package& package, const custody::Installed& next) {
  const custody::Environment* env = package.environment();
  if (env == nullptr || !custody::RequireMaintenanceToken(*env) ||
      next.InstallationID != package.installed().InstallationID) {
    return Refused();
  }
  const std::string pending = MaintenanceFolder(package) + "/pending";
  if (Status s = CreateFolder(*env, pending, kPendingSDDL, true); !s) return s;
  const std::string encoded = custody::EncodeDurable(next, custody::Installed::JsonTable());
  return custody::PublishAdminFile(*env, pending + "/installed.json", AsBytes(encoded));
}

Status PruneUpdateScratch(const Context& ctx, const std::string& system_folder,
                          const custody::UpdateTransaction& record) {
  if (record.ScratchProductCode.empty()) return Refused();
  return MSICommandResult(
      RunInstallerProgram(ctx, system_folder, {"/x", record.ScratchProductCode, "/qn", "/norestart"}));
}

}  // namespace kiv::host::maintenance
