// The stream-profile migration planner: checks stored library documents against the predecessor
// and current profile schemas, and plans the rewrite of one document from the predecessor stream
// shape (schema version 1, a "credential", provider blocks in its settings) to the current one
// (schema version 2, "credential_source" "kiv-link-ephemeral-v1", "repair_required" true),
// reporting the credential references the rewrite dropped.
//
// It works on generic JSON trees. Its schema set (a frozen predecessor set of resources listed
// with their SHA-256 in a manifest whose own digest is pinned, plus the current
// "profile/v2/stream" schema) is loaded once per planner, on first use, under a once-guard; the
// outcome lasts for the planner's life, and a failed load makes every validator answer false and
// every Prepare refuse. Compiled schemas are cached per mode and id behind one lock held only
// for the lookup, the compile and the insertion; validation runs outside it. Any thread may call
// every operation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/json/value.h"

namespace kiv::contract::validation {
class CompiledSchema;
class SchemaCompiler;
}  // namespace kiv::contract::validation

namespace kiv::clients::profile::migration {

// "STREAM_PROFILE_MIGRATION_REFUSED": Prepare's only error.
const Error& ErrRefused();

// The credential ids a rewrite dropped. A caller may delete those in Candidates that are not in
// Retained; Prepare retains every candidate, since no document it reads holds every record that
// may name a credential (a snapshot's brokers are kept beside it).
struct Cleanup {
  std::vector<std::string> Candidates;  // sorted by bytes
  std::vector<std::string> Retained;    // the candidates that must stay, sorted
};

class Plan {
 public:
  Plan() = default;
  Plan(std::string image, crypto::Sha256Digest original, Cleanup cleanup, bool changed);
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  Plan(Plan&&) noexcept = default;
  Plan& operator=(Plan&&) noexcept = default;
  ~Plan() { Close(); }

  // A fresh copy of the image to store; nothing once closed (an empty copy for an empty image).
  std::optional<std::string> View() const { return image_; }
  // Overwrites the image with zeros and resets every field.
  void Close();

  const crypto::Sha256Digest& original() const { return original_; }
  Cleanup cleanup() const { return cleanup_; }
  bool changed() const { return changed_; }

 private:
  std::optional<std::string> image_;
  crypto::Sha256Digest original_{};
  Cleanup cleanup_;
  bool changed_ = false;
};

// Where the schema set comes from.
struct SchemaSource {
  // The contract set's id base: every schema id is this followed by the id's path, e.g.
  // "https://contracts.kiv.invalid/contracts/client/" + "entries/v1/sync-blob".
  std::string IDBase;
  // Reads a file of the predecessor set by its path below the set's root
  // ("predecessor/manifest.json" and the manifest's paths).
  std::function<Result<std::string>(std::string_view path)> ReadFile;
  // The SHA-256 of the manifest as shipped, 64 lower-case hexadecimal characters.
  std::string PinnedManifestSHA256;
  // The current contract set's "profile/v2/stream" schema, as raw bytes.
  std::string CurrentStreamSchema;
};

class Planner {
 public:
  explicit Planner(SchemaSource source);
  ~Planner();

  // Plans the rewrite of one document validated at one of the ten accepted schema ids.
  Result<Plan> Prepare(std::string_view document, std::string_view schema_id) const;
  // Valid in the predecessor shape as the document of a sync record of this type.
  bool PredecessorDocumentValid(std::string_view document, std::string_view record_type) const;
  // One of the ten accepted ids, and valid in either shape.
  bool NativeMetadataValid(std::string_view document, std::string_view schema_id) const;
  // A sync record valid in either shape, the all-zero revision allowed.
  bool NativeRecordValid(std::string_view document) const;

  enum class Mode { kOld, kNext, kMixed, kNativeNext };

 private:
  struct Loaded;
  const Loaded* Load() const;
  bool Valid(const json::Value& tree, std::string_view id, Mode mode) const;

  SchemaSource source_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<Loaded> loaded_;  // null after a failed load
  mutable std::mutex cache_mu_;
  mutable std::map<std::pair<int, std::string>,
                   std::shared_ptr<const contract::validation::CompiledSchema>>
      cache_;
};

}  // namespace kiv::clients::profile::migration
