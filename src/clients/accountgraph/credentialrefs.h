// Whether a library still points to a stored credential, asked before the credential is deleted:
// every live record's document of the kinds that can hold a credential reference, with the
// relationship inventory listing the references in it.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/store.h"

namespace kiv::clients::accountgraph {

// Whether the open library of access refers to credential_id from any record but the profile
// excluded_profile_id. "managed account graph unavailable" for an access of no managed graph
// vault or an empty credential id.
Result<bool> ManagedCredentialReferencedExcludingProfile(std::string_view credential_id,
                                                         std::string_view excluded_profile_id, const Access& access);

// The walk itself: live profiles (but excluded_profile_id, when not empty), folders, templates,
// brokers and provider folder overlays.
Result<bool> managedGraphReferencesCredential(std::string_view credential_id, std::string_view excluded_profile_id,
                                              const GraphV2& graph);

}  // namespace kiv::clients::accountgraph
