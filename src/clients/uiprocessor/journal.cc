#include "clients/uiprocessor/journal.h"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/timefmt/timefmt.h"
#include "clients/contract/desktopconnectv2/delivery.h"
#include "clients/engine/diagnostic.h"

namespace kiv::clients::uiprocessor {

KIV_DEFINE_SENTINEL(ErrDesktopIntentRejected, "desktop intent rejected")
KIV_DEFINE_SENTINEL(ErrDesktopIntentCapacity, "desktop intent capacity")
KIV_DEFINE_SENTINEL(ErrNativeIdentityUnavailable, "native identity unavailable")
KIV_DEFINE_SENTINEL(ErrDesktopDeliveryReadRejected, "desktop delivery read rejected")
KIV_DEFINE_SENTINEL(ErrDesktopSignedDeliveryUnavailable, "desktop signed delivery unavailable")
KIV_DEFINE_SENTINEL(ErrDesktopPublicationRoute, "desktop publication route")
KIV_DEFINE_SENTINEL(ErrDesktopPublicationUnavailable, "desktop publication unavailable")
KIV_DEFINE_SENTINEL(ErrDesktopPublicationRevisionExhausted, "desktop publication revision exhausted")
KIV_DEFINE_SENTINEL(ErrDesktopPublicationPayload, "desktop publication payload")
KIV_DEFINE_SENTINEL(ErrDesktopPublicationRejected, "desktop publication rejected")
KIV_DEFINE_SENTINEL(ErrDesktopPublicationOverflow, "desktop publication overflow")
KIV_DEFINE_SENTINEL(ErrAIPublicationUnavailable, "AI publication unavailable")
KIV_DEFINE_SENTINEL(ErrWorkspaceDisabled, "WORKSPACE_DISABLED")

namespace dc2 = contract::desktopconnectv2;

namespace {

struct RouteRow {
  std::string_view event;
  PublicationRoute route;
};

constexpr std::array<RouteRow, 16> kPublicationRoutes{{
    {"desktop.capabilities.changed", {"desktop.capabilities", "desktopCapabilities", false}},
    {"library.snapshot", {"desktop.library", "desktopLibrary", false}},
    {"credentials.snapshot", {"desktop.credentials", "desktopCredentials", false}},
    {"vault.status.changed", {"desktop.vault", "desktopVault", false}},
    {"sessions.snapshot", {"desktop.sessions", "desktopSessions", false}},
    {"sessions.session.changed", {"desktop.sessions", "desktopSessions", false}},
    {"sessions.session.removed", {"desktop.sessions", "desktopSessions", false}},
    {"prompt.hostKey", {"desktop.prompts", "desktopHostKeyPrompt", true}},
    {"prompt.hostKey.closed", {"desktop.prompts", "desktopHostKeyPrompt", false}},
    {"prompt.certificate", {"desktop.prompts", "desktopCertificatePrompt", true}},
    {"prompt.closed", {"desktop.prompts", "desktopTrustPrompt", false}},
    {"tasks.library.changed", {"tasks", "tasks", false}},
    {"tasks.changed", {"tasks", "tasks", false}},
    {"workspace.acceptance.offer", {"desktop.workspace", "desktopWorkspaceAcceptance", false}},
    {"workspace.acceptance.withdrawal", {"desktop.workspace", "desktopWorkspaceAcceptance", false}},
    {"sync.changed", {"sync", "syncStatus", false}},
}};

constexpr std::array<std::string_view, 17> kMutatingCommands{
    "sessions.key",           "sessions.dock",           "chrome.regions",          "sessions.audio",
    "sessions.focus",         "sessions.arrange",        "sessions.connect",        "workspace.accept",
    "credentials.delete",     "sessions.disconnect",     "library.profile.delete",  "prompt.hostKey.respond",
    "library.rdpProfile.save", "library.sshProfile.save", "library.vncProfile.save", "sessions.secureAttention",
    "native.interaction.request",
};

constexpr std::array<std::string_view, 6> kTaskRevisionCommands{
    "tasks.save", "tasks.cancel", "tasks.delete", "tasks.execute", "tasks.respond", "prompt.certificate.respond",
};

Result<std::string> EncodeAction(const dc2::DesktopConnectAction& action) {
  auto value = dc2::EncodeDesktopConnectAction(action);
  if (!value) return Fail(ErrDesktopIntentRejected());
  return json::Encode(*value, {});
}

// The action of a mutating command's request member, as the prepared action union holds it.
template <class Request, class Action>
bool TakeAction(const std::optional<Request>& member, std::optional<Action> dc2::DesktopConnectAction::*slot,
                dc2::DesktopConnectAction& out, std::string& ref) {
  if (!member) return false;
  (out.*slot) = member->Action;
  ref = member->IntentRef;
  return true;
}

}  // namespace

std::optional<PublicationRoute> PublicationRouteFor(std::string_view event) {
  for (const auto& row : kPublicationRoutes) {
    if (row.event == event) return row.route;
  }
  return std::nullopt;
}

bool IsMutatingCommand(std::string_view command) {
  for (auto c : kMutatingCommands) {
    if (c == command) return true;
  }
  return false;
}

bool IsRevisionAdvancingCommand(std::string_view command) {
  if (IsMutatingCommand(command)) return true;
  for (auto c : kTaskRevisionCommands) {
    if (c == command) return true;
  }
  return false;
}

Result<std::string> newNativeID(std::string_view prefix) {
  const Bytes raw = crypto::RandomBytes(16);
  if (raw.size() != 16) return Fail(ErrNativeIdentityUnavailable());
  return std::string(prefix) + "-" + encoding::HexEncode(raw);
}

Result<MutatingIntent> mutatingIntent(const DesktopConnectCommand& command) {
  const auto& r = command.Request;
  const std::string_view c = command.Command;
  dc2::DesktopConnectAction action;
  std::string ref;
  bool found = false;
  using A = dc2::DesktopConnectAction;
  if (c == "sessions.key") found = TakeAction(r.SessionKey, &A::SessionKey, action, ref);
  else if (c == "sessions.audio") found = TakeAction(r.SessionAudio, &A::SessionAudio, action, ref);
  else if (c == "sessions.connect") found = TakeAction(r.SessionConnect, &A::SessionConnect, action, ref);
  else if (c == "credentials.delete") found = TakeAction(r.DeleteCredential, &A::DeleteCredential, action, ref);
  else if (c == "sessions.disconnect") found = TakeAction(r.SessionDisconnect, &A::SessionDisconnect, action, ref);
  else if (c == "library.profile.delete") found = TakeAction(r.DeleteProfile, &A::DeleteProfile, action, ref);
  else if (c == "prompt.hostKey.respond") found = TakeAction(r.HostKeyResponse, &A::HostKeyResponse, action, ref);
  else if (c == "library.rdpProfile.save") found = TakeAction(r.SaveRdpProfile, &A::SaveRdpProfile, action, ref);
  else if (c == "library.sshProfile.save") found = TakeAction(r.SaveSshProfile, &A::SaveSshProfile, action, ref);
  else if (c == "library.vncProfile.save") found = TakeAction(r.SaveVncProfile, &A::SaveVncProfile, action, ref);
  // A secure attention carries the disconnect's record; the union keeps it in its own branch.
  else if (c == "sessions.secureAttention") found = TakeAction(r.SecureAttention, &A::SecureAttention, action, ref);
  else if (c == "native.interaction.request") found = TakeAction(r.NativeInteraction, &A::NativeInteraction, action, ref);
  if (!found) return Fail(ErrDesktopIntentRejected());
  auto bytes = EncodeAction(action);
  if (!bytes) return Fail(bytes.error());
  return MutatingIntent{std::move(ref), std::move(*bytes)};
}

std::string FormatIntentExpiry(Time t) {
  const std::int64_t ms = t.UnixMillis();
  const std::int64_t secs = ms >= 0 ? ms / 1000 : -((-ms - 1) / 1000) - 1;
  const std::int64_t milli = ms - secs * 1000;
  const std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs - 1) / 86400) - 1;
  const std::int64_t rem = secs - days * 86400;
  const timefmt::CivilDate date = timefmt::CivilFromDays(days);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", date.year, date.month, date.day, rem / 3600,
                     (rem / 60) % 60, rem % 60, milli);
}

bool AdvancePageGeneration(std::uint64_t& generation) {
  if (generation >= kMaxPageGeneration) {
    generation = 0;
    return false;
  }
  ++generation;
  return true;
}

void journal::pruneTaskAuthority(Time now) {
  // No task start records or nonces are kept by this journal's commands; only intents expire.
  for (auto it = intents.begin(); it != intents.end();) {
    if (!(it->second.expires > now)) {
      it = intents.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<currentstate::Stamp> journal::CurrentnessStamp() const {
  if (!currentness) return std::nullopt;
  return currentness->Capture();
}

Result<DesktopReplyResult> journal::prepareIntent(Time now, const dc2::DesktopPrepareIntentRequest* request,
                                                  const std::vector<std::shared_ptr<LibraryWritePermit>>& permits) {
  if (!request || !IsMutatingCommand(request->RequestedCommand)) return Fail(ErrDesktopIntentRejected());
  pruneTaskAuthority(now);
  if (intents.size() >= kMaxIntents) return Fail(ErrDesktopIntentCapacity());
  auto action = EncodeAction(request->Action);
  if (!action) return Fail(action.error());
  auto ref = newNativeID("intent");
  if (!ref) return Fail(ref.error());
  intentRecord record;
  if (permits.size() == 1) record.write = permits.front();
  record.command = request->RequestedCommand;
  record.action = std::move(*action);
  record.expires = now + std::chrono::seconds(30);
  const std::string expires = FormatIntentExpiry(record.expires);
  intents[*ref] = std::move(record);
  DesktopReplyResult result;
  result.PrepareIntent = json::Value(json::Object{{"intentRef", json::Value(*ref)},
                                                  {"requestedCommand", json::Value(request->RequestedCommand)},
                                                  {"expiresAt", json::Value(expires)}});
  return result;
}

Result<std::shared_ptr<LibraryWritePermit>> journal::consumeIntentPermit(Time now, const DesktopConnectCommand& command) {
  pruneTaskAuthority(now);
  auto intent = mutatingIntent(command);
  if (!intent) return Fail(intent.error());
  auto it = intents.find(intent->intent_ref);
  if (it == intents.end()) return Fail(ErrDesktopIntentRejected());
  intentRecord record = std::move(it->second);
  intents.erase(it);  // an intent is used once, matching or not
  if (!(now < record.expires) || record.command != command.Command || record.action != intent->action) {
    return Fail(ErrDesktopIntentRejected());
  }
  return record.write;
}

namespace {

std::string Flag(bool b) { return b ? "true" : "false"; }

// The three lines of a delivery read, through the process's engine writer: queued without
// waiting, and only while a logger is set.
void ReadLine(std::string format, std::vector<engine::DiagnosticValue> values) {
  (void)engine::ProcessSessionTraces().Writer().Emit(std::move(format), std::move(values));
}

}  // namespace

Result<DesktopReplyResult> journal::read(NativeDocument& document, const dc2::DesktopReadDeliveriesRequest* request) {
  const std::uint64_t generation =
      request && request->SubscriptionGeneration > 0 ? static_cast<std::uint64_t>(request->SubscriptionGeneration) : 0;
  ReadLine("delivery.journal.enter generation=%d request=%s", {generation, Flag(request != nullptr)});
  if (!request) {
    ReadLine("delivery.journal.return generation=%d ok=%s pending=%s result=%s prompt=%s resync=%s",
             {generation, Flag(false), Flag(false), Flag(false), Flag(false), Flag(false)});
    return Fail(ErrDesktopDeliveryReadRejected());
  }
  std::lock_guard lock(mu);
  const bool pending = std::any_of(items.begin(), items.end(),
                                   [](const journalItem& item) { return item.topic == "desktop.prompts"; });
  ReadLine("delivery.journal.locked generation=%d pending=%s", {generation, Flag(pending)});
  Result<DesktopReplyResult> out = ReadLocked(document, *request);
  bool delivered = false, prompt = false, resync = false;
  if (out && out->DeliveryRead) {
    delivered = !out->DeliveryRead->deliveries.empty();
    resync = out->DeliveryRead->resync_required;
    for (const auto& d : out->DeliveryRead->deliveries) prompt = prompt || d.Topic == "desktop.prompts";
  }
  ReadLine("delivery.journal.return generation=%d ok=%s pending=%s result=%s prompt=%s resync=%s",
           {generation, Flag(out.has_value()), Flag(pending), Flag(delivered), Flag(prompt), Flag(resync)});
  return out;
}

Result<DesktopReplyResult> journal::ReadLocked(NativeDocument& document, const dc2::DesktopReadDeliveriesRequest& r) {
  const dc2::DesktopReadDeliveriesRequest* request = &r;
  if (!document.Current() || !active || request->SubscriptionID != subscriptionID ||
      request->SubscriptionGeneration < 0 ||
      static_cast<std::uint64_t>(request->SubscriptionGeneration) != subscriptionGeneration) {
    return Fail(ErrDesktopDeliveryReadRejected());
  }
  DesktopReplyResult result;
  result.DeliveryRead = dc2::DesktopDeliveryReadResult{};
  auto& out = *result.DeliveryRead;
  if (overflow) {
    out.resync_required = true;
    return result;
  }
  auto start = items.begin();
  if (request->AfterDeliveryId) {
    auto found = std::find_if(items.begin(), items.end(),
                              [&](const journalItem& item) { return item.id == *request->AfterDeliveryId; });
    if (found == items.end()) {
      out.resync_required = true;
      return result;
    }
    start = std::next(found);
  }
  for (auto it = start; it != items.end() && out.deliveries.size() < kMaxReadDeliveries; ++it) {
    NativeReplyFields fields;
    fields.Direction = std::string(dc2::kDirectionEvent);
    fields.ContextID = document.ContextID;
    fields.ProcessGeneration = document.ProcessGeneration;
    fields.ContextGeneration = document.ContextGeneration;
    fields.SubscriptionGeneration = document.CurrentSubscriptionGeneration();
    fields.Endpoint = it->endpoint;
    fields.Topic = it->topic;
    fields.TopicSequence = it->sequence;
    fields.DeliveryID = it->id;
    fields.ReadNonce = request->RequestNonce;
    const ByteView payload = AsBytes(it->payload);
    auto text = version == 3 ? document.signV3(payload, fields) : document.sign(payload, fields);
    if (!text) return Fail(text.error());
    auto delivery = json::DecodeRecord<dc2::DesktopSignedDelivery>(
        *text, json::Limits(4 * kReadReplyBudget, 8, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
    if (!delivery) return Fail(ErrDesktopSignedDeliveryUnavailable());
    DesktopReplyResult trial;
    trial.DeliveryRead = out;
    trial.DeliveryRead->deliveries.push_back(*delivery);
    auto encoded = dc2::EncodeDesktopReplyResult(trial);
    if (!encoded || json::Encode(*encoded, {}).size() > kReadReplyBudget) {
      if (out.deliveries.empty()) {
        overflow = true;
        out.resync_required = true;
      }
      break;
    }
    out.deliveries.push_back(std::move(*delivery));
  }
  return result;
}

}  // namespace kiv::clients::uiprocessor
