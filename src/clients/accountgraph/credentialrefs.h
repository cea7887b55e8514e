// Whether a library still points to a stored credential, asked before the credential is deleted:
// every live record's document of the kinds that can hold a credential reference, with the
// relationship inventory listing the references in it.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/store.h"
#include "clients/profile/library.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::accountgraph {

// Whether the open library of access refers to credential_id from any record but the profile
// excluded_profile_id. "managed account graph unavailable" for an access of no managed graph
// vault or an empty credential id.
Result<bool> ManagedCredentialReferencedExcludingProfile(std::string_view credential_id,
                                                         std::string_view excluded_profile_id, const Access& access);

// What a vault that no Access holds says of a credential: its library, and whether that library
// refers to the credential; `status` is how the read ended (the library is that of the graph
// whenever it projected).
struct ManagedLibraryCredentialReference {
  profile::LibrarySnapshot Library;
  bool referenced = false;
  Status status;
};

// Opens the managed graph vault at path ("local.vault", or the scope key's ".vault" in a folder
// "accounts") with the passphrase, reads its library and walks it for credential_id, and closes
// it again. "managed account graph unavailable" for any refusal of the arguments or contents.
ManagedLibraryCredentialReference ReadManagedLibraryCredentialReference(const std::string& path,
                                                                        std::string_view scope_key,
                                                                        ByteView passphrase,
                                                                        std::string_view credential_id,
                                                                        const vault::StoreOptions& options = {});

// The walk itself: live profiles (but excluded_profile_id, when not empty), folders, templates,
// brokers and provider folder overlays.
Result<bool> managedGraphReferencesCredential(std::string_view credential_id, std::string_view excluded_profile_id,
                                              const GraphV2& graph);

}  // namespace kiv::clients::accountgraph
