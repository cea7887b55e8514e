// The repository's steps.
//
// Open: take the lease; start from the empty snapshot; refresh (a missing file is published
// empty); with a key and no cipher yet (the file was read unwrapped), publish again in wrapped
// form; with a key, make a missing lineage file (its error ignored); release the lease.
//
// Refresh: reload only when the file's identity, size or modification time changed; read, unwrap,
// decode the payload, admit it, decode strictly, migrate, validate; keep the old state on any
// failure.
//
// Publish: validate; encode, frame, wrap; refuse above 64 MiB; refuse a file that changed since
// it was last seen (its SHA-256 differs) or that appeared when none was expected; write; read back
// and compare. A failed write or read-back leaves the repository uncertain until it is reopened.
//
// Transaction: refuse when closed, uncertain or cancelled; lease and refresh; compare the
// generation; raise Generation and Sequence by one on a private copy and mutate it (a mutation
// that changes nothing still makes a new generation and a new file); size checks unless skipped;
// the currentness check; record lost credential bindings (with a key); publish; install; run the
// currentness check again and return its result. A failure of that last check comes after the
// change is durable and installed.
#include "clients/devicelibrary/repository.h"

#include <algorithm>
#include <set>

#include "clients/devicelibrary/admission.h"
#include "clients/devicelibrary/invariants.h"
#include "clients/devicelibrary/records.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::devicelibrary {

namespace pf = vault::privatefile;

namespace {

auto Bad() { return Fail(ErrInvalidState()); }

bool StartsWith(ByteView bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && AsText(bytes).substr(0, magic.size()) == magic;
}

// A Secret's bytes as a Bytes copy the caller wipes.
Bytes CopyOut(const Secret& s) { return Bytes(s.data(), s.data() + s.size()); }

bool NotFound(const Error& e) { return Is(e, pf::ErrNotFound()); }

}  // namespace

// ---- Lineage records ------------------------------------------------------------------------------

const json::LenientMembers<DeviceLostBinding>& DeviceLostBinding::Members() {
  static const json::LenientMembers<DeviceLostBinding> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&DeviceLostBinding::Principal>("Principal"),
          json::Plain<&DeviceLostBinding::LogicalID>("LogicalID"),
          json::Plain<&DeviceLostBinding::DeviceCredentialID>("DeviceCredentialID"),
          json::Plain<&DeviceLostBinding::Sequence>("Sequence"),
      }};
  return t;
}

const json::LenientMembers<DeviceLineage>& DeviceLineage::Members() {
  static const json::LenientMembers<DeviceLineage> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&DeviceLineage::V>("V"),
          json::Plain<&DeviceLineage::Since>("Since"),
          json::ThreeStateAlways<&DeviceLineage::Lost>("Lost"),
      }};
  return t;
}

Result<DeviceLineage> decodeDeviceLineage(std::string_view json_text) {
  json::LenientLimits limits;
  limits.max_bytes = kLineageLimit;
  limits.max_list_elements = 0;
  DeviceLineage lineage;
  lineage.V = 0;
  if (!json::DecodeLenient(json_text, lineage, limits)) return Bad();
  if (lineage.V != 1 || lineage.Since > kMaxCounter || lineage.Lost.value().size() > kMaxLostBindings) return Bad();
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const DeviceLostBinding& b : lineage.Lost.value()) {
    if (!ValidDevicePrincipal(b.Principal) || b.LogicalID.empty() || b.DeviceCredentialID.empty() ||
        b.Sequence > kMaxCounter) {
      return Bad();
    }
    if (!seen.insert({b.Principal, b.LogicalID, b.DeviceCredentialID}).second) return Bad();
  }
  return lineage;
}

std::vector<DeviceLostBinding> deviceLostBindings(const DeviceSnapshot& before, const DeviceSnapshot& after) {
  std::vector<DeviceLostBinding> out;
  const auto& after_compartments = after.Compartments.value();
  for (const auto& [principal, c] : before.Compartments.value()) {
    auto other = after_compartments.find(principal);
    for (const auto& [logical, device] : c.CredentialReferences.value()) {
      std::string now;
      if (other != after_compartments.end()) {
        auto found = other->second.CredentialReferences.value().find(logical);
        if (found != other->second.CredentialReferences.value().end()) now = found->second;
      }
      if (now != device) out.push_back(DeviceLostBinding{principal, logical, device, 0});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const DeviceLostBinding& a, const DeviceLostBinding& b) {
    return std::tie(a.Principal, a.LogicalID) < std::tie(b.Principal, b.LogicalID);
  });
  return out;
}

void DeviceLineageAliases(DeviceAliases& aliases, const DeviceLineage& lineage, const std::string& id,
                          const DeviceSnapshot& snapshot) {
  auto add = [&aliases, &id](const std::string& principal, const std::string& identifier) {
    auto [set, created] = aliases.try_emplace(principal);
    if (created) set->second[id] = true;
    set->second[identifier] = true;
  };
  for (const DeviceLostBinding& b : lineage.Lost.value()) {
    if (b.DeviceCredentialID != id) continue;
    add(b.Principal, b.LogicalID);
    if (b.Principal != kUnassigned) continue;
    for (const DeviceAlias& alias : snapshot.Aliases.value()) {
      if (alias.Source.Kind == "credentialMetadata" && alias.Destination.Kind == "credentialMetadata" &&
          alias.Source.ID == b.LogicalID) {
        add(alias.Principal, alias.Destination.ID);
      }
    }
  }
  for (const auto& [principal, c] : snapshot.Compartments.value()) {
    for (const DeviceMapping& m : c.Mappings.value()) {
      if (m.Identity.Kind == "credentialMetadata" && m.CreatedSequence <= lineage.Since) add(principal, m.Identity.ID);
    }
  }
}

// ---- Paths and helpers ------------------------------------------------------------------------------

std::string DeviceLibraryPath(const std::string& data_root) {
  std::string root = data_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + "/store-v3/device-library/state.json";
}

Result<bool> DeviceMetadataWrapped(const std::string& data_root) {
  Result<Secret> bytes = pf::ReadPrivateFile(DeviceLibraryPath(data_root), kStoredFileLimit);
  if (!bytes) return Fail(bytes.error());
  return StartsWith(bytes->View(), kWrapMagic);
}

DeviceSnapshot cloneDeviceSnapshot(const DeviceSnapshot& snapshot) {
  Result<std::string> text = EncodeDeviceJSON(snapshot);
  DeviceSnapshot out;
  if (!text) return out;
  Result<DeviceSnapshot> back = DecodeDeviceSnapshot(*text);
  Wipe(*text);
  if (back) out = std::move(*back);
  return out;
}

DeviceRepository::DeviceRepository(std::string path, DeviceWrappingKey key)
    : path_(std::move(path)), key_(std::move(key)), state_(EmptyDeviceSnapshot()) {}

std::string DeviceRepository::lineagePath() const { return pf::FolderOf(path_) + "/credential-lineage.json"; }

std::uint64_t DeviceRepository::validation_loads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return validation_loads_;
}

Result<std::unique_ptr<DeviceRepository>> OpenDeviceRepository(const Context& ctx, const std::string& data_root,
                                                               DeviceWrappingKey key) {
  return DeviceRepository::Open(ctx, data_root, std::move(key));
}

Result<std::unique_ptr<DeviceRepository>> DeviceRepository::Open(const Context& ctx, const std::string& data_root,
                                                                 DeviceWrappingKey key) {
  if (ctx.Done() || data_root.empty() || data_root.front() != '/') return Bad();
  std::unique_ptr<DeviceRepository> repo(new DeviceRepository(DeviceLibraryPath(data_root), std::move(key)));
  std::lock_guard<std::mutex> lock(repo->mu_);
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(repo->path_);
  if (!lease) return Fail(lease.error());
  auto fail = [&lease](const Error& e) -> Result<std::unique_ptr<DeviceRepository>> {
    (void)lease->Close();
    return Fail(e);
  };
  // A writer ended between creating its temporary file and renaming it leaves the temporary
  // behind; the library's folder is its own, and no write of it runs while the lease is held here.
  (void)pf::RemoveLeftoverTemps(pf::FolderOf(repo->path_), repo->path_ + ".lock");
  if (Status s = repo->refresh(ctx); !s) {
    if (!NotFound(s.error())) return fail(s.error());
    if (Status p = repo->publish(ctx, repo->state_); !p) return fail(p.error());
  } else {
    // A writer that ended between its replace and the removal of the old file's backup leaves
    // state.json.previous, which makes every later write refuse. The library just loaded is a
    // whole committed file (the replace is atomic) that passed every check, so the backup is
    // removed once the file on disk is still those bytes. Its failure leaves both files.
    (void)pf::ResolvePrivateFileBackup(repo->path_, kStoredFileLimit, [&repo](ByteView bytes) {
      return crypto::Sha256(bytes) == repo->last_digest_;
    });
  }
  if (repo->key_ && !repo->aead_) {
    if (Status p = repo->publish(ctx, repo->state_); !p) return fail(p.error());
  }
  if (repo->key_) {
    // The same for the lineage: its backup goes once the lineage file opens and reads.
    if (repo->aead_) {
      (void)pf::ResolvePrivateFileBackup(repo->lineagePath(), kLineageLimit, [&repo](ByteView bytes) {
        return repo->OpenLineage(bytes).has_value();
      });
    }
    (void)repo->ensureLineageAtOpen(ctx);
    // And for the purge intents, whose writes would otherwise all refuse while the backup stands:
    // it goes once the file opens and reads as the list.
    if (repo->aead_) {
      (void)pf::ResolvePrivateFileBackup(repo->purgePath(), kPurgeFileLimit, [&repo](ByteView bytes) {
        return repo->OpenPurgeStore(bytes).has_value();
      });
    }
  }
  if (Status c = lease->Close(); !c) return Fail(c.error());
  return repo;
}

Result<DeviceSnapshot> DeviceRepository::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || uncertain_) return Bad();
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(path_);
  if (!lease) return Fail(lease.error());
  Status s = refresh(Context::Background());
  (void)lease->Close();
  if (!s) return Fail(s.error());
  return cloneDeviceSnapshot(state_);
}

Status DeviceRepository::Refresh(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || uncertain_) return Bad();
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(path_);
  if (!lease) return Fail(lease.error());
  Status s = refresh(ctx);
  (void)lease->Close();
  return s;
}

Status DeviceRepository::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  state_ = DeviceSnapshot{};
  aead_.reset();
  return Ok();
}

Status DeviceRepository::refresh(const Context& ctx) {
  Result<pf::PrivateFileInfoResult> info = pf::PrivateFileInfo(path_);
  if (!info) return Fail(info.error());
  FileInfo now{info->device, info->inode, info->size, info->modified_ns};
  if (file_info_ && file_info_->device == now.device && file_info_->inode == now.inode &&
      file_info_->size == now.size && file_info_->modified_ns == now.modified_ns) {
    return Ok();
  }
  Result<Secret> stored = pf::ReadPrivateFile(path_, kStoredFileLimit);
  if (!stored) return Fail(stored.error());
  Result<Bytes> payload = unwrap(ctx, stored->View());
  if (!payload) return Fail(payload.error());
  Result<std::string> text = decodeDevicePayload(*payload);
  Wipe(*payload);
  if (!text) return Fail(text.error());
  Status admitted = admitDeviceStreamPayload(*text);
  if (!admitted) {
    Wipe(*text);
    return admitted;
  }
  Result<DeviceSnapshot> decoded = DecodeDeviceSnapshot(*text);
  Wipe(*text);
  if (!decoded) return Bad();
  migrateDeviceSnapshot(*decoded);
  if (Status v = validateDeviceSnapshot(*decoded); !v) return v;
  ++validation_loads_;
  state_ = std::move(*decoded);
  last_digest_ = crypto::Sha256(stored->View());
  published_ = true;
  file_info_ = now;
  return Ok();
}

Status DeviceRepository::admitDeviceStreamSource(const Context& ctx) {
  Result<Secret> stored = pf::ReadPrivateFile(path_, kStoredFileLimit);
  if (!stored) return Fail(stored.error());
  // A rewrite in place that kept the size and the modification time is not reloaded by refresh;
  // its bytes no longer hash to the last digest even when the file it left is valid.
  if (!published_ || crypto::Sha256(stored->View()) != last_digest_) return Bad();
  Result<Bytes> opened = unwrap(ctx, stored->View());
  stored->Wipe();
  if (!opened) return Fail(opened.error());
  Result<std::string> text = decodeDevicePayload(*opened);
  Wipe(*opened);
  if (!text) return Fail(text.error());
  Status admitted = admitDeviceStreamPayload(*text);
  Wipe(*text);
  return admitted;
}

Status DeviceRepository::ensureCipher(const Context& ctx) {
  if (aead_) return Ok();
  Result<Secret> key = key_(ctx);
  if (!key) return Fail(key.error());
  if (key->size() != crypto::kAeadKeySize) {
    key->Wipe();
    return Bad();
  }
  aead_.emplace(std::move(*key));
  return Ok();
}

Result<Bytes> DeviceRepository::Seal(const Context& ctx, std::string_view magic, ByteView plaintext) {
  if (Status c = ensureCipher(ctx); !c) return Fail(c.error());
  Bytes nonce = crypto::RandomBytes(crypto::kAes256GcmNonceSize);
  Result<Bytes> sealed = crypto::Aes256GcmSeal(*aead_, nonce, plaintext, AsBytes(magic));
  if (!sealed) return Fail(sealed.error());
  Bytes out;
  out.reserve(magic.size() + nonce.size() + sealed->size());
  out.insert(out.end(), AsBytes(magic).begin(), AsBytes(magic).end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  Wipe(*sealed);
  return out;
}

Result<Bytes> DeviceRepository::wrap(const Context& ctx, ByteView payload) {
  if (!key_) return Bytes(payload.begin(), payload.end());
  return Seal(ctx, kWrapMagic, payload);
}

Result<Bytes> DeviceRepository::unwrap(const Context& ctx, ByteView stored) {
  bool magic = StartsWith(stored, kWrapMagic);
  if (!key_) {
    if (magic) return Bad();
    return Bytes(stored.begin(), stored.end());
  }
  if (!magic) {
    // Accepted until this repository has used its cipher; refused from then on.
    if (aead_) return Bad();
    return Bytes(stored.begin(), stored.end());
  }
  if (Status c = ensureCipher(ctx); !c) return Fail(c.error());
  if (stored.size() < kWrapMagic.size() + crypto::kAes256GcmNonceSize + crypto::kAeadTagSize) return Bad();
  ByteView nonce = stored.subspan(kWrapMagic.size(), crypto::kAes256GcmNonceSize);
  ByteView sealed = stored.subspan(kWrapMagic.size() + crypto::kAes256GcmNonceSize);
  Result<Secret> opened = crypto::Aes256GcmOpen(*aead_, nonce, sealed, AsBytes(kWrapMagic));
  if (!opened) return Bad();
  return CopyOut(*opened);
}

Status DeviceRepository::publish(const Context& ctx, const DeviceSnapshot& snapshot) {
  if (Status v = validateDeviceSnapshot(snapshot); !v) return v;
  Result<std::string> text = EncodeDeviceJSON(snapshot);
  if (!text) return Bad();
  Result<Bytes> payload = encodeDevicePayload(*text);
  Wipe(*text);
  if (!payload) return Fail(payload.error());
  Result<Bytes> stored = wrap(ctx, *payload);
  Wipe(*payload);
  if (!stored) return Fail(stored.error());
  Status result = [&]() -> Status {
    if (stored->size() > kStoredFileLimit) return Fail(ErrFull());
    Result<Secret> current = pf::ReadPrivateFile(path_, kStoredFileLimit);
    if (published_) {
      if (!current || crypto::Sha256(current->View()) != last_digest_) return Bad();
    } else if (current || !NotFound(current.error())) {
      return Bad();
    }
    if (Status w = pf::WritePrivateFile(path_, *stored); !w) {
      uncertain_ = true;
      return w;
    }
    return verifyPublication(*stored);
  }();
  Wipe(*stored);
  return result;
}

Status DeviceRepository::verifyPublication(ByteView stored) {
  Result<Secret> back = pf::ReadPrivateFile(path_, kStoredFileLimit);
  if (!back) {
    uncertain_ = true;
    return Fail(back.error());
  }
  if (!back->Equals(stored) || back->size() != stored.size()) {
    uncertain_ = true;
    return Bad();
  }
  last_digest_ = crypto::Sha256(stored);
  Result<pf::PrivateFileInfoResult> info = pf::PrivateFileInfo(path_);
  if (!info) {
    uncertain_ = true;
    file_info_.reset();
    return Fail(info.error());
  }
  file_info_ = FileInfo{info->device, info->inode, info->size, info->modified_ns};
  published_ = true;
  return Ok();
}

Status DeviceSizeChecks(std::size_t snapshot_size, const std::vector<CompartmentSizes>& compartments) {
  std::size_t reserve = 0;
  for (const CompartmentSizes& c : compartments) {
    if (c.now < kCompartmentTarget) reserve += std::min(kCompartmentTarget - c.now, kCompartmentReserve);
  }
  if (snapshot_size + reserve + kWrapOverhead > kStoredFileLimit) return Fail(ErrFull());
  for (const CompartmentSizes& c : compartments) {
    if (c.now > kGrowthCap && c.now > c.before) return Fail(ErrFull());
  }
  return Ok();
}

Status DeviceRepository::SizeChecks(const DeviceSnapshot& next) const {
  const auto& old = state_.Compartments.value();
  std::vector<CompartmentSizes> sizes;
  for (const auto& [principal, c] : next.Compartments.value()) {
    Result<std::size_t> now = deviceEncodedSize(c);
    if (!now) return Fail(now.error());
    auto before = old.find(principal);
    // An error of the old measure is ignored (it counts as 0).
    Result<std::size_t> was = deviceEncodedSize(before == old.end() ? DeviceCompartment{} : before->second);
    sizes.push_back(CompartmentSizes{*now, was ? *was : 0});
  }
  Result<std::size_t> total = deviceEncodedSize(next);
  if (!total) return Fail(total.error());
  return DeviceSizeChecks(*total, sizes);
}

Status DeviceRepository::transactGuarded(const Context& ctx, std::uint64_t expected_generation,
                                         bool skip_size_checks, const DeviceCurrentness& currentness,
                                         const DeviceMutation& mutation) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || uncertain_ || ctx.Done() || !mutation) return Bad();
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(path_);
  if (!lease) return Fail(lease.error());
  Status result = [&]() -> Status {
    if (Status r = refresh(ctx); !r) return r;
    if (expected_generation != state_.Generation) return Fail(ErrGenerationChanged());
    if (state_.Generation >= kMaxCounter || state_.Sequence >= kMaxCounter) return Bad();
    DeviceSnapshot next = cloneDeviceSnapshot(state_);
    next.Generation = state_.Generation + 1;
    next.Sequence = state_.Sequence + 1;
    if (Status m = mutation(next); !m) return m;
    if (!skip_size_checks) {
      if (Status s = SizeChecks(next); !s) return s;
    }
    if (Status c = ctx.Check(); !c) return c;
    if (currentness) {
      if (Status c = currentness(ctx); !c) return c;
    }
    std::vector<DeviceLostBinding> lost = deviceLostBindings(state_, next);
    if (!lost.empty() && key_) {
      if (Status a = appendLineage(ctx, lost, next.Sequence); !a) return a;
    }
    if (Status p = publish(ctx, next); !p) return p;
    state_ = std::move(next);
    if (currentness) return currentness(ctx);
    return Ok();
  }();
  (void)lease->Close();
  return result;
}

Result<PurgeAudit> DeviceRepository::PurgeAuditSnapshot(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || uncertain_ || ctx.Done()) return Bad();
  Result<pf::PrivateFileLease> lease = pf::AcquirePrivateFileLease(path_);
  if (!lease) return Fail(lease.error());
  Result<PurgeAudit> result = [&]() -> Result<PurgeAudit> {
    if (Status r = refresh(ctx); !r) return Fail(r.error());
    if (key_) {
      if (Status c = ensureCipher(ctx); !c) return Fail(c.error());
    }
    Result<DeviceLineage> lineage = loadLineage();
    if (!lineage) return Fail(lineage.error());
    return PurgeAudit{cloneDeviceSnapshot(state_), std::move(*lineage)};
  }();
  (void)lease->Close();
  return result;
}

// ---- Lineage file -----------------------------------------------------------------------------------

DeviceLineage DeviceRepository::BaselineLineage() const {
  DeviceLineage baseline;
  baseline.V = 1;
  baseline.Since = state_.Sequence;
  return baseline;
}

Result<DeviceLineage> DeviceRepository::loadLineage() {
  DeviceLineage baseline = BaselineLineage();
  if (!key_) return baseline;
  Result<pf::PrivateFileInfoResult> info = pf::PrivateFileInfo(lineagePath());
  if (!info) {
    if (NotFound(info.error())) return baseline;
    return Fail(info.error());
  }
  if (info->size > kLineageLimit) return baseline;
  Result<Secret> bytes = pf::ReadPrivateFile(lineagePath(), kLineageLimit);
  if (!bytes) {
    if (NotFound(bytes.error())) return baseline;
    return Fail(bytes.error());
  }
  Result<DeviceLineage> decoded = OpenLineage(bytes->View());
  if (!decoded) return baseline;
  return decoded;
}

Result<DeviceLineage> DeviceRepository::OpenLineage(ByteView stored) const {
  if (!aead_ || !StartsWith(stored, kLineageMagic) ||
      stored.size() < kLineageMagic.size() + crypto::kAes256GcmNonceSize + crypto::kAeadTagSize) {
    return Bad();
  }
  Result<Secret> opened = crypto::Aes256GcmOpen(*aead_, stored.subspan(kLineageMagic.size(), crypto::kAes256GcmNonceSize),
                                                stored.subspan(kLineageMagic.size() + crypto::kAes256GcmNonceSize),
                                                AsBytes(kLineageMagic));
  if (!opened) return Bad();
  return decodeDeviceLineage(AsText(opened->View()));
}

Result<Bytes> DeviceRepository::encodeLineage(const DeviceLineage& lineage) {
  Result<std::string> text = EncodeDeviceJSON(lineage);
  if (!text) return Bad();
  if (Result<DeviceLineage> check = decodeDeviceLineage(*text); !check) {
    Wipe(*text);
    return Fail(check.error());
  }
  Result<Bytes> sealed = Seal(Context::Background(), kLineageMagic, AsBytes(*text));
  Wipe(*text);
  if (!sealed) return Fail(sealed.error());
  if (sealed->size() > kLineageLimit) {
    Wipe(*sealed);
    return Fail(ErrFull());
  }
  return sealed;
}

Status DeviceRepository::writeLineage(const DeviceLineage& lineage) {
  if (!aead_) return Bad();
  Result<Bytes> bytes = encodeLineage(lineage);
  if (!bytes && (Is(bytes.error(), ErrInvalidState()) || Is(bytes.error(), ErrFull()))) {
    bytes = encodeLineage(BaselineLineage());
  }
  if (!bytes) return Fail(bytes.error());
  Status result = [&]() -> Status {
    if (Status w = pf::WritePrivateFile(lineagePath(), *bytes); !w) return w;
    Result<Secret> back = pf::ReadPrivateFile(lineagePath(), kLineageLimit);
    if (!back) return Fail(back.error());
    if (back->size() != bytes->size() || !back->Equals(*bytes)) return Bad();
    return Ok();
  }();
  Wipe(*bytes);
  return result;
}

Status DeviceRepository::appendLineage(const Context& ctx, const std::vector<DeviceLostBinding>& lost,
                                       std::uint64_t sequence) {
  if (Status c = ensureCipher(ctx); !c) return c;
  Result<DeviceLineage> lineage = loadLineage();
  if (!lineage) return Fail(lineage.error());
  std::set<std::tuple<std::string, std::string, std::string>> present;
  for (const DeviceLostBinding& b : lineage->Lost.value()) present.insert({b.Principal, b.LogicalID, b.DeviceCredentialID});
  std::vector<DeviceLostBinding> entries = lineage->Lost.value();
  for (DeviceLostBinding b : lost) {
    if (!present.insert({b.Principal, b.LogicalID, b.DeviceCredentialID}).second) continue;
    b.Sequence = sequence;
    entries.push_back(std::move(b));
  }
  if (entries.size() > kMaxLostBindings) {
    *lineage = BaselineLineage();
  } else if (entries.empty()) {
    lineage->Lost.Clear();
  } else {
    lineage->Lost.Set(std::move(entries));
  }
  return writeLineage(*lineage);
}

Status DeviceRepository::ensureLineageAtOpen(const Context& ctx) {
  Result<pf::PrivateFileInfoResult> info = pf::PrivateFileInfo(lineagePath());
  if (info) return Ok();
  if (!NotFound(info.error())) return Fail(info.error());
  if (Status c = ensureCipher(ctx); !c) return c;
  return writeLineage(BaselineLineage());
}

}  // namespace kiv::clients::devicelibrary
