#include "host/maintenance/revalidate.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "host/machineservice/refusal.h"

namespace kiv::host::maintenance {

namespace uf = p2p::updatefeed;

namespace {

uf::File PinnedFile(const PinnedPayload& pinned, const PayloadFile& file) {
  return uf::File{file.name, file.size, PinnedFileReader{&pinned.Reader(file)}};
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

Result<size_t> PinnedFileReader::operator()(int64_t offset, std::span<std::byte> out) const {
  if (handle == nullptr || !handle->valid()) return Fail(Error::New("read a pinned package file"));
  while (true) {
    ssize_t n = ::pread(handle->fd(), out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::New("read a pinned package file"));
  }
}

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

Result<custody::FeedState> ReadFeedState(const Context& ctx, const FeedUpdate& update) {
  custody::FeedState state;
  Status read = update(ctx, kHostStateKey, [&state](const custody::FeedState& current) {
    state = current;
    return Result<custody::FeedState>(current);
  });
  if (!read) return Fail(read.error());
  return state;
}

uf::Runtime HostRuntime(const std::string& channel, const custody::FeedFloors& floors) {
  uf::Runtime runtime;
  runtime.Target = {std::string(uf::kProductHost), channel, "windows", "amd64"};
  runtime.WindowsMajor = 11;
  runtime.Updater = 1;
  runtime.HostProtocol = 1;
  runtime.StateSchema = floors.state_schema;
  runtime.InstalledRelease = floors.release_sequence;
  runtime.InstalledInventory = floors.inventory_sha256;
  runtime.MaxArtifactBytes = static_cast<int64_t>(kArtifactLimit);
  runtime.MaxExpandedBytes = kExpandedLimit;
  return runtime;
}

Status revalidateJournalCandidate(const Context& ctx, HostUpdateReader& reader, const JournalRevalidation& with,
                                  const custody::UpdateTransaction& record) {
  if (!with.update || !with.publisher || !with.clock) return Fail(machineservice::ErrAuthorityRefused());
  Result<custody::FeedState> state = ReadFeedState(ctx, with.update);
  if (!state) return Fail(state.error());

  FeedPackageReader packages(reader);
  UnavailableRecoveryMetadata metadata;
  FeedStateStore store(with.update);
  Result<std::unique_ptr<uf::Verifier>> verifier =
      uf::Verifier::New(uf::Config{with.clock, &store, &metadata, &packages, with.publisher, with.profile,
                                   HostRuntime(record.Release.channel, state->floors)});
  if (!verifier) return Fail(verifier.error());

  if (record.Artifact.size > static_cast<uint64_t>(INT64_MAX)) return Fail(uf::ErrPackageMismatch());
  Result<std::unique_ptr<uf::Candidate>> candidate = (*verifier)->RevalidateRecovery(
      ctx, record.Artifact.path, static_cast<int64_t>(record.Artifact.size), record.Artifact.sha256, record.Release,
      record.InventorySHA256);
  if (!candidate) return Fail(candidate.error());
  return (*candidate)->Close();
}

Result<std::unique_ptr<HostUpdateVerifier>> updateVerifier(const Context& ctx, const custody::Package& package,
                                                          const authority::UpdateSettings& settings,
                                                          UpdateVerifierSetup setup) {
  if (!setup.clock || !setup.update || !setup.credential || !setup.publisher || !setup.windows_build) {
    return Fail(machineservice::ErrAuthorityRefused());
  }
  Result<custody::FeedState> state = ReadFeedState(ctx, setup.update);
  if (!state) return Fail(state.error());

  std::unique_ptr<HostUpdateVerifier> out(new HostUpdateVerifier());
  Result<std::unique_ptr<uf::HTTPSMetadata>> https = uf::HTTPSMetadata::New(setup.credential, setup.https);
  if (!https) return Fail(https.error());
  out->https_ = std::move(*https);
  uf::HTTPSMetadata* access = out->https_.get();
  ArtifactDownload download = [access](const Context& ctx, const custody::FeedArtifact& artifact, uint64_t limit,
                                       UpdateProgressWriter& writer) -> Status {
    if (artifact.size > static_cast<uint64_t>(INT64_MAX) || limit > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(uf::ErrPackageMismatch());
    }
    return access->DownloadArtifact(ctx, {artifact.path, static_cast<int64_t>(artifact.size), artifact.sha256},
                                    static_cast<int64_t>(limit), [&writer](ByteView bytes) -> Status {
                                      Result<size_t> wrote = writer.Write(bytes);
                                      if (!wrote) return Fail(wrote.error());
                                      return Ok();
                                    });
  };
  out->reader_ = std::make_unique<HostUpdateReader>(package, std::move(download), setup.checks, *setup.clock);
  out->packages_ = std::make_unique<FeedPackageReader>(*out->reader_);
  if (setup.windows_build() < kMinimumWindowsBuild) return Fail(uf::ErrIncompatibleRelease());

  out->store_ = std::make_unique<FeedStateStore>(setup.update);
  Result<std::unique_ptr<uf::Verifier>> verifier =
      uf::Verifier::New(uf::Config{setup.clock, out->store_.get(), out->https_.get(), out->packages_.get(),
                                   setup.publisher, setup.profile, HostRuntime(settings.Channel, state->floors)});
  if (!verifier) return Fail(verifier.error());
  out->verifier_ = std::move(*verifier);
  out->setup_ = std::move(setup);
  return out;
}

}  // namespace kiv::host::maintenance
