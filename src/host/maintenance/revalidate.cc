#include "host/maintenance/revalidate.h"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "host/machineservice/refusal.h"

namespace kiv::host::maintenance {

namespace uf = p2p::updatefeed;

namespace {

uf::File PinnedFile(const PinnedPayload& pinned, const PayloadFile& file) {
  int fd = pinned.Reader(file).fd();
  return uf::File{file.name, file.size, [fd](int64_t offset, std::span<std::byte> out) -> Result<size_t> {
                    while (true) {
                      ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
                      if (n >= 0) return static_cast<size_t>(n);
                      if (errno != EINTR) return Fail(Error::New("read a pinned package file"));
                    }
                  }};
}

class FeedPackage final : public uf::Package {
 public:
  explicit FeedPackage(HostUpdatePackage package) : package_(std::move(package)) {}
  uf::File Artifact() override { return PinnedFile(package_.pinned, package_.artifact()); }
  Status Close() override {
    package_.Close();
    return Ok();
  }
  std::vector<uf::File> Files() override {
    std::vector<uf::File> files;
    for (const PayloadFile& file : package_.pinned.files) files.push_back(PinnedFile(package_.pinned, file));
    return files;
  }

 private:
  HostUpdatePackage package_;
};

}  // namespace

Result<std::unique_ptr<uf::Package>> FeedPackageReader::Open(const Context& ctx, const uf::Artifact& artifact) {
  if (artifact.size < 1) return Fail(uf::ErrPackageMismatch());
  Result<HostUpdatePackage> opened =
      reader_.Open(ctx, custody::FeedArtifact{artifact.path, static_cast<uint64_t>(artifact.size), artifact.sha256});
  if (!opened) return Fail(opened.error());
  return std::unique_ptr<uf::Package>(new FeedPackage(std::move(*opened)));
}

Result<Bytes> UnavailableRecoveryMetadata::Open(const Context&, const uf::Target&, size_t) {
  return Fail(uf::ErrMetadataAuthentication());
}

Status revalidateJournalCandidate(const Context& ctx, HostUpdateReader& reader, const JournalRevalidation& with,
                                  const custody::UpdateTransaction& record) {
  if (!with.update || !with.publisher || !with.clock) return Fail(machineservice::ErrAuthorityRefused());
  custody::FeedState state;
  Status read = with.update(ctx, kHostStateKey, [&state](const custody::FeedState& current) {
    state = current;
    return Result<custody::FeedState>(current);
  });
  if (!read) return read;

  FeedPackageReader packages(reader);
  UnavailableRecoveryMetadata metadata;
  // The store as the verifier's durable state.
  class Store final : public uf::StateStore {
   public:
    explicit Store(const FeedUpdate& update) : update_(update) {}
    Status Update(const Context& c, const std::string& key, const uf::StateEdit& edit) override {
      return update_(c, key, edit);
    }

   private:
    const FeedUpdate& update_;
  } store(with.update);

  uf::Runtime runtime;
  runtime.Target = {std::string(uf::kProductHost), record.Release.channel, "windows", "amd64"};
  runtime.WindowsMajor = 11;
  runtime.Updater = 1;
  runtime.HostProtocol = 1;
  runtime.StateSchema = state.floors.state_schema;
  runtime.InstalledRelease = state.floors.release_sequence;
  runtime.InstalledInventory = state.floors.inventory_sha256;
  runtime.MaxArtifactBytes = static_cast<int64_t>(kArtifactLimit);
  runtime.MaxExpandedBytes = kExpandedLimit;
  Result<std::unique_ptr<uf::Verifier>> verifier =
      uf::Verifier::New(uf::Config{with.clock, &store, &metadata, &packages, with.publisher, with.profile, runtime});
  if (!verifier) return Fail(verifier.error());

  if (record.Artifact.size > static_cast<uint64_t>(INT64_MAX)) return Fail(uf::ErrPackageMismatch());
  Result<std::unique_ptr<uf::Candidate>> candidate = (*verifier)->RevalidateRecovery(
      ctx, record.Artifact.path, static_cast<int64_t>(record.Artifact.size), record.Artifact.sha256, record.Release,
      record.InventorySHA256);
  if (!candidate) return Fail(candidate.error());
  return (*candidate)->Close();
}

}  // namespace kiv::host::maintenance
