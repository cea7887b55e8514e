// Recovery's proof that the staged candidate a journal names is still the one that was verified:
// the feed verifier over the host's candidate reader, which finds the package in the update
// spool and may not download, revalidates the journal's artifact, release and inventory digest
// against the durable floors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/authority/update.h"
#include "host/custody/custody.h"
#include "host/custody/updatestate.h"
#include "host/maintenance/reader.h"
#include "p2p/updatefeed/https.h"
#include "p2p/updatefeed/verifier.h"

namespace kiv::host::maintenance {

// The host feed's one state key.
inline constexpr std::string_view kHostStateKey = "kiv-host/windows/amd64";
inline constexpr int64_t kExpandedLimit = 2147483648;

// The reader of a package file the host's candidate reader hands to the feed: positioned reads
// through the file's pinned handle, which the installer package's publisher check takes from it.
// The handle stays open until the package is closed.
struct PinnedFileReader {
  const platform::PinnedHandle* handle = nullptr;
  Result<size_t> operator()(int64_t offset, std::span<std::byte> out) const;
};

// The host's candidate reader as the feed's package reader: each package it opens is presented
// as the artifact "host-stage.msi" followed by its payload files, read through their pinned
// handles.
class FeedPackageReader final : public p2p::updatefeed::PackageReader {
 public:
  explicit FeedPackageReader(HostUpdateReader& reader) : reader_(reader) {}
  Result<std::unique_ptr<p2p::updatefeed::Package>> Open(const Context& ctx,
                                                         const p2p::updatefeed::Artifact& artifact) override;

 private:
  HostUpdateReader& reader_;
};

// The feed access of a verifier built for recovery: recovery never reads the feed.
class UnavailableRecoveryMetadata final : public p2p::updatefeed::MetadataAuth {
 public:
  Result<Bytes> Open(const Context& ctx, const p2p::updatefeed::Target& target, size_t limit) override;
};

// The feed's durable state behind the host's update state store.
using FeedUpdate =
    std::function<Status(const Context& ctx, std::string_view key, const custody::FeedStateEdit& edit)>;

// The update state store as the verifier's durable state.
class FeedStateStore final : public p2p::updatefeed::StateStore {
 public:
  explicit FeedStateStore(FeedUpdate update) : update_(std::move(update)) {}
  Status Update(const Context& ctx, const std::string& key, const p2p::updatefeed::StateEdit& edit) override {
    return update_(ctx, key, edit);
  }

 private:
  FeedUpdate update_;
};

// The durable state read through the store's Update with an edit that keeps it.
Result<custody::FeedState> ReadFeedState(const Context& ctx, const FeedUpdate& update);

// The host's runtime for a channel: updater, host protocol 1, Windows 11, the floors as the
// running installation, the host's artifact and expanded limits.
p2p::updatefeed::Runtime HostRuntime(const std::string& channel, const custody::FeedFloors& floors);

struct JournalRevalidation {
  FeedUpdate update;
  // The publisher check of the package's files under the pinned profile.
  p2p::updatefeed::PublisherVerifier* publisher = nullptr;
  p2p::updatefeed::ATSProfile profile;
  const Clock* clock = nullptr;
};

// Reads the durable floors, builds a verifier for the journal's channel with those floors as its
// runtime and recovery's feed access, revalidates the journal's candidate through a reader that
// may not download, and closes it again.
Status revalidateJournalCandidate(const Context& ctx, HostUpdateReader& reader, const JournalRevalidation& with,
                                  const custody::UpdateTransaction& record);

// The oldest Windows build the host's updates run on.
inline constexpr uint64_t kMinimumWindowsBuild = 22000;

// What the host's update verifier is built from.
struct UpdateVerifierSetup {
  Clock* clock = nullptr;
  // The update state store's Update and the enrolled update-service credential.
  FeedUpdate update;
  p2p::updatefeed::TokenFunc credential;
  // The update API's origin and the trusted roots.
  p2p::updatefeed::HTTPSSettings https;
  // The installer package's publisher check under the pinned signer profile.
  p2p::updatefeed::PublisherVerifier* publisher = nullptr;
  p2p::updatefeed::ATSProfile profile;
  CandidateChecks checks;
  // The machine's Windows build number.
  std::function<uint64_t()> windows_build;
};

// The feed verifier of one run with what it reads through: the HTTPS access to the update
// service, the candidate reader over the download spool and the durable state.
class HostUpdateVerifier {
 public:
  p2p::updatefeed::Verifier& verifier() { return *verifier_; }
  HostUpdateReader& reader() { return *reader_; }
  p2p::updatefeed::HTTPSMetadata& https() { return *https_; }
  const UpdateVerifierSetup& setup() const { return setup_; }

 private:
  friend Result<std::unique_ptr<HostUpdateVerifier>> updateVerifier(const Context& ctx,
                                                                   const custody::Package& package,
                                                                   const authority::UpdateSettings& settings,
                                                                   UpdateVerifierSetup setup);
  UpdateVerifierSetup setup_;
  std::unique_ptr<FeedStateStore> store_;
  std::unique_ptr<p2p::updatefeed::HTTPSMetadata> https_;
  std::unique_ptr<HostUpdateReader> reader_;
  std::unique_ptr<FeedPackageReader> packages_;
  std::unique_ptr<p2p::updatefeed::Verifier> verifier_;
};

// Reads the durable floors (through the store's Update, unchanged), builds the HTTPS access with
// the enrolled credential and the candidate reader downloading through it, refuses a Windows
// build below 22000 (ErrIncompatibleRelease), and builds the verifier for the settings' channel
// of "kiv-host" with the floors as the running installation.
Result<std::unique_ptr<HostUpdateVerifier>> updateVerifier(const Context& ctx, const custody::Package& package,
                                                          const authority::UpdateSettings& settings,
                                                          UpdateVerifierSetup setup);

}  // namespace kiv::host::maintenance
