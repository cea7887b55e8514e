#include "cmd/kiv-connect/host_processor.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "base/json/json.h"
#include "base/sync/signal.h"
#include "clients/nativeconnect/bootstrap.h"
#include "host/machineservice/refusal.h"
#include "host/preview/preview.h"

namespace kiv::cmd::kivconnect {

namespace nc = clients::nativeconnect;
namespace mm = host::machinemanager;
using clients::contract::desktopconnectv2::Method;

KIV_DEFINE_SENTINEL(ErrHostRequestSize, "host request size")
KIV_DEFINE_SENTINEL(ErrHostRequestTrailingData, "host request trailing data")
KIV_DEFINE_SENTINEL(ErrHostDocumentRejected, "host document rejected")
KIV_DEFINE_SENTINEL(ErrHostUpdateFields, "host update fields")
KIV_DEFINE_SENTINEL(ErrHostUpdateRequest, "host update request")
KIV_DEFINE_SENTINEL(ErrHostUpdateStatusFields, "host update status fields")
KIV_DEFINE_SENTINEL(ErrHostUpdateCommand, "host update command")
KIV_DEFINE_SENTINEL(ErrHostDeviceFields, "host device fields")
KIV_DEFINE_SENTINEL(ErrHostAccessGate, "host access gate")
KIV_DEFINE_SENTINEL(ErrHostPrincipalFields, "host principal fields")
KIV_DEFINE_SENTINEL(ErrHostPhoneFields, "host phone fields")
KIV_DEFINE_SENTINEL(ErrHostStartupFields, "host startup fields")
KIV_DEFINE_SENTINEL(ErrHostRequestFields, "host request fields")
KIV_DEFINE_SENTINEL(ErrHostModeRejected, "host mode rejected")
KIV_DEFINE_SENTINEL(ErrHostSecretRejected, "host secret rejected")
KIV_DEFINE_SENTINEL(ErrHostPhoneSelection, "host phone selection")
KIV_DEFINE_SENTINEL(ErrHostDeviceRequest, "host device request")
KIV_DEFINE_SENTINEL(ErrHostCommandRejected, "host command rejected")
KIV_DEFINE_SENTINEL(ErrHostCapabilityRejected, "host capability rejected")
KIV_DEFINE_SENTINEL(ErrHostGenerationRejected, "host generation rejected")
KIV_DEFINE_SENTINEL(ErrHostUpdateAuthorizationUnavailable, "host update authorization unavailable")
KIV_DEFINE_SENTINEL(ErrHostUpdateCancelled, "host update cancelled")
KIV_DEFINE_SENTINEL(ErrHostStaleSecret, "host stale secret")
KIV_DEFINE_SENTINEL(ErrHostReplyRejected, "host reply rejected")
KIV_DEFINE_SENTINEL(ErrHostReplyInvalid, "host reply invalid")
KIV_DEFINE_SENTINEL(ErrHostDeviceResult, "host device result")
KIV_DEFINE_SENTINEL(ErrHostUpdateReplyRoute, "host update reply route")
KIV_DEFINE_SENTINEL(ErrHostStoppedSecret, "host stopped secret")
KIV_DEFINE_SENTINEL(ErrHostExpiredSecret, "host expired secret")
KIV_DEFINE_SENTINEL(ErrConsoleWindow, "console-window")
KIV_DEFINE_SENTINEL(ErrUpdateUnavailable, "update unavailable")
KIV_DEFINE_SENTINEL(ErrUpdateCancelled, "update cancelled")
KIV_DEFINE_SENTINEL(ErrHostEnrollmentCancelled, "Host enrollment cancelled")
KIV_DEFINE_SENTINEL(ErrPairingCodeExpired, "Pairing code expired. Get a new code and try again.")

const std::vector<Method>& HostMethods() {
  static const std::vector<Method> rows = [] {
    const std::array<std::pair<const char*, const char*>, 14> names{{{"host.snapshot", "HostSnapshot"},
                                                                     {"host.check", "HostCheck"},
                                                                     {"host.start", "HostStart"},
                                                                     {"host.stop", "HostStop"},
                                                                     {"host.reveal", "HostReveal"},
                                                                     {"host.settings", "HostSettings"},
                                                                     {"host.devices", "HostDevices"},
                                                                     {"host.remove-device", "HostRemoveDevice"},
                                                                     {"host.repair-devices", "HostRepairDevices"},
                                                                     {"host.phones", "HostPhones"},
                                                                     {"host.remove-phone", "HostRemovePhone"},
                                                                     {"host.autostart", "HostAutostart"},
                                                                     {"host.updates-status", "HostUpdatesStatus"},
                                                                     {"host.updates-command", "HostUpdatesCommand"}}};
    const std::array<std::uint32_t, 14> ids{0xC3080001, 0xC3080002, 0xC3080003, 0xC3080004, 0xC3080005,
                                            0xC3080006, 0xC3080007, 0xC3080008, 0xC3080009, 0xC308000A,
                                            0xC308000B, 0xC308000C, 0xC3080010, 0xC3080011};
    std::vector<Method> out;
    for (std::size_t i = 0; i < names.size(); ++i) out.push_back(Method{ids[i], names[i].second, names[i].first, names[i].first});
    return out;
  }();
  return rows;
}

// ---- Command documents ----

const json::Table<HostUpdateSettings>& HostUpdateSettings::JsonTable() {
  using S = HostUpdateSettings;
  static const json::Table<S> t{{json::Optional("autoCheck", &S::AutoCheck),
                                 json::Optional("autoDownload", &S::AutoDownload),
                                 json::Optional("automaticInstall", &S::AutomaticInstall)},
                                json::UnknownMembers::kRefuse,
                                json::NameMatch::kAsciiCaseInsensitive};
  return t;
}

const json::Table<HostUpdate>& HostUpdate::JsonTable() {
  static const json::Table<HostUpdate> t{{json::Optional("action", &HostUpdate::Action),
                                          json::Optional("candidateId", &HostUpdate::CandidateID),
                                          json::Optional("settings", &HostUpdate::Settings)},
                                         json::UnknownMembers::kRefuse,
                                         json::NameMatch::kAsciiCaseInsensitive};
  return t;
}

mm::UpdateCommand HostUpdate::Command() const {
  mm::UpdateCommand c;
  c.Action = Action;
  c.CandidateID = CandidateID;
  if (Settings.has_value()) {
    const HostUpdateSettings& s = Settings.value();
    c.Settings = mm::UpdateSettingsView{s.AutoCheck, s.AutoDownload, s.AutomaticInstall};
  }
  return c;
}

const json::Table<HostRequest>& HostRequest::JsonTable() {
  using R = HostRequest;
  static const json::Table<R> t{{json::Optional("update", &R::Update),
                                 json::Optional("requestNonce", &R::RequestNonce),
                                 json::Optional("contextId", &R::ContextID),
                                 json::Optional("contextGeneration", &R::ContextGeneration),
                                 json::Optional("generation", &R::Generation),
                                 json::Optional("mode", &R::Mode),
                                 json::Optional("pair", &R::Pair),
                                 json::Optional("secret", &R::Secret),
                                 json::Optional("accessDevices", &R::AccessDevices),
                                 json::Optional("principal", &R::Principal),
                                 json::Optional("deviceId", &R::DeviceID),
                                 json::Optional("enrollmentId", &R::EnrollmentID),
                                 json::Optional("confirmFingerprint", &R::ConfirmFingerprint),
                                 json::Optional("cursor", &R::Cursor),
                                 json::Optional("fingerprint", &R::Fingerprint),
                                 json::Optional("autostart", &R::Autostart)},
                                json::UnknownMembers::kRefuse,
                                json::NameMatch::kAsciiCaseInsensitive};
  return t;
}

const json::Table<HostCommand>& HostCommand::JsonTable() {
  using C = HostCommand;
  static const json::Table<C> t{{json::Optional("v", &C::V),
                                 json::Optional("messageType", &C::MessageType),
                                 json::Optional("opId", &C::OpID),
                                 json::Optional("command", &C::Command),
                                 json::Optional("request", &C::Request)},
                                json::UnknownMembers::kRefuse,
                                json::NameMatch::kAsciiCaseInsensitive};
  return t;
}

Result<HostCommand> decodeHostPreview(ByteView bytes) {
  if (bytes.size() > kHostRequestLimit) return Fail(ErrHostRequestSize());
  json::Limits limits(kHostRequestLimit, 16, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  limits.duplicates = json::Limits::Duplicates::kAsciiCaseFolded;
  Result<json::Value> value = json::DecodeStrict(AsText(bytes), limits);
  if (!value) {
    if (Is(value.error(), json::ErrTrailingData())) return Fail(ErrHostRequestTrailingData());
    return Fail(value.error());
  }
  return json::FromValue<HostCommand>(*value);
}

namespace {

// The reply document as the reply check reads it back.
struct HostReplyResult {
  hc::Snapshot Snapshot;
  json::Field<mm::UpdateSnapshot> Updates;
  std::string Value;
  json::Field<hc::DeviceResult> Devices;
  std::vector<hc::Phone> Phones;
  bool Autostart = false;
  bool autostart_error = false;
  static const json::Table<HostReplyResult>& JsonTable() {
    using R = HostReplyResult;
    static const json::Table<R> t{{json::Required("snapshot", &R::Snapshot),
                                   json::Optional("updates", &R::Updates),
                                   json::Optional("value", &R::Value),
                                   json::Optional("devices", &R::Devices),
                                   json::Optional("phones", &R::Phones),
                                   json::Required("autostart", &R::Autostart),
                                   json::Required("autostartError", &R::autostart_error)}};
    return t;
  }
};
struct HostReply {
  std::int64_t V = 0;
  std::string MessageType;
  std::string Command;
  std::string Method;
  std::string RequestNonce;
  HostReplyResult Result;
  static const json::Table<HostReply>& JsonTable() {
    using R = HostReply;
    static const json::Table<R> t{{json::Required("v", &R::V),
                                   json::Required("messageType", &R::MessageType),
                                   json::Required("command", &R::Command),
                                   json::Required("method", &R::Method),
                                   json::Required("requestNonce", &R::RequestNonce),
                                   json::Required("result", &R::Result)}};
    return t;
  }
};

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool KnownMode(std::string_view mode) {
  return mode == hc::kModeConsole || mode == hc::kModeWindowsRDP || mode == hc::kModeVNC;
}
bool DeviceCommandName(std::string_view c) {
  return c == "host.devices" || c == "host.remove-device" || c == "host.repair-devices";
}
std::string DeviceActionOf(std::string_view c) {
  if (c == "host.devices") return "list";
  if (c == "host.remove-device") return "remove";
  return "repair";
}
bool Bounded(const std::string& s, std::size_t max) { return !s.empty() && s.size() <= max; }

// Steps 2 to 11 of the command check, after the document check.
Status CheckRequestFields(const HostCommand& c) {
  const HostRequest& r = c.Request;
  const std::string& cmd = c.Command;
  const bool updates = StartsWith(cmd, "host.updates-");
  if (!updates && r.Update.present()) return Fail(ErrHostUpdateFields());
  if (updates && (!r.Mode.empty() || r.Pair || !r.Secret.empty() || r.AccessDevices || !r.Principal.empty() ||
                  r.Autostart.present())) {
    return Fail(ErrHostUpdateRequest());
  }
  if (cmd == "host.updates-status" && r.Update.present()) return Fail(ErrHostUpdateStatusFields());
  if (cmd == "host.updates-command") {
    if (!r.Update.has_value() || !r.Update.value().Command().Valid() || r.Update.value().Action == "status") {
      return Fail(ErrHostUpdateCommand());
    }
  }
  const bool devices = DeviceCommandName(cmd);
  if (!devices && (!r.DeviceID.empty() || !r.EnrollmentID.empty() || !r.ConfirmFingerprint.empty() || !r.Cursor.empty())) {
    return Fail(ErrHostDeviceFields());
  }
  if (r.AccessDevices && (cmd != "host.start" || r.Pair)) return Fail(ErrHostAccessGate());
  if (!r.Principal.empty() && cmd != "host.remove-phone" && !devices) return Fail(ErrHostPrincipalFields());
  if (r.Fingerprint.present() && cmd != "host.remove-phone") return Fail(ErrHostPhoneFields());
  if (r.Autostart.present() && cmd != "host.autostart") return Fail(ErrHostStartupFields());

  if (cmd == "host.snapshot" || cmd == "host.stop" || cmd == "host.phones" || cmd == "host.settings" ||
      cmd == "host.autostart") {
    if (!r.Mode.empty() || r.Pair || !r.Secret.empty()) return Fail(ErrHostRequestFields());
    return Ok();
  }
  if (cmd == "host.check") {
    if (!KnownMode(r.Mode) || !r.Secret.empty() || r.Pair) return Fail(ErrHostModeRejected());
    return Ok();
  }
  if (cmd == "host.start") {
    if (!KnownMode(r.Mode) || !r.Secret.empty()) return Fail(ErrHostModeRejected());
    return Ok();
  }
  if (cmd == "host.reveal") {
    if (!r.Mode.empty() || r.Pair || r.Secret != "code") return Fail(ErrHostSecretRejected());
    return Ok();
  }
  if (cmd == "host.remove-phone") {
    const std::string& fp = r.Fingerprint.value();
    if (!KnownMode(r.Mode) || r.Pair || !r.Secret.empty() || !Bounded(r.Principal, 512) || !r.Fingerprint.has_value() ||
        fp.size() != 64) {
      return Fail(ErrHostPhoneSelection());
    }
    return Ok();
  }
  if (devices) {
    if (!r.Mode.empty() || r.Pair || !r.Secret.empty() || r.AccessDevices) return Fail(ErrHostDeviceRequest());
    hc::DeviceCommand d;
    d.Generation = r.Generation;
    d.RequestId = std::string(32, '0');
    d.Action = DeviceActionOf(cmd);
    d.Principal = r.Principal;
    d.DeviceId = r.DeviceID;
    d.EnrollmentId = r.EnrollmentID;
    d.ConfirmFingerprint = r.ConfirmFingerprint;
    d.Cursor = r.Cursor;
    return host::preview::Validate(d);
  }
  if (updates) return Ok();
  return Fail(ErrHostCommandRejected());
}

std::string LocalTime(std::int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return "";
  char buf[64];
  const size_t n = strftime(buf, sizeof buf, "%H:%M:%S %Z", &local);
  return std::string(buf, n);
}

}  // namespace

// ---- Construction ----

HostPreviewProcessor::HostPreviewProcessor(ProcessorSystem system)
    : system_(std::move(system)), clock_(system_.controller.clock), updates_(system_.updates) {}

HostPreviewProcessor::~HostPreviewProcessor() { tasks_.Close(); }

Result<std::unique_ptr<HostPreviewProcessor>> NewHostPreviewProcessor(DocumentCheck admission, bool machine,
                                                                      ProcessorSystem system) {
  auto catalog = nc::NewNativeCatalog(2, std::string(kHostCommandEntry), HostMethods(), {kHostSnapshotMethod});
  if (!catalog) return Fail(catalog.error());
  std::unique_ptr<HostPreviewProcessor> p(new HostPreviewProcessor(std::move(system)));
  p->ScheduleAndCheck = std::move(admission);
  HostPreviewProcessor* self = p.get();
  p->controller_ = hc::Controller::New(
      [self]() -> Result<std::uint32_t> {
        std::shared_ptr<HostDocument> doc = self->Current();
        if (!doc || !doc->Current()) return Fail(ErrConsoleWindow());
        return self->Admit(doc);
      },
      p->system_.controller, machine);
  p->controller_->SetEnrollmentApprover(
      [self](const Context& ctx, const hc::EnrollmentApproval& approval) { return self->approveHostEnrollment(ctx, approval); });
  p->controller_->SetEnrollmentAdmission([self]() -> Result<std::uint32_t> {
    std::shared_ptr<HostDocument> doc = self->Current();
    if (!doc || !doc->Current()) return Fail(hc::ErrHostRetired());
    return self->checkManagement(doc);
  });
  auto transport = nc::NewCatalogDravoTransport(
      std::move(*catalog), std::string(kHostReplyEntry),
      [self](std::string_view op, std::string_view entry, ByteView bytes, const nc::NativeDocumentIdentity& id) {
        return self->validate(op, entry, bytes, id);
      },
      [self](std::string_view op, std::string_view entry, ByteView bytes, const nc::NativeDocumentIdentity& id) {
        return self->validateReply(op, entry, bytes, id);
      });
  if (!transport) return Fail(transport.error());
  p->transport_ = *transport;
  if (Status s = p->transport_->SetProductDispatcher(
          [self](const Context& ctx, const nc::ProductDispatchRoute& route,
                 const std::shared_ptr<nc::ValidatedProductCall>& call) { return self->dispatch(ctx, route, call); });
      !s) {
    return Fail(s.error());
  }
  return p;
}

std::shared_ptr<HostDocument> HostPreviewProcessor::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

Result<std::uint32_t> HostPreviewProcessor::Admit(const std::shared_ptr<HostDocument>& doc) {
  if (!ScheduleAndCheck) return Fail(ErrConsoleWindow());
  return ScheduleAndCheck(doc);
}

Result<std::uint32_t> HostPreviewProcessor::checkManagement(const std::shared_ptr<HostDocument>& doc) {
  if (ScheduleManagementAndCheck) return ScheduleManagementAndCheck(doc);
  return Admit(doc);
}

Context HostPreviewProcessor::DocumentContext(const std::shared_ptr<HostDocument>& doc) const {
  return doc ? doc->context() : Context::Background(*clock_);
}

hc::Snapshot HostPreviewProcessor::Snapshot() { return controller_->Snapshot(); }

void HostPreviewProcessor::DetachInBackground() {
  tasks_.Go([this](Context) { controller_->DetachOrStop(); });
}

void HostPreviewProcessor::CloseThen(std::function<void()> continuation) {
  tasks_.Go([this, continuation = std::move(continuation)](Context) {
    controller_->DetachOrStop();
    if (continuation) continuation();
  });
}

bool HostPreviewProcessor::matches(const nc::NativeDocumentIdentity& identity) const {
  std::shared_ptr<HostDocument> doc = Current();
  return doc && doc->Current() && doc->Identity() == identity;
}

Result<nc::DocumentSource> HostPreviewProcessor::Source(const HostWindowRef& window, HostDocumentOptions options) {
  auto made = HostDocument::New(window, std::move(options));
  if (!made) return Fail(made.error());
  std::shared_ptr<HostDocument> doc = *made;
  std::shared_ptr<HostDocument> previous;
  {
    std::unique_lock lock(mu_);
    previous = std::exchange(current_, doc);
  }
  if (previous) {
    // A reload or a new page load ends sharing (or detaches from the machine service).
    previous->Revoke();
    DetachInBackground();
  }
  auto key = doc->PublicKeyBase64();
  if (!key) return Fail(key.error());
  auto check = doc->KeyCheckSignature();
  if (!check) return Fail(check.error());
  const HostDocumentOptions& o = doc->options();
  nc::DocumentBootstrap b{o.context_id, o.process_generation, o.context_generation, 1, *key, o.document_url, *check};
  auto script = transport_->ProductDocumentBootstrap({}, transport_->catalog().Digest(), b);
  if (!script) {
    doc->Revoke();
    return Fail(script.error());
  }
  nc::DocumentSource s;
  s.ContextID = o.context_id;
  s.ProcessGeneration = o.process_generation;
  s.ContextGeneration = o.context_generation;
  s.SubscriptionGeneration = 1;
  s.DocumentURL = o.document_url;
  s.Source = *script;
  s.Signer = doc->Signer(transport_->catalog().Methods());
  std::weak_ptr<HostDocument> weak = doc;
  s.OnRevoke = [this, weak] {
    if (auto d = weak.lock()) d->Revoke();
    DetachInBackground();
  };
  return s;
}

// ---- The command check ----

Status HostPreviewProcessor::validate(std::string_view operation, std::string_view entry, ByteView bytes,
                                      const nc::NativeDocumentIdentity& identity) {
  auto decoded = decodeHostPreview(bytes);
  if (!decoded) return Fail(decoded.error());
  const HostCommand& c = *decoded;
  const HostRequest& r = c.Request;
  if (!matches(identity) || entry != kHostCommandEntry || c.V != 2 || c.MessageType != "command" ||
      c.Command != operation || !Bounded(c.OpID, 128) || !Bounded(r.RequestNonce, 128) ||
      r.ContextID != identity.ContextID || r.ContextGeneration != identity.ContextGeneration) {
    return Fail(ErrHostDocumentRejected());
  }
  return CheckRequestFields(c);
}

// ---- The dispatch ----

Result<nc::ProductDispatchOutcome> HostPreviewProcessor::dispatch(const Context& ctx,
                                                                  const nc::ProductDispatchRoute& route,
                                                                  const std::shared_ptr<nc::ValidatedProductCall>& call) {
  if (!call) return Fail(ErrHostCapabilityRejected());
  auto consumed = call->Consume();
  if (!consumed) return Fail(consumed.error());
  struct Releaser {
    nc::Release release;
    ~Releaser() {
      if (release) release();
    }
  } releaser{consumed->release};
  if (!matches(consumed->identity) || consumed->route.Command != route.Command ||
      consumed->route.CommandBytes != route.CommandBytes) {
    return Fail(ErrHostCapabilityRejected());
  }
  auto reply = Answer(ctx, consumed->identity, ByteView(route.CommandBytes.data(), route.CommandBytes.size()));
  if (!reply) return Fail(reply.error());
  return nc::ProductDispatchOutcome{std::move(*reply), true};
}

Result<std::string> HostPreviewProcessor::Answer(const Context& ctx, const nc::NativeDocumentIdentity& identity,
                                                 ByteView bytes) {
  auto decoded = decodeHostPreview(bytes);
  if (!decoded) return Fail(decoded.error());
  const HostCommand& c = *decoded;
  const HostRequest& r = c.Request;
  const std::string& cmd = c.Command;
  std::shared_ptr<HostDocument> doc = Current();
  if (!doc || !doc->Current()) return Fail(hc::ErrHostRetired());
  if (cmd != "host.snapshot" && cmd != "host.stop" && cmd != "host.updates-status" &&
      r.Generation != controller_->Snapshot().Generation) {
    return Fail(ErrHostGenerationRejected());
  }
  const Context dctx = DocumentContext(doc);
  std::optional<mm::UpdateSnapshot> updates;
  std::string value;
  std::optional<hc::DeviceResult> devices;
  std::vector<hc::Phone> phones;

  if (cmd == "host.snapshot") {
  } else if (cmd == "host.stop") {
    (void)controller_->StopContext(Context::Background(*clock_));
  } else if (cmd == "host.check") {
    (void)controller_->Check(dctx, r.Mode);
  } else if (cmd == "host.start") {
    if (r.Mode == hc::kModeConsole && !r.Pair && controller_->Snapshot().MachineService) {
      if (Status s = startAttendedStream(doc, controller_->Snapshot()); !s) return Fail(s.error());
    } else {
      (void)controller_->StartAccessDevices(dctx, r.Mode, r.Pair, r.AccessDevices);
    }
  } else if (cmd == "host.phones" || cmd == "host.remove-phone") {
    const bool remove = cmd == "host.remove-phone";
    auto listed = remove ? controller_->Phones(r.Principal, r.Fingerprint.value(), true, {r.Mode})
                         : controller_->Phones("", "", false, {});
    if (!listed) return Fail(listed.error());
    phones = std::move(*listed);
  } else if (cmd == "host.reveal") {
    auto code = controller_->Reveal(r.Generation, r.Secret);
    if (!code) return Fail(code.error());
    value = std::move(*code);
  } else if (DeviceCommandName(cmd)) {
    hc::DeviceCommand d;
    d.Action = DeviceActionOf(cmd);
    d.Principal = r.Principal;
    d.DeviceId = r.DeviceID;
    d.EnrollmentId = r.EnrollmentID;
    d.ConfirmFingerprint = r.ConfirmFingerprint;
    d.Cursor = r.Cursor;
    auto result = controller_->DeviceAction(dctx, r.Generation, std::move(d));
    if (!result) return Fail(result.error());
    devices = std::move(*result);
  } else if (cmd == "host.settings") {
    if (!system_.open_rdp_settings) return Fail(Error::New("settings page unavailable"));
    if (Status s = system_.open_rdp_settings(); !s) return Fail(s.error());
  } else if (cmd == "host.autostart") {
    if (r.Autostart.has_value()) {
      if (!system_.set_autostart) return Fail(Error::New("autostart unavailable"));
      if (Status s = system_.set_autostart(r.Autostart.value()); !s) return Fail(s.error());
    }
  } else if (cmd == "host.updates-status") {
    auto snap = updates_.Snapshot(ctx);
    if (!snap) return Fail(snap.error());
    updates = std::move(*snap);
  } else if (cmd == "host.updates-command") {
    if (!r.Update.has_value()) return Fail(ErrHostUpdateRequest());
    const mm::UpdateCommand u = r.Update.value().Command();
    if (u.Action == "settings" || u.Action == "install" || u.Action == "install-now") {
      if (!ConfirmHostUpdate) return Fail(ErrHostUpdateAuthorizationUnavailable());
      if (auto a = Admit(doc); !a) return Fail(a.error());
      auto confirmed = ConfirmHostUpdate(ctx, u.Action, u.CandidateID, u.Settings);
      if (!confirmed || !*confirmed) return Fail(ErrHostUpdateCancelled());
      if (!matches(identity)) return Fail(hc::ErrHostRetired());
      if (auto a = Admit(doc); !a) return Fail(a.error());
    }
    auto snap = updates_.Execute(ctx, u);
    if (!snap) return Fail(snap.error());
    updates = std::move(*snap);
  } else {
    return Fail(ErrHostCommandRejected());
  }

  if (!matches(identity)) return Fail(hc::ErrHostRetired());
  const hc::Snapshot snapshot = controller_->Snapshot();
  if (cmd == "host.reveal" && snapshot.Generation != r.Generation) return Fail(ErrHostStaleSecret());
  bool autostart = false;
  bool autostart_error = true;
  if (system_.autostart) {
    if (auto on = system_.autostart()) {
      autostart = *on;
      autostart_error = false;
    }
  }
  json::Object result;
  result.push_back({"snapshot", json::ToValue(snapshot)});
  if (updates) result.push_back({"updates", json::ToValue(*updates)});
  if (!value.empty()) result.push_back({"value", json::Value(value)});
  if (devices) result.push_back({"devices", json::ToValue(*devices)});
  if (!phones.empty()) result.push_back({"phones", json::ToValue(phones)});
  result.push_back({"autostart", json::Value(autostart)});
  result.push_back({"autostartError", json::Value(autostart_error)});
  std::string method;
  for (const Method& m : HostMethods()) {
    if (m.Command == cmd) method = m.Name;
  }
  json::Object reply;
  reply.push_back({"v", json::Value(static_cast<std::int64_t>(2))});
  reply.push_back({"messageType", json::Value(std::string("reply"))});
  reply.push_back({"command", json::Value(cmd)});
  reply.push_back({"method", json::Value(method)});
  reply.push_back({"requestNonce", json::Value(r.RequestNonce)});
  reply.push_back({"result", json::Value(std::move(result))});
  json::WriteOptions w;
  w.escape_html = true;
  std::string text = json::Encode(json::Value(std::move(reply)), w);
  if (system_.answered) system_.answered(cmd);
  return text;
}

// ---- The reply check ----

Status HostPreviewProcessor::validateReply(std::string_view operation, std::string_view entry, ByteView bytes,
                                           const nc::NativeDocumentIdentity& identity) {
  if (entry != kHostReplyEntry || !matches(identity) || bytes.size() > kHostReplyLimit) {
    return Fail(ErrHostReplyRejected());
  }
  json::Limits limits(kHostReplyLimit, 32, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  auto reply = json::DecodeRecord<HostReply>(AsText(bytes), limits);
  if (!reply) return Fail(reply.error());
  if (reply->V != 2 || reply->MessageType != "reply" || reply->RequestNonce.empty()) return Fail(ErrHostReplyInvalid());
  const hc::Snapshot current = controller_->Snapshot();
  if (reply->Result.Devices.present()) {
    if (!DeviceCommandName(reply->Command) || !reply->Result.Devices.has_value() ||
        !host::preview::Validate(reply->Result.Devices.value()) ||
        reply->Result.Snapshot.Generation != current.Generation) {
      return Fail(ErrHostDeviceResult());
    }
  }
  if (reply->Result.Updates.present() && !StartsWith(reply->Command, "host.updates-")) {
    return Fail(ErrHostUpdateReplyRoute());
  }
  (void)operation;
  if (reply->Result.Value.empty()) return Ok();
  if (reply->Command != "host.reveal" || reply->Result.Snapshot.Generation != current.Generation) {
    return Fail(ErrHostStaleSecret());
  }
  return validateHostRevealSnapshot(reply->Result.Snapshot, clock_->Now().UnixSeconds());
}

Status HostPreviewProcessor::validateHostRevealSnapshot(const hc::Snapshot& r, std::int64_t now) {
  const hc::Snapshot c = controller_->Snapshot();
  if (r.Generation != c.Generation || r.Mode != c.Mode || r.MachineService != c.MachineService) {
    return Fail(ErrHostStaleSecret());
  }
  auto machine_ready = [](const hc::Snapshot& s) {
    return s.MachineService && KnownMode(s.Mode) && (s.Phase == "ready" || s.Phase == "waiting-for-pairing");
  };
  if (r.Phase != "pairing" && !machine_ready(r)) return Fail(ErrHostStoppedSecret());
  if (!r.CodeAvailable || !c.CodeAvailable || !(c.Phase == "pairing" || machine_ready(c)) || r.Expiry != c.Expiry ||
      !(now < c.Expiry)) {
    return Fail(ErrHostExpiredSecret());
  }
  return Ok();
}

// ---- Native entry points ----

Status HostPreviewProcessor::startAttendedStream(const std::shared_ptr<HostDocument>& doc, const hc::Snapshot& seen) {
  const Context ctx = DocumentContext(doc);
  return controller_->ConfirmAttendedStart(
      ctx,
      [this, doc, seen] {
        if (Current() != doc || !doc->Current()) return false;
        const hc::Snapshot now = controller_->Snapshot();
        return now.Generation == seen.Generation && now.Mode == seen.Mode;
      },
      [this, doc]() -> Status {
        auto a = Admit(doc);
        if (!a) return Fail(a.error());
        return Ok();
      },
      ConfirmAttendedStream,
      [this, ctx, seen]() { return controller_->StartAttendedStreamCurrent(ctx, 1, seen); });
}

Status HostPreviewProcessor::PairFromTray(const hc::Snapshot& seen) {
  std::shared_ptr<HostDocument> doc = Current();
  if (!doc || !doc->Current()) return Fail(ErrConsoleWindow());
  if (auto a = checkManagement(doc); !a) return Fail(a.error());
  hc::ActionResult r = controller_->PairCurrent(DocumentContext(doc), seen);
  if (r.err) return Fail(*r.err);
  return Ok();
}

Status HostPreviewProcessor::StartFromTray(const hc::Snapshot& seen) {
  std::shared_ptr<HostDocument> doc = Current();
  if (!doc || !doc->Current()) return Fail(ErrConsoleWindow());
  const hc::Snapshot c = controller_->Snapshot();
  if (c.Generation != seen.Generation || c.Mode != seen.Mode) return Fail(hc::ErrStaleTrayAction());
  if (auto a = Admit(doc); !a) return Fail(a.error());
  hc::ActionResult r;
  if (seen.Phase == "waiting-for-pairing") {
    r = controller_->PairCurrent(DocumentContext(doc), seen);
  } else if (c.MachineService && c.Mode == hc::kModeConsole) {
    return startAttendedStream(doc, c);
  } else {
    r = controller_->StartCurrent(DocumentContext(doc), c);
  }
  if (r.err) return Fail(*r.err);
  return Ok();
}

Status HostPreviewProcessor::AllowUnattendedStreamFromNative(const hc::Snapshot& seen) {
  std::shared_ptr<HostDocument> doc = Current();
  if (doc && doc->Current()) {
    const hc::Snapshot c = controller_->Snapshot();
    if (c.Generation == seen.Generation && c.Mode == seen.Mode) {
      return controller_->AllowUnattendedStreamCurrent(DocumentContext(doc), seen);
    }
  }
  return Fail(host::machineservice::ErrAuthorityRefused());
}

Status HostPreviewProcessor::DisableUnattendedStreamFromNative(const hc::Snapshot& seen) {
  std::shared_ptr<HostDocument> doc = Current();
  if (!doc || !doc->Current()) return Fail(host::machineservice::ErrAuthorityRefused());
  return controller_->DisableUnattendedStreamCurrent(DocumentContext(doc), seen);
}

Status HostPreviewProcessor::UpdateFromNative(const Context& ctx, const std::string& action,
                                              const std::string& candidate,
                                              const std::optional<mm::UpdateSettingsView>& settings) {
  mm::UpdateCommand command{action, candidate, settings};
  if (!command.Valid() || !ConfirmHostUpdate) return Fail(ErrUpdateUnavailable());
  std::shared_ptr<HostDocument> doc = Current();
  if (!doc || !doc->Current()) return Fail(hc::ErrHostRetired());
  if (auto a = Admit(doc); !a) return Fail(a.error());
  auto confirmed = ConfirmHostUpdate(ctx, action, candidate, settings);
  if (!confirmed || !*confirmed) return Fail(ErrUpdateCancelled());
  if (Current() != doc || !doc->Current()) return Fail(hc::ErrHostRetired());
  if (auto a = Admit(doc); !a) return Fail(a.error());
  auto done = updates_.Execute(ctx, command);
  if (!done) return Fail(done.error());
  return Ok();
}

Status hostEnrollmentDecision(const Context& ctx, std::int64_t expires_at, bool approved, Time now) {
  if (ctx.Done()) return Fail(*ctx.Err());
  if (now.UnixSeconds() < expires_at) {
    if (approved) return Ok();
    return Fail(ErrHostEnrollmentCancelled());
  }
  return Fail(ErrPairingCodeExpired());
}

Status HostPreviewProcessor::approveHostEnrollment(const Context& ctx, const hc::EnrollmentApproval& approval) {
  // One completion: the first answer stands, a later one is dropped, and completing never waits.
  struct Slot {
    std::mutex mu;
    std::optional<Status> result;
    sync::Signal done;
    void Complete(Status s) {
      {
        std::lock_guard lock(mu);
        if (result) return;
        result = std::move(s);
      }
      done.Fire();
    }
  };
  auto slot = std::make_shared<Slot>();
  if (!system_.post_ui) return Fail(ErrHostEnrollmentCancelled());
  auto local_time = system_.local_time ? system_.local_time : LocalTime;
  system_.post_ui([this, ctx, approval, slot, local_time] {
    if (ctx.Done()) return;
    const std::int64_t expiry = approval.ExpiresAt;
    if (clock_->Now().UnixSeconds() < expiry) {
      // What the owner can judge comes first: the device's own name. The account's and the
      // device's ids follow as the details that identify them.
      const std::string text = "\"" + approval.Label +
                               "\" asks to access this Host. Answer Yes only if you are pairing that device now.\n\n"
                               "Account: " + approval.Principal + "\nDevice: " + approval.Label +
                               "\nFingerprint: " + approval.Fingerprint + "\nHost: " + approval.HostId +
                               "\nExpires at: " + local_time(expiry) + "\n\nAllow this device to access this Host?";
      Result<bool> answer = system_.question ? system_.question("Approve access device on this Host", text)
                                             : Result<bool>(Fail(ErrHostEnrollmentCancelled()));
      if (!answer) {
        slot->Complete(Fail(answer.error()));
        return;
      }
      slot->Complete(hostEnrollmentDecision(ctx, expiry, *answer, clock_->Now()));
      return;
    }
    slot->Complete(Fail(ErrPairingCodeExpired()));
    if (system_.notice) system_.notice("Pairing code expired", ErrPairingCodeExpired().Text());
  });
  if (Status waited = slot->done.Wait(ctx); !waited) return Fail(waited.error());
  if (ctx.Done()) return Fail(ErrHostEnrollmentCancelled());
  std::lock_guard lock(slot->mu);
  return *slot->result;
}

void BindMachineSetting(ProcessorSystem& system, const mm::MachineSystem& machine, const mm::MachinePairing& pairing,
                        MachineUpdates& updates) {
  hc::BindMachine(system.controller, machine, pairing, &updates.service);
  system.updates = &updates.updater;
}

}  // namespace kiv::cmd::kivconnect
