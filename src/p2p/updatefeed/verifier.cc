#include "p2p/updatefeed/verifier.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/updatefeed/digest.h"
#include "p2p/updatefeed/document.h"

namespace kiv::p2p::updatefeed {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return s;
}

// "1.3.6.1.4.1.311.97" followed by one or more decimal components without leading zeros.
bool ProfileOID(std::string_view s) {
  constexpr std::string_view kArc = "1.3.6.1.4.1.311.97";
  if (s.size() > 256 || !s.starts_with(kArc) || s == "1.3.6.1.4.1.311.97.1.0") return false;
  s.remove_prefix(kArc.size());
  if (s.empty()) return false;
  while (!s.empty()) {
    if (s[0] != '.') return false;
    s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || (n > 1 && s[0] == '0')) return false;
    s.remove_prefix(n);
  }
  return true;
}

constexpr size_t kReadChunk = 64 * 1024;

// The package the reader opens for the artifact; none is a mismatch.
Result<std::unique_ptr<Package>> OpenArtifact(const Context& ctx, PackageReader& reader, const Artifact& artifact) {
  Result<std::unique_ptr<Package>> opened = reader.Open(ctx, artifact);
  if (!opened) return Fail(opened.error());
  if (!*opened) return Fail(ErrPackageMismatch());
  return opened;
}

// Closes the package on every way out but success (where it was moved on).
struct ClosingPackage {
  std::unique_ptr<Package>& package;
  ~ClosingPackage() {
    if (package) (void)package->Close();
  }
};

}  // namespace

Status SameArtifact(Package& package, const Artifact& artifact) {
  File file = package.Artifact();
  if (file.Size != artifact.size) return Fail(ErrPackageMismatch());
  Result<std::string> digest = FileDigest(file);
  if (!digest || *digest != artifact.sha256) return Fail(ErrPackageMismatch());
  return Ok();
}

bool ValidTarget(const Target& t) {
  return (t.Product == kProductHost || t.Product == kProductClient) && (t.Channel == "beta" || t.Channel == "stable") &&
         t.OS == "windows" && t.Arch == "amd64";
}

std::string StateKey(const Target& target) { return target.Product + "/" + target.OS + "/" + target.Arch; }

Status ATSProfile::Validate() const {
  if (PublisherID.size() != 16 || !ProfileOID(ProfileEKU) || !IsDigest(RootDER_SHA256) ||
      !IsDigest(IntermediateDER_SHA256) || RootDER_SHA256 == IntermediateDER_SHA256) {
    return Fail(ErrMetadataAuthentication());
  }
  return Ok();
}

Status Candidate::Close() {
  if (!package_) return Ok();
  std::unique_ptr<Package> package = std::move(package_);
  return package->Close();
}

Result<std::string> FileDigest(const File& file) {
  if (!file.Reader || file.Size < 1) return Fail(ErrPackageMismatch());
  Sha256Stream hasher;
  std::vector<std::byte> buffer(kReadChunk);
  int64_t offset = 0;
  while (offset < file.Size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(file.Size - offset, kReadChunk));
    Result<size_t> got = file.Reader(offset, std::span<std::byte>(buffer.data(), want));
    if (!got || *got == 0 || *got > want) return Fail(ErrPackageMismatch());
    hasher.Update(ByteView(buffer.data(), *got));
    offset += static_cast<int64_t>(*got);
  }
  std::array<std::byte, 1> past{};
  Result<size_t> tail = file.Reader(file.Size, past);
  if (!tail || *tail != 0) return Fail(ErrPackageMismatch());
  const std::optional<crypto::Sha256Digest> digest = hasher.Final();
  if (!digest) return Fail(ErrPackageMismatch());
  return encoding::HexEncode(*digest);
}

Result<bool> NeedsPublisher(const File& file) {
  size_t dot = file.Name.rfind('.');
  std::string extension = Lower(dot == std::string::npos ? file.Name : file.Name.substr(dot + 1));
  if (extension == "exe" || extension == "dll" || extension == "msi") return true;
  if (!file.Reader) return Fail(ErrPackageMismatch());
  size_t want = file.Size == 1 ? 1 : 2;
  std::array<std::byte, 2> head{};
  Result<size_t> got = file.Reader(0, std::span<std::byte>(head.data(), want));
  if (!got || *got != want) return Fail(ErrPackageMismatch());
  return want == 2 && head[0] == std::byte{'M'} && head[1] == std::byte{'Z'};
}

Status BindInventory(const std::vector<InventoryEntry>& inventory, std::string_view expected,
                     const SignedIdentity& identity) {
  if (inventory.size() != identity.files.size() + 1) return Fail(ErrPackageMismatch());
  std::set<std::string_view> seen;
  for (const InventoryEntry& file : identity.files) {
    auto entry = std::find_if(inventory.begin(), inventory.end(),
                              [&file](const InventoryEntry& e) { return e.name == file.name; });
    if (entry == inventory.end() || file.name == identity.primary || !seen.insert(file.name).second ||
        !(*entry == file)) {
      return Fail(ErrPackageMismatch());
    }
  }
  Result<std::string> digest = InventoryDigest(inventory);
  if (!digest || *digest != expected) return Fail(ErrPackageMismatch());
  return Ok();
}

Result<AuthenticatedPackage> AuthenticatePackage(const Context& ctx, Package& package, const Artifact& artifact,
                                                 const ATSProfile& profile, PublisherVerifier& publisher,
                                                 int64_t max_expanded) {
  std::vector<File> files = package.Files();
  if (files.empty() || files.size() > kMaxInventoryEntries) return Fail(ErrPackageMismatch());
  AuthenticatedPackage out;
  std::set<std::string> names;
  std::string carrier;
  bool found = false;
  int64_t expanded = 0;
  for (const File& file : files) {
    if (Status s = ctx.Check(); !s) return Fail(s.error());
    if (!IsSafeName(file.Name) || !names.insert(Lower(file.Name)).second) return Fail(ErrPackageMismatch());
    if (file.Size < 1 || file.Size > max_expanded - expanded) return Fail(ErrPackageMismatch());
    expanded += file.Size;
    Result<std::string> digest = FileDigest(file);
    if (!digest) return Fail(digest.error());
    out.inventory.push_back({file.Name, file.Size, *digest});
    Result<bool> needs = NeedsPublisher(file);
    if (!needs) return Fail(needs.error());
    if (!*needs) continue;
    Result<Bytes> identity = publisher.Verify(ctx, file, profile);
    if (!identity) return Fail(Error::Wrap("", ErrMetadataAuthentication(), ": " + identity.error().Text()));
    if (identity->empty()) continue;
    if (found || identity->size() > kMaxDocumentBytes) return Fail(ErrPackageMismatch());
    Result<SignedIdentity> parsed = StrictJSON<SignedIdentity>(
        std::string_view(reinterpret_cast<const char*>(identity->data()), identity->size()));
    if (!parsed) return Fail(parsed.error());
    found = true;
    carrier = file.Name;
    out.identity_bytes = std::move(*identity);
    out.identity = std::move(*parsed);
  }
  if (!found || out.identity.schema != 1 || out.identity.primary != carrier ||
      !ValidateRelease(out.identity.release, profile.PublisherID)) {
    return Fail(ErrPackageMismatch());
  }
  std::string lower_carrier = Lower(carrier);
  if (out.identity.release.product == kProductHost) {
    bool artifact_listed = std::any_of(out.inventory.begin(), out.inventory.end(), [&](const InventoryEntry& e) {
      return e.name == carrier && e.size == artifact.size && e.sha256 == artifact.sha256;
    });
    if (!lower_carrier.ends_with(".msi") || !artifact_listed) return Fail(ErrPackageMismatch());
  } else if (!lower_carrier.ends_with(".exe")) {
    return Fail(ErrPackageMismatch());
  }
  Result<std::string> digest = InventoryDigest(out.inventory);
  if (!digest) return Fail(digest.error());
  if (Status s = BindInventory(out.inventory, *digest, out.identity); !s) return Fail(s.error());
  return out;
}

Result<AuthenticatedInstallation> AuthenticateInstallation(const Context& ctx, Package* package,
                                                           PublisherVerifier* publisher, int64_t artifact_limit,
                                                           int64_t expanded_limit, const ATSProfile& profile) {
  if (!package || !publisher || !profile.Validate() || artifact_limit < 1 || expanded_limit < 1) {
    return Fail(ErrMetadataAuthentication());
  }
  File file = package->Artifact();
  if (file.Size < 1 || file.Size > artifact_limit) return Fail(ErrPackageMismatch());
  Result<std::string> artifact_sha = FileDigest(file);
  if (!artifact_sha) return Fail(artifact_sha.error());
  Result<AuthenticatedPackage> auth =
      AuthenticatePackage(ctx, *package, {file.Name, file.Size, *artifact_sha}, profile, *publisher, expanded_limit);
  if (!auth) return Fail(auth.error());
  Result<std::string> inventory_sha = InventoryDigest(auth->inventory);
  if (!inventory_sha) return Fail(inventory_sha.error());
  const Release& r = auth->identity.release;
  Floors floors{r.release_sequence, r.security_epoch, r.state_schema, r.package_id, *artifact_sha, *inventory_sha};
  return AuthenticatedInstallation{r, std::move(floors), auth->identity.primary, std::move(auth->inventory)};
}

Result<std::unique_ptr<Verifier>> Verifier::New(Config config) {
  const Runtime& r = config.Runtime;
  if (!config.Clock || !config.State || !config.Metadata || !ValidTarget(r.Target) || r.WindowsMajor != 11 ||
      r.Updater < 1 || r.HostProtocol < 1 || r.StateSchema < 1 || r.InstalledRelease < 1 ||
      !IsDigest(r.InstalledInventory) || r.MaxArtifactBytes <= 0 || r.MaxExpandedBytes <= 0) {
    return Fail(ErrIncompatibleRelease());
  }
  return std::unique_ptr<Verifier>(new Verifier(std::move(config)));
}

Status Verifier::Compatible(const Release& release) const {
  const Runtime& r = config_.Runtime;
  if (release.min_updater > r.Updater || release.state_schema != r.StateSchema ||
      release.compatibility.host_protocol_min > r.HostProtocol ||
      r.HostProtocol > release.compatibility.host_protocol_max) {
    return Fail(ErrIncompatibleRelease());
  }
  if (release.product == kProductHost) return Ok();
  if (!release.data_compatibility.has_value()) return Fail(ErrIncompatibleRelease());
  const DataCompatibility& d = release.data_compatibility.value();
  if (d.previous_release_sequence != r.InstalledRelease || d.previous_inventory_sha256 != r.InstalledInventory ||
      r.DataFormats.empty()) {
    return Fail(ErrIncompatibleRelease());
  }
  for (const std::string& format : r.DataFormats) {
    if (std::find(d.formats.begin(), d.formats.end(), format) == d.formats.end()) {
      return Fail(ErrIncompatibleRelease());
    }
  }
  return Ok();
}

Result<std::unique_ptr<Candidate>> Verifier::RevalidateRecovery(const Context& ctx, const std::string& path,
                                                                int64_t size, const std::string& sha256,
                                                                const Release& release,
                                                                const std::string& inventory_sha256) const {
  const Config& c = config_;
  const Target& t = c.Runtime.Target;
  if (!ValidateRelease(release, c.Profile.PublisherID) || !IsDigest(inventory_sha256) || !IsDigest(sha256) ||
      size < 1 || size > c.Runtime.MaxArtifactBytes || !c.Reader || !c.Publisher || !c.Profile.Validate() ||
      release.product != t.Product || release.channel != t.Channel || release.os != t.OS || release.arch != t.Arch) {
    return Fail(ErrPackageMismatch());
  }
  Artifact artifact{path, size, sha256};
  Result<std::unique_ptr<Package>> opened = OpenArtifact(ctx, *c.Reader, artifact);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<Package> package = std::move(*opened);
  ClosingPackage closing{package};
  if (Status s = SameArtifact(*package, artifact); !s) return Fail(s.error());
  Result<AuthenticatedPackage> auth =
      AuthenticatePackage(ctx, *package, artifact, c.Profile, *c.Publisher, c.Runtime.MaxExpandedBytes);
  if (!auth) return Fail(auth.error());
  if (!(auth->identity.release == release)) return Fail(ErrPackageMismatch());
  if (Status s = BindInventory(auth->inventory, inventory_sha256, auth->identity); !s) return Fail(s.error());
  if (Status s = Compatible(release); !s) return Fail(s.error());

  FeedRelease feed{{}, release, artifact, inventory_sha256};
  const Runtime& r = c.Runtime;
  Status floors = c.State->Update(ctx, StateKey(t), [&](const State& state) -> Result<State> {
    if (Status s = StateOK(state, r.InstalledRelease, r.InstalledInventory, r.StateSchema); !s) return Fail(s.error());
    if (Status s = FloorRule(state.floors, release, sha256, inventory_sha256); !s) return Fail(s.error());
    return state;
  });
  if (!floors) return Fail(floors.error());
  return std::make_unique<Candidate>(this, std::move(feed), std::move(auth->identity_bytes), std::move(auth->inventory),
                                     std::move(package));
}

Status Verifier::Fresh(const Header& header) const {
  Time now = config_.Clock->Now();
  if (header.IssuedAt > now || !(now < header.ExpiresAt)) return Fail(ErrStaleMetadata());
  return Ok();
}

Status Verifier::Edit(const Context& ctx, const std::function<Result<State>(const State&)>& edit) const {
  const Runtime& r = config_.Runtime;
  return config_.State->Update(ctx, StateKey(r.Target), [&](const State& state) -> Result<State> {
    if (Status s = StateOK(state, r.InstalledRelease, r.InstalledInventory, r.StateSchema); !s) return Fail(s.error());
    return edit(state);
  });
}

Result<MetadataResult> Verifier::CheckMetadata(const Context& ctx) const {
  const Target& t = config_.Runtime.Target;
  Result<Bytes> body = config_.Metadata->Open(ctx, t, kMaxEnvelopeBytes + 1);
  if (!body) return Fail(Error::Wrap("", ErrMetadataAuthentication(), ": " + body.error().Text()));
  Result<Bytes> payload = ParseEnvelope(*body);
  if (!payload) return Fail(payload.error());
  Result<Payload> document = ParsePayload(*payload, config_.Profile.PublisherID);
  if (!document) return Fail(document.error());
  const std::string digest = Sha256Text(*payload);
  const Header& h = document->header();
  if (h.Product != t.Product || h.Channel != t.Channel || h.OS != t.OS || h.Arch != t.Arch) {
    return Fail(ErrPackageMismatch());
  }
  if (Status s = Fresh(h); !s) return Fail(s.error());
  const std::string channel = h.Channel;
  const uint64_t sequence = h.MetadataSequence;
  if (Status s = Edit(ctx, [&](const State& state) { return AcceptMetadata(state, channel, sequence, digest); }); !s) {
    return Fail(s.error());
  }
  MetadataResult out;
  if (document->NoUpdate) {
    out.NoUpdate = true;
  } else {
    out.Offer.emplace(this, std::move(*document->Release), digest);
  }
  return out;
}

Result<std::unique_ptr<Candidate>> Verifier::Download(const Context& ctx, const UnverifiedOffer* offer) const {
  const Config& c = config_;
  if (offer == nullptr || offer->owner() != this) return Fail(ErrPackageMismatch());
  const FeedRelease& doc = offer->document();
  if (Status s = Fresh(doc.Header); !s) return Fail(s.error());
  const std::string& digest = offer->payload_digest();
  if (Status s = Edit(ctx,
                      [&](const State& state) -> Result<State> {
                        if (Status o = OfferCurrent(state, doc.Header.Channel, doc.Header.MetadataSequence, digest);
                            !o) {
                          return Fail(o.error());
                        }
                        return state;
                      });
      !s) {
    return Fail(s.error());
  }
  if (!c.Profile.Validate() || !c.Publisher || !c.Reader) return Fail(ErrMetadataAuthentication());
  if (doc.Release.publisher_id != c.Profile.PublisherID || doc.Artifact.size > c.Runtime.MaxArtifactBytes) {
    return Fail(ErrPackageMismatch());
  }
  // The feed states the release, its artifact and its inventory: one the floors refuse is refused
  // before any of its bytes are requested (and checked again once the package proved to be it).
  auto floor_check = [&]() {
    return Edit(ctx, [&](const State& state) -> Result<State> {
      if (Status f = FloorRule(state.floors, doc.Release, doc.Artifact.sha256, doc.InventorySHA256); !f) {
        return Fail(f.error());
      }
      return state;
    });
  };
  if (Status s = floor_check(); !s) return Fail(s.error());
  Result<std::unique_ptr<Package>> opened = OpenArtifact(ctx, *c.Reader, doc.Artifact);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<Package> package = std::move(*opened);
  ClosingPackage closing{package};
  if (Status s = SameArtifact(*package, doc.Artifact); !s) return Fail(s.error());
  Result<AuthenticatedPackage> auth =
      AuthenticatePackage(ctx, *package, doc.Artifact, c.Profile, *c.Publisher, c.Runtime.MaxExpandedBytes);
  if (!auth) return Fail(auth.error());
  if (!(auth->identity.release == doc.Release)) return Fail(ErrPackageMismatch());
  if (Status s = BindInventory(auth->inventory, doc.InventorySHA256, auth->identity); !s) return Fail(s.error());
  if (Status s = Compatible(auth->identity.release); !s) return Fail(s.error());
  if (Status s = floor_check(); !s) return Fail(s.error());
  // A download that outlived the document's validity is stale.
  if (Status s = Fresh(doc.Header); !s) return Fail(s.error());
  return std::make_unique<Candidate>(this, doc, std::move(auth->identity_bytes), std::move(auth->inventory),
                                     std::move(package));
}

Result<std::unique_ptr<Candidate>> Verifier::Check(const Context& ctx) const {
  Result<MetadataResult> metadata = CheckMetadata(ctx);
  if (!metadata) return Fail(metadata.error());
  if (!metadata->Offer) return std::unique_ptr<Candidate>();
  return Download(ctx, &*metadata->Offer);
}

Status Verifier::CommitAfterHealth(const Context& ctx, const Candidate* candidate) const {
  if (candidate == nullptr || candidate->owner() != this || !candidate->open()) return Fail(ErrPackageMismatch());
  const Release release = candidate->Release();
  const std::string artifact_sha = candidate->Artifact().sha256;
  const std::string inventory_sha = candidate->InventorySHA256();
  return Edit(ctx, [&](const State& state) { return CommitFloors(state, release, artifact_sha, inventory_sha); });
}

}  // namespace kiv::p2p::updatefeed
