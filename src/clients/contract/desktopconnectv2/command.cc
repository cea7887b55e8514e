#include "clients/contract/desktopconnectv2/command.h"

#include <array>
#include <functional>
#include <utility>

#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/catalog.h"
#include "clients/contract/workspacev3/codec.h"
#include "contract/boundary/inbound.h"
#include "contract/contractset/files.h"

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

using json::Optional;
using json::Required;
using json::kOmitEmpty;

// The command bytes are bounded by the boundary before they are decoded; the reader's own
// limits only keep a direct caller's document bounded too.
const json::Limits& ReadLimits() {
  static const json::Limits limits(262144, 64,
                                   json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  return limits;
}

template <class T>
Status DecodeInto(const json::Value& in, std::optional<T>& out) {
  auto decoded = json::FromValue<T>(in);
  if (!decoded) return Fail(decoded.error());
  out = std::move(*decoded);
  return Ok();
}

// Decoding of a branch chosen by a text: one row per text.
template <class Union>
struct BranchRow {
  std::string_view text;
  std::function<Status(const json::Value&, Union&)> decode;
};

template <class Union, class T>
BranchRow<Union> Branch(std::string_view text, std::optional<T> Union::*branch) {
  return {text, [branch](const json::Value& in, Union& out) { return DecodeInto(in, out.*branch); }};
}

// Encoding of a union: every set branch is encoded; one whose encoding is null counts as not
// set; exactly one must remain.
class OneOf {
 public:
  template <class T>
  Status Add(const std::optional<T>& branch) {
    if (!branch) return Ok();
    return AddValue(json::ToValue(*branch));
  }
  Status AddEncoded(Result<json::Value> encoded) {
    if (!encoded) return Fail(encoded.error());
    return AddValue(std::move(*encoded));
  }
  Result<json::Value> Take() {
    if (count_ > 1) return Fail(ErrMultipleUnionBranches());
    if (count_ == 0) return Fail(ErrMissingUnionBranch());
    return std::move(value_);
  }

 private:
  Status AddValue(json::Value v) {
    if (v.is_null()) return Ok();
    ++count_;
    value_ = std::move(v);
    return Ok();
  }
  int count_ = 0;
  json::Value value_;
};

Result<json::Value> EncodeSaveRdpBranch(const std::optional<DesktopSaveRdpProfileAction>& action) {
  if (!action) return json::Value();
  return EncodeDesktopSaveRdpProfileAction(*action);
}

template <class Request>
Result<json::Value> EncodeSaveRdpRequest(const std::optional<Request>& request) {
  if (!request) return json::Value();
  auto action = EncodeDesktopSaveRdpProfileAction(request->Action);
  if (!action) return Fail(action.error());
  return json::ToValue(*request);
}

Result<json::Value> EncodePrepareBranch(const std::optional<DesktopPrepareIntentRequest>& request) {
  if (!request) return json::Value();
  return EncodeDesktopPrepareIntentRequest(*request);
}

const std::vector<BranchRow<DesktopConnectAction>>& ActionRows() {
  using A = DesktopConnectAction;
  static const std::vector<BranchRow<A>> rows{
      Branch("library.sshProfile.save", &A::SaveSshProfile),
      Branch("library.vncProfile.save", &A::SaveVncProfile),
      Branch("library.rdpProfile.save", &A::SaveRdpProfile),
      Branch("library.profile.delete", &A::DeleteProfile),
      Branch("credentials.delete", &A::DeleteCredential),
      Branch("native.interaction.request", &A::NativeInteraction),
      Branch("sessions.connect", &A::SessionConnect),
      Branch("sessions.disconnect", &A::SessionDisconnect),
      Branch("sessions.secureAttention", &A::SecureAttention),
      Branch("sessions.key", &A::SessionKey),
      Branch("sessions.audio", &A::SessionAudio),
      Branch("prompt.hostKey.respond", &A::HostKeyResponse),
  };
  return rows;
}

// A workspace request decodes through its own decoder.
template <class T, class Decode>
BranchRow<DesktopCommandRequest> WorkspaceBranch(std::string_view text, std::optional<T> DesktopCommandRequest::*branch,
                                                 Decode decode) {
  return {text, [branch, decode](const json::Value& in, DesktopCommandRequest& out) -> Status {
            Result<T> decoded = decode(in);
            if (!decoded) return Fail(decoded.error());
            out.*branch = std::move(*decoded);
            return Ok();
          }};
}

Result<workspacev3::MutationRequest> LayoutMutation(const json::Value& in) {
  return workspacev3::DecodeMutationRequest(in, true);
}
Result<workspacev3::MutationRequest> AnyMutation(const json::Value& in) {
  return workspacev3::DecodeMutationRequest(in, false);
}

template <class T, class Encode>
json::Value EncodeWorkspaceBranch(const std::optional<T>& request, Encode encode) {
  return request ? encode(*request) : json::Value();
}

const std::vector<BranchRow<DesktopCommandRequest>>& RequestRows() {
  using R = DesktopCommandRequest;
  static const std::vector<BranchRow<R>> rows{
      Branch("desktop.bootstrap", &R::Bootstrap),
      Branch("desktop.snapshot", &R::Context),
      Branch("desktop.subscribe", &R::Subscribe),
      Branch("desktop.resync", &R::Subscription),
      Branch("desktop.unsubscribe", &R::Subscription),
      {"desktop.intent.prepare",
       [](const json::Value& in, R& out) -> Status {
         auto decoded = DecodeDesktopPrepareIntentRequest(in);
         if (!decoded) return Fail(decoded.error());
         out.PrepareIntent = std::move(*decoded);
         return Ok();
       }},
      Branch("desktop.delivery.read", &R::ReadDeliveries),
      Branch("library.snapshot", &R::Page),
      Branch("credentials.list", &R::Page),
      Branch("library.sshProfile.save", &R::SaveSshProfile),
      Branch("library.vncProfile.save", &R::SaveVncProfile),
      Branch("library.rdpProfile.save", &R::SaveRdpProfile),
      Branch("library.profile.delete", &R::DeleteProfile),
      Branch("credentials.delete", &R::DeleteCredential),
      Branch("native.interaction.request", &R::NativeInteraction),
      Branch("sessions.list", &R::Context),
      Branch("sessions.get", &R::SessionGet),
      Branch("sessions.connect", &R::SessionConnect),
      Branch("sessions.disconnect", &R::SessionDisconnect),
      Branch("sessions.secureAttention", &R::SecureAttention),
      Branch("sessions.key", &R::SessionKey),
      Branch("sessions.audio", &R::SessionAudio),
      Branch("sessions.canvasRect", &R::CanvasRect),
      Branch("prompt.hostKey.respond", &R::HostKeyResponse),
      WorkspaceBranch("sessions.arrange", &R::WorkspaceMutation, LayoutMutation),
      WorkspaceBranch("sessions.dock", &R::WorkspaceMutation, LayoutMutation),
      WorkspaceBranch("sessions.focus", &R::WorkspaceMutation, LayoutMutation),
      WorkspaceBranch("chrome.regions", &R::WorkspaceMutation, AnyMutation),
      WorkspaceBranch("workspace.accept", &R::WorkspaceAccept, workspacev3::DecodeAcceptRequest),
      WorkspaceBranch("workspace.ack", &R::WorkspaceAck, workspacev3::DecodeAckRequest),
      WorkspaceBranch("workspace.withdraw", &R::WorkspaceWithdrawal, workspacev3::DecodeLocalWithdrawalRequest),
  };
  return rows;
}

template <class Union>
Status DecodeBranch(const std::vector<BranchRow<Union>>& rows, std::string_view text, const json::Value& raw,
                    Union& out, const Error& unknown) {
  for (const auto& row : rows) {
    if (row.text == text) return row.decode(raw, out);
  }
  return Fail(unknown);
}

// A closed object's members, decoded through a table whose union member is filled separately.
template <class R>
Status DecodeHead(const json::Table<R>& table, const json::Value& in, R& out) {
  return json::DecodeWithTable(table, in, out, json::Path());
}

struct CommandHead {
  std::int64_t V = 0;
  std::string MessageType;
  std::string OpID;
  std::string Command;
  json::Value Request;
  static const json::Table<CommandHead>& JsonTable() {
    static const json::Table<CommandHead> table{{
        Required("v", &CommandHead::V),
        Required("messageType", &CommandHead::MessageType),
        Required("opId", &CommandHead::OpID),
        Required("command", &CommandHead::Command),
        Required("request", &CommandHead::Request),
    }};
    return table;
  }
};

struct PrepareHead {
  std::int64_t ContextGeneration = 0;
  std::string RequestedCommand;
  json::Value Action;
  std::string RequestNonce;
  static const json::Table<PrepareHead>& JsonTable() {
    static const json::Table<PrepareHead> table{{
        Required("contextGeneration", &PrepareHead::ContextGeneration),
        Required("requestedCommand", &PrepareHead::RequestedCommand),
        Required("action", &PrepareHead::Action),
        Required("requestNonce", &PrepareHead::RequestNonce),
    }};
    return table;
  }
};

// The "draft" member of a save-RDP action, decoded by its "provider".
json::FieldSpec<DesktopSaveRdpProfileAction> DraftSpec() {
  using A = DesktopSaveRdpProfileAction;
  json::FieldSpec<A> spec;
  spec.name = "draft";
  spec.required = true;
  spec.decode = [](const json::Value& in, A& out, const json::Path& at) -> Status {
    const json::Value* provider = in.is_object() ? in.Find("provider") : nullptr;
    const std::string* p = provider ? provider->if_string() : nullptr;
    out.Draft = {};
    out.StreamDraft.reset();
    out.PairedHostDraft.reset();
    if (p != nullptr && *p == "pairedHostRdp") {
      out.PairedHostDraft.emplace();
      return json::Codec<DesktopPairedHostRdpDraft>::Decode(in, *out.PairedHostDraft, at, {});
    }
    if (p != nullptr && *p == "stream") {
      out.StreamDraft.emplace();
      return json::Codec<DesktopStreamProfileDraft>::Decode(in, *out.StreamDraft, at, {});
    }
    return json::Codec<DesktopRdpProfileDraft>::Decode(in, out.Draft, at, {});
  };
  spec.encode = [](const A& in) -> json::Value {
    if (in.PairedHostDraft) return json::ToValue(*in.PairedHostDraft);
    if (in.StreamDraft) return json::ToValue(*in.StreamDraft);
    return json::ToValue(in.Draft);
  };
  return spec;
}

}  // namespace

const Error& ErrUnknownDesktopConnectCommand() {
  static const Error err = Error::New("unknown desktop connect command");
  return err;
}
const Error& ErrUnknownIntentCommand() {
  static const Error err = Error::New("unknown intent command");
  return err;
}
const Error& ErrInvalidPairedHostDraftBranch() {
  static const Error err = Error::New("invalid paired Host draft branch");
  return err;
}
const Error& ErrInvalidProfileDraftBranch() {
  static const Error err = Error::New("invalid profile draft branch");
  return err;
}
const Error& ErrMultipleUnionBranches() {
  static const Error err = Error::New("multiple union branches");
  return err;
}
const Error& ErrMissingUnionBranch() {
  static const Error err = Error::New("missing union branch");
  return err;
}

// ---- Tables ----------------------------------------------------------------------------------

#define KIV_TABLE(Record, ...)                                        \
  const json::Table<Record>& Record::JsonTable() {                    \
    using Self = Record;                                              \
    static const json::Table<Record> table{{__VA_ARGS__}};            \
    return table;                                                     \
  }

KIV_TABLE(DesktopBootstrapRequest, Required("catalogDigest", &Self::CatalogDigest),
          Required("requestNonce", &Self::RequestNonce))
KIV_TABLE(DesktopContextRequest, Required("contextGeneration", &Self::ContextGeneration),
          Required("requestNonce", &Self::RequestNonce))
KIV_TABLE(DesktopSubscribeRequest, Required("contextGeneration", &Self::ContextGeneration),
          Required("topics", &Self::Topics), Required("requestNonce", &Self::RequestNonce))
KIV_TABLE(DesktopSubscriptionRequest, Required("contextGeneration", &Self::ContextGeneration),
          Required("subscriptionId", &Self::SubscriptionID),
          Required("subscriptionGeneration", &Self::SubscriptionGeneration),
          Required("requestNonce", &Self::RequestNonce))
KIV_TABLE(DesktopReadDeliveriesRequest, Required("contextGeneration", &Self::ContextGeneration),
          Required("subscriptionId", &Self::SubscriptionID),
          Required("subscriptionGeneration", &Self::SubscriptionGeneration),
          Optional("afterDeliveryId", &Self::AfterDeliveryId, kOmitEmpty),
          Required("requestNonce", &Self::RequestNonce))
KIV_TABLE(DesktopPageRequest, Required("contextGeneration", &Self::ContextGeneration),
          Optional("cursor", &Self::Cursor, kOmitEmpty), Required("limit", &Self::Limit),
          Required("requestNonce", &Self::RequestNonce))
KIV_TABLE(DesktopSessionGetRequest, Required("contextGeneration", &Self::ContextGeneration),
          Required("sessionId", &Self::SessionID), Required("generation", &Self::Generation),
          Required("requestNonce", &Self::RequestNonce))
KIV_TABLE(DesktopCanvasRect, Required("left", &Self::Left), Required("top", &Self::Top),
          Required("width", &Self::Width), Required("height", &Self::Height))
KIV_TABLE(DesktopCanvasRectRequest, Required("contextGeneration", &Self::ContextGeneration),
          Required("sessionId", &Self::SessionID), Required("generation", &Self::Generation),
          Required("layoutGeneration", &Self::LayoutGeneration), Required("visible", &Self::Visible),
          Optional("rect", &Self::Rect, kOmitEmpty),
          Optional("devicePixelRatio", &Self::DevicePixelRatio, kOmitEmpty),
          Required("requestNonce", &Self::RequestNonce))
KIV_TABLE(DesktopSshProfileDraft, Required("name", &Self::Name), Required("host", &Self::Host),
          Required("port", &Self::Port), Required("credentialId", &Self::CredentialID),
          Required("hostKeyPolicy", &Self::HostKeyPolicy), Required("knownHostsScope", &Self::KnownHostsScope))
KIV_TABLE(DesktopSaveSshProfileAction, Required("mode", &Self::Mode),
          Optional("profileId", &Self::ProfileID, kOmitEmpty),
          Required("expectedLibraryRevision", &Self::ExpectedLibraryRevision), Required("draft", &Self::Draft))
KIV_TABLE(DesktopVncProfileDraft, Required("name", &Self::Name), Required("host", &Self::Host),
          Required("port", &Self::Port), Required("credentialId", &Self::CredentialID),
          Required("encryption", &Self::Encryption), Required("authentication", &Self::Authentication),
          Required("certificateVerification", &Self::CertificateVerification), Required("shared", &Self::Shared),
          Required("viewOnly", &Self::ViewOnly), Required("clipboard", &Self::Clipboard))
KIV_TABLE(DesktopSaveVncProfileAction, Required("mode", &Self::Mode),
          Optional("profileId", &Self::ProfileID, kOmitEmpty),
          Required("expectedLibraryRevision", &Self::ExpectedLibraryRevision), Required("draft", &Self::Draft))
KIV_TABLE(DesktopRdpProfileDraft, Optional("provider", &Self::Provider, kOmitEmpty),
          Optional("clearCertificatePin", &Self::ClearCertificatePin, kOmitEmpty), Required("name", &Self::Name),
          Optional("host", &Self::Host, kOmitEmpty), Optional("port", &Self::Port, kOmitEmpty),
          Required("credentialId", &Self::CredentialID))
KIV_TABLE(DesktopStreamProfileDraft, Required("provider", &Self::Provider), Required("name", &Self::Name),
          Required("credential_source", &Self::CredentialSource),
          Required("clearCertificatePin", &Self::ClearCertificatePin))
KIV_TABLE(DesktopPairedHostRdpDraft, Required("provider", &Self::Provider),
          Required("credentialId", &Self::CredentialID))
KIV_TABLE(DesktopSaveRdpProfileAction, Required("mode", &Self::Mode),
          Optional("profileId", &Self::ProfileID, kOmitEmpty),
          Required("expectedLibraryRevision", &Self::ExpectedLibraryRevision), DraftSpec())
KIV_TABLE(DesktopDeleteProfileAction, Required("profileId", &Self::ProfileID),
          Required("expectedLibraryRevision", &Self::ExpectedLibraryRevision))
KIV_TABLE(DesktopDeleteCredentialAction, Required("credentialId", &Self::CredentialID),
          Required("expectedDeviceEpoch", &Self::ExpectedDeviceEpoch),
          Required("expectedDeviceRevision", &Self::ExpectedDeviceRevision))
KIV_TABLE(DesktopNativeInteractionAction, Required("kind", &Self::Kind), Optional("name", &Self::Name, kOmitEmpty),
          Optional("username", &Self::Username, kOmitEmpty))
KIV_TABLE(DesktopSessionConnectAction, Required("kind", &Self::Kind), Required("profileId", &Self::ProfileID),
          Required("expectedLibraryRevision", &Self::ExpectedLibraryRevision),
          Optional("sessionId", &Self::SessionID, kOmitEmpty), Optional("generation", &Self::Generation, kOmitEmpty))
KIV_TABLE(DesktopSessionDisconnectAction, Required("sessionId", &Self::SessionID),
          Required("generation", &Self::Generation))
KIV_TABLE(DesktopSessionKeyAction, Required("sessionId", &Self::SessionID), Required("generation", &Self::Generation),
          Required("key", &Self::Key), Required("modifiers", &Self::Modifiers))
KIV_TABLE(DesktopSessionAudioAction, Required("sessionId", &Self::SessionID),
          Required("generation", &Self::Generation), Required("enabled", &Self::Enabled))
KIV_TABLE(DesktopHostKeyResponseAction, Required("promptId", &Self::PromptID),
          Required("sessionId", &Self::SessionID), Required("generation", &Self::Generation),
          Required("decision", &Self::Decision))

#undef KIV_TABLE

bool DesktopRdpProfileDraft::IsEmpty() const {
  return !Provider && !ClearCertificatePin && Name.empty() && !Host && !Port && CredentialID.empty();
}

// ---- Request nonce -----------------------------------------------------------------------------

std::string DesktopConnectCommand::RequestNonce() const {
  const DesktopCommandRequest& r = Request;
  // In this order; the first non-empty nonce wins.
  const std::array<const std::string*, 25> nonces{
      r.Bootstrap ? &r.Bootstrap->RequestNonce : nullptr,
      r.Context ? &r.Context->RequestNonce : nullptr,
      r.Subscribe ? &r.Subscribe->RequestNonce : nullptr,
      r.Subscription ? &r.Subscription->RequestNonce : nullptr,
      r.PrepareIntent ? &r.PrepareIntent->RequestNonce : nullptr,
      r.ReadDeliveries ? &r.ReadDeliveries->RequestNonce : nullptr,
      r.Page ? &r.Page->RequestNonce : nullptr,
      r.SessionGet ? &r.SessionGet->RequestNonce : nullptr,
      r.SaveSshProfile ? &r.SaveSshProfile->RequestNonce : nullptr,
      r.NativeInteraction ? &r.NativeInteraction->RequestNonce : nullptr,
      r.SaveVncProfile ? &r.SaveVncProfile->RequestNonce : nullptr,
      r.SaveRdpProfile ? &r.SaveRdpProfile->RequestNonce : nullptr,
      r.DeleteProfile ? &r.DeleteProfile->RequestNonce : nullptr,
      r.DeleteCredential ? &r.DeleteCredential->RequestNonce : nullptr,
      r.CanvasRect ? &r.CanvasRect->RequestNonce : nullptr,
      r.SessionConnect ? &r.SessionConnect->RequestNonce : nullptr,
      r.SessionKey ? &r.SessionKey->RequestNonce : nullptr,
      r.SessionAudio ? &r.SessionAudio->RequestNonce : nullptr,
      r.SecureAttention ? &r.SecureAttention->RequestNonce : nullptr,
      r.SessionDisconnect ? &r.SessionDisconnect->RequestNonce : nullptr,
      r.HostKeyResponse ? &r.HostKeyResponse->RequestNonce : nullptr,
      r.WorkspaceMutation ? &r.WorkspaceMutation->RequestNonce : nullptr,
      r.WorkspaceAccept ? &r.WorkspaceAccept->RequestNonce : nullptr,
      r.WorkspaceAck ? &r.WorkspaceAck->RequestNonce : nullptr,
      r.WorkspaceWithdrawal ? &r.WorkspaceWithdrawal->RequestNonce : nullptr,
  };
  for (const std::string* nonce : nonces) {
    if (nonce != nullptr && !nonce->empty()) return *nonce;
  }
  return {};
}

// ---- Decoding ----------------------------------------------------------------------------------

Result<DesktopConnectCommand> DecodeDesktopConnectCommand(std::string_view json_text) {
  auto value = json::DecodeStrict(json_text, ReadLimits());
  if (!value) return Fail(value.error());
  return DecodeDesktopConnectCommandValue(*value);
}

Result<DesktopConnectCommand> DecodeDesktopConnectCommandValue(const json::Value& value) {
  CommandHead head;
  if (Status s = DecodeHead(CommandHead::JsonTable(), value, head); !s) return Fail(s.error());
  DesktopConnectCommand out;
  out.V = head.V;
  out.MessageType = std::move(head.MessageType);
  out.OpID = std::move(head.OpID);
  out.Command = std::move(head.Command);
  if (Status s = DecodeBranch(RequestRows(), out.Command, head.Request, out.Request, ErrUnknownDesktopConnectCommand());
      !s) {
    return Fail(s.error());
  }
  return out;
}

Result<DesktopPrepareIntentRequest> DecodeDesktopPrepareIntentRequest(const json::Value& value) {
  PrepareHead head;
  if (Status s = DecodeHead(PrepareHead::JsonTable(), value, head); !s) return Fail(s.error());
  DesktopPrepareIntentRequest out;
  out.ContextGeneration = head.ContextGeneration;
  out.RequestedCommand = std::move(head.RequestedCommand);
  out.RequestNonce = std::move(head.RequestNonce);
  if (Status s = DecodeBranch(ActionRows(), out.RequestedCommand, head.Action, out.Action, ErrUnknownIntentCommand());
      !s) {
    return Fail(s.error());
  }
  return out;
}

Result<DesktopSaveRdpProfileAction> DecodeDesktopSaveRdpProfileAction(const json::Value& value) {
  return json::FromValue<DesktopSaveRdpProfileAction>(value);
}

// ---- Encoding ----------------------------------------------------------------------------------

Result<json::Value> EncodeDesktopSaveRdpProfileAction(const DesktopSaveRdpProfileAction& action) {
  if (action.PairedHostDraft) {
    if (!action.Draft.IsEmpty() || action.StreamDraft) return Fail(ErrInvalidPairedHostDraftBranch());
  } else if (action.StreamDraft) {
    if (!action.Draft.IsEmpty()) return Fail(ErrInvalidProfileDraftBranch());
  } else if (action.Draft.Provider && *action.Draft.Provider == "stream") {
    return Fail(ErrInvalidProfileDraftBranch());
  }
  return json::ToValue(action);
}

Result<json::Value> EncodeDesktopConnectAction(const DesktopConnectAction& a) {
  OneOf one;
  for (Status s : {one.Add(a.SaveSshProfile), one.Add(a.SaveVncProfile), one.AddEncoded(EncodeSaveRdpBranch(a.SaveRdpProfile)),
                   one.Add(a.DeleteProfile), one.Add(a.DeleteCredential), one.Add(a.NativeInteraction),
                   one.Add(a.SessionConnect), one.Add(a.SessionKey), one.Add(a.SessionAudio),
                   one.Add(a.SecureAttention), one.Add(a.SessionDisconnect), one.Add(a.HostKeyResponse)}) {
    if (!s) return Fail(s.error());
  }
  return one.Take();
}

Result<json::Value> EncodeDesktopPrepareIntentRequest(const DesktopPrepareIntentRequest& r) {
  auto action = EncodeDesktopConnectAction(r.Action);
  if (!action) return Fail(action.error());
  json::Object o;
  o.push_back({"contextGeneration", json::Value(r.ContextGeneration)});
  o.push_back({"requestedCommand", json::Value(std::string(r.RequestedCommand))});
  o.push_back({"action", std::move(*action)});
  o.push_back({"requestNonce", json::Value(std::string(r.RequestNonce))});
  return json::Value(std::move(o));
}

Result<json::Value> EncodeDesktopCommandRequest(const DesktopCommandRequest& r) {
  OneOf one;
  for (Status s : {one.Add(r.Bootstrap), one.Add(r.Context), one.Add(r.Subscribe), one.Add(r.Subscription),
                   one.AddEncoded(EncodePrepareBranch(r.PrepareIntent)), one.Add(r.ReadDeliveries), one.Add(r.Page),
                   one.Add(r.SessionGet), one.Add(r.SaveSshProfile), one.Add(r.SaveVncProfile),
                   one.AddEncoded(EncodeSaveRdpRequest(r.SaveRdpProfile)), one.Add(r.DeleteProfile),
                   one.Add(r.DeleteCredential), one.Add(r.CanvasRect), one.Add(r.NativeInteraction),
                   one.Add(r.SessionConnect), one.Add(r.SessionKey), one.Add(r.SessionAudio),
                   one.Add(r.SecureAttention), one.Add(r.SessionDisconnect), one.Add(r.HostKeyResponse),
                   one.AddEncoded(EncodeWorkspaceBranch(r.WorkspaceMutation, workspacev3::EncodeMutationRequest)),
                   one.AddEncoded(EncodeWorkspaceBranch(r.WorkspaceAccept, workspacev3::EncodeAcceptRequest)),
                   one.AddEncoded(EncodeWorkspaceBranch(r.WorkspaceAck, workspacev3::EncodeAckRequest)),
                   one.AddEncoded(
                       EncodeWorkspaceBranch(r.WorkspaceWithdrawal, workspacev3::EncodeLocalWithdrawalRequest))}) {
    if (!s) return Fail(s.error());
  }
  return one.Take();
}

Result<json::Value> EncodeDesktopConnectCommand(const DesktopConnectCommand& c) {
  auto request = EncodeDesktopCommandRequest(c.Request);
  if (!request) return Fail(request.error());
  json::Object o;
  o.push_back({"v", json::Value(c.V)});
  o.push_back({"messageType", json::Value(std::string(c.MessageType))});
  o.push_back({"opId", json::Value(std::string(c.OpID))});
  o.push_back({"command", json::Value(std::string(c.Command))});
  o.push_back({"request", std::move(*request)});
  return json::Value(std::move(o));
}

// ---- Validation --------------------------------------------------------------------------------

namespace {

kiv::contract::validation::Result CheckDecodedCommandSemantics(const DesktopConnectCommand& command,
                                                               std::string_view operation) {
  auto method = RDPVNCDomainMethodForCommand(command.Command);
  if (!method || method->Operation != operation || command.RequestNonce().empty()) {
    return {false, "DESKTOP_COMMAND_OPERATION_MISMATCH", ""};
  }
  return {true, "", ""};
}

}  // namespace

kiv::contract::validation::Result CheckCommandSemantics(std::string_view raw, std::string_view operation) {
  auto command = DecodeDesktopConnectCommand(raw);
  if (!command) return {false, "DESKTOP_COMMAND_DECODE", ""};
  return CheckDecodedCommandSemantics(*command, operation);
}

Status ValidateCommand(ByteView document, std::string_view operation,
                       const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& authenticated,
                       const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& expected,
                       DesktopConnectCommand& out) {
  namespace boundary = kiv::contract::boundary;
  out = DesktopConnectCommand{};
  static const std::string entry =
      kiv::contract::contractset::ContractId("/contracts/client/entries/desktop-connect/v2/command");
  boundary::InboundOptions<DesktopConnectCommand> options;
  options.Operation = std::string(operation);
  options.Authenticated = authenticated;
  options.ExpectedAuthenticated = expected;
  // The semantic check decodes the raw stage's parse of the bytes (within the command's raw
  // limits, which are narrower than the decoder's own), and the decode hands that command back.
  std::optional<DesktopConnectCommand> checked;
  options.semantic_checks_parsed = [&checked, operation](Bytes&,
                                                       const json::Value& parsed) -> kiv::contract::validation::Result {
    auto command = DecodeDesktopConnectCommandValue(parsed);
    if (!command) return {false, "DESKTOP_COMMAND_DECODE", ""};
    kiv::contract::validation::Result r = CheckDecodedCommandSemantics(*command, operation);
    if (r.OK) checked = std::move(*command);
    return r;
  };
  options.Decode = [&checked](Bytes& raw) -> Result<DesktopConnectCommand> {
    if (checked) return std::move(*checked);
    return DecodeDesktopConnectCommand(AsText(raw));
  };
  auto decoded = boundary::ValidateInboundBeforeDecode(document, entry, options);
  if (!decoded) return Fail(decoded.error());
  out = std::move(*decoded);
  return Ok();
}

}  // namespace kiv::clients::contract::desktopconnectv2
