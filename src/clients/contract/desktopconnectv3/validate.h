// The transport check of a desktop-connect v3 document: the contract boundary at the given entry,
// then the transport discriminator (version, message type and route against the v3 catalogue, or
// the workspace catalogue at a Tavrin-B1 entry).
#pragma once

#include <optional>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "clients/contract/desktopconnectv3/selection.h"
#include "contract/boundary/security.h"

namespace kiv::clients::contract::desktopconnectv3 {

// Fills `out` only on success. A message that does not decode is refused with "C303_DECODE";
// the discriminator's codes are those of validateTransportDiscriminator. Every refusal is a
// boundary error.
Status validate(ByteView document, std::string_view entry, std::string_view operation,
                const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& authenticated,
                const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& expected,
                TransportMessage& out);

}  // namespace kiv::clients::contract::desktopconnectv3
