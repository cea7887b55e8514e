// Custody of the installed package: every host program finds its sibling programs only through
// the opened package, which proves that each folder and file from the install root down to each
// member is the object it claims to be, is owned and protected as required, matches its manifest
// digest and carries the pinned publisher's signature, and that the package holds exactly the
// members its scope allows. The opened package keeps a pinned handle on everything it verified.
//
// Paths are POSIX paths: the install root is <program files>/KIV/Host and the data root
// <program data>/RUZOzar (platform/roots). Every refusal is machineservice::ErrAuthorityRefused()
// or wraps it; each failing step carries its IPC check name (machineservice::IPCError).
//
// Pinning on Linux is weaker than on Windows: a held descriptor cannot stop a rename or unlink of
// the name (there are no share modes). Everything read or executed later goes through the held
// descriptor, and PinnedHandle::Recheck proves before each use that the name still resolves to the
// pinned inode.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "host/custody/deps.h"
#include "host/machineservice/launch.h"
#include "platform/authenticode/authenticode.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/identity.h"
#include "platform/pinned/pinned.h"
#include "platform/roots/roots.h"

namespace kiv::host::custody {

inline constexpr size_t kPointerLimit = 16384;
inline constexpr size_t kManifestLimit = 65536;
inline constexpr uint64_t kMemberSizeLimit = 268435456;
inline constexpr size_t kPublishReadBackLimit = 32768;

// The descriptor of files other programs read: SYSTEM and Administrators full, Users read.
inline constexpr std::string_view kAdminReadableSDDL = "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x00120089;;;BU)";
// The descriptor of broker state files: SYSTEM and Administrators only.
inline constexpr std::string_view kBrokerStateSDDL = "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)";

struct Roots {
  std::string Install;
  std::string Data;
};

struct Installed {
  std::string Scope;
  uint32_t Version = 0;
  std::string PackageID;
  uint64_t Release = 0;
  uint32_t StateSchema = 0;
  std::string ManifestSHA256;
  ID16 InstallationID{};
  std::string ProductCode;

  bool operator==(const Installed&) const = default;
  static const json::Table<Installed>& JsonTable();
};

struct PayloadManifest {
  uint32_t Version = 0;
  uint64_t Release = 0;
  uint32_t StateSchema = 0;
  std::map<std::string, std::string> Files;

  bool operator==(const PayloadManifest&) const = default;
  static const json::Table<PayloadManifest>& JsonTable();
};

struct Selection {
  std::string PackageID;
  std::string ManifestSHA256;
  uint64_t Release = 0;
  uint32_t Schema = 0;

  bool operator==(const Selection&) const = default;
  static const json::Table<Selection>& JsonTable();
};

// The publisher check of one program or library. PE images carry their signature; any other
// program member (the Linux programs) is checked against its detached CMS signature, the member
// "<path>.p7s" over the file's bytes, under the same pinned publisher and chain rules.
class PublisherCheck {
 public:
  virtual ~PublisherCheck() = default;
  // `signature` is the pinned detached signature for a non-PE file, null for a PE image.
  virtual Status VerifyFile(const Context& ctx, const platform::PinnedHandle& file,
                            const platform::PinnedHandle* signature) = 0;
};

// The publisher check over a pinned code-signing profile (platform/authenticode).
std::shared_ptr<PublisherCheck> PinnedPublisher(platform::PublisherProfile profile);
// The profile the build was configured with (KIV_PUBLISHER_* settings), with the machine's
// trusted root certificates (platform::Roots::TrustedRootCertificates) for timestamp
// authorities. Left empty, every program is refused.
platform::PublisherProfile BuildPublisherProfile(const platform::Roots& roots);

// What custody operations need of the running process and machine.
struct Environment {
  platform::Roots roots = *platform::Roots::FromRoot("/");
  platform::IdentityConfig ids;  // how file owners and access entries read as SIDs
  // The calling process's token (RequireMaintenanceToken).
  std::function<Result<platform::TokenFacts>()> process_token;
  std::shared_ptr<PublisherCheck> publisher;
};

// A process environment on the process roots and the real process token. `service_accounts`
// (the uids the service manager runs services under, with their service names) are part of how
// the token reads, so they are given here, before the token function takes its copy of the ids.
Result<Environment> ProcessEnvironment(std::shared_ptr<PublisherCheck> publisher,
                                       std::map<uid_t, std::string> service_accounts = {});

// ---- Lower-level custody ---------------------------------------------------------------------

Result<Roots> NativeRoots(const Environment& env);

// Opens path without following a link, checks kind, link count, final path and security, and
// keeps the handle open. `index` and `namespace_index` position a final-path failure.
Result<platform::PinnedHandle> Pin(const Environment& env, const std::string& path, bool directory, bool immutable,
                                   std::string_view owner_sid, int index = -1, int namespace_index = -1);

// The stream worker's service, which passes through the data root and stream-generations to its
// generation's folder: those folders carry its passage entry (platform::GrantPassage).
inline constexpr std::string_view kStreamWorkerService = "KIVHostStreamWorker";
// Pin of such a folder: the checks of Pin, with the worker's passage entry set aside before the
// access rules (any other entry of the worker is judged as before).
Result<platform::PinnedHandle> PinPassedFolder(const Environment& env, const std::string& path, bool immutable,
                                               std::string_view owner_sid);

// The access rules of a pinned object, over its descriptor as read.
Status ValidateDescriptor(const platform::SecurityDescriptor& sd, bool immutable, std::string_view owner_sid);
Status ValidateACL(const Environment& env, const platform::PinnedHandle& handle, bool immutable,
                   std::string_view owner_sid);

// Pins root, root/a, root/a/b, ... target: folders but the last, which is a file.
Result<std::vector<platform::PinnedHandle>> PinnedNamespace(const Environment& env, const std::string& root,
                                                            const std::string& target, bool immutable,
                                                            std::string_view owner_sid, int index = -1);

Status RequireMaintenanceToken(const platform::TokenFacts& token);
Status RequireMaintenanceToken(const Environment& env);

// Writes bytes to path through a new temporary file with the admin-readable descriptor, moved
// over the target and read back.
Status PublishAdminFile(const Environment& env, const std::string& path, ByteView bytes);

// ---- The package ------------------------------------------------------------------------------

bool ValidPackagePath(std::string_view path);
bool ValidPackageID(std::string_view id);
bool StreamEncoderPayload(std::string_view lower_path);
bool StreamOSModule(std::string_view name);
Status ValidatePackagePolicy(const PayloadManifest& manifest, const Installed& installed);
// The libraries a PE image imports directly, in directory order.
Result<std::vector<std::string>> StreamPEImports(ByteView image);
// The folders whose libraries a Stream program may need from the system: the dynamic loader's
// own default search folders for x86-64 programs. Folders that only the loader's configuration
// file adds (/usr/local/lib and the like) are left out: what they hold is the machine's, not the
// system's.
inline constexpr std::array<std::string_view, 6> kStreamSystemLibraryFolders = {
    "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib"};
// True when name is a plain library name (no '/') that one of folders holds as a regular file or
// a symbolic link to one, the folder named and the one the file is in owned by root and writable
// by neither group nor others, the file likewise: the Linux counterpart of an OS module.
bool StreamSystemLibrary(std::string_view name, const std::vector<std::string>& folders);
bool StreamSystemLibrary(std::string_view name);
// The fixed content of shadow/openssl.cnf that the package builder places there (75 bytes).
inline constexpr std::string_view kShadowOpenSSLConfig =
    "# Host configuration: WinPR loads the default and legacy providers itself.\n";

// The opened package. Launchers take it as the package they start members of
// (machineservice::LaunchPackage).
class Package final : public machineservice::LaunchPackage {
 public:
  Package() = default;
  Package(Package&&) noexcept = default;
  Package& operator=(Package&&) noexcept = default;
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;
  ~Package() override { Close(); }

  const Roots& roots() const { return roots_; }
  const Installed& installed() const { return installed_; }
  const PayloadManifest& manifest() const { return manifest_; }
  const std::string& Directory() const override { return directory_; }
  const std::vector<platform::PinnedHandle>& held() const { return held_; }
  // The environment the package was opened in; null for a package that was never opened.
  const Environment* environment() const { return env_.get(); }
  bool holds_lifetime() const { return lifetime_.valid(); }
  bool exclusive() const { return exclusive_; }

  // Nil when the member is a valid package path opened while verifying the package; else the
  // boundary refusal.
  Status RequireMember(std::string_view member) const override;
  // The held handle of a member, rechecked against its name; null when it holds none.
  const platform::PinnedHandle* Member(std::string_view member) const override;
  // The held handle of the package folder, rechecked against its name; null when it holds none.
  const platform::PinnedHandle* Folder() const override;

  Status TakeLifetime(bool exclusive);
  // Unlocks the lifetime lock's byte and closes its file; afterwards the package holds no
  // lifetime file and is not exclusive, whatever failed. Both failures come back joined; none
  // without a held lifetime file.
  Status ReleaseLifetime();
  Status PublishSelection(const Installed& next);
  // Publishes the installed record as maintenance/previous.json of the install root (the record
  // of the package that was current before the upgrade).
  Status PreservePrevious() const;

  // Releases the lifetime lock, then closes every held handle. Safe to call twice.
  void Close();

 private:
  friend Result<Package> OpenPackage(const Environment&, const std::string&, bool);
  friend Status VerifyInventory(const Package&);
  friend Status VerifyStreamClosure(const Package&);
  const platform::PinnedHandle* HeldFolder() const;  // not rechecked
  std::shared_ptr<const Environment> env_;
  Roots roots_;
  Installed installed_;
  PayloadManifest manifest_;
  std::string directory_;
  std::vector<platform::PinnedHandle> held_;
  platform::PinnedHandle lifetime_;
  bool exclusive_ = false;
};

// Opens the package the pointer (relative to the install root) selects.
Result<Package> OpenPackage(const Environment& env, const std::string& pointer, bool lifetime);
Result<Package> OpenMaintenancePackage(const Environment& env);
Result<Package> OpenPreviousPackage(const Environment& env);
// The staged package: the one maintenance/pending/installed.json selects. Needs a maintenance
// token.
Result<Package> OpenStagedPackage(const Environment& env);
Status VerifyInventory(const Package& package);
Status VerifyStreamClosure(const Package& package);

// The OFF policy for a freshly installed package.
Result<Policy> PackagePolicyOFF(const Policy& base, const Installed& installed);

// The publisher check of one open file, errors marked with the stream boundary where they are
// authentication failures.
Status VerifyPublisherFile(const Environment& env, const platform::PinnedHandle& file,
                           const platform::PinnedHandle* signature);

// The publisher check of a program image by its path, just before it is trusted: the image is
// opened without following links and must be a single-link regular file whose final path is the
// path; a non-PE image is checked against its detached signature "<path>.p7s", opened the same
// way. Returns the held image, so that what is read or run afterwards is the object that was
// checked. Weaker than on Windows, where the open shares reading only: nothing here stops the
// file's owner from writing to it while it is held, so a caller that depends on its exact bytes
// reads them once through the handle and checks their digest.
Result<platform::PinnedHandle> VerifyPublisher(const Environment& env, const std::string& path);

// The publisher check of an image the caller pinned under the custody rules of an immutable
// file (Pin); a non-PE image's detached signature is pinned under the same rules.
Status VerifyPinnedPublisher(const Environment& env, const platform::PinnedHandle& image);

}  // namespace kiv::host::custody
