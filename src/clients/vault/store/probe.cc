#include "clients/vault/store/probe.h"

#include <algorithm>
#include <memory>
#include <set>

#include "base/bytes/bytes.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/library.h"
#include "clients/accountgraph/scope.h"
#include "clients/accountgraph/store.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::vault {
namespace {

// A text in double quotes with backslash escapes, as the document format writes the scope key.
std::string Quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string RetainedKey(std::string_view name) { return "update-fixture/" + std::string(name); }
std::string RetainedValue(std::string_view name) { return "synthetic-retained-" + std::string(name); }
std::string ProbeTag(std::uint64_t step) { return "update-probe-" + std::to_string(step); }

// Whether the record holds exactly `expected`; a missing record is the view's own error.
Status Expect(Store& store, std::string_view key, std::string_view expected) {
  bool same = false;
  Status viewed = store.View(key, [&](ByteView value) {
    same = AsText(value) == expected;
    return Ok();
  });
  if (!viewed) return viewed;
  return same ? Ok() : Status(Fail(privatefile::ErrStorageFailure()));
}

Status PutText(Store& store, std::string_view key, std::string_view value) {
  return store.Update([&](Tx& tx) { return tx.Put(key, AsBytes(value)); });
}

Status ProbeGraph(const accountgraph::Access& access, std::uint64_t step) {
  if (!access.Store || !access.LibraryView || !access.GraphEditor) return Fail(privatefile::ErrStorageFailure());
  Result<accountgraph::GraphV2> graph = access.Store->Graph();
  if (!graph) return Fail(graph.error());
  if (graph->GraphGeneration != step - 1) return Fail(privatefile::ErrStorageFailure());
  Result<accountgraph::LibraryRead> library = access.LibraryView->Library();
  if (!library) return Fail(library.error());
  std::set<std::string> names;
  for (const profile::Tag& tag : library->Library.Tags) names.insert(tag.Name);
  if (library->Library.Tags.size() != step - 1) return Fail(privatefile::ErrStorageFailure());
  for (std::uint64_t n = 1; n < step; ++n) {
    if (!names.contains(ProbeTag(n))) return Fail(privatefile::ErrStorageFailure());
  }
  accountgraph::LibraryEditResult edited =
      access.GraphEditor->EditLibrary(step - 1, [&](profile::LibrarySnapshot& snapshot) -> Status {
        profile::Tag tag;
        tag.Name = ProbeTag(step);
        tag.UpdatedAt = std::string(kUpdateProbeTagTime);
        snapshot.Tags.push_back(std::move(tag));
        return Ok();
      });
  if (!edited.status) return edited.status;
  return edited.generation == step ? Ok() : Status(Fail(privatefile::ErrStorageFailure()));
}

Status Probe(const std::string& folder, Store& store, std::uint64_t step) {
  if (step >= 1) {
    if (Status s = Expect(store, kUpdateFixtureStepRecord, std::to_string(step)); !s) return s;
  }
  if (Status s = PutText(store, kUpdateFixtureStepRecord, std::to_string(step + 1)); !s) return s;
  for (std::string_view name : kUpdateFixtureRetained) {
    Status s = step == 0 ? PutText(store, RetainedKey(name), RetainedValue(name))
                         : Expect(store, RetainedKey(name), RetainedValue(name));
    if (!s) return s;
  }

  Result<accountgraph::LocalContext> scope = accountgraph::NewLocalContext(folder, AsBytes(kUpdateFixtureScopeSeed));
  if (!scope) return Fail(scope.error());
  if (step == 0) {
    const std::string document = UpdateFixtureGraphDocument(scope->ScopeKey(), 0);
    Result<accountgraph::GraphV2> graph = accountgraph::Decode(document, scope->ScopeKey());
    if (!graph) return Fail(graph.error());
    Result<accountgraph::Access> created =
        accountgraph::CreateManagedGraph(*scope, AsBytes(kUpdateFixturePassphrase), *graph);
    if (!created) return Fail(created.error());
    if (!created->Store) return Fail(privatefile::ErrStorageFailure());
    return created->Store->Close();
  }
  Result<accountgraph::Access> opened = accountgraph::OpenManagedGraph(*scope, AsBytes(kUpdateFixturePassphrase));
  if (!opened) return Fail(opened.error());
  Status probed = ProbeGraph(*opened, step);
  Status closed = opened->Store ? opened->Store->Close() : Ok();
  return probed ? closed : probed;
}

}  // namespace

std::string UpdateFixtureVaultPath(std::string_view folder) {
  return std::string(folder) + "/" + std::string(kUpdateFixtureVault);
}

std::string UpdateFixtureGraphDocument(std::string_view scope_key, std::uint64_t step) {
  return "{\"v\":2,\"scopeKey\":" + Quoted(scope_key) + ",\"graphGeneration\":" + std::to_string(step) +
         ",\"records\":{\"profile\":{},\"folder\":{},\"tag\":{},\"favorite\":{},\"template\":{},\"broker\":{},"
         "\"credentialMetadata\":{},\"providerFolderOverlay\":{}}}";
}

Status ProbeUpdateCompatibility(std::string_view folder, std::uint64_t step) {
  const std::string root(folder);
  if (Status s = privatefile::PreparePrivateDirectory(root); !s) return s;
  const std::string path = UpdateFixtureVaultPath(folder);
  Result<std::unique_ptr<Store>> store = step == 0 ? Store::Create(path, AsBytes(kUpdateFixturePassphrase))
                                                   : Store::OpenWithMode(path, AsBytes(kUpdateFixturePassphrase), false);
  if (!store) return Fail(store.error());
  Status probed = Probe(root, **store, step);
  Status closed = (*store)->Close();
  return probed ? closed : probed;
}

}  // namespace kiv::clients::vault
