#include "clients/selfupdate/selftest.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "clients/vault/store/probe.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/selfupdate/roots.h"
#include "clients/selfupdate/store.h"
#include "clients/vault/privatefile/privatefile.h"
#include "p2p/updatefeed/feed.h"

namespace kiv::clients::selfupdate {

namespace pf = vault::privatefile;
namespace uf = p2p::updatefeed;

namespace {

constexpr std::string_view kSealEntries[] = {"credentials.vault", "store-v2", "store-v3", "identity", "ruzozar", "secrets"};

std::string TransactionFile(const std::string& root, std::string_view id, std::string_view name) {
  return root + "/" + std::string(kTransactionsFolder) + "/" + std::string(id) + "/" + std::string(name);
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

Error Sys(std::string_view what, int err) { return Error::New(std::string(what) + ": " + std::strerror(err)); }

struct Seal {
  crypto::Sha256Hasher hasher;
  VaultDisk disk;
  std::string root;

  void Add(std::string_view text) { hasher.Update(AsBytes(text)); }

  // Walks `path` (relative `rel`) of the entry `entry`.
  Status Walk(const std::string& path, const std::string& rel, std::string_view entry) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        Add("absent:");
        Add(entry);
        Add("\n");
        return Ok();
      }
      return Fail(Sys("inspect " + path, errno));
    }
    if (S_ISLNK(st.st_mode)) return Fail(UpdateCompatibilityError());
    if (S_ISDIR(st.st_mode)) {
      DIR* dir = ::opendir(path.c_str());
      if (dir == nullptr) {
        if (errno == ENOENT) {
          Add("absent:");
          Add(entry);
          Add("\n");
          return Ok();
        }
        return Fail(Sys("list " + path, errno));
      }
      std::vector<std::string> names;
      while (dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(dir);
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) {
        if (Status s = Walk(path + "/" + name, rel + "/" + name, entry); !s) return s;
      }
      return Ok();
    }
    if (EndsWith(path, ".lock") || EndsWith(path, ".guard")) return Ok();
    Result<platform::PinnedHandle> file = disk.PinFile(path);
    if (!file) return Fail(file.error());
    Result<platform::PinnedInfo> info = file->Info();
    if (!info) return Fail(info.error());
    Add(rel);
    Add(":");
    Add(std::to_string(info->size));
    Add(":");
    std::vector<std::byte> buf(1 << 16);
    off_t at = 0;
    while (true) {
      ssize_t n = ::pread(file->fd(), buf.data(), buf.size(), at);
      if (n < 0) return Fail(Sys("read " + path, errno));
      if (n == 0) break;
      hasher.Update(ByteView(buf.data(), static_cast<size_t>(n)));
      at += n;
    }
    return Ok();
  }
};

}  // namespace

const json::LenientMembers<CompatibilityControl>& CompatibilityControl::Members() {
  static const json::LenientMembers<CompatibilityControl> table{
      json::RefuseUnknownMembers{},
      {json::Plain<&CompatibilityControl::Step>("Step"), json::Plain<&CompatibilityControl::Contract>("Contract")}};
  return table;
}

const json::LenientMembers<ProbeAcknowledgement>& ProbeAcknowledgement::Members() {
  static const json::LenientMembers<ProbeAcknowledgement> table{
      json::RefuseUnknownMembers{},
      {json::Plain<&ProbeAcknowledgement::Transaction>("Transaction"),
       json::Plain<&ProbeAcknowledgement::Artifact>("Artifact"), json::Plain<&ProbeAcknowledgement::Contract>("Contract"),
       json::Plain<&ProbeAcknowledgement::LiveSeal>("LiveSeal"), json::Plain<&ProbeAcknowledgement::Step>("Step")}};
  return table;
}

std::string ProbePath(const std::string& root, std::string_view id) { return TransactionFile(root, id, "probe.json"); }
std::string AckPath(const std::string& root, std::string_view id) { return TransactionFile(root, id, "ack.json"); }
std::string CompatibilityFixture(const std::string& root, std::string_view id) {
  return TransactionFile(root, id, "compatibility-data");
}

Error UpdateCompatibilityError() { return Error::New("client data compatibility verification failed"); }

Result<CompatibilityControl> ReadCompatibilityControl(const std::string& install_root, std::string_view id) {
  Result<Secret> bytes = pf::ReadPrivateFile(ProbePath(install_root, id), kMaxProbeControlBytes);
  if (!bytes) return Fail(bytes.error());
  const ByteView view = bytes->View();
  const std::string_view text(reinterpret_cast<const char*>(view.data()), view.size());
  CompatibilityControl control;
  if (Status s = json::DecodeLenient(text, control); !s) return Fail(s.error());
  Result<std::string> again = json::EncodeCanonical(control);
  if (!again || *again != text) return Fail(uf::ErrStateCorrupt());
  return control;
}

Status WriteProbeAcknowledgement(const std::string& install_root, std::string_view id, const ProbeAcknowledgement& ack) {
  Result<std::string> bytes = json::EncodeCanonical(ack);
  if (!bytes) return Fail(bytes.error());
  return pf::WritePrivateFile(AckPath(install_root, id), AsBytes(*bytes));
}

Result<std::string> LiveDataSeal(const std::string& data_root) {
  Seal seal;
  seal.root = data_root;
  for (std::string_view entry : kSealEntries) {
    if (Status s = seal.Walk(data_root + "/" + std::string(entry), std::string(entry), entry); !s) return Fail(s.error());
  }
  return encoding::HexEncode(seal.hasher.Digest());
}

Status RunCompatibilityFixture(std::string_view folder, uint64_t level, const std::vector<CompatibilityProbe>& later) {
  if (level > 3) return Fail(UpdateCompatibilityError());
  if (Status s = vault::ProbeUpdateCompatibility(folder, level); !s) return s;
  for (const CompatibilityProbe& probe : later) {
    if (Status s = probe(folder, level); !s) return s;
  }
  return Ok();
}

}  // namespace kiv::clients::selfupdate
