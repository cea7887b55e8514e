// The update bundle reader: a client release artifact, one zip archive, turned into an open and
// pinned package on disk under the install root, in "versions/<artifact sha256>":
//
//   staging                      the lease path (its ".lock" is held while the version opens)
//   bundle.zip                   the cached artifact (bundle.zip.part while it downloads)
//   payload/<name>               the extracted files, flat (payload-<name>.part while extracting)
//
// The artifact is downloaded when it is not cached yet, or a cached copy of the right size and
// SHA-256 is reused; the archive's entries must keep strict name and size rules; every entry is
// extracted, or an extracted file of the right size and CRC-32 is reused. The bundle's artifact
// and files read only through the pinned handles, so nothing can be swapped between the check and
// the use. A corrupt cache is fetched or extracted again once; a second failure is final.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/selfupdate/roots.h"
#include "p2p/updatefeed/https.h"
#include "p2p/updatefeed/verifier.h"
#include "platform/pinned/pinned.h"

namespace kiv::clients::selfupdate {

inline constexpr std::string_view kVersionsFolder = "versions";
inline constexpr std::string_view kPayloadFolder = "payload";
inline constexpr std::string_view kBundleFile = "bundle.zip";
inline constexpr std::string_view kStagingLease = "staging";
inline constexpr std::string_view kArchiveFolderPrefix = "KivConnect/";
inline constexpr size_t kMaxBundleFiles = 256;
inline constexpr size_t kMaxBundleEntries = 257;
inline constexpr int64_t kMaxExpandedBytes = 1073741824;

// The artifact downloader (the feed transport).
class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual Status DownloadArtifact(const Context& ctx, const p2p::updatefeed::Artifact& artifact, int64_t limit,
                                  const p2p::updatefeed::ArtifactWriter& writer) = 0;
};

// The feed transport as the bundle's downloader.
class HTTPSDownloader final : public Downloader {
 public:
  explicit HTTPSDownloader(p2p::updatefeed::HTTPSMetadata* transport) : transport_(transport) {}
  Status DownloadArtifact(const Context& ctx, const p2p::updatefeed::Artifact& artifact, int64_t limit,
                          const p2p::updatefeed::ArtifactWriter& writer) override {
    return transport_->DownloadArtifact(ctx, artifact, limit, writer);
  }

 private:
  p2p::updatefeed::HTTPSMetadata* transport_;
};

// An accepted archive file name: 1 to 128 printable ASCII bytes, none of / \ : < > " | ? *, not
// ending in "." or a space, a non-empty part before the first "." that is no device name.
bool FlatName(std::string_view name);

// The reader of a bundle's file through the descriptor the bundle holds, valid while it holds it.
// A file beside which the archive holds "<name>.p7s" carries that file as its detached signature,
// for the publisher check of a program that is no PE image. The signature of a primary program
// that is no PE image is listed among no files of the package: it is made over the program's
// bytes, which carry the identity that lists every other file, so it cannot be one of them.
struct HeldFileReader {
  int fd = -1;
  std::shared_ptr<const p2p::updatefeed::File> signature;
  Result<size_t> operator()(int64_t offset, std::span<std::byte> out) const;
};

// The name of a file's detached signature.
inline std::string DetachedSignatureName(std::string_view name) { return std::string(name) + ".p7s"; }

// The detached signature a bundle's file carries; null for a file of no bundle or without one.
const p2p::updatefeed::File* DetachedSignatureOf(const p2p::updatefeed::File& file);

// The package of one version: the pinned archive and the pinned extracted files, all but the
// detached signature of a primary program that is no PE image.
class Bundle final : public p2p::updatefeed::Package {
 public:
  ~Bundle() override { (void)Close(); }
  p2p::updatefeed::File Artifact() override { return artifact_; }
  std::vector<p2p::updatefeed::File> Files() override { return files_; }
  // Closes every held handle, last first; the failures joined.
  Status Close() override;

 private:
  friend class Reader;
  p2p::updatefeed::File artifact_;
  std::vector<p2p::updatefeed::File> files_;
  std::vector<platform::PinnedHandle> held_;
};

class Reader final : public p2p::updatefeed::PackageReader {
 public:
  std::string Root;
  Disk* disk = nullptr;
  Downloader* Transport = nullptr;                 // none: only what is on disk is opened
  std::function<void(int64_t written)> Progress;  // the running count of artifact bytes written

  std::string PackageDir(std::string_view id) const;
  Result<std::unique_ptr<p2p::updatefeed::Package>> Open(const Context& ctx,
                                                         const p2p::updatefeed::Artifact& artifact) override;
  // Removes what the last Open of the artifact wrote into its version folder (the downloaded
  // archive, the extracted files, and the folders it made), under the version's staging lease,
  // for a candidate the verifier refused. What was there before that Open stays (an installed
  // version is opened without writing). The lease's error when the version is being opened.
  Status Discard(const p2p::updatefeed::Artifact& artifact);
  // Forgets what earlier Opens of the artifact wrote, so that a Discard after the next download
  // removes only what that download wrote (a refusal before any Open removes nothing).
  void Forget(const p2p::updatefeed::Artifact& artifact);
  // Removes every version folder whose artifact digest `named` does not hold, with what it holds
  // (its files and its payload folder's), each under its staging lease taken without waiting: a
  // folder whose lease is held stays (another process is opening it), and so does anything under
  // a name that is no digest. Links are removed, never followed. The failures joined.
  Status RemoveVersionsBut(const std::set<std::string>& named);

 private:
  struct Written {
    bool version_folder = false;
    bool payload_folder = false;
    std::vector<std::string> files;
  };
  void Wrote(const std::string& id, const std::function<void(Written&)>& note);
  std::shared_ptr<std::mutex> written_mu_ = std::make_shared<std::mutex>();
  std::map<std::string, Written> written_;
};

}  // namespace kiv::clients::selfupdate
