// The update feed verifier's package side: the pinned signer profile, the runtime a release must
// fit, package authentication (every file named, bounded and digested, executables signed by the
// pinned publisher, one signed identity binding the inventory), and the revalidation of a package
// kept for recovery against the durable floors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/updatefeed/feed.h"

namespace kiv::p2p::updatefeed {

struct Target {
  std::string Product, Channel, OS, Arch;
  bool operator==(const Target&) const = default;
};

// A stream of the vocabularies: product "kiv-host" or "kiv-connect", channel "beta" or "stable",
// os "windows", arch "amd64".
bool ValidTarget(const Target& target);

// The state key of a stream: product, os and arch joined by "/".
std::string StateKey(const Target& target);

struct Runtime {
  updatefeed::Target Target;
  uint64_t WindowsMajor = 0;
  uint64_t Updater = 0;
  uint64_t HostProtocol = 0;
  uint64_t StateSchema = 0;
  uint64_t InstalledRelease = 0;
  std::string InstalledInventory;
  std::vector<std::string> DataFormats;
  int64_t MaxArtifactBytes = 0;
  int64_t MaxExpandedBytes = 0;
};

// The pinned code-signing profile. Its publisher identifier is the program's pinned one: the
// releases it admits must carry the same.
struct ATSProfile {
  std::string PublisherID;
  std::string ProfileEKU;
  std::string RootDER_SHA256;
  std::string IntermediateDER_SHA256;
  // ErrMetadataAuthentication unless the identifier has 16 characters, the EKU is an identifier
  // of the profile arc (not 1.3.6.1.4.1.311.97.1.0, at most 256 bytes) and the two certificate
  // digests are digest texts that differ.
  Status Validate() const;
};

struct Artifact {
  std::string path;
  int64_t size = 0;
  std::string sha256;
  bool operator==(const Artifact&) const = default;
};

// Random access to a file's bytes: fills `out` from `offset` on and gives the count read (0 at
// the end of the file).
using FileReader = std::function<Result<size_t>(int64_t offset, std::span<std::byte> out)>;

struct File {
  std::string Name;
  int64_t Size = 0;
  FileReader Reader;
};

class Package {
 public:
  virtual ~Package() = default;
  virtual File Artifact() = 0;
  virtual Status Close() = 0;
  virtual std::vector<File> Files() = 0;
};

class PackageReader {
 public:
  virtual ~PackageReader() = default;
  virtual Result<std::unique_ptr<Package>> Open(const Context& ctx, const updatefeed::Artifact& artifact) = 0;
};

class PublisherVerifier {
 public:
  virtual ~PublisherVerifier() = default;
  // The signed identity bytes the file carries (empty when none), or an error when the file is
  // not validly signed under the profile.
  virtual Result<Bytes> Verify(const Context& ctx, const File& file, const ATSProfile& profile) = 0;
};

// The feed document's access: at most `limit` bytes of the stream's feed body.
class MetadataAuth {
 public:
  virtual ~MetadataAuth() = default;
  virtual Result<Bytes> Open(const Context& ctx, const updatefeed::Target& target, size_t limit) = 0;
};

using StateEdit = std::function<Result<State>(const State& state)>;

// The durable state: Update runs the edit on the state under the key and stores what it returns,
// only forward (ValidateStateTransition); the edit's and the check's errors come back unchanged.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual Status Update(const Context& ctx, const std::string& key, const StateEdit& edit) = 0;
};

struct Config {
  const kiv::Clock* Clock = nullptr;
  StateStore* State = nullptr;
  MetadataAuth* Metadata = nullptr;
  PackageReader* Reader = nullptr;
  PublisherVerifier* Publisher = nullptr;
  ATSProfile Profile;
  updatefeed::Runtime Runtime;
};

// The members both payload documents carry.
struct Header {
  uint64_t Schema = 0;
  std::string Product, Channel, OS, Arch;
  uint64_t MetadataSequence = 0;
  Time IssuedAt;
  Time ExpiresAt;
};

// The release document a candidate carries: its header (product, channel, os and arch are the
// release's) stays zero for a package revalidated from recovery.
struct FeedRelease {
  updatefeed::Header Header;
  updatefeed::Release Release;
  updatefeed::Artifact Artifact;
  std::string InventorySHA256;
};

class Verifier;

// A release the feed offers, not yet downloaded: the release document and the digest of the
// payload it came in.
class UnverifiedOffer {
 public:
  UnverifiedOffer(const Verifier* owner, FeedRelease document, std::string payload_digest)
      : owner_(owner), document_(std::move(document)), payload_digest_(std::move(payload_digest)) {}
  const updatefeed::Release& Release() const { return document_.Release; }
  const updatefeed::Artifact& Artifact() const { return document_.Artifact; }
  const FeedRelease& document() const { return document_; }
  const std::string& payload_digest() const { return payload_digest_; }
  const Verifier* owner() const { return owner_; }

 private:
  const Verifier* owner_;
  FeedRelease document_;
  std::string payload_digest_;
};

struct MetadataResult {
  std::optional<UnverifiedOffer> Offer;
  bool NoUpdate = false;
};

// A verified package, still open; the caller closes it.
class Candidate {
 public:
  Candidate(const Verifier* owner, FeedRelease release, Bytes identity, std::vector<InventoryEntry> inventory,
            std::unique_ptr<updatefeed::Package> package)
      : owner_(owner),
        release_(std::move(release)),
        identity_(std::move(identity)),
        inventory_(std::move(inventory)),
        package_(std::move(package)) {}
  ~Candidate() { (void)Close(); }
  Candidate(const Candidate&) = delete;
  Candidate& operator=(const Candidate&) = delete;

  const updatefeed::Release& Release() const { return release_.Release; }
  const updatefeed::Artifact& Artifact() const { return release_.Artifact; }
  const std::string& InventorySHA256() const { return release_.InventorySHA256; }
  const std::vector<InventoryEntry>& Inventory() const { return inventory_; }
  const Bytes& Identity() const { return identity_; }
  const Verifier* owner() const { return owner_; }
  bool open() const { return package_ != nullptr; }
  // Closes the package once; later calls succeed and do nothing.
  Status Close();

 private:
  const Verifier* owner_;
  FeedRelease release_;
  Bytes identity_;
  std::vector<InventoryEntry> inventory_;
  std::unique_ptr<updatefeed::Package> package_;
};

// What package authentication proves.
struct AuthenticatedPackage {
  Bytes identity_bytes;
  std::vector<InventoryEntry> inventory;
  SignedIdentity identity;
};

// Every file of the package in order: a safe name unique without regard to case, at least one
// byte and within the expanded budget, its digest, and the publisher's signature on executables;
// exactly one signed identity, carried by its own primary, binding the inventory. For a host
// release the carrier is the signed installer, the artifact itself.
Result<AuthenticatedPackage> AuthenticatePackage(const Context& ctx, Package& package, const Artifact& artifact,
                                                 const ATSProfile& profile, PublisherVerifier& publisher,
                                                 int64_t max_expanded);
// The lower-case hexadecimal SHA-256 of exactly the file's stated size; ErrPackageMismatch when
// it reads short or long.
Result<std::string> FileDigest(const File& file);
// The package's artifact file is exactly the artifact: its stated size and, read back, its
// digest; ErrPackageMismatch otherwise.
Status SameArtifact(Package& package, const Artifact& artifact);
// Executables by name (".exe", ".dll", ".msi") or by an "MZ" start.
Result<bool> NeedsPublisher(const File& file);
// The inventory is the identity's files plus its primary, and digests to `expected`.
Status BindInventory(const std::vector<InventoryEntry>& inventory, std::string_view expected,
                     const SignedIdentity& identity);

// An installed package proven against its signed identity: the identity's release, the floors it
// stands for (with the artifact's and the inventory's computed digests), its primary file and the
// package's files with their computed digests, in the package's order.
struct AuthenticatedInstallation {
  updatefeed::Release release;
  Floors floors;
  std::string primary;
  std::vector<InventoryEntry> inventory;
};

// Proves an opened, installed package is the one its publisher signed: the artifact within the
// artifact limit, then the package authentication within the expanded limit. Without a package
// or publisher check, with an invalid profile or a limit below 1, ErrMetadataAuthentication.
Result<AuthenticatedInstallation> AuthenticateInstallation(const Context& ctx, Package* package,
                                                           PublisherVerifier* publisher, int64_t artifact_limit,
                                                           int64_t expanded_limit, const ATSProfile& profile);

class Verifier {
 public:
  // ErrIncompatibleRelease unless the clock, state and metadata access are present and the
  // runtime is one this verifier serves.
  static Result<std::unique_ptr<Verifier>> New(Config config);

  const updatefeed::Config& config() const { return config_; }

  // Reads the stream's feed document (at most 262,145 bytes; an access failure is
  // ErrMetadataAuthentication with its cause), parses it, requires it to be of this stream
  // (else ErrPackageMismatch) and fresh on the clock (else ErrStaleMetadata), and records it in
  // its channel's record through the store (rollback and equivocation refused there). A release
  // document gives an offer, a no-update document NoUpdate.
  Result<MetadataResult> CheckMetadata(const Context& ctx) const;
  // Turns an offer of this verifier into a candidate: still fresh and its channel's current
  // document, downloaded through the reader, the artifact of the offered size and digest, the
  // package authenticated under the profile, its signed release exactly the offered one, its
  // inventory the offered digest, compatible, not below the floors, and fresh still when done.
  // The package is closed on every failure.
  Result<std::unique_ptr<Candidate>> Download(const Context& ctx, const UnverifiedOffer* offer) const;
  // CheckMetadata, then the download of its offer; null when the feed offers nothing.
  Result<std::unique_ptr<Candidate>> Check(const Context& ctx) const;
  // Raises the durable floors to an open candidate of this verifier once its release proved
  // healthy (ErrPackageMismatch for another's or a closed one); the store's error unchanged.
  Status CommitAfterHealth(const Context& ctx, const Candidate* candidate) const;

  // The release's compatibility with the runtime; else ErrIncompatibleRelease.
  Status Compatible(const Release& release) const;

  // Re-checks a package kept for recovery: the release and digests well formed and of this
  // target, the artifact opened through the reader (never downloaded) and authenticated again,
  // its identity the given release and its inventory the given digest, compatible, and not below
  // the durable floors (checked inside the store's update, which writes the state back
  // unchanged).
  Result<std::unique_ptr<Candidate>> RevalidateRecovery(const Context& ctx, const std::string& path, int64_t size,
                                                        const std::string& sha256, const Release& release,
                                                        const std::string& inventory_sha256) const;

 private:
  explicit Verifier(Config config) : config_(std::move(config)) {}
  // ErrStaleMetadata unless the header's validity holds the clock's time.
  Status Fresh(const Header& header) const;
  // Runs an edit of the durable state after the installation match.
  Status Edit(const Context& ctx, const std::function<Result<State>(const State&)>& edit) const;
  updatefeed::Config config_;
};

}  // namespace kiv::p2p::updatefeed
