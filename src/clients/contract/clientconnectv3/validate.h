// The client-connect v3 checks at the trust boundary: the generic command check, the two
// certificate-response commands (preparing the intent and consuming it) and the reply check. Each
// runs the contract boundary's inbound check and then its own semantic check; refusals are
// boundary errors with this family's codes at stage "semantic-before-commit".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "clients/contract/desktopconnectv2/reply_selection.h"
#include "contract/boundary/security.h"
#include "contract/validation/registry.h"

namespace kiv::clients::contract::clientconnectv3 {

using Context = std::optional<kiv::contract::boundary::AuthenticatedInputContext>;

struct CertificateResponseAction {
  std::string PromptID;
  std::string SessionID;
  std::uint64_t Generation = 0;
  std::string AttemptID;
  std::string Protocol;  // "rdp" or "vnc"
  std::string Decision;  // "reject", "acceptOnce" or "pin"
  static const json::Table<CertificateResponseAction>& JsonTable();
};

struct CertificateResponseRequest {
  std::uint64_t ContextGeneration = 0;
  std::string IntentRef;
  CertificateResponseAction Action;
  std::string RequestNonce;
  static const json::Table<CertificateResponseRequest>& JsonTable();
};

// The "prompt.certificate.respond" command.
struct CertificateResponseCommand {
  std::uint64_t V = 0;
  std::string MessageType;
  std::string OpID;
  std::string Command;
  CertificateResponseRequest Request;
  static const json::Table<CertificateResponseCommand>& JsonTable();
};

struct PrepareCertificateResponseRequest {
  std::uint64_t ContextGeneration = 0;
  std::string RequestedCommand;
  CertificateResponseAction Action;
  std::string RequestNonce;
  static const json::Table<PrepareCertificateResponseRequest>& JsonTable();
};

// The "desktop.intent.prepare" command that prepares a certificate response.
struct PrepareCertificateResponseCommand {
  std::uint64_t V = 0;
  std::string MessageType;
  std::string OpID;
  std::string Command;
  PrepareCertificateResponseRequest Request;
  static const json::Table<PrepareCertificateResponseCommand>& JsonTable();
};

// The semantic checks alone, on bytes that passed the schema.
kiv::contract::validation::Result CheckCommand(std::string_view raw, std::string_view operation,
                                               std::string_view variant);
kiv::contract::validation::Result CheckPrepareCertificateResponse(std::string_view raw);
kiv::contract::validation::Result CheckCertificateResponse(std::string_view raw);
kiv::contract::validation::Result CheckReply(std::string_view raw);
// CheckReply on a reply already parsed.
kiv::contract::validation::Result CheckReplyValue(const json::Value& reply);

// entries/client-connect/v3/command under `operation`: the command must decode with "v" 3 and a
// request nonce ("CLIENT_CONNECT_V3_COMMAND_DECODE") and stand in the variant's catalogue under
// exactly `operation`; a certificate response never passes here ("CLIENT_CONNECT_V3_COMMAND_ROUTE").
Result<desktopconnectv2::DesktopConnectCommand> ValidateCommand(ByteView raw, std::string_view operation,
                                                                std::string_view variant, const Context& authenticated,
                                                                const Context& expected);

// SelectCommandEntry and ValidateCommand on the same bytes, each with the verdict it gives alone,
// the bytes parsed once where the two bound them alike and the command decoded once.
struct SelectedCommand {
  Result<desktopconnectv2::CommandEntrySelection> selection;
  Result<desktopconnectv2::DesktopConnectCommand> command;
};
SelectedCommand SelectAndValidateCommand(ByteView raw, std::string_view operation, std::string_view variant,
                                         const Context& authenticated, const Context& expected);

// Under "ipc.client-connect-v3.intent-prepare"; refusal "CERTIFICATE_INTENT_BINDING".
Result<PrepareCertificateResponseCommand> ValidatePrepareCertificateResponse(ByteView raw, const Context& authenticated,
                                                                             const Context& expected);

// Under "ipc.client-connect-v3.certificate-response"; refusal "CERTIFICATE_RESPONSE_BINDING".
Result<CertificateResponseCommand> ValidateCertificateResponse(ByteView raw, const Context& authenticated,
                                                               const Context& expected);

// entries/client-connect/v3/reply under "ipc.client-connect-v3.reply"; refusal
// "CLIENT_CONNECT_V3_REPLY_ROUTE". Returns a copy of the bytes.
Result<Bytes> ValidateReply(ByteView raw, const Context& authenticated, const Context& expected);
// The same check, for a caller that keeps its own bytes: the same verdict and errors, no copy.
Status CheckReplyDocument(ByteView raw, const Context& authenticated, const Context& expected);

}  // namespace kiv::clients::contract::clientconnectv3
