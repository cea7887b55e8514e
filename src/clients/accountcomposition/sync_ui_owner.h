// The sync owner's operations as the sync landing ingress calls them: each UI request goes to the
// routing of the signed-in account's sync (sync_owner.h) and its answer is carried over into the
// landing's records. Nothing is checked here; the ingress checks every request and answer.
#pragma once

#include <memory>

#include "clients/accountcomposition/sync_owner.h"
#include "clients/ingress/sync_ingress.h"

namespace kiv::clients::accountcomposition {

// The router outlives the owner answered.
std::shared_ptr<ingress::SyncV3Owner> SyncLandingOwnerOf(syncOwnerRouter& router);

}  // namespace kiv::clients::accountcomposition
