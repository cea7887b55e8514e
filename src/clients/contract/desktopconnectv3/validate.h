// The transport check of a desktop-connect v3 document: the contract boundary at the given entry,
// then the transport discriminator (version, message type and route against the v3 catalogue, or
// the workspace catalogue at a Tavrin-B1 entry).
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "clients/contract/desktopconnectv3/selection.h"
#include "contract/boundary/security.h"

namespace kiv::clients::contract::desktopconnectv3 {

// A transport message read within 262,144 bytes and a nesting depth of 64.
Result<TransportMessage> DecodeTransportMessage(std::string_view raw);

// The contract boundary at `entry` under `operation` with `check` as its semantic check, then
// the decode; fills `out` only on success. Every refusal is a boundary error.
Status ValidateTransportWith(ByteView document, std::string_view entry, std::string_view operation,
                             const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& authenticated,
                             const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& expected,
                             std::function<kiv::contract::validation::Result(std::string_view raw)> check,
                             TransportMessage& out);

// Fills `out` only on success. A message that does not decode is refused with "C303_DECODE";
// the discriminator's codes are those of validateTransportDiscriminator. Every refusal is a
// boundary error.
Status validate(ByteView document, std::string_view entry, std::string_view operation,
                const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& authenticated,
                const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& expected,
                TransportMessage& out);

}  // namespace kiv::clients::contract::desktopconnectv3
