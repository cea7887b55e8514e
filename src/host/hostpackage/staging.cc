#include "host/hostpackage/staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "base/encoding/casefold.h"
#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "platform/files/files.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::hostpackage {

const Error& ErrLauncherDiffers() {
  static const Error err = Error::New("existing package launcher differs");
  return err;
}
const Error& ErrDowngrade() {
  static const Error err = Error::New("downgrade refused");
  return err;
}
const Error& ErrEntryTooLarge() {
  static const Error err = Error::New("entry too large");
  return err;
}

// The names in a folder, sorted.
Result<std::vector<std::string>> SortedNames(const std::string& folder) {
  Result<platform::FolderReader> reader = platform::FolderReader::Open(folder);
  if (!reader) return Fail(reader.error());
  std::vector<std::string> names;
  while (std::optional<std::string> n = reader->Next()) names.push_back(*n);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

constexpr size_t kMaxRootEntry = 268435456;

// Writes all of bytes to fd.
Status WriteAll(int fd, ByteView bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(platform::ErrnoError("write " + path, errno));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

std::string SourceFolder(const Setting& setting) {
  size_t slash = setting.program.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return setting.program.substr(0, slash);
}

Status checkedTreeObject(const std::string& path, std::string_view sid, std::vector<PinnedHandle>& handles,
                         std::vector<std::string>& paths, bool top) {
  Result<platform::EntryInfo> entry = platform::EntryOf(path);
  if (!entry) {
    if (IsNotFound(entry.error())) return Ok();
    return Fail(entry.error());
  }
  const bool folder = entry->kind == platform::EntryKind::kFolder;
  Result<PinnedHandle> h = openObject(path, sid, folder, folder && top, false);
  if (!h) return Fail(h.error());
  handles.push_back(std::move(*h));
  if (folder) {
    Result<std::vector<std::string>> names = SortedNames(path);
    if (!names) return Fail(names.error());
    for (const std::string& name : *names) {
      if (encoding::AsciiFold(name).rfind("activation-", 0) == 0) return Fail(ErrActivationEvidence());
    }
    for (const std::string& name : *names) {
      if (Status s = checkedTreeObject(path + "/" + name, sid, handles, paths, false); !s) return s;
    }
  }
  paths.push_back(path);
  return Ok();
}

Status removeCheckedTree(const std::string& path, std::string_view sid) {
  std::vector<PinnedHandle> handles;
  std::vector<std::string> paths;
  if (Status s = checkedTreeObject(path, sid, handles, paths, true); !s) return s;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The handles are in the walk's order (a folder before its contents); paths children first.
    Result<platform::EntryInfo> entry = platform::EntryOf(paths[i]);
    if (!entry) return Fail(entry.error());
    Status removed = entry->kind == platform::EntryKind::kFolder ? platform::RemoveFolder(paths[i])
                                                                  : platform::RemoveFile(paths[i]);
    if (!removed) return removed;
  }
  return Ok();
}

Status copyPrivateFile(const std::string& source, const std::string& destination, std::string_view expected,
                       std::string_view sid) {
  if (Status s = inspectAncestors(source, sid); !s) return s;
  Result<PinnedHandle> from = openObject(source, sid, false, false, false);
  if (!from) return Fail(from.error());
  Result<std::string> digest = fileDigest(from->fd());
  if (!digest || (!expected.empty() && *digest != expected)) return Fail(ErrPackageIncomplete());
  durable::MarkStep("source-digested " + source);
  Result<durable::UniqueFd> to = NewPrivateFile(destination);
  if (!to) return Fail(to.error());
  std::vector<Error> errors;
  // The private descriptor grants the user every right, running the file included: a program
  // (one its owner may run) keeps the right to be run.
  struct stat st {};
  if (fstat(from->fd(), &st) != 0) {
    errors.push_back(platform::ErrnoError("read attributes " + source, errno));
  } else if ((st.st_mode & S_IXUSR) != 0 && fchmod(to->get(), 0700) != 0) {
    errors.push_back(platform::ErrnoError("set mode " + destination, errno));
  }
  // A held file can still be written by its owner here (there is no read-only sharing), so the
  // bytes copied are hashed again: a copy that is not the file checked is refused.
  crypto::Sha256Hasher copied;
  std::array<std::byte, 64 * 1024> buffer{};
  uint64_t offset = 0;
  while (errors.empty()) {
    Result<size_t> n = platform::ReadAt(from->fd(), offset, buffer, source);
    if (!n) {
      errors.push_back(n.error());
      break;
    }
    if (*n == 0) break;
    copied.Update(ByteView(buffer.data(), *n));
    if (Status w = WriteAll(to->get(), ByteView(buffer.data(), *n), destination); !w) {
      errors.push_back(w.error());
      break;
    }
    offset += *n;
  }
  if (errors.empty()) {
    crypto::Sha256Digest d = copied.Digest();
    if (encoding::HexEncode(ByteView(d.data(), d.size())) != *digest) errors.push_back(ErrPackageIncomplete());
  }
  if (Status s = durable::SyncClose(std::move(*to), destination, platform::ErrnoError); !s) errors.push_back(s.error());
  if (!errors.empty()) return Fail(errors.size() == 1 ? errors[0] : Error::Join(std::move(errors)));
  return Ok();
}

Status replaceEntry(const std::string& root, std::string_view name, const std::string& source, std::string_view sid) {
  const std::string target = root + "/" + std::string(name);
  Result<PinnedHandle> existing = openObject(target, sid, false, false, false);
  if (!existing && !IsNotFound(existing.error())) return Fail(existing.error());
  const std::string pending = target + ".pending";
  Result<PinnedHandle> left = openObject(pending, sid, false, true, false);
  if (left) {
    if (Status s = platform::RemoveFile(pending); !s) return s;
  } else if (!IsNotFound(left.error())) {
    return Fail(left.error());
  }
  if (Status s = copyPrivateFile(source, pending, "", sid); !s) return s;
  if (Status s = durable::ReplaceWriteThrough(pending, target, platform::ErrnoError); !s) return s;
  durable::MarkStep("entry-replaced " + std::string(name));
  return Ok();
}

namespace {

// The intermediate folders of a manifest path inside the staging folder.
Status EnsureIntermediate(const std::string& staging, const std::string& entry, std::string_view sid) {
  size_t slash = entry.find('/');
  while (slash != std::string::npos) {
    if (Result<PinnedHandle> h = ensurePrivateDir(staging + "/" + entry.substr(0, slash), sid); !h) return Fail(h.error());
    slash = entry.find('/', slash + 1);
  }
  return Ok();
}

}  // namespace

Status SyncFolders(const std::string& folder) {
  Result<std::vector<std::string>> names = SortedNames(folder);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    Result<platform::EntryInfo> entry = platform::EntryOf(folder + "/" + name);
    if (!entry) return Fail(entry.error());
    if (entry->kind == platform::EntryKind::kFolder) {
      if (Status s = SyncFolders(folder + "/" + name); !s) return s;
    }
  }
  return durable::SyncEntry(folder, true, platform::ErrnoError);
}

namespace {

Status SameLauncher(const std::string& source, const std::string& packaged, std::string_view sid) {
  Result<PinnedHandle> a = openObject(source, sid, false, false, false);
  if (!a) return Fail(a.error());
  Result<PinnedHandle> b = openObject(packaged, sid, false, true, false);
  if (!b) return Fail(b.error());
  Result<std::string> da = fileDigest(a->fd());
  if (!da) return Fail(da.error());
  Result<std::string> db = fileDigest(b->fd());
  if (!db) return Fail(db.error());
  if (*da != *db) return Fail(ErrLauncherDiffers());
  return Ok();
}

}  // namespace

Status stagePreview(const Setting& setting, const std::string& root, std::string_view sid) {
  const std::string& token = setting.build.packageToken;
  if (!ValidPackageToken(token)) return Fail(ErrPackageIncomplete());
  const std::string source = SourceFolder(setting);
  const std::string bundle = root + "/bin/" + token;
  Result<bool> exists = durable::EntryExists(bundle, platform::ErrnoError);
  if (!exists) return Fail(exists.error());
  if (*exists) {
    std::vector<PinnedHandle> held;
    if (Status s = verifyInstalledPayload(setting, bundle, sid, held); !s) return s;
    return SameLauncher(source + "/" + std::string(kLauncherProgram), bundle + "/" + std::string(kLauncherProgram), sid);
  }
  Result<Manifest> files = manifest(setting.build);
  if (!files) return Fail(files.error());
  {
    Result<PinnedHandle> self = openObject(setting.program, sid, false, false, false);
    if (!self) return Fail(self.error());
    Result<std::string> digest = fileDigest(self->fd());
    if (!digest) return Fail(digest.error());
    (*files)[std::string(kManagerProgram)] = *digest;
  }
  (*files)[std::string(kLauncherProgram)] = "";
  const std::string staging = bundle + ".staging";
  if (Status s = removeCheckedTree(staging, sid); !s) return s;
  Result<PinnedHandle> folder = NewPrivateFolder(staging, sid);
  if (!folder) return Fail(folder.error());
  durable::MarkStep("staging-created");
  for (const auto& [entry, digest] : *files) {
    if (Status s = EnsureIntermediate(staging, entry, sid); !s) return s;
    if (Status s = copyPrivateFile(source + "/" + entry, staging + "/" + entry, digest, sid); !s) return s;
    durable::MarkStep("copied " + entry);
  }
  if (Status s = SyncFolders(staging); !s) return s;
  folder->Close();
  if (Status s = durable::RenameNoReplace(staging, bundle, platform::ErrnoError); !s) return s;
  if (Status s = durable::SyncFolder(root + "/bin", platform::ErrnoError); !s) return s;
  durable::MarkStep("staged");
  return Ok();
}

namespace {

struct Backup {
  std::string name;
  std::optional<Bytes> content;  // nullopt: the entry was missing
};

}  // namespace

Status activatePreview(const Setting& setting, const std::string& root, std::string_view sid) {
  if (!ValidPreviewVersion(setting.build.previewVersion)) return Fail(ErrInvalidVersion());
  Result<installedPackage> installed = readInstalled(root, sid);
  if (!installed && !IsNotFound(installed.error())) return Fail(installed.error());
  if (installed) {
    Result<int> order = comparePreviewVersions(installed->Version, setting.build.previewVersion);
    if (!order) return Fail(order.error());
    if (installed->PackageID != setting.build.packageToken && *order > 0) return Fail(ErrDowngrade());
  }
  if (Status s = stagePreview(setting, root, sid); !s) return s;

  std::vector<Backup> backups;
  for (std::string_view name : {kLauncherProgram, kUninstallProgram, kInstalledRecord}) {
    Backup b{std::string(name), std::nullopt};
    Result<PinnedHandle> h = openObject(root + "/" + b.name, sid, false, true, false);
    if (h) {
      Result<Bytes> bytes = h->ReadPrefix(kMaxRootEntry);
      if (!bytes || bytes->size() >= kMaxRootEntry) return Fail(ErrEntryTooLarge());
      b.content = std::move(*bytes);
    } else if (!IsNotFound(h.error())) {
      return Fail(h.error());
    }
    backups.push_back(std::move(b));
  }

  const std::string source = SourceFolder(setting);
  storage record;
  record.state = root;
  record.root = root;
  record.self = std::string(sid);
  Status done = replaceEntry(root, kLauncherProgram, source + "/" + std::string(kLauncherProgram), sid);
  if (done) done = replaceEntry(root, kUninstallProgram, source + "/" + std::string(kUninstallProgram), sid);
  if (done) {
    const std::string text = InstalledRecordText(setting.build);
    done = record.publish(kInstalledRecord, ByteView(reinterpret_cast<const std::byte*>(text.data()), text.size()), true);
    if (done) durable::MarkStep("record-published");
  }
  if (done) return Ok();

  std::vector<Error> errors{done.error()};
  for (const Backup& b : backups) {
    Status undone = b.content ? record.publish(b.name, *b.content, true)
                              : platform::RemoveFileIfPresent(root + "/" + b.name);
    if (!undone) errors.push_back(undone.error());
  }
  if (errors.size() == 1) return Fail(errors[0]);
  return Fail(Error::Join(std::move(errors)));
}

}  // namespace kiv::host::hostpackage
