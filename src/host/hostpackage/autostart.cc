#include "host/hostpackage/autostart.h"

#include "base/durable/durable.h"
#include "platform/desktopentry/desktopentry.h"
#include "platform/files/files.h"
#include "platform/privatestorage/privatestorage.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::hostpackage {

const Error& ErrAutostartDiffers() {
  static const Error err = Error::New("sign-in configuration differs; choose OFF to remove it");
  return err;
}
const Error& ErrPackageMismatch() {
  static const Error err = Error::New("package mismatch");
  return err;
}
const Error& ErrLauncherMismatch() {
  static const Error err = Error::New("launcher mismatch");
  return err;
}
const Error& ErrCommandTooLong() {
  static const Error err = Error::New("sign-in command too long");
  return err;
}

namespace {

constexpr size_t kMaxCommand = 260;
// An entry file larger than this cannot be the canonical one.
constexpr size_t kMaxEntryBytes = 64 * 1024;

size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

Result<std::string> AutostartFolder(const Setting& setting) {
  Result<std::string> profile = setting.roots.UserProfile();
  if (!profile) return Fail(profile.error());
  return *profile + "/.config/autostart";
}

std::string AutostartCommand(const std::string& root) {
  return platform::QuotedDesktopExecArg(root + "/" + std::string(kLauncherProgram)) + " --tray";
}

std::string AutostartEntryText(const std::string& root) {
  return "[Desktop Entry]\nType=Application\nName=KIV Host\nExec=" + platform::EscapeDesktopString(AutostartCommand(root)) +
         "\nX-GNOME-Autostart-enabled=true\n";
}

Result<bool> PreviewAutostart(const Setting& setting) {
  Result<std::string> root = previewRoot(setting);
  if (!root) return Fail(root.error());
  Result<std::string> folder = AutostartFolder(setting);
  if (!folder) return Fail(folder.error());
  const std::string path = *folder + "/" + std::string(kAutostartEntry);
  Result<Bytes> bytes = durable::ReadFileBounded(path, kMaxEntryBytes, durable::Links::kRefuse);
  if (!bytes) {
    if (durable::IsNotFound(bytes.error()) || durable::Errno(bytes.error()) == ENOTDIR) return false;
    if (Is(bytes.error(), durable::ErrSymlink()) || Is(bytes.error(), durable::ErrNotRegular()) ||
        Is(bytes.error(), durable::ErrTooLarge())) {
      return Fail(ErrAutostartDiffers());
    }
    return Fail(bytes.error());
  }
  const std::string want = AutostartEntryText(*root);
  if (std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) == want) return true;
  return Fail(ErrAutostartDiffers());
}

Status SetPreviewAutostart(const Setting& setting, bool on) {
  if (Status s = normalToken(); !s) return s;
  const std::string sid = userSID();
  Result<std::string> root = previewRoot(setting);
  if (!root) return Fail(root.error());
  if (Status s = inspectAncestors(*root, sid); !s) return s;
  Result<PinnedHandle> held = openObject(*root, sid, true, true, false);
  if (!held) return Fail(held.error());
  return setPreviewAutostart(setting, *root, sid, on);
}

Status setPreviewAutostart(const Setting& setting, const std::string& root, std::string_view sid, bool on) {
  Result<std::string> folder = AutostartFolder(setting);
  if (!folder) return Fail(folder.error());
  const std::string path = *folder + "/" + std::string(kAutostartEntry);
  if (!on) return platform::RemoveFileIfPresent(path);

  Result<installedPackage> installed = readInstalled(root, sid);
  if (!installed) return Fail(installed.error());
  if (installed->PackageID != setting.build.packageToken) return Fail(ErrPackageMismatch());
  const std::string bundle = root + "/bin/" + installed->PackageID;
  std::vector<PinnedHandle> held;
  if (Status s = verifyInstalledPayload(setting, bundle, sid, held); !s) return s;
  Result<PinnedHandle> root_launcher = openObject(root + "/" + std::string(kLauncherProgram), sid, false, true, false);
  if (!root_launcher) return Fail(root_launcher.error());
  Result<PinnedHandle> package_launcher = openObject(bundle + "/" + std::string(kLauncherProgram), sid, false, true, false);
  if (!package_launcher) return Fail(package_launcher.error());
  Result<std::string> packaged = fileDigest(package_launcher->fd());
  if (!packaged) return Fail(packaged.error());
  Result<std::string> rooted = fileDigest(root_launcher->fd());
  if (!rooted || *rooted != *packaged) return Fail(ErrLauncherMismatch());
  if (CodePoints(AutostartCommand(root)) > kMaxCommand) return Fail(ErrCommandTooLong());

  // The autostart folder and the folders above it up to the profile, private when made here.
  Result<std::string> profile = setting.roots.UserProfile();
  if (!profile) return Fail(profile.error());
  for (const std::string& part : {*profile + "/.config", *folder}) {
    Result<bool> exists = durable::EntryExists(part, platform::ErrnoError);
    if (!exists) return Fail(exists.error());
    if (!*exists) {
      if (Status s = platform::MakePrivateFolder(part); !s && !IsExists(s.error())) return s;
    }
  }
  const std::string text = AutostartEntryText(root);
  return durable::WriteFileAtomic(path, ByteView(reinterpret_cast<const std::byte*>(text.data()), text.size()),
                                  durable::FileOptions{.mode = 0600});
}

}  // namespace kiv::host::hostpackage
