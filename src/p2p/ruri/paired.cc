#include "p2p/ruri/paired.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "base/json/lenient.h"
#include "p2p/directorystore/directorystore.h"
#include "p2p/durablereplace/durablereplace.h"
#include "p2p/ruri/pairedaccess.h"

namespace kiv::p2p::ruri {

const Error& ErrStorageDisabled() {
  static const Error e = Error::New("ruri: Host access storage activation disabled");
  return e;
}

std::mutex& PairedStoreMu() {
  static std::mutex mu;
  return mu;
}

bool ValidApprovalPolicy(std::string_view p) { return p.empty() || p == "off" || p == "on" || p == "other-device"; }

namespace {

struct VersionProbe {
  std::int64_t V = 0;
  static const json::LenientMembers<VersionProbe>& Members() {
    static const json::LenientMembers<VersionProbe> table{json::Plain<&VersionProbe::V>("v")};
    return table;
  }
};

json::LenientLimits FirstFormLimits() {
  json::LenientLimits limits;
  limits.max_bytes = kMaxPairedStoreBytes;
  return limits;
}

std::string Quote(std::string_view s) {
  std::string out;
  json::AppendString(out, s, json::WriteOptions{});
  return out;
}

Error SysError(std::string_view what, int e) {
  return Error::New(std::string(what) + ": " + std::strerror(e)).WithPayload(durable::OsError{e});
}

// Releases the writer lock, then the mutex, on every way out.
struct WriterHold {
  std::unique_lock<std::mutex> mu;
  std::unique_ptr<directorystore::Lock> lock;
  ~WriterHold() {
    if (lock) (void)lock->Release();
  }
};

}  // namespace

Result<std::int64_t> ProbePairedVersion(std::string_view bytes) {
  VersionProbe probe;
  if (Status s = json::DecodeLenient(bytes, probe, FirstFormLimits()); !s) return Fail(s.error());
  return probe.V;
}

Result<PairedStore> decodePairedStore(std::string_view bytes, std::string_view name) {
  Result<std::int64_t> v = ProbePairedVersion(bytes);
  if (!v) return Fail(v.error());
  if (*v == 2) return readPairedAccess(bytes);
  pairedFileV1 file;
  if (Status s = json::DecodeLenient(bytes, file, FirstFormLimits()); !s) {
    return Fail(Error::Wrap("ruri: parse paired store " + std::string(name) + ": ", s.error()));
  }
  if (file.V != 1) {
    return Fail(Error::New("ruri: paired store " + std::string(name) + ": unsupported version " +
                           std::to_string(file.V) + ", want 1"));
  }
  for (const PairedEntry& e : file.Entries) {
    if (e.DevicePub.size() != crypto::kEd25519PublicKeySize) {
      return Fail(Error::New("ruri: paired store " + std::string(name) + ": entry " + Quote(e.Principal) +
                             " has a malformed devicePub (" + std::to_string(e.DevicePub.size()) + " bytes, want 32)"));
    }
    if (e.Principal.empty()) {
      return Fail(Error::New("ruri: paired store " + std::string(name) + ": entry with empty principal"));
    }
    if (!ValidApprovalPolicy(e.ApprovalPolicy)) {
      return Fail(Error::New("ruri: paired store " + std::string(name) + ": entry " + Quote(e.Principal) +
                             " has an unrecognized approvalPolicy " + Quote(e.ApprovalPolicy) +
                             " (want off|on|other-device)"));
    }
  }
  PairedStore store;
  store.entries = std::move(file.Entries);
  return store;
}

Result<PairedStore> LoadPairedStore(const std::string& path) {
  Result<Bytes> bytes = durable::ReadFileBounded(path, kMaxPairedStoreBytes);
  if (!bytes) {
    if (durable::IsNotFound(bytes.error())) return PairedStore{};
    return Fail(Error::Wrap("ruri: read paired store " + path + ": ", bytes.error()));
  }
  return decodePairedStore(AsText(*bytes), path);
}

std::optional<PairedEntry> PairedStore::Lookup(std::string_view principal) const {
  if (access) return LookupLegacy(*this, principal);
  const PairedEntry* found = nullptr;
  for (const PairedEntry& e : entries) {
    if (e.Principal != principal) continue;
    if (found) return std::nullopt;
    found = &e;
  }
  if (!found) return std::nullopt;
  return *found;
}

bool PairedStore::HasBinding() const {
  if (access) return !access->Bindings.empty();
  std::map<std::string_view, int> count;
  for (const PairedEntry& e : entries) ++count[e.Principal];
  for (const auto& [p, n] : count) {
    if (n == 1) return true;
  }
  return false;
}

Status writePairedStoreAtomic(const std::string& path, const std::vector<PairedEntry>& entries) {
  pairedFileV1 file;
  file.V = 1;
  file.Entries = entries;
  Result<std::string> text = json::EncodeCanonical(file);
  if (!text) return Fail(Error::Wrap("ruri: marshal paired store: ", text.error()));
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));

  std::string temp;
  durable::UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    temp = folder + "/.paired-" + encoding::HexEncode(crypto::RandomBytes(8)) + ".tmp";
    int got = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (got >= 0) {
      fd.Reset(got);
    } else if (errno != EEXIST) {
      return Fail(Error::Wrap("ruri: create temp paired store: ", SysError("open " + temp, errno)));
    }
  }
  if (!fd.valid()) return Fail(Error::Wrap("ruri: create temp paired store: ", SysError("open " + temp, EEXIST)));
  // The mode is set on the open file, whatever the umask took away.
  if (fchmod(fd.get(), 0600) != 0) {
    const int e = errno;
    fd.Reset();
    unlink(temp.c_str());
    return Fail(Error::Wrap("ruri: create temp paired store: ", SysError("chmod " + temp, e)));
  }
  durable::MarkStep("paired-temp-created");
  for (std::size_t done = 0; done < text->size();) {
    ssize_t n = write(fd.get(), text->data() + done, text->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      fd.Reset();
      unlink(temp.c_str());
      return Fail(Error::Wrap("ruri: write temp paired store: ", SysError("write " + temp, e)));
    }
    done += static_cast<std::size_t>(n);
  }
  durable::MarkStep("paired-temp-written");
  if (fsync(fd.get()) != 0) {
    const int e = errno;
    fd.Reset();
    unlink(temp.c_str());
    return Fail(Error::Wrap("ruri: fsync temp paired store: ", SysError("fsync " + temp, e)));
  }
  durable::MarkStep("paired-temp-synced");
  if (close(fd.Release()) != 0) {
    const int e = errno;
    unlink(temp.c_str());
    return Fail(Error::Wrap("ruri: close temp paired store: ", SysError("close " + temp, e)));
  }
  if (Status s = durablereplace::Replace(temp, path); !s) {
    if (!durable::Replaced(s.error())) unlink(temp.c_str());
    return Fail(Error::Wrap("ruri: rename temp paired store into place: ", s.error()));
  }
  durable::MarkStep("paired-replaced");
  return Ok();
}

Result<std::vector<PairedEntry>> AppendPairedEntry(const std::string& path, const std::string& principal,
                                                   ByteView device_pub, const std::string& label,
                                                   std::int64_t paired_at, const std::string& approval_policy) {
  if (principal.empty()) return Fail(Error::New("ruri: append paired entry: principal is required"));
  if (device_pub.size() != crypto::kEd25519PublicKeySize) {
    return Fail(Error::New("ruri: append paired entry: devicePub must be 32 bytes, got " +
                           std::to_string(device_pub.size())));
  }
  if (!ValidApprovalPolicy(approval_policy)) {
    return Fail(Error::New("ruri: append paired entry: unrecognized approvalPolicy " + Quote(approval_policy) +
                           " (want off|on|other-device)"));
  }
  WriterHold hold{std::unique_lock<std::mutex>(PairedStoreMu()), nullptr};
  Result<std::unique_ptr<directorystore::Lock>> lock = directorystore::AcquireLock(path);
  if (!lock) return Fail(lock.error());
  hold.lock = std::move(*lock);

  Result<PairedStore> store = LoadPairedStore(path);
  if (!store) return Fail(store.error());
  if (store->access) return Fail(ErrStorageDisabled());

  PairedEntry added;
  added.Principal = principal;
  added.DevicePub = Bytes(device_pub.begin(), device_pub.end());
  added.Label = label;
  added.PairedAt = paired_at;
  added.ApprovalPolicy = approval_policy;

  std::vector<PairedEntry> kept;
  std::vector<PairedEntry> dropped;
  for (const PairedEntry& e : store->entries) {
    (e.Principal == principal ? dropped : kept).push_back(e);
  }
  if (dropped.size() == 1 && dropped[0].DevicePub == added.DevicePub &&
      dropped[0].ApprovalPolicy == added.ApprovalPolicy && dropped[0].Label == added.Label) {
    return store->entries;
  }
  kept.push_back(std::move(added));
  if (Status s = writePairedStoreAtomic(path, kept); !s) return Fail(s.error());
  return kept;
}

}  // namespace kiv::p2p::ruri
