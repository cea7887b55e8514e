// The library of one open managed graph vault: read as a library snapshot with its graph
// generation, one credential's metadata, and edits of the snapshot committed as a local change
// under the generation the edit started from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "clients/accountgraph/local.h"
#include "clients/accountgraph/store.h"
#include "clients/profile/library.h"

namespace kiv::clients::accountgraph {

struct LibraryRead {
  profile::LibrarySnapshot Library;
  std::uint64_t Generation = 0;
};

// The generation an edit ends at (or, when the caller's generation was stale, the current one)
// and how it ended.
struct LibraryEditResult {
  std::uint64_t generation = 0;
  Status status;
};

using LibraryEdit = std::function<Status(profile::LibrarySnapshot& library)>;

class LibraryView {
 public:
  virtual ~LibraryView() = default;
  virtual Result<LibraryRead> Library() = 0;
};

class CredentialMetadataReader {
 public:
  virtual ~CredentialMetadataReader() = default;
  virtual Result<profile::CredentialMetadata> CredentialMetadata(std::string_view credential_id) = 0;
};

class GraphEditor {
 public:
  virtual ~GraphEditor() = default;
  virtual LibraryEditResult EditLibrary(std::uint64_t expected, const LibraryEdit& edit) = 0;
  virtual LibraryEditResult EditLibraryWithCredentials(std::uint64_t expected,
                                                       const std::vector<profile::CredentialMetadata>& credentials,
                                                       const LibraryEdit& edit) = 0;
};

// A local change handed to the purpose coordinator.
struct NativeLocalChangeSet {
  std::vector<profile::SyncRecord> Records;
  std::optional<std::uint64_t> ExpectedGraphGeneration;
};

// The library roles over one store: the view, the credential metadata reader and the editor.
class ManagedLibraryRole final : public LibraryView, public CredentialMetadataReader, public GraphEditor {
 public:
  explicit ManagedLibraryRole(std::shared_ptr<managedGraphStore> store) : store_(std::move(store)) {}
  Result<LibraryRead> Library() override;
  Result<profile::CredentialMetadata> CredentialMetadata(std::string_view credential_id) override;
  LibraryEditResult EditLibrary(std::uint64_t expected, const LibraryEdit& edit) override;
  LibraryEditResult EditLibraryWithCredentials(std::uint64_t expected,
                                               const std::vector<profile::CredentialMetadata>& credentials,
                                               const LibraryEdit& edit) override;
  Result<VerifiedLocalChangeSet> PurposePrepareLocal(const NativeLocalChangeSet& change);
  Status LocalApply(const VerifiedLocalChangeSet& change);

 private:
  // The stored graph, read under the lock after the store's validation at its epoch.
  Result<GraphV2> ReadGraph();
  std::shared_ptr<managedGraphStore> store_;
};

std::shared_ptr<ManagedLibraryRole> NewManagedLibraryRole(std::shared_ptr<managedGraphStore> store);

}  // namespace kiv::clients::accountgraph
