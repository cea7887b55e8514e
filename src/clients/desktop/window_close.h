// What closing a desktop window does to the sessions its UI documents own: the sessions are found
// at once, on the close path, and disconnected later by a completion the window code runs in a
// task of its own under a deadline. A session that moved on in between (another record, another
// document, a new generation, a document no longer current) is left alone and reported as
// "DOCUMENT_AUTHORITY_REVOKED".
//
// Locks: the DomainHost's native-document lock and the Runtime's source lock are each taken
// briefly, one after the other, never together; nothing is disconnected under either.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktopstate/runtime.h"

namespace kiv::clients::desktop {

// The orderly disconnect of one session of a Document at the generation it had when it was taken.
using OrdinaryDisconnect = std::function<Status(const Context& ctx, const std::shared_ptr<Document>& document,
                                                const std::string& session_id, std::uint64_t generation)>;
// Whether the session record belongs to the Document; the caller holds the Runtime's source lock.
using SessionMembership = std::function<bool(const std::shared_ptr<Document>& document,
                                             const desktopstate::sessionMeta& record)>;
// Runs the prepared disconnects and answers their joined errors, none when all succeeded.
using WindowDisconnect = std::function<Status(const Context& ctx)>;

// Membership while no session presentation is retained: the record's document is the Document.
bool RecordOwnedBy(const std::shared_ptr<Document>& document, const desktopstate::sessionMeta& record);

// The disconnect of the sessions the current Documents of `window` own that are not closed, or
// none when there are none (the window may close at once). Without a disconnect nothing could be
// disconnected, so none is prepared either. `belongs` defaults to RecordOwnedBy.
std::optional<WindowDisconnect> PrepareNativeDisconnectWindow(DomainHost& host, const void* window,
                                                              OrdinaryDisconnect disconnect,
                                                              SessionMembership belongs = {});

// Whether the Document's workspace chrome owner showed the recovery controls of a session pane.
// No chrome owner exists in this client, so every Document answers false.
bool requestWorkspaceRecovery(const std::shared_ptr<Document>& document, const std::string& session_id,
                              std::uint64_t generation);

}  // namespace kiv::clients::desktop
