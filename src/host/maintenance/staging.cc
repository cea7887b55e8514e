#include "host/maintenance/staging.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/custody/custody.h"
#include "host/machineservice/refusal.h"
#include "p2p/updatefeed/feed.h"
#include "platform/process/process.h"
#include "platform/process/spawn.h"

namespace kiv::host::maintenance {

namespace {

using machineservice::ErrAuthorityRefused;

Status Refused() { return Fail(ErrAuthorityRefused()); }

Error ErrnoText(std::string_view what, int err) { return Error::New(std::string(what) + ": " + std::strerror(err)); }

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Closes the closer on every way out.
struct Unpin {
  MutationCloser closer;
  ~Unpin() {
    if (closer) closer();
  }
};

}  // namespace

InstallerRun RunInstallerProgram(const Context& ctx, const std::string& system_folder,
                                 const std::vector<std::string>& args) {
  InstallerRun run;
  const std::string image = system_folder + "/" + std::string(kInstallerImage);
  durable::UniqueFd folder_fd(::open(system_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) {
    run.error = ErrnoText("open " + system_folder, errno);
    return run;
  }
  platform::SpawnSpec spec;
  // By its path, as the system folder's own program: exec resolves it there.
  spec.image_path = image;
  spec.argv.push_back(image);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {"SystemRoot=" + ParentOf(system_folder)};
  spec.cwd_fd = folder_fd.get();
  spec.discard_output = true;
  Result<platform::SpawnedChild> child = platform::Spawn(spec);
  if (!child) {
    run.error = child.error();
    return run;
  }
  const pid_t pid = child->pid();
  Result<platform::Process> process = platform::Process::OpenChild(pid);
  if (!process) {
    platform::KillChild(pid);
    platform::ReapChild(pid);
    run.error = process.error();
    return run;
  }
  if (Status started = child->WaitExec(ctx, "installer"); !started) {
    (void)process->Signal(SIGKILL);
    platform::ReapChild(pid);
    run.error = started.error();
    return run;
  }
  if (Status waited = process->WaitExit(ctx); !waited) {
    (void)process->Signal(SIGKILL);
    platform::ReapChild(pid);
    run.error = waited.error();
    return run;
  }
  // Ended: its pid still names it until this wait reaps it.
  Result<int> status = platform::WaitChild(pid);
  if (!status) {
    run.error = Error::Wrap("wait for the installer: ", status.error());
    return run;
  }
  if (WIFEXITED(*status)) {
    run.exit_status = InstallerExitStatus(WEXITSTATUS(*status));
    if (WEXITSTATUS(*status) != 0) run.error = Error::New("exit status " + std::to_string(*run.exit_status));
  } else {
    run.error = Error::New("installer ended by signal " + std::to_string(WTERMSIG(*status)));
  }
  return run;
}

int InstallerExitStatus(int exit_byte) {
  // The low bytes of the two restart statuses.
  if (exit_byte == (kInstallerRestartStarted & 0xff)) return kInstallerRestartStarted;
  if (exit_byte == (kInstallerRestartRequired & 0xff)) return kInstallerRestartRequired;
  return exit_byte;
}

Status MSICommandResult(const InstallerRun& run) {
  if (!run.error) return Ok();
  if (run.exit_status && (*run.exit_status == 0 || *run.exit_status == kInstallerRestartStarted ||
                          *run.exit_status == kInstallerRestartRequired)) {
    return Ok();
  }
  return Fail(*run.error);
}

Result<AcquisitionInstaller> openAcquisitionMSI(const std::string& path) {
  // O_PATH with O_NOFOLLOW opens a link itself, as the reparse point is opened; it is refused
  // below. O_NONBLOCK keeps a FIFO from holding the open.
  durable::UniqueFd probe(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!probe.valid()) return Fail(ErrnoText("open " + path, errno));
  struct stat st {};
  if (::fstat(probe.get(), &st) != 0) return Fail(ErrnoText("stat " + path, errno));
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || st.st_nlink != 1) return Fail(ErrAuthorityRefused());
  // Reopen the very object for reading through its descriptor.
  const std::string self = "/proc/self/fd/" + std::to_string(probe.get());
  durable::UniqueFd file(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return Fail(ErrnoText("open " + path, errno));
  struct stat again {};
  if (::fstat(file.get(), &again) != 0) return Fail(ErrnoText("stat " + path, errno));
  if (again.st_dev != st.st_dev || again.st_ino != st.st_ino || again.st_nlink != 1) return Fail(ErrAuthorityRefused());
  AcquisitionInstaller out;
  out.file = std::move(file);
  out.size = static_cast<uint64_t>(again.st_size);
  out.path = path;
  return out;
}

Result<AcquisitionInstaller> SelectAcquisitionMSI(StagingHost& host) {
  if (!host.RequireMaintenanceToken()) return Fail(ErrAuthorityRefused());
  std::optional<std::string> chosen = host.ChooseFile(FileDialog{});
  if (!chosen) return Fail(ErrAuthorityRefused());
  return openAcquisitionMSI(*chosen);
}

Status StageRetainedMSI(StagingHost& host, const Context& ctx, const OpenedPackage* package,
                        const AcquisitionInstaller* file, const SignedIdentity& identity) {
  if (!host.RequireMaintenanceToken() || package == nullptr || file == nullptr || !file->file.valid()) {
    return Refused();
  }
  if (Status s = host.ReadStageLayout(*file, identity); !s) return s;
  // The package id names an entry of the scratch folder.
  if (!custody::ValidPackageID(identity.PackageID)) return Refused();
  const std::string scratch = package->InstallRoot() + "/maintenance/scratch";
  if (Status s = host.CreateAdminDirectory(scratch, kScratchSDDL); !s) return s;
  Result<MutationCloser> pin = host.PinDirectory(scratch);
  if (!pin) return Fail(pin.error());
  Unpin unpin{std::move(*pin)};
  Result<bool> exists = host.EntryExists(scratch + "/" + identity.PackageID);
  if (!exists || *exists) return Refused();
  return MSICommandResult(host.RunInstaller(ctx, {"/i", file->path, "/qn", "/norestart"}));
}

Result<StagedMSI> StageSignedMSI(StagingHost& host, const OpenedPackage* package) {
  if (!host.RequireMaintenanceToken()) return Fail(ErrAuthorityRefused());
  Result<AcquisitionInstaller> chosen = SelectAcquisitionMSI(host);
  if (!chosen) return Fail(chosen.error());
  // The file closes with `chosen` on every way out but success, where it is handed back.
  Result<Bytes> identity_bytes = host.VerifyMSI(Context::Background(), kStageLogicalName, *chosen);
  if (!identity_bytes) return Fail(identity_bytes.error());
  Result<SignedIdentity> identity = host.ParseIdentity(*identity_bytes);
  if (!identity) return Fail(identity.error());
  if (Status s = StageRetainedMSI(host, Context::Background(), package, &*chosen, *identity); !s) {
    return Fail(s.error());
  }
  return StagedMSI{std::move(*chosen), std::move(*identity)};
}

Result<SignedIdentity> ParseHostIdentity(ByteView bytes, std::string_view publisher_id) {
  Result<p2p::updatefeed::SignedIdentity> parsed = p2p::updatefeed::ParseIdentity(bytes, publisher_id);
  if (!parsed) return Fail(parsed.error());
  return SignedIdentity{parsed->release.package_id, std::move(parsed->release), std::move(parsed->files)};
}

std::optional<std::string> ManifestDigest(const std::vector<custody::InventoryEntry>& files) {
  std::optional<std::string> digest;
  for (const custody::InventoryEntry& entry : files) {
    if (entry.name == "manifest.json") digest = entry.sha256;
  }
  return digest;
}

}  // namespace kiv::host::maintenance
