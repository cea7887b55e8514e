// The way back from an interrupted replace of installation.json: the current record always wins,
// the backup is only checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/durable/durable.h"
#include "clients/selfupdate/store.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::selfupdate {

namespace pf = vault::privatefile;
namespace uf = p2p::updatefeed;

namespace {

Error SystemError(std::string_view what) { return Error::New(std::string(what) + ": " + std::strerror(errno)); }

// A record loaded strictly: read as a private file, decoded canonically and valid.
Result<Installation> Load(const std::string& path, std::string_view publisher_id) {
  Result<Secret> bytes = pf::ReadPrivateFile(path, kMaxInstallationBytes);
  if (!bytes) return Fail(bytes.error());
  const ByteView view = bytes->View();
  Result<Installation> record = Decode(std::string_view(reinterpret_cast<const char*>(view.data()), view.size()));
  if (!record) return Fail(record.error());
  if (Status s = Validate(*record, publisher_id); !s) return Fail(s.error());
  return record;
}

// Whether the backup is only a second name of the record itself: the private-file layer names
// the old content as the backup before it renames the new file over the record, so a writer
// that ended between the two leaves one file under both names. Its content is the record's.
bool SecondName(const std::string& path, const std::string& backup) {
  struct stat a {}, b {};
  return ::lstat(path.c_str(), &a) == 0 && ::lstat(backup.c_str(), &b) == 0 && S_ISREG(a.st_mode) &&
         S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Status Store::RepairPrevious(const Context& ctx, const std::string& data_root, const RestoreFunc& restore) {
  if (!restore) return Fail(uf::ErrStateCorrupt());
  const std::string path = InstallationPath();
  const std::string backup = durable::BackupPath(path);
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(SystemError("inspect " + backup));
  }
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(path);
  if (!lease) return Fail(lease.error());
  Status result = [&]() -> Status {
    if (Status s = ctx.Check(); !s) return s;
    Result<Installation> previous = SecondName(path, backup) ? Load(path, publisher_id_) : Load(backup, publisher_id_);
    if (!previous) return Fail(Error::Join({uf::ErrStateCorrupt(), previous.error()}));
    Result<Installation> current = Load(path, publisher_id_);
    if (!current) return Fail(Error::Join({uf::ErrStateCorrupt(), current.error()}));
    if (previous->DataRoot != data_root || current->DataRoot != data_root) return Fail(uf::ErrStateCorrupt());
    if (Status s = uf::ValidateStateTransition(previous->State, current->State); !s) return s;
    Selection designated = current->Active;
    if (current->Pending) {
      designated = current->State.floors == current->Pending->Before ? current->Pending->Old : current->Pending->New;
    }
    if (Status s = restore(ctx, designated); !s) return s;
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(SystemError("open " + path));
    std::vector<Error> failures;
    if (::fsync(fd) != 0) failures.push_back(SystemError("flush " + path));
    if (::close(fd) != 0) failures.push_back(SystemError("close " + path));
    if (!failures.empty()) return Fail(Error::Join(std::move(failures)));
    if (Status s = pf::RemoveBackup(path); !s) return s;
    return Ok();
  }();
  (void)lease->Close();
  if (!result) return result;
  Result<Installation> readable = ReadValid();
  if (!readable) return Fail(readable.error());
  return Ok();
}

}  // namespace kiv::clients::selfupdate
