// The forms of the names the link's records carry.
#pragma once

#include <string_view>

namespace kiv::p2p {

// Two lower-case UUIDs in 8-4-4-4-12 form joined by ':' (73 characters).
bool ValidPrincipal(std::string_view principal);
// "^[A-Za-z0-9_-]{16,128}$": transaction, enrollment and request ids.
bool ValidIdentifier(std::string_view id);

}  // namespace kiv::p2p
