// The inbound check both link families run: the contract boundary at a family entry with the
// families' own limits, a semantic check and a decode.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/secret/secret.h"
#include "clients/contract/desktopconnectv2/method.h"
#include "contract/boundary/inbound.h"

namespace kiv::clients::contract::ruzozarpairingv1 {

using Context = std::optional<kiv::contract::boundary::AuthenticatedInputContext>;
using desktopconnectv2::Method;

// A command: at most 16,384 bytes and nesting depth 8. A document the core sends: depth 12.
inline constexpr std::int64_t kMaxBytes = 16384;
inline constexpr std::int64_t kCommandDepth = 8;
inline constexpr std::int64_t kSafeDepth = 12;

// The entry's id below the contract base.
std::string LinkEntry(std::string_view path);

template <class T>
Result<T> RunLinkCheck(ByteView raw, std::string_view entry, std::string_view operation, std::int64_t depth,
                       kiv::contract::boundary::OriginMap origins, const Context& authenticated, const Context& expected,
                       std::function<kiv::contract::validation::Result(std::string_view)> check,
                       std::function<Result<T>(std::string_view)> decode) {
  kiv::contract::boundary::InboundOptions<T> options;
  options.Operation = std::string(operation);
  options.Origins = std::move(origins);
  options.Authenticated = authenticated;
  options.ExpectedAuthenticated = expected;
  options.MaxBytes = kMaxBytes;
  options.MaxDepth = depth;
  // The boundary's private copy of the bytes and its parse are wiped once read: a pairing command
  // carries the host code. The parse is the boundary's own, handed over only to be read here.
  options.semantic_checks_parsed = [check = std::move(check)](Bytes& bytes, const json::Value& parsed) {
    kiv::contract::validation::Result checked = check(AsText(bytes));
    json::WipeTexts(const_cast<json::Value&>(parsed));
    if (!checked.OK) Wipe(bytes);
    return checked;
  };
  options.Decode = [decode = std::move(decode)](Bytes& bytes) {
    Result<T> decoded = decode(AsText(bytes));
    Wipe(bytes);
    return decoded;
  };
  return kiv::contract::boundary::ValidateInboundBeforeDecode(raw, LinkEntry(entry), options);
}

// A safe document (reply or status) checked at `entry`: the family's reply entry under
// `reply_operation`, its status entry under `status_operation`, any other entry under an empty
// operation, which the boundary refuses. Returns a copy of the bytes.
Result<Bytes> ValidateSafeAt(ByteView raw, std::string_view entry, std::string_view reply_entry,
                             std::string_view reply_operation, std::string_view status_entry,
                             std::string_view status_operation, const Context& authenticated, const Context& expected);

// The route rule of both families: `command` is the command of an entry whose operation is
// `operation`.
bool RoutedIn(const std::vector<Method>& methods, std::string_view command, std::string_view operation);

}  // namespace kiv::clients::contract::ruzozarpairingv1
