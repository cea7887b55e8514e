#include "clients/nativeconnect/overlay_manager.h"

#include <set>

#include "base/json/json.h"
#include "clients/contract/workspacev3/codec.h"

namespace kiv::json {

namespace ws = clients::contract::workspacev3;
namespace nc = clients::nativeconnect;

// The workspace records this channel carries, as JSON members of the records below.
template <>
struct Codec<ws::Rect> {
  static Status Decode(const Value& in, ws::Rect& out, const Path& at, const CodecOptions&) {
    static const Table<ws::Rect>* table = [] {
      auto number = [](double ws::Rect::*member) {
        return [member](const Value& v, ws::Rect& r, const Path& p) -> Status {
          const NumberView n = v.if_number();
          if (!n) return Fail(ErrorAtPath(ErrWrongType(), p));
          auto d = ParseDouble(*n);
          if (!d) return Fail(ErrorAtPath(d.error(), p));
          r.*member = *d;
          return Ok();
        };
      };
      auto* t = new Table<ws::Rect>();
      for (auto [name, member] : {std::pair{"left", &ws::Rect::Left}, std::pair{"top", &ws::Rect::Top},
                                  std::pair{"width", &ws::Rect::Width}, std::pair{"height", &ws::Rect::Height}}) {
        FieldSpec<ws::Rect> f;
        f.name = name;
        f.required = true;
        f.decode = number(member);
        f.encode = [](const ws::Rect&) { return Value(); };
        t->fields.push_back(std::move(f));
      }
      return t;
    }();
    return DecodeWithTable(*table, in, out, at);
  }
  static Value Encode(const ws::Rect& in, const CodecOptions&) { return ws::EncodeRect(in); }
  static bool IsEmpty(const ws::Rect&) { return false; }
};

template <>
struct Codec<ws::FocusAllocationRef> {
  static const Table<ws::FocusAllocationRef>& Fields() {
    static const Table<ws::FocusAllocationRef> t{{
        Required("issuer", &ws::FocusAllocationRef::Issuer),
        Required("resourceId", &ws::FocusAllocationRef::ResourceID),
        Required("documentId", &ws::FocusAllocationRef::DocumentID),
        Required("documentEpoch", &ws::FocusAllocationRef::DocumentEpoch),
        Required("sessionId", &ws::FocusAllocationRef::SessionID),
        Required("generation", &ws::FocusAllocationRef::Generation),
    }};
    return t;
  }
  static Status Decode(const Value& in, ws::FocusAllocationRef& out, const Path& at, const CodecOptions&) {
    return DecodeWithTable(Fields(), in, out, at);
  }
  static Value Encode(const ws::FocusAllocationRef& in, const CodecOptions&) { return ws::EncodeFocusAllocationRef(in); }
  static bool IsEmpty(const ws::FocusAllocationRef&) { return false; }
};

template <>
struct Codec<ws::ChromeRegion> {
  static const Table<ws::ChromeRegion>& Fields() {
    static const Table<ws::ChromeRegion> t{{
        Required("id", &ws::ChromeRegion::ID),
        Required("kind", &ws::ChromeRegion::Kind),
        Required("role", &ws::ChromeRegion::Role),
        Required("visualRect", &ws::ChromeRegion::VisualRect),
        Optional("hitRect", &ws::ChromeRegion::HitRect, kOmitEmpty),
        Optional("allocation", &ws::ChromeRegion::Allocation, kOmitEmpty),
    }};
    return t;
  }
  static Status Decode(const Value& in, ws::ChromeRegion& out, const Path& at, const CodecOptions&) {
    return DecodeWithTable(Fields(), in, out, at);
  }
  static Value Encode(const ws::ChromeRegion& in, const CodecOptions&) { return EncodeWithTable(Fields(), in); }
  static bool IsEmpty(const ws::ChromeRegion&) { return false; }
};

template <>
struct Codec<ws::ProtectedChromeBoundary> {
  static const Table<ws::ProtectedChromeBoundary>& Fields() {
    static const Table<ws::ProtectedChromeBoundary> t{{
        Required("id", &ws::ProtectedChromeBoundary::ID),
        Required("protectionCycle", &ws::ProtectedChromeBoundary::ProtectionCycle),
        Required("visualRect", &ws::ProtectedChromeBoundary::VisualRect),
        Required("inputRect", &ws::ProtectedChromeBoundary::InputRect),
    }};
    return t;
  }
  static Status Decode(const Value& in, ws::ProtectedChromeBoundary& out, const Path& at, const CodecOptions&) {
    return DecodeWithTable(Fields(), in, out, at);
  }
  static Value Encode(const ws::ProtectedChromeBoundary& in, const CodecOptions&) {
    return EncodeWithTable(Fields(), in);
  }
  static bool IsEmpty(const ws::ProtectedChromeBoundary&) { return false; }
};

template <>
struct Codec<nc::ManagerDOMDiagnostic> {
  static const Table<nc::ManagerDOMDiagnostic>& Fields() {
    static const Table<nc::ManagerDOMDiagnostic> t{{
        Required("mounted", &nc::ManagerDOMDiagnostic::Mounted),
        Required("managerPresent", &nc::ManagerDOMDiagnostic::ManagerPresent),
        Required("hidden", &nc::ManagerDOMDiagnostic::Hidden),
        Required("inert", &nc::ManagerDOMDiagnostic::Inert),
        Required("protected", &nc::ManagerDOMDiagnostic::Protected),
        Required("route", &nc::ManagerDOMDiagnostic::Route),
        Required("opportunities", &nc::ManagerDOMDiagnostic::Opportunities),
    }};
    return t;
  }
  static Status Decode(const Value& in, nc::ManagerDOMDiagnostic& out, const Path& at, const CodecOptions&) {
    return DecodeWithTable(Fields(), in, out, at);
  }
  static Value Encode(const nc::ManagerDOMDiagnostic& in, const CodecOptions&) { return EncodeWithTable(Fields(), in); }
  static bool IsEmpty(const nc::ManagerDOMDiagnostic&) { return false; }
};

// Written only (the program never reads receipts back).
template <class T, Value (*E)(const T&)>
struct EncodeOnly {
  static Status Decode(const Value&, T&, const Path& at, const CodecOptions&) {
    return Fail(ErrorAtPath(ErrWrongType(), at));
  }
  static Value Encode(const T& in, const CodecOptions&) { return E(in); }
  static bool IsEmpty(const T&) { return false; }
};
template <>
struct Codec<ws::OwnedDisposition> : EncodeOnly<ws::OwnedDisposition, ws::EncodeOwnedDisposition> {};
template <>
struct Codec<ws::SessionProjection> : EncodeOnly<ws::SessionProjection, ws::EncodeSessionProjection> {};
template <>
struct Codec<ws::Head> : EncodeOnly<ws::Head, ws::EncodeHead> {};

}  // namespace kiv::json

namespace kiv::clients::nativeconnect {

using json::kOmitEmpty;
using json::Optional;
using json::Required;

const json::Table<OverlayManagerRequest>& OverlayManagerRequest::JsonTable() {
  using R = OverlayManagerRequest;
  static const json::Table<R> t{{
      Optional("localFocusRevision", &R::LocalFocusRevision, kOmitEmpty),
      Optional("localKeyboard", &R::LocalKeyboard, kOmitEmpty),
      Optional("editableFocused", &R::EditableFocused, kOmitEmpty),
      Optional("sessionId", &R::SessionID, kOmitEmpty),
      Optional("generation", &R::Generation, kOmitEmpty),
      Optional("taskPromptId", &R::TaskPromptID, kOmitEmpty),
      Optional("taskSessionId", &R::TaskSessionID, kOmitEmpty),
      Optional("taskGeneration", &R::TaskGeneration, kOmitEmpty),
      Optional("regions", &R::Regions, kOmitEmpty),
      Optional("surfaceId", &R::SurfaceID, kOmitEmpty),
      Optional("ownerTransition", &R::OwnerTransition, kOmitEmpty),
      Optional("ownerKind", &R::OwnerKind, kOmitEmpty),
      Optional("ownerId", &R::OwnerID, kOmitEmpty),
      Required("operation", &R::Operation),
      Required("nonce", &R::Nonce),
      Required("startupNonce", &R::StartupNonce),
      Required("documentId", &R::DocumentID),
      Required("contextGeneration", &R::ContextGeneration),
      Required("controlGeneration", &R::ControlGeneration),
      Required("sequence", &R::Sequence),
      Required("retiredThroughIntent", &R::RetiredThroughIntent),
      Required("receiptId", &R::ReceiptID),
      Required("mounted", &R::Mounted),
      Required("visible", &R::Visible),
      Required("inputReady", &R::InputReady),
      Optional("dom", &R::DOM, kOmitEmpty),
      Required("invalidation", &R::Invalidation),
      Required("mapRevision", &R::MapRevision),
      Required("stage", &R::Stage),
      Required("reason", &R::Reason),
      Required("factA", &R::FactA),
      Required("factB", &R::FactB),
      Required("factC", &R::FactC),
      Required("rendered", &R::Rendered),
      Optional("boundary", &R::Boundary, kOmitEmpty),
      Optional("protectionCycle", &R::ProtectionCycle, kOmitEmpty),
      Optional("screenCommitId", &R::ScreenCommitID, kOmitEmpty),
  }};
  return t;
}

const json::Table<OverlayProtectedProof>& OverlayProtectedProof::JsonTable() {
  using R = OverlayProtectedProof;
  static const json::Table<R> t{{
      Required("pendingCertificateOpens", &R::PendingCertificateOpens),
      Optional("ownerKind", &R::OwnerKind, kOmitEmpty),
      Optional("ownerId", &R::OwnerID, kOmitEmpty),
      Required("state", &R::State),
      Required("protectionCycle", &R::ProtectionCycle),
      Required("promptId", &R::PromptID),
      Required("sessionId", &R::SessionID),
      Required("generation", &R::Generation),
      Required("attemptId", &R::AttemptID),
      Required("ownerEpoch", &R::OwnerEpoch),
      Required("geometryEpoch", &R::GeometryEpoch),
      Required("expected", &R::Expected),
      Required("boundary", &R::Boundary),
      Required("inventoryComplete", &R::InventoryComplete),
      Required("creationFenced", &R::CreationFenced),
  }};
  return t;
}

const json::Table<OverlayManagerReceipt>& OverlayManagerReceipt::JsonTable() {
  using R = OverlayManagerReceipt;
  static const json::Table<R> t{{
      Optional("surfaceId", &R::SurfaceID, kOmitEmpty),
      Optional("regions", &R::Regions, kOmitEmpty),
      Optional("ownerTransition", &R::OwnerTransition, kOmitEmpty),
      Optional("surfaces", &R::Surfaces, kOmitEmpty),
      Required("documentId", &R::DocumentID),
      Required("contextGeneration", &R::ContextGeneration),
      Required("controlGeneration", &R::ControlGeneration),
      Required("sequence", &R::Sequence),
      Required("receiptId", &R::ReceiptID),
      Required("scope", &R::Scope),
      Required("retiredThroughIntent", &R::RetiredThroughIntent),
      Required("invalidation", &R::Invalidation),
      Required("mapRevision", &R::MapRevision),
      Required("owned", &R::Owned),
      Required("sessions", &R::Sessions),
      Required("ownerUsable", &R::OwnerUsable),
      Required("ownerStateKnown", &R::OwnerStateKnown),
      Optional("refusal", &R::Refusal, kOmitEmpty),
      Required("ready", &R::Ready),
      Optional("protectedProof", &R::ProtectedProof, kOmitEmpty),
  }};
  return t;
}

namespace {

constexpr std::uint64_t kMaxPageCounter = 9007199254740991;  // 2^53 - 1

const std::set<std::string, std::less<>>& Operations() {
  static const std::set<std::string, std::less<>> ops{
      "keyboard-focus",   "session-map",      "prepare",        "revoke",
      "visible",          "diagnostic",       "state",          "protected-state",
      "protected-prepare", "protected-ack",   "protected-revoke", "protected-task-restore",
      "protected-task-restore-state", "protected-task-return", "pairing-open", "pairing-close",
      "owner-registry",   "owner-refuse",     "owner-enter",    "owner-recovery"};
  return ops;
}

// The end of the first JSON value of `text` (an object), or npos; what follows is not read.
std::size_t FirstValueEnd(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  if (i >= text.size() || text[i] != '{') return std::string_view::npos;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Result<OverlayManagerRequest> DecodeOverlayManagerRequest(std::string_view body, const NativeDocumentIdentity& document,
                                                          std::uint64_t* sequence_read) {
  *sequence_read = 0;
  const Error refused = Error::New("overlay-manager request");
  const std::size_t end = FirstValueEnd(body);
  if (end == std::string_view::npos) return Fail(refused);
  auto value = json::DecodeStrict(body.substr(0, end), json::Limits(kMaxOverlayManagerBody, 16,
                                                                     {json::DepthRule::Scalars::kDoNotCount,
                                                                      json::DepthRule::Root::kLevel1}));
  if (!value) return Fail(refused);
  OverlayManagerRequest r;
  Status decoded = json::DecodeWithTable(OverlayManagerRequest::JsonTable(), *value, r, json::Path());
  *sequence_read = r.Sequence;
  if (!decoded) return Fail(refused);
  const bool bounded = r.SessionID.size() <= 128 && r.Generation <= kMaxPageCounter && r.OwnerID.size() <= 128 &&
                       Operations().contains(r.Operation) && !r.Nonce.empty() && r.Nonce.size() <= 128 &&
                       r.StartupNonce.size() == 32 && r.DocumentID == document.ContextID &&
                       r.ContextGeneration == document.ContextGeneration && r.Sequence >= 1 &&
                       r.Sequence <= kMaxPageCounter && r.ReceiptID.size() <= 128 &&
                       r.Invalidation <= kMaxPageCounter && r.ScreenCommitID.size() <= 128;
  if (!bounded) return Fail(refused);
  return r;
}

std::string OverlayManagerReplyScript(std::string_view nonce, const OverlayManagerReceipt& receipt,
                                      const OverlayManagerReceipt& owner) {
  json::Object reply{{"nonce", json::Value(std::string(nonce))},
                     {"receipt", json::ToValue(receipt)},
                     {"owner", json::ToValue(owner)}};
  json::WriteOptions options;
  options.escape_line_separators = true;
  return "globalThis.__KIV_OVERLAP_MANAGER_SETTLE__?.(" + json::Encode(json::Value(std::move(reply)), options) + ")";
}

}  // namespace kiv::clients::nativeconnect
