#include "clients/contract/desktopconnectv2/reply.h"

#include <functional>
#include <type_traits>
#include <utility>

#include "base/json/json.h"
#include "base/json/raw.h"
#include "clients/contract/desktopconnectv2/catalog.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "contract/boundary/inbound.h"
#include "contract/contractset/files.h"

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

using json::Required;

// The reply bytes are bounded by the boundary before they are decoded; the reader's own limits
// only keep a direct caller's document bounded too.
const json::Limits& ReadLimits() {
  static const json::Limits limits(262144, 64,
                                   json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  return limits;
}

struct ReplyHead {
  std::int64_t V = 0;
  std::string MessageType;
  std::string Reply;
  std::string Command;
  std::string Method;
  std::string RequestNonce;
  bool OK = false;
  json::Value Result;
  static const json::Table<ReplyHead>& JsonTable() {
    using H = ReplyHead;
    static const json::Table<H> table{{
        Required("v", &H::V), Required("messageType", &H::MessageType), Required("reply", &H::Reply),
        Required("command", &H::Command), Required("method", &H::Method),
        Required("requestNonce", &H::RequestNonce), Required("ok", &H::OK), Required("result", &H::Result),
    }};
    return table;
  }
};

// A result kept as the object the schema admitted.
Status TakeObject(const json::Value& in, std::optional<json::Value>& out) {
  if (!in.is_object()) return Fail(json::ErrWrongType());
  out = in;
  return Ok();
}

using ResultDecoder = std::function<Status(const json::Value&, std::string_view raw, DesktopReplyResult&)>;

ResultDecoder Object(std::optional<json::Value> DesktopReplyResult::*branch) {
  return [branch](const json::Value& in, std::string_view, DesktopReplyResult& out) {
    return TakeObject(in, out.*branch);
  };
}

Status DecodeDeliveryRead(const json::Value& in, std::string_view, DesktopReplyResult& out) {
  auto record = json::FromValue<DesktopDeliveryReadResult>(in);
  if (!record) return Fail(record.error());
  out.DeliveryRead = std::move(*record);
  return Ok();
}

Status DecodeSavedRdp(const json::Value&, std::string_view raw, DesktopReplyResult& out) {
  auto saved = DecodeDesktopSavedRdpProfile(raw);
  if (!saved) return Fail(saved.error());
  out.SavedRdpProfile = std::move(*saved);
  return Ok();
}

struct ResultRow {
  std::string_view command;
  ResultDecoder decode;
};

// The result record each command's success reply carries.
const std::vector<ResultRow>& ResultRows() {
  using R = DesktopReplyResult;
  static const std::vector<ResultRow> rows{
      {"desktop.bootstrap", Object(&R::Bootstrap)},
      {"desktop.snapshot", Object(&R::Snapshot)},
      {"desktop.subscribe", Object(&R::Subscription)},
      {"desktop.resync", Object(&R::Subscription)},
      {"desktop.unsubscribe", Object(&R::Unsubscribe)},
      {"desktop.intent.prepare", Object(&R::PrepareIntent)},
      {"desktop.delivery.read", DecodeDeliveryRead},
      {"library.snapshot", Object(&R::Library)},
      {"credentials.list", Object(&R::Credentials)},
      {"library.sshProfile.save", Object(&R::SavedProfile)},
      {"library.vncProfile.save", Object(&R::SavedVncProfile)},
      {"library.rdpProfile.save", DecodeSavedRdp},
      {"library.profile.delete", Object(&R::DeletedProfile)},
      {"credentials.delete", Object(&R::DeletedCredential)},
      {"native.interaction.request", Object(&R::NativeInteraction)},
      {"sessions.list", Object(&R::SessionList)},
      {"sessions.get", Object(&R::SessionDetail)},
      {"sessions.connect", Object(&R::SessionDetail)},
      {"sessions.disconnect", Object(&R::SessionDetail)},
      {"sessions.secureAttention", Object(&R::SessionDetail)},
      {"sessions.key", Object(&R::SessionDetail)},
      {"sessions.audio", Object(&R::SessionDetail)},
      {"sessions.canvasRect", Object(&R::CanvasRect)},
      {"prompt.hostKey.respond", Object(&R::HostKeyResponse)},
      {"sessions.dock", Object(&R::WorkspaceHistorical)},
      {"sessions.focus", Object(&R::WorkspaceHistorical)},
      {"sessions.arrange", Object(&R::WorkspaceHistorical)},
      {"chrome.regions", Object(&R::WorkspaceHistorical)},
      {"workspace.accept", Object(&R::WorkspaceHistorical)},
      {"workspace.ack", Object(&R::WorkspaceControl)},
      {"workspace.withdraw", Object(&R::WorkspaceLocalWithdrawal)},
  };
  return rows;
}

// Encoding of the result union: every set branch; exactly one must be set.
class OneResult {
 public:
  void Add(const std::optional<json::Value>& branch) {
    if (branch) Put(*branch);
  }
  void Put(json::Value v) {
    if (v.is_null()) return;
    ++count_;
    value_ = std::move(v);
  }
  Result<json::Value> Take() {
    if (count_ > 1) return Fail(ErrMultipleUnionBranches());
    if (count_ == 0) return Fail(ErrMissingUnionBranch());
    return std::move(value_);
  }

 private:
  int count_ = 0;
  json::Value value_;
};

bool IsRouteOf(const DesktopConnectReply& reply) {
  auto method = RDPVNCDomainMethodForCommand(reply.Command);
  return method && reply.Method == method->Name && reply.Reply == reply.Command + ".reply" &&
         !reply.RequestNonce.empty();
}

}  // namespace

const Error& ErrUnknownDesktopReplyCommand() {
  static const Error err = Error::New("unknown desktop reply command");
  return err;
}

const json::Table<DesktopDeliveryReadResult>& DesktopDeliveryReadResult::JsonTable() {
  using R = DesktopDeliveryReadResult;
  static const json::Table<R> table{
      {Required("deliveries", &R::deliveries), Required("resyncRequired", &R::resync_required)}};
  return table;
}

const json::Table<DesktopDomainFailure>& DesktopDomainFailure::JsonTable() {
  using F = DesktopDomainFailure;
  static const json::Table<F> table{
      {Required("class", &F::Class), Required("code", &F::Code), Required("retryable", &F::Retryable)}};
  return table;
}

Result<DesktopConnectReply> DecodeDesktopConnectReply(std::string_view json_text) {
  auto value = json::DecodeStrict(json_text, ReadLimits());
  if (!value) return Fail(value.error());
  return DecodeDesktopConnectReplyValue(*value, json_text);
}

Result<DesktopConnectReply> DecodeDesktopConnectReplyValue(const json::Value& value, std::string_view json_text) {
  auto head = json::FromValue<ReplyHead>(value);
  if (!head) return Fail(head.error());
  DesktopConnectReply out;
  out.V = head->V;
  out.MessageType = std::move(head->MessageType);
  out.Reply = std::move(head->Reply);
  out.Command = std::move(head->Command);
  out.Method = std::move(head->Method);
  out.RequestNonce = std::move(head->RequestNonce);
  out.OK = head->OK;
  if (!out.OK) {
    auto failure = json::FromValue<DesktopDomainFailure>(head->Result);
    if (!failure) return Fail(failure.error());
    out.Result.Failure = std::move(*failure);
    return out;
  }
  for (const ResultRow& row : ResultRows()) {
    if (row.command != out.Command) continue;
    std::string_view raw;
    if (auto members = json::RawMembers(json_text)) {
      if (auto member = json::RawMemberValue(*members, "result")) raw = *member;
    }
    if (Status s = row.decode(head->Result, raw, out.Result); !s) return Fail(s.error());
    return out;
  }
  return Fail(ErrUnknownDesktopReplyCommand());
}

namespace {

// The one body of both encodings: a const result gives copies of its branches, a result handed
// over gives up its own.
template <class R>
Result<json::Value> EncodeResultBranches(R& r) {
  OneResult one;
  const auto add = [&one](auto& branch) {
    if constexpr (std::is_const_v<R>) {
      one.Add(branch);
    } else if (branch) {
      one.Put(std::move(*branch));
    }
  };
  for (auto* branch : {&r.WorkspaceHistorical, &r.WorkspaceControl, &r.WorkspaceLocalWithdrawal}) add(*branch);
  if (r.Failure) one.Put(json::ToValue(*r.Failure));
  for (auto* branch : {&r.Bootstrap, &r.Snapshot, &r.Subscription, &r.Unsubscribe, &r.PrepareIntent}) add(*branch);
  if (r.DeliveryRead) {
    one.Put(json::ToValue(*r.DeliveryRead));
  }
  for (auto* branch : {&r.Library, &r.SavedProfile, &r.SavedVncProfile}) add(*branch);
  if (r.SavedRdpProfile) one.Put(EncodeDesktopSavedRdpProfile(*r.SavedRdpProfile));
  for (auto* branch : {&r.DeletedProfile, &r.DeletedCredential, &r.Credentials, &r.NativeInteraction,
                       &r.SessionList, &r.SessionDetail, &r.CanvasRect, &r.HostKeyResponse}) {
    add(*branch);
  }
  return one.Take();
}

}  // namespace

Result<json::Value> EncodeDesktopReplyResult(const DesktopReplyResult& r) { return EncodeResultBranches(r); }

Result<json::Value> EncodeDesktopReplyResult(DesktopReplyResult&& r) { return EncodeResultBranches(r); }

Result<json::Value> EncodeDesktopConnectReply(const DesktopConnectReply& reply) {
  auto result = EncodeDesktopReplyResult(reply.Result);
  if (!result) return Fail(result.error());
  json::Object o;
  o.push_back({"v", json::Value(reply.V)});
  o.push_back({"messageType", json::Value(std::string(reply.MessageType))});
  o.push_back({"reply", json::Value(std::string(reply.Reply))});
  o.push_back({"command", json::Value(std::string(reply.Command))});
  o.push_back({"method", json::Value(std::string(reply.Method))});
  o.push_back({"requestNonce", json::Value(std::string(reply.RequestNonce))});
  o.push_back({"ok", json::Value(reply.OK)});
  o.push_back({"result", std::move(*result)});
  return json::Value(std::move(o));
}

kiv::contract::validation::Result CheckReplySemantics(const DesktopConnectReply& reply) {
  if (!IsRouteOf(reply)) return {false, "DESKTOP_REPLY_ROUTE_MISMATCH", ""};
  if (reply.OK && reply.Command == "desktop.delivery.read") {
    if (!reply.Result.DeliveryRead) return {false, "DESKTOP_DELIVERY_RESULT_MISSING", ""};
    for (const DesktopSignedDelivery& delivery : reply.Result.DeliveryRead->deliveries) {
      if (!validateCarrier(delivery) || delivery.ReadNonce != reply.RequestNonce) {
        return {false, "DESKTOP_DELIVERY_INVALID", ""};
      }
    }
  }
  return {true, "", ""};
}

Status ValidateReply(ByteView document,
                     const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& authenticated,
                     const std::optional<kiv::contract::boundary::AuthenticatedInputContext>& expected,
                     DesktopConnectReply& out) {
  namespace boundary = kiv::contract::boundary;
  out = DesktopConnectReply{};
  static const std::string entry =
      kiv::contract::contractset::ContractId("/contracts/client/entries/desktop-connect/v2/reply");
  boundary::InboundOptions<DesktopConnectReply> options;
  options.Operation = std::string(kReplyOperation);
  options.Authenticated = authenticated;
  options.ExpectedAuthenticated = expected;
  // The semantic check decodes the raw stage's parse, and the decode hands that reply back.
  std::optional<DesktopConnectReply> checked;
  options.semantic_checks_parsed = [&checked](Bytes& raw,
                                              const json::Value& parsed) -> kiv::contract::validation::Result {
    auto reply = DecodeDesktopConnectReplyValue(parsed, AsText(raw));
    if (!reply) return {false, "DESKTOP_REPLY_DECODE", ""};
    kiv::contract::validation::Result r = CheckReplySemantics(*reply);
    if (r.OK) checked = std::move(*reply);
    return r;
  };
  options.Decode = [&checked](Bytes& raw) -> Result<DesktopConnectReply> {
    if (checked) return std::move(*checked);
    return DecodeDesktopConnectReply(AsText(raw));
  };
  auto decoded = boundary::ValidateInboundBeforeDecode(document, entry, options);
  if (!decoded) return Fail(decoded.error());
  out = std::move(*decoded);
  return Ok();
}

}  // namespace kiv::clients::contract::desktopconnectv2
