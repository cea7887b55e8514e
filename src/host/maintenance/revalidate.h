// Recovery's proof that the staged candidate a journal names is still the one that was verified:
// the feed verifier over the host's candidate reader, which finds the package in the update
// spool and may not download, revalidates the journal's artifact, release and inventory digest
// against the durable floors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/custody/updatestate.h"
#include "host/maintenance/reader.h"
#include "p2p/updatefeed/verifier.h"

namespace kiv::host::maintenance {

// The host feed's one state key.
inline constexpr std::string_view kHostStateKey = "kiv-host/windows/amd64";
inline constexpr int64_t kExpandedLimit = 2147483648;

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

}  // namespace kiv::host::maintenance
