#include <algorithm>

#include "base/json/lenient.h"
#include "clients/accountgraph/inventory.h"
#include "clients/library/library.h"

namespace kiv::clients::library {
namespace {

// Whether one record's written form references the credential, by the inventory's rows for its
// kind; the written form is wiped afterwards.
template <class T>
Result<bool> Refers(const accountgraph::ValidatedInventory& inventory, std::string_view kind, const T& record,
                    std::string_view credential_id) {
  Result<std::string> bytes = json::EncodeCanonical(record);
  if (!bytes) return Fail(bytes.error());
  Result<std::vector<accountgraph::Occurrence>> refs = accountgraph::Enumerate(inventory, kind, *bytes);
  std::fill(bytes->begin(), bytes->end(), '\0');
  if (!refs) return Fail(refs.error());
  for (const accountgraph::Occurrence& o : *refs) {
    if (o.TargetKind == "credentialMetadata" && o.TargetID == credential_id) return true;
  }
  return false;
}

template <class T>
Result<bool> AnyRefers(const accountgraph::ValidatedInventory& inventory, std::string_view kind,
                       const std::vector<T>& records, std::string_view credential_id) {
  for (const T& record : records) {
    Result<bool> refers = Refers(inventory, kind, record, credential_id);
    if (!refers || *refers) return refers;
  }
  return false;
}

}  // namespace

Result<bool> LibraryReferencesCredential(std::string_view credential_id, const profile::LibrarySnapshot& snapshot) {
  if (credential_id.empty()) return Fail(ErrInvalidLibrary());
  const Result<accountgraph::ValidatedInventory>& inventory = accountgraph::EmbeddedInventory();
  if (!inventory) return Fail(inventory.error());
  for (auto walk : {+[](const accountgraph::ValidatedInventory& i, const profile::LibrarySnapshot& s, std::string_view id) {
                      return AnyRefers(i, "profile", s.Profiles, id);
                    },
                    +[](const accountgraph::ValidatedInventory& i, const profile::LibrarySnapshot& s, std::string_view id) {
                      return AnyRefers(i, "folder", s.Folders, id);
                    },
                    +[](const accountgraph::ValidatedInventory& i, const profile::LibrarySnapshot& s, std::string_view id) {
                      return AnyRefers(i, "template", s.Templates, id);
                    },
                    +[](const accountgraph::ValidatedInventory& i, const profile::LibrarySnapshot& s, std::string_view id) {
                      return AnyRefers(i, "providerFolderOverlay", s.ProviderFolderOverlays, id);
                    }}) {
    Result<bool> refers = walk(*inventory, snapshot, credential_id);
    if (!refers || *refers) return refers;
  }
  return false;
}

}  // namespace kiv::clients::library
