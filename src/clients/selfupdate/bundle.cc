#include "clients/selfupdate/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/selfupdate/store.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/pe/pe.h"

namespace kiv::clients::selfupdate {

namespace pf = vault::privatefile;
namespace uf = p2p::updatefeed;

namespace {

Error Mismatch() { return uf::ErrPackageMismatch(); }
Error Sys(std::string_view what, int err) { return Error::New(std::string(what) + ": " + std::strerror(err)); }

}  // namespace

Result<size_t> HeldFileReader::operator()(int64_t offset, std::span<std::byte> out) const {
  if (offset < 0) return Fail(Mismatch());
  ssize_t n = ::pread(fd, out.data(), out.size(), offset);
  if (n < 0) return Fail(Sys("read", errno));
  return static_cast<size_t>(n);
}

const uf::File* DetachedSignatureOf(const uf::File& file) {
  const HeldFileReader* held = file.Reader.target<HeldFileReader>();
  return held != nullptr ? held->signature.get() : nullptr;
}

namespace {

uf::FileReader PinnedReader(int fd) { return HeldFileReader{fd, nullptr}; }

Result<uint64_t> SizeOf(const platform::PinnedHandle& h) {
  Result<platform::PinnedInfo> info = h.Info();
  if (!info) return Fail(info.error());
  return info->size;
}

// Reads a pinned file whole from offset 0; the count read and the error of a failed read.
struct Scan {
  uint64_t read = 0;
  Status status;
};
Scan ScanFile(int fd, const std::function<void(ByteView)>& sink) {
  Scan out;
  std::vector<std::byte> buf(1 << 16);
  while (true) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(out.read));
    if (n < 0) {
      out.status = Fail(Sys("read", errno));
      return out;
    }
    if (n == 0) return out;
    sink(ByteView(buf.data(), static_cast<size_t>(n)));
    out.read += static_cast<uint64_t>(n);
  }
}

// The payload's primary program and its partial file are private program files, which the
// launcher executes; every other file of a version folder is a private data file.
bool ProgramFile(const std::string& path) {
  const std::string program(kPrimaryProgram);
  return path.ends_with("/" + std::string(kPayloadFolder) + "/" + program) ||
         path.ends_with("/payload-" + program + ".part");
}

Result<platform::PinnedHandle> PinCached(Disk& disk, const std::string& path) {
  return ProgramFile(path) ? disk.PinProgram(path) : disk.PinFile(path);
}

// Removes the file `pinned` checked (a missing one is success).
Status RemovePinned(Result<platform::PinnedHandle> pinned, const std::string& path) {
  if (!pinned) {
    if (Is(pinned.error(), pf::ErrNotFound())) return Ok();
    return Fail(pinned.error());
  }
  pinned->Close();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Sys("delete " + path, errno));
  return Ok();
}

// Removes a cached file only when it is a private regular file (a missing one is success).
Status DiscardCache(Disk& disk, const std::string& path) { return RemovePinned(PinCached(disk, path), path); }

// The same for a partial file, which is checked only when something stands at its name. A partial
// file is never read nor run, only removed: the program's may be a private data file too (as an
// open killed while extracting it left it before programs were staged executable).
Status CleanPartial(Disk& disk, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Sys("inspect " + path, errno));
  }
  if (ProgramFile(path) && (st.st_mode & 07777) == 0600) return RemovePinned(disk.PinFile(path), path);
  return DiscardCache(disk, path);
}

// Flush and close of a written file, their failures joined (the durable writes' own steps, so a
// crash test ends the reader on both sides of the flush).
Status SyncAndClose(durable::UniqueFd file, const std::string& path) { return durable::SyncClose(std::move(file), path); }

Status WriteAll(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Sys("write", errno));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

struct Entry {
  zip_uint64_t index = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
};

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

bool IsFolderEntryMode(zip_t* z, zip_uint64_t i, bool& special) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  special = false;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attributes) != 0) {
    special = true;
    return false;
  }
  if (opsys == ZIP_OPSYS_UNIX) {
    const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
    if (type == S_IFDIR) return true;
    special = type != 0 && type != S_IFREG;
  }
  return false;
}

// The entry count the archive's end record states, read through the pinned file before the
// archive reader builds its directory: that reader keeps a record for every entry the directory
// holds (about a kilobyte each), so an artifact of a few hundred megabytes of empty entries would
// cost gigabytes before the count is checked. The end record is the last "PK\5\6" whose
// comment reaches exactly the end of the file; a count of 0xFFFF defers to the ZIP64 end record
// its locator names. None when no such record is found: the archive reader then decides.
std::optional<uint64_t> StatedEntryCount(int fd, uint64_t size) {
  constexpr uint64_t kEnd = 22, kLocator = 20, kMaxComment = 0xFFFF;
  if (size < kEnd) return std::nullopt;
  const uint64_t tail_size = std::min<uint64_t>(size, kEnd + kMaxComment + kLocator);
  std::vector<unsigned char> tail(static_cast<size_t>(tail_size));
  const ssize_t got = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail_size));
  if (got != static_cast<ssize_t>(tail.size())) return std::nullopt;
  auto u16 = [](const unsigned char* p) { return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8; };
  auto u32 = [&](const unsigned char* p) { return u16(p) | u16(p + 2) << 16; };
  auto u64 = [&](const unsigned char* p) { return u32(p) | u32(p + 4) << 32; };
  for (uint64_t at = tail_size - kEnd + 1; at-- > 0;) {
    const unsigned char* end = tail.data() + at;
    if (std::memcmp(end, "PK\x05\x06", 4) != 0 || at + kEnd + u16(end + 20) != tail_size) continue;
    const uint64_t count = u16(end + 10);
    if (count != 0xFFFF) return count;
    // ZIP64: the locator just before the end record names the ZIP64 end record.
    if (at < kLocator || std::memcmp(end - kLocator, "PK\x06\x07", 4) != 0) return std::nullopt;
    const uint64_t record = u64(end - kLocator + 8);
    unsigned char zip64[56];
    if (record > size || size - record < sizeof(zip64) ||
        ::pread(fd, zip64, sizeof(zip64), static_cast<off_t>(record)) != static_cast<ssize_t>(sizeof(zip64)) ||
        std::memcmp(zip64, "PK\x06\x06", 4) != 0) {
      return std::nullopt;
    }
    return u64(zip64 + 32);
  }
  return std::nullopt;
}

// The archive's files by name (the folder prefix removed, case kept), after every layout rule.
Result<std::map<std::string, Entry>> ArchiveEntries(zip_t* z) {
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 1 || count > static_cast<zip_int64_t>(kMaxBundleEntries)) return Fail(Mismatch());
  std::map<std::string, Entry> files;
  std::set<std::string> folded;
  bool flat = false, foldered = false, folder_entry = false;
  int64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) return Fail(Mismatch());
    std::string name = st.name;
    bool special = false;
    const bool dir_mode = IsFolderEntryMode(z, index, special);
    if (special) return Fail(Mismatch());
    if (!name.empty() && name.back() == '/') {
      // The one folder entry allowed; it shares the name set under the key "directory".
      if (name != kArchiveFolderPrefix || folder_entry) return Fail(Mismatch());
      if (!folded.insert("directory").second) return Fail(Mismatch());
      folder_entry = true;
      foldered = true;
      continue;
    }
    if (dir_mode) return Fail(Mismatch());
    if (name.rfind(kArchiveFolderPrefix, 0) == 0) {
      name = name.substr(kArchiveFolderPrefix.size());
      foldered = true;
    } else {
      flat = true;
    }
    if (!FlatName(name)) return Fail(Mismatch());
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!folded.insert(lower).second) return Fail(Mismatch());
    const bool sized = (st.valid & ZIP_STAT_SIZE) != 0 && (st.valid & ZIP_STAT_COMP_METHOD) != 0 &&
                       (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && (st.valid & ZIP_STAT_CRC) != 0;
    if (!sized || st.size < 1 || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) ||
        st.encryption_method != ZIP_EM_NONE) {
      return Fail(Mismatch());
    }
    if (st.size > static_cast<zip_uint64_t>(kMaxExpandedBytes - total)) return Fail(Mismatch());
    total += static_cast<int64_t>(st.size);
    files[name] = Entry{index, st.size, st.crc};
  }
  if ((flat && foldered) || files.empty() || files.size() > kMaxBundleFiles || files.count(std::string(kPrimaryProgram)) == 0) {
    return Fail(Mismatch());
  }
  return files;
}

// One entry into a new private file: at most its size plus one byte, the context checked before
// each read; the output removed on any failure.
Status Extract(const Context& ctx, Disk& disk, zip_t* z, const Entry& entry, const std::string& out_path) {
  zip_file_t* in = zip_fopen_index(z, entry.index, 0);
  if (in == nullptr) return Fail(Mismatch());
  Result<durable::UniqueFd> out = ProgramFile(out_path) ? disk.CreateProgram(out_path) : disk.Create(out_path);
  if (!out) {
    zip_fclose(in);
    return Fail(out.error());
  }
  std::vector<Error> failures;
  uint64_t copied = 0;
  std::vector<char> buf(1 << 16);
  while (copied <= entry.size) {
    if (Status s = ctx.Check(); !s) {
      failures.push_back(s.error());
      break;
    }
    const uint64_t want = std::min<uint64_t>(buf.size(), entry.size + 1 - copied);
    zip_int64_t n = zip_fread(in, buf.data(), want);
    if (n < 0) {
      failures.push_back(Error::New(std::string("extract: ") + zip_strerror(z) + " " + zip_file_strerror(in)));
      break;
    }
    if (n == 0) break;
    if (Status s = WriteAll(out->get(), ByteView(reinterpret_cast<const std::byte*>(buf.data()), static_cast<size_t>(n)));
        !s) {
      failures.push_back(s.error());
      break;
    }
    copied += static_cast<uint64_t>(n);
  }
  if (failures.empty() && copied != entry.size) failures.push_back(Mismatch());
  if (Status s = SyncAndClose(std::move(*out), out_path); !s) failures.push_back(s.error());
  zip_fclose(in);
  if (!failures.empty()) {
    ::unlink(out_path.c_str());
    return Fail(failures.size() == 1 ? failures.front() : Error::Join(std::move(failures)));
  }
  return Ok();
}

}  // namespace

bool FlatName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    if (c < 32 || c > 126 || std::strchr("/\\:<>\"|?*", c) != nullptr) return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  std::string stem(name.substr(0, name.find('.')));
  if (stem.empty()) return false;
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (stem == reserved) return false;
  }
  if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && std::isdigit(static_cast<unsigned char>(stem[3]))) {
    return false;
  }
  return true;
}

Status Bundle::Close() {
  std::vector<Error> failures;
  while (!held_.empty()) {
    if (Status s = held_.back().CloseChecked(); !s) failures.push_back(s.error());
    held_.pop_back();
  }
  files_.clear();
  if (!failures.empty()) return Fail(Error::Join(std::move(failures)));
  return Ok();
}

std::string Reader::PackageDir(std::string_view id) const {
  return Root + "/" + std::string(kVersionsFolder) + "/" + std::string(id);
}

Result<std::unique_ptr<uf::Package>> Reader::Open(const Context& ctx, const uf::Artifact& artifact) {
  if (disk == nullptr || Root.empty() || Root.front() != '/' || !uf::IsDigest(artifact.sha256) || artifact.size < 1 ||
      artifact.size > kMaxArtifactBytes) {
    return Fail(Mismatch());
  }
  auto bundle = std::make_unique<Bundle>();
  const std::string version = PackageDir(artifact.sha256);
  const std::string payload = version + "/" + std::string(kPayloadFolder);
  auto absent = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  };
  const bool new_version = absent(version);
  {
    std::lock_guard<std::mutex> lock(*written_mu_);
    written_[artifact.sha256] = Written{new_version, false, {}};
  }
  for (const std::string& folder : {Root, Root + "/" + std::string(kVersionsFolder), version}) {
    Result<platform::PinnedHandle> pinned = disk->PinDirectory(folder);
    if (!pinned) return Fail(pinned.error());
    bundle->held_.push_back(std::move(*pinned));
  }
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(version + "/" + std::string(kStagingLease));
  if (!lease) return Fail(lease.error());
  Result<std::unique_ptr<uf::Package>> result = [&]() -> Result<std::unique_ptr<uf::Package>> {
    // The archive: cached, or downloaded (once more when the cached copy is wrong).
    const std::string cached = version + "/" + std::string(kBundleFile);
    const std::string partial = cached + ".part";
    std::optional<platform::PinnedHandle> archive;
    for (int pass = 0; pass < 2 && !archive; ++pass) {
      struct stat st {};
      if (::lstat(cached.c_str(), &st) != 0) {
        if (errno != ENOENT) return Fail(Sys("inspect " + cached, errno));
        if (Transport == nullptr) return Fail(Mismatch());
        if (Status s = CleanPartial(*disk, partial); !s) return Fail(s.error());
        Result<durable::UniqueFd> out = disk->Create(partial);
        if (!out) return Fail(out.error());
        int64_t written = 0;
        const int fd = out->get();
        Status got = Transport->DownloadArtifact(ctx, artifact, kMaxArtifactBytes, [&](ByteView bytes) -> Status {
          Status w = WriteAll(fd, bytes);
          if (w) written += static_cast<int64_t>(bytes.size());
          if (Progress) Progress(written);
          return w;
        });
        std::vector<Error> failures;
        if (!got) failures.push_back(got.error());
        if (Status s = SyncAndClose(std::move(*out), partial); !s) failures.push_back(s.error());
        if (failures.empty()) {
          durable::MarkStep("artifact-downloaded");
          if (Status s = disk->Publish(partial, cached); !s) {
            failures.push_back(s.error());
          } else {
            Wrote(artifact.sha256, [&](Written& w) { w.files.push_back(cached); });
          }
        }
        if (!failures.empty()) {
          ::unlink(partial.c_str());
          return Fail(failures.size() == 1 ? failures.front() : Error::Join(std::move(failures)));
        }
      }
      Result<platform::PinnedHandle> pinned = disk->PinFile(cached);
      if (!pinned) return Fail(pinned.error());
      Result<uint64_t> size = SizeOf(*pinned);
      if (!size) return Fail(size.error());
      bool good = false;
      if (*size == static_cast<uint64_t>(artifact.size)) {
        crypto::Sha256Hasher hasher;
        Scan scan = ScanFile(pinned->fd(), [&](ByteView b) { hasher.Update(b); });
        if (!scan.status) return Fail(scan.status.error());
        const crypto::Sha256Digest digest = hasher.Digest();
        good = scan.read == *size && encoding::HexEncode(digest) == artifact.sha256;
      }
      if (good) {
        archive = std::move(*pinned);
        break;
      }
      pinned->Close();
      if (Transport == nullptr || pass == 1) return Fail(Mismatch());
      if (Status s = DiscardCache(*disk, cached); !s) return Fail(s.error());
    }
    if (!archive) return Fail(Mismatch());
    const int archive_fd = archive->fd();
    bundle->artifact_ = uf::File{std::string(kBundleFile), artifact.size, PinnedReader(archive_fd)};
    bundle->held_.push_back(std::move(*archive));

    // The archive's directory, through the pinned file.
    if (std::optional<uint64_t> stated = StatedEntryCount(archive_fd, static_cast<uint64_t>(artifact.size));
        stated && (*stated < 1 || *stated > kMaxBundleEntries)) {
      return Fail(Mismatch());
    }
    int dup_fd = ::fcntl(archive_fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return Fail(Sys("dup", errno));
    if (::lseek(dup_fd, 0, SEEK_SET) != 0) {
      ::close(dup_fd);
      return Fail(Sys("seek", errno));
    }
    int zerr = 0;
    ZipPtr zip(zip_fdopen(dup_fd, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
    if (!zip) {
      ::close(dup_fd);
      return Fail(Mismatch());
    }
    Result<std::map<std::string, Entry>> entries = ArchiveEntries(zip.get());
    if (!entries) return Fail(entries.error());

    const bool new_payload = absent(payload);
    Result<platform::PinnedHandle> payload_dir = disk->PinDirectory(payload);
    if (new_payload && payload_dir) Wrote(artifact.sha256, [](Written& w) { w.payload_folder = true; });
    if (!payload_dir) return Fail(payload_dir.error());
    const int payload_fd = payload_dir->fd();
    bundle->held_.push_back(std::move(*payload_dir));

    for (const auto& [name, entry] : *entries) {
      if (Status s = ctx.Check(); !s) return Fail(s.error());
      const std::string target = payload + "/" + name;
      const std::string part = version + "/payload-" + name + ".part";
      std::optional<platform::PinnedHandle> file;
      for (int pass = 0; pass < 2 && !file; ++pass) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) {
          if (errno != ENOENT) return Fail(Sys("inspect " + target, errno));
          if (Status s = CleanPartial(*disk, part); !s) return Fail(s.error());
          if (Status s = Extract(ctx, *disk, zip.get(), entry, part); !s) return Fail(s.error());
          durable::MarkStep("payload-extracted");
          if (Status s = disk->Publish(part, target); !s) {
            ::unlink(part.c_str());
            return Fail(s.error());
          }
          Wrote(artifact.sha256, [&](Written& w) { w.files.push_back(target); });
        }
        Result<platform::PinnedHandle> pinned = PinCached(*disk, target);
        if (!pinned) return Fail(pinned.error());
        Result<uint64_t> size = SizeOf(*pinned);
        if (!size) return Fail(size.error());
        bool good = false;
        if (*size == entry.size) {
          uLong crc = crc32(0L, Z_NULL, 0);
          Scan scan = ScanFile(pinned->fd(), [&](ByteView b) {
            crc = crc32(crc, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size()));
          });
          if (!scan.status) return Fail(scan.status.error());
          good = scan.read == entry.size && static_cast<uint32_t>(crc) == entry.crc;
        }
        if (good) {
          file = std::move(*pinned);
          break;
        }
        pinned->Close();
        if (pass == 1) return Fail(Mismatch());
        if (Status s = DiscardCache(*disk, target); !s) return Fail(s.error());
      }
      if (!file) return Fail(Mismatch());
      bundle->files_.push_back(uf::File{name, static_cast<int64_t>(entry.size), PinnedReader(file->fd())});
      bundle->held_.push_back(std::move(*file));
    }
    // Each file beside which the archive holds its detached signature carries it; the primary
    // program's signature leaves the package's files unless the program is a PE image (signed
    // inside, whose packages keep every member listed).
    std::map<std::string, uf::File> signatures;
    bool primary_pe = false;
    for (const uf::File& f : bundle->files_) {
      if (f.Name.ends_with(".p7s")) signatures.emplace(f.Name, f);
      if (f.Name == kPrimaryProgram) {
        std::array<std::byte, 2> head{};
        Result<size_t> n = f.Reader(0, head);
        primary_pe = n && *n == head.size() && platform::StartsLikePE(head);
      }
    }
    std::vector<uf::File> listed_files;
    for (uf::File& f : bundle->files_) {
      if (!primary_pe && f.Name == DetachedSignatureName(kPrimaryProgram)) continue;
      if (auto sig = signatures.find(DetachedSignatureName(f.Name)); sig != signatures.end()) {
        HeldFileReader* held = f.Reader.target<HeldFileReader>();
        if (held != nullptr) held->signature = std::make_shared<const uf::File>(sig->second);
      }
      listed_files.push_back(std::move(f));
    }
    bundle->files_ = std::move(listed_files);

    // The payload folder holds exactly the archive's files, each a regular file.
    int list_fd = ::openat(payload_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return Fail(Sys("open " + payload, errno));
    DIR* dir = ::fdopendir(list_fd);
    if (dir == nullptr) {
      ::close(list_fd);
      return Fail(Sys("list " + payload, errno));
    }
    size_t listed = 0;
    bool clean = true;
    while (dirent* d = ::readdir(dir)) {
      const std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      ++listed;
      struct stat st {};
      if (entries->count(name) == 0 || ::fstatat(list_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode)) {
        clean = false;
      }
    }
    ::closedir(dir);
    if (!clean || listed != entries->size()) return Fail(Mismatch());
    return std::unique_ptr<uf::Package>(std::move(bundle));
  }();
  (void)lease->Close();
  if (!result && bundle) (void)bundle->Close();
  return result;
}

void Reader::Wrote(const std::string& id, const std::function<void(Written&)>& note) {
  std::lock_guard<std::mutex> lock(*written_mu_);
  note(written_[id]);
}

void Reader::Forget(const uf::Artifact& artifact) {
  std::lock_guard<std::mutex> lock(*written_mu_);
  written_.erase(artifact.sha256);
}

Status Reader::Discard(const uf::Artifact& artifact) {
  if (disk == nullptr || Root.empty() || Root.front() != '/' || !uf::IsDigest(artifact.sha256)) return Fail(Mismatch());
  Written written;
  {
    std::lock_guard<std::mutex> lock(*written_mu_);
    auto it = written_.find(artifact.sha256);
    if (it == written_.end()) return Ok();
    written = std::move(it->second);
    written_.erase(it);
  }
  const std::string version = PackageDir(artifact.sha256);
  const std::string lease_path = version + "/" + std::string(kStagingLease);
  std::vector<Error> failures;
  {
    Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(lease_path);
    if (!lease) return Fail(lease.error());
    for (auto file = written.files.rbegin(); file != written.files.rend(); ++file) {
      if (Status s = DiscardCache(*disk, *file); !s) failures.push_back(s.error());
    }
    const std::string payload = version + "/" + std::string(kPayloadFolder);
    if (written.payload_folder && ::rmdir(payload.c_str()) != 0 && errno != ENOENT) {
      failures.push_back(Sys("delete " + payload, errno));
    }
    // The lease's own file goes while it is still held, then the folder, which is empty now
    // unless another writer put something there.
    if (written.version_folder) (void)pf::RemovePrivateFile(lease_path + ".lock");
    (void)lease->Close();
  }
  if (written.version_folder && ::rmdir(version.c_str()) != 0 && errno != ENOENT) {
    failures.push_back(Sys("delete " + version, errno));
  }
  if (!failures.empty()) return Fail(failures.size() == 1 ? failures.front() : Error::Join(std::move(failures)));
  return Ok();
}

namespace {

// The names in the folder open at `fd`, but "." and "..".
Result<std::vector<std::string>> Names(int fd) {
  const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return Fail(Sys("list", errno));
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    const int err = errno;
    ::close(listing);
    return Fail(Sys("list", err));
  }
  std::vector<std::string> out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(dir);
  return out;
}

// Removes what stands in the folder open at `fd` but folders, `kept` and, with `payload`, the
// folder "payload" once emptied the same way; nothing is followed. The failures are noted.
void EmptyFolder(const platform::PinnedHandle& folder, std::string_view kept, bool payload, std::vector<Error>& failures) {
  Result<std::vector<std::string>> names = Names(folder.fd());
  if (!names) {
    failures.push_back(names.error());
    return;
  }
  for (const std::string& name : *names) {
    if (name == kept) continue;
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) failures.push_back(Sys("inspect " + folder.path() + "/" + name, errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!payload || name != kPayloadFolder) {
        failures.push_back(Error::New("a folder in " + folder.path() + ": " + name));
        continue;
      }
      Result<platform::PinnedHandle> inner = platform::PinnedHandle::OpenAt(folder, name, true);
      if (!inner) {
        failures.push_back(inner.error());
        continue;
      }
      EmptyFolder(*inner, "", false, failures);
    }
    if (::unlinkat(folder.fd(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      failures.push_back(Sys("delete " + folder.path() + "/" + name, errno));
    }
  }
}

}  // namespace

Status Reader::RemoveVersionsBut(const std::set<std::string>& named) {
  if (Root.empty() || Root.front() != '/') return Fail(Mismatch());
  Result<platform::PinnedHandle> versions = platform::PinnedHandle::Open(Root + "/" + std::string(kVersionsFolder), true);
  if (!versions) {
    if (platform::IsNotFoundError(versions.error())) return Ok();
    return Fail(versions.error());
  }
  Result<std::vector<std::string>> names = Names(versions->fd());
  if (!names) return Fail(names.error());
  std::vector<Error> failures;
  const std::string lock_name = std::string(kStagingLease) + ".lock";
  for (const std::string& name : *names) {
    if (!uf::IsDigest(name) || named.count(name) != 0) continue;
    // A version folder, not followed: anything else under a digest's name stays.
    Result<platform::PinnedHandle> version = platform::PinnedHandle::OpenAt(*versions, name, true);
    if (!version) {
      failures.push_back(version.error());
      continue;
    }
    // Its lease, never waited for: one held is a version another process is opening.
    Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(PackageDir(name) + "/" + std::string(kStagingLease));
    if (!lease) continue;
    EmptyFolder(*version, lock_name, true, failures);
    // The lease's own file goes while it is still held, then the folder.
    if (::unlinkat(version->fd(), lock_name.c_str(), 0) != 0 && errno != ENOENT) {
      failures.push_back(Sys("delete " + version->path() + "/" + lock_name, errno));
    }
    (void)lease->Close();
    if (::unlinkat(versions->fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      failures.push_back(Sys("delete " + version->path(), errno));
    }
  }
  if (!failures.empty()) return Fail(failures.size() == 1 ? failures.front() : Error::Join(std::move(failures)));
  return Ok();
}

}  // namespace kiv::clients::selfupdate
